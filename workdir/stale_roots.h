// Work roots that a killed run left behind, and their collection.
#pragma once

#include <string>

#include "base/outcome.h"

// Work roots that outlive their run (SIGKILL, the OOM killer, a power cut):
// a run marks its new sfxter_XXXXXX as a current stub's with a file
// that it holds locked for the whole run, kMarkerName. The lock ends with
// the process, however it ends.
inline constexpr char kMarkerName[] = ".qzv-sfx-run";
// Done with `markerFd` open and locked; else failed with the errno (the run
// goes on unmarked: its root is then never collected by another).
Status markWorkRoot(int workRootFd, int& markerFd);
// Removes the work roots that this user's earlier runs left in every place
// a run may use (workdir/work_places.h): marked, their lock free, owned by
// this user, and used by no process (the command of a killed stub may live
// on in its tree). Roots without the marker (older stubs, other programs),
// links, and roots that are mount points are never touched. A stopping
// signal ends it between roots.
void removeStaleWorkRoots(const std::string& ownRoot);

// Whether another process has its working directory, its root, its
// program, a mapped file (a library) or an open file in `root` or below;
// true when /proc cannot tell.
bool treeInUse(const std::string& root);
