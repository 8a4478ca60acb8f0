#include "payload/extract.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <functional>
#include <tuple>
#include <vector>

#include "base/report.h"
#include "tests/fault_injection.h"
#include "tests/payload_builder.h"
#include "tests/test_support.h"
#include "tests/zip_builder.h"
#include "workdir/workdir.h"

namespace {

// Sorted "d NAME" and "f NAME SIZE" lines for everything below root.
void listTree(const std::string& root, const std::string& prefix, std::vector<std::string>& lines) {
  DIR* dir = opendir((root + "/" + prefix).c_str());
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string relative = prefix.empty() ? name : prefix + "/" + name;
    struct stat st;
    lstat((root + "/" + relative).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      lines.push_back("d " + relative);
      listTree(root, relative, lines);
    } else if (S_ISLNK(st.st_mode)) {
      char target[8192];
      const ssize_t n = readlink((root + "/" + relative).c_str(), target, sizeof target);
      lines.push_back("l " + relative + " -> " + std::string(target, n > 0 ? n : 0));
    } else {
      lines.push_back("f " + relative + " " + std::to_string(st.st_size));
    }
  }
  closedir(dir);
}

std::string treeOf(const std::string& root) {
  std::vector<std::string> lines;
  listTree(root, "", lines);
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

using Entry = ZipEntrySpec;

void writeZip(const std::string& path, const std::vector<Entry>& entries) {
  ASSERT_TRUE(writeZipFile(path, entries)) << path;
}

// Runs extraction in-process and puts the working directory back afterwards.
class Extraction : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = open(".", O_RDONLY | O_DIRECTORY);
    makeDirs(dest());
  }
  void TearDown() override {
    EXPECT_EQ(fchdir(saved_), 0);
    close(saved_);
  }
  std::string dest() const { return temp_ / "dest"; }

  ExtractResult extract(const std::string& archive, std::string* out = nullptr, int workers = 0) {
    PayloadInfo payload;
    payload.archivePath = archive;
    testing::internal::CaptureStdout();
    ExtractResult result = extractArchive(payload, dest(), workers);
    std::string printed = testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    EXPECT_EQ(fchdir(saved_), 0);
    return result;
  }

  ScopedTempDir temp_;
  int saved_ = -1;
};

}  // namespace

// Every X.zip in tests/files/zip unpacks to X.tree, printing X.stdout (and
// X.stderr, the refusal of an archive unpacked not at all); an archive
// prints something exactly when an entry fails or it is refused. Hostile
// names among them: each extraction runs with a root of its own, so that
// an escape, were the checks broken, lands there and fails the test with
// its path, never on the machine. SFX_UPDATE_FIXTURES=1 writes what the
// extraction gives in their place, for review.
TEST_F(Extraction, CheckedInFixtures) {
  glob_t found = {};
  ASSERT_EQ(glob(sourcePath("tests/files/zip/*.zip").c_str(), 0, nullptr, &found), 0);
  std::vector<std::string> archives(found.gl_pathv, found.gl_pathv + found.gl_pathc);
  globfree(&found);
  ASSERT_GE(archives.size(), 5u);
  const bool update = getenv("SFX_UPDATE_FIXTURES") != nullptr;
  for (const std::string& archive : archives) {
    const std::string base = archive.substr(0, archive.size() - 4);
    const std::string expected = readFile(base + ".stdout");
    const std::string refusal = exists(base + ".stderr") ? readFile(base + ".stderr") : "";
    // In order, and by three worker processes: the same lines, the same
    // result, and (where the extraction succeeds) the same tree. A failed
    // extraction's tree is removed by the run either way.
    for (int workers : {1, 3}) {
      const std::string root = temp_ / ("root-" + std::to_string(workers));
      removeTree(root);
      makeDirs(root + "/dest");
      writeFile(root + "/archive.zip", readFile(archive));
      ProcessResult r = runInOwnRoot(root, [workers] {
        PayloadInfo payload;
        payload.archivePath = "/archive.zip";
        return static_cast<int>(extractArchive(payload, "/dest", workers));
      });
      ASSERT_NE(r.status, 125) << r.err;
      if (update && workers == 1) {
        writeFile(base + ".stdout", r.out);
        writeFile(base + ".tree", treeOf(root + "/dest"));
        if (!r.err.empty()) writeFile(base + ".stderr", r.err);
        continue;
      }
      EXPECT_EQ(r.out, expected) << archive << ", " << workers << " workers";
      EXPECT_EQ(r.err, refusal) << archive << ", " << workers << " workers";
      const ExtractResult result = !refusal.empty()   ? ExtractResult::kRefused
                                   : expected.empty() ? ExtractResult::kOk
                                                      : ExtractResult::kEntriesFailed;
      EXPECT_EQ(r.status, static_cast<int>(result)) << archive;
      if (workers == 1 || expected.empty()) {
        EXPECT_EQ(treeOf(root + "/dest"), readFile(base + ".tree")) << archive << ", " << workers;
      }
      EXPECT_EQ(strayPaths(root, {"dest", "archive.zip"}), std::vector<std::string>{})
          << archive << " wrote outside its destination";
    }
  }
}

namespace {

// Every name, with what it is: a directory's mode, a file's mode, time and bytes.
std::string fullTreeOf(const std::string& root, const std::string& prefix = "") {
  std::vector<std::string> lines;
  DIR* dir = opendir((root + "/" + prefix).c_str());
  if (dir == nullptr) return "";
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) {
    std::string relative = prefix.empty() ? name : prefix + "/" + name;
    struct stat st;
    lstat((root + "/" + relative).c_str(), &st);
    char facts[64];
    if (S_ISDIR(st.st_mode)) {
      snprintf(facts, sizeof facts, "d %o", st.st_mode & 07777);
      text += std::string(facts) + " " + relative + "\n" + fullTreeOf(root, relative);
    } else {
      snprintf(facts, sizeof facts, "f %o %lld %lld", st.st_mode & 07777,
               static_cast<long long>(st.st_mtime), static_cast<long long>(st.st_size));
      text += std::string(facts) + " " + relative + " " +
              std::to_string(std::hash<std::string>()(readFile(root + "/" + relative))) + "\n";
    }
  }
  return text;
}

}  // namespace

TEST_F(Extraction, WorkerProcessesGiveTheWalksTreeAndLines) {
  // Entries of every kind: whole and streamed sizes, stored and deflated,
  // deep, one name twice, names that differ in case only, a file where a
  // later entry needs a directory, entries before their directory entry.
  std::vector<Entry> entries;
  std::string blob(700 * 1024, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (int i = 0; i < 60; ++i) {
    std::string dir = "d" + std::to_string(i % 7) + "/";
    if (i % 7 == 0) entries.push_back({dir, "", 040755});
    std::string data = std::string(static_cast<size_t>(i) * 997, static_cast<char>('a' + i % 26));
    entries.push_back({dir + "f" + std::to_string(i),
                       data,
                       i % 3 ? 0100644u : 0100755u,
                       {static_cast<unsigned>(i % 60), 5, 13, 17, 4, 2020}});
  }
  entries.push_back({"big/blob.bin", blob, 0100600});
  entries.push_back({"twice", "first"});
  entries.push_back({"Twice", "other case"});
  entries.push_back({"twice", "second"});
  entries.push_back({"late/f", "before its directory"});
  entries.push_back({"late/", "", 040700});
  // A file where a later entry needs a directory, on a file system that
  // ignores case (here, two paths): their order decides what stays.
  entries.push_back({"Clash", "a file"});
  entries.push_back({"clash/inside", "needs a directory"});
  entries.push_back({"deep/a/b/c/d/e/f/g", "deep"});
  // Empty directories inside each other, each made only once its parent is:
  // by the entry before it, by an earlier file's making, or never.
  for (const char* dir : {"nest/", "nest/a/", "nest/a/b/", "nest/a/b/c/", "orphan/x/"}) {
    entries.push_back({dir, "", 040755});
  }
  entries.push_back({"p/f", "makes p"});
  entries.push_back({"p/q/", "", 040755});
  writeZip(temp_ / "a.zip", entries);

  std::string walked, inOrder;
  const ExtractResult walkedResult = extract(temp_ / "a.zip", &walked, 1);
  const std::string walkedTree = fullTreeOf(dest());
  EXPECT_NE(walkedTree.find("big/blob.bin"), std::string::npos);
  EXPECT_NE(walkedTree.find("nest/a/b/c"), std::string::npos);
  EXPECT_NE(walkedTree.find("p/q"), std::string::npos);
  EXPECT_EQ(walkedTree.find("orphan"), std::string::npos);
  for (int round = 0; round < 5; ++round) {
    for (int workers : {2, 4, 8}) {
      removeTree(dest());
      makeDirs(dest());
      std::string printed;
      EXPECT_EQ(extract(temp_ / "a.zip", &printed, workers), walkedResult) << workers;
      EXPECT_EQ(printed, walked) << workers;
      EXPECT_EQ(fullTreeOf(dest()), walkedTree) << workers;
    }
  }
  // The automatic choice on this machine, whichever it is.
  removeTree(dest());
  makeDirs(dest());
  EXPECT_EQ(extract(temp_ / "a.zip", &inOrder), walkedResult);
  EXPECT_EQ(fullTreeOf(dest()), walkedTree);
}

// Two names for one path: the first large enough to be streamed, the second
// small, and work enough for 8 workers. However the names are spelt, both
// entries stay on one worker in archive order, so the last one wins.
TEST_F(Extraction, AliasesOfOnePathNeverRaceAndTheLastOneWins) {
  const std::string big(3 << 20, 'B');
  const struct {
    const char* first;
    const char* second;
    const char* path;
  } kAliases[] = {
      {"big", "./big", "big"},
      {"d/big", "d//big", "d/big"},
      {"d/big", "d/./big", "d/big"},
      {"./e/big", "e/big", "e/big"},
  };
  std::vector<Entry> entries;
  for (const auto& alias : kAliases) entries.push_back({alias.first, big});
  for (int i = 0; i < 12; ++i) entries.push_back({"fill/" + std::to_string(i), big});
  for (const auto& alias : kAliases) entries.push_back({alias.second, "the last one"});
  writeZip(temp_ / "a.zip", entries);
  for (int round = 0; round < 10; ++round) {
    removeTree(dest());
    makeDirs(dest());
    ASSERT_EQ(extract(temp_ / "a.zip", nullptr, 8), ExtractResult::kOk);
    for (const auto& alias : kAliases) {
      EXPECT_EQ(readFile(dest() + "/" + alias.path), "the last one")
          << alias.path << ", round " << round;
    }
  }

  // A slow first alias (16 MiB that do not compress) right before a small
  // last one: were they not handed to one worker, the small one would be
  // written first and the slow one would win.
  std::string slow(16 << 20, '\0');
  for (size_t i = 0; i < slow.size(); ++i) slow[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::vector<Entry> race = {{"x", slow, 0100644, {8, 22, 13, 17, 4, 2020}, 0},
                             {"./x", "the last one"}};
  for (int i = 0; i < 8; ++i) race.push_back({"fill/" + std::to_string(i), big});
  writeZip(temp_ / "race.zip", race);
  for (int round = 0; round < 5; ++round) {
    removeTree(dest());
    makeDirs(dest());
    ASSERT_EQ(extract(temp_ / "race.zip", nullptr, 8), ExtractResult::kOk);
    const std::string written = readFile(dest() + "/x");
    EXPECT_TRUE(written == "the last one")
        << "round " << round << ": " << written.size() << " bytes, not the last alias";
  }
}

namespace {

// Another CRC-32 for the entry `name`, in both its headers: the data reads,
// and the check at its end finds the mismatch.
void giveWrongCrc(std::string& bytes, const std::string& name) {
  // Signature, then where the CRC-32, the name's length and the name lie.
  for (const auto& [signature, crcAt, lengthAt, nameAt] :
       {std::tuple<std::string, size_t, size_t, size_t>{std::string("PK\3\4", 4), 14, 26, 30},
        std::tuple<std::string, size_t, size_t, size_t>{std::string("PK\1\2", 4), 16, 28, 46}}) {
    size_t at = 0;
    while ((at = bytes.find(signature, at)) != std::string::npos) {
      size_t nameLength = static_cast<unsigned char>(bytes[at + lengthAt]) |
                          static_cast<unsigned char>(bytes[at + lengthAt + 1]) << 8;
      if (nameLength == name.size() && bytes.compare(at + nameAt, nameLength, name) == 0) {
        bytes[at + crcAt] ^= 0x55;
      }
      at += 4;
    }
  }
}

}  // namespace

TEST_F(Extraction, WorkerProcessesReportTheFirstFailureInArchiveOrder) {
  // Damaged entries early and late: only the first one's line, as the walk.
  std::vector<Entry> entries;
  for (int i = 0; i < 40; ++i) entries.push_back({"f" + std::to_string(i), std::string(5000, 'x')});
  writeZip(temp_ / "a.zip", entries);
  std::string bytes = readFile(temp_ / "a.zip");
  giveWrongCrc(bytes, "f7");
  giveWrongCrc(bytes, "f30");
  writeFile(temp_ / "bad.zip", bytes);
  std::string walked;
  EXPECT_EQ(extract(temp_ / "bad.zip", &walked, 1), ExtractResult::kEntriesFailed);
  EXPECT_EQ(walked, "error -105 with zipfile in unzCloseCurrentFile\n");
  for (int workers : {3, 8}) {
    std::string printed;
    EXPECT_EQ(extract(temp_ / "bad.zip", &printed, workers), ExtractResult::kEntriesFailed);
    EXPECT_EQ(printed, walked) << workers;
  }

  // The last entry names f3 again and is damaged: a worker takes both f3s
  // (one group) with f4 after them in its share; f4 comes before the
  // failure in the archive, so it is still unpacked and the walk ends on the
  // failure, not as if stopped.
  entries.resize(40);
  entries.push_back({"./f3", std::string(5000, 'y')});
  writeZip(temp_ / "alias.zip", entries);
  bytes = readFile(temp_ / "alias.zip");
  giveWrongCrc(bytes, "./f3");
  writeFile(temp_ / "alias.zip", bytes);
  for (int workers : {1, 3, 8}) {
    std::string printed;
    removeTree(dest());
    makeDirs(dest());
    EXPECT_EQ(extract(temp_ / "alias.zip", &printed, workers), ExtractResult::kEntriesFailed)
        << workers;
    EXPECT_EQ(printed, walked) << workers;
    EXPECT_EQ(readFile(dest() + "/f4"), std::string(5000, 'x')) << workers;
  }

  // A name the file system refuses (a line, and the walk goes on), then a
  // slow damaged entry (16 MiB, read twice before its mismatch is certain),
  // and a quick damaged one late: the walk's lines in the walk's order,
  // whichever ends first.
  std::string slow(16 << 20, '\0');
  for (size_t i = 0; i < slow.size(); ++i) slow[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string longName(300, 'n');
  entries = {{longName, "x"}, {"slow", slow, 0100644, {8, 22, 13, 17, 4, 2020}, 0}};
  for (int i = 2; i < 40; ++i) entries.push_back({"f" + std::to_string(i), std::string(5000, 'x')});
  writeZip(temp_ / "race.zip", entries);
  bytes = readFile(temp_ / "race.zip");
  giveWrongCrc(bytes, "slow");
  giveWrongCrc(bytes, "f30");
  writeFile(temp_ / "race.zip", bytes);
  walked.clear();
  EXPECT_EQ(extract(temp_ / "race.zip", &walked, 1), ExtractResult::kEntriesFailed);
  EXPECT_EQ(walked, "error entry '" + shownName(longName) +
                        "': a name level of 300 bytes, more than the 255 a file system takes\n"
                        "error -105 with zipfile in unzCloseCurrentFile\n");
  for (int round = 0; round < 3; ++round) {
    std::string printed;
    EXPECT_EQ(extract(temp_ / "race.zip", &printed, 8), ExtractResult::kEntriesFailed);
    EXPECT_EQ(printed, walked) << "round " << round;
  }
}

// A large entry is inflated from the mapped archive copy. Should another
// process cut the copy short, the bus error ends that way only: the entry
// is read again through the descriptor, whole and right.
TEST_F(Extraction, Zip64EntriesWithAWrongCrcFail) {
  // Info-ZIP's -fz keeps the sizes in zip64 extra fields, which Debian's
  // minizip cannot read: the CRC-32 check is ours alone, whole or mapped.
  makeDirs(temp_ / "src");
  std::string large(600 << 10, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 7919) % 23);
  writeFile(temp_ / "src/small", std::string(1000, 's'));
  writeFile(temp_ / "src/large", large);
  // Read whole, inflated from the mapping, and stored (written a buffer at
  // a time).
  for (const auto& [name, level] :
       {std::pair<std::string, std::string>{"small", ""}, {"large", ""}, {"large", "-0 "}}) {
    SCOPED_TRACE(name + " " + level);
    const std::string zip = temp_ / (name + (level.empty() ? "" : "-stored") + ".zip");
    ASSERT_EQ(runShell("zip -q -fz " + level + zip + " " + name, temp_ / "src").status, 0);
    std::string bytes = readFile(zip);
    ASSERT_EQ(extract(zip), ExtractResult::kOk);  // sound, it unpacks
    giveWrongCrc(bytes, name);
    writeFile(zip, bytes);
    std::string printed;
    EXPECT_EQ(extract(zip, &printed), ExtractResult::kEntriesFailed);
    EXPECT_EQ(printed, "error -105 with zipfile in unzCloseCurrentFile\n");
  }
}

TEST_F(Extraction, ALargeEntryWhoseMappedCopyIsCutShortIsReadAgain) {
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i) big += "line " + std::to_string(i * 7919) + "\n";
  for (int method : {Z_DEFLATED, 0}) {
    SCOPED_TRACE(method);
    const std::string archive = temp_ / "big.zip";
    writeZip(archive, {{"big.txt", big, 0100644, {8, 22, 13, 17, 4, 2020}, method},
                       {"small.txt", "small\n"}});
    truncateMappingsOf(archive);
    const ExtractResult result = extract(archive, nullptr, 1);
    const int truncated = truncatedMappings;
    truncateMappingsOf("");
    ASSERT_EQ(result, ExtractResult::kOk);
    EXPECT_EQ(truncated, 1);
    EXPECT_EQ(readFile(dest() + "/big.txt"), big);
    EXPECT_EQ(readFile(dest() + "/small.txt"), "small\n");
  }
}

TEST_F(Extraction, CrcMismatchKeepsTheCompleteFileWithTimeAndMode) {
  ASSERT_EQ(extract(sourcePath("tests/files/zip/crc.zip")), ExtractResult::kEntriesFailed);
  EXPECT_EQ(readFile(dest() + "/bad.txt"), "complete but wrong crc\n");
  EXPECT_EQ(modeOf(dest() + "/bad.txt"), 0644u);
}

TEST_F(Extraction, ArchiveWithNoEntriesEntersTheDestination) {
  // A bare end record, as every reader takes it, and one behind a byte.
  std::string endRecord = std::string("PK\5\6", 4) + std::string(18, '\0');
  writeFile(temp_ / "bare.zip", endRecord);
  writeFile(temp_ / "empty.zip", "#" + endRecord);
  for (const char* archive : {"bare.zip", "empty.zip"}) {
    PayloadInfo payload;
    payload.archivePath = temp_ / archive;
    ASSERT_EQ(chdir("/"), 0);
    ASSERT_EQ(extractArchive(payload, dest()), ExtractResult::kOk) << archive;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), dest()) << archive;
    EXPECT_EQ(treeOf(dest()), "") << archive;
  }
}

TEST_F(Extraction, NotAZipLeavesEverythingAlone) {
  writeFile(temp_ / "junk", "not a zip");
  char before[4096], after[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  PayloadInfo payload;
  payload.archivePath = temp_ / "junk";
  testing::internal::CaptureStdout();
  EXPECT_EQ(extractArchive(payload, dest()), ExtractResult::kCannotOpen);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);
  EXPECT_EQ(treeOf(dest()), "");
}

TEST_F(Extraction, CannotEnterTheDestination) {
  writeZip(temp_ / "a.zip", {{"f", "x"}});
  PayloadInfo payload;
  payload.archivePath = temp_ / "a.zip";
  testing::internal::CaptureStdout();
  EXPECT_EQ(extractArchive(payload, temp_ / "missing"), ExtractResult::kCannotEnter);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error changing into " + (temp_ / "missing") + ", aborting\n");
}

TEST_F(Extraction, EntersOnlyADirectoryOfOurs) {
  // A link where the fresh directory should be, or a directory another user
  // put there, is never entered.
  writeZip(temp_ / "a.zip", {{"f", "x"}});
  makeDirs(temp_ / "real");
  ASSERT_EQ(symlink((temp_ / "real").c_str(), (temp_ / "link").c_str()), 0);
  std::vector<std::string> refused = {temp_ / "link"};
  if (geteuid() == 0) {
    makeDirs(temp_ / "theirs");
    ASSERT_EQ(chown((temp_ / "theirs").c_str(), 65534, 65534), 0);
    refused.push_back(temp_ / "theirs");
  }
  for (const std::string& destination : refused) {
    PayloadInfo payload;
    payload.archivePath = temp_ / "a.zip";
    testing::internal::CaptureStdout();
    EXPECT_EQ(extractArchive(payload, destination), ExtractResult::kCannotEnter) << destination;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error changing into " + destination + ", aborting\n");
    EXPECT_FALSE(exists(destination + "/f"));
  }
}

TEST_F(Extraction, DirectoriesAndParents) {
  writeZip(temp_ / "a.zip",
           {{"d/", "", 040755}, {"d/f", "in d"}, {"x/y/f", "parents made"}, {"p/q/", "", 040755}});
  mode_t mask = umask(022);
  EXPECT_EQ(extract(temp_ / "a.zip"), ExtractResult::kOk);
  umask(mask);
  EXPECT_EQ(treeOf(dest()), "d d\nd x\nd x/y\nf d/f 4\nf x/y/f 12\n");
  EXPECT_EQ(modeOf(dest() + "/d"), 0755u);  // 0775 less the mask, never the archive's
}

TEST_F(Extraction, OverwritesFilesAndPassesOverDirectoriesInTheWay) {
  writeFile(dest() + "/f", "a much longer old content");
  makeDirs(dest() + "/taken");
  writeZip(temp_ / "a.zip", {{"f", "new"}, {"taken", "x"}, {"later", "still extracted"}});
  std::string printed;
  EXPECT_EQ(extract(temp_ / "a.zip", &printed), ExtractResult::kEntriesFailed);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(readFile(dest() + "/f"), "new");
  EXPECT_EQ(readFile(dest() + "/later"), "still extracted");

  setenv("SFX_STUB_DEBUG", "", 1);
  EXPECT_EQ(extract(temp_ / "a.zip", &printed), ExtractResult::kEntriesFailed);
  unsetenv("SFX_STUB_DEBUG");
  EXPECT_EQ(printed, "error opening taken\n");
}

TEST_F(Extraction, ModesFromTheArchive) {
  writeZip(temp_ / "a.zip", {{"exec", "x", 0100755},
                             {"private", "x", 0100600},
                             {"setuid", "x", 0104755},
                             {"setgid", "x", 0102750},
                             {"sticky", "x", 0101644},
                             {"no-unix-mode", "x", 0}});
  mode_t mask = umask(027);
  EXPECT_EQ(extract(temp_ / "a.zip"), ExtractResult::kOk);
  umask(mask);
  EXPECT_EQ(modeOf(dest() + "/exec"), 0755u);
  EXPECT_EQ(modeOf(dest() + "/private"), 0600u);
  EXPECT_EQ(modeOf(dest() + "/setuid"), 0755u);
  EXPECT_EQ(modeOf(dest() + "/setgid"), 0750u);
  EXPECT_EQ(modeOf(dest() + "/sticky"), 01644u);
  EXPECT_EQ(modeOf(dest() + "/no-unix-mode"), 0640u);  // 0666 less the mask
}

TEST_F(Extraction, EntryTimeIsLocalTime) {
  writeZip(temp_ / "a.zip", {{"f", "x", 0100644, {8, 22, 13, 17, 4, 2020}}});
  EXPECT_EQ(extract(temp_ / "a.zip"), ExtractResult::kOk);
  struct stat st;
  ASSERT_EQ(stat((dest() + "/f").c_str(), &st), 0);
  struct tm local;
  localtime_r(&st.st_mtime, &local);
  EXPECT_EQ(local.tm_year, 120);
  EXPECT_EQ(local.tm_mon, 4);
  EXPECT_EQ(local.tm_mday, 17);
  EXPECT_EQ(local.tm_hour, 13);
  EXPECT_EQ(local.tm_min, 22);
  EXPECT_EQ(local.tm_sec, 8);
  EXPECT_EQ(st.st_atime, st.st_mtime);
}

// The UTC times other writers record: UT's 32 bits past 2038 (unsigned
// where the DOS date says so), Info-ZIP's old UX field where there is no
// UT, a UT field that names no modification time (the DOS time then); and
// folders get their entries' times once everything in them is made, links
// included, in order and on worker processes alike.
TEST_F(Extraction, TimesOfOtherWriters) {
  const uint32_t kDos2020 = dosStamp(2020, 5, 17, 13, 22, 8);
  auto entry = [](const std::string& name, uint32_t dosDate, const std::string& extra,
                  uint32_t mode = 0100644) {
    RawEntry e{name, name.back() == '/' ? "" : "data of " + name};
    e.dosDate = dosDate;
    e.centralExtra = extra;
    e.mode = mode;
    return e;
  };
  RawEntry link = entry("d/e/link", kDos2020, timestampField(1600000000), 0120777);
  link.data = "../f";
  RawArchive archive{
      "",
      {
          entry("d/", kDos2020, timestampField(1000000000), 040755),
          entry("d/e/", kDos2020, oldUnixField(1, 1100000000), 040755),
          entry("d/f", kDos2020, timestampField(1500000000)),
          entry("d/e/2040", dosStamp(2040, 1, 1, 0, 0, 0), timestampField(2208988800u)),
          entry("d/e/2106", dosStamp(2106, 2, 7, 6, 28, 14), timestampField(4294967295u)),
          entry("d/e/ux", kDos2020, oldUnixField(1, 1234567890)),
          entry("d/e/both", kDos2020, oldUnixField(1, 1234567890) + timestampField(1300000000)),
          entry("d/e/no-mtime", kDos2020,
                extraField(0x5455, std::string("\2", 1) + littleEndianBytes(7, 4))),
          link,
      }};
  // Enough data for the worker processes too.
  for (int i = 0; i < 12; ++i) {
    RawEntry big = entry("d/e/big" + std::to_string(i), kDos2020, timestampField(1400000000));
    big.data = std::string(600 * 1024, static_cast<char>('a' + i));
    archive.entries.push_back(big);
  }
  writeFile(temp_ / "t.zip", rawZip(archive));
  PayloadInfo payload;
  struct tm local2020 = {8, 22, 13, 17, 4, 120, 0, 0, -1, 0, nullptr};
  const time_t dos2020 = mktime(&local2020);
  const std::vector<std::pair<std::string, int64_t>> kTimes = {
      {"d", 1000000000},         {"d/e", 1100000000},       {"d/f", 1500000000},
      {"d/e/2040", 2208988800},  {"d/e/2106", 4294967295},  {"d/e/ux", 1234567890},
      {"d/e/both", 1300000000},  {"d/e/no-mtime", dos2020}, {"d/e/link", 1600000000},
      {"d/e/big11", 1400000000},
  };
  for (int workers : {1, 4}) {
    removeTree(dest());
    makeDirs(dest());
    ASSERT_EQ(extract(temp_ / "t.zip", nullptr, workers), ExtractResult::kOk) << workers;
    for (const auto& [path, seconds] : kTimes) {
      struct stat st;
      ASSERT_EQ(lstat((dest() + "/" + path).c_str(), &st), 0) << path;
      EXPECT_EQ(static_cast<int64_t>(st.st_mtime), seconds) << path << ", " << workers;
    }
  }
}

TEST_F(Extraction, LargeEntryStreamsThroughABoundedBuffer) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  writeZip(temp_ / "a.zip", {{"big", big}});
  EXPECT_EQ(extract(temp_ / "a.zip"), ExtractResult::kOk);
  EXPECT_TRUE(readFile(dest() + "/big") == big);
}

// Links are made after every other entry, the last entry of a path
// standing, and nothing is ever written through one: entries below a link
// are refused before anything is unpacked. Each archive runs in a root of
// its own holding an /etc to aim at, in order and by three workers.
TEST_F(Extraction, LinksAreMadeLastAndNothingGoesThroughOne) {
  constexpr unsigned long kLink = 0120777;
  const std::string padding(5 << 20, 'p');  // enough bytes for workers to be worth it
  const struct {
    const char* what;
    std::vector<Entry> entries;
    ExtractResult result;
    const char* tree;
    const char* out;
    const char* err;
  } kCases[] = {
      {"links of every kind",
       {{"lib/x.so.1", "elf"},
        {"lib/x.so", "x.so.1", kLink},
        {"share", "lib", kLink},
        {"abs", "/etc/passwd", kLink},
        {"gone", "missing", kLink},
        {"file-then-link", "data"},
        {"file-then-link", "/etc/passwd", kLink},
        {"link-then-file", "/etc/passwd", kLink},
        {"link-then-file", "plain"},
        {"deep/er/up", "../../lib", kLink, {8, 22, 13, 17, 4, 2020}, 0},
        {"pad", padding}},
       ExtractResult::kOk,
       "d deep\nd deep/er\nd lib\nf lib/x.so.1 3\nf link-then-file 5\nf pad 5242880\n"
       "l abs -> /etc/passwd\nl deep/er/up -> ../../lib\nl file-then-link -> /etc/passwd\n"
       "l gone -> missing\nl lib/x.so -> x.so.1\nl share -> lib\n",
       "",
       ""},
      {"a link to /etc, then a file below it",
       {{"a", "/etc", kLink}, {"a/passwd", "owned"}, {"pad", padding}},
       ExtractResult::kRefused,
       "",
       "",
       "-E- The archive makes 'a' a symbolic link, and its entry 'a/passwd' needs a folder there: "
       "nothing is unpacked\n"},
      {"a link up, then a file two levels below it",
       {{"a", "..", kLink}, {"a/a/x", "up"}},
       ExtractResult::kRefused,
       "",
       "",
       "-E- The archive makes 'a' a symbolic link, and its entry 'a/a/x' needs a folder there: "
       "nothing is unpacked\n"},
      {"a file below a later link",
       {{"a/passwd", "owned"}, {"a", "/etc", kLink}},
       ExtractResult::kRefused,
       "",
       "",
       "-E- The archive makes 'a' a symbolic link, and its entry 'a/passwd' needs a folder there: "
       "nothing is unpacked\n"},
      {"a link, then a folder of its name",
       {{"d", "/etc", kLink}, {"d/", "", 040755}},
       ExtractResult::kRefused,
       "",
       "",
       "-E- The archive makes 'd' a symbolic link, and its entry 'd/' needs a folder there: "
       "nothing is unpacked\n"},
      {"targets no link can have",
       {{"ok", "fine"}, {"empty", "", kLink}},
       ExtractResult::kEntriesFailed,
       "f ok 4\n",
       "error the link empty has an empty target\n",
       ""},
      {"a NUL in a target",
       {{"nul", std::string("/etc\0x", 6), kLink}},
       ExtractResult::kEntriesFailed,
       "",
       "error the link nul has a target that holds a NUL byte\n",
       ""},
      {"a target longer than a path",
       {{"long", std::string(5000, 'a'), kLink}},
       ExtractResult::kEntriesFailed,
       "",
       "error the link long has a target longer than a path may be\n",
       ""},
  };
  for (const auto& c : kCases) {
    for (int workers : {1, 3}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(workers) + " workers");
      const std::string root = temp_ / "root";
      removeTree(root);
      makeDirs(root + "/dest");
      makeDirs(root + "/etc");
      writeFile(root + "/etc/passwd", "root's own\n");
      writeZip(root + "/archive.zip", c.entries);
      ProcessResult r = runInOwnRoot(root, [workers] {
        PayloadInfo payload;
        payload.archivePath = "/archive.zip";
        return static_cast<int>(extractArchive(payload, "/dest", workers));
      });
      ASSERT_NE(r.status, 125) << r.err;
      EXPECT_EQ(r.status, static_cast<int>(c.result));
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      if (c.result != ExtractResult::kEntriesFailed || workers == 1) {
        EXPECT_EQ(treeOf(root + "/dest"), c.tree);
      }
      EXPECT_EQ(readFile(root + "/etc/passwd"), "root's own\n");
      EXPECT_EQ(strayPaths(root, {"dest", "archive.zip", "etc/passwd"}),
                std::vector<std::string>{"etc/"});
    }
  }
}

TEST_F(Extraction, ALinkKeepsItsOwnTimeAndLeavesItsTargetsAlone) {
  writeFile(dest() + "/../target", "t", 0600);
  const struct stat before = [&] {
    struct stat st = {};
    stat((dest() + "/../target").c_str(), &st);
    return st;
  }();
  writeZip(temp_ / "a.zip", {{"l", "../target", 0120777, {8, 22, 13, 17, 4, 2020}, 0}});
  EXPECT_EQ(extract(temp_ / "a.zip"), ExtractResult::kOk);
  struct stat link, target;
  ASSERT_EQ(lstat((dest() + "/l").c_str(), &link), 0);
  ASSERT_EQ(stat((dest() + "/../target").c_str(), &target), 0);
  ASSERT_TRUE(S_ISLNK(link.st_mode));
  struct tm local;
  localtime_r(&link.st_mtime, &local);
  EXPECT_EQ(local.tm_year, 120);
  EXPECT_EQ(local.tm_min, 22);
  EXPECT_EQ(target.st_mtime, before.st_mtime);  // never timed or chmodded through
  EXPECT_EQ(target.st_mode, before.st_mode);
}

// Only folders of the run's own are entered: a folder of another user in
// the tree (put there while it was open to others) takes no file.
TEST_F(Extraction, AnotherUsersFolderInTheTreeIsNeverEntered) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  makeDirs(dest() + "/theirs");
  ASSERT_EQ(chown((dest() + "/theirs").c_str(), 65534, 65534), 0);
  writeZip(temp_ / "a.zip", {{"theirs/f", "never in their folder"}, {"mine", "kept"}});
  EXPECT_EQ(extract(temp_ / "a.zip"), ExtractResult::kEntriesFailed);
  EXPECT_FALSE(exists(dest() + "/theirs/f"));
  EXPECT_EQ(readFile(dest() + "/mine"), "kept");
}
