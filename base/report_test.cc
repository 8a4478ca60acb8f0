#include "base/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

// Standard output and error both into one file, as a terminal or a log with
// 2>&1 gets them: the order shows what was flushed before what.
std::string merged(const std::function<void()>& write) {
  ScopedTempDir temp;
  const std::string path = temp / "out";
  // Text still buffered from before would otherwise be flushed into the case's file.
  fflush(nullptr);
  const int savedOut = dup(1), savedErr = dup(2);
  FILE* file = fopen(path.c_str(), "w");
  // Both descriptors share one open file and so one offset: writes follow each other, where two
  // separate opens would overwrite from the start.
  dup2(fileno(file), 1);
  dup2(fileno(file), 2);
  write();
  printLine("");  // ends a line left open, so the next case starts afresh
  // Has to come before the descriptors are put back, or buffered output would miss the file.
  fflush(nullptr);
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);
  fclose(file);
  return readFile(path);
}

// Standard output and error both on one pseudo-terminal `columns` wide, as
// a person sees them: the bytes the terminal got.
std::string onTerminal(const std::function<void()>& write, unsigned short columns = 80) {
  int master = -1, slave = -1;
  struct winsize size = {};
  size.ws_col = columns;
  size.ws_row = 24;
  // The text returned on failure matches no expected output, so the caller's comparison fails and
  // shows the reason.
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return "no pty";
  fflush(nullptr);
  const int savedOut = dup(1), savedErr = dup(2);
  dup2(slave, 1);
  dup2(slave, 2);
  // Nothing reads the master until this returns, so what a case writes must fit the terminal's
  // buffer, or the write blocks.
  write();
  fflush(nullptr);
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);
  close(slave);
  // Once the output is drained, read then fails instead of waiting for more, which ends the loop
  // below.
  fcntl(master, F_SETFL, O_NONBLOCK);
  std::string shown;
  char buffer[4096];
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) shown.append(buffer, n);
  close(master);
  return shown;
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
  // Where a case leaves its line open, the last "\n" expected comes from merged's own
  // printLine(""): "open" followed by an empty text still reads "open\n". After "a\nb" the line
  // counts as open because its last character is 'b', so "c\n" joins it.
  for (const auto& c : kCases) {
    EXPECT_EQ(merged(c.write), c.shown) << c.what;
  }
}

TEST(Report, ErrorPrefixAndLongFormattedLines) {
  // The prefix is global, so the lambda sets "-E- " again before it returns; later tests expect
  // it.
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
  // The result is 5026 characters, past the 512-byte first buffer, so this takes the path that
  // formats a second time. "start\n" must survive, as the text is appended.
  appendFormatted(kept, "error %s is named otherwise\n", name.c_str());
  EXPECT_EQ(kept, "start\nerror " + name + " is named otherwise\n");
}

// The percentage is capped but the counts are not: 13 of 12 MiB is shown as given, with 100%. With
// neither bytes nor entries to do, the work counts as complete, which also avoids a division by
// zero.
TEST(Report, ProgressWords) {
  const struct {
    uint64_t bytes, totalBytes, entries, totalEntries;
    const char* text;
  } kCases[] = {
      {3 << 20, 12 << 20, 5, 20, "Packing 3.0 of 12.0 MiB, 5 of 20 entries, 25%"},
      {0, 0, 1, 4, "Packing 0.0 of 0.0 MiB, 1 of 4 entries, 25%"},  // empty files: by entries
      {0, 0, 0, 0, "Packing 0.0 of 0.0 MiB, 0 of 0 entries, 100%"},
      {13 << 20, 12 << 20, 21, 20, "Packing 13.0 of 12.0 MiB, 21 of 20 entries, 100%"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(progressText("Packing", c.bytes, c.totalBytes, c.entries, c.totalEntries), c.text);
  }
}

// Drawn, the line is gone again before anything else appears on the
// screen; it never wraps; an open line of ours keeps it away.
TEST(Report, AProgressLineIsErasedBeforeEveryMessage) {
  const char* term = getenv("TERM");
  // Copied, because changing the environment may invalidate the pointer getenv returned.
  const std::string savedTerm = term != nullptr ? term : "";
  unsetenv("TERM");
  const struct {
    const char* what;
    std::function<void()> message;
    std::vector<std::string> screen;
  } kCases[] = {
      {"an error", [] { printError("e\n"); }, {"-E- e"}},
      {"a plain line", [] { printLine("x\n"); }, {"x"}},
      {"information", [] { printInfo("i\n"); }, {"-I- i"}},
      {"a note", [] { printNote("n\n"); }, {"-I- n"}},
      {"kept lines", [] { printLines("a\nb\n"); }, {"a", "b"}},
      {"the end of the work", [] { endProgress(); }, {}},
  };
  for (const auto& c : kCases) {
    const std::string shown = onTerminal([&] {
      // With a delay of 0 and nothing drawn yet, the very first showProgress draws, so the case
      // needs no waiting.
      ProgressLine line = startProgress("Unpacking", 10 << 20, 4, 0);
      showProgress(line, 5 << 20, 2);
      c.message();
      endProgress();
    });
    // Without this check, a line that was never drawn would pass the screen comparison below.
    EXPECT_NE(shown.find("Unpacking 5.0 of 10.0 MiB, 2 of 4 entries, 50%"), std::string::npos)
        << c.what << ": " << shown;
    EXPECT_EQ(screenOf(shown), c.screen) << c.what << ": " << shown;
  }

  const std::string narrow = onTerminal(
      [] {
        ProgressLine line = startProgress("Unpacking", 10 << 20, 4, 0);
        showProgress(line, 5 << 20, 2);
        endProgress();
      },
      20);
  // On 20 columns the text is cut to 19 characters, "Unpacking 5.0 of 10", leaving the last column
  // free so that the line cannot wrap; the two carriage returns around it make 21.
  EXPECT_EQ(narrow.substr(0, 21), "\rUnpacking 5.0 of 10\r") << narrow;

  // The open line on the terminal disables the progress, so its text never appears in the bytes.
  // The terminal itself turns "\n" into "\r\n".
  EXPECT_EQ(onTerminal([] {
              printText("Extracting to d ...");
              ProgressLine line = startProgress("Unpacking", 10 << 20, 4, 0);
              showProgress(line, 5 << 20, 2);
              printText(" Done\n");
            }),
            "Extracting to d ... Done\r\n");
  // A shorter line (a walk that starts over) leaves nothing of the longer
  // one before it.
  const std::string longer = "Unpacking 10.0 of 10.0 MiB, 4 of 4 entries, 100%";
  const std::string shorter = "Unpacking 5.0 of 10.0 MiB, 2 of 4 entries, 50%";
  const std::string redrawn = onTerminal([] {
    ProgressLine line = startProgress("Unpacking", 10 << 20, 4, 0);
    showProgress(line, 10 << 20, 4);
    // The 100 ms gap between drawings is measured only when drawnMs is not negative.
    line.drawnMs = -1;  // drawn again at once
    showProgress(line, 5 << 20, 2);
    endProgress();
  });
  // The longer text has 48 characters and the shorter 46, so two blanks must follow the shorter
  // one to cover the old "0%".
  EXPECT_NE(redrawn.find("\r" + shorter + std::string(longer.size() - shorter.size(), ' ') + "\r"),
            std::string::npos)
      << redrawn;
  setenv("TERM", "dumb", 1);
  // Even with no delay, not a byte may reach a dumb terminal, which could not redraw the line.
  EXPECT_EQ(onTerminal([] {
              ProgressLine line = startProgress("Unpacking", 10 << 20, 4, 0);
              showProgress(line, 5 << 20, 2);
            }),
            "");
  if (term != nullptr) setenv("TERM", savedTerm.c_str(), 1);
}

// Texts from a bundle as messages show them: control characters escaped
// as ls -b shows them, and a name cut after its first 200 characters.
TEST(Report, ShownTextAndNames) {
  const struct {
    std::string text, shown;
  } kCases[] = {
      {"plain.txt", "plain.txt"},
      {"back\\slash", "back\\\\slash"},
      {"new\nline\ttab", "new\\nline\\ttab"},
      {std::string("bell\a\x01\x7f\0", 8), "bell\\a\\001\\177\\000"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},        // characters past ASCII are shown as they are
      {"5 \xe2\x82\xac", "5 \xe2\x82\xac"},  // a continuation byte in 0x80-0x9F included
      {"latin \xe9", "latin \xe9"},          // and bytes that make no character
      // The C1 controls a terminal obeys (CSI: U+009B), as UTF-8 encodes
      // them and as bytes alone.
      {"red\xc2\x9b"
       "31m",
       "red\\302\\233"
       "31m"},
      {"\xc2\x80 and \xc2\xa0", "\\302\\200 and \xc2\xa0"},
      {"lone \x9b"
       "2J",
       "lone \\233"
       "2J"},
      {"cut \xc2", "cut \xc2"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(shownText(c.text, true), c.shown) << c.shown;
    EXPECT_EQ(shownName(c.text, true), c.shown) << c.shown;
  }
  EXPECT_EQ(shownText("back\\slash"), "back\\slash");
  EXPECT_EQ(shownName(std::string(200, 'n')), std::string(200, 'n'));
  EXPECT_EQ(shownName(std::string(32767, 'n')), std::string(200, 'n') + "\u2026 (32767 bytes)");
  // Characters, not bytes: a cut never splits one.
  std::string wide;
  for (int i = 0; i < 201; ++i) wide += "\xe4\xb8\x83";
  EXPECT_EQ(shownName(wide), wide.substr(0, 600) + "\u2026 (603 bytes)");
}
