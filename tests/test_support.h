// Shared fixtures: temporary directories, files, child processes, and paths
// of the programs under test.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// For a check in a death test's child, which ends it with 1 and says which
// check failed; it ends with 0 only when every check held.
#define CHECK_OR_EXIT(condition)                   \
  do {                                             \
    if (!(condition)) {                            \
      fprintf(stderr, "failed: %s\n", #condition); \
      exit(1);                                     \
    }                                              \
  } while (0)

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
  int signal = 0;   // the signal that ended the process, or 0
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string cwd;                                        // empty: inherit
  std::optional<std::string> argv0;                       // default: argv[0]
  std::map<std::string, std::optional<std::string>> env;  // nullopt unsets
  std::string input;                                      // standard input
  bool mergeStreams = false;        // standard error into `out`, as a terminal or a log has them
  bool newSession = false;          // setsid(): no controlling terminal
  bool closedStdout = false;        // standard output is a pipe whose reader has gone
  std::vector<int> ignoredSignals;  // ignored when the program starts, as by nohup or `&`
};

// A process started and not yet waited for; its output goes to files.
struct RunningProcess {
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
};
RunningProcess startProcess(const std::vector<std::string>& argv,
                            const ProcessOptions& options = {});
ProcessResult finishProcess(RunningProcess& running);

// The hooked stub (hookedStubPath()) run up to a step of SFX_STUB_HOLD, where
// it waits on the FIFO `fifo` (made here) until `hold` is closed. `hold` is
// -1 when the run ended, or did not come to the step in time, first.
struct HeldRun {
  RunningProcess process;
  int hold = -1;
};
HeldRun startHeld(const std::vector<std::string>& argv, const std::string& step,
                  const std::string& fifo, ProcessOptions options = {});

// A process run as a job-control shell runs a job: a session of its own with
// a pty as its controlling terminal, whose leader (standing in for the shell)
// puts the program in a process group of its own in the foreground. What a
// user at a terminal sees and types, Ctrl-C and Ctrl-Z included.
struct PtySession {
  pid_t pid = -1;     // the session leader, which ends as the program does
  pid_t jobPid = -1;  // the program
  int master = -1;
  std::string output;  // everything read so far (the terminal echoes input too)
  // Reads until the output holds `text`; false when it does not in time.
  bool expect(const std::string& text, int timeoutMs = 20000);
  void send(const std::string& bytes);
};
PtySession startInPty(const std::vector<std::string>& argv, const ProcessOptions& options = {});
// Reads what is left and waits; `out` is all the terminal showed.
ProcessResult finishPty(PtySession& session);
// The rows a terminal shows after `bytes`: a carriage return goes back to
// the start of the row, a line end to the next; trailing blanks are not seen.
std::vector<std::string> screenOf(const std::string& bytes);

// The process-wide tool lists (launcher/launch_settings.h), empty from the
// making of this to its end: a test that fills them leaves nothing behind.
struct FreshToolLists {
  FreshToolLists();
  ~FreshToolLists();
  FreshToolLists(const FreshToolLists&) = delete;
  FreshToolLists& operator=(const FreshToolLists&) = delete;
};

// Polls every 2 ms; whether the condition came true within the time.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 20000);
// The state letter of /proc/PID/stat ('R', 'S', 'T', 'Z'...), or '?' when there is none.
char processState(pid_t pid);
// Ended, or a zombie waiting for its parent.
bool processGone(pid_t pid);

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

// A writable overlay over a system folder (/etc), laid inside this
// process's private mount namespace and taken away again: what a test
// writes there never reaches the machine's own folder. Needs root.
class ScopedOverlay {
 public:
  explicit ScopedOverlay(const std::string& target);
  ~ScopedOverlay();
  ScopedOverlay(const ScopedOverlay&) = delete;
  ScopedOverlay& operator=(const ScopedOverlay&) = delete;
  // Empty when the overlay is in place; else why it is not.
  const std::string& problem() const { return problem_; }

 private:
  std::string target_, layers_, problem_;
};

// Whether the program needs a loader (sanitizer builds): it cannot then
// run in a root that holds nothing but itself.
bool needsALoader(const std::string& program);
// Runs `body` in a child process whose root directory is `root` (chroot,
// inside this process's private mount namespace): whatever it writes, by
// any name, absolute or climbing, lands below `root`, never on the machine.
// For code under test that handles hostile names. `out` and `err` hold
// what the child printed; `status` is body's result, 125 when the root
// could not be entered (`err` says why). `body` must not use gtest macros.
// With `systemFolders`, the child also sees the machine's /usr, /lib*,
// /proc read-only (bound in a mount namespace of its own, gone with it),
// for programs that need a loader, such as a sanitizer's build.
ProcessResult runInOwnRoot(const std::string& root, const std::function<int()>& body,
                           bool systemFolders = false);
// Every path below `root` (relative, directories ending in '/') that is
// none of `allowed` and not below one of them: where an escape landed.
std::vector<std::string> strayPaths(const std::string& root,
                                    const std::vector<std::string>& allowed);

// Names of /tmp/sfxter_* directories that exist now.
std::vector<std::string> workRootsInTmp();

// The launcher's help banner with its extract-only lines, byte for byte.
extern const char kFullHelpBanner[];

std::string stubPath();
// The stub's twin that holds at the steps SFX_STUB_HOLD names
// (base/test_hold.h), for tests that race a run.
std::string hookedStubPath();
std::string generatorPath();
// The headers of a static ELF executable for `machine` (62 x86-64, 183
// aarch64), 120 bytes: a stub the generator takes, for bundles that are
// looked at and never run, whose bytes do not change with each build.
std::string fakeStub(uint16_t machine = 62);
std::string sourcePath(const std::string& relative);

// A machine the tests run bundles for: this one, natively, or another
// under its qemu-*-static, started explicitly (no binfmt_misc here).
struct StubMachine {
  std::string name;                   // "x86-64", "aarch64", "s390x", ...
  std::string stub;                   // the stub built for it
  std::vector<std::string> launcher;  // what goes before a bundle's path
  // Why its bundles cannot run here; empty when they can.
  std::string unavailable;
};
// "x86-64" is this machine, natively.
StubMachine stubMachine(const std::string& name);
// The other machines' stubs (SFX_OTHER_STUBS of the build), by machine.
std::map<std::string, std::string> otherStubs();
// Every machine bundles are made for, for INSTANTIATE_TEST_SUITE_P.
#define SFX_TEST_MACHINES "x86-64", "aarch64", "armhf", "i686", "ppc64le", "riscv64", "s390x"
// The name of a test instance per machine ("x86_64", "aarch64"), for
// INSTANTIATE_TEST_SUITE_P over machine names.
std::string machineTestName(const testing::TestParamInfo<const char*>& info);
// `program` with `args`, as `machine` starts it.
std::vector<std::string> startArgv(const StubMachine& machine, const std::string& program,
                                   const std::vector<std::string>& args = {});
// Skips the test, or fails it where SFX_REQUIRE_ALL_MACHINES is set (CI),
// when the machine's bundles cannot run here.
#define REQUIRE_MACHINE(machine)                                                          \
  do {                                                                                    \
    if (!(machine).unavailable.empty()) {                                                 \
      if (getenv("SFX_REQUIRE_ALL_MACHINES") != nullptr) FAIL() << (machine).unavailable; \
      GTEST_SKIP() << (machine).unavailable;                                              \
    }                                                                                     \
  } while (0)

// Builds a bundle from `dir` with the generator and `stub`; fails the test
// on error.
void makeBundle(const std::string& dir, const std::string& commandTemplate, const std::string& out,
                const std::optional<std::string>& extraTool = std::nullopt,
                const std::string& stub = stubPath());
