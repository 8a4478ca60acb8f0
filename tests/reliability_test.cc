// Real bundles under the faults of production machines: signals from job
// runners and terminals, a reader that goes away, runs that share a work
// root, another user's files in it, deep trees, little memory, very long
// command lines. Each run is checked for what it leaves in this test's /tmp.
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "tests/test_support.h"

namespace {

// One script for every case: the first argument says what it does. It
// writes what it shows into $SFX_OUT, outside the work root.
const char kCommandScript[] =
    "#!/bin/sh\n"
    "out=$SFX_OUT\n"
    "case \"$1\" in\n"
    "tree)\n"
    "  echo $$ > \"$out/script\"\n"
    "  sleep 1000 &\n"
    "  echo $! > \"$out/grandchild\"\n"
    "  touch \"$out/ready\"\n"
    "  wait ;;\n"
    // A child deaf to the hangup that a terminal's end sends: only what the
    // stub passes on can end it.
    // Handles an interrupt itself, as an installer that cleans up does.
    "trap-int)\n"
    "  trap 'echo cleaned up; exit 3' INT QUIT\n"
    "  echo $$ > \"$out/script\"\n"
    "  touch \"$out/ready\"\n"
    "  while :; do sleep 0.02; done ;;\n"
    "hupless-tree)\n"
    "  (trap '' HUP; exec sleep 1000) &\n"
    "  echo $! > \"$out/grandchild\"\n"
    "  touch \"$out/ready\"\n"
    "  wait ;;\n"
    "prompt)\n"
    "  printf 'name? '\n"
    "  read answer\n"
    "  echo \"got $answer\" ;;\n"
    "ignored)\n"
    "  grep SigIgn /proc/$$/status\n"
    "  touch \"$out/ready\"\n"
    "  while [ ! -e \"$out/go\" ]; do sleep 0.01; done ;;\n"
    "quiet)\n"
    "  exec > /dev/null ;;\n"
    "esac\n"
    "touch \"$out/ran\"\n";

const char kToolScript[] =
    "#!/bin/sh\n"
    "echo \"tool [$*]\"\n";

class Reliability : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_TMP();
    makeDirs(temp_ / "kit/bin");
    makeDirs(out());
    writeFile(temp_ / "kit/bin/cmd.sh", kCommandScript, 0755);
    writeFile(temp_ / "kit/bin/tool.sh", kToolScript, 0755);
  }

  std::string out() const { return temp_ / "out"; }

  std::string bundle(const std::string& extraTool = "") {
    std::string path = temp_ / "kit.run";
    makeBundle(temp_ / "kit", "bin/cmd.sh %argv%", path,
               extraTool.empty() ? std::nullopt : std::optional<std::string>(extraTool));
    return path;
  }

  ProcessOptions options(bool newSession = true) const {
    ProcessOptions o;
    o.cwd = temp_.path();
    o.env = {{"SFX_OUT", out()}};
    o.newSession = newSession;
    return o;
  }

  // A bundle whose command checks, some time into its run, that its tree is
  // whole, and says "run N whole" for argument N.
  std::string checkingBundle() {
    writeFile(temp_ / "kit/bin/check.sh",
              "#!/bin/sh\n"
              "sleep 0.05\n"
              "[ -f bin/check.sh ] && [ \"$(cat data)\" = payload ] && echo \"run $1 whole\"\n",
              0755);
    writeFile(temp_ / "kit/data", "payload");
    const std::string kit = temp_ / "kit.run";
    makeBundle(temp_ / "kit", "bin/check.sh %argv%", kit);
    return kit;
  }

  // kit/f0, kit/f1, ... of bytes that do not deflate: a tree that takes its
  // time to unpack, on worker processes where the CPUs are there.
  void writeNoise(int files, size_t size) const {
    uint32_t seed = 12345;
    for (int i = 0; i < files; ++i) {
      std::string data(size, '\0');
      for (char& c : data) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
      writeFile(temp_ / ("kit/f" + std::to_string(i)), data);
    }
  }

  bool ready() const { return exists(out() + "/ready"); }

  pid_t grandchild() const { return atoi(readFile(out() + "/grandchild").c_str()); }
  pid_t script() const { return atoi(readFile(out() + "/script").c_str()); }

  static void expectNothingLeft() { EXPECT_EQ(workRootsInTmp(), std::vector<std::string>{}); }

  ScopedTempDir temp_;
};

// Files that match a pattern now.
std::vector<std::string> globbed(const std::string& pattern) {
  std::vector<std::string> paths;
  glob_t found = {};
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
  }
  globfree(&found);
  return paths;
}

// Which of HUP, INT, QUIT, TERM and PIPE a SigIgn line of /proc says are
// ignored, as a mask of 1 << (signal - 1).
unsigned long ignoredOf(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("SigIgn:\\s*([0-9a-f]+)"))) return ~0ul;
  unsigned long mask = std::stoul(m[1].str(), nullptr, 16);
  unsigned long watched = 0;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) watched |= 1ul << (sig - 1);
  return mask & watched;
}

// How many live processes run the program in `path`.
int processesOf(const std::string& path) {
  int count = 0;
  for (const std::string& exe : globbed("/proc/[0-9]*/exe")) {
    char target[4096] = {};
    ssize_t n = readlink(exe.c_str(), target, sizeof target - 1);
    if (n > 0 && path == target) {
      pid_t pid = atoi(exe.c_str() + 6);
      if (!processGone(pid)) ++count;
    }
  }
  return count;
}

}  // namespace

TEST_F(Reliability, StopSignalsDuringExtractionEndTheRunAfterItsEndSteps) {
  // One large entry: the signal arrives inside it.
  writeFile(temp_ / "kit/big", std::string(256 << 20, '\0'));
  std::string kit = temp_ / "kit.run";
  ASSERT_EQ(runProcess({generatorPath(), "--stub", stubPath(), "--dir", temp_ / "kit", "--level",
                        "1", "--cmd", "bin/cmd.sh", "-o", kit})
                .status,
            0);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    RunningProcess running = startProcess({kit}, options());
    ASSERT_TRUE(waitUntil([] { return !globbed("/tmp/sfxter_*/kit-dir/big").empty(); }));
    // Held still while the signal is sent, so that it lands mid-extraction.
    kill(running.pid, SIGSTOP);
    kill(running.pid, sig);
    kill(running.pid, SIGCONT);
    ProcessResult r = finishProcess(running);
    EXPECT_EQ(r.signal, sig) << r.status << r.out << r.err;
    EXPECT_FALSE(exists(out() + "/ran"));
    expectNothingLeft();
  }
}

TEST_F(Reliability, TermAndHupReachTheCommandAndWhatItStarted) {
  // Without a terminal (a job runner, timeout): `kill PID` of the stub alone.
  std::string kit = bundle();
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    unlink((out() + "/ready").c_str());
    RunningProcess running = startProcess({kit, "tree"}, options());
    ASSERT_TRUE(waitUntil([&] { return ready(); }));
    pid_t sleeper = grandchild();
    kill(running.pid, sig);
    ProcessResult r = finishProcess(running);
    EXPECT_EQ(r.signal, sig) << r.status << r.err;
    EXPECT_TRUE(waitUntil([&] { return processGone(sleeper); })) << "orphaned: " << sleeper;
    expectNothingLeft();
  }
}

TEST_F(Reliability, ACommandThatHandlesAnInterruptDecidesTheStatus) {
  // INT or QUIT while the command runs is the command's: one that catches it
  // and exits 3 makes the stub exit 3, after its end steps, not by the signal.
  std::string kit = bundle();
  for (int sig : {SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    unlink((out() + "/ready").c_str());
    RunningProcess running = startProcess({kit, "trap-int"}, options());
    ASSERT_TRUE(waitUntil([&] { return ready(); }));
    kill(-running.pid, sig);
    ProcessResult r = finishProcess(running);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "cleaned up\n");
    expectNothingLeft();
  }
}

TEST_F(Reliability, InterruptToTheStubsGroupEndsTheCommandThenTheStub) {
  // A script's `kill -INT -PGID`: the stub leads its group (a session of its
  // own). What the command runs with `&` ignores INT and QUIT, as a shell
  // sets it up, and lives on; the command itself ends.
  std::string kit = bundle();
  for (int sig : {SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    unlink((out() + "/ready").c_str());
    RunningProcess running = startProcess({kit, "tree"}, options());
    ASSERT_TRUE(waitUntil([&] { return ready(); }));
    pid_t command = script();
    kill(-running.pid, sig);
    ProcessResult r = finishProcess(running);
    EXPECT_EQ(r.signal, sig) << r.status << r.err;
    EXPECT_TRUE(waitUntil([&] { return processGone(command); }));
    kill(grandchild(), SIGKILL);
    expectNothingLeft();
  }
}

TEST_F(Reliability, TheCommandStartsWithTheDispositionsTheStubStartedWith) {
  std::string kit = bundle();
  // Ignored at start (nohup, a script's `&`): they stay ignored for the
  // command, and an interrupt to the stub changes nothing.
  ProcessOptions ignoring = options();
  ignoring.ignoredSignals = {SIGINT, SIGQUIT};
  RunningProcess running = startProcess({kit, "ignored"}, ignoring);
  ASSERT_TRUE(waitUntil([&] { return ready(); }));
  kill(running.pid, SIGINT);
  writeFile(out() + "/go", "");
  ProcessResult r = finishProcess(running);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ignoredOf(r.out), 0x6u) << r.out;  // INT and QUIT
  EXPECT_TRUE(exists(out() + "/ran"));

  // Otherwise none is ignored: SIGPIPE, which the stub ignores, is not.
  unlink((out() + "/ready").c_str());
  running = startProcess({kit, "ignored"}, options());
  ASSERT_TRUE(waitUntil([&] { return ready(); }));
  r = finishProcess(running);
  EXPECT_EQ(ignoredOf(r.out), 0u) << r.out;
  expectNothingLeft();
}

TEST_F(Reliability, AReaderThatHasGoneStopsNothing) {
  // `bundle | head -1`: the stub's writes fail quietly and its end steps run;
  // the tool, with SIGPIPE at its default, ends by it as it would anywhere.
  std::string kit = bundle("bin/tool.sh");
  ProcessOptions o = options();
  o.closedStdout = true;
  ProcessResult r = runProcess({kit, "quiet"}, o);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 128 + SIGPIPE) << r.err;
  EXPECT_TRUE(exists(out() + "/ran"));
  expectNothingLeft();
}

TEST_F(Reliability, AtATerminalTheCommandReadsItAndJobControlWorks) {
  std::string kit = bundle();
  ProcessOptions o = options(false);

  // The command prompts, and reads what is typed.
  PtySession session = startInPty({kit, "prompt"}, o);
  ASSERT_TRUE(session.expect("name? ")) << session.output;
  session.send("bob\n");
  ProcessResult r = finishPty(session);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("got bob"), std::string::npos) << r.out;

  // Ctrl-Z stops the stub and the command together; SIGCONT (fg) goes on.
  session = startInPty({kit, "prompt"}, o);
  ASSERT_TRUE(session.expect("name? ")) << session.output;
  session.send("\x1a");
  EXPECT_TRUE(waitUntil([&] { return processState(session.jobPid) == 'T'; }));
  kill(-session.jobPid, SIGCONT);
  tcsetpgrp(session.master, session.jobPid);
  session.send("after\n");
  r = finishPty(session);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("got after"), std::string::npos) << r.out;

  // Ctrl-C ends the command, then the stub, after its end steps.
  session = startInPty({kit, "tree"}, o);
  ASSERT_TRUE(waitUntil([&] { return ready(); }));
  pid_t command = script();
  session.send("\x03");
  r = finishPty(session);
  EXPECT_EQ(r.signal, SIGINT) << r.status << r.out;
  EXPECT_TRUE(waitUntil([&] { return processGone(command); }));
  kill(grandchild(), SIGKILL);

  // TERM to the stub alone reaches what the command started, here too:
  // not the hangup at the terminal's end, which that child ignores.
  unlink((out() + "/ready").c_str());
  session = startInPty({kit, "hupless-tree"}, o);
  ASSERT_TRUE(waitUntil([&] { return ready(); }));
  pid_t sleeper = grandchild();
  kill(session.jobPid, SIGTERM);
  r = finishPty(session);
  EXPECT_EQ(r.signal, SIGTERM) << r.status << r.out;
  EXPECT_TRUE(waitUntil([&] { return processGone(sleeper); })) << "orphaned: " << sleeper;
  expectNothingLeft();
}

TEST_F(Reliability, RunsThatShareAWorkRootTakeTurns) {
  // Each run checks, some time into its command, that its tree is whole.
  const std::string kit = checkingBundle();
  makeDirs(temp_ / "shared");
  constexpr int kRuns = 8;
  std::vector<RunningProcess> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(
        startProcess({kit, std::to_string(i), "--sfx-extract-dir", temp_ / "shared"}, options()));
  }
  int waited = 0;
  for (int i = 0; i < kRuns; ++i) {
    ProcessResult r = finishProcess(runs[i]);
    EXPECT_EQ(r.status, 0) << i << ": " << r.out << r.err;
    EXPECT_EQ(r.out, "run " + std::to_string(i) + " whole\n");
    const std::string note = "-I- Waiting for another run that uses " + (temp_ / "shared") + "\n";
    EXPECT_TRUE(r.err.empty() || r.err == note) << r.err;
    waited += r.err == note ? 1 : 0;
  }
  EXPECT_GE(waited, 1);
  EXPECT_EQ(runShell("ls -A " + (temp_ / "shared")).out, "");
}

TEST_F(Reliability, AnotherUsersArchiveCopyIsNeverUnpacked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  // The work root is writable by everyone and not sticky: another user keeps
  // putting an archive of their own at archive.zip while a run of the
  // bundle goes on. Root does not work in such a folder at all; a user does,
  // here uid 4242, with nobody as the other.
  const std::string shared = temp_ / "shared";
  makeDirs(shared);
  chmod(temp_.path().c_str(), 0755);
  chmod(shared.c_str(), 0777);
  chmod(out().c_str(), 0777);
  makeDirs(temp_ / "evil/bin");
  writeFile(temp_ / "evil/bin/cmd.sh", "#!/bin/sh\ntouch " + (temp_ / "pwned") + "\n", 0755);
  ASSERT_EQ(runShell("cd evil && zip -qr ../evil.zip .", temp_.path()).status, 0);
  const std::string evil = readFile(temp_ / "evil.zip");
  std::string kit = bundle();
  ProcessResult asRoot = runProcess({kit, "--sfx-extract-dir", shared}, options());
  EXPECT_EQ(asRoot.status, 252);
  EXPECT_EQ(asRoot.err, "-E- The directory " + shared + " is not used: " + shared +
                            " may be written by its group or others; root unpacks and runs only "
                            "where no other user can change the way to it\n");
  EXPECT_EQ(asRoot.out, "");
  fflush(nullptr);
  pid_t attacker = fork();
  if (attacker == 0) {
    // As fast as a loop of system calls goes: write a copy, rename it into place.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    const std::string scratch = shared + "/.evil", target = shared + "/archive.zip";
    for (;;) {
      int fd = open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        if (write(fd, evil.data(), evil.size()) < 0) _exit(1);
        close(fd);
        rename(scratch.c_str(), target.c_str());
      }
    }
  }
  // A run may lose the race for the name and refuse; it never unpacks theirs.
  int ran = 0;
  for (int i = 0; i < 50; ++i) {
    ProcessResult r = runProcess({"setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", kit,
                                  "--sfx-extract-dir", shared},
                                 options());
    if (r.status == 0) {
      ++ran;
      EXPECT_TRUE(exists(out() + "/ran"));
    } else {
      EXPECT_EQ(r.status, 252);
      EXPECT_EQ(r.err, "-E- Failed to open file " + shared + "/archive.zip\n");
    }
    unlink((out() + "/ran").c_str());
  }
  kill(attacker, SIGKILL);
  waitpid(attacker, nullptr, 0);
  EXPECT_FALSE(exists(temp_ / "pwned"));
  RecordProperty("runs_that_won_the_name", ran);
  expectNothingLeft();
}

TEST_F(Reliability, TreesOfAnyDepthAreUnpackedAndRemoved) {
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

TEST_F(Reliability, LittleMemoryTakesTheFailurePathNeverAnAbort) {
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
TEST_F(Reliability, CommandLinesAtTheOneArgumentLimitArriveWhole) {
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
TEST_F(Reliability, CommandLinesOfAnyLengthTheSystemTakesArriveWhole) {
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

TEST_F(Reliability, DamagedBundlesNeverCrashNeverRunOnADamagedTree) {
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

TEST_F(Reliability, AStopSignalReachesTheExtractionWorkers) {
  // Enough entries and bytes for worker processes: they stop, the tree goes,
  // and none of them outlives the stub.
  for (int i = 0; i < 48; ++i) {
    writeFile(temp_ / ("kit/f" + std::to_string(i)), std::string(6 << 20, static_cast<char>(i)));
  }
  std::string kit = temp_ / "kit.run";
  ASSERT_EQ(runProcess({generatorPath(), "--stub", stubPath(), "--dir", temp_ / "kit", "--level",
                        "1", "--cmd", "bin/cmd.sh", "-o", kit})
                .status,
            0);
  RunningProcess running = startProcess({kit}, options());
  ASSERT_TRUE(waitUntil([] { return !globbed("/tmp/sfxter_*/kit-dir/f*").empty(); }));
  kill(running.pid, SIGSTOP);
  kill(running.pid, SIGTERM);
  kill(running.pid, SIGCONT);
  ProcessResult r = finishProcess(running);
  EXPECT_EQ(r.signal, SIGTERM) << r.status << r.out << r.err;
  EXPECT_FALSE(exists(out() + "/ran"));
  expectNothingLeft();
  // No process of the bundle is left.
  EXPECT_EQ(processesOf(kit), 0);
}

// Under a file-size limit (ulimit -f, systemd's LimitFSIZE) a write past it
// fails with EFBIG instead of killing the stub by SIGXFSZ: the run says so,
// ends with 252 and leaves nothing, in the archive copy and in extraction,
// in /tmp and in a named directory.
TEST_F(Reliability, AFileSizeLimitFailsTheRunWithItsMessageAndCleansUp) {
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
TEST_F(Reliability, AnArchiveCopyTruncatedUnderTheStubFailsTheRunCleanly) {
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

namespace {

// The live processes, but `except`, that run the program in `path`.
std::vector<pid_t> processesRunning(const std::string& path, pid_t except) {
  std::vector<pid_t> pids;
  for (const std::string& exe : globbed("/proc/[0-9]*/exe")) {
    char target[4096] = {};
    ssize_t n = readlink(exe.c_str(), target, sizeof target - 1);
    const pid_t pid = atoi(exe.c_str() + 6);
    if (n > 0 && path == target && pid != except && !processGone(pid)) pids.push_back(pid);
  }
  return pids;
}

}  // namespace

// Worker processes never outlive the stub, even one killed by SIGKILL while
// they are stopped; and one that is stopped holds up no TERM: after a short
// grace the stub kills it, ends by TERM and cleans up.
TEST_F(Reliability, WorkersDieWithTheStubAndAStoppedOneHoldsUpNoStop) {
  writeNoise(600, 256 << 10);
  const std::string kit = bundle();
  makeDirs(temp_ / "d");
  {
    SCOPED_TRACE("SIGKILL");
    RunningProcess running = startProcess({kit, "--sfx-extract-dir", temp_ / "d"}, options());
    ASSERT_TRUE(waitUntil([&] { return exists(temp_ / "d/kit-dir/f0"); }));
    // Held still while the stub is killed; a worker that had not yet run
    // sees its parent gone when it goes on.
    kill(-running.pid, SIGSTOP);
    const size_t workers = processesRunning(kit, running.pid).size();
    kill(running.pid, SIGKILL);
    kill(-running.pid, SIGCONT);
    ProcessResult r = finishProcess(running);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_GT(workers, 0u) << "no workers ran";
    EXPECT_TRUE(waitUntil([&] { return processesRunning(kit, -1).empty(); }, 5000))
        << "workers outlive the stub";
    // Nothing more was written after the stub died: workers that lived on
    // would write all 600 files (how many came before the kill depends on
    // the machine's load).
    EXPECT_LT(std::stoul(runShell("ls d/kit-dir | wc -l", temp_.path()).out), 600u);
    for (pid_t pid : processesRunning(kit, -1)) kill(pid, SIGKILL);
    runShell("rm -rf d/*", temp_.path());
  }
  {
    SCOPED_TRACE("TERM with a stopped worker");
    // A sanitizer build's leak check stops the whole process with ptrace as
    // it exits, and can wait there for ever beside a stopped child: this run
    // goes without it (the other runs of the suite keep it).
    ProcessOptions noLeakCheck = options();
    noLeakCheck.env["ASAN_OPTIONS"] = "detect_leaks=0";
    RunningProcess running = startProcess({kit, "--sfx-extract-dir", temp_ / "d"}, noLeakCheck);
    ASSERT_TRUE(waitUntil([&] { return exists(temp_ / "d/kit-dir/f0"); }));
    // All held still while the workers are counted, then all but one go on.
    kill(-running.pid, SIGSTOP);
    const std::vector<pid_t> workers = processesRunning(kit, running.pid);
    kill(running.pid, SIGCONT);
    for (size_t i = 1; i < workers.size(); ++i) kill(workers[i], SIGCONT);
    if (workers.empty()) {
      ProcessResult early = finishProcess(running);
      FAIL() << "no workers seen; the run ended with " << early.status << ": " << early.out
             << early.err;
    }
    kill(running.pid, SIGTERM);
    // Promptly: the grace is 200 ms; the bound allows for a loaded machine.
    const bool ended = waitUntil([&] { return processGone(running.pid); });
    EXPECT_TRUE(ended) << "a stopped worker holds up TERM:\n"
                       << runShell("ps -eo pid,ppid,stat,wchan:24,args | grep '" + kit + "'").out;
    if (!ended) {
      for (pid_t pid : processesRunning(kit, -1)) kill(pid, SIGKILL);
    }
    ProcessResult r = finishProcess(running);
    EXPECT_EQ(r.signal, SIGTERM) << r.status << r.out << r.err;
    EXPECT_TRUE(processesRunning(kit, -1).empty());
    EXPECT_EQ(runShell("ls -A d", temp_.path()).out, "");
  }
}

// A work root that its user can write and enter but not read (0333): the
// runs that share it still take turns, through lock files that need no
// reading of the directory.
TEST_F(Reliability, RunsThatShareAnUnreadableWorkRootTakeTurns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string kit = checkingBundle();
  const std::string shared = temp_ / "shared";
  makeDirs(shared);
  chmod(temp_.path().c_str(), 0755);
  ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
  chmod(shared.c_str(), 0333);
  constexpr int kRuns = 8;
  std::vector<RunningProcess> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(startProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kit,
                                 std::to_string(i), "--sfx-extract-dir", shared},
                                options()));
  }
  for (int i = 0; i < kRuns; ++i) {
    ProcessResult r = finishProcess(runs[i]);
    EXPECT_EQ(r.status, 0) << i << ": " << r.out << r.err;
    EXPECT_EQ(r.out, "run " + std::to_string(i) + " whole\n") << r.err;
  }
  chmod(shared.c_str(), 0755);
  EXPECT_EQ(runShell("ls -A " + shared).out, "");
}

// A bundle whose command runs another bundle in the same work root ($TEMP):
// one of another name unpacks beside it, with its own archive copy and tree;
// one of the same name would wipe the tree the outer command runs in, and
// fails at once with the reason instead of waiting for ever.
TEST_F(Reliability, NestedBundlesInOneWorkRootNeverWaitOnTheirAncestors) {
  makeDirs(temp_ / "inner/bin");
  writeFile(temp_ / "inner/bin/hi.sh", "#!/bin/sh\necho \"inner in $(basename \"$PWD\")\"\n", 0755);
  makeBundle(temp_ / "inner", "bin/hi.sh", temp_ / "other.run");
  makeDirs(temp_ / "same");
  ASSERT_EQ(runShell("cp other.run same/outer.run", temp_.path()).status, 0);
  makeDirs(temp_ / "outer/bin");
  writeFile(temp_ / "outer/bin/nest.sh",
            "#!/bin/sh\n"
            "\"$1\" --sfx-extract-dir \"$TEMP\"\n"
            "echo \"inner status $?\"\n"
            "[ -f bin/nest.sh ] && echo \"outer tree whole\"\n",
            0755);
  makeBundle(temp_ / "outer", "bin/nest.sh %argv%", temp_ / "outer.run");
  makeDirs(temp_ / "d");
  const struct {
    const char* inner;
    const char* out;
    const char* err;
  } kCases[] = {
      {"other.run", "inner in other-dir\ninner status 0\nouter tree whole\n", ""},
      {"same/outer.run", "inner status 252\nouter tree whole\n",
       "is in use by the run that started this one; give this bundle another "
       "--sfx-extract-dir\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.inner);
    RunningProcess running = startProcess(
        {temp_ / "outer.run", temp_ / c.inner, "--sfx-extract-dir", temp_ / "d"}, options());
    const bool ended = waitUntil([&] { return processGone(running.pid); }, 20000);
    if (!ended) kill(-running.pid, SIGKILL);
    ProcessResult r = finishProcess(running);
    ASSERT_TRUE(ended) << "a nested run waits for ever";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(runShell("ls -A d", temp_.path()).out, "");
  }
}

// A stub killed by SIGKILL (timeout -s KILL, the OOM killer) leaves its
// work root. A later run of the same user removes it once nothing uses it
// any more (the command lives on after the stub), and never touches roots
// without the marker, another user's, or a link.
TEST_F(Reliability, WorkRootsOfKilledRunsGoOnceNothingUsesThem) {
  const std::string kit = bundle();
  RunningProcess running = startProcess({kit, "tree"}, options());
  ASSERT_TRUE(waitUntil([&] { return ready(); }));
  kill(running.pid, SIGKILL);
  EXPECT_EQ(finishProcess(running).signal, SIGKILL);
  const std::vector<std::string> left = workRootsInTmp();
  ASSERT_EQ(left.size(), 1u);
  const std::string root = left[0];

  // Its command and what that started still run in it: it stays.
  EXPECT_EQ(runProcess({kit, "quiet"}, options()).status, 0);
  EXPECT_TRUE(exists(root));
  kill(script(), SIGKILL);
  kill(grandchild(), SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return processGone(script()) && processGone(grandchild()); }));

  // What is not a marked root of this user's stays whatever happens.
  makeDirs("/tmp/sfxter_nomark/kit-dir");
  makeDirs(temp_ / "elsewhere");
  writeFile(temp_ / "elsewhere/.qzv-sfx-run", "");
  ASSERT_EQ(symlink((temp_ / "elsewhere").c_str(), "/tmp/sfxter_linked"), 0);
  const bool asRoot = geteuid() == 0;
  if (asRoot) {
    makeDirs("/tmp/sfxter_others");
    writeFile("/tmp/sfxter_others/.qzv-sfx-run", "");
    ASSERT_EQ(runShell("chown -R 65534:65534 /tmp/sfxter_others").status, 0);
  }
  EXPECT_EQ(runProcess({kit, "quiet"}, options()).status, 0);
  EXPECT_FALSE(exists(root)) << "the killed run's root stays";
  EXPECT_TRUE(exists("/tmp/sfxter_nomark/kit-dir"));
  EXPECT_TRUE(exists(temp_ / "elsewhere/.qzv-sfx-run"));
  if (asRoot) {
    EXPECT_TRUE(exists("/tmp/sfxter_others/.qzv-sfx-run"));
  }
  runShell("rm -rf /tmp/sfxter_nomark /tmp/sfxter_linked /tmp/sfxter_others");
  expectNothingLeft();
}

// Marked roots whose lock is free but that are still used: one that is a
// mount point (its files are another file system's), one from which a
// program runs (its cwd and files elsewhere), one holding a library a
// process has mapped. The sweep of a later run keeps them all.
// A live run's root stays while its marker is locked, even for a sweeping
// run that cannot see the run's processes (a PID namespace of its own,
// sharing /tmp): the lock alone keeps it.
TEST_F(Reliability, TheSweepKeepsARootWhoseMarkerIsLocked) {
  if (runShell("unshare -p -f --mount-proc true").status != 0) {
    GTEST_SKIP() << "no PID namespaces here";
  }
  const std::string kit = bundle();
  const std::string live = "/tmp/sfxter_live01";
  makeDirs(live + "/kit-dir");
  chmod(live.c_str(), 0700);
  writeFile(live + "/kit-dir/file", "a live run's");
  const int marker = open((live + "/.qzv-sfx-run").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(marker, 0);
  ASSERT_EQ(flock(marker, LOCK_EX | LOCK_NB), 0);
  // The lock's holder must be out of the sweeper's sight: this process
  // holds the marker open, which a run that sees it counts as a use.
  const std::vector<std::string> blind = {"unshare", "-p", "-f", "--mount-proc", kit, "quiet"};
  EXPECT_EQ(runProcess(blind, options()).status, 0);
  EXPECT_EQ(readFile(live + "/kit-dir/file"), "a live run's");
  close(marker);
  EXPECT_EQ(runProcess(blind, options()).status, 0);
  EXPECT_FALSE(exists(live));
  expectNothingLeft();
}

TEST_F(Reliability, TheSweepKeepsRootsThatAreMountsOrThatProgramsRunFrom) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  const std::string kit = bundle();
  auto markedRoot = [](const std::string& root) {
    makeDirs(root);
    chmod(root.c_str(), 0700);
    writeFile(root + "/.qzv-sfx-run", "");
  };
  const std::string mounted = "/tmp/sfxter_mount1", running = "/tmp/sfxter_exec01",
                    mapped = "/tmp/sfxter_mapped", working = "/tmp/sfxter_cwd001";
  makeDirs(mounted);
  ASSERT_EQ(runShell("mount -t tmpfs tmpfs " + mounted).status, 0);
  markedRoot(mounted);
  writeFile(mounted + "/data", "the mount's");
  markedRoot(running);
  ASSERT_EQ(runShell("cp /bin/sleep " + running + "/sleep").status, 0);
  markedRoot(mapped);
  writeFile(mapped + "/lib.so", std::string(4096, 'l'));
  // A command that outlived its stub (SIGKILLed), working in the tree.
  markedRoot(working);
  makeDirs(working + "/kit-dir");
  ProcessOptions elsewhere;
  elsewhere.cwd = "/";
  RunningProcess program = startProcess({running + "/sleep", "60"}, elsewhere);
  RunningProcess worker = startProcess({"sleep", "60"}, {.cwd = working + "/kit-dir"});
  RunningProcess mapper = startProcess(
      {"python3", "-c",
       "import mmap, os, sys, time\n"
       "f = open(sys.argv[1], 'rb'); m = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)\n"
       "f.close(); os.chdir('/'); print('ready', flush=True); time.sleep(60)\n",
       mapped + "/lib.so"},
      elsewhere);
  ASSERT_TRUE(waitUntil([&] {
    return readFile("/proc/" + std::to_string(mapper.pid) + "/maps").find(mapped + "/lib.so") !=
           std::string::npos;
  }));
  EXPECT_EQ(runProcess({kit, "quiet"}, options()).status, 0);
  EXPECT_EQ(readFile(mounted + "/data"), "the mount's");
  EXPECT_TRUE(exists(running + "/sleep"));
  EXPECT_TRUE(exists(mapped + "/lib.so"));
  EXPECT_TRUE(exists(working + "/kit-dir"));
  for (RunningProcess* p : {&program, &mapper, &worker}) {
    kill(p->pid, SIGKILL);
    finishProcess(*p);
  }
  // Unused now, the three that are no mounts go.
  EXPECT_EQ(runProcess({kit, "quiet"}, options()).status, 0);
  EXPECT_FALSE(exists(running));
  EXPECT_FALSE(exists(mapped));
  EXPECT_FALSE(exists(working));
  EXPECT_EQ(readFile(mounted + "/data"), "the mount's");
  ASSERT_EQ(umount(mounted.c_str()), 0);
  runShell("rm -rf " + mounted);
  expectNothingLeft();
}

// Another user, in a user and mount namespace of their own, lays a tmpfs
// over /tmp, makes a folder of an abandoned root's name there and works in
// it: the text of its working directory names the root, its file does not,
// and the sweep takes the root all the same.
TEST_F(Reliability, ANamesakeInAnotherNamespacePinsNoRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
  std::vector<std::string> probe = asNobody;
  probe.insert(probe.end(), {"unshare", "-Urm", "true"});
  if (runProcess(probe).status != 0) GTEST_SKIP() << "no user namespaces for other users here";
  const std::string kit = bundle();
  const std::string stale = "/tmp/sfxter_pinned";
  makeDirs(stale + "/kit-dir");
  chmod(stale.c_str(), 0700);
  writeFile(stale + "/.qzv-sfx-run", "");
  std::vector<std::string> pin = asNobody;
  pin.insert(pin.end(), {"unshare", "-Urm", "sh", "-c",
                         "mount -t tmpfs tmpfs /tmp && mkdir -p " + stale + "/kit-dir && cd " +
                             stale + "/kit-dir && exec sleep 60"});
  ProcessOptions elsewhere;
  elsewhere.cwd = "/";
  RunningProcess pinner = startProcess(pin, elsewhere);
  ASSERT_TRUE(waitUntil([&] {
    char target[256] = {};
    return readlink(("/proc/" + std::to_string(pinner.pid) + "/cwd").c_str(), target,
                    sizeof target - 1) > 0 &&
           std::string(target) == stale + "/kit-dir";
  }));
  EXPECT_EQ(runProcess({kit, "quiet"}, options()).status, 0);
  EXPECT_FALSE(exists(stale)) << "the namesake pinned the root";
  kill(pinner.pid, SIGKILL);
  finishProcess(pinner);
  expectNothingLeft();
}

// Under a low limit of open files a run fails where it runs out; what it
// made goes all the same (its own descriptors are closed first), and what
// could not go would stay marked for a later run's sweep, never unmarked.
TEST_F(Reliability, ALowDescriptorLimitLeavesNoWorkRoot) {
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

// A command that leaves a mount in its tree: removal never enters it, so
// the tree stays, and a note says so and why.
TEST_F(Reliability, ATreeWithAMountLeftInItStaysAndANoteSaysWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  writeFile(temp_ / "kit/bin/mount.sh", "#!/bin/sh\nmkdir m && mount --bind \"$SFX_OUT\" m\n",
            0755);
  makeBundle(temp_ / "kit", "bin/mount.sh", temp_ / "mount.run");
  writeFile(out() + "/keep", "kept");
  ProcessResult r = runProcess({temp_ / "mount.run"}, options());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> left = workRootsInTmp();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(r.err, "-I- " + left[0] +
                       " is left in place: something in it could not be removed (a mount point "
                       "is never entered)\n");
  EXPECT_EQ(readFile(out() + "/keep"), "kept");
  ASSERT_EQ(umount((left[0] + "/mount-dir/m").c_str()), 0);
  runShell("rm -rf '" + left[0] + "'");
  expectNothingLeft();
}

// A bundle name so long that its tree's name fills NAME_MAX leaves no room
// for the lock file beside it: the run goes on, unguarded, and says so.
TEST_F(Reliability, ANameTooLongForItsLockRunsAndSaysSo) {
  const std::string name(248, 'n');  // "-dir" makes 252, the lock ".…-dir.lock" 258
  makeBundle(temp_ / "kit", "bin/cmd.sh", temp_ / "short.run");
  ASSERT_EQ(rename((temp_ / "short.run").c_str(), (temp_ / (name + ".run")).c_str()), 0);
  makeDirs(temp_ / "d");
  ProcessResult r =
      runProcess({temp_ / (name + ".run"), "--sfx-extract-dir", temp_ / "d"}, options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists(out() + "/ran"));
  EXPECT_EQ(r.err, "-I- " + (temp_ / "d") + "/" + name +
                       "-dir cannot be locked (File name too long); runs that share it may "
                       "disturb each other\n");
  EXPECT_EQ(runShell("ls -A d", temp_.path()).out, "");
}
