#include "tests/test_support.h"

#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "workdir/workdir.h"

ScopedTempDir::ScopedTempDir() {
  char name[] = "/tmp/sfxtest_XXXXXX";
  if (mkdtemp(name) == nullptr) abort();
  path_ = name;
}

ScopedTempDir::~ScopedTempDir() { removeTree(path_); }

void writeFile(const std::string& path, const std::string& contents, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  close(fd);
  chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void makeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

std::string sha256Of(const std::string& path) {
  ProcessResult r = runProcess({"sha256sum", path});
  return r.out.substr(0, 64);
}

namespace {

std::string slurp(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  return text;
}

int anonymousFile() {
  char name[] = "/tmp/sfxtest_io_XXXXXX";
  int fd = mkstemp(name);
  unlink(name);
  return fd;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int outFd = anonymousFile();
  int errFd = anonymousFile();
  int inFd = anonymousFile();
  if (write(inFd, options.input.data(), options.input.size()) < 0) abort();
  lseek(inFd, 0, SEEK_SET);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(inFd, 0);
    dup2(outFd, 1);
    dup2(options.mergeStreams ? outFd : errFd, 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(125);
    for (const auto& [name, value] : options.env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::vector<char*> args;
    std::string argv0 = options.argv0.value_or(argv[0]);
    args.push_back(argv0.data());
    for (size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<char*>(argv[i].c_str()));
    args.push_back(nullptr);
    signal(SIGPIPE, SIG_DFL);
    execvp(argv[0].c_str(), args.data());
    _exit(127);
  }
  ProcessResult result;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  result.out = slurp(outFd);
  result.err = slurp(errFd);
  close(outFd);
  close(errFd);
  close(inFd);
  return result;
}

ProcessResult runShell(const std::string& command, const std::string& cwd) {
  ProcessOptions options;
  options.cwd = cwd;
  return runProcess({"/bin/sh", "-c", command}, options);
}

namespace {

std::string& problemText() {
  static std::string text = "/tmp is not private yet";
  return text;
}

bool writeText(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

}  // namespace

void enterPrivateTmp() {
  if (unshare(CLONE_NEWNS) != 0) {
    // Not root: a user namespace of our own holds the rights to mount.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !writeText("/proc/self/setgroups", "deny") ||
        !writeText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !writeText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      problemText() =
          std::string("no private /tmp here (mount namespace: ") + strerror(errno) + ")";
      return;
    }
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    problemText() = std::string("no private /tmp here (mount: ") + strerror(errno) + ")";
    return;
  }
  problemText().clear();
}

const std::string& privateTmpProblem() { return problemText(); }

std::vector<std::string> workRootsInTmp() {
  std::vector<std::string> roots;
  glob_t found = {};
  if (glob("/tmp/sfxter_*", GLOB_NOSORT, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) roots.push_back(found.gl_pathv[i]);
  }
  globfree(&found);
  return roots;
}

const char kFullHelpBanner[] =
    "\n"
    "SELF EXTRACTOR OPTIONS\n"
    "        --sfx-extract-dir <dir>       : Use <dir> for temporary files during execution\n"
    "        --sfx-extract-only            : Do not execute, only extract files to a location\n"
    "                                        specified through the --sfx-extract-dir option\n"
    "\n";

std::string stubPath() { return SFX_BUILD_DIR "/sfx_stub"; }
std::string generatorPath() { return SFX_BUILD_DIR "/qzv_fwsfx_gen"; }
std::string sourcePath(const std::string& relative) { return SFX_SOURCE_DIR "/" + relative; }

void makeBundle(const std::string& dir, const std::string& commandTemplate, const std::string& out,
                const std::optional<std::string>& extraTool) {
  std::vector<std::string> argv = {generatorPath(), "--stub",        stubPath(), "--dir", dir,
                                   "--cmd",         commandTemplate, "-o",       out};
  if (extraTool) {
    argv.push_back("--extra-tool");
    argv.push_back(*extraTool);
  }
  ProcessResult r = runProcess(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

namespace {

// In a private /tmp every work directory is one of ours: none may remain.
class NoLeftoverWorkRoots : public testing::Environment {
 public:
  void TearDown() override {
    if (!privateTmpProblem().empty()) return;
    for (const std::string& root : workRootsInTmp()) ADD_FAILURE() << "left behind: " << root;
  }
};

const testing::Environment* const kNoLeftovers =
    testing::AddGlobalTestEnvironment(new NoLeftoverWorkRoots);

}  // namespace
