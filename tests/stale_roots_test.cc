// The work roots that killed runs leave: a later run's sweep takes them
// once nothing uses them, and never one that is in use, marked locked, a
// mount, or another namespace's namesake.
#include "tests/run_fixture.h"

class StaleRoots : public RunFixture {};

// A stub killed by SIGKILL (timeout -s KILL, the OOM killer) leaves its
// work root. A later run of the same user removes it once nothing uses it
// any more (the command lives on after the stub), and never touches roots
// without the marker, another user's, or a link.
TEST_F(StaleRoots, WorkRootsOfKilledRunsGoOnceNothingUsesThem) {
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
    // Another user's folder with a marker of ours in it is theirs all the same.
    makeDirs("/tmp/sfxter_theirs");
    writeFile("/tmp/sfxter_theirs/.qzv-sfx-run", "");
    ASSERT_EQ(chown("/tmp/sfxter_theirs", 65534, 65534), 0);
  }
  EXPECT_EQ(runProcess({kit, "quiet"}, options()).status, 0);
  EXPECT_FALSE(exists(root)) << "the killed run's root stays";
  EXPECT_TRUE(exists("/tmp/sfxter_nomark/kit-dir"));
  EXPECT_TRUE(exists(temp_ / "elsewhere/.qzv-sfx-run"));
  if (asRoot) {
    EXPECT_TRUE(exists("/tmp/sfxter_others/.qzv-sfx-run"));
    EXPECT_TRUE(exists("/tmp/sfxter_theirs/.qzv-sfx-run"));
  }
  runShell("rm -rf /tmp/sfxter_nomark /tmp/sfxter_linked /tmp/sfxter_others /tmp/sfxter_theirs");
  expectNothingLeft();
}

// Marked roots whose lock is free but that are still used: one that is a
// mount point (its files are another file system's), one from which a
// program runs (its cwd and files elsewhere), one holding a library a
// process has mapped. The sweep of a later run keeps them all.
// A live run's root stays while its marker is locked, even for a sweeping
// run that cannot see the run's processes (a PID namespace of its own,
// sharing /tmp): the lock alone keeps it.
TEST_F(StaleRoots, TheSweepKeepsARootWhoseMarkerIsLocked) {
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

TEST_F(StaleRoots, TheSweepKeepsRootsThatAreMountsOrThatProgramsRunFrom) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  const std::string kit = bundle();
  auto markedRoot = [](const std::string& root) {
    makeDirs(root);
    chmod(root.c_str(), 0700);
    writeFile(root + "/.qzv-sfx-run", "");
  };
  // Names of this run's own: the sweep reads every process's folders in
  // /proc, which shows a suite beside this one (its /tmp another tmpfs)
  // working in a root of the same name.
  auto freshName = [] {
    char name[] = "/tmp/sfxter_XXXXXX";
    EXPECT_NE(mkdtemp(name), nullptr);
    return std::string(name);
  };
  const std::string mounted = freshName(), running = freshName(), mapped = freshName(),
                    working = freshName(), holding = freshName();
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
  // A process that holds only a file open in a root: its cwd, program and
  // maps are elsewhere.
  markedRoot(holding);
  writeFile(holding + "/log", "");
  RunningProcess holder = startProcess(
      {"sh", "-c", "exec 3>>\"$0\"; cd /; echo ready; exec sleep 60 3>&3", holding + "/log"},
      elsewhere);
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
  ASSERT_TRUE(waitUntil([&] {
    char target[4096];
    const std::string fd = "/proc/" + std::to_string(holder.pid) + "/fd/3";
    const ssize_t n = readlink(fd.c_str(), target, sizeof target);
    return n > 0 && std::string(target, static_cast<size_t>(n)) == holding + "/log" &&
           readFile("/proc/" + std::to_string(holder.pid) + "/comm") == "sleep\n";
  }));
  EXPECT_EQ(runProcess({kit, "quiet"}, options()).status, 0);
  EXPECT_EQ(readFile(mounted + "/data"), "the mount's");
  EXPECT_TRUE(exists(running + "/sleep"));
  EXPECT_TRUE(exists(holding + "/log")) << "a root a process holds a file open in went";
  EXPECT_TRUE(exists(mapped + "/lib.so"));
  EXPECT_TRUE(exists(working + "/kit-dir"));
  for (RunningProcess* p : {&program, &mapper, &worker, &holder}) {
    kill(p->pid, SIGKILL);
    finishProcess(*p);
  }
  // Unused now, the three that are no mounts go.
  EXPECT_EQ(runProcess({kit, "quiet"}, options()).status, 0);
  EXPECT_FALSE(exists(running));
  EXPECT_FALSE(exists(mapped));
  EXPECT_FALSE(exists(working));
  EXPECT_FALSE(exists(holding));
  EXPECT_EQ(readFile(mounted + "/data"), "the mount's");
  ASSERT_EQ(umount(mounted.c_str()), 0);
  runShell("rm -rf " + mounted);
  expectNothingLeft();
}

// Another user, in a user and mount namespace of their own, lays a tmpfs
// over /tmp, makes a folder of an abandoned root's name there and works in
// it: the text of its working directory names the root, its file does not,
// and the sweep takes the root all the same.
TEST_F(StaleRoots, ANamesakeInAnotherNamespacePinsNoRoot) {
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

// A command that leaves a mount in its tree: removal never enters it, so
// the tree stays, and a note says so and why.
TEST_F(StaleRoots, ATreeWithAMountLeftInItStaysAndANoteSaysWhy) {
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
