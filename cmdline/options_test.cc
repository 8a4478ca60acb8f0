/*
 * Runs scanOptions over a table of command lines and compares the result, settings, pass-through
 * text and error output of each, then checks deriveProgramName on its own. Each row gets fresh
 * settings and a fresh text, so rows do not affect one another and can be added or moved freely.
 */
#include "cmdline/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Flags as letters: G extractDirGiven, O extractOnly, H help, V version,
// Q query, N noExtractList, C noCache.
std::string flagsOf(const LaunchSettings& s) {
  // The letters are added in a fixed order, whatever the order on the command line, so expected
  // strings must follow it: "ON", not "NO".
  std::string flags;
  if (s.extractDirGiven) flags += 'G';
  if (s.extractOnly) flags += 'O';
  if (s.helpRequested) flags += 'H';
  if (s.versionRequested) flags += 'V';
  if (s.queryMode) flags += 'Q';
  if (s.noExtractList) flags += 'N';
  if (s.noCache) flags += 'C';
  return flags;
}

// A field that a row leaves out is expected to be zero or empty, so "{.args = {}}" also asserts
// that no flag, text or error appears. Designated initializers must follow the order of
// declaration.
struct ScanCase {
  std::vector<std::string> args;  // after argument zero
  int result = 0;
  std::string flags;
  std::string extractDir;
  std::string cacheDir;
  std::string deviceArg;
  std::string passThrough;
  std::string err;
};

// The "-E- " in front is not in the text scanOptions hands to printError, so these strings also
// pin down what printError adds.
const char kExtractOnlyError[] =
    "-E- --sfx-extract-only option must be used in conjunction with --sfx-extract-dir option\n";
const char kNoDirError[] =
    "-E- Destination directory not specified with --sfx-extract-dir option\n";
const char kNoDeviceError[] = "-E- Devices is not Specified\n";
const char kNoCacheDirError[] = "-E- Cache directory not specified with --sfx-cache-dir option\n";

}  // namespace

TEST(ScanOptions, Table) {
  // Failing rows also state what was gathered before the walk stopped: for "foo --dev", "foo" is
  // already in the pass-through text when the missing device is found. In "--dev
  // --sfx-extract-only" the second word serves twice, first as the device value and then as an
  // option of its own; with no directory given, the check after the walk then fails. "-d 1 --dev
  // 2" shows the last device winning while both pairs are passed on.
  const ScanCase kCases[] = {
      {.args = {}},
      {.args = {"--sfx-no-pause", "foo"}, .passThrough = " foo"},
      {.args = {"foo", "--sfx-extract-dir", "/x", "bar"},
       .flags = "G",
       .extractDir = "/x",
       .passThrough = "foo bar"},
      {.args = {"-d", "3", "foo"}, .deviceArg = "-d 3", .passThrough = "-d 3 foo"},
      {.args = {"--dev", "3"}, .deviceArg = "-d 3", .passThrough = "--dev 3"},
      {.args = {"--dev", "--sfx-extract-only"},
       .result = -1,
       .flags = "O",
       .deviceArg = "-d --sfx-extract-only",
       .passThrough = "--dev",
       .err = kExtractOnlyError},
      {.args = {"--sfx-extract-dir"}, .result = -1, .err = kNoDirError},
      {.args = {"-d"}, .result = -1, .err = kNoDeviceError},
      {.args = {"foo", "--dev"}, .result = -1, .passThrough = "foo", .err = kNoDeviceError},
      // A missing value stops the walk before the extract-only check.
      {.args = {"--sfx-extract-only", "--sfx-extract-dir"},
       .result = -1,
       .flags = "O",
       .err = kNoDirError},
      {.args = {"--sfx-extract-only"}, .result = -1, .flags = "O", .err = kExtractOnlyError},
      {.args = {"--sfx-extract-only", "--no_extract_list"},
       .flags = "ON",
       .passThrough = " --no_extract_list"},
      {.args = {"--sfx-extract-dir", "d", "--sfx-extract-only"}, .flags = "GO", .extractDir = "d"},
      {.args = {"--sfx-extract-dir", "--help"}, .flags = "G", .extractDir = "--help"},
      {.args = {"--sfx-extract-dir", "a", "--sfx-extract-dir", "b"},
       .flags = "G",
       .extractDir = "b"},
      // The cache's options are the stub's own: never passed on.
      {.args = {"--sfx-no-cache", "foo"}, .flags = "C", .passThrough = " foo"},
      {.args = {"a", "--sfx-cache-dir", "c d", "b"}, .cacheDir = "c d", .passThrough = "a b"},
      {.args = {"--sfx-cache-dir"}, .result = -1, .err = kNoCacheDirError},
      {.args = {"--sfx-cache-dir", ""}, .result = -1, .err = kNoCacheDirError},
      {.args = {"--sfx-no-cache=1"}, .passThrough = "--sfx-no-cache=1"},
      {.args = {"-d", "1", "--dev", "2"}, .deviceArg = "-d 2", .passThrough = "-d 1 --dev 2"},
      {.args = {"-h", "--help", "-v", "--version"},
       .flags = "HV",
       .passThrough = "-h --help -v --version"},
      {.args = {"--no"}, .flags = "Q", .passThrough = "--no"},
      {.args = {"--query"}, .flags = "Q", .passThrough = "--query"},
      {.args = {"--online-query-psid"}, .flags = "Q", .passThrough = "--online-query-psid"},
      {.args = {"--no_extract_list"}, .flags = "N", .passThrough = "--no_extract_list"},
      {.args = {"--help=1", "--HELP", "-hv", "--sfx-extract-dir=/x"},
       .passThrough = "--help=1 --HELP -hv --sfx-extract-dir=/x"},
      // Every argument arrives as one shell word, unchanged.
      {.args = {"a", "", "b"}, .passThrough = "a '' b"},
      {.args = {"a b"}, .passThrough = "'a b'"},
      {.args = {"x; rm -rf ~", "$(touch m)", "`id`", "it's"},
       .passThrough = "'x; rm -rf ~' '$(touch m)' '`id`' 'it'\\''s'"},
      {.args = {"ok_@%+=:,./-Z9"}, .passThrough = "ok_@%+=:,./-Z9"},
      {.args = {"-d", "a b"}, .deviceArg = "-d 'a b'", .passThrough = "-d 'a b'"},
      {.args = {"--dev", "$HOME"}, .deviceArg = "-d '$HOME'", .passThrough = "--dev '$HOME'"},
  };
  for (const ScanCase& c : kCases) {
    // Argument zero is the same for every row, and the rows' own arguments start at index 1, where
    // the walk begins.
    std::vector<std::string> storage = {"/opt/kit/setup.run"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // argv points into the strings of storage, so storage must not grow or change from here until
    // scanOptions has returned.
    for (std::string& arg : storage) argv.push_back(arg.data());
    // Ends the array as main's argv ends. The count passed below comes from storage and so leaves
    // this entry out.
    argv.push_back(nullptr);

    LaunchSettings settings;
    std::string passThrough;
    testing::internal::CaptureStderr();
    int result = scanOptions(static_cast<int>(storage.size()), argv.data(), passThrough, settings);
    std::string err = testing::internal::GetCapturedStderr();

    // Names the failing row by its arguments, since all rows share the same expectations.
    std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(result, c.result) << label;
    EXPECT_EQ(flagsOf(settings), c.flags) << label;
    EXPECT_EQ(settings.extractDir, c.extractDir) << label;
    EXPECT_EQ(settings.cacheDir, c.cacheDir) << label;
    // Holds for failing rows too: an empty cache directory is refused before either field is set.
    EXPECT_EQ(settings.cacheDirGiven, !c.cacheDir.empty()) << label;
    EXPECT_EQ(settings.deviceArg, c.deviceArg) << label;
    EXPECT_EQ(passThrough, c.passThrough) << label;
    EXPECT_EQ(err, c.err) << label;
    // The name is set before the walk, so it is expected even where the result is -1.
    EXPECT_EQ(settings.programName, "setup") << label;
  }
}

TEST(DeriveProgramName, Examples) {
  // The rows cover both separators and the edge cases of the dot. "dir/" has nothing after its
  // last slash and gives an empty name. In "..x" the last dot is at index 1, so the cut there
  // leaves "."; in "." it is at index 0, and removing it leaves nothing.
  const struct {
    const char* argv0;
    const char* name;
  } kCases[] = {
      {"/opt/kit/setup.run", "setup"},
      {"./installer", "installer"},
      {"bundle.tar.gz", "bundle.tar"},
      {".hidden", "hidden"},
      {"..x", "."},
      {"tool", "tool"},
      {"dir/", ""},
      {"a.b/c", "c"},
      {"C:\\pkg\\setup.exe", "setup"},
      {"my.dir/app", "app"},
      {".", ""},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(deriveProgramName(c.argv0), c.name) << c.argv0;
}
