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

// The stub's identity, as an ELF note that the generator reads from the
// stub part of a bundle (qzv_fwsfx_gen --info): "key=value" texts, each
// ending in a NUL. In a note section of its own, kept by the linker.
#if defined(__x86_64__)
#define SFX_MACHINE "x86-64"
#elif defined(__aarch64__)
#define SFX_MACHINE "aarch64"
#else
#define SFX_MACHINE "unknown"
#endif
#define SFX_NOTE_TEXT                                                                       \
  "package=" SFX_PACKAGE_VERSION "\\0revision=" SFX_GIT_REVISION "\\0built=" SFX_BUILD_DATE \
  ", " SFX_BUILD_TIME "\\0layout=2.0\\0machine=" SFX_MACHINE "\\0"
__asm__(
    ".pushsection .note.qzv-sfx,\"a\",%note\n"
    ".balign 4\n"
    ".long 8\n"  // the name's length, "qzv-sfx" and its NUL
    ".long 2f - 1f\n"
    ".long 1\n"  // the note's type: the stub's identity
    ".asciz \"qzv-sfx\"\n"
    "1: .ascii \"" SFX_NOTE_TEXT
    "\"\n"
    "2: .balign 4\n"
    ".popsection\n");
