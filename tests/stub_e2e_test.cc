// Real bundles, made by the generator and run as processes: standard output,
// standard error, exit status, and what is left on disk afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "tests/payload_builder.h"
#include "tests/test_support.h"

namespace {

const char kArgsScript[] =
    "#!/bin/sh\n"
    "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
    "echo \"cwd=$(pwd)\"\n"
    "echo \"TEMP=$TEMP\"\n"
    "[ -n \"$SFX_TEST_RMDIR\" ] && rmdir \"$SFX_TEST_RMDIR\"\n"
    "[ -n \"$SFX_TEST_SIGNAL\" ] && kill -\"$SFX_TEST_SIGNAL\" $$\n"
    "exit ${SFX_TEST_EXIT:-0}\n";

const char kToolScript[] =
    "#!/bin/sh\n"
    "echo \"tool [$*]\"\n"
    "exit ${SFX_TEST_TOOL_EXIT:-0}\n";

using Env = std::map<std::string, std::optional<std::string>>;

class StubRun : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_TMP();
    makeDirs(temp_ / "kit/bin");
    writeFile(temp_ / "kit/bin/args.sh", kArgsScript, 0755);
    writeFile(temp_ / "kit/bin/tool.sh", kToolScript, 0755);
    makeDirs(temp_ / "start");
  }

  // Makes temp/kit.run (the program name is "kit") from the kit directory.
  std::string bundle(const std::string& commandTemplate = "bin/args.sh %argv%",
                     const std::optional<std::string>& extraTool = std::nullopt) {
    std::string out = temp_ / "kit.run";
    makeBundle(temp_ / "kit", commandTemplate, out, extraTool, machine_.stub);
    return out;
  }

  // Runs a bundle from temp/start, as the machine starts it, and checks
  // that it left no work root in /tmp, which is this test's own.
  ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                    const Env& env = {}, const std::string& cwd = "", bool mergeStreams = false) {
    std::vector<std::string> argv = startArgv(machine_, program, args);
    ProcessOptions options;
    options.cwd = cwd.empty() ? temp_ / "start" : cwd;
    options.env = env;
    options.mergeStreams = mergeStreams;
    ProcessResult result = runProcess(argv, options);
    EXPECT_EQ(workRootsInTmp(), std::vector<std::string>{}) << "left behind";
    return result;
  }

  // The lines the args script prints for arguments, working directory and TEMP.
  static std::string argsOutput(const std::vector<std::string>& args, const std::string& cwd,
                                const std::string& temp) {
    std::string out;
    for (const std::string& a : args) out += "[" + a + "]\n";
    return out + "cwd=" + cwd + "\nTEMP=" + temp + "\n";
  }

  // A bundle of the stub and the fixture archive, written here rather than
  // by the generator, which refuses damaged archives.
  std::string rawBundle(const std::string& fixture, const std::string& command) {
    LayoutSpec spec;
    spec.stub = readFile(machine_.stub);
    spec.archive = readFile(sourcePath("tests/files/zip/" + fixture + ".zip"));
    spec.command = command;
    std::string out = temp_ / (fixture + ".run");
    writeFile(out, buildLayout(spec), 0755);
    return out;
  }

  static std::string workRootOf(const std::string& out) {
    std::smatch m;
    std::regex_search(out, m, std::regex("cwd=(/tmp/sfxter_[A-Za-z0-9]{6})/kit-dir\n"));
    return m.size() > 1 ? m[1].str() : "";
  }

  StubMachine machine_ = stubMachine("x86-64");
  ScopedTempDir temp_;
};

// The share of the cases that runs for every machine with a stub: the run
// sequence, quoting, exit statuses, banners, the extra tool, extract-only,
// real and damaged archives. The aarch64 stub runs under emulation.
class StubRunOnEachMachine : public StubRun, public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    machine_ = stubMachine(GetParam());
    REQUIRE_MACHINE(machine_);
    StubRun::SetUp();
  }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Machines, StubRunOnEachMachine, testing::Values(SFX_TEST_MACHINES),
                         machineTestName);

TEST_P(StubRunOnEachMachine, RunsTheCommandInATemporaryWorkRootAndRemovesIt) {
  std::string kit = bundle();
  ProcessResult r = run(kit, {"one", "two"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string root = workRootOf(r.out);
  ASSERT_NE(root, "") << r.out;
  EXPECT_EQ(r.out, argsOutput({"one", "two"}, root + "/kit-dir", "/tmp"));
  EXPECT_FALSE(exists(root));
}

TEST_P(StubRunOnEachMachine, ExitStatusOfTheCommandComesBackUnchanged) {
  std::string kit = bundle();
  for (int code : {0, 3, 42, 255}) {
    ProcessResult r = run(kit, {}, {{"SFX_TEST_EXIT", std::to_string(code)}});
    EXPECT_EQ(r.status, code);
  }
  // A command ended by a signal is a failure, as a shell reports it.
  EXPECT_EQ(run(kit, {}, {{"SFX_TEST_SIGNAL", "SEGV"}}).status, 128 + 11);
  EXPECT_EQ(run(kit, {}, {{"SFX_TEST_SIGNAL", "KILL"}}).status, 128 + 9);
}

TEST_P(StubRunOnEachMachine, ExtractOnlyIntoANamedDirectory) {
  std::string kit = bundle();
  makeDirs(temp_ / "out");
  ProcessResult r =
      run(kit, {"--sfx-extract-dir", temp_ / "out", "--sfx-extract-only", "--help", "--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Extracting to " + (temp_ / "out") + "/kit-dir ... Done\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(temp_ / "out/kit-dir/bin/args.sh"), kArgsScript);
  EXPECT_EQ(modeOf(temp_ / "out/kit-dir/bin/args.sh"), 0755u);
  EXPECT_FALSE(exists(temp_ / "out/archive.zip"));

  // A second run replaces the old extraction directory.
  writeFile(temp_ / "out/kit-dir/stale", "old");
  EXPECT_EQ(run(kit, {"--sfx-extract-dir", temp_ / "out", "--sfx-extract-only"}).status, 0);
  EXPECT_FALSE(exists(temp_ / "out/kit-dir/stale"));
  EXPECT_TRUE(exists(temp_ / "out/kit-dir/bin/args.sh"));
}

TEST_P(StubRunOnEachMachine, NamedDirectoryIsKeptAndWhatWasCreatedInItRemoved) {
  std::string kit = bundle();
  makeDirs(temp_ / "start/out");
  writeFile(temp_ / "start/out/mine", "user file");
  ProcessResult r = run(kit, {"a", "--sfx-extract-dir", "out", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, argsOutput({"a", "b"}, temp_ / "start/out/kit-dir", temp_ / "start/out"));
  EXPECT_FALSE(exists(temp_ / "start/out/kit-dir"));
  EXPECT_FALSE(exists(temp_ / "start/out/archive.zip"));
  EXPECT_EQ(readFile(temp_ / "start/out/mine"), "user file");
}

TEST_P(StubRunOnEachMachine, NoExtractListHandsExtractOnlyToTheCommand) {
  std::string kit = bundle("bin/args.sh --no_extract_list %argv%", "bin/tool.sh");
  makeDirs(temp_ / "out");
  ProcessResult r = run(kit, {"--sfx-extract-dir", temp_ / "out", "--sfx-extract-only", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, argsOutput({"--no_extract_list", "x", "--sfx-extract-only"},
                              temp_ / "out/kit-dir", temp_ / "out") +
                       "\n-I- Executing cmd : bin/tool.sh\ntool []\n");
  EXPECT_FALSE(exists(temp_ / "out/kit-dir"));

  // Without a named directory, when the command line says --no_extract_list.
  kit = bundle();
  r = run(kit, {"--sfx-extract-only", "--no_extract_list"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string root = workRootOf(r.out);
  EXPECT_EQ(r.out,
            argsOutput({"--no_extract_list", "--sfx-extract-only"}, root + "/kit-dir", "/tmp"));

  // The template is read too late to let a bare --sfx-extract-only through.
  kit = bundle("bin/args.sh --no_extract_list %argv%");
  r = run(kit, {"--sfx-extract-only"});
  EXPECT_EQ(r.status, 252);
  EXPECT_EQ(r.err,
            "-E- --sfx-extract-only option must be used in conjunction with --sfx-extract-dir "
            "option\n");
}

TEST_P(StubRunOnEachMachine, HelpAndVersionBanners) {
  std::string kit = bundle("bin/args.sh %argv%", "bin/tool.sh");
  ProcessResult r = run(kit, {"--help"}, {{"SFX_TEST_EXIT", "4"}});
  EXPECT_EQ(r.status, 4);
  std::string root = workRootOf(r.out);
  EXPECT_EQ(r.out, argsOutput({"--help"}, root + "/kit-dir", "/tmp") + kFullHelpBanner);

  r = run(kit, {"-v", "-h"});
  EXPECT_EQ(r.status, 0);
  root = workRootOf(r.out);
  ProcessResult version = run(machine_.stub, {"--sfx-extract-dir", temp_ / "missing", "-v"});
  std::string versionLine = version.out.substr(version.out.rfind("SelfExtractor"));
  EXPECT_EQ(r.out, versionLine + argsOutput({"-v", "-h"}, root + "/kit-dir", "/tmp"));
}

TEST_P(StubRunOnEachMachine, ExtraTools) {
  std::string kit = bundle("bin/args.sh %argv%", "bin/tool.sh %device% end");
  ProcessResult r = run(kit, {"--dev", "7"}, {{"SFX_TEST_TOOL_EXIT", "5"}});
  EXPECT_EQ(r.status, 5);
  std::string root = workRootOf(r.out);
  EXPECT_EQ(r.out, argsOutput({"--dev", "7"}, root + "/kit-dir", "/tmp") +
                       "\n-I- Executing cmd : bin/tool.sh -d 7 end\ntool [-d 7 end]\n");

  // A failing command runs no tool; neither does a query.
  r = run(kit, {}, {{"SFX_TEST_EXIT", "3"}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out.find("Executing"), std::string::npos);
  for (const char* query : {"--query", "--no", "--online-query-psid", "-v", "--help"}) {
    r = run(kit, {query});
    EXPECT_EQ(r.status, 0) << query;
    EXPECT_EQ(r.out.find("Executing"), std::string::npos) << query;
  }
  // A device value that needs quoting reaches the tool as one word.
  r = run(kit, {"-d", "a b"});
  EXPECT_NE(r.out.find("\n-I- Executing cmd : bin/tool.sh -d 'a b' end\ntool [-d a b end]\n"),
            std::string::npos)
      << r.out;
}

TEST_P(StubRunOnEachMachine, Placeholders) {
  std::string kit = bundle("bin/args.sh %current-dir% %ca-bundle.crt% %argv%");
  ProcessResult r = run(kit, {"x"});
  std::string root = workRootOf(r.out);
  EXPECT_EQ(r.out,
            argsOutput({"--current-dir", temp_ / "start/ ", root + "/kit-dir/ca-bundle.crt", "x"},
                       root + "/kit-dir", "/tmp"));
}

// The command and the extra tool learn where the bundle is, however it was
// started: the file itself (links resolved), its folder, the start folder
// and the tree they run in, all absolute.
TEST_P(StubRunOnEachMachine, CommandsKnowWhereTheBundleIs) {
  writeFile(temp_ / "kit/bin/where.sh",
            "#!/bin/sh\necho \"$SFX_BUNDLE|$SFX_BUNDLE_DIR|$SFX_START_DIR|$SFX_EXTRACTION_DIR|"
            "$(pwd)\"\n",
            0755);
  std::string kit = bundle("bin/where.sh", "bin/where.sh");
  makeDirs(temp_ / "links");
  ASSERT_EQ(symlink("../kit.run", (temp_ / "links/k").c_str()), 0);
  makeDirs(temp_ / "named");
  struct Case {
    std::string program, cwd;
    std::vector<std::string> args;
    std::string tree;  // empty: a fresh work root, whatever its name
  };
  const Case cases[] = {
      {"../kit.run", temp_ / "start", {}, ""},
      {"links/k", temp_.path(), {}, ""},
      {"./k", temp_ / "links", {"--sfx-extract-dir", "../named"}, temp_ / "named/k-dir"},
      {kit, temp_ / "start", {"--sfx-extract-dir", temp_ / "named"}, temp_ / "named/kit-dir"},
  };
  for (const Case& c : cases) {
    ProcessResult r = run(c.program, c.args, {}, c.cwd);
    ASSERT_EQ(r.status, 0) << c.program << ": " << r.err;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(r.out, m, std::regex("(.*)\n\n-I- Executing cmd : bin/where.sh\n(.*)\n")))
        << r.out;
    EXPECT_EQ(m[1].str(), m[2].str()) << "the extra tool sees what the command sees";
    const std::string line = m[1].str();
    const std::string tree = line.substr(line.rfind('|') + 1);
    EXPECT_EQ(line, kit + "|" + temp_.path() + "|" + c.cwd + "|" + tree + "|" + tree) << c.program;
    if (c.tree.empty()) {
      EXPECT_EQ(tree.rfind("/tmp/sfxter_", 0), 0u) << tree;
    } else {
      EXPECT_EQ(tree, c.tree);
    }
  }
}

TEST_P(StubRunOnEachMachine, ArgumentsNeverInjectCommands) {
  std::string kit = bundle("bin/args.sh %argv%");
  const std::vector<std::string> kHostile = {
      "; touch M",      "| touch M", "&& touch M", "$(touch M)", "`touch M`", "'quoted'",
      "\"double\"",     "*",         "a\nb",       "a\tb",       "",          "%current-dir%",
      "it's; touch M'", "$HOME",     "~",          "a b  c",     "-",         "\\",
  };
  ProcessResult r = run(kit, kHostile);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string root = workRootOf(r.out);
  EXPECT_EQ(r.out, argsOutput(kHostile, root + "/kit-dir", "/tmp"));
  EXPECT_FALSE(exists(temp_ / "start/M"));
}

TEST_F(StubRun, HostileStartAndExtractDirectories) {
  std::string kit = bundle("bin/args.sh %current-dir% %ca-bundle.crt%");
  const std::string name = "-d \"$(touch M)\" `touch M` $HOME it's";
  const std::string start = temp_ / name;
  makeDirs(start);
  makeDirs(start + "/x");
  ProcessResult r = run(kit, {"--sfx-extract-dir", name + "/x"}, {}, temp_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            argsOutput({"--current-dir", temp_.path() + "/ ", start + "/x/kit-dir/ca-bundle.crt"},
                       start + "/x/kit-dir", start + "/x"));
  r = run(kit, {}, {}, start);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[" + start + "/ ]"), std::string::npos) << r.out;
  EXPECT_FALSE(exists(temp_ / "M"));
  EXPECT_FALSE(exists(start + "/M"));
  EXPECT_FALSE(exists(start + "/x/kit-dir"));
}

// A command writes its scratch files to $TEMP from the unpacked tree: a
// relative --sfx-extract-dir reaches it as an absolute path.
TEST_F(StubRun, RelativeExtractDirectoryGivesAnAbsoluteTemp) {
  writeFile(temp_ / "kit/bin/scratch.sh",
            "#!/bin/sh\necho \"$TEMP\" && echo x > \"$TEMP/scratch\"\n", 0755);
  const std::string kit = bundle("bin/scratch.sh");
  makeDirs(temp_ / "wd");
  for (const std::string& dir : {std::string("../wd"), temp_ / "wd"}) {
    ProcessResult r = run(kit, {"--sfx-extract-dir", dir});
    EXPECT_EQ(r.status, 0) << dir << ": " << r.err;
    EXPECT_EQ(r.out, temp_ / "wd\n") << dir;
    EXPECT_EQ(readFile(temp_ / "wd/scratch"), "x\n") << dir;
    unlink((temp_ / "wd/scratch").c_str());
  }
}

TEST_F(StubRun, StartDirectoryRemovedDuringTheRun) {
  std::string kit = bundle();
  makeDirs(temp_ / "gone");
  ProcessResult r = run(kit, {}, {{"SFX_TEST_RMDIR", temp_ / "gone"}}, temp_ / "gone");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "-E- Failed to change directory.\n");
}

TEST_P(StubRunOnEachMachine, DamagedArchiveRunsNothingAndLeavesNothing) {
  std::string damaged = rawBundle("crc", "a.txt");
  ProcessResult r = run(damaged, {});
  EXPECT_EQ(r.status, 252);
  EXPECT_EQ(r.out, "error -105 with zipfile in unzCloseCurrentFile\n");
  EXPECT_EQ(r.err, "-E- Failed to extract the attachment\n");
  makeDirs(temp_ / "out");
  r = run(damaged, {"--sfx-extract-dir", temp_ / "out", "--sfx-extract-only"});
  EXPECT_EQ(r.status, 252);
  EXPECT_EQ(r.err, "-E- Failed to extract the attachment\n");
  EXPECT_FALSE(exists(temp_ / "out/archive.zip"));
  // A failed extract-only run leaves no tree that looks complete.
  EXPECT_FALSE(exists(temp_ / "out/crc-dir"));
  EXPECT_TRUE(exists(temp_ / "out"));
}

// The progress line: drawn on a terminal's standard error (SFX_STUB_DEBUG
// draws it at once, however quick the run), gone before the command
// speaks; never in a file, never over the "Extracting to" line, never for
// TERM=dumb. Walked in order, and by worker processes.
TEST_F(StubRun, ProgressShowsOnATerminalOnlyAndLeavesNothingOnTheScreen) {
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "workers" : "in order");
    if (parallel) {
      std::string block;
      for (int i = 0; i < 40000; ++i) block += std::to_string(i * 7919) + "\n";
      for (int i = 0; i < 12; ++i) writeFile(temp_ / ("kit/data" + std::to_string(i)), block);
    }
    const std::string kit = bundle("bin/tool.sh %argv%");
    ProcessOptions o;
    o.cwd = temp_ / "start";
    o.env = {{"SFX_STUB_DEBUG", "1"}, {"TERM", "xterm"}};

    PtySession session = startInPty({kit, "x"}, o);
    ProcessResult r = finishPty(session);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string entries = parallel ? "15" : "3";
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\rUnpacking [0-9]+\\.[0-9] of [0-9]+\\.[0-9] MiB, [0-9]+ of " + entries +
                          " entries, [0-9]+%")))
        << r.out;
    EXPECT_EQ(screenOf(r.out), std::vector<std::string>{"tool [x]"}) << r.out;

    ProcessResult toFile = runProcess({kit, "x"}, o);
    EXPECT_EQ(toFile.out, "tool [x]\n");
    EXPECT_EQ(toFile.err, "");

    o.env["TERM"] = "dumb";
    session = startInPty({kit, "x"}, o);
    r = finishPty(session);
    EXPECT_EQ(r.out, "tool [x]\r\n");

    o.env["TERM"] = "xterm";
    makeDirs(temp_ / "named");
    session = startInPty({kit, "--sfx-extract-dir", temp_ / "named", "--sfx-extract-only"}, o);
    r = finishPty(session);
    EXPECT_EQ(r.out, "Extracting to " + temp_ / "named/kit-dir" + " ... Done\r\n");
    runShell("rm -rf " + temp_ / "named");
  }
  EXPECT_EQ(workRootsInTmp(), std::vector<std::string>{}) << "left behind";
}

TEST_F(StubRun, OurLinesKeepTheirOrderInOneStream) {
  // As a terminal or a log shows them: standard output and error merged.
  // The open "Extracting to" line ends before the errors.
  std::string damaged = rawBundle("crc", "a.txt");
  makeDirs(temp_ / "out");
  ProcessResult r =
      run(damaged, {"--sfx-extract-dir", temp_ / "out", "--sfx-extract-only"}, {}, "", true);
  EXPECT_EQ(r.status, 252);
  EXPECT_EQ(r.out, "Extracting to " + (temp_ / "out/crc-dir") +
                       " ...\nerror -105 with zipfile in unzCloseCurrentFile\n"
                       "-E- Failed to extract the attachment\n");

  // The command's output comes between our lines, where it ran.
  std::string kit = bundle("bin/args.sh %argv%", "bin/tool.sh");
  r = run(kit, {"-v", "x"}, {}, "", true);
  std::string root = workRootOf(r.out);
  EXPECT_EQ(r.out.rfind("SelfExtractor 1.0, ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), argsOutput({"-v", "x"}, root + "/kit-dir", "/tmp"));
  r = run(kit, {"x"}, {}, "", true);
  root = workRootOf(r.out);
  EXPECT_EQ(r.out, argsOutput({"x"}, root + "/kit-dir", "/tmp") +
                       "\n-I- Executing cmd : bin/tool.sh\ntool []\n");
}

TEST_F(StubRun, ExtractionDirectoryThatCannotBeCreated) {
  // A program name longer than a file name may be: mkdir says so, and the
  // temporary work root still goes.
  std::string kit = bundle();
  ProcessOptions options;
  options.argv0 = std::string(300, 'n');
  options.cwd = temp_ / "start";
  ProcessResult r = runProcess({kit}, options);
  EXPECT_EQ(r.status, 252);
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("-E- Failed to create directory /tmp/sfxter_[A-Za-z0-9]{6}/n{300}-dir: "
                        "File name too long\n")))
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(workRootsInTmp(), std::vector<std::string>{});
}

TEST_F(StubRun, StartDirectoryLongerThan1023Bytes) {
  std::string kit = bundle();
  std::string dir = temp_.path();
  while (dir.size() < 1100) {
    dir += "/" + std::string(200, 'd');
    mkdir(dir.c_str(), 0700);
  }
  ProcessResult r = run(kit, {}, {}, dir);
  EXPECT_EQ(r.status, 252);
  EXPECT_EQ(r.err, "-E- Failed to get CWD.");
  EXPECT_EQ(r.out, "");
}

// Faults a test sets up in a private mount namespace: a full disk, and a
// file system mounted noexec.
class MountedStubRun : public StubRun {
 protected:
  void SetUp() override {
    StubRun::SetUp();
    if (runShell("unshare -m true").status != 0) GTEST_SKIP() << "no mount namespaces here";
  }
  // `left`, when given, gets what stands in the file system after the run.
  ProcessResult runOnTmpfs(const std::string& kit, const std::string& mountOptions,
                           std::string* left = nullptr) {
    makeDirs(temp_ / "mnt");
    const std::string mnt = "'" + (temp_ / "mnt") + "'";
    std::string script = "mount -t tmpfs -o " + mountOptions + " tmpfs " + mnt + " && '" + kit +
                         "' --sfx-extract-dir " + mnt + "; s=$?; ls -A " + mnt + " > " + mnt +
                         ".left; exit $s";
    ProcessResult r = run("unshare", {"-m", "sh", "-c", script});
    if (left != nullptr) *left = readFile(temp_ / "mnt.left");
    return r;
  }
};

TEST_F(MountedStubRun, FullDiskWhileCopyingTheArchive) {
  std::string blob(2 * 1024 * 1024, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 9);
  writeFile(temp_ / "kit/blob", blob);
  std::string kit = temp_ / "kit.run";
  ASSERT_EQ(runProcess({generatorPath(), "--stub", stubPath(), "--dir", temp_ / "kit", "--level",
                        "0", "--cmd", "bin/args.sh", "-o", kit})
                .status,
            0);
  std::string left;
  ProcessResult r = runOnTmpfs(kit, "size=512k", &left);
  EXPECT_EQ(r.status, 252);
  EXPECT_EQ(r.err, "-E- Failed to write on file " + (temp_ / "mnt") +
                       "/archive.zip, might be out of space\n");
  EXPECT_EQ(left, "") << "the partial copy stays";
}

TEST_F(MountedStubRun, FullDiskWhileExtracting) {
  // Small files that compress well: the archive fits, the unpacked tree does
  // not, and the failing writes are the ones still buffered at close.
  for (int i = 0; i < 200; ++i)
    writeFile(temp_ / ("kit/f" + std::to_string(i)), std::string(3000, 'a'));
  std::string kit = bundle();
  ProcessResult r = runOnTmpfs(kit, "size=256k");
  EXPECT_EQ(r.status, 252);
  EXPECT_NE(r.out.find("No space left on device\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "-E- Failed to extract the attachment\n");
}

// A large entry gets its space before it is inflated into place: a full
// disk is a failed write with the system's word, never a bus error.
TEST_F(MountedStubRun, FullDiskForALargeEntry) {
  std::string text;
  for (int i = 0; text.size() < (8u << 20); ++i) text += "row " + std::to_string(i) + "\n";
  writeFile(temp_ / "kit/large.txt", text);
  std::string kit = bundle();
  ProcessResult r = runOnTmpfs(kit, "size=4m");
  EXPECT_EQ(r.status, 252);
  EXPECT_NE(r.out.find("No space left on device\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "-E- Failed to extract the attachment\n");
  EXPECT_EQ(r.signal, 0);
}

TEST_F(MountedStubRun, NoexecFileSystemGetsAHint) {
  std::string kit = bundle();
  ProcessResult r = runOnTmpfs(kit, "noexec");
  EXPECT_EQ(r.status, 126);
  EXPECT_NE(r.out.find("-I- " + (temp_ / "mnt") +
                       "/kit-dir is on a file system mounted noexec; use --sfx-extract-dir <dir> "
                       "on one that allows execution\n"),
            std::string::npos)
      << r.out;
}

TEST(StubBinary, StaticSmallAndFreeOfForwardMarkers) {
  std::string stub = readFile(stubPath());
  EXPECT_EQ(stub.find("QZV_SFX_LAYOUT_VER"), std::string::npos);
  EXPECT_EQ(stub.find("QZV_SFX_EXTRATOOL_CMD"), std::string::npos);
#ifdef NDEBUG
  EXPECT_LE(stub.size(), 960000u);
  ProcessResult file = runProcess({"file", stubPath()});
  EXPECT_NE(file.out.find("statically linked"), std::string::npos) << file.out;
#endif
}

// Every other machine's stub: an executable of that machine and byte order,
// static, stripped, within the budget.
TEST(StubBinary, EachMachinesStubIsStaticStrippedAndSmall) {
  const std::map<std::string, std::string> kinds = {
      {"aarch64", "64-bit LSB executable, ARM aarch64"},
      {"armhf", "32-bit LSB executable, ARM, EABI5"},
      {"i686", "32-bit LSB executable, Intel 80386"},
      {"ppc64le", "64-bit LSB executable, 64-bit PowerPC"},
      {"riscv64", "64-bit LSB executable, UCB RISC-V"},
      {"s390x", "64-bit MSB executable, IBM S/390"}};
  ASSERT_EQ(otherStubs().size(), kinds.size());
  for (const auto& [name, kind] : kinds) {
    SCOPED_TRACE(name);
    const StubMachine machine = stubMachine(name);
    if (!exists(machine.stub)) {
      if (getenv("SFX_REQUIRE_ALL_MACHINES") != nullptr) ADD_FAILURE() << machine.unavailable;
      continue;
    }
    ProcessResult file = runProcess({"file", machine.stub});
    for (const std::string& words :
         {kind, std::string("statically linked"), std::string("stripped")}) {
      EXPECT_NE(file.out.find(words), std::string::npos) << words << ": " << file.out;
    }
    EXPECT_LE(readFile(machine.stub).size(), 960000u);
  }
}

TEST_F(StubRun, ExtractionDirectoryThatCannotBeEnteredIsStillRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the bundle as another user";
  std::string kit = bundle();
  chmod(temp_.path().c_str(), 0755);
  const std::string work = temp_ / "work";
  makeDirs(work);
  ASSERT_EQ(chown(work.c_str(), 65534, 65534), 0);
  // As an unprivileged user with umask 0177, the extraction directory is made
  // without search permission: the run cannot enter it.
  ProcessResult r = run("setpriv",
                        {"--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                         "umask 0177; exec '" + kit + "' --sfx-extract-dir '" + work + "'"},
                        {}, "/");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Error changing into " + work + "/kit-dir, aborting\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists(work + "/kit-dir"));
  EXPECT_FALSE(exists(work + "/archive.zip"));
  EXPECT_TRUE(exists(work));
}

TEST_P(StubRunOnEachMachine, OneSimpleCommandTakesTheShellsPlace) {
  // A template of plain words runs as `exec` in the shell: the command is
  // the stub's child. Anything more is left to the shell as it was.
  writeFile(temp_ / "kit/bin/parent.sh", "#!/bin/sh\necho \"parent=$PPID\"\n", 0755);
  const struct {
    const char* templ;
    bool direct;
  } kCases[] = {
      {"bin/parent.sh %argv%", true},
      {"bin/parent.sh; true", false},
      {"bin/parent.sh | cat", false},
      {"bin/parent.sh $HOME", false},
  };
  for (const auto& c : kCases) {
    std::string kit = bundle(c.templ);
    ProcessOptions options;
    options.cwd = temp_ / "start";
    RunningProcess running = startProcess(startArgv(machine_, kit, {"a b"}), options);
    const pid_t stub = running.pid;
    ProcessResult r = finishProcess(running);
    EXPECT_EQ(r.status, 0) << c.templ << r.err;
    EXPECT_EQ(r.out == "parent=" + std::to_string(stub) + "\n", c.direct) << c.templ << r.out;
  }
  // A program that is not there (a bundle the generator now refuses to
  // make) gets the shell's message as ever.
  ASSERT_EQ(runShell("zip -qr ../kit.zip .", temp_ / "kit").status, 0);
  LayoutSpec spec;
  spec.stub = readFile(machine_.stub);
  spec.archive = readFile(temp_ / "kit.zip");
  spec.command = "bin/missing.sh %argv%";
  const std::string kit = temp_ / "missing.run";
  writeFile(kit, buildLayout(spec), 0755);
  ProcessResult r = run(kit, {});
  EXPECT_EQ(r.status, 127);
  EXPECT_NE(r.err.find("bin/missing.sh: not found"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("exec"), std::string::npos) << r.err;
}

TEST_P(StubRunOnEachMachine, LargeArchivesUnpackWholeOnWorkerProcesses) {
  // Enough bytes and entries for the extraction to spread over processes
  // where there is more than one CPU; whole entries and streamed ones.
  std::string blob(6 << 20, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::map<std::string, std::string> files;
  for (int i = 0; i < 48; ++i) {
    files["kit/data/part" + std::to_string(i)] = blob.substr(i * 100000, 150000 + i * 10);
  }
  files["kit/data/large"] = blob;
  files["kit/data/text"] = std::string(3 << 20, 'x');
  makeDirs(temp_ / "kit/data");
  for (const auto& [name, data] : files) writeFile(temp_ / name, data);
  std::string kit = bundle();
  makeDirs(temp_ / "out");
  ProcessResult r = run(kit, {"--sfx-extract-dir", temp_ / "out", "--sfx-extract-only"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const auto& [name, data] : files) {
    EXPECT_TRUE(readFile(temp_ / ("out/kit-dir" + name.substr(3))) == data) << name;
  }
}

// The stub that ships has no hold points: whoever sets another user's
// environment cannot hold that user's run at a step to race it.
TEST_F(StubRun, TheStubThatShipsHoldsForNoOne) {
  const std::string fifo = temp_ / "hold";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ProcessOptions options;
  options.cwd = temp_ / "start";
  options.env = {{"SFX_STUB_HOLD", "started=" + fifo}};
  RunningProcess stub = startProcess({bundle(), "a"}, options);
  // A stub that held would wait for a writer of the FIFO; one comes if it
  // does, so that the test ends either way.
  const bool ended = waitUntil([&] { return processGone(stub.pid); });
  if (!ended) close(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  ProcessResult r = finishProcess(stub);
  EXPECT_TRUE(ended) << "the stub held at a step";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("[a]\n", 0), 0u) << r.out;
}

// A tool wrapped as npm installs one: its script found through
// node_modules/.bin by a link, started by "#!/usr/bin/env node", with the
// tree's node on PATH and none of the host's; run from the caller's folder
// on a file named relative to it, its status and words as typed.
TEST_P(StubRunOnEachMachine, AWrappedToolRunsInTheCallersFolderWithTheTreesPrograms) {
  const std::string kit = temp_ / "node-kit";
  makeDirs(kit + "/bin");
  makeDirs(kit + "/node_modules/fmt");
  makeDirs(kit + "/node_modules/.bin");
  writeFile(kit + "/bin/node", "#!/bin/sh\nscript=$1\nshift\nexec /bin/sh \"$script\" \"$@\"\n",
            0755);
  writeFile(kit + "/node_modules/fmt/cli.js",
            "#!/usr/bin/env node\n"
            "for f in \"$@\"; do\n"
            "  if [ -f \"$f\" ]; then read -r line < \"$f\"; printf 'formatted %s: %s\\n' \"$f\" "
            "\"$line\"\n"
            "  else printf '[%s]\\n' \"$f\"; fi\n"
            "done\n"
            "printf 'in=%s\\n' \"$(pwd)\"\n"
            "[ -f \"$1\" ] || exit 3\n",
            0755);
  ASSERT_EQ(symlink("../fmt/cli.js", (kit + "/node_modules/.bin/fmt").c_str()), 0);
  writeFile(kit + "/bin/after.sh",
            "#!/bin/sh\nprintf 'after in=%s, node=%s\\n' \"$(pwd)\" \"$(command -v node)\"\n",
            0755);
  const std::string out = temp_ / "fmt.run";
  ProcessResult made =
      runProcess({generatorPath(), "--stub", machine_.stub, "--dir", kit, "--cmd",
                  "node_modules/.bin/fmt %argv%", "--extra-tool", "bin/after.sh", "--stub-options",
                  "sfx-only,caller-dir,path=bin:node_modules/.bin", "-o", out});
  ASSERT_EQ(made.status, 0) << made.err;
  writeFile(temp_ / "start/ugly.js", "x  =  1\n");
  const Env noPath = {{"PATH", "/opt/none"}};
  ProcessResult r = run(out, {"ugly.js"}, noPath);
  EXPECT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(r.out, m, std::regex("after in=(/tmp/sfxter_[A-Za-z0-9]{6})/fmt-dir")))
      << r.out;
  const std::string tree = m[1].str() + "/fmt-dir";
  EXPECT_EQ(r.out, "formatted ugly.js: x  =  1\nin=" + (temp_ / "start") +
                       "\n\n-I- Executing cmd : bin/after.sh\nafter in=" + tree + ", node=" + tree +
                       "/bin/node\n")
      << r.err;
  // The tool's own status and words: -- and what follows reach it too.
  r = run(out, {"-v", "--", "--sfx-list"}, noPath);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "[-v]\n[--]\n[--sfx-list]\nin=" + (temp_ / "start") + "\n") << r.err;
}

// --sfx-verify counts each problem of an archive, one of them too: an
// entry of a method the stub does not read, a CRC-32 that does not hold.
TEST_F(StubRun, SelfVerifyCountsEveryProblemOfTheArchive) {
  const struct {
    const char* fixture;
    const char* line;
  } kCases[] = {
      {"bzip2", "entry 'b.txt': compression method 12 (bzip2) is not supported"},
      {"crc", "entry 'bad.txt': CRC-32 mismatch"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fixture);
    const std::string bundle = rawBundle(c.fixture, "a.txt");
    ProcessResult r = run(bundle, {"--sfx-verify"});
    EXPECT_EQ(r.status, 252);
    EXPECT_EQ(r.err, std::string("-E- ") + c.line + "\n-E- " + bundle + ": 1 problem\n");
  }
}

// A command line too long for one argument reaches the shell in pieces,
// which it joins: the command then sees no positional parameters of its
// shell, as a command line of one piece does.
TEST_F(StubRun, ACommandLineInPiecesHasNoPositionalParameters) {
  const std::string kit = bundle("bin/args.sh \"$#\" %argv%");
  const std::string big(70000, 'x');
  ProcessResult r = run(kit, {big, big});
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 400);
  EXPECT_EQ(r.out.substr(0, 4), "[0]\n") << r.out.substr(0, 40);
  EXPECT_EQ(r.out.substr(4, 70003), "[" + big + "]\n");
  EXPECT_EQ(run(kit, {"short"}).out.substr(0, 12), "[0]\n[short]\n");
}

// A file time past 2038, and past 2106 (beyond UT's 32 bits), is packed so
// that the run gives the file that time, never one wrapped back.
TEST_F(StubRun, FileTimesPast2038UnpackAsThemselves) {
  const struct {
    const char* name;
    time_t when;
  } kFiles[] = {{"2040", 2222251200}, {"2106", 4296902400}};
  for (const auto& f : kFiles) {
    writeFile(temp_ / (std::string("kit/") + f.name), f.name);
    const struct timeval times[2] = {{f.when, 0}, {f.when, 0}};
    ASSERT_EQ(utimes((temp_ / (std::string("kit/") + f.name)).c_str(), times), 0);
  }
  ProcessOptions utc;
  utc.env = {{"TZ", "UTC"}};
  ProcessResult made = runProcess({generatorPath(), "--stub", machine_.stub, "--dir", temp_ / "kit",
                                   "--cmd", "bin/args.sh", "-o", temp_ / "kit.run"},
                                  utc);
  ASSERT_EQ(made.status, 0) << made.err;
  makeDirs(temp_ / "out");
  ProcessResult r =
      run(temp_ / "kit.run", {"--sfx-extract-dir", temp_ / "out", "--sfx-extract-only"},
          {{"TZ", "UTC"}});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& f : kFiles) {
    struct stat st;
    ASSERT_EQ(stat((temp_ / (std::string("out/kit-dir/") + f.name)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, f.when) << f.name;
  }
}
