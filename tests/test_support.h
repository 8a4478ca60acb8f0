// Shared fixtures: temporary directories, files, child processes, and paths
// of the programs under test.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

// A fresh directory under /tmp, removed with everything in it.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& contents, mode_t mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// Creates the directory and its missing parents.
void makeDirs(const std::string& path);
mode_t modeOf(const std::string& path);  // permission bits, links not followed
std::string sha256Of(const std::string& path);

struct ProcessResult {
  int status = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string cwd;                                        // empty: inherit
  std::optional<std::string> argv0;                       // default: argv[0]
  std::map<std::string, std::optional<std::string>> env;  // nullopt unsets
  std::string input;                                      // standard input
  bool mergeStreams = false;  // standard error into `out`, as a terminal or a log has them
};

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
// Runs a shell command line; for tool set-up in tests.
ProcessResult runShell(const std::string& command, const std::string& cwd = "");

// Gives this process a /tmp of its own: a tmpfs in a private mount
// namespace (a user namespace too when not root). Called once, at start.
void enterPrivateTmp();
// Empty when /tmp is private; else why it is not.
const std::string& privateTmpProblem();
// Tests that run bundles check for leftovers in /tmp: they need it private.
#define REQUIRE_PRIVATE_TMP()                                              \
  do {                                                                     \
    if (!privateTmpProblem().empty()) GTEST_SKIP() << privateTmpProblem(); \
  } while (0)

// Names of /tmp/sfxter_* directories that exist now.
std::vector<std::string> workRootsInTmp();

// The launcher's help banner with its extract-only lines, byte for byte.
extern const char kFullHelpBanner[];

std::string stubPath();
std::string generatorPath();
std::string sourcePath(const std::string& relative);

// Builds a bundle from `dir` with the generator; fails the test on error.
void makeBundle(const std::string& dir, const std::string& commandTemplate, const std::string& out,
                const std::optional<std::string>& extraTool = std::nullopt);
