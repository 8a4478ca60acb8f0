#include "tests/test_support.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "launcher/launch_settings.h"
#include "workdir/workdir.h"

ScopedTempDir::ScopedTempDir() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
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
  // The umask narrows the mode given to open, and a file that already existed keeps its old one.
  // With umask 022 a requested 0777 would come out as 0755 without this call.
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
  // Each prefix that ends before a slash or at the end is made in turn: "/a/b" gives "/a" at i = 2
  // and "/a/b" at i = 4. Errors are ignored, so directories that exist already are no obstacle,
  // and a real failure shows only when the path is used.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  // All bits set lies outside the 07777 mask, so a failed lstat cannot be mistaken for real
  // permissions.
  if (lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

std::string sha256Of(const std::string& path) {
  ProcessResult r = runProcess({"sha256sum", path});
  // sha256sum prints 64 hex digits and then the file name; only the digits are kept.
  return r.out.substr(0, 64);
}

namespace {

std::string slurp(int fd) {
  std::string text;
  // The offset is shared with the child that wrote through a duplicate of this descriptor, so it
  // stands at the end of the output; without the rewind nothing would be read.
  lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  return text;
}

int anonymousFile() {
  char name[] = "/tmp/sfxtest_io_XXXXXX";
  int fd = mkstemp(name);
  // The file lives on without a name until its last descriptor is closed, so nothing has to be
  // removed from /tmp later.
  unlink(name);
  return fd;
}

// In a child: what `options` asks of the program's start, then the program.
[[noreturn]] void execWithOptions(const std::vector<std::string>& argv,
                                  const ProcessOptions& options) {
  // Exit code 125 marks a failure in preparing the start, 127 a program that could not be
  // executed, as in a shell.
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(125);
  for (const auto& [name, value] : options.env) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  std::vector<char*> args;
  // The name the program sees as its own may differ from the file that is executed, which is still
  // argv[0].
  std::string argv0 = options.argv0.value_or(argv[0]);
  args.push_back(argv0.data());
  for (size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<char*>(argv[i].c_str()));
  args.push_back(nullptr);
  // An ignored signal stays ignored across exec, so the default is restored here in case the test
  // process ignores SIGPIPE. The caller's list comes afterwards and can ignore it again.
  signal(SIGPIPE, SIG_DFL);
  for (int sig : options.ignoredSignals) signal(sig, SIG_IGN);
  execvp(argv[0].c_str(), args.data());
  _exit(127);
}

void takeWaitStatus(int status, ProcessResult& result) {
  // A process killed by SIGKILL (9) gives signal 9 and status 137; one that exits with 3 gives
  // signal 0 and status 3.
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace

// Output goes to files and not to pipes, so the program can print any amount while nobody reads,
// and the caller is free to do other work before finishProcess.
RunningProcess startProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  RunningProcess running;
  running.outFd = anonymousFile();
  running.errFd = anonymousFile();
  int inFd = anonymousFile();
  if (write(inFd, options.input.data(), options.input.size()) < 0) abort();
  // The child shares this offset; left after the written input, it would make the program see end
  // of file at once.
  lseek(inFd, 0, SEEK_SET);
  int closedPipe[2] = {-1, -1};
  if (options.closedStdout && pipe(closedPipe) != 0) abort();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(inFd, 0);
    if (options.closedStdout) {
      close(closedPipe[0]);  // the reader is gone before the first write
      dup2(closedPipe[1], 1);
    } else {
      dup2(running.outFd, 1);
    }
    // When merged, both streams share one open file and so one offset: their writes follow each
    // other in order and do not overwrite one another. Standard error goes to the output file even
    // if standard output is the closed pipe.
    dup2(options.mergeStreams ? running.outFd : running.errFd, 2);
    if (options.newSession) setsid();
    execWithOptions(argv, options);
  }
  close(inFd);
  if (options.closedStdout) {
    close(closedPipe[0]);
    close(closedPipe[1]);
  }
  running.pid = pid;
  return running;
}

ProcessResult finishProcess(RunningProcess& running) {
  ProcessResult result;
  int status = 0;
  // The wait comes before the reading, so the files already hold everything the program itself
  // wrote.
  while (waitpid(running.pid, &status, 0) < 0 && errno == EINTR) {
  }
  takeWaitStatus(status, result);
  result.out = slurp(running.outFd);
  result.err = slurp(running.errFd);
  close(running.outFd);
  close(running.errFd);
  running = {};
  return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  RunningProcess running = startProcess(argv, options);
  return finishProcess(running);
}

namespace {

// Appends what the pty has within `timeoutMs`; false once it has ended.
bool readPty(PtySession& session, int timeoutMs) {
  struct pollfd fds = {session.master, POLLIN, 0};
  // A timeout also returns true: it only means that nothing came yet. Callers therefore need a
  // limit of their own.
  if (poll(&fds, 1, timeoutMs) <= 0) return true;
  char buffer[4096];
  ssize_t n = read(session.master, buffer, sizeof buffer);
  if (n <= 0) return false;  // EIO: every end of the terminal is closed
  session.output.append(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace

bool PtySession::expect(const std::string& text, int timeoutMs) {
  // The search covers everything read since the start, so text that has appeared once matches
  // again at once. The default of 20000 allows at most 2000 passes of 10 ms.
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    if (output.find(text) != std::string::npos) return true;
    if (!readPty(*this, 10)) break;
  }
  // Looks once more, since the last read may have brought the text just as the loop ended.
  return output.find(text) != std::string::npos;
}

void PtySession::send(const std::string& bytes) {
  if (write(master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
}

// Three processes take part: the test holds the master side, the first child leads the session,
// and its own child becomes the program. The leader passes the program's pid back through the
// report pipe, because only the leader learns it from fork.
PtySession startInPty(const std::vector<std::string>& argv, const ProcessOptions& options) {
  PtySession session;
  // O_NOCTTY keeps the pty from becoming the test process's own terminal, and O_CLOEXEC keeps the
  // master side out of the program.
  session.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (session.master < 0 || grantpt(session.master) != 0 || unlockpt(session.master) != 0) abort();
  std::string slave = ptsname(session.master);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) abort();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The session leader, as a job-control shell is.
    setsid();
    int fd = open(slave.c_str(), O_RDWR);  // the session's controlling terminal
    if (fd < 0) _exit(125);
    ioctl(fd, TIOCSCTTY, 0);
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) close(fd);
    // Once the job has the foreground, the leader is in a background group, where changing
    // terminal settings would otherwise stop it.
    signal(SIGTTOU, SIG_IGN);
    int go[2];
    if (pipe(go) != 0) _exit(125);
    pid_t job = fork();
    if (job == 0) {
      // With its own copy of the write end closed, the read below gets end of file and not an
      // endless wait if the leader dies early.
      close(go[1]);
      char byte;
      if (read(go[0], &byte, 1) != 1) _exit(125);  // in the foreground first
      // The ignored state was inherited from the leader and would survive exec; the program must
      // start with the default.
      signal(SIGTTOU, SIG_DFL);
      execWithOptions(argv, options);
    }
    // Ctrl-C and Ctrl-Z go to the foreground group only, so a group of its own lets them reach the
    // program and spares the leader, which has to report the result. Both calls come before the go
    // byte: a program started in the background would be stopped on its first read from the
    // terminal.
    setpgid(job, job);
    tcsetpgrp(0, job);
    if (write(report[1], &job, sizeof job) != sizeof job || write(go[1], "", 1) != 1) _exit(125);
    int status;
    // Without WUNTRACED a stop by Ctrl-Z does not end this wait; a stopped job is to be observed
    // through processState on its pid.
    while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
    }
    // The leader ends by the same signal, so finishPty sees what happened to the program: a job
    // killed by SIGINT (2) yields signal 2 and status 130.
    if (WIFSIGNALED(status)) {
      signal(WTERMSIG(status), SIG_DFL);
      raise(WTERMSIG(status));
    }
    _exit(WEXITSTATUS(status));
  }
  // Has to be closed before the read, which could otherwise never see end of file if the leader
  // fails before it reports.
  close(report[1]);
  // The pid arrives only after the job was put in the foreground, so signals typed from now on are
  // aimed at it. The program may not have been executed yet; wait for some of its output with
  // expect before relying on its handlers.
  if (read(report[0], &session.jobPid, sizeof session.jobPid) != sizeof session.jobPid) abort();
  close(report[0]);
  session.pid = pid;
  return session;
}

ProcessResult finishPty(PtySession& session) {
  ProcessResult result;
  int status = 0;
  for (;;) {
    // Waiting and reading take turns because a pty buffers little: a program that prints much
    // would block on its write, and a plain wait would then never end.
    pid_t done = waitpid(session.pid, &status, WNOHANG);
    if (done == session.pid) break;
    if (!readPty(session, 10)) {
      while (waitpid(session.pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
  }
  // Collects what was still buffered when the leader ended. The cap of 16 MiB (1 << 24) bounds
  // this if a background process keeps the terminal open and goes on printing.
  while (readPty(session, 0) && session.output.size() < (1u << 24)) {
    // readPty returns true with or without data, so a separate poll tells whether anything is
    // left.
    struct pollfd fds = {session.master, POLLIN, 0};
    if (poll(&fds, 1, 0) <= 0) break;
  }
  close(session.master);
  takeWaitStatus(status, result);
  result.out = session.output;
  session = {};
  return result;
}

HeldRun startHeld(const std::vector<std::string>& argv, const std::string& step,
                  const std::string& fifo, ProcessOptions options) {
  HeldRun held;
  if (mkfifo(fifo.c_str(), 0666) != 0) return held;
  options.env["SFX_STUB_HOLD"] = step + "=" + fifo;
  held.process = startProcess(argv, options);
  // A writer's open succeeds once the stub waits at the step (ENXIO before).
  waitUntil([&] {
    held.hold = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return held.hold >= 0 || processGone(held.process.pid);
  });
  return held;
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 2) {
    if (condition()) return true;
    usleep(2000);
  }
  // One last check after the time is up; with a timeout of 0 it is the only one.
  return condition();
}

char processState(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or a ')', so the last one
  // counts: in "42 (a) b) S 1" the state is the S two places after it. A vanished process reads as
  // empty text and gives '?'.
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

bool processGone(pid_t pid) {
  char state = processState(pid);
  return state == '?' || state == 'Z' || state == 'X';
}

ProcessResult runShell(const std::string& command, const std::string& cwd) {
  ProcessOptions options;
  options.cwd = cwd;
  return runProcess({"/bin/sh", "-c", command}, options);
}

namespace {

std::string& problemText() {
  // Not empty from the start, so code that asks before enterPrivateTmp has succeeded is told no. A
  // static inside a function is also ready for use during static initialization.
  static std::string text = "/tmp is not private yet";
  return text;
}

bool writeText(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes an id map in a single write, so a short write counts as a failure and is not
  // continued.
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
  // A checkout or build under /tmp would be hidden by the new /tmp: each is
  // held open first and bound back to its place afterwards.
  std::vector<std::string> trees = {SFX_SOURCE_DIR, SFX_BUILD_DIR};
  for (const auto& [name, stub] : otherStubs()) trees.push_back(stub.substr(0, stub.rfind('/')));
  std::vector<std::pair<std::string, int>> kept;
  for (const std::string& tree : trees) {
    if (tree.rfind("/tmp/", 0) != 0) continue;
    bool inside = false;
    for (const auto& held : kept) {
      inside = inside || tree == held.first || tree.rfind(held.first + "/", 0) == 0;
    }
    int fd = inside ? -1 : open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) kept.emplace_back(tree, fd);
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    problemText() = std::string("no private /tmp here (mount: ") + strerror(errno) + ")";
    return;
  }
  for (const auto& [path, fd] : kept) {
    std::string held = "/proc/self/fd/" + std::to_string(fd);
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
    int failed = mount(held.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
    int savedErrno = errno;
    close(fd);
    if (failed != 0) {
      problemText() = "cannot keep " + path + " in the private /tmp: " + strerror(savedErrno);
      return;
    }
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

ScopedOverlay::ScopedOverlay(const std::string& target) : target_(target) {
  // Checked before anything is mounted, because without the private namespace the overlay would
  // cover the machine's own folder. An empty problem_ at the end means that the mount is in place,
  // and the destructor relies on this.
  if (!privateTmpProblem().empty()) {
    problem_ = privateTmpProblem();
    return;
  }
  if (geteuid() != 0) {
    problem_ = "an overlay over " + target + " needs root";
    return;
  }
  // The layers live in the private /tmp, which goes with the namespace.
  char pattern[] = "/tmp/overlay_XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    problem_ = std::string("mkdtemp: ") + strerror(errno);
    return;
  }
  layers_ = pattern;
  makeDirs(layers_ + "/upper");
  makeDirs(layers_ + "/work");
  // overlayfs wants its upper and work directories on the same file system, so both lie under one
  // layers directory.
  const std::string options =
      "lowerdir=" + target + ",upperdir=" + layers_ + "/upper,workdir=" + layers_ + "/work";
  if (mount("overlay", target.c_str(), "overlay", 0, options.c_str()) != 0) {
    problem_ = "cannot lay an overlay over " + target + ": " + strerror(errno);
  }
}

ScopedOverlay::~ScopedOverlay() {
  // The detaching unmount succeeds even while files in the overlay are open. It comes before the
  // removal, since the layers are what the overlay stands on.
  if (problem_.empty()) umount2(target_.c_str(), MNT_DETACH);
  if (!layers_.empty()) std::filesystem::remove_all(layers_);
}

std::string stubPath() { return SFX_BUILD_DIR "/sfx_stub"; }
std::string hookedStubPath() { return SFX_BUILD_DIR "/sfx_stub_hooks"; }
std::string fakeStub(uint16_t machine) {
  Elf64_Ehdr header = {};
  memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
  header.e_machine = machine;
  header.e_version = EV_CURRENT;
  header.e_entry = 0x400078;
  header.e_phoff = sizeof header;
  header.e_ehsize = sizeof header;
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = 1;
  Elf64_Phdr load = {};
  load.p_type = PT_LOAD;
  load.p_flags = PF_R | PF_X;
  load.p_vaddr = load.p_paddr = 0x400000;
  load.p_filesz = load.p_memsz = sizeof header + sizeof load;
  load.p_align = 0x1000;
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) +
         std::string(reinterpret_cast<const char*>(&load), sizeof load);
}

std::string generatorPath() { return SFX_BUILD_DIR "/qzv_fwsfx_gen"; }
std::string sourcePath(const std::string& relative) { return SFX_SOURCE_DIR "/" + relative; }

std::string machineTestName(const testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  // gtest accepts only letters, digits and underscores in a test name, so "x86-64" becomes
  // "x86_64".
  for (char& c : name) c = c == '-' ? '_' : c;
  return name;
}

std::map<std::string, std::string> otherStubs() {
  std::map<std::string, std::string> stubs;
  std::istringstream pairs(SFX_OTHER_STUBS);
  for (std::string pair; pairs >> pair;) {
    const size_t equals = pair.find('=');
    stubs[pair.substr(0, equals)] = pair.substr(equals + 1);
  }
  return stubs;
}

StubMachine stubMachine(const std::string& name) {
  if (name == "x86-64") return {name, stubPath(), {}, ""};
  // qemu's name for each machine.
  static const std::map<std::string, std::string> kQemu = {
      {"aarch64", "aarch64"}, {"armhf", "arm"},       {"i686", "i386"},
      {"ppc64le", "ppc64le"}, {"riscv64", "riscv64"}, {"s390x", "s390x"}};
  StubMachine machine{name, otherStubs()[name], {}, ""};
  const std::string qemuName = "qemu-" + kQemu.at(name) + "-static";
  ProcessResult qemu = runShell("command -v " + qemuName);
  if (!exists(machine.stub)) {
    machine.unavailable = "no " + name + " stub at " + machine.stub + " (cmake --preset release-" +
                          name + " && cmake --build --preset release-" + name + ")";
  } else if (qemu.status != 0 || qemu.out.empty()) {
    machine.unavailable = "no " + qemuName + " here (apt-get install qemu-user-static)";
  } else {
    machine.launcher = {qemu.out.substr(0, qemu.out.find('\n'))};
  }
  return machine;
}

std::vector<std::string> startArgv(const StubMachine& machine, const std::string& program,
                                   const std::vector<std::string>& args) {
  std::vector<std::string> argv = machine.launcher;
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

void makeBundle(const std::string& dir, const std::string& commandTemplate, const std::string& out,
                const std::optional<std::string>& extraTool, const std::string& stub) {
  // The arguments reach the generator without a shell, so spaces and quotes in the command
  // template need no escaping.
  std::vector<std::string> argv = {generatorPath(), "--stub",        stub, "--dir", dir,
                                   "--cmd",         commandTemplate, "-o", out};
  if (extraTool) {
    argv.push_back("--extra-tool");
    argv.push_back(*extraTool);
  }
  ProcessResult r = runProcess(argv);
  // A failed assertion returns from this function only; a calling test goes on unless it checks
  // for the failure itself.
  ASSERT_EQ(r.status, 0) << r.err;
}

namespace {

// In a private /tmp every work directory is one of ours: none may remain.
class NoLeftoverWorkRoots : public testing::Environment {
 public:
  void TearDown() override {
    // In a shared /tmp the directories could belong to other processes, so nothing is concluded
    // from them.
    if (!privateTmpProblem().empty()) return;
    for (const std::string& root : workRootsInTmp()) ADD_FAILURE() << "left behind: " << root;
  }
};

// Registered during static initialization, since gtest must know its environments before
// RUN_ALL_TESTS. gtest takes ownership and deletes the object.
const testing::Environment* const kNoLeftovers =
    testing::AddGlobalTestEnvironment(new NoLeftoverWorkRoots);

}  // namespace

FreshToolLists::FreshToolLists() {
  extraToolCommands.clear();
  extraToolEchoes.clear();
}

FreshToolLists::~FreshToolLists() {
  extraToolCommands.clear();
  extraToolEchoes.clear();
}

std::vector<std::string> screenOf(const std::string& bytes) {
  std::vector<std::string> rows(1);
  size_t column = 0;
  for (char c : bytes) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      rows.emplace_back();
      column = 0;
    } else {
      std::string& row = rows.back();
      // At the end of the row a character lengthens it; after a carriage return it overwrites and
      // the rest stays, so "abc\rX" shows as "Xbc".
      if (row.size() <= column) row.resize(column + 1, ' ');
      row[column++] = c;
    }
  }
  // For a row of blanks find_last_not_of gives npos, and adding 1 wraps to 0, which erases the
  // whole row.
  for (std::string& row : rows) row.erase(row.find_last_not_of(' ') + 1);
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

namespace {

// In the child, before chroot: the machine's system folders, read-only,
// at the same names below `root` (links such as a merged /lib as links).
bool bindSystemFolders(const std::string& root) {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return false;
  }
  for (const char* name : {"/usr", "/lib", "/lib32", "/lib64", "/proc"}) {
    struct stat st;
    if (lstat(name, &st) != 0) continue;
    const std::string place = root + name;
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = readlink(name, target, sizeof target - 1);
      if (n < 0) return false;
      // readlink does not terminate the text; the buffer keeps one byte free for this.
      target[n] = '\0';
      if (symlink(target, place.c_str()) != 0 && errno != EEXIST) return false;
      continue;
    }
    if (mkdir(place.c_str(), 0755) != 0 && errno != EEXIST) return false;
    // A bind mount ignores the read-only flag when it is made, so a second call remounts it with
    // that flag.
    if (mount(name, place.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount(nullptr, place.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

// A file that is unreadable, too short or cut off within its program headers counts as needing a
// loader. For fakeStub the single header is read at 64 and ends at 120, just within the file; it
// is a PT_LOAD, so the answer is false.
bool needsALoader(const std::string& program) {
  const std::string bytes = readFile(program);
  Elf64_Ehdr header;
  if (bytes.size() < sizeof header) return true;
  memcpy(&header, bytes.data(), sizeof header);
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    const size_t at = header.e_phoff + static_cast<size_t>(i) * header.e_phentsize;
    if (at + sizeof segment > bytes.size()) return true;
    memcpy(&segment, bytes.data() + at, sizeof segment);
    if (segment.p_type == PT_INTERP) return true;
  }
  return false;
}

// The body runs in a forked copy of the test: changes it makes to captured variables are lost, and
// only its status and printed text come back.
ProcessResult runInOwnRoot(const std::string& root, const std::function<int()>& body,
                           bool systemFolders) {
  ProcessResult result;
  const std::string outPath = root + "/.sandbox-out", errPath = root + "/.sandbox-err";
  // Text still buffered here would be copied into the child and printed a second time by the
  // child's own flush.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(125);
    // Must precede chroot, after which the machine's folders can no longer be named.
    if (systemFolders && !bindSystemFolders(root)) {
      dprintf(2, "cannot show the system folders in %s: %s\n", root.c_str(), strerror(errno));
      _exit(125);
    }
    // chroot leaves the working directory where it was, outside the new root; the chdir closes
    // that way out for relative paths.
    if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
      dprintf(2, "cannot enter %s as the root: %s\n", root.c_str(), strerror(errno));
      _exit(125);
    }
    const int status = body();
    // _exit skips the flushing of stdio, so it is done by hand. _exit itself keeps the child from
    // returning into the test run, and passes on only the low 8 bits of the status.
    fflush(nullptr);
    _exit(status);
  }
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  takeWaitStatus(status, result);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  // Removed so that strayPaths does not report the two capture files.
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return result;
}

namespace {

void collectPaths(const std::string& root, const std::string& relative,
                  std::vector<std::string>& paths) {
  DIR* dir = opendir((root + "/" + relative).c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // `relative` is either empty or ends in a slash, so the name can simply be appended.
    const std::string path = relative + name;
    // Links are not followed: a link to a directory is listed like a file and never entered, so
    // link cycles cannot trap the recursion.
    if (lstat((root + "/" + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      paths.push_back(path + "/");
      collectPaths(root, path + "/", paths);
    } else {
      paths.push_back(path);
    }
  }
  closedir(dir);
}

}  // namespace

std::vector<std::string> strayPaths(const std::string& root,
                                    const std::vector<std::string>& allowed) {
  std::vector<std::string> all, stray;
  collectPaths(root, "", all);
  for (const std::string& path : all) {
    bool fine = false;
    for (const std::string& ok : allowed) {
      // With "out" allowed, "out", "out/" and "out/x" pass while "out2" is stray. Allowed names
      // must come without a trailing slash, and the parents of an allowed path are not covered:
      // "a/b" leaves "a/" stray.
      fine = fine || path == ok || path == ok + "/" || path.rfind(ok + "/", 0) == 0;
    }
    if (!fine) stray.push_back(path);
  }
  std::sort(stray.begin(), stray.end());
  return stray;
}
