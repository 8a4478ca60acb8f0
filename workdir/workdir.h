// Where a run works on disk: the work root, the fresh extraction directory,
// removal of trees without a shell, and TEMP for the children.
#pragma once

#include <string>

#include "launcher/launch_settings.h"

// The work root: a new /tmp/sfxter_XXXXXX (tempBase "/tmp"), or the named
// directory (tempBase as typed). 0, or -1 after its message on standard error.
int chooseWorkRoot(const LaunchSettings& settings, std::string& tempBase, std::string& workRoot);
int createTempWorkRoot(std::string& tempBase, std::string& workRoot);

// The mode of path (symbolic links followed), or -1 with errno set.
int fileMode(const std::string& path);
// A relative path resolved by realpath; absolute, empty and unresolvable
// paths come back unchanged.
std::string makeAbsolute(const std::string& path);

// Makes an empty directory at path, removing whatever stood there first.
// 0, or the errno of the failure; nothing printed.
int createFreshDirectory(const std::string& path);

// Removes the file or tree at path, never following a symbolic link nor
// entering another mount, and goes on past entries it cannot remove. Linear
// in the tree's size, with a few descriptors whatever its depth. Paths it
// refuses are left alone.
void removeTree(const std::string& path);
// "/" and the empty path.
bool removalIsRefused(const std::string& path);

// Runs that share a named work root D take turns on what they use there,
// and on nothing else: D/<name>-dir for the whole run, D/archive.zip while
// it is written and unpacked. Each is guarded by a lock file beside it,
// D/.<what>.lock, which needs D writable only (not readable), is made when
// needed, and is removed by its holder when done.
struct WorkRootLock {
  int fd = -1;
  std::string path;  // of the lock file
};

enum LockResult : int {
  kLocked = 0,
  kLockFailed = -1,       // after a message: the run must not go on unguarded
  kLockInterrupted = -2,  // a stopping signal ended the wait
};

// Takes the lock on D/`what`. A run that must wait says so once on standard
// error (`waitNoted` remembers it). One of its own ancestors holds the lock
// (a bundle whose command runs a bundle with the same work root and name):
// waiting would never end, so it fails at once, saying why. Where the file
// system has no locks, the run goes on after a note that says so.
LockResult lockInWorkRoot(const std::string& dir, const std::string& what, WorkRootLock& lock,
                          bool& waitNoted);
// Removes the lock file and gives the lock back; allocates nothing.
void unlockInWorkRoot(WorkRootLock& lock);

// Work roots that outlive their run (SIGKILL, the OOM killer, a power cut):
// a run marks its new /tmp/sfxter_XXXXXX as a current stub's with a file
// that it holds locked for the whole run, kMarkerName. The lock ends with
// the process, however it ends.
inline constexpr char kMarkerName[] = ".qzv-sfx-run";
// 0 with `markerFd` open and locked; else the errno (the run goes on
// unmarked: its root is then never collected by another).
int markWorkRoot(const std::string& workRoot, int& markerFd);
// Removes the work roots in /tmp that this user's earlier runs left: marked,
// their lock free, owned by this user, and used by no process (the command
// of a killed stub may live on in its tree). Roots without the marker (older
// stubs, other programs) and links are never touched. A stopping signal
// ends it between roots.
void removeStaleWorkRoots(const std::string& ownRoot);

// Sets the variable for the children, replacing its value; 0, or nonzero.
int exportVariable(const std::string& name, const std::string& value);
