#include "generator/cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generator/cli/options_table.h"

namespace {

// A row with an empty problem must parse, and then mode and operands are compared; the defaults
// let a row that makes a bundle give its arguments alone.
struct ParseCase {
  std::vector<std::string> args;  // after argument zero
  std::string problem;            // the usage error, or empty
  GeneratorMode mode = GeneratorMode::kMake;
  std::vector<std::string> operands;
};

// Takes args by value, since argument zero is added and the parser gets writable pointers into
// these strings.
std::string parse(std::vector<std::string> args, GeneratorOptions& options) {
  // This comes before the pointers are taken: inserting moves the strings, and pointers to their
  // characters could then dangle.
  args.insert(args.begin(), "qzv_fwsfx_gen");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  // argv ends with a null pointer as in main, and argc leaves it out: two arguments give argc 3
  // and four pointers.
  argv.push_back(nullptr);
  return parseCommandLine(static_cast<int>(args.size()), argv.data(), options);
}

const std::string kHash(64, 'a');

}  // namespace

TEST(GeneratorCommandLine, ModesOperandsAndUsageErrors) {
  const ParseCase cases[] = {
      {{"--cmd", "run", "--dir", "d", "-o", "out"}},
      {{"--info", "b.run"}, "", GeneratorMode::kInfo, {"b.run"}},
      {{"b.run", "--json", "--list"}, "", GeneratorMode::kList, {"b.run"}},
      {{"-t", "b.run", "extra"}, "", GeneratorMode::kVerify, {"b.run", "extra"}},
      {{"--diff", "a", "b"}, "", GeneratorMode::kDiff, {"a", "b"}},
      {{"--info", "--list", "b"},
       "give one of --info, --list, --verify, --diff, --signed-data, --attach-signature, "
       "--cache-list and --cache-clean"},
      {{"--level", "13"}, "--level must be 0 to 12, not '13'"},
      {{"--level", ""}, "--level must be 0 to 12, not ''"},
      {{"--level", "3x"}, "--level must be 0 to 12, not '3x'"},
      {{"--jobs", "0"}, "--jobs must be 1 to 1024, not '0'"},
      {{"--jobs", "1025"}, "--jobs must be 1 to 1024, not '1025'"},
      {{"--arch", "sparc"},
       "--arch must be x86-64, aarch64, armhf, i686, ppc64le, riscv64 or s390x, not 'sparc'"},
      {{"--expect-sha256", "abc"},
       "--expect-sha256 takes 64 hexadecimal digits, or the line sha256sum writes, not 'abc'"},
      {{"--expect-sha256", std::string(63, 'a') + "g"},
       "--expect-sha256 takes 64 hexadecimal digits, or the line sha256sum writes, not '" +
           std::string(63, 'a') + "g'"},
      {{"--expect-sha256", kHash + "  a.run\n" + kHash + "  b.run"},
       "--expect-sha256 takes 64 hexadecimal digits, or the line sha256sum writes, not '" + kHash +
           "  a.run\n" + kHash + "  b.run'"},
      {{"--expect-sha256", kHash + "  "},
       "--expect-sha256 takes 64 hexadecimal digits, or the line sha256sum writes, not '" + kHash +
           "  '"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--cmd"}, "option '--cmd' needs a value"},
      // --help and --version win where they stand: what follows is not read.
      {{"--help", "--bogus"}, "", GeneratorMode::kHelp},
      {{"--info", "-V", "--level", "99"}, "", GeneratorMode::kVersion},
      {{"--bogus", "--help"}, "unknown option '--bogus'"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    GeneratorOptions options;
    EXPECT_EQ(parse(c.args, options), c.problem);
    if (!c.problem.empty()) continue;
    EXPECT_EQ(options.mode, c.mode);
    EXPECT_EQ(options.operands, c.operands);
  }
}

TEST(GeneratorCommandLine, ValuesAndWhichOptionsWereGiven) {
  GeneratorOptions options;
  // ASSERT rather than EXPECT, as the values below mean nothing if this parse failed.
  ASSERT_EQ(parse({"-c", "bin/x %argv%", "-z", "a.zip", "-e", "", "-a", "arm64", "-l", "0", "-j",
                   "4", "-s", "stub", "-o", "out", "-J", "--expect-sha256", std::string(64, 'A')},
                  options),
            "");
  const BundleOptions& b = options.bundle;
  EXPECT_EQ(b.commandTemplate, "bin/x %argv%");
  EXPECT_EQ(b.zipFile, "a.zip");
  ASSERT_TRUE(b.extraTool.has_value());  // an empty extra tool is still one
  EXPECT_EQ(*b.extraTool, "");
  EXPECT_EQ(b.machine, "aarch64");
  EXPECT_EQ(b.level, 0);
  EXPECT_EQ(b.jobs, 4);
  EXPECT_EQ(b.stubPath, "stub");
  EXPECT_EQ(b.outputPath, "out");
  EXPECT_TRUE(options.form.json);
  EXPECT_EQ(options.expectedSha256, kHash);  // lowercased
  // Compared as a whole, so a bit too many fails as well as a missing one.
  EXPECT_EQ(options.given, optionBit("cmd") | optionBit("zip") | optionBit("extra-tool") |
                               optionBit("arch") | optionBit("level") | optionBit("jobs") |
                               optionBit("stub") | optionBit("output") | optionBit("json") |
                               optionBit("expect-sha256"));

  // The line sha256sum writes, in text or binary mode, as $(cat F) or read whole.
  for (const std::string& line : {kHash + "  kit.run", kHash + " *kit.run\n", kHash + "\n"}) {
    // The file name and the line end must fall away in each form and leave the 64 digits.
    ASSERT_EQ(parse({"--verify", "kit.run", "--expect-sha256", line}, options), "") << line;
    EXPECT_EQ(options.expectedSha256, kHash) << line;
  }

  // A second reading starts afresh: nothing of the first stays.
  ASSERT_EQ(parse({"--info", "b"}, options), "");
  // --info picks a mode and is expected to leave no bit, so with the old bits gone given is 0.
  EXPECT_EQ(options.given, 0u);
  EXPECT_FALSE(options.bundle.extraTool.has_value());
  EXPECT_EQ(options.bundle.level, kDefaultLevel);
  EXPECT_EQ(options.operands, std::vector<std::string>{"b"});
}
