/*
 * Runs checkArchive over stored zip fixtures and over archives built on the spot, and compares the
 * exact wording and order of the problems. The fixtures go through check(), which flattens a
 * result to an entry count and marked strings. The link cases call checkArchive themselves,
 * because they also need the options that keep each link's target. Both tests are tables, and each
 * comparison names its case on failure.
 */
#include "payload/archive_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/payload_builder.h"
#include "tests/test_support.h"

namespace {

struct Checked {
  uint64_t entries = 0;
  // The mark follows notDamage, so a second name for one path would carry it as well.
  std::vector<std::string> problems;  // "!" in front of an unsafe name's
};

// The window runs from `base` to the end of the file, so its length is the file size less `base`.
Checked check(const std::string& path, int64_t base = 0) {
  Checked checked;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  fstat(fd, &st);
  const ArchiveCheck result = checkArchive(fd, base, static_cast<uint64_t>(st.st_size) - base);
  close(fd);
  checked.entries = result.entries;
  for (const ArchiveProblem& problem : result.problems) {
    checked.problems.push_back((problem.notDamage ? "!" : "") + problem.text);
  }
  return checked;
}

}  // namespace

// 21 levels of 201 bytes with their slashes, and the final "f", make 4222 bytes. Each level stays
// below 255, so only the limit on the whole path is met.
const std::string kDeep = [] {
  std::string path;
  for (int i = 0; i < 21; ++i) path += std::string(200, 'd') + "/";
  return path + "f";
}();

// The archive checks name what the stub would refuse, entry by entry, and
// go on past damage to the end of the list.
TEST(ArchiveCheck, NamesEachProblemOfTheFixtures) {
  // `entries` counts the records walked, damaged ones included. It is 0 for overlap.zip because a
  // problem of the directory ends the check before the walk, while crc.zip still reaches 3 past
  // its bad entry.
  const struct {
    const char* zip;
    uint64_t entries;
    std::vector<std::string> problems;
  } kCases[] = {
      {"crc.zip", 3, {"entry 'bad.txt': CRC-32 mismatch"}},
      {"corrupt-deflate.zip", 3, {"entry 'broken.txt': data error -3"}},
      {"short-deflate.zip", 3, {"entry 'short.txt': 9 bytes where its record says 100"}},
      {"bzip2.zip", 3, {"entry 'b.txt': compression method 12 (bzip2) is not supported"}},
      {"name-mismatch.zip", 3, {"entry 'bxd.txt': its local header names it otherwise"}},
      {"name-mismatch-last.zip", 3, {"entry 'bad.txz': its local header names it otherwise"}},
      {"zip-slip.zip",
       6,
       {"!entry '../x': unsafe name, the stub skips it",
        "!entry '/etc/x': unsafe name, the stub skips it",
        "!entry 'a/../../x': unsafe name, the stub skips it"}},
      // Refused before any entry is read.
      {"overlap.zip", 0, {"the data of entry 'a\\\\b/c' overlaps that of entry 'a/b/c'"}},
      {"long-names.zip", 2, {}},
      {"too-long.zip",
       3,
       {"entry '" + std::string(200, 'n') +
            "\u2026 (4000 bytes)': a name level of 4000 bytes, more than the 255 a file system "
            "takes",
        "entry '" + kDeep.substr(0, 200) +
            "\u2026 (4222 bytes)': a path of 4222 bytes, more than the 4095 a file system takes"}},
      {"backslash.zip", 2, {}},
      {"nul-name.zip",
       3,
       {"entry '\\000hidden.bin': its name holds a NUL byte, which no file name may"}},
      {"empty-name.zip", 3, {"entry '': it has no name, and 4096 bytes of data"}},
      {"encrypted.zip",
       3,
       {"entry 'secret.txt': it is encrypted (traditional zip encryption), and encrypted entries "
        "are not supported"}},
      {"unicode-path.zip", 3, {}},
      {"zip64-small.zip", 2, {}},
      {"zip64-prefix.zip", 2, {}},
      {"file-then-folder.zip",
       4,
       {"the archive makes 'a/b' a file, and its entry 'a/b/' needs a folder there"}},
      {"dos-folder.zip",
       3,
       {"the archive makes 'def' a file, and its entry 'def/foo' needs a folder there"}},
  };
  for (const auto& c : kCases) {
    const Checked checked = check(sourcePath("tests/files/zip/") + c.zip);
    EXPECT_EQ(checked.entries, c.entries) << c.zip;
    // Order matters: problems come in the order of the records, and folder conflicts after all of
    // them, since they are added once the walk is over.
    EXPECT_EQ(checked.problems, c.problems) << c.zip;
  }
}

// Link entries pass when the stub can make them; a target no link can have,
// and a link where another entry needs a folder, are damage.
TEST(ArchiveCheck, LinkEntries) {
  // The symbolic link file type, 0120000, with permissions 0777.
  constexpr unsigned long kLink = 0120777;
  // `targets` has one element for each record, empty for what is no link, so it runs parallel to
  // `entries`. The strings with a NUL give their length, 3, because a plain literal would end at
  // the NUL. In the last case both entries are read without a problem of their own; only their
  // paths conflict.
  const struct {
    const char* what;
    std::vector<ZipEntrySpec> entries;
    std::vector<std::string> problems;
    std::vector<std::string> targets;
  } kCases[] = {
      {"links anywhere",
       {{"real.txt", "x"}, {"link.txt", "real.txt", kLink}, {"abs", "/etc", kLink}},
       {},
       {"", "real.txt", "/etc"}},
      {"empty", {{"e", "", kLink}}, {"entry 'e': a link with an empty target"}, {""}},
      {"NUL",
       {{"n", std::string("a\0b", 3), kLink}},
       {"entry 'n': a link with a target that holds a NUL byte"},
       {std::string("a\0b", 3)}},
      {"too long",
       {{"l", std::string(4096, 'a'), kLink}},
       {"entry 'l': a link with a target longer than a path may be"},
       {std::string(4096, 'a')}},
      {"below a link",
       {{"a", "/etc", kLink}, {"a/passwd", "x"}},
       {"the archive makes 'a' a symbolic link, and its entry 'a/passwd' needs a folder there"},
       {"/etc", ""}},
  };
  for (const auto& c : kCases) {
    ScopedTempDir temp;
    ASSERT_TRUE(writeZipFile(temp / "a.zip", c.entries));
    const int fd = open((temp / "a.zip").c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    fstat(fd, &st);
    ArchiveCheckOptions options;
    // Without this no targets are collected, and the comparison with `targets` would fail.
    options.keepRecords = true;
    const ArchiveCheck result = checkArchive(fd, 0, static_cast<uint64_t>(st.st_size), options);
    close(fd);
    std::vector<std::string> problems;
    for (const ArchiveProblem& problem : result.problems) problems.push_back(problem.text);
    EXPECT_EQ(problems, c.problems) << c.what;
    EXPECT_EQ(result.targets, c.targets) << c.what;
  }
}
