// The places a run works in, as an attacker and as root's unlucky neighbour
// would set them: folders others may write or own on the way to a named
// work root, another user's tree at the extraction directory's name, and a
// folder of links swapped in while a run prepares. `nobody` is the other
// user; uid 4242, with no name, a user whose run is attacked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/test_support.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kUser = 4242;

class Places : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_TMP();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    chmod(temp_.path().c_str(), 0755);
    makeDirs(temp_ / "kit/bin");
    writeFile(temp_ / "kit/bin/cmd.sh", "#!/bin/sh\necho \"ran in $PWD\"\n", 0755);
    kit_ = temp_ / "kit.run";
    makeBundle(temp_ / "kit", "bin/cmd.sh", kit_);
  }

  // A folder below the test's, with its owner and mode.
  std::string folder(const std::string& name, uid_t owner, mode_t mode) const {
    const std::string path = temp_ / name;
    makeDirs(path);
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  ProcessResult run(const std::vector<std::string>& args, const std::string& cwd = "",
                    const ProcessOptions& base = {}) const {
    std::vector<std::string> argv = {kit_};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options = base;
    options.cwd = cwd.empty() ? temp_.path() : cwd;
    return runProcess(argv, options);
  }

  static std::vector<std::string> asUser(uid_t uid, std::vector<std::string> argv) {
    const std::string id = std::to_string(uid);
    argv.insert(argv.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    return argv;
  }

  ScopedTempDir temp_;
  std::string kit_;
};

}  // namespace

// Root names a work root: every folder on the way to it must be root's, and
// none writable by others but a sticky one in which the next name is
// root's. Anything else is refused before anything is made there.
TEST_F(Places, RootWorksOnlyWhereNoOtherUserCanChangeTheWay) {
  const std::string shared = folder("shared", 0, 0777);
  const std::string group = folder("group", 0, 02775);
  const std::string theirs = folder("theirs", kNobody, 0755);
  const std::string below = folder("theirs/below", 0, 0755);
  const std::string mine = folder("mine", 0, 0755);
  ASSERT_EQ(symlink(mine.c_str(), "/tmp/their-link"), 0);
  ASSERT_EQ(lchown("/tmp/their-link", kNobody, kNobody), 0);
  ASSERT_EQ(symlink(mine.c_str(), "/tmp/root-link"), 0);
  const struct {
    std::string dir, cwd;
    std::string problem;  // empty: the run goes on
  } kCases[] = {
      {shared, "", shared + " may be written by its group or others"},
      {group, "", group + " may be written by its group or others"},
      {theirs, "", theirs + " belongs to another user"},
      {below, "", theirs + " belongs to another user"},
      {"below", theirs, theirs + " belongs to another user"},
      {"/tmp/their-link", "", "the link /tmp/their-link belongs to another user"},
      {mine, "", ""},
      {"mine", temp_.path(), ""},
      {"/tmp/root-link", "", ""},
      {"/tmp", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dir);
    ProcessResult r = run({"--sfx-extract-dir", c.dir}, c.cwd);
    if (c.problem.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_EQ(r.status, 252);
    EXPECT_EQ(r.err, "-E- The directory " + c.dir + " is not used: " + c.problem +
                         "; root unpacks and runs only where no other user can change the way "
                         "to it\n");
    EXPECT_EQ(r.out, "");
    const std::string path = c.dir[0] == '/' ? c.dir : c.cwd + "/" + c.dir;
    EXPECT_FALSE(exists(path + "/kit-dir"));
    EXPECT_FALSE(exists(path + "/archive.zip"));
  }
}

// Another user's tree at the extraction directory's name is theirs: the run
// refuses it and leaves it as it is, for root and for a user alike.
TEST_F(Places, AnotherUsersTreeAtTheNameIsLeftAlone) {
  for (const bool asRoot : {true, false}) {
    SCOPED_TRACE(asRoot ? "root" : "a user");
    const std::string dir = folder(asRoot ? "root-dir" : "user-dir", 0, asRoot ? 0755 : 0777);
    makeDirs(dir + "/kit-dir/sub");
    writeFile(dir + "/kit-dir/sub/theirs.txt", "keep");
    ASSERT_EQ(runShell("chown -R 65534:65534 '" + dir + "/kit-dir'").status, 0);
    // The user's run starts in a folder of the test, which the user may
    // enter: it must return there at the end.
    ProcessOptions options;
    options.cwd = temp_.path();
    ProcessResult r = asRoot ? run({"--sfx-extract-dir", dir})
                             : runProcess(asUser(kUser, {kit_, "--sfx-extract-dir", dir}), options);
    EXPECT_EQ(r.status, 252);
    EXPECT_EQ(r.err, "-E- Failed to create directory " + dir +
                         "/kit-dir: it exists and belongs to another user\n");
    EXPECT_EQ(readFile(dir + "/kit-dir/sub/theirs.txt"), "keep");
    EXPECT_FALSE(exists(dir + "/archive.zip"));
  }
}

// A user's run in a folder others may write: once it has made its
// extraction directory, the other user swaps it for a folder whose
// command is a link to a file of the user's. Everything of the run is
// written through the directory it made, so the file is never written;
// the swapped-in folder is not the run's, and is left alone.
TEST_F(Places, NothingIsWrittenThroughAFolderSwappedInWhileARunPrepares) {
  // The other user's own folder, which all may write.
  const std::string dir = folder("shared", kNobody, 0777);
  const std::string precious = temp_ / "precious";
  writeFile(precious, "the user's own\n", 0644);
  ASSERT_EQ(chown(precious.c_str(), kUser, kUser), 0);
  makeBundle(temp_ / "kit", "bin/cmd.sh", kit_, std::nullopt, hookedStubPath());
  ProcessOptions options;
  options.cwd = temp_.path();
  auto [stub, hold] = startHeld(asUser(kUser, {kit_, "--sfx-extract-dir", dir}),
                                "extraction-dir-made", temp_ / "hold", options);
  // The stub waits at the step, its extraction directory made.
  ASSERT_GE(hold, 0);
  fflush(nullptr);
  const pid_t attacker = fork();
  if (attacker == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
    if (rename((dir + "/kit-dir").c_str(), (dir + "/moved").c_str()) != 0) _exit(2);
    if (mkdir((dir + "/kit-dir").c_str(), 0777) != 0) _exit(3);
    if (mkdir((dir + "/kit-dir/bin").c_str(), 0777) != 0) _exit(4);
    if (symlink(precious.c_str(), (dir + "/kit-dir/bin/cmd.sh").c_str()) != 0) _exit(5);
    _exit(0);
  }
  int attackStatus = -1;
  waitpid(attacker, &attackStatus, 0);
  close(hold);
  ProcessResult r = finishProcess(stub);
  ASSERT_EQ(attackStatus, 0);
  EXPECT_EQ(readFile(precious), "the user's own\n");
  EXPECT_EQ(modeOf(precious) & 0777, 0644u);
  // The run's own tree was unpacked where it went, and emptied at its end.
  EXPECT_TRUE(exists(dir + "/moved"));
  EXPECT_FALSE(exists(dir + "/moved/bin"));
  // What was swapped in stays, and the run says it is not its own.
  EXPECT_TRUE(exists(dir + "/kit-dir/bin/cmd.sh"));
  EXPECT_NE(r.err.find("-I- " + dir +
                       "/kit-dir is not the directory this run made: it is left "
                       "alone\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(exists(dir + "/archive.zip"));
}

// Another user's lock file in a shared folder, held: a run would wait for
// as long as that user holds it. It is refused at once, as another user's
// extraction directory is.
TEST_F(Places, AnotherUsersLockIsRefusedNotWaitedOn) {
  const std::string dir = folder("shared", 0, 01777);
  const std::string lock = dir + "/.kit-dir.lock";
  fflush(nullptr);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
    const int fd = open(lock.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(2);
    if (write(ready[1], "y", 1) != 1) _exit(3);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  RunningProcess stub = startProcess({kit_, "--sfx-extract-dir", dir}, {.cwd = temp_.path()});
  const bool ended = waitUntil([&] { return processGone(stub.pid); });
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ProcessResult r = finishProcess(stub);
  EXPECT_TRUE(ended) << "the run waited on another user's lock";
  EXPECT_EQ(r.status, 252);
  EXPECT_EQ(r.err, "-E- Failed to lock " + dir + "/kit-dir: its lock " + lock +
                       " belongs to another user\n");
  EXPECT_FALSE(exists(dir + "/kit-dir"));
}

// Under umask 000 another user of a shared folder could make folders in a
// fresh extraction directory while it is filled, and so decide where its
// files land. It is the run's alone (0700) until its tree is whole, then
// gets the mode a fresh directory gets.
TEST_F(Places, AFreshTreeIsNoOneElsesUntilItIsWhole) {
  const std::string dir = folder("shared", 0, 01777);
  makeBundle(temp_ / "kit", "bin/cmd.sh", kit_, std::nullopt, hookedStubPath());
  ProcessOptions options;
  options.cwd = temp_.path();
  const mode_t saved = umask(0);
  auto [stub, hold] = startHeld({kit_, "--sfx-extract-dir", dir, "--sfx-extract-only"},
                                "extraction-dir-made", temp_ / "hold", options);
  umask(saved);
  ASSERT_GE(hold, 0);
  const mode_t whileFilled = modeOf(dir + "/kit-dir");
  fflush(nullptr);
  const pid_t other = fork();
  if (other == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
    _exit(mkdir((dir + "/kit-dir/bin").c_str(), 0777) == 0 ? 2 : 0);
  }
  int made = -1;
  waitpid(other, &made, 0);
  close(hold);
  ProcessResult r = finishProcess(stub);
  EXPECT_EQ(whileFilled & 0777, 0700u);
  EXPECT_EQ(made, 0) << "another user made a folder in the tree while it was filled";
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(modeOf(dir + "/kit-dir") & 0777, 0777u) << "as umask 000 makes a fresh directory";
  struct stat st;
  ASSERT_EQ(stat((dir + "/kit-dir/bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(readFile(dir + "/kit-dir/bin/cmd.sh"), readFile(temp_ / "kit/bin/cmd.sh"));
}

// Links planted in the extraction directory while the run is held after
// making it: one at a file entry's own path, one on the way of another
// entry. Nothing is written through either: the first entry is refused as
// going through a link, and the second's line names the link it met.
TEST_F(Places, LinksPlantedInTheExtractionDirectoryAreNeverWrittenThrough) {
  writeFile(temp_ / "kit/top.txt", "the bundle's top\n");
  makeDirs(temp_ / "kit/lib");
  writeFile(temp_ / "kit/lib/data.txt", "the bundle's data\n");
  makeBundle(temp_ / "kit", "bin/cmd.sh", kit_, std::nullopt, hookedStubPath());
  const std::string precious = temp_ / "precious";
  makeDirs(temp_ / "elsewhere");
  const struct {
    const char* planted;
    std::string target;
    const char* line;
  } kCases[] = {
      {"top.txt", precious, "Entry 'top.txt' goes through the symbolic link 'top.txt' in the tree"},
      {"lib", temp_ / "elsewhere",
       "Entry 'lib/data.txt' goes through the symbolic link 'lib' in the tree"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.planted);
    writeFile(precious, "the user's own\n", 0644);
    const std::string dir = folder(std::string("out-") + c.planted, 0, 0755);
    auto [stub, hold] =
        startHeld({kit_, "--sfx-extract-dir", dir}, "extraction-dir-made", temp_ / "hold");
    ASSERT_GE(hold, 0);
    ASSERT_EQ(symlink(c.target.c_str(), (dir + "/kit-dir/" + c.planted).c_str()), 0);
    close(hold);
    ProcessResult r = finishProcess(stub);
    EXPECT_EQ(r.status, 252);
    EXPECT_EQ(readFile(precious), "the user's own\n");
    EXPECT_FALSE(exists(temp_ / "elsewhere/data.txt"));
    EXPECT_NE(r.err.find(std::string(c.line) + ": it is not unpacked\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Not a directory"), std::string::npos) << r.err;
    unlink((temp_ / "hold").c_str());
  }
}
