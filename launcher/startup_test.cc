/*
 * Pins down what captureStartupContext leaves in a LaunchSettings: cleared option flags, the start
 * directory and the program's own path. The own path is compared with the /proc/self/exe link, and
 * with the argument-zero fallback when the link passed in cannot be read. The last test moves the
 * whole process into very long directories, so it has to return to where it began after each one.
 */
#include "launcher/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/test_support.h"

TEST(CaptureStartupContext, ClearsFlagsAndReadsOwnPath) {
  LaunchSettings settings;
  // Set beforehand, so the checks below pass only if the call itself resets them.
  settings.extractDirGiven = settings.extractOnly = settings.helpRequested = true;
  settings.versionRequested = settings.queryMode = settings.noExtractList = true;
  settings.deviceArg = "-d 3";
  ASSERT_EQ(captureStartupContext(settings, "whatever"), Outcome::kOk);
  EXPECT_FALSE(settings.extractDirGiven || settings.extractOnly || settings.helpRequested ||
               settings.versionRequested || settings.queryMode || settings.noExtractList);
  EXPECT_EQ(settings.deviceArg, "");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(settings.startDir, cwd);
  // readlink writes no terminating NUL; the zeroed array and the size less one supply it.
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(settings.selfPath, self);
}

TEST(CaptureStartupContext, FallsBackToArgumentZeroWhenTheLinkIsUnreadable) {
  LaunchSettings settings;
  ASSERT_EQ(captureStartupContext(settings, "bin/tool", "/nonexistent/link"), Outcome::kOk);
  EXPECT_EQ(settings.selfPath, settings.startDir + "/bin/tool");
  ASSERT_EQ(captureStartupContext(settings, "/usr/local/bin/tool", "/nonexistent/link"),
            Outcome::kOk);
  EXPECT_EQ(settings.selfPath, "/usr/local/bin/tool");
  ASSERT_EQ(captureStartupContext(settings, "./tool", "/nonexistent/link"), Outcome::kOk);
  // The relative argument is joined as it stands, its "./" kept.
  EXPECT_EQ(settings.selfPath, settings.startDir + "/./tool");
}

namespace {

// Enters a directory whose absolute path is exactly `length` bytes, below base.
std::string enterDirectoryOfLength(const std::string& base, size_t length) {
  std::string path = base;
  EXPECT_EQ(chdir(base.c_str()), 0);
  while (path.size() < length) {
    size_t remaining = length - path.size();  // a slash and a component
    // A step of 200 takes 201 bytes with its slash, so more than 256 remaining leaves at least 56
    // and never a lone slash. 993 remaining gives four parts of 200, then 189 is left for one of
    // 188.
    size_t part = remaining > 256 ? 200 : remaining - 1;
    std::string component(part, 'd');
    EXPECT_EQ(mkdir(component.c_str(), 0700), 0);
    EXPECT_EQ(chdir(component.c_str()), 0);
    path += "/" + component;
  }
  return path;
}

}  // namespace

TEST(CaptureStartupContext, StartDirectoryOf1023BytesWorksAnd1024Fails) {
  ScopedTempDir temp;
  // Held open so that fchdir can return without going through the long path.
  int saved = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(saved, 0);
  for (size_t length : {size_t{1023}, size_t{1024}}) {
    std::string base = temp / std::to_string(length);
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    std::string path = enterDirectoryOfLength(base, length);
    ASSERT_EQ(path.size(), length);
    LaunchSettings settings;
    testing::internal::CaptureStderr();
    const Outcome result = captureStartupContext(settings, "tool");
    std::string err = testing::internal::GetCapturedStderr();
    if (length == 1023) {
      EXPECT_EQ(result, Outcome::kOk);
      EXPECT_EQ(settings.startDir, path);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(result, Outcome::kFailed);
      EXPECT_EQ(err, "-E- Failed to get CWD.");
    }
    ASSERT_EQ(fchdir(saved), 0);
  }
  close(saved);
}
