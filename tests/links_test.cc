// Symbolic links from packing to running: --dir keeps them, real zip
// writers' link entries run, tools that find themselves through a link
// work, and archives that aim entries through links are refused with
// nothing outside the tree touched.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tests/payload_builder.h"
#include "tests/test_support.h"

namespace {

// "PATH -> TARGET" for each link below root, and "PATH" for each file,
// with its bytes' hash, sorted: what find -printf '%p %l' shows, and more.
void collectTree(const std::string& root, const std::string& prefix,
                 std::vector<std::string>& lines) {
  // An empty prefix opens root itself. A folder that can't be opened adds no lines and raises no
  // error, so a missing tree reads as an empty one; callers check the exit status first.
  DIR* dir = opendir((root + "/" + prefix).c_str());
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    const std::string path = root + "/" + relative;
    struct stat st;
    // lstat looks at the link itself. With stat a dangling link would fail here and drop out of
    // the list, and a link to a folder would be walked as a folder.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // readlink adds no NUL and cuts a long target silently, so the string is built from the
      // returned length. 4,096 bytes leave room for the 4,095-byte target that makeLinkedTree
      // makes.
      char target[4096];
      const ssize_t n = readlink(path.c_str(), target, sizeof target);
      lines.push_back(relative + " -> " + std::string(target, n > 0 ? n : 0));
    } else if (S_ISDIR(st.st_mode)) {
      // The folder gets a line of its own, so an empty or missing folder shows in a comparison.
      // Only real folders are entered, so links that form a ring can't make this recursion
      // endless. The parent stays open meanwhile: one descriptor for each level.
      lines.push_back(relative + "/");
      collectTree(root, relative, lines);
    } else {
      // Only name and content count here. Modes and times are not in the line, so two trees that
      // differ only in those compare equal.
      lines.push_back(relative + " " + sha256Of(path).substr(0, 12));
    }
  }
  closedir(dir);
}

// readdir gives names in no set order, so the lines are sorted before they are joined; without
// that, equal trees could give different text.
std::string treeOf(const std::string& root) {
  std::vector<std::string> lines;
  collectTree(root, "", lines);
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The target comes first and is stored as given, relative to the link's own folder, and need not
// exist. In the tests outside this namespace the system's link() is an overload too: pass at least
// one std::string, or two plain literals would make a hard link. A failed ASSERT returns from this
// helper only, and the caller goes on.
void link(const std::string& target, const std::string& path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

// Links of every kind a real tree holds: to a file, to a folder, chained,
// dangling, absolute, and leaving the tree; the program is reached through
// two of them.
void makeLinkedTree(const std::string& src, bool dangling = true) {
  makeDirs(src + "/lib");
  makeDirs(src + "/bin");
  writeFile(src + "/lib/tool.sh", "#!/bin/sh\necho \"tool $*\"\n", 0755);
  writeFile(src + "/lib/libfoo.so.1.2", "elf bytes\n", 0644);
  link("libfoo.so.1.2", src + "/lib/libfoo.so.1");
  link("libfoo.so.1", src + "/lib/libfoo.so");
  link("../lib/tool.sh", src + "/bin/tool");
  // A chain of two: bin/run leads to bin/tool, which leads to ../lib/tool.sh. Packing must keep
  // both steps as they are.
  link("tool", src + "/bin/run");
  link("lib", src + "/share");
  link("/etc/hostname", src + "/absolute");
  // Seen from bin, the first .. is the tree's root and the second is its parent, so this leaves
  // the tree by one level.
  link("../../outside", src + "/bin/up");
  if (dangling) link("missing", src + "/dangling");
  // The longest target a link may have: 4,095 bytes (a path, less its NUL).
  std::string longest;
  while (longest.size() < 4095) longest += longest.empty() ? "lib" : "/.";
  // The loop grows 3, 5, 7 and so on, and after 2,046 rounds of two bytes it stands at exactly
  // 4,095. A first name of even length would overshoot to 4,096 and be cut here.
  longest.resize(4095, '.');
  if (longest.back() == '/') longest.back() = '.';
  link(longest, src + "/longest");
  // Link times of their own, in the past.
  const struct timeval times[2] = {{1600000000, 0}, {1600000000, 0}};
  // lutimes stamps the link itself, where utimes would follow it and stamp lib.
  // ADirTreeUnpacksWithTheSameLinks looks for this same time, so change both together.
  lutimes((src + "/share").c_str(), times);
}

// Each test runs once for every machine in the list, on a new fixture object, so no two runs share
// a temp_. The parameter is only a name; SetUp turns it into the stub to pack with and start.
class LinksOnEachMachine : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_TMP();
    machine_ = stubMachine(GetParam());
    REQUIRE_MACHINE(machine_);
  }
  StubMachine machine_;
  ScopedTempDir temp_;
};

}  // namespace

// The macro has to expand to a comma-separated list of C strings, since it becomes the arguments
// of Values.
INSTANTIATE_TEST_SUITE_P(Machines, LinksOnEachMachine, testing::Values(SFX_TEST_MACHINES),
                         machineTestName);

TEST_P(LinksOnEachMachine, ADirTreeUnpacksWithTheSameLinks) {
  const std::string src = temp_ / "src";
  makeLinkedTree(src);
  ProcessResult made = runProcess({generatorPath(), "--stub", machine_.stub, "--dir", src, "--cmd",
                                   "bin/run %argv%", "-o", temp_ / "kit.run"});
  ASSERT_EQ(made.status, 0) << made.err;
  // The two that point off the tree are named; the others are not.
  EXPECT_EQ(made.err,
            "qzv_fwsfx_gen: warning: 'absolute' is a link to '/etc/hostname', outside the packed "
            "tree: it will point into the machine that runs the bundle\n"
            "qzv_fwsfx_gen: warning: 'bin/up' is a link to '../../outside', outside the packed "
            "tree: it will point into the machine that runs the bundle\n");

  ProcessResult run = runProcess(startArgv(machine_, temp_ / "kit.run", {"a b"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "tool a b\n");

  makeDirs(temp_ / "out");
  ProcessResult extracted = runProcess(startArgv(
      machine_, temp_ / "kit.run", {"--sfx-extract-dir", temp_ / "out", "--sfx-extract-only"}));
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  // This covers names, targets and contents. The time of a link is not part of treeOf, hence the
  // lstat that follows.
  EXPECT_EQ(treeOf(temp_ / "out/kit-dir"), treeOf(src));
  struct stat st;
  ASSERT_EQ(lstat((temp_ / "out/kit-dir/share").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);  // the link's own time, not its target's

  const std::string list = runProcess({generatorPath(), "--list", temp_ / "kit.run"}).out;
  char when[32];
  const time_t linkTime = 1600000000;
  struct tm local;
  // The listing shows local time, so the expected text is made in the zone of the machine running
  // the test, not written out as a constant.
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", localtime_r(&linkTime, &local));
  // The 3 is the link's size, which is the length of its target, "lib".
  EXPECT_NE(list.find("lrwxrwxrwx            3 " + std::string(when) + " share -> lib\n"),
            std::string::npos)
      << list;
  ProcessResult verified = runProcess({generatorPath(), "--verify", temp_ / "kit.run"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

TEST_P(LinksOnEachMachine, LinksAmongThousandsOfFilesUnpackOnWorkerProcesses) {
  const std::string src = temp_ / "src";
  std::string blob(6 << 20, '\0');
  // The bytes depend on the index alone, so each run packs the same blob and a failure can be
  // repeated.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 13);
  makeDirs(src);
  writeFile(src + "/blob.bin", blob);
  for (int d = 0; d < 30; ++d) {
    const std::string dir = src + "/d" + std::to_string(d);
    makeDirs(dir);
    for (int f = 0; f < 100; ++f) {
      const std::string name = "f" + std::to_string(f);
      // The text names both file and folder, so no two of these 3,000 files are alike and a file
      // unpacked in another's place changes its hash.
      writeFile(dir + "/" + name, name + " of " + dir + "\n");
      // Ten links a folder, l0 to l90, each to the file beside it: 300 in all.
      if (f % 10 == 0) link(name, dir + "/l" + std::to_string(f));
    }
    // The folders form a ring, with d29/next leading back to d0. Anything that followed links
    // while packing or comparing would not come to an end. All but the last are made before their
    // target exists, which symlink allows.
    link("../d" + std::to_string((d + 1) % 30), dir + "/next");
  }
  writeFile(src + "/run.sh", "#!/bin/sh\n", 0755);
  ProcessResult made = runProcess({generatorPath(), "--stub", machine_.stub, "--dir", src, "--cmd",
                                   "run.sh", "-o", temp_ / "kit.run"});
  ASSERT_EQ(made.status, 0) << made.err;
  makeDirs(temp_ / "out");
  ProcessResult extracted = runProcess(startArgv(
      machine_, temp_ / "kit.run", {"--sfx-extract-dir", temp_ / "out", "--sfx-extract-only"}));
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(treeOf(temp_ / "out/kit-dir"), treeOf(src));
}

TEST_P(LinksOnEachMachine, RealZipWritersLinkEntriesRunAsLinks) {
  struct Writer {
    const char* name;
    const char* command;  // run in the source tree, writes ../lk.zip
  } const kWriters[] = {
      {"Info-ZIP zip -y", "zip -qry ../lk.zip ."},
      {"bsdtar", "bsdtar --format zip -cf ../lk.zip ."},
      {"7z -snl", "7z a -tzip -snl -bd -bb0 ../lk.zip . >/dev/null"},
  };
  for (const Writer& writer : kWriters) {
    SCOPED_TRACE(writer.name);
    // A new folder for each writer: zip and 7z add to an archive that already exists, so a
    // leftover lk.zip would mix one writer's entries with another's.
    ScopedTempDir temp;
    const std::string src = temp / "src";
    makeDirs(src + "/bin");
    writeFile(src + "/real.txt", "the real one\n");
    link("real.txt", src + "/link.txt");
    writeFile(src + "/bin/run.sh", "#!/bin/sh\nreadlink link.txt\ncat link.txt\n", 0755);
    ProcessResult zipped = runShell(writer.command, src);
    ASSERT_EQ(zipped.status, 0) << zipped.err;
    ProcessResult made =
        runProcess({generatorPath(), "--stub", machine_.stub, "--zip", temp / "lk.zip", "--cmd",
                    "bin/run.sh", "-o", temp / "lk.run"});
    ASSERT_EQ(made.status, 0) << made.err;
    ProcessResult verified = runProcess({generatorPath(), "--verify", temp / "lk.run"});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    // The command runs in the unpacked tree.
    ProcessResult run = runProcess(startArgv(machine_, temp / "lk.run"));
    EXPECT_EQ(run.status, 0) << run.err;
    // Were the link unpacked as a plain file holding its target, readlink would print nothing and
    // cat would give "real.txt" in place of the real text, so both lines are needed.
    EXPECT_EQ(run.out, "real.txt\nthe real one\n");
  }
}

// A Node-style launcher: node_modules/.bin/NAME is a link to the package's
// script, which finds its own files from its real path.
TEST_P(LinksOnEachMachine, ANodeStyleBinLauncherWorks) {
  const std::string src = temp_ / "src";
  makeDirs(src + "/node_modules/.bin");
  makeDirs(src + "/node_modules/prettier/bin");
  makeDirs(src + "/node_modules/prettier/internal");
  writeFile(src + "/node_modules/prettier/bin/prettier.cjs",
            "#!/bin/sh\n"
            "self=$(readlink -f \"$0\")\n"
            ". \"$(dirname \"$self\")/../internal/cli.sh\"\n",
            0755);
  writeFile(src + "/node_modules/prettier/internal/cli.sh", "echo \"formatted $*\"\n");
  // Started through this link, the script's $0 lies in .bin. Only readlink -f leads to
  // prettier/bin, from where ../internal/cli.sh exists; a plain copy in .bin would look for
  // node_modules/internal and fail.
  link("../prettier/bin/prettier.cjs", src + "/node_modules/.bin/prettier");
  ProcessResult made = runProcess({generatorPath(), "--stub", machine_.stub, "--dir", src, "--cmd",
                                   "node_modules/.bin/prettier %argv%", "-o", temp_ / "node.run"});
  ASSERT_EQ(made.status, 0) << made.err;
  ProcessResult run = runProcess(startArgv(machine_, temp_ / "node.run", {"src/a.js"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "formatted src/a.js\n");
}

// Bundles whose archives aim entries through links, as no generator makes
// them, run by the stub in a root of their own with an /etc to aim at:
// each is refused before anything is unpacked, status 252, its work root
// gone, and nothing outside it touched.
TEST(Links, ArchivesThatAimThroughALinkAreRefused) {
  REQUIRE_PRIVATE_TMP();
  if (geteuid() != 0) GTEST_SKIP() << "a root of its own needs root";
  const bool loader = needsALoader(stubPath());
  // The file type bits of a symbolic link, 0120000, with permissions 0777, as a zip entry made on
  // Unix records them.
  constexpr unsigned long kLink = 0120777;
  const struct {
    const char* what;
    std::vector<ZipEntrySpec> entries;
    const char* err;
  } kCases[] = {
      {"to /etc, then a file below",
       {{"a", "/etc", kLink}, {"a/passwd", "owned\n"}},
       "-E- The archive makes 'a' a symbolic link, and its entry 'a/passwd' needs a folder there: "
       "nothing is unpacked\n"},
      {"up, then a file below its below",
       {{"a", "..", kLink}, {"a/a/x", "up\n"}},
       "-E- The archive makes 'a' a symbolic link, and its entry 'a/a/x' needs a folder there: "
       "nothing is unpacked\n"},
      {"where a folder is needed",
       {{"bin/", "", 040755}, {"bin", "/etc", kLink}, {"bin/passwd", "owned\n"}},
       "-E- The archive makes 'bin' a symbolic link, and its entry 'bin/' needs a folder there: "
       "nothing is unpacked\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir temp;
    const std::string root = temp / "root";
    makeDirs(root + "/etc");
    makeDirs(root + "/tmp");
    // A decoy in the private root: an entry that got through the link to /etc would overwrite this
    // file, not the machine's.
    writeFile(root + "/etc/passwd", "root's own\n");
    LayoutSpec spec;
    spec.stub = readFile(stubPath());
    spec.archive = zipBytes(c.entries);
    // The same command serves all the cases, as the refusal comes before any command could start.
    spec.command = "a/passwd";
    writeFile(root + "/kit.run", buildLayout(spec), 0755);
    ProcessResult r = runInOwnRoot(
        root,
        [] {
          // execl returns only when it fails, so 126 means the bundle never started and can't be
          // taken for the stub's own 252.
          execl("/kit.run", "/kit.run", static_cast<char*>(nullptr));
          return 126;
        },
        loader);
    EXPECT_EQ(r.status, 252) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(readFile(root + "/etc/passwd"), "root's own\n");
    // The listed names are left out of the result. What stays is the two folders made above, with
    // nothing below tmp, so the work root is gone.
    EXPECT_EQ(strayPaths(root, {"kit.run", "etc/passwd", "usr", "lib", "lib32", "lib64", "proc"}),
              std::vector<std::string>({"etc/", "tmp/"}));
  }
}

namespace {

struct Generated {
  int status = -1;
  std::string err;
};

// The fixed SOURCE_DATE_EPOCH keeps the time of packing out of the result, which the byte-for-byte
// comparisons need. Standard output is dropped; tests that read it call runProcess themselves.
Generated generate(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {generatorPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = runProcess(argv, {.env = {{"SOURCE_DATE_EPOCH", "1700000000"}}});
  return {r.status, r.err};
}

}  // namespace

// --dereference packs what a copy of the tree with its links followed
// would give, byte for byte; a link that leads nowhere stops it.
TEST(LinkBundles, DereferenceGivesTheBundleOfTheTreeCopiedThroughItsLinks) {
  ScopedTempDir temp;
  const std::string src = temp / "src";
  makeDirs(src + "/lib");
  makeDirs(src + "/bin");
  writeFile(src + "/lib/tool.sh", "#!/bin/sh\necho tool\n", 0755);
  writeFile(src + "/lib/libfoo.so.1.2", "elf\n", 0640);
  link("libfoo.so.1.2", src + "/lib/libfoo.so.1");
  link("libfoo.so.1", src + "/lib/libfoo.so");
  link("../lib/tool.sh", src + "/bin/tool");
  link("lib", src + "/share");
  // Modes and times are preserved so that the copy differs from src only in having its links
  // followed; share, for one, becomes a second full folder.
  ASSERT_EQ(runShell("cp -rL --preserve=mode,timestamps src copy", temp.path()).status, 0);
  const std::string stub = stubPath();
  ASSERT_EQ(generate({"--stub", stub, "--dir", src, "--dereference", "--cmd", "bin/tool", "-o",
                      temp / "followed.run"})
                .status,
            0);
  ASSERT_EQ(generate({"--stub", stub, "--dir", temp / "copy", "--cmd", "bin/tool", "-o",
                      temp / "copy.run"})
                .status,
            0);
  // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both whole bundles on a
  // failure.
  EXPECT_TRUE(readFile(temp / "followed.run") == readFile(temp / "copy.run"));
  // Without it the links stay links: another bundle.
  ASSERT_EQ(generate({"--stub", stub, "--dir", src, "--cmd", "bin/tool", "-o", temp / "links.run"})
                .status,
            0);
  EXPECT_FALSE(readFile(temp / "links.run") == readFile(temp / "copy.run"));

  // Added only now: the earlier --dereference run over src would have stopped at it.
  link("missing", src + "/dangling");
  const Generated dangling = generate(
      {"--stub", stub, "--dir", src, "--dereference", "--cmd", "bin/tool", "-o", temp / "d.run"});
  EXPECT_EQ(dangling.status, 1);
  EXPECT_EQ(dangling.err, "qzv_fwsfx_gen: dangling symbolic link '" + src + "/dangling'\n");
  EXPECT_FALSE(exists(temp / "d.run"));
}

// A tree with links goes only behind a stub that says it makes them.
TEST(LinkBundles, AStubThatDoesNotMakeLinksIsRefused) {
  ScopedTempDir temp;
  makeDirs(temp / "src");
  writeFile(temp / "src/run.sh", "#!/bin/sh\n", 0755);
  link("run.sh", temp / "src/again");
  writeFile(temp / "old-stub", fakeStub(), 0755);
  const Generated refused = generate({"--stub", temp / "old-stub", "--dir", temp / "src", "--cmd",
                                      "run.sh", "-o", temp / "kit.run"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "qzv_fwsfx_gen: stub '" + (temp / "old-stub") +
                             "' does not make symbolic links, which the tree holds (it is older "
                             "than they need): give a newer stub, or pack with --dereference\n");
  EXPECT_FALSE(exists(temp / "kit.run"));
  // The same stub and tree pass once 'again' is packed as a plain file, so the refusal above hangs
  // on the links alone.
  EXPECT_EQ(generate({"--stub", temp / "old-stub", "--dir", temp / "src", "--dereference", "--cmd",
                      "run.sh", "-o", temp / "kit.run"})
                .status,
            0);
}

// --list --json gives each link's target, --diff a changed one, and
// --verify fails a target no link can have.
TEST(LinkBundles, InspectionShowsComparesAndChecksTargets) {
  ScopedTempDir temp;
  // The name serves as folder and as link target, so the two bundles hold the same entries and
  // differ in content only at share. The links lead nowhere, which packing without --dereference
  // accepts.
  for (const char* target : {"lib", "lib2"}) {
    const std::string src = temp / target;
    makeDirs(src);
    writeFile(src + "/run.sh", "#!/bin/sh\n", 0755);
    link(target, src + "/share");
    ASSERT_EQ(generate({"--dir", src, "--cmd", "run.sh", "-o", src + ".run"}).status, 0);
  }
  const ProcessResult json = runProcess({generatorPath(), "--list", "--json", temp / "lib.run"});
  EXPECT_NE(json.out.find("\"type\": \"link\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"target\": \"lib\""), std::string::npos) << json.out;
  // The two trees are written one after the other, so their times may differ; --ignore-mtime
  // leaves the target as the one change to report.
  const ProcessResult diff = runProcess(
      {generatorPath(), "--diff", "--ignore-mtime", temp / "lib.run", temp / "lib2.run"});
  EXPECT_EQ(diff.status, 1);
  // A zip entry for a link holds the target as its content, so the sizes are the lengths of "lib"
  // and "lib2" and the checksums are taken over those names.
  EXPECT_NE(diff.out.find("changed content: share (size 3 -> 4, crc32 a90f3bcc -> 88ae3fad, target "
                          "lib -> lib2)"),
            std::string::npos)
      << diff.out;

  // Built by hand, since symlink takes a C string and no tree on disk can hold such a target. The
  // explicit length of 6 keeps the NUL and the x; without it the string would end at "/etc".
  LayoutSpec spec;
  spec.stub = readFile(stubPath());
  spec.archive =
      zipBytes({{"run.sh", "#!/bin/sh\n", 0100755}, {"nul", std::string("/etc\0x", 6), 0120777}});
  spec.command = "run.sh";
  writeFile(temp / "nul.run", buildLayout(spec), 0755);
  const ProcessResult verified = runProcess({generatorPath(), "--verify", temp / "nul.run"});
  EXPECT_EQ(verified.status, 1);
  // The full output is compared: one line for the bad entry, then the count, so the rest of this
  // hand-made layout has to pass the check.
  EXPECT_EQ(verified.out, (temp / "nul.run") +
                              ": entry 'nul': a link with a target that holds a NUL byte\n" +
                              (temp / "nul.run") + ": 1 problem\n");
}
