#include "base/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "tests/test_support.h"

namespace {

// Standard output and error both into one file, as a terminal or a log with
// 2>&1 gets them: the order shows what was flushed before what.
std::string merged(const std::function<void()>& write) {
  ScopedTempDir temp;
  const std::string path = temp / "out";
  fflush(nullptr);
  const int savedOut = dup(1), savedErr = dup(2);
  FILE* file = fopen(path.c_str(), "w");
  dup2(fileno(file), 1);
  dup2(fileno(file), 2);
  write();
  printLine("");  // ends a line left open, so the next case starts afresh
  fflush(nullptr);
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);
  fclose(file);
  return readFile(path);
}

}  // namespace

TEST(Report, AnOpenLineEndsBeforeAnythingThatBeginsALine) {
  const struct {
    const char* what;
    std::function<void()> write;
    const char* shown;
  } kCases[] = {
      {"text continues an open line", [] { printText("Extracting ..."), printText(" Done\n"); },
       "Extracting ... Done\n"},
      {"a plain line", [] { printText("Extracting ..."), printLine("x\n"); },
       "Extracting ...\nx\n"},
      {"an error, after our output", [] { printText("Extracting ..."), printError("bad\n"); },
       "Extracting ...\n-E- bad\n"},
      {"information", [] { printText("open"), printInfo("i\n"); }, "open\n-I- i\n"},
      {"a note on standard error", [] { printText("open"), printNote("n\n"); }, "open\n-I- n\n"},
      {"kept lines", [] { printText("open"), printLines("a\nb\n"); }, "open\na\nb\n"},
      {"kept lines leaving a line open", [] { printLines("a\nb"), printText("c\n"); }, "a\nbc\n"},
      {"a system error's text ends its line",
       [] { printText("open"), printSystemError(ENOENT, "cannot open '%s': ", "f"); },
       "open\n-E- cannot open 'f': No such file or directory\n"},
      {"the same on standard output",
       [] { printSystemText(EACCES, "Failed %s: ", "x"), printText("next\n"); },
       "Failed x: Permission denied\nnext\n"},
      {"an empty format leaves the line as it was", [] { printText("open"), printText(""); },
       "open\n"},
      {"a closed line stays closed", [] { printLine("x\n"), printError("e\n"); }, "x\n-E- e\n"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(merged(c.write), c.shown) << c.what;
  }
}

TEST(Report, ErrorPrefixAndLongFormattedLines) {
  EXPECT_EQ(merged([] {
              setErrorPrefix("qzv_fwsfx_gen: ");
              printError("usage\n");
              printSystemError(ENOSPC, "cannot write: ");
              setErrorPrefix("-E- ");
            }),
            "qzv_fwsfx_gen: usage\nqzv_fwsfx_gen: cannot write: No space left on device\n");
  // Names longer than the first formatting's room are kept whole.
  const std::string name(5000, 'n');
  std::string kept = "start\n";
  appendFormatted(kept, "error %s is named otherwise\n", name.c_str());
  EXPECT_EQ(kept, "start\nerror " + name + " is named otherwise\n");
}
