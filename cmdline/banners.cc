#include "cmdline/banners.h"

#include <cstdio>

#include "base/report.h"
#include "build_info.h"

void printHelpBanner(const LaunchSettings& settings) {
  printText("\n");
  printText("SELF EXTRACTOR OPTIONS\n");
  printText(
      "        --sfx-extract-dir <dir>       : Use <dir> for temporary files during execution\n");
  if (!settings.noExtractList) {
    printText(
        "        --sfx-extract-only            : Do not execute, only extract files to a "
        "location\n");
    printText(
        "                                        specified through the --sfx-extract-dir option\n");
  }
  printText("\n");
}

void printVersionBanner() {
  // Cut at 1023 characters, as the line's fixed buffer has it.
  char line[1024] = {};
  int head = snprintf(line, sizeof line, "%s %s, ", "SelfExtractor", "1.0");
  snprintf(line + head, sizeof line - head, "%s, built on %s, %s. Git SHA Hash: %s",
           "kwt " SFX_PACKAGE_VERSION, SFX_BUILD_DATE, SFX_BUILD_TIME, SFX_GIT_REVISION);
  printText("%s\n", line);
}
