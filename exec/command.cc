#include "exec/command.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/exit_status.h"
#include "base/process_tree.h"
#include "base/report.h"
#include "base/shell_quote.h"
#include "base/signals.h"
#include "base/spawn.h"

extern char** environ;

namespace {

// The text being expanded, as pieces of the template's own text and pieces a
// replacement inserted. Placeholders are found only inside template pieces, so
// nothing a user or the file system supplies is ever taken as a placeholder.
struct Piece {
  std::string text;
  bool inserted;
};
using Pieces = std::vector<Piece>;

void appendPiece(Pieces& pieces, std::string text, bool inserted) {
  if (text.empty()) return;
  // An empty insertion leaves the template text around it joined, as if the
  // placeholder had simply been removed.
  if (!inserted && !pieces.empty() && !pieces.back().inserted) {
    pieces.back().text += text;
  } else {
    pieces.push_back({std::move(text), inserted});
  }
}

void replaceAll(Pieces& pieces, const std::string& placeholder, const std::string& replacement) {
  Pieces result;
  for (Piece& piece : pieces) {
    if (piece.inserted) {
      appendPiece(result, std::move(piece.text), true);
      continue;
    }
    size_t from = 0;
    for (size_t at; (at = piece.text.find(placeholder, from)) != std::string::npos;) {
      appendPiece(result, piece.text.substr(from, at - from), false);
      appendPiece(result, replacement, true);
      from = at + placeholder.size();
    }
    appendPiece(result, piece.text.substr(from), false);
  }
  pieces = std::move(result);
}

std::string joined(const Pieces& pieces) {
  std::string text;
  for (const Piece& piece : pieces) text += piece.text;
  return text;
}

std::string expandPlaceholder(const std::string& text, const std::string& placeholder,
                              const std::string& replacement) {
  Pieces pieces;
  appendPiece(pieces, text, false);
  replaceAll(pieces, placeholder, replacement);
  return joined(pieces);
}

// The extraction directory and "/", as the start of a command line.
std::string toolPrefix(const std::string& extractionDir) { return shellWord(extractionDir + "/"); }

void warnIfNoexec(const std::string& extractionDir) {
  struct statvfs fs;
  if (statvfs(extractionDir.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC)) {
    printInfo(
        "%s is on a file system mounted noexec; use --sfx-extract-dir <dir> on one that allows "
        "execution\n",
        extractionDir.c_str());
  }
}

// The kernel takes at most this much in one argument (MAX_ARG_STRLEN), the
// shell's command line with its terminating NUL.
constexpr size_t kMaxArgumentSize = 32 * 4096;
// A longer command line reaches the shell in pieces of this size, which it
// joins and evaluates: the system's limit is then the one on all
// arguments together, as for the tool run directly. Its names go before
// the command runs; it sees no arguments.
constexpr size_t kCommandPieceSize = 64 * 1024;
constexpr char kJoinPieces[] =
    "__qzv_sfx_command=; for __qzv_sfx_piece do __qzv_sfx_command=$__qzv_sfx_command"
    "$__qzv_sfx_piece; done; unset __qzv_sfx_piece; set --; "
    "eval \"unset __qzv_sfx_command; $__qzv_sfx_command\"";

// The shell's arguments for the command line: "sh -c LINE", or the pieces.
std::vector<std::string> shellArguments(const std::string& commandLine) {
  if (commandLine.size() + 1 <= kMaxArgumentSize) return {"sh", "-c", commandLine};
  std::vector<std::string> argv = {"sh", "-c", kJoinPieces, "sh"};
  for (size_t at = 0; at < commandLine.size(); at += kCommandPieceSize) {
    argv.push_back(commandLine.substr(at, kCommandPieceSize));
  }
  return argv;
}

// A terminal to share with the command: then it stays in the stub's process
// group, so that job control (reading the terminal, Ctrl-C, Ctrl-Z) works
// as it did with system().
bool hasControllingTerminal() {
  int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The parent of each process, from /proc.
std::vector<std::pair<pid_t, pid_t>> processParents() {
  std::vector<std::pair<pid_t, pid_t>> parents;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return parents;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const pid_t parent = parentProcess(static_cast<pid_t>(pid));
    if (parent >= 0) parents.push_back({static_cast<pid_t>(pid), parent});
  }
  closedir(proc);
  return parents;
}

// Signals the child and every process it started: the shell that runs a
// script does not pass signals on, so signalling it alone would orphan the
// script. The whole tree is found before any of it is signalled.
void signalTree(pid_t child, int sig) {
  std::vector<pid_t> tree = {child};
  const auto parents = processParents();
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, ppid] : parents) {
      if (ppid == tree[i]) tree.push_back(pid);
    }
  }
  for (pid_t pid : tree) kill(pid, sig);
}

// The command's exit status in the shell's terms: the exit code, or 128 + the
// signal that ended it.
int commandStatus(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return WEXITSTATUS(waitStatus);
}

void onChildEnded(int) {}

// Runs the command line through /bin/sh -c and waits for it, passing on the
// signals it would not get by itself. The command starts with the signal
// mask and dispositions the stub had at start. -1 when the shell cannot be
// run (spawnError then holds why, or 0 when a stopping signal came first).
int spawnShell(const std::string& commandLine, int& spawnError,
               const std::function<void()>& whileRunning = nullptr) {
  // Our lines must reach a pipe before the child's.
  fflush(stdout);
  spawnError = 0;

  // Signals wait while the child starts and between looks at it; they arrive
  // only inside sigsuspend below, so none is missed. SIGCHLD wakes it.
  struct sigaction onChild = {}, previousChild;
  onChild.sa_handler = onChildEnded;
  sigemptyset(&onChild.sa_mask);
  sigaction(SIGCHLD, &onChild, &previousChild);
  sigset_t blocked = waitSignals(), previous;
  sigprocmask(SIG_BLOCK, &blocked, &previous);
  setCommandRunning(true);
  for (int sig : kStopSignals) takeArrival(sig);

  int waitStatus = 0;
  bool collected = false;
  pid_t child = -1;
  // Without a terminal the command gets a process group of its own, so that
  // a signal reaches everything it started; with one it shares the stub's,
  // for job control.
  const bool ownGroup = !hasControllingTerminal();
  if (stopSignal() == 0) {
    SpawnSettings settings;
    settings.mask = startupSignalMask();
    sigorset(&settings.toDefault, &signalsToDefault(), &caughtSignals());
    sigaddset(&settings.toDefault, SIGCHLD);
    settings.newGroup = ownGroup;
    const std::vector<std::string> arguments = shellArguments(commandLine);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    spawnError = spawnProgram("/bin/sh", argv.data(), environ, settings, child);
  }

  if (child > 0 && spawnError == 0 && whileRunning) {
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    whileRunning();
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
  }
  if (child > 0 && spawnError == 0) {
    sigset_t waitMask = previous;
    for (int sig : kStopSignals) {
      if (!sigismember(&startupSignalMask(), sig)) sigdelset(&waitMask, sig);
    }
    sigdelset(&waitMask, SIGCHLD);
    for (;;) {
      pid_t done = waitpid(child, &waitStatus, WNOHANG);
      if (done == child) {
        collected = true;
        break;
      }
      if (done < 0 && errno != EINTR) break;
      for (int sig : kStopSignals) {
        if (!takeArrival(sig)) continue;
        if (ownGroup) {
          kill(-child, sig);
        } else if (sig == SIGTERM || sig == SIGHUP) {
          signalTree(child, sig);
        }
      }
      sigsuspend(&waitMask);
    }
  }
  setCommandRunning(false);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  sigaction(SIGCHLD, &previousChild, nullptr);

  if (!collected) return -1;
  // Ended by an interrupt or quit, as a shell's job would be: the stub ends
  // by it too, after its end steps.
  if (WIFSIGNALED(waitStatus)) {
    int sig = WTERMSIG(waitStatus);
    if ((sig == SIGINT || sig == SIGQUIT) && !ignoredAtStart(sig)) requestStop(sig);
  }
  return commandStatus(waitStatus);
}

// A template of plain words only: what replaces its placeholders is always
// quoted words, so the command line is one simple command. The shell can
// then exec it in its own place, which saves a process and makes the
// command the stub's child. Only when the program is there and may run, so
// that the shell's own message for a missing one is what it always was.
bool runsAsOneCommand(const std::string& commandTemplate, const std::string& extractionDir) {
  if (commandTemplate.empty() || commandTemplate[0] == ' ') return false;
  for (unsigned char c : commandTemplate) {
    if (!isShellSafeChar(c) && c != ' ') return false;
  }
  const std::string program = commandTemplate.substr(0, commandTemplate.find(' '));
  if (program.find('%') != std::string::npos) return false;
  struct stat st;
  const std::string path = extractionDir + "/" + program;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::string expandCommandTemplate(const std::string& commandTemplate,
                                  const std::string& passThroughArgs,
                                  const LaunchSettings& settings,
                                  const std::string& extractionDir) {
  Pieces pieces;
  appendPiece(pieces, commandTemplate, false);
  replaceAll(pieces, "%argv%", passThroughArgs);
  replaceAll(pieces, "%current-dir%",
             "--current-dir \"" + doubleQuotedText(settings.startDir) + "/ \" ");
  replaceAll(pieces, "%ca-bundle.crt%",
             "\"" + doubleQuotedText(extractionDir) + "/ca-bundle.crt\"");
  return joined(pieces);
}

void prepareExtraToolCommands(const LaunchSettings& settings, const std::string& extractionDir) {
  const std::string prefix = toolPrefix(extractionDir);
  for (std::string& command : extraToolCommands) {
    std::string display = expandPlaceholder(command, "%device%", settings.deviceArg);
    extraToolEchoes.push_back(display);
    command = prefix + display;
  }
}

int launchMainCommand(const std::string& commandTemplate, const std::string& passThroughArgs,
                      const std::string& extractionDir, const LaunchSettings& settings,
                      const std::function<void()>& whileRunning) {
  std::string commandLine =
      toolPrefix(extractionDir) +
      expandCommandTemplate(commandTemplate, passThroughArgs, settings, extractionDir);
  if (runsAsOneCommand(commandTemplate, extractionDir)) commandLine = "exec " + commandLine;
  int spawnError = 0;
  int status = spawnShell(commandLine, spawnError, whileRunning);
  if (spawnError == E2BIG) {
    printSystemError(spawnError, "Failed to run the command, with %zu bytes of arguments: ",
                     commandLine.size() + 1);
    return kExitStubFailure;
  }
  if (spawnError != 0) printSystemError(spawnError, "Failed to run /bin/sh: ");
  if (status == 126) warnIfNoexec(extractionDir);
  return status;
}

int runShellCommand(const std::string& commandLine) {
  int spawnError = 0;
  int status = spawnShell(commandLine, spawnError);
  if (spawnError != 0) printSystemError(spawnError, "Failed to run /bin/sh: ");
  return status;
}
