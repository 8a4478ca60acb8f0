#include "base/spawn.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

struct ChildStart {
  const char* path;
  char* const* argv;
  char* const* envp;
  const SpawnSettings* settings;
  // What failed in the child; read by the parent once the child has
  // started the program or ended.
  volatile int error;
};

// Runs in the child, on its own stack in the parent's memory, every
// signal blocked: nothing here may touch what the parent still needs. Not
// instrumented: AddressSanitizer would mark its frames' guard bytes in the
// memory the two share, where the parent's stack later grows.
__attribute__((no_sanitize("address"))) int startChild(void* argument) {
  auto* start = static_cast<ChildStart*>(argument);
  const SpawnSettings& settings = *start->settings;
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&settings.toDefault, sig) == 1) sigaction(sig, &byDefault, nullptr);
  }
  if (settings.newGroup && setpgid(0, 0) != 0) {
    start->error = errno;
    _exit(127);
  }
  sigprocmask(SIG_SETMASK, &settings.mask, nullptr);
  execve(start->path, start->argv, start->envp);
  start->error = errno;
  _exit(127);
}

}  // namespace

int spawnProgram(const char* path, char* const argv[], char* const envp[],
                 const SpawnSettings& settings, pid_t& child) {
  child = -1;
  // The parent waits (CLONE_VFORK) until the child has started the program
  // or ended, so the child may use this frame's memory: its stack too.
  alignas(64) char stack[32 * 1024];
  ChildStart start = {path, argv, envp, &settings, 0};
  sigset_t all, previous;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &previous);
  const pid_t pid =
      clone(startChild, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int cloneError = errno;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return cloneError;
  if (start.error != 0) {
    const int error = start.error;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
  }
  child = pid;
  return 0;
}
