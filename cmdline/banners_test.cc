/*
 * Captures standard output around each banner call. The help section is compared literally, the
 * version line first by its shape and then by the build values caught in it.
 */
#include "cmdline/banners.h"

#include <gtest/gtest.h>

#include <regex>

#include "build_info.h"
#include "tests/test_support.h"

TEST(HelpBanner, FullAndWithoutExtractOnlyLines) {
  const std::string kFull = kFullHelpBanner;
  const std::string kShort =
      "\n"
      "SELF EXTRACTOR OPTIONS\n"
      "        --sfx-extract-dir <dir>       : Use <dir> for temporary files during execution\n"
      "\n";
  LaunchSettings settings;
  testing::internal::CaptureStdout();
  printHelpBanner(settings);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kFull);

  // The same settings go through again, so the two lines that disappear depend on this flag alone.
  settings.noExtractList = true;
  testing::internal::CaptureStdout();
  printHelpBanner(settings);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kShort);

  // The colons stand in column 39 and the texts begin in column 41.
  EXPECT_EQ(
      kFull.find(':', kFull.find("--sfx-extract-dir")) - kFull.find("        --sfx-extract-d"),
      38u);
}

TEST(VersionBanner, LineShapeAndBuildInputs) {
  testing::internal::CaptureStdout();
  printVersionBanner();
  std::string line = testing::internal::GetCapturedStdout();
  std::smatch m;
  // The pattern must cover the whole line, its newline included. The month is group 2, which makes
  // the revision group 3. A mismatch ends the test here, before the groups are read.
  ASSERT_TRUE(std::regex_match(
      line, m,
      std::regex("SelfExtractor 1\\.0, kwt ([0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+), built on "
                 "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] [0-9]{4}, "
                 "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\. Git SHA Hash: ([0-9a-f]{40})\n")))
      << line;
  EXPECT_EQ(m[1].str(), SFX_PACKAGE_VERSION);
  // The revision is the source's at build time: the checkout's HEAD, when it is one.
  ProcessResult head = runProcess({"git", "-C", sourcePath(""), "rev-parse", "--verify", "HEAD"});
  // When git fails, as outside a checkout, only the revision's 40 hex digits have been checked.
  if (head.status == 0) {
    EXPECT_EQ(m[3].str() + "\n", head.out);
  }
}
