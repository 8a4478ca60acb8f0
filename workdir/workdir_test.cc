/*
 * Runs the path helpers, the directory maker, the tree removal and the environment setter against
 * the real system. The tests that touch the disk each build a tree in a temporary directory of
 * their own, make the call, then check both what went and what had to stay. Some change state of
 * the whole process or machine (working directory, descriptor limit, environment, mounts) and put
 * it back before they end, since later tests share it. Those that mount something need root and a
 * private /tmp, and skip themselves otherwise.
 */
#include "workdir/workdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tests/test_support.h"

TEST(MakeAbsolute, LeavesAbsoluteAndEmptyPathsAlone) {
  EXPECT_EQ(makeAbsolute(""), "");
  // The ".." has to survive: an absolute path is not even normalised.
  EXPECT_EQ(makeAbsolute("/a/../b"), "/a/../b");
}

TEST(FileMode, FollowsLinksAndReportsErrno) {
  ScopedTempDir temp;
  makeDirs(temp / "dir");
  ASSERT_EQ(symlink((temp / "dir").c_str(), (temp / "link").c_str()), 0);
  ASSERT_EQ(symlink((temp / "missing").c_str(), (temp / "dangling").c_str()), 0);
  // Zero carries no file type bits, so a failed lookup fails the expectation instead of reading an
  // empty optional.
  EXPECT_TRUE(S_ISDIR(fileMode(temp / "link").value_or(0)));
  for (const char* name : {"missing", "dangling"}) {
    // Cleared on each round, or the ENOENT of the round before could pass for this one's. The
    // dangling link itself exists; following it to its absent target gives the error.
    errno = 0;
    EXPECT_EQ(fileMode(temp / name), std::nullopt) << name;
    EXPECT_EQ(errno, ENOENT) << name;
  }
}

TEST(CreateFreshDirectory, ReplacesWhateverStandsThere) {
  ScopedTempDir temp;
  makeDirs(temp / "tree/a/b");
  writeFile(temp / "tree/a/b/f", "data");
  writeFile(temp / "file", "data");

  EXPECT_EQ(createFreshDirectory(temp / "tree"), kDone);
  EXPECT_FALSE(exists(temp / "tree/a"));
  EXPECT_TRUE(S_ISDIR(fileMode(temp / "tree").value_or(0)));

  EXPECT_EQ(createFreshDirectory(temp / "file"), kDone);
  EXPECT_TRUE(S_ISDIR(fileMode(temp / "file").value_or(0)));

  // Only the last component is made: with the parent absent the call fails and must not leave a
  // parent behind.
  EXPECT_EQ(createFreshDirectory(temp / "missing/child"), failedWith(ENOENT));
  EXPECT_FALSE(exists(temp / "missing"));
}

TEST(RemoveTree, RemovesExactlyThePathWithoutShellMeaning) {
  ScopedTempDir temp;
  // Each name holds something a shell or an option parser would act on. Expanded as a pattern,
  // "star*" would also match "star*-sibling", which the sibling check would catch.
  for (const std::string name : {"with space", "quote\"'s", "semi;colon", "-leading", "star*"}) {
    makeDirs(temp / name + "/sub");
    writeFile(temp / name + "/sub/f", "x");
    writeFile(temp / (name + "-sibling"), "keep");
    removeTree(temp / name);
    EXPECT_FALSE(exists(temp / name)) << name;
    EXPECT_TRUE(exists(temp / (name + "-sibling"))) << name;
  }
  // A relative path that begins with "-" is not taken as an option.
  int saved = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(chdir(temp.path().c_str()), 0);
  makeDirs("-rf");
  removeTree("-rf");
  EXPECT_FALSE(exists(temp / "-rf"));
  // The working directory belongs to the process; without this, later tests would run inside this
  // temporary directory.
  ASSERT_EQ(fchdir(saved), 0);
  close(saved);
}

TEST(RemoveTree, NeverFollowsSymbolicLinks) {
  ScopedTempDir temp;
  makeDirs(temp / "outside");
  writeFile(temp / "outside/precious", "keep");
  makeDirs(temp / "tree/sub");
  ASSERT_EQ(symlink((temp / "outside").c_str(), (temp / "tree/sub/link").c_str()), 0);
  // One link is met while walking a tree, the other is itself the path handed over; in both cases
  // only the link may go.
  ASSERT_EQ(symlink((temp / "outside").c_str(), (temp / "toplink").c_str()), 0);

  removeTree(temp / "tree");
  removeTree(temp / "toplink");
  EXPECT_FALSE(exists(temp / "tree"));
  EXPECT_FALSE(exists(temp / "toplink"));
  EXPECT_EQ(readFile(temp / "outside/precious"), "keep");
}

TEST(RemoveTree, RemovesReadOnlyDirectoriesAndIgnoresMissingPaths) {
  ScopedTempDir temp;
  makeDirs(temp / "tree/ro/deeper");
  writeFile(temp / "tree/ro/deeper/f", "x");
  // The inner mode is set first, because once "ro" has mode 0 an ordinary user can no longer reach
  // "deeper". Mode 0500 forbids unlinking f, and mode 0 forbids even listing "ro".
  chmod((temp / "tree/ro/deeper").c_str(), 0500);
  chmod((temp / "tree/ro").c_str(), 0);
  removeTree(temp / "tree");
  EXPECT_FALSE(exists(temp / "tree"));
  removeTree(temp / "missing");
}

TEST(RemoveTree, ADirectoryOfMoreNamesThanOneReadHoldsGoesWhole) {
  // Some 200 KiB of directory entries, read in several pieces: in the top
  // directory and in one below it.
  ScopedTempDir temp;
  for (const char* folder : {"tree", "tree/sub"}) {
    makeDirs(temp / folder);
    int fd = open((temp / folder).c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 3000; ++i) {
      // The prefix has 39 characters, so with one to four digits a Linux directory record rounds
      // up to 64 bytes: 3000 of them make 192,000 bytes per folder.
      const std::string name = "a-file-name-long-enough-to-fill-a-read-" + std::to_string(i);
      close(openat(fd, name.c_str(), O_WRONLY | O_CREAT, 0644));
    }
    close(fd);
  }
  removeTree(temp / "tree");
  EXPECT_FALSE(exists(temp / "tree"));
}

TEST(RemoveTree, RefusesRootAndTheEmptyPath) {
  // Only the predicate is asked; removeTree is not called with "/", so a wrong answer here costs
  // nothing but a failed test.
  EXPECT_TRUE(removalIsRefused("/"));
  EXPECT_TRUE(removalIsRefused(""));
  for (const char* path : {"/tmp", "x", "/tmp/sfxter_abcdef"}) {
    EXPECT_FALSE(removalIsRefused(path)) << path;
  }
}

TEST(ExportVariable, SetsAndReplaces) {
  EXPECT_EQ(exportVariable("SFX_TEST_VARIABLE", "one"), kDone);
  EXPECT_EQ(exportVariable("SFX_TEST_VARIABLE", "two"), kDone);
  EXPECT_STREQ(getenv("SFX_TEST_VARIABLE"), "two");
  // setenv rejects a name containing "=" with EINVAL, which has to come through as the failure's
  // errno.
  EXPECT_EQ(exportVariable("BAD=NAME", "x"), failedWith(EINVAL));
  unsetenv("SFX_TEST_VARIABLE");
}

namespace {

// A chain of `depth` directories below `root`, each with a file and an
// empty directory beside the next level; the deepest path.
std::string makeDeepTree(const std::string& root, int depth) {
  // Each level is made relative to its parent's descriptor, so the depth is not bound by the
  // longest path the kernel accepts. No more than two of these directories are open at once.
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  std::string path = root;
  for (int i = 0; i < depth; ++i) {
    EXPECT_EQ(mkdirat(fd, "d", 0755), 0);
    EXPECT_EQ(mkdirat(fd, "empty", 0755), 0);
    close(openat(fd, "file", O_WRONLY | O_CREAT, 0644));
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    path += "/d";
  }
  close(fd);
  return path;
}

}  // namespace

TEST(RemoveTree, AnyDepthWithAFewDescriptors) {
  // Deeper than PATH_MAX allows to name, with 16 descriptors in all.
  ScopedTempDir temp;
  makeDirs(temp / "tree");
  // The deepest path gains 2 characters a level, 6000 here against a PATH_MAX of 4096 on Linux, so
  // it is not used.
  makeDeepTree(temp / "tree", 3000);
  struct rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  // Only the soft limit drops; with the hard one untouched, even an unprivileged process may raise
  // it again.
  struct rlimit few = {16, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  removeTree(temp / "tree");
  // Restored before the expectation, so that a failure does not leave later tests with 16
  // descriptors.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(exists(temp / "tree"));
}

TEST(RemoveTree, ABindMountOfTheSameFileSystemIsNeverEntered) {
  // The device is the same on both sides of a bind mount: only the mount
  // tells that the folder below is someone else's.
  if (geteuid() != 0 || !privateTmpProblem().empty())
    GTEST_SKIP() << "needs root in a private /tmp";
  ScopedTempDir temp;
  makeDirs(temp / "elsewhere/keep");
  writeFile(temp / "elsewhere/keep/file", "not the run's");
  makeDirs(temp / "tree/sub/mnt");
  writeFile(temp / "tree/sub/file", "the run's");
  ASSERT_EQ(mount((temp / "elsewhere").c_str(), (temp / "tree/sub/mnt").c_str(), nullptr, MS_BIND,
                  nullptr),
            0);
  removeTree(temp / "tree");
  EXPECT_EQ(readFile(temp / "elsewhere/keep/file"), "not the run's");
  EXPECT_FALSE(exists(temp / "tree/sub/file"));
  // A mount point cannot be removed while mounted, so it and the folders above it stay, though the
  // file beside it goes.
  EXPECT_TRUE(exists(temp / "tree/sub/mnt"));
  umount((temp / "tree/sub/mnt").c_str());
  removeTree(temp / "tree");
  EXPECT_FALSE(exists(temp / "tree"));
}

TEST(RemoveTree, FewFoldersAtTheTopAreEnteredAndAMountAmongThePackagesIsNotRemoved) {
  // A tool's shape: lib/ and node_modules/ at the top, many packages below
  // (each handed to a remover), one of them a bind mount.
  if (geteuid() != 0 || !privateTmpProblem().empty())
    GTEST_SKIP() << "needs root in a private /tmp";
  ScopedTempDir temp;
  makeDirs(temp / "elsewhere");
  writeFile(temp / "elsewhere/keep", "not the run's");
  makeDirs(temp / "tree/lib");
  writeFile(temp / "tree/run.sh", "x");
  writeFile(temp / "tree/lib/libtool.so", "x");
  for (int i = 0; i < 12; ++i) {
    const std::string package = temp / ("tree/node_modules/pkg" + std::to_string(i));
    makeDirs(package + "/lib/deep");
    // Package 7 gets no files: the mount covers the folder, and its own lib/deep reappears only
    // after the umount, for the second removal to take.
    if (i == 7) continue;
    writeFile(package + "/index.js", "x");
    writeFile(package + "/lib/deep/file.js", "x");
  }
  const std::string mounted = temp / "tree/node_modules/pkg7";
  ASSERT_EQ(mount((temp / "elsewhere").c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr), 0);
  removeTree(temp / "tree");
  EXPECT_EQ(readFile(temp / "elsewhere/keep"), "not the run's");
  EXPECT_FALSE(exists(temp / "tree/run.sh"));  // the files above the packages too
  EXPECT_FALSE(exists(temp / "tree/lib"));
  EXPECT_FALSE(exists(temp / "tree/node_modules/pkg0"));
  EXPECT_FALSE(exists(temp / "tree/node_modules/pkg11"));
  // Seen through the mount point, which shows that the mount is still in place and not merely that
  // its source survived.
  EXPECT_TRUE(exists(mounted + "/keep"));
  umount(mounted.c_str());
  removeTree(temp / "tree");
  EXPECT_FALSE(exists(temp / "tree"));
}

TEST(RemoveTree, WhatCannotGoStaysAndTheRestGoesInLinearTime) {
  // A file system mounted at the bottom cannot be removed and is never
  // entered. Each level above it then cannot go either; a removal that scans
  // again on every level would take 2^40 scans here.
  if (geteuid() != 0 || !privateTmpProblem().empty())
    GTEST_SKIP() << "needs root in a private /tmp";
  ScopedTempDir temp;
  makeDirs(temp / "tree");
  std::string bottom = makeDeepTree(temp / "tree", 40);
  ASSERT_EQ(mount("tmpfs", bottom.c_str(), "tmpfs", 0, nullptr), 0);
  // Written after the mount, so the file lives in the tmpfs and vanishes with it at the umount.
  writeFile(bottom + "/inside", "another file system");
  removeTree(temp / "tree");
  EXPECT_EQ(readFile(bottom + "/inside"), "another file system");
  EXPECT_FALSE(exists(temp / "tree/file"));
  EXPECT_FALSE(exists(temp / "tree/empty"));
  // Siblings of the chain go at the lower levels too, even though each "d" on the way to the mount
  // has to stay.
  EXPECT_FALSE(exists(temp / "tree/d/d/file"));
  umount(bottom.c_str());
  removeTree(temp / "tree");
  EXPECT_FALSE(exists(temp / "tree"));
}
