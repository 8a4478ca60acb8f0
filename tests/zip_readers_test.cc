// Every fixture archive read by every reader of ours and by the readers
// users compare us with (bsdtar, Info-ZIP's unzip, Python's zipfile): the
// stub's self-check, its run and the generator's --verify agree, and no
// run succeeds with fewer files than the other readers agree on.
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/payload_builder.h"
#include "tests/test_support.h"
#include "workdir/workdir.h"
#include "zip/central_directory.h"
#include "zip/entry_names.h"

namespace {

std::vector<std::string> fixtureArchives() {
  glob_t found = {};
  std::vector<std::string> archives;
  if (glob(sourcePath("tests/files/zip/*.zip").c_str(), 0, nullptr, &found) == 0) {
    archives.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
  }
  globfree(&found);
  return archives;
}

// The names of the archive's entries that the stub skips by its rule.
std::vector<std::string> unsafeNames(const std::string& archive) {
  std::vector<std::string> names;
  const int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<CentralRecord> records;
  const bool read =
      readCentralRecords(fd, 0, static_cast<uint64_t>(lseek(fd, 0, SEEK_END)), records);
  close(fd);
  for (const CentralRecord& record : records) {
    if (read && escapesDestination(record.name)) names.push_back(record.name);
  }
  return names;
}

std::string baseName(const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  return name.substr(0, name.rfind('.'));
}

// The regular files below `root`, by path, with their bytes.
void filesBelow(const std::string& root, const std::string& prefix,
                std::map<std::string, std::string>& files) {
  DIR* dir = opendir((root + prefix).c_str());
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string relative = prefix + "/" + name;
    struct stat st;
    if (lstat((root + relative).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      chmod((root + relative).c_str(), 0755);  // a reader may have kept an archive's mode
      filesBelow(root, relative, files);
    } else if (S_ISREG(st.st_mode)) {
      chmod((root + relative).c_str(), 0644);
      files[relative] = readFile(root + relative);
    }
  }
  closedir(dir);
}

class ZipReaders : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_TMP();
    machine_ = stubMachine(GetParam());
    REQUIRE_MACHINE(machine_);
  }

  // A bundle of the stub and the archive, written here rather than by the
  // generator, which refuses damaged archives.
  std::string bundleOf(const std::string& archive) {
    LayoutSpec spec;
    spec.stub = readFile(machine_.stub);
    spec.archive = readFile(archive);
    spec.command = "x";
    const std::string out = temp_ / "fx.run";
    writeFile(out, buildLayout(spec), 0755);
    return out;
  }

  // The bundle unpacked into a fresh D/fx-dir, which stays.
  ProcessResult unpack(const std::string& bundle) {
    removeTree(temp_ / "d");
    makeDirs(temp_ / "d");
    return runProcess(
        startArgv(machine_, bundle, {"--sfx-extract-dir", temp_ / "d", "--sfx-extract-only"}));
  }

  StubMachine machine_;
  ScopedTempDir temp_;
};

INSTANTIATE_TEST_SUITE_P(Machines, ZipReaders, testing::Values(SFX_TEST_MACHINES), machineTestName);

}  // namespace

// What --sfx-verify says of a bundle is what its run does: 0 for both, or
// 252 for both; and the generator's --verify agrees (0, or 1), but where it
// also finds the bundle's layout unlike a generator's (bytes in front of the
// archive, which the stub reads past). A share of the fixtures on the
// emulated machine.
TEST_P(ZipReaders, SelfCheckRunAndVerifyAgreeOnEveryFixture) {
  const bool emulated = machine_.name != "x86-64";
  int index = 0;
  for (const std::string& archive : fixtureArchives()) {
    if (emulated && index++ % 3 != 0) continue;
    SCOPED_TRACE(archive);
    const std::string bundle = bundleOf(archive);
    const ProcessResult run = unpack(bundle);
    const ProcessResult self = runProcess(startArgv(machine_, bundle, {"--sfx-verify"}));
    EXPECT_TRUE(run.status == 0 || run.status == 252) << run.status << run.out << run.err;
    EXPECT_EQ(self.status, run.status) << self.out << self.err << "\nthe run:\n"
                                       << run.out << run.err;
    if (emulated) continue;
    const ProcessResult verify = runProcess({generatorPath(), "--verify", bundle});
    const bool layout = verify.out.find("bytes in front of the archive") != std::string::npos;
    EXPECT_EQ(verify.status, run.status == 0 && !layout ? 0 : 1) << verify.out << verify.err;
  }
}

// bsdtar, unzip and zipfile unpack each fixture; a run that succeeds has
// every file that all three agree on, with the same bytes.
TEST_P(ZipReaders, NoRunSucceedsWithFewerFilesThanTheReadersAgreeOn) {
  if (machine_.name != "x86-64") GTEST_SKIP() << "the readers' trees are the machine's own";
  const std::vector<std::pair<std::string, std::string>> kReaders = {
      {"bsdtar", "bsdtar -xf \"$1\" -C \"$2\""},
      {"unzip", "unzip -qq -o \"$1\" -d \"$2\""},
      {"zipfile",
       "python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall("
       "sys.argv[2])' \"$1\" \"$2\""},
  };
  size_t agreedAny = 0;
  for (const std::string& archive : fixtureArchives()) {
    SCOPED_TRACE(archive);
    std::map<std::string, std::string> agreed;
    bool first = true;
    for (const auto& [reader, command] : kReaders) {
      // Each in a folder two levels down, so that a name that climbs lands
      // in this test's own folders.
      const std::string out = temp_ / ("readers/" + reader + "/" + baseName(archive) + "/x");
      makeDirs(out);
      runShell("set -- '" + archive + "' '" + out + "'; " + command + " >/dev/null 2>&1");
      std::map<std::string, std::string> files;
      filesBelow(out, "", files);
      if (first) {
        agreed = files;
        first = false;
        continue;
      }
      for (auto it = agreed.begin(); it != agreed.end();) {
        auto found = files.find(it->first);
        it = found == files.end() || found->second != it->second ? agreed.erase(it) : ++it;
      }
    }
    // Names the stub passes over by its rule (absolute, or with a ".."
    // level), which the readers write below their folder all the same.
    for (const std::string& name : unsafeNames(archive)) {
      std::string path;
      size_t start = 0;
      while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string level = name.substr(start, end - start);
        if (!level.empty() && level != "." && level != "..") path += "/" + level;
        start = end + 1;
      }
      agreed.erase(path);
    }
    agreedAny += agreed.size();
    const ProcessResult run = unpack(bundleOf(archive));
    if (run.status != 0) continue;
    std::map<std::string, std::string> ours;
    filesBelow(temp_ / "d/fx-dir", "", ours);
    for (const auto& [path, bytes] : agreed) {
      auto found = ours.find(path);
      EXPECT_TRUE(found != ours.end() && found->second == bytes)
          << path << " is what every reader unpacks, and the run that succeeded "
          << (found == ours.end() ? "has no such file" : "has other bytes there");
    }
  }
  EXPECT_GT(agreedAny, 20u) << "the readers unpacked next to nothing: are they installed?";
}

// The stub's --sfx-list and the generator's --list show the names the run
// uses and mark what it refuses, each by the same rule.
TEST_P(ZipReaders, ListingsShowTheNamesUsedAndMarkWhatIsRefused) {
  for (const auto& [fixture, line] : std::vector<std::pair<std::string, std::string>>{
           {"encrypted",
            "secret.txt  [the stub refuses it: it is encrypted (traditional zip "
            "encryption), and encrypted entries are not supported]\n"},
           {"unicode-path", " dir/\xe4\xb8\x83\xe4\xb8\xaa\xe6\x88\xbf\xe9\x97\xb4.txt\n"},
           {"nul-name", " \\000hidden.bin  [the stub refuses it: its name holds a NUL byte"},
       }) {
    SCOPED_TRACE(fixture);
    const std::string bundle = bundleOf(sourcePath("tests/files/zip/" + fixture + ".zip"));
    const ProcessResult listed = runProcess(startArgv(machine_, bundle, {"--sfx-list"}));
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(line), std::string::npos) << listed.out;
    if (machine_.name != "x86-64") continue;
    const ProcessResult list = runProcess({generatorPath(), "--list", bundle});
    EXPECT_EQ(list.out, listed.out);
  }
}
