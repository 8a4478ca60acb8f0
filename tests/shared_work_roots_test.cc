// Runs that name the same --sfx-extract-dir: they take turns on what they
// use, never unpack another user's files, and a nested bundle never waits
// on its caller.
#include "tests/run_fixture.h"

class SharedWorkRoots : public RunFixture {};

TEST_F(SharedWorkRoots, RunsThatShareAWorkRootTakeTurns) {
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

TEST_F(SharedWorkRoots, AnotherUsersArchiveCopyIsNeverUnpacked) {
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

// A work root that its user can write and enter but not read (0333): the
// runs that share it still take turns, through lock files that need no
// reading of the directory.
TEST_F(SharedWorkRoots, RunsThatShareAnUnreadableWorkRootTakeTurns) {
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
TEST_F(SharedWorkRoots, NestedBundlesInOneWorkRootNeverWaitOnTheirAncestors) {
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

// A bundle name so long that its tree's name fills NAME_MAX leaves no room
// for the lock file beside it: the run goes on, unguarded, and says so.
TEST_F(SharedWorkRoots, ANameTooLongForItsLockRunsAndSaysSo) {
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
