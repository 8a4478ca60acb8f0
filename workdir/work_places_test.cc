/*
 * Runs the choice of a work root against the real file system, once for a temporary root and twice
 * for a directory named in the settings. The first test needs a /tmp that is writable, allows
 * execution and has a little room, or another place is chosen.
 */
#include "workdir/work_places.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/test_support.h"
#include "workdir/workdir.h"

TEST(CreateTempWorkRoot, MakesPrivateDirectoryUnderTmp) {
  std::string tempBase, workRoot;
  PlaceSearch search;
  ASSERT_EQ(createTempWorkRoot(RoomNeeded{}, search, tempBase, workRoot), Outcome::kOk);
  EXPECT_EQ(tempBase, "/tmp");
  // "/tmp/" is 5 characters, "sfxter_" 7 and the random part 6, which makes 18.
  EXPECT_EQ(workRoot.size(), 18u);
  EXPECT_EQ(workRoot.rfind("/tmp/sfxter_", 0), 0u);
  EXPECT_EQ(modeOf(workRoot), 0700u);
  removeTree(workRoot);
  EXPECT_FALSE(exists(workRoot));
}

TEST(ChooseWorkRoot, NamedDirectory) {
  ScopedTempDir temp;
  makeDirs(temp / "out");
  writeFile(temp / "file", "x");
  ASSERT_EQ(symlink((temp / "out").c_str(), (temp / "link").c_str()), 0);

  const struct {
    std::string dir;
    Outcome result;
    std::string err;
  } kCases[] = {
      {temp / "out", Outcome::kOk, ""},
      {temp / "link", Outcome::kOk, ""},
      {temp / "missing", Outcome::kFailed,
       "-E- Failed to access directory " + (temp / "missing") + ": No such file or directory\n"},
      {temp / "file", Outcome::kFailed, "-E- " + (temp / "file") + " is not a directory\n"},
  };
  for (const auto& c : kCases) {
    LaunchSettings settings;
    settings.extractDirGiven = true;
    settings.extractDir = c.dir;
    std::string tempBase, workRoot;
    PlaceSearch search;
    // Captured for the good cases too: they must print nothing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(chooseWorkRoot(settings, RoomNeeded{}, search, tempBase, workRoot), c.result)
        << c.dir;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    // The link comes back as typed, not resolved, and a failure leaves both strings empty.
    EXPECT_EQ(workRoot, c.result == Outcome::kOk ? c.dir : "");
    EXPECT_EQ(tempBase, c.result == Outcome::kOk ? c.dir : "");
  }
  EXPECT_FALSE(exists(temp / "missing"));
}

TEST(ChooseWorkRoot, RelativeDirectoryStaysRelativeInTempBase) {
  ScopedTempDir temp;
  makeDirs(temp / "out");
  // The working directory belongs to the whole process, so it is kept open here and restored for
  // the tests that follow.
  int saved = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(chdir(temp.path().c_str()), 0);
  LaunchSettings settings;
  settings.extractDirGiven = true;
  settings.extractDir = "out";
  std::string tempBase, workRoot;
  PlaceSearch search;
  EXPECT_EQ(chooseWorkRoot(settings, RoomNeeded{}, search, tempBase, workRoot), Outcome::kOk);
  EXPECT_EQ(tempBase, "out");
  // Resolved as makeAbsolute does it, so links on the way to the temporary folder cannot make the
  // two differ.
  char* real = realpath((temp / "out").c_str(), nullptr);
  EXPECT_EQ(makeAbsolute(workRoot), real);
  free(real);
  // A path that realpath cannot resolve comes back unchanged.
  EXPECT_EQ(makeAbsolute("no-such-dir"), "no-such-dir");
  ASSERT_EQ(fchdir(saved), 0);
  close(saved);
}
