#include "zip/entry_names.h"

#include <gtest/gtest.h>

TEST(ZipEntryNames, EscapesDestinationAndDirectories) {
  const struct {
    const char* name;
    bool escapes;
    bool directory;
  } kCases[] = {
      {"a.txt", false, false},
      {"bin/run.sh", false, false},
      {"bin/", false, true},
      {"bin\\", false, true},
      {"", false, true},  // makes nothing, as a directory entry of no name
      {"/etc/passwd", true, false},
      {"../x", true, false},
      {"a/../../x", true, false},
      {"a/..", true, false},
      {"..", true, false},
      {"../", true, true},
      {"a/..b/...", false, false},  // only a whole ".." level climbs
      {"..\\x", false, false},      // one file name on Linux, nothing climbs
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(escapesDestination(c.name), c.escapes) << c.name;
    EXPECT_EQ(isDirectoryName(c.name), c.directory) << c.name;
  }
}
