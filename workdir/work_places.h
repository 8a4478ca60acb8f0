// Where a temporary work root goes: /tmp, as ever, and where /tmp cannot
// serve (mounted noexec or read-only, not writable, short of room), the
// first of the other usual places that is safe and can.
#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "launcher/launch_settings.h"

// What a run puts in its work root: the archive copy and the unpacked
// files.
struct RoomNeeded {
  uint64_t bytes = 0;
  uint64_t files = 0;
};

struct WorkPlace {
  std::string path;
  bool first = false;   // /tmp: taken as it stands, as always
  bool makeIt = false;  // the cache's "run" folder, made 0700 when missing
};

// In the order they are tried: /tmp; $TMPDIR when absolute and another
// folder; /var/tmp; $XDG_RUNTIME_DIR (/run for root); the cache folder's
// "run" (base/user_folders.h). No place twice.
std::vector<WorkPlace> workRootPlaces();

// Opens `place` (O_PATH), making the cache's folder when it may and `make`
// says so; -1 and why not in `problem`. Every place but /tmp must be one no
// other user can change the way to (base/safe_folder.h).
int openWorkPlace(const WorkPlace& place, std::string& problem, bool make = true);

// Why the folder open at `fd` (its `path`; -1: by the path alone) cannot
// take a work root that runs: its file system is mounted noexec or
// read-only, or short of room for `need`, or this user cannot write it.
// Empty when it can.
std::string placeProblem(int fd, const std::string& path, const RoomNeeded& need);

// Why a file system (as statvfs tells it) cannot take `need`, each file a
// block more than its bytes: "3 MiB needed, 0 MiB free", "6 files, room
// for 3"; empty when it can.
std::string roomShortfall(const struct statvfs& fs, const RoomNeeded& need);

// One run's search for a place, over its tries: a run that ran out of room
// in a place (or found it read-only) tries the next ones.
struct PlaceSearch {
  std::vector<std::string> spent;  // places this run found full meanwhile
  std::string spentProblem;        // what the last of them lacked
  std::string tmpProblem;          // why /tmp did not serve; empty when it did
};

// The work root: a new sfxter_XXXXXX in the first place that serves
// (tempBase that place), with one note naming it and why /tmp did not
// serve; or the directory named with --sfx-extract-dir (tempBase as typed).
// kOk, or kFailed after its message, which names the places tried.
Outcome chooseWorkRoot(const LaunchSettings& settings, const RoomNeeded& need, PlaceSearch& search,
                       std::string& tempBase, std::string& workRoot);
Outcome createTempWorkRoot(const RoomNeeded& need, PlaceSearch& search, std::string& tempBase,
                           std::string& workRoot);

// Whether a failure to make or fill a work root is its place's: no room,
// a read-only file system, no right to write. The next place may serve.
bool placeFailure(int error);
