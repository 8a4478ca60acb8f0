#include "cmdline/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Flags as letters: G extractDirGiven, O extractOnly, H help, V version,
// Q query, N noExtractList.
std::string flagsOf(const LaunchSettings& s) {
  std::string flags;
  if (s.extractDirGiven) flags += 'G';
  if (s.extractOnly) flags += 'O';
  if (s.helpRequested) flags += 'H';
  if (s.versionRequested) flags += 'V';
  if (s.queryMode) flags += 'Q';
  if (s.noExtractList) flags += 'N';
  return flags;
}

struct ScanCase {
  std::vector<std::string> args;  // after argument zero
  int result;
  std::string flags;
  std::string extractDir;
  std::string deviceArg;
  std::string passThrough;
  std::string err;
};

const char kExtractOnlyError[] =
    "-E- --sfx-extract-only option must be used in conjunction with --sfx-extract-dir option\n";

}  // namespace

TEST(ScanOptions, Table) {
  const ScanCase kCases[] = {
      {{}, 0, "", "", "", "", ""},
      {{"--sfx-no-pause", "foo"}, 0, "", "", "", " foo", ""},
      {{"foo", "--sfx-extract-dir", "/x", "bar"}, 0, "G", "/x", "", "foo bar", ""},
      {{"-d", "3", "foo"}, 0, "", "", "-d 3", "-d 3 foo", ""},
      {{"--dev", "3"}, 0, "", "", "-d 3", "--dev 3", ""},
      {{"--dev", "--sfx-extract-only"},
       -1,
       "O",
       "",
       "-d --sfx-extract-only",
       "--dev",
       kExtractOnlyError},
      {{"--sfx-extract-dir"},
       -1,
       "",
       "",
       "",
       "",
       "-E- Destination directory not specified with --sfx-extract-dir option\n"},
      {{"-d"}, -1, "", "", "", "", "-E- Devices is not Specified\n"},
      {{"foo", "--dev"}, -1, "", "", "", "foo", "-E- Devices is not Specified\n"},
      // A missing value stops the walk before the extract-only check.
      {{"--sfx-extract-only", "--sfx-extract-dir"},
       -1,
       "O",
       "",
       "",
       "",
       "-E- Destination directory not specified with --sfx-extract-dir option\n"},
      {{"--sfx-extract-only"}, -1, "O", "", "", "", kExtractOnlyError},
      {{"--sfx-extract-only", "--no_extract_list"}, 0, "ON", "", "", " --no_extract_list", ""},
      {{"--sfx-extract-dir", "d", "--sfx-extract-only"}, 0, "GO", "d", "", "", ""},
      {{"--sfx-extract-dir", "--help"}, 0, "G", "--help", "", "", ""},
      {{"--sfx-extract-dir", "a", "--sfx-extract-dir", "b"}, 0, "G", "b", "", "", ""},
      {{"-d", "1", "--dev", "2"}, 0, "", "", "-d 2", "-d 1 --dev 2", ""},
      {{"-h", "--help", "-v", "--version"}, 0, "HV", "", "", "-h --help -v --version", ""},
      {{"--no"}, 0, "Q", "", "", "--no", ""},
      {{"--query"}, 0, "Q", "", "", "--query", ""},
      {{"--online-query-psid"}, 0, "Q", "", "", "--online-query-psid", ""},
      {{"--no_extract_list"}, 0, "N", "", "", "--no_extract_list", ""},
      {{"--help=1", "--HELP", "-hv", "--sfx-extract-dir=/x"},
       0,
       "",
       "",
       "",
       "--help=1 --HELP -hv --sfx-extract-dir=/x",
       ""},
      // Every argument arrives as one shell word, unchanged.
      {{"a", "", "b"}, 0, "", "", "", "a '' b", ""},
      {{"a b"}, 0, "", "", "", "'a b'", ""},
      {{"x; rm -rf ~", "$(touch m)", "`id`", "it's"},
       0,
       "",
       "",
       "",
       "'x; rm -rf ~' '$(touch m)' '`id`' 'it'\\''s'",
       ""},
      {{"ok_@%+=:,./-Z9"}, 0, "", "", "", "ok_@%+=:,./-Z9", ""},
      {{"-d", "a b"}, 0, "", "", "-d 'a b'", "-d 'a b'", ""},
      {{"--dev", "$HOME"}, 0, "", "", "-d '$HOME'", "--dev '$HOME'", ""},
  };
  for (const ScanCase& c : kCases) {
    std::vector<std::string> storage = {"/opt/kit/setup.run"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);

    LaunchSettings settings;
    std::string passThrough;
    testing::internal::CaptureStderr();
    int result = scanOptions(static_cast<int>(storage.size()), argv.data(), passThrough, settings);
    std::string err = testing::internal::GetCapturedStderr();

    std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(result, c.result) << label;
    EXPECT_EQ(flagsOf(settings), c.flags) << label;
    EXPECT_EQ(settings.extractDir, c.extractDir) << label;
    EXPECT_EQ(settings.deviceArg, c.deviceArg) << label;
    EXPECT_EQ(passThrough, c.passThrough) << label;
    EXPECT_EQ(err, c.err) << label;
    EXPECT_EQ(settings.programName, "setup") << label;
  }
}
