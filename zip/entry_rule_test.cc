#include "zip/entry_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/report.h"

TEST(EntryRule, WhatTheStubMakesOfARecord) {
  constexpr uint32_t kFile = 0100644u << 16, kLink = 0120777u << 16;
  const std::string kLong(256, 'n');
  const struct {
    std::string name;
    uint32_t attributes;
    uint16_t method;
    EntryAction action;
    uint16_t flags = 0;
    uint64_t size = 1;
  } kCases[] = {
      {"bin/run.sh", kFile, 8, EntryAction::kWriteFile},
      {"bin/run.sh", 0, 0, EntryAction::kWriteFile},  // no mode recorded: a file
      {"bin/", 0, 8, EntryAction::kMakeDirectory},
      {"bin\\", 0, 0, EntryAction::kMakeDirectory},
      {"", 0, 0, EntryAction::kMakeDirectory, 0, 0},  // makes nothing, loses nothing
      {"", kFile, 0, EntryAction::kStop},             // its data would be lost
      {std::string("\0rest", 5), kFile, 0, EntryAction::kStop},
      {std::string("a\0b", 3), kFile, 0, EntryAction::kStop},
      {std::string("../\0", 4), kFile, 0, EntryAction::kStop},  // a NUL first: no name rule holds
      {"data.bz2", kFile, 12, EntryAction::kStop},
      {"docs/", 0, 12, EntryAction::kMakeDirectory},   // a folder has no data to unpack
      {"secret", kFile, 8, EntryAction::kStop, 1},     // traditional encryption
      {"secret", kFile, 8, EntryAction::kStop, 0x41},  // strong encryption
      {"secret", kFile, 99, EntryAction::kStop},       // AES
      {"docs/", 0, 8, EntryAction::kMakeDirectory, 1},
      {"/etc/x", kFile, 8, EntryAction::kSkip},
      {"a/../../x", kFile, 12, EntryAction::kSkip},  // skipped before its method counts
      {"../", 0, 0, EntryAction::kSkip},
      {kLong, kFile, 8, EntryAction::kFail},
      {"d/" + kLong + "/", 0, 0, EntryAction::kFail},
      {"./" + std::string(255, 'n'), kFile, 8, EntryAction::kWriteFile},
      {"bin/tool", kLink, 0, EntryAction::kMakeLink},
      {"bin/tool", kLink, 8, EntryAction::kMakeLink},
      {"../tool", kLink, 0, EntryAction::kSkip},  // a link's own name is held to the same rule
      {"bin/", kLink, 0, EntryAction::kMakeDirectory},
      {"bin/tool", 0120000u, 0, EntryAction::kWriteFile},  // the mode in the low half is DOS's
  };
  for (const auto& c : kCases) {
    CentralRecord record;
    record.name = c.name;
    record.externalAttributes = c.attributes;
    record.method = c.method;
    record.flags = c.flags;
    record.size = c.size;
    const EntryVerdict verdict = entryVerdict(record);
    EXPECT_EQ(verdict.action, c.action) << shownName(c.name);
    // A refused or failing record says why; others have nothing to say.
    const bool refused = c.action == EntryAction::kStop || c.action == EntryAction::kFail;
    EXPECT_EQ(entryProblemText(record, verdict.problem).empty(), !refused) << shownName(c.name);
  }
}

// Each problem's one line, as the run and every check print it.
TEST(EntryRule, EachProblemIsWordedOnce) {
  CentralRecord record;
  record.name = "secret.txt";
  record.method = 99;
  record.size = 5;
  EXPECT_EQ(entryProblemLine(record, EntryProblem::kEncrypted),
            "entry 'secret.txt': it is encrypted (AES), and encrypted entries are not supported");
  record.method = 12;
  EXPECT_EQ(entryProblemLine(record, EntryProblem::kUnsupportedMethod),
            "entry 'secret.txt': compression method 12 (bzip2) is not supported");
  record.name = std::string("a\0b\\c", 5);
  EXPECT_EQ(entryProblemLine(record, EntryProblem::kNulInName),
            "entry 'a\\000b\\\\c': its name holds a NUL byte, which no file name may");
  record.name = "";
  EXPECT_EQ(entryProblemLine(record, EntryProblem::kEmptyNameWithData),
            "entry '': it has no name, and 5 bytes of data");
  EXPECT_EQ(uncreatableName("a/" + std::string(256, 'x')),
            "a name level of 256 bytes, more than the 255 a file system takes");
  auto levels = [](int count) {
    std::string path = std::string(200, 'x');
    for (int i = 1; i < count; ++i) path += "/" + std::string(200, 'x');
    return path;
  };
  EXPECT_EQ(uncreatableName(levels(20)), "");  // 4,019 bytes
  EXPECT_EQ(uncreatableName(levels(21)),
            "a path of 4220 bytes, more than the 4095 a file system takes");
  // The bounds themselves: 4,095 bytes make a path, 4,096 do not.
  const std::string edge = levels(20) + "/" + std::string(4095 - 4019 - 1, 'y');
  EXPECT_EQ(uncreatableName(edge), "");
  EXPECT_EQ(uncreatableName(edge + "z"),
            "a path of 4096 bytes, more than the 4095 a file system takes");
  // Its empty and "." levels make no path.
  EXPECT_EQ(uncreatableName("././" + std::string(200, 'x') + "/./" + std::string(200, 'y')), "");
}

TEST(EntryRule, LinkTargetsAndModes) {
  EXPECT_EQ(linkTargetProblem("../lib/x.so"), nullptr);
  EXPECT_EQ(linkTargetProblem("/etc/passwd"), nullptr);  // made as it stands; never followed
  EXPECT_NE(linkTargetProblem(""), nullptr);
  EXPECT_NE(linkTargetProblem(std::string("a\0b", 3)), nullptr);
  EXPECT_EQ(linkTargetProblem(std::string(kMaxLinkTarget, 'a')), nullptr);
  EXPECT_NE(linkTargetProblem(std::string(kMaxLinkTarget + 1, 'a')), nullptr);
  EXPECT_EQ(recordedMode(0x81ED0020u), 0100755u);
  EXPECT_EQ(recordedMode(0x10u), 0u);
}

TEST(EntryRule, HowPathsMeet) {
  // Paths as the walk makes them; a folder's own path is one it needs.
  const std::vector<EntryPath> entries = {
      {"big", false},      // 0: rewritten by 2
      {"d", true},         // 1
      {"big", false},      // 2: the one that stands
      {"f", false},        // 3: a file where 4 and 5 need a folder
      {"f/x", false},      // 4
      {"f", true},         // 5
      {"d/e", false},      // 6
      {"d", true},         // 7: a second folder entry of one path
      {"g/h/i", false},    // 8: a file where 9 needs one, two levels down
      {"g/h/i/j", false},  // 9
  };
  const std::vector<bool> standing = standingEntries(entries);
  EXPECT_EQ(standing,
            std::vector<bool>({false, false, true, false, true, true, true, true, true, true}));
  const PathMeetings meetings = meetPaths(entries);
  EXPECT_EQ(meetings.firstOfPath, std::vector<uint32_t>({0, 1, 0, 3, 4, 5, 6, 1, 8, 9}));
  EXPECT_EQ(meetings.folderNeededBy,
            std::vector<uint32_t>({kNoEntry, kNoEntry, kNoEntry, 4, kNoEntry, kNoEntry, kNoEntry,
                                   kNoEntry, 9, kNoEntry}));
  EXPECT_EQ(meetings.fileInTheWay, std::vector<uint32_t>({kNoEntry, kNoEntry, kNoEntry, kNoEntry, 3,
                                                          3, kNoEntry, kNoEntry, kNoEntry, 8}));
}
