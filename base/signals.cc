#include "base/signals.h"

#include <cstring>
#include <initializer_list>

namespace {

volatile sig_atomic_t stopValue = 0;
volatile sig_atomic_t commandRunning = 0;
volatile sig_atomic_t arrived[NSIG] = {};

sigset_t startMask;
sigset_t toDefault;
sigset_t ignoredMask;
sigset_t caughtMask;

void onSignal(int sig) {
  arrived[sig] = 1;
  if (commandRunning && (sig == SIGINT || sig == SIGQUIT)) return;
  if (stopValue == 0) stopValue = sig;
}

}  // namespace

void installStopHandlers() {
  sigprocmask(SIG_SETMASK, nullptr, &startMask);
  sigemptyset(&toDefault);
  sigemptyset(&ignoredMask);
  sigemptyset(&caughtMask);

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = onSignal;
  sigfillset(&action.sa_mask);
  // No SA_RESTART: a blocking call returns, and the run looks at the signal.
  action.sa_flags = 0;
  for (int sig : kStopSignals) {
    struct sigaction old;
    sigaction(sig, nullptr, &old);
    // A signal ignored at start stays ignored, for the stub and its children.
    if (old.sa_handler == SIG_IGN) {
      sigaddset(&ignoredMask, sig);
      continue;
    }
    sigaction(sig, &action, nullptr);
    sigaddset(&caughtMask, sig);
  }

  // A failed write is then an error like any other: EPIPE for a reader that
  // has gone, EFBIG past a file-size limit (ulimit -f, LimitFSIZE), each
  // with its message and the end steps, never a silent death.
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGPIPE, SIGXFSZ}) {
    struct sigaction old;
    sigaction(sig, &ignore, &old);
    if (old.sa_handler != SIG_IGN) sigaddset(&toDefault, sig);
  }
}

int stopSignal() { return stopValue; }

void requestStop(int sig) {
  if (stopValue == 0) stopValue = sig;
}

void setCommandRunning(bool running) { commandRunning = running ? 1 : 0; }

bool takeArrival(int sig) {
  if (!arrived[sig]) return false;
  arrived[sig] = 0;
  return true;
}

const sigset_t& startupSignalMask() { return startMask; }
bool ignoredAtStart(int sig) { return sigismember(&ignoredMask, sig) == 1; }
const sigset_t& signalsToDefault() { return toDefault; }
const sigset_t& caughtSignals() { return caughtMask; }
void noteCaught(int sig) { sigaddset(&caughtMask, sig); }

sigset_t waitSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  sigaddset(&set, SIGCHLD);
  return set;
}

void endBySignal(int sig) {
  signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
}
