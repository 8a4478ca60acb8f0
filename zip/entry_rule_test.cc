#include "zip/entry_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(EntryRule, WhatTheStubMakesOfARecord) {
  constexpr uint32_t kFile = 0100644u << 16, kLink = 0120777u << 16;
  const struct {
    const char* name;
    uint32_t attributes;
    uint16_t method;
    EntryAction action;
  } kCases[] = {
      {"bin/run.sh", kFile, 8, EntryAction::kWriteFile},
      {"bin/run.sh", 0, 0, EntryAction::kWriteFile},  // no mode recorded: a file
      {"bin/", 0, 8, EntryAction::kMakeDirectory},
      {"bin\\", 0, 0, EntryAction::kMakeDirectory},
      {"", 0, 0, EntryAction::kMakeDirectory},
      {"data.bz2", kFile, 12, EntryAction::kStop},
      {"docs/", 0, 12, EntryAction::kMakeDirectory},  // a folder has no data to unpack
      {"/etc/x", kFile, 8, EntryAction::kSkip},
      {"a/../../x", kFile, 12, EntryAction::kSkip},  // skipped before its method counts
      {"../", 0, 0, EntryAction::kSkip},
      {"bin/tool", kLink, 0, EntryAction::kMakeLink},
      {"bin/tool", kLink, 8, EntryAction::kMakeLink},
      {"../tool", kLink, 0, EntryAction::kSkip},  // a link's own name is held to the same rule
      {"bin/", kLink, 0, EntryAction::kMakeDirectory},
      {"bin/tool", 0120000u, 0, EntryAction::kWriteFile},  // the mode in the low half is DOS's
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(entryAction(c.name, c.attributes, c.method), c.action) << c.name;
  }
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
