#include "cmdline/banners.h"

#include <cstdio>

#include "base/report.h"
#include "build_info.h"
#include "payload/stub_note.h"

// Two steps are needed: # does not expand its argument, so the outer macro expands SFX_NOTE_TYPE
// first and the inner one then quotes the result.
#define SFX_STRINGIFY_TEXT(x) #x
#define SFX_STRINGIFY(x) SFX_STRINGIFY_TEXT(x)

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

void printOwnOptions() {
  printText(
      "The bundle's own options (a word for its command that begins with --sfx- goes after --\n"
      "where the bundle takes only these):\n"
      "  --sfx-extract-dir DIR   unpack into DIR/NAME-dir instead of a new folder under /tmp\n"
      "  --sfx-extract-only      with --sfx-extract-dir: only unpack, and keep the tree\n"
      "  --sfx-no-cache          unpack afresh, even where the bundle may reuse a tree\n"
      "  --sfx-cache-dir DIR     keep reusable trees in DIR instead of the default folder\n"
      "  --sfx-list              list the bundle's files, and run nothing\n"
      "  --sfx-verify            check the bundle's archive and signature, and run nothing\n"
      "  --sfx-info              show the bundle's layout, command and signature\n"
      "  --sfx-no-pause          accepted, and does nothing\n"
      "  --sfx-help              show these lines\n");
}

void printVersionBanner() {
  // Cut at 1023 characters, as the line's fixed buffer has it.
  char line[1024] = {};
  // head is 19, the length of "SelfExtractor 1.0, ", so the next call starts on this call's
  // terminator with 1005 bytes left.
  int head = snprintf(line, sizeof line, "%s %s, ", "SelfExtractor", "1.0");
  snprintf(line + head, sizeof line - head, "%s, built on %s, %s. Git SHA Hash: %s",
           "kwt " SFX_PACKAGE_VERSION, SFX_BUILD_DATE, SFX_BUILD_TIME, SFX_GIT_REVISION);
  printText("%s\n", line);
}

void printStubIdentity() {
  printText("stub-version: %s\n", SFX_PACKAGE_VERSION);
  printText("stub-revision: %s\n", SFX_GIT_REVISION);
  printText("stub-built: %s, %s\n", SFX_BUILD_DATE, SFX_BUILD_TIME);
  printText("stub-layout-version: %s\n", SFX_LAYOUT_VERSION);
  printText("machine: %s\n", SFX_HOST_MACHINE);
  printText("stub-features: %s\n", SFX_STUB_FEATURES);
}

// The stub's identity note (payload/stub_note.h), in a note section of its
// own, kept by the linker.
__asm__(".pushsection " SFX_NOTE_SECTION
        ",\"a\",%note\n"
        ".balign 4\n"
        ".long 2f - 1f\n"  // the name's length, its NUL included
        ".long 4f - 3f\n"
        ".long " SFX_STRINGIFY(SFX_NOTE_TYPE) "\n"
        "1: .asciz \"" SFX_NOTE_NAME "\"\n"
        "2: .balign 4\n"
        "3: .ascii \"" SFX_NOTE_TEXT(SFX_PACKAGE_VERSION, SFX_GIT_REVISION,
                                    SFX_BUILD_DATE ", " SFX_BUILD_TIME, SFX_STUB_LIBRARIES) "\"\n"
        "4: .balign 4\n"
        ".popsection\n");
