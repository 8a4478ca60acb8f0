// Runs at the machine's limits and under damage: deep trees, little memory,
// command lines as long as the system takes, a file-size limit, few
// descriptors, a truncated archive copy, damaged bundles. Each fails with
// its message, or runs, and leaves nothing.
#include "tests/run_fixture.h"

class Limits : public RunFixture {};

TEST_F(Limits, TreesOfAnyDepthAreUnpackedAndRemoved) {
  // 1,100 levels: removal must end, and a rerun over a kept tree too.
  std::string deep = temp_ / "kit";
  for (int i = 0; i < 1100; ++i) deep += "/d";
  makeDirs(deep);
  writeFile(deep + "/leaf", "bottom");
  std::string kit = bundle();
  // With few descriptors to spare, as under `ulimit -n`.
  auto withFewDescriptors = [&](const std::string& args) {
    return runProcess({"sh", "-c", "ulimit -n 64 && exec '" + kit + "' " + args}, options());
  };
  ProcessResult r = withFewDescriptors("quiet");
  EXPECT_EQ(r.status, 0) << r.err;
  expectNothingLeft();

  makeDirs(temp_ / "keep");
  for (int run = 0; run < 2; ++run) {
    r = withFewDescriptors("--sfx-extract-dir '" + (temp_ / "keep") + "' --sfx-extract-only");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  std::string kept = temp_ / "keep/kit-dir";
  for (int i = 0; i < 1100; ++i) kept += "/d";
  EXPECT_EQ(readFile(kept + "/leaf"), "bottom");
}

TEST_F(Limits, LittleMemoryTakesTheFailurePathNeverAnAbort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any of these limits";
#else
  std::string kit = bundle();
  auto runUnder = [&](int kib, const std::string& args) {
    return runProcess(
        {"sh", "-c", "ulimit -v " + std::to_string(kib) + " && exec '" + kit + "' " + args},
        options());
  };
  // Below some limit the C library's own start-up fails, before the stub's
  // first step (nothing is created then): the sweep begins where it starts.
  int start = 1024;
  while (start < 4096 && runUnder(start, "--sfx-extract-dir /nonexistent").status != 252) {
    start += 32;
  }
  ASSERT_LT(start, 4096);
  int succeeded = 0;
  for (int kib = start; kib <= start + 3072; kib += 64) {
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    ProcessResult r = runUnder(kib, "quiet");
    // The stub itself never aborts nor crashes; the shell it starts may fail
    // to load under the limit, and its status is then the command's.
    EXPECT_EQ(r.signal, 0) << r.out << r.err;
    if (r.status == 0) {
      ++succeeded;
    } else if (r.status == 252) {
      EXPECT_EQ(r.out, "Error allocating memory\n") << r.err;
    } else if (r.status == 255) {
      EXPECT_EQ(r.err, "-E- Failed to run /bin/sh: Cannot allocate memory\n");
    } else {
      EXPECT_TRUE(r.status == 127 || r.status == 128 + SIGSEGV) << r.status << r.out << r.err;
    }
    expectNothingLeft();
  }
  EXPECT_GT(succeeded, 0);
#endif
}

// Around the 128 KiB one argument may hold: each length reaches the
// command whole, whichever way it goes to the shell.
TEST_F(Limits, CommandLinesAtTheOneArgumentLimitArriveWhole) {
  writeFile(temp_ / "kit/bin/cmd.sh",
            "#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"${#1}\" > \"$SFX_OUT/args\"\n", 0755);
  const std::string kit = bundle();
  // "exec /tmp/sfxter_XXXXXX/kit-dir/bin/cmd.sh " and the argument, with
  // the line's NUL: 131,071, 131,072 (the most one argument takes) and
  // 131,073 bytes.
  const size_t fixed = std::string("exec /tmp/sfxter_XXXXXX/kit-dir/bin/cmd.sh ").size() + 1;
  for (const size_t line : {131071u, 131072u, 131073u}) {
    SCOPED_TRACE(line);
    unlink((out() + "/args").c_str());
    const std::string argument(line - fixed, 'x');
    ProcessResult r = runProcess({kit, argument}, options());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(out() + "/args"), "1 " + std::to_string(argument.size()) + "\n");
  }
  expectNothingLeft();
}

// A command line longer than one argument may be reaches the command all
// the same, every argument one word; only the system's limit on all
// arguments together ends a run, with a message.
TEST_F(Limits, CommandLinesOfAnyLengthTheSystemTakesArriveWhole) {
  writeFile(temp_ / "kit/bin/cmd.sh",
            "#!/bin/sh\n"
            "printf '%s\\n' \"$#\" \"$@\" > \"$SFX_OUT/args\"\n",
            0755);
  std::string kit = bundle();
  std::vector<std::string> argv = {kit};
  std::string expected = "3500\n";
  for (int i = 0; i < 3500; ++i) {
    argv.push_back("word " + std::to_string(10000 + i) + " " + std::string(74, 'x') + " $HOME;");
    expected += argv.back() + "\n";
  }
  ProcessResult r = runProcess(argv, options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(readFile(out() + "/args") == expected);
  expectNothingLeft();

  // Quotes that quoting makes four times as long: past what the system
  // takes, though the stub itself took them.
  unlink((out() + "/args").c_str());
  argv = {kit};
  const std::string quotes(120000, '\'');
  argv.insert(argv.end(), 6, quotes);
  r = runProcess(argv, options());
  EXPECT_EQ(r.status, 252);
  EXPECT_TRUE(std::regex_match(r.err, std::regex("-E- Failed to run the command, with [0-9]+ bytes "
                                                 "of arguments: Argument list too long\n")))
      << r.err;
  EXPECT_FALSE(exists(out() + "/args"));
  expectNothingLeft();
}

TEST_F(Limits, DamagedBundlesNeverCrashNeverRunOnADamagedTree) {
  // Each bundle runs in a root of its own, with a static shell for its
  // command: a flip that made a name escape would land there.
  if (geteuid() != 0) GTEST_SKIP() << "a root of its own needs root";
  const std::string busybox = "/bin/busybox";
  if (!exists(busybox) ||
      runShell("file -L " + busybox + " | grep -q 'statically linked'").status != 0) {
    GTEST_SKIP() << "no static busybox (busybox-static)";
  }
  const std::string root = temp_ / "root";
  makeDirs(root + "/bin");
  makeDirs(root + "/tmp");
  makeDirs(root + "/out");
  ASSERT_EQ(runShell("cp " + busybox + " '" + root + "/bin/busybox'").status, 0);
  for (const char* applet : {"sh", "find", "sort", "cksum"}) {
    ASSERT_EQ(symlink("busybox", (root + "/bin/" + applet).c_str()), 0);
  }
  // In the root: /damaged.run, its command's records in /out.
  auto runInRoot = [&](const std::string& bundleBytes, const std::string& label) {
    writeFile(root + "/damaged.run", bundleBytes, 0755);
    return runInOwnRoot(
        root,
        [label] {
          const std::string run = "SFX_RUN=" + label;
          char* const env[] = {const_cast<char*>("PATH=/bin"), const_cast<char*>("SFX_OUT=/out"),
                               const_cast<char*>(run.c_str()), nullptr};
          char* const argv[] = {const_cast<char*>("/damaged.run"), nullptr};
          execve("/damaged.run", argv, env);
          return 126;
        },
        needsALoader(stubPath()));
  };
  // The command records the tree it runs on, outside the work root.
  writeFile(temp_ / "kit/bin/cmd.sh",
            "#!/bin/sh\n"
            "find . -type f | sort | while read f; do echo \"$f $(cksum < \"$f\")\"; done"
            " > \"$SFX_OUT/tree.$SFX_RUN\"\n",
            0755);
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " of a text\n";
  makeDirs(temp_ / "kit/data");
  writeFile(temp_ / "kit/data/a.txt", text);
  std::string noise(3000, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 7);
  writeFile(temp_ / "kit/data/noise.bin", noise);
  const std::string intact = bundle("bin/tool.sh %device%");
  const std::string bytes = readFile(intact);

  ASSERT_EQ(runInRoot(bytes, "intact").status, 0);
  const std::string expectedTree = readFile(root + "/out/tree.intact");
  ASSERT_NE(expectedTree.find("./data/a.txt"), std::string::npos);

  // The regions, from the layout's fixed offsets and the zip end record.
  const size_t end = bytes.size();
  const size_t trailer = end - 40, extraBlock = end - 40 - 288, lengthField = extraBlock - 4;
  const size_t command = lengthField - 256;
  const auto* length = reinterpret_cast<const unsigned char*>(bytes.data() + lengthField);
  const size_t archiveLength =
      (size_t{length[0]} << 24) | (size_t{length[1]} << 16) | (size_t{length[2]} << 8) | length[3];
  const size_t archive = command - archiveLength;
  const size_t endRecord = bytes.rfind(std::string("PK\5\6", 4), command);
  ASSERT_NE(endRecord, std::string::npos);
  const auto* directoryField =
      reinterpret_cast<const unsigned char*>(bytes.data() + endRecord + 16);
  const size_t directory =
      archive + (size_t{directoryField[0]} | size_t{directoryField[1]} << 8 |
                 size_t{directoryField[2]} << 16 | size_t{directoryField[3]} << 24);
  const struct {
    const char* name;
    size_t begin, end;
  } kRegions[] = {
      {"archive data", archive, directory},      {"central directory", directory, command},
      {"command block", command, lengthField},   {"length field", lengthField, extraBlock},
      {"extra-tool block", extraBlock, trailer}, {"trailer", trailer, end},
  };

  std::vector<std::pair<std::string, std::string>> variants;  // label, bytes
  for (const auto& region : kRegions) {
    const size_t size = region.end - region.begin;
    const size_t count = std::min<size_t>(size, 24);
    for (size_t k = 0; k < count; ++k) {
      size_t at = region.begin + k * size / count;
      std::string damaged = bytes;
      damaged[at] ^= 0x5A;
      variants.push_back({std::string(region.name) + " @" + std::to_string(at), damaged});
    }
  }
  for (size_t k = 0; k < 40; ++k) {
    size_t at = archive + k * (end - archive) / 40;
    variants.push_back({"cut @" + std::to_string(at), bytes.substr(0, at)});
  }
  variants.push_back({"cut by one", bytes.substr(0, end - 1)});

  // The places of bound system folders stay, empty, once each run is over.
  std::vector<std::string> rootsOwn = {"bin", "tmp", "out", "damaged.run"};
  if (needsALoader(stubPath()))
    rootsOwn.insert(rootsOwn.end(), {"usr", "lib", "lib32", "lib64", "proc"});
  int ran = 0, refused = 0, other = 0;
  for (size_t i = 0; i < variants.size(); ++i) {
    const auto& [label, damaged] = variants[i];
    SCOPED_TRACE(label);
    ProcessResult r = runInRoot(damaged, std::to_string(i));
    EXPECT_NE(r.status, 125) << r.err;
    EXPECT_EQ(r.signal, 0) << r.out << r.err;
    const std::string recorded = root + "/out/tree." + std::to_string(i);
    if (exists(recorded)) {
      ++ran;
      EXPECT_EQ(readFile(recorded), expectedTree) << "the command ran on a damaged tree";
    } else if (r.status == 252) {
      ++refused;
    } else {
      ++other;
    }
    EXPECT_EQ(strayPaths(root, rootsOwn), std::vector<std::string>{})
        << "written outside the root's own folders";
    EXPECT_EQ(strayPaths(root + "/tmp", {}), std::vector<std::string>{}) << "left behind";
  }
  RecordProperty("variants", static_cast<int>(variants.size()));
  RecordProperty("ran_on_intact_tree", ran);
  RecordProperty("refused_252", refused);
  RecordProperty("other_status", other);
  std::printf("%zu damaged bundles: %d ran on the intact tree, %d refused (252), %d other\n",
              variants.size(), ran, refused, other);
}

// Under a file-size limit (ulimit -f, systemd's LimitFSIZE) a write past it
// fails with EFBIG instead of killing the stub by SIGXFSZ: the run says so,
// ends with 252 and leaves nothing, in the archive copy and in extraction,
// in /tmp and in a named directory.
TEST_F(Limits, AFileSizeLimitFailsTheRunWithItsMessageAndCleansUp) {
  std::string text;
  while (text.size() < (5 << 20)) text += "compressible line of text\n";
  writeFile(temp_ / "kit/big.txt", text);
  const std::string kit = bundle();
  makeDirs(temp_ / "d");
  const struct {
    const char* what;
    int blocks;  // of 512 bytes, as sh's ulimit counts them
    const char* args;
    const char* message;
  } kCases[] = {
      {"the archive copy", 8, "", "-E- Failed to write on file"},
      {"extraction", 1000, "", "File too large\n"},
      {"extraction into a named directory", 1000, " --sfx-extract-dir d", "File too large\n"},
      {"extract-only", 1000, " --sfx-extract-dir d --sfx-extract-only", "File too large\n"},
  };
  for (const auto& c : kCases) {
    ProcessResult run = runShell(
        "ulimit -f " + std::to_string(c.blocks) + "; exec '" + kit + "'" + c.args + " 2>&1",
        temp_.path());
    EXPECT_EQ(run.status, 252) << c.what << ": " << run.out;
    EXPECT_EQ(run.signal, 0) << c.what;
    EXPECT_NE(run.out.find(c.message), std::string::npos) << c.what << ": " << run.out;
    EXPECT_FALSE(exists(out() + "/ran")) << c.what;
    expectNothingLeft();
    EXPECT_EQ(runShell("ls -A d", temp_.path()).out, "") << c.what;
  }
}

// Another process of the user truncates the archive copy while the stub
// unpacks it: the entries that can no longer be read fail the run with its
// message and clean-up, in order (one CPU) and on worker processes, where
// a mapping of the copy would end the stub by SIGBUS.
TEST_F(Limits, AnArchiveCopyTruncatedUnderTheStubFailsTheRunCleanly) {
  writeNoise(1500, 128 << 10);
  const std::string kit = bundle();
  makeDirs(temp_ / "d");
  const std::string copy = temp_ / "d/archive.zip";
  for (const bool oneCpu : {true, false}) {
    SCOPED_TRACE(oneCpu ? "in order" : "on workers");
    std::vector<std::string> argv = {kit, "--sfx-extract-dir", temp_ / "d"};
    if (oneCpu) argv.insert(argv.begin(), {"taskset", "-c", "0"});
    RunningProcess running = startProcess(argv, options());
    ASSERT_TRUE(waitUntil([&] { return exists(temp_ / "d/kit-dir/f0"); }));
    // The stub and its workers held still while the copy loses its bytes.
    kill(-running.pid, SIGSTOP);
    ASSERT_EQ(truncate(copy.c_str(), 0), 0);
    kill(-running.pid, SIGCONT);
    ProcessResult r = finishProcess(running);
    EXPECT_EQ(r.signal, 0) << r.out << r.err;
    EXPECT_EQ(r.status, 252) << r.out << r.err;
    EXPECT_FALSE(exists(out() + "/ran"));
    EXPECT_EQ(runShell("ls -A d", temp_.path()).out, "");
  }
}

// Under a low limit of open files a run fails where it runs out; what it
// made goes all the same (its own descriptors are closed first), and what
// could not go would stay marked for a later run's sweep, never unmarked.
TEST_F(Limits, ALowDescriptorLimitLeavesNoWorkRoot) {
  const std::string kit = bundle();
  for (int limit = 4; limit <= 12; ++limit) {
    SCOPED_TRACE(limit);
    ProcessResult r = runProcess(
        {"sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" quiet", kit},
        options());
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' stub is linked dynamically: under the lowest limits
    // its loader cannot open the runtime, and nothing of ours runs.
    if (r.status == 127 && r.err.find("error while loading shared libraries") != std::string::npos)
      continue;
#endif
    EXPECT_TRUE(r.status == 0 || r.status == 252) << r.status << r.err;
    EXPECT_EQ(r.err.find("mount point"), std::string::npos) << r.err;
    expectNothingLeft();
    runShell("rm -rf /tmp/sfxter_*");
  }
}
