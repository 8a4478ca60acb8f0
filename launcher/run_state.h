// The record of one run and the steps that every way of running shares:
// the command with its extra tools, and the end steps.
#pragma once

#include <string>

#include "cache/tree_cache.h"
#include "launcher/launch_settings.h"
#include "payload/extract.h"
#include "payload/reader.h"
#include "workdir/work_root_lock.h"

// What one run owns from its start to its exit status.
struct Run {
  LaunchSettings settings;
  // The archive copy and the command template, from the payload reader.
  PayloadInfo payload;
  // The user's arguments for %argv%, each quoted as one shell word.
  std::string passThroughArgs;
  // What the children get as TEMP: "/tmp", or the named directory as typed
  // when absolute, else made absolute.
  std::string tempBase;
  // The directory that holds the archive copy and the extraction directory:
  // the new /tmp/sfxter_XXXXXX, or the named directory made absolute.
  std::string workRoot;
  // workRoot + "/" + programName + "-dir": the unpacked files, where the command runs.
  std::string extractionDir;
  // What the end steps must remove: the run made these.
  bool workRootCreated = false;
  bool extractionDirCreated = false;
  // The work root, opened once: whatever the run makes, writes or removes
  // in it is reached through this descriptor, never by its path again.
  int workRootFd = -1;
  // The extraction directory the run made there, open from its making to
  // its removal: a directory swapped in at its name is not the run's.
  int extractionFd = -1;
  // In a named work root: the locks on the extraction directory (the whole
  // run) and on the archive copy (until it is unpacked).
  WorkRootLock treeLock, archiveLock;
  bool waitNoted = false;
  // The marker of a temporary work root, held locked while the run lives.
  int markerFd = -1;
  // The bundle, open from its check to its copy.
  OpenedBundle bundle;
  // A cacheable bundle's run: the cache folder and the tree it uses.
  TreeCache cache;
  CachedTree tree;
  std::string bundleName;  // the program's name, for the cache's list
};

bool stopping();

// The end steps: back to the start directory, then the removal. They
// allocate nothing, so they also run after memory ran out. `status` comes
// back, or kExitReturnFailed.
int finish(Run& run, int status);
// Removes the temporary work root a try of the run made, and forgets it:
// the next try makes another. False, with nothing removed, when the start
// directory cannot be entered again: finish then says so.
bool dropWorkRoot(Run& run);
// Removes what the run created (the end steps' removal alone).
void removeCreatedFiles(Run& run, int status);

// What a failed extraction ends with, after its end steps; kExitSuccess
// when it did not fail (then nothing has ended).
int afterExtraction(Run& run, ExtractResult extracted);

// The unpacked tree is the working directory: the command, then the extra
// tools, then the end steps. The run's exit status.
int runCommandSteps(Run& run);
