#include "base/signals.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/test_support.h"

// Each case installs the handlers and raises signals, which changes the
// process for good: it runs in a child of its own (a death test) and ends
// with 0 only when every check held.

namespace {

void arrivalsAreTakenOnce() {
  installStopHandlers();
  CHECK_OR_EXIT(!takeArrival(SIGTERM));
  raise(SIGTERM);
  CHECK_OR_EXIT(stopSignal() == SIGTERM);
  CHECK_OR_EXIT(takeArrival(SIGTERM));
  CHECK_OR_EXIT(!takeArrival(SIGTERM));  // taken back
  // The first stopping signal is the one the run ends by.
  raise(SIGHUP);
  requestStop(SIGINT);
  CHECK_OR_EXIT(stopSignal() == SIGTERM);
  CHECK_OR_EXIT(takeArrival(SIGHUP));
  exit(0);
}

void interruptsWhileACommandRunsDecideNothing() {
  installStopHandlers();
  setCommandRunning(true);
  raise(SIGINT);
  raise(SIGQUIT);
  CHECK_OR_EXIT(stopSignal() == 0);
  CHECK_OR_EXIT(takeArrival(SIGINT) && takeArrival(SIGQUIT));
  raise(SIGTERM);
  CHECK_OR_EXIT(stopSignal() == SIGTERM);
  setCommandRunning(false);
  exit(0);
}

void ignoredSignalsStayIgnored() {
  signal(SIGPIPE, SIG_DFL);
  signal(SIGXFSZ, SIG_DFL);
  signal(SIGHUP, SIG_IGN);
  installStopHandlers();
  CHECK_OR_EXIT(ignoredAtStart(SIGHUP));
  CHECK_OR_EXIT(!ignoredAtStart(SIGTERM));
  raise(SIGHUP);
  CHECK_OR_EXIT(stopSignal() == 0 && !takeArrival(SIGHUP));
  // SIGPIPE and SIGXFSZ are ignored by the stub, and go back to the
  // default for children.
  raise(SIGPIPE);
  raise(SIGXFSZ);
  CHECK_OR_EXIT(sigismember(&signalsToDefault(), SIGPIPE) == 1);
  CHECK_OR_EXIT(sigismember(&signalsToDefault(), SIGXFSZ) == 1);
  // What a child must put back: the stub's handlers, not what it ignores.
  CHECK_OR_EXIT(sigismember(&caughtSignals(), SIGTERM) == 1);
  CHECK_OR_EXIT(sigismember(&caughtSignals(), SIGHUP) == 0);
  noteCaught(SIGBUS);
  CHECK_OR_EXIT(sigismember(&caughtSignals(), SIGBUS) == 1);
  exit(0);
}

}  // namespace

TEST(Signals, ArrivalsAreTakenOnceAndTheFirstStopWins) {
  EXPECT_EXIT(arrivalsAreTakenOnce(), testing::ExitedWithCode(0), "");
}

TEST(Signals, InterruptAndQuitWhileACommandRunsDoNotStopTheRun) {
  EXPECT_EXIT(interruptsWhileACommandRunsDecideNothing(), testing::ExitedWithCode(0), "");
}

TEST(Signals, IgnoredAtStartStaysIgnored) {
  EXPECT_EXIT(ignoredSignalsStayIgnored(), testing::ExitedWithCode(0), "");
}

TEST(Signals, EndBySignalEndsByIt) {
  EXPECT_EXIT(
      {
        installStopHandlers();
        endBySignal(SIGTERM);
      },
      testing::KilledBySignal(SIGTERM), "");
}
