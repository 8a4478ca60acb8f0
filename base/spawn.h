// Starting a program as a child, as posix_spawn does, for less: glibc's
// child looks at every one of the 64 signals' dispositions (128 calls
// before the program runs, while the parent waits), where ours puts back
// only those the caller names.
#pragma once

#include <signal.h>
#include <sys/types.h>

struct SpawnSettings {
  // The child's signal mask when the program starts.
  sigset_t mask;
  // Signals whose disposition goes back to the default in the child: every
  // signal the caller catches (a handler must never run in the child, which
  // shares the parent's memory until it starts the program), and those it
  // ignores that the program must not.
  sigset_t toDefault;
  // The child leads a process group of its own.
  bool newGroup = false;
};

// Starts `path` with `argv` and `envp`. 0 and the child in `child`, or the
// errno of what failed (the child then gone and collected).
int spawnProgram(const char* path, char* const argv[], char* const envp[],
                 const SpawnSettings& settings, pid_t& child);
