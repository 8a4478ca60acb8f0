// Signals from job runners and terminals, and a reader that goes away:
// each reaches what it should, and the run ends as it should, its work
// root gone.
#include "tests/run_fixture.h"

class SignalsInRuns : public RunFixture {};

TEST_F(SignalsInRuns, StopSignalsDuringExtractionEndTheRunAfterItsEndSteps) {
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

TEST_F(SignalsInRuns, TermAndHupReachTheCommandAndWhatItStarted) {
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

TEST_F(SignalsInRuns, ACommandThatHandlesAnInterruptDecidesTheStatus) {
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

TEST_F(SignalsInRuns, InterruptToTheStubsGroupEndsTheCommandThenTheStub) {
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

TEST_F(SignalsInRuns, TheCommandStartsWithTheDispositionsTheStubStartedWith) {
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

TEST_F(SignalsInRuns, AReaderThatHasGoneStopsNothing) {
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

TEST_F(SignalsInRuns, AtATerminalTheCommandReadsItAndJobControlWorks) {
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

TEST_F(SignalsInRuns, AStopSignalReachesTheExtractionWorkers) {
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

// Worker processes never outlive the stub, even one killed by SIGKILL while
// they are stopped; and one that is stopped holds up no TERM: after a short
// grace the stub kills it, ends by TERM and cleans up.
TEST_F(SignalsInRuns, WorkersDieWithTheStubAndAStoppedOneHoldsUpNoStop) {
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
