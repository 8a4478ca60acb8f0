// Real bundles under the faults of production machines: signals from job
// runners and terminals, a reader that goes away, runs that share a work
// root, another user's files in it, deep trees, little memory, very long
// command lines. Each run is checked for what it leaves in this test's /tmp.
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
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

  // TERM to the stub alone reaches what the command started, here too.
  unlink((out() + "/ready").c_str());
  session = startInPty({kit, "tree"}, o);
  ASSERT_TRUE(waitUntil([&] { return ready(); }));
  pid_t sleeper = grandchild();
  kill(session.jobPid, SIGTERM);
  r = finishPty(session);
  EXPECT_EQ(r.signal, SIGTERM) << r.status << r.out;
  EXPECT_TRUE(waitUntil([&] { return processGone(sleeper); })) << "orphaned: " << sleeper;
  expectNothingLeft();
}
