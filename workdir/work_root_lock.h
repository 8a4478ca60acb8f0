// Locks in a named work root, so that runs that share it take turns.
#pragma once

#include <string>

#include "base/outcome.h"

// Runs that share a named work root D take turns on what they use there,
// and on nothing else: D/<name>-dir for the whole run, D/archive.zip while
// it is written and unpacked. Each is guarded by a lock file beside it,
// D/.<what>.lock, which needs D writable only (not readable), is made when
// needed, and is removed by its holder when done.
struct WorkRootLock {
  int fd = -1;
  int dirFd = -1;    // D, opened by the run (not this lock's to close)
  std::string name;  // of the lock file in D
  std::string path;  // of the lock file, for messages
};

// Takes the lock on D/`what`. A run that must wait says so once on standard
// error (`waitNoted` remembers it). One of its own ancestors holds the lock
// (a bundle whose command runs a bundle with the same work root and name):
// waiting would never end, so it fails at once, saying why. Where the file
// system has no locks, or the lock's name would be too long, the run goes on
// after a note that says so; where the run may not make the lock file (D is
// not writable to it), it goes on too, and its first step in D says why it
// fails. D is reached through `dirFd`, named `dir` in messages. kOk;
// kFailed after its message (the run must not go on unguarded);
// kInterrupted when a stopping signal ended the wait.
Outcome lockInWorkRoot(int dirFd, const std::string& dir, const std::string& what,
                       WorkRootLock& lock, bool& waitNoted);
// Removes the lock file and gives the lock back; allocates nothing.
void unlockInWorkRoot(WorkRootLock& lock);
