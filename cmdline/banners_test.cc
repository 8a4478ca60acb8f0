#include "cmdline/banners.h"

#include <gtest/gtest.h>

#include <regex>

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

  settings.noExtractList = true;
  testing::internal::CaptureStdout();
  printHelpBanner(settings);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kShort);

  // The colons stand in column 39 and the texts begin in column 41.
  EXPECT_EQ(
      kFull.find(':', kFull.find("--sfx-extract-dir")) - kFull.find("        --sfx-extract-d"),
      38u);
}

TEST(VersionBanner, LineShape) {
  testing::internal::CaptureStdout();
  printVersionBanner();
  std::string line = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(
      line, std::regex("SelfExtractor 1\\.0, kwt [0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+, built on "
                       "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] [0-9]{4}, "
                       "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\. Git SHA Hash: [0-9a-f]{40}\n")))
      << line;
  EXPECT_EQ(line, formatVersionBanner() + "\n");
  EXPECT_EQ(line.substr(0, 19), "SelfExtractor 1.0, ");
}
