// The signals that stop a run: INT, QUIT, TERM and HUP. The stub catches
// them, so that it can stop what it is doing, run its end steps, and then
// end by the same signal, as the caller expects.
#pragma once

#include <signal.h>

// The stopping signals, in the order a run passes them on when several
// arrived at once: those that end a command for good first.
inline constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// Installs the handlers once, at start: each stopping signal that was not
// ignored at start is caught and recorded, and SIGPIPE and SIGXFSZ are
// ignored (a failed write is then an error like any other).
void installStopHandlers();

// The stopping signal the run must end by, or 0.
int stopSignal();
// Makes `sig` the signal the run ends by, unless one is set already.
void requestStop(int sig);

// While a command runs, INT and QUIT decide nothing by themselves: the run
// ends by them only when the command did (as with system()).
void setCommandRunning(bool running);
// Whether `sig` arrived since the last call for it; takes the arrival back.
bool takeArrival(int sig);

// What a child starts with: the signal mask the stub had at start, and the
// signals the stub ignores whose disposition goes back to the default.
const sigset_t& startupSignalMask();
const sigset_t& signalsToDefault();

// Every signal the stub has given a handler of its own (the stopping
// signals not ignored at start, and those noted): a child puts them back
// to the default before anything can reach them.
const sigset_t& caughtSignals();
// Notes a handler installed outside installStopHandlers.
void noteCaught(int sig);

// The signal was ignored when the stub started (and so stays ignored).
bool ignoredAtStart(int sig);

// The stopping signals, plus SIGCHLD: blocked while a run waits for a child.
sigset_t waitSignals();

// Ends the process by `sig` with its default action. Returns only when that
// does not end it.
void endBySignal(int sig);
