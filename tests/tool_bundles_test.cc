// Bundles that wrap ordinary command-line tools: every argument theirs
// (--stub-options sfx-only), true file times in every zone, and a bundle
// that lists, describes and checks itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "tests/payload_builder.h"
#include "tests/test_support.h"

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

const char kArgsScript[] =
    "#!/bin/sh\n"
    "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n";

class ToolBundles : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_TMP();
    machine_ = stubMachine(GetParam());
    REQUIRE_MACHINE(machine_);
    makeDirs(temp_ / "kit/bin");
    writeFile(temp_ / "kit/bin/args.sh", kArgsScript, 0755);
    writeFile(temp_ / "kit/bin/tool.sh", "#!/bin/sh\necho \"tool [$*]\"\n", 0755);
  }

  std::string make(const std::string& name, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {
        generatorPath(),        "--stub", machine_.stub,        "--dir",
        temp_ / "kit",          "--cmd",  "bin/args.sh %argv%", "--extra-tool",
        "bin/tool.sh %device%", "-o",     temp_ / name};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const ProcessResult r = runProcess(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return temp_ / name;
  }

  ProcessResult run(const std::string& bundle, const std::vector<std::string>& args,
                    const Env& env = {}) {
    ProcessResult r = runProcess(startArgv(machine_, bundle, args), {.env = env});
    EXPECT_EQ(workRootsInTmp(), std::vector<std::string>{}) << "left behind";
    return r;
  }

  StubMachine machine_;
  ScopedTempDir temp_;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Machines, ToolBundles, testing::Values(SFX_TEST_MACHINES),
                         machineTestName);

// With sfx-only the stub's options are only the --sfx- ones; a plain bundle
// of the same tree keeps today's scanner.
TEST_P(ToolBundles, SfxOnlyHandsEveryOtherArgumentToTheCommand) {
  const std::vector<std::string> args = {"-d",    "x", "-v",   "--help",         "-h",
                                         "--dev", "y", "--no", "--sfx-no-pause", "z"};
  ProcessResult own = run(make("own.run", {"--stub-options", "sfx-only"}), args);
  EXPECT_EQ(own.status, 0) << own.err;
  // No banner, and the extra tool runs: nothing asked the stub for help,
  // a version or a query, nor named a device.
  EXPECT_EQ(own.out,
            "[-d]\n[x]\n[-v]\n[--help]\n[-h]\n[--dev]\n[y]\n[--no]\n[z]\n"
            "\n-I- Executing cmd : bin/tool.sh \ntool []\n");
  EXPECT_EQ(own.err, "");

  ProcessResult plain = run(make("plain.run"), args);
  EXPECT_EQ(plain.status, 0) << plain.err;
  // The version banner first, the command's arguments, no extra tool (help
  // and a query were asked for), no help banner (the version was).
  EXPECT_TRUE(std::regex_match(
      plain.out, std::regex("SelfExtractor 1\\.0, [^\n]+\n\\[-d\\]\n\\[x\\]\n\\[-v\\]\n"
                            "\\[--help\\]\n\\[-h\\]\n\\[--dev\\]\n\\[y\\]\n\\[--no\\]\n\\[z\\]\n")))
      << plain.out;
  // A device without its value is the command's business in one, an error
  // of the stub's in the other.
  EXPECT_EQ(run(temp_ / "own.run", {"-d"}).out,
            "[-d]\n\n-I- Executing cmd : bin/tool.sh \ntool []\n");
  ProcessResult missing = run(temp_ / "plain.run", {"-d"});
  EXPECT_EQ(missing.status, 252);
  EXPECT_EQ(missing.err, "-E- Devices is not Specified\n");
  // The stub's own options still work.
  makeDirs(temp_ / "out");
  EXPECT_EQ(
      run(temp_ / "own.run", {"--sfx-extract-dir", temp_ / "out", "--sfx-extract-only"}).status, 0);
  EXPECT_TRUE(exists(temp_ / "out/own-dir/bin/args.sh"));
}

// Files get the times of their sources, to the second, whatever the zones
// of the machine that packed and the one that unpacks.
TEST_P(ToolBundles, FileTimesAreTrueInEveryZone) {
  writeFile(temp_ / "kit/odd-second.txt", "x");
  const time_t when = 1600000001;  // an odd second, which a DOS time cannot hold
  const struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimes((temp_ / "kit/odd-second.txt").c_str(), times), 0);
  const ProcessResult made =
      runProcess({generatorPath(), "--stub", machine_.stub, "--dir", temp_ / "kit", "--cmd",
                  "bin/args.sh", "-o", temp_ / "kit.run"},
                 {.env = {{"TZ", "Asia/Tokyo"}}});
  ASSERT_EQ(made.status, 0) << made.err;
  for (const char* zone : {"UTC", "America/New_York", "Asia/Tokyo"}) {
    SCOPED_TRACE(zone);
    const std::string out =
        temp_ / (std::string("out-") + (zone[0] == 'U' ? "u" : "z") + std::to_string(strlen(zone)));
    makeDirs(out);
    ProcessResult r =
        run(temp_ / "kit.run", {"--sfx-extract-dir", out, "--sfx-extract-only"}, {{"TZ", zone}});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat((out + "/kit-dir/odd-second.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, when);
  }
}

// Info-ZIP's archives carry the UTC time: they unpack to the same times in
// every zone; Python's carry none, and get the DOS time read as local time.
TEST_P(ToolBundles, ArchivesWithAndWithoutTheirUtcTimes) {
  makeDirs(temp_ / "src");
  writeFile(temp_ / "src/run.sh", "#!/bin/sh\n", 0755);
  writeFile(temp_ / "src/data.txt", "data\n");
  const time_t when = 1600000001;
  const struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimes((temp_ / "src/data.txt").c_str(), times), 0);
  const char* kPython =
      "python3 -c 'import zipfile, os\n"
      "with zipfile.ZipFile(\"../py.zip\", \"w\") as z:\n"
      "    for n in (\"run.sh\", \"data.txt\"): z.write(n)\n'";
  for (const auto& [writer, command, exact] :
       std::vector<std::tuple<std::string, std::string, bool>>{
           {"info-zip", "TZ=Asia/Tokyo zip -q ../info-zip.zip run.sh data.txt", true},
           {"py", std::string("TZ=Asia/Tokyo ") + kPython, false}}) {
    SCOPED_TRACE(writer);
    ASSERT_EQ(runShell(command, temp_ / "src").status, 0);
    const std::string bundle = temp_ / (writer + ".run");
    ASSERT_EQ(runProcess({generatorPath(), "--stub", machine_.stub, "--zip",
                          temp_ / (writer + ".zip"), "--cmd", "run.sh", "-o", bundle})
                  .status,
              0);
    const std::string out = temp_ / ("out-" + writer);
    makeDirs(out);
    ASSERT_EQ(run(bundle, {"--sfx-extract-dir", out, "--sfx-extract-only"}, {{"TZ", "UTC"}}).status,
              0);
    struct stat st;
    ASSERT_EQ(stat((out + "/" + writer + "-dir/data.txt").c_str(), &st), 0);
    // Without the field: Tokyo's wall-clock time, two seconds' resolution,
    // read in UTC (9 hours later).
    EXPECT_EQ(st.st_mtime, exact ? when : when - 1 + 9 * 3600);
  }
}

// --sfx-list prints what the generator's --list prints; --sfx-info the
// bundle's facts and the stub's identity; --sfx-verify reads every entry and
// says OK. None of them unpacks or runs anything.
TEST_P(ToolBundles, ABundleListsDescribesAndChecksItself) {
  ASSERT_EQ(symlink("args.sh", (temp_ / "kit/bin/link").c_str()), 0);
  const std::string bundle = make("kit.run", {"--stub-options", "sfx-only"});
  ProcessResult list = run(bundle, {"--sfx-list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, runProcess({generatorPath(), "--list", bundle}).out);
  EXPECT_NE(list.out.find(" bin/link -> args.sh\n"), std::string::npos) << list.out;

  ProcessResult info = run(bundle, {"--sfx-info"});
  EXPECT_EQ(info.status, 0) << info.err;
  for (const std::string& line : std::vector<std::string>{
           "command: bin/args.sh %argv%\n", "extra-tool: bin/tool.sh %device%\n",
           "signature: none\n", "stub-options: sfx-only\n",
           "machine: " + std::string(GetParam()) + "\n", "layout-version: 2.0\n"}) {
    EXPECT_NE(info.out.find(line), std::string::npos) << line << info.out;
  }

  ProcessResult verified = run(bundle, {"--sfx-verify"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_TRUE(
      std::regex_match(verified.out, std::regex(bundle + ": OK, 4 entries, [0-9]+ bytes\n")))
      << verified.out;
  EXPECT_EQ(verified.err, "");
}

// A damaged bundle fails its own check with each problem, status 252.
TEST(SelfCheck, ADamagedArchiveFailsWithItsProblems) {
  REQUIRE_PRIVATE_TMP();
  ScopedTempDir temp;
  LayoutSpec spec;
  spec.stub = readFile(stubPath());
  spec.archive = zipBytes({{"run.sh", "#!/bin/sh\n", 0100755, {}, 0},
                           {"good.txt", "good", 0100644, {}, 0},
                           {"bad.txt", "damaged here", 0100644, {}, 0}});
  spec.command = "run.sh";
  std::string bytes = buildLayout(spec);
  bytes[bytes.find("damaged here")] = 'D';  // its CRC-32 no longer holds
  writeFile(temp / "bad.run", bytes, 0755);
  ProcessResult r = runProcess({temp / "bad.run", "--sfx-verify"});
  EXPECT_EQ(r.status, 252);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "-E- entry 'bad.txt': CRC-32 mismatch\n-E- " + (temp / "bad.run") + ": 1 problem\n");
  EXPECT_EQ(workRootsInTmp(), std::vector<std::string>{});
}

// A program that may not run (hand-made: the generator refuses it) gets the
// shell's own word and 126, as the shell gives it for any such command.
TEST(SelfCheck, AProgramThatIsNotExecutableGetsTheShellsWord) {
  REQUIRE_PRIVATE_TMP();
  ScopedTempDir temp;
  LayoutSpec spec;
  spec.stub = readFile(stubPath());
  spec.archive = zipBytes({{"run.sh", "#!/bin/sh\necho ran\n", 0100644, {}, 0}});
  spec.command = "run.sh";
  writeFile(temp / "x.run", buildLayout(spec), 0755);
  ProcessResult r = runProcess({temp / "x.run"});
  EXPECT_EQ(r.status, 126);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("sh: 1: /tmp/sfxter_[A-Za-z0-9]{6}/x-dir/run.sh: Permission denied\n")))
      << r.err;
  EXPECT_EQ(workRootsInTmp(), std::vector<std::string>{});
}
