#include "payload/folder_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/fault_injection.h"
#include "tests/test_support.h"

// A path of d missing levels is made in one walk down: some 2d opens, not
// the d squared of opening each prefix from the top.
TEST(CreateDirectoryPath, ADeepPathIsWalkedOnce) {
  ScopedTempDir temp;
  const int root = open(temp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  ParentCursor cursor(root);
  std::string deep = "d";
  for (int i = 1; i < 1000; ++i) deep += "/d";
  openatCallsSince();
  EXPECT_EQ(createDirectoryPath(cursor, deep), Outcome::kOk);
  EXPECT_LT(openatCallsSince(), 3000u);
  EXPECT_TRUE(exists(temp / deep));
  close(root);
}

TEST(CreateDirectoryPath, Results) {
  ScopedTempDir temp;
  const int root = open(temp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  ParentCursor cursor(root);
  EXPECT_EQ(createDirectoryPath(cursor, ""), Outcome::kOk);
  EXPECT_EQ(createDirectoryPath(cursor, "one/"), Outcome::kOk);
  EXPECT_TRUE(exists(temp / "one"));
  // A backslash cuts a level too, and stays in the names made.
  EXPECT_EQ(createDirectoryPath(cursor, "a/b\\c/d"), Outcome::kOk);
  EXPECT_TRUE(exists(temp / "a/b"));
  EXPECT_TRUE(exists(temp / "a/b\\c/d"));
  EXPECT_EQ(createDirectoryPath(cursor, "a/b\\c/d"),
            Outcome::kOk);  // levels that exist are passed over
  // A link in the way is never followed, dangling or not: nothing is made
  // where it points.
  ASSERT_EQ(symlink((temp / "nowhere").c_str(), (temp / "dangling").c_str()), 0);
  makeDirs(temp / "elsewhere");
  ASSERT_EQ(symlink((temp / "elsewhere").c_str(), (temp / "link").c_str()), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(createDirectoryPath(cursor, "dangling/sub/deeper"), Outcome::kOk);
  EXPECT_EQ(createDirectoryPath(cursor, "link/sub"), Outcome::kOk);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(exists(temp / "nowhere"));
  EXPECT_FALSE(exists(temp / "elsewhere/sub"));
  close(root);
}
