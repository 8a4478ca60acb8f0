// Archives from real zip writers unpack to the tree they were made from:
// bytes, permission bits and modification times (DOS resolution).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <map>

#include "tests/test_support.h"

namespace {

// What is compared for one entry of a tree; `mode` holds the permission bits without the file
// type, and `data` stays empty for a directory.
struct FileFacts {
  bool directory;
  mode_t mode;
  time_t mtime;
  std::string data;
};

// Walks the tree depth first and keys each entry by its path below `root`, as "/bin/tool", so that
// the maps of two trees in different places compare key by key. The root itself gets no entry.
void collect(const std::string& root, const std::string& prefix,
             std::map<std::string, FileFacts>& facts) {
  DIR* dir = opendir((root + prefix).c_str());
  ASSERT_NE(dir, nullptr) << root + prefix;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string relative = prefix + "/" + name;
    struct stat st;
    ASSERT_EQ(lstat((root + relative).c_str(), &st), 0);
    bool isDir = S_ISDIR(st.st_mode);
    facts[relative] = {isDir, st.st_mode & 07777, st.st_mtime,
                       isDir ? "" : readFile(root + relative)};
    if (isDir) collect(root, relative, facts);
  }
  closedir(dir);
}

void setTime(const std::string& path, time_t when) {
  struct utimbuf times = {when, when};
  utime(path.c_str(), &times);
}

// A small tree with the cases that matter: modes, an empty directory, nested
// directories, a name with a space, and a binary file larger than one buffer.
void makeSourceTree(const std::string& src) {
  makeDirs(src + "/bin");
  makeDirs(src + "/data");
  makeDirs(src + "/empty");
  makeDirs(src + "/deep/a/b/c");
  writeFile(src + "/bin/tool", "#!/bin/sh\necho tool \"$@\"\n", 0755);
  // 204803 bytes from a fixed formula, so each writer packs the same content.
  std::string blob(200 * 1024 + 3, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 11);
  writeFile(src + "/data/blob.bin", blob, 0644);
  writeFile(src + "/data/private.txt", "secret-ish\n", 0600);
  writeFile(src + "/name with space.txt", "spaced\n", 0644);
  writeFile(src + "/deep/a/b/c/file", "deep\n", 0640);
  // Odd seconds: the DOS time keeps only even ones.
  time_t base = 1600000001;
  int i = 0;
  for (const char* f : {"/bin/tool", "/data/blob.bin", "/data/private.txt", "/name with space.txt",
                        "/deep/a/b/c/file"}) {
    // Set once the files are written, since writing would move the time again. The steps of 25
    // hours are even, so each time stays odd (1600000001, 1600090001, ...) and no two files share
    // one.
    setTime(src + f, base + 90000 * i++);
  }
}

struct Writer {
  const char* name;
  std::string command;  // run in the source tree, writes ../archive.zip
};

}  // namespace

class RealArchives : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Machines, RealArchives, testing::Values(SFX_TEST_MACHINES),
                         machineTestName);

// For each writer: pack a fresh source tree, make a bundle from the archive, let the bundle
// extract itself, then compare the two trees.
TEST_P(RealArchives, UnpackToTheSourceTree) {
  REQUIRE_PRIVATE_TMP();
  const StubMachine machine = stubMachine(GetParam());
  REQUIRE_MACHINE(machine);
  // Directories are written as entries of their own, or the empty one would be lost. [2:] cuts the
  // "./" that os.walk(".") puts in front: "./bin/tool" becomes "bin/tool".
  const char* kPython =
      "python3 -c 'import os, zipfile\n"
      "with zipfile.ZipFile(\"../archive.zip\", \"w\", zipfile.ZIP_DEFLATED) as z:\n"
      "    for top, dirs, files in os.walk(\".\"):\n"
      "        for n in dirs + files:\n"
      "            p = os.path.join(top, n)[2:]\n"
      "            z.write(p, p)\n'";
  // The writers differ in how they lay out an archive: through a pipe, for instance, zip cannot
  // seek back to fill in sizes, so they follow the data.
  const Writer kWriters[] = {
      {"Info-ZIP zip", "zip -qr ../archive.zip ."},
      {"Info-ZIP zip, stored", "zip -qr0 ../archive.zip ."},
      {"Info-ZIP zip, through a pipe", "zip -qr - . | cat > ../archive.zip"},
      {"Info-ZIP zip, zip64", "zip -qr -fz ../archive.zip ."},
      {"bsdtar", "bsdtar --format zip -cf ../archive.zip ."},
      {"7z", "7z a -tzip -bd -bb0 ../archive.zip . >/dev/null"},
      {"Python zipfile", kPython},
  };
  for (const Writer& writer : kWriters) {
    SCOPED_TRACE(writer.name);
    // A new folder each time, because zip and 7z would add to an archive.zip that is already
    // there.
    ScopedTempDir temp;
    const std::string src = temp / "src";
    makeSourceTree(src);
    ProcessResult made = runShell(writer.command, src);
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(runProcess({generatorPath(), "--stub", machine.stub, "--zip", temp / "archive.zip",
                          "--cmd", "bin/tool", "-o", temp / "kit.run"})
                  .status,
              0);
    makeDirs(temp / "out");
    ProcessResult run = runProcess(startArgv(
        machine, temp / "kit.run", {"--sfx-extract-dir", temp / "out", "--sfx-extract-only"}));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");

    std::map<std::string, FileFacts> want, got;
    collect(src, "", want);
    collect(temp / "out/kit-dir", "", got);
    // With equal counts, finding each wanted name below also proves that nothing extra was
    // unpacked.
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [name, facts] : want) {
      // Checked before got[name], which would insert an empty record for a missing name.
      ASSERT_TRUE(got.count(name)) << name;
      const FileFacts& out = got[name];
      EXPECT_EQ(out.directory, facts.directory) << name;
      // Of a directory only its presence and kind are compared, not its mode or time.
      if (facts.directory) continue;
      // Not EXPECT_EQ, which would print the whole binary file on a mismatch.
      EXPECT_TRUE(out.data == facts.data) << name;
      EXPECT_EQ(out.mode, facts.mode) << name;
      // DOS times count in steps of two seconds, so 1600000001 may come back as 1600000000 or
      // 1600000002.
      EXPECT_LE(std::labs(out.mtime - facts.mtime), 2) << name;
    }
  }
}
