#include "launcher/run_sequence.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>

#include "base/exit_status.h"
#include "base/fd_io.h"
#include "base/report.h"
#include "base/signals.h"
#include "cmdline/banners.h"
#include "cmdline/options.h"
#include "exec/command.h"
#include "launcher/launch_settings.h"
#include "launcher/startup.h"
#include "payload/extract.h"
#include "payload/reader.h"
#include "workdir/stale_roots.h"
#include "workdir/work_root_lock.h"
#include "workdir/workdir.h"

namespace {

// What one run owns from its start to its exit status.
struct Run {
  LaunchSettings settings;
  // The archive copy and the command template, from the payload reader.
  PayloadInfo payload;
  // The user's arguments for %argv%, each quoted as one shell word.
  std::string passThroughArgs;
  // What the children get as TEMP: "/tmp", or the named directory as typed.
  std::string tempBase;
  // The directory that holds the archive copy and the extraction directory:
  // the new /tmp/sfxter_XXXXXX, or the named directory made absolute.
  std::string workRoot;
  // workRoot + "/" + programName + "-dir": the unpacked files, where the command runs.
  std::string extractionDir;
  // What the end steps must remove: the run made these.
  bool workRootCreated = false;
  bool extractionDirCreated = false;
  // In a named work root: the locks on the extraction directory (the whole
  // run) and on the archive copy (until it is unpacked), and the copy's
  // identity, so that the end steps remove it only while it is ours.
  WorkRootLock treeLock, archiveLock;
  bool waitNoted = false;
  struct stat archiveCopy = {};
  // The marker of a temporary work root, held locked while the run lives.
  int markerFd = -1;
};

// What removal had to leave (a mount point is never entered) is named, so
// that nobody wonders where it came from.
void removeAndSay(const std::string& path) {
  removeTree(path);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    printNote(
        "%s is left in place: something in it could not be removed (a mount point is "
        "never entered)\n",
        path.c_str());
  }
}

bool stopping() { return stopSignal() != 0; }

// Removes what the run created: the temporary work root whole, or inside a
// directory the user named, the archive copy and the extraction directory,
// which an extract-only run keeps only when it succeeded.
void removeCreatedFiles(Run& run, int status) {
  closeArchiveCopy(run.payload);
  if (run.settings.extractDirGiven) {
    // Another run may have made its own copy there since ours was unpacked.
    struct stat named;
    if (run.payload.archiveWritten && lstat(run.payload.archivePath.c_str(), &named) == 0 &&
        named.st_dev == run.archiveCopy.st_dev && named.st_ino == run.archiveCopy.st_ino) {
      unlink(run.payload.archivePath.c_str());
    }
    bool keepTree = run.settings.extractOnly && status == kExitSuccess && !stopping();
    if (run.extractionDirCreated && !keepTree) removeAndSay(run.extractionDir);
  } else if (run.workRootCreated) {
    removeAndSay(run.workRoot);
  }
  if (run.markerFd >= 0) close(run.markerFd);
  run.markerFd = -1;
  unlockInWorkRoot(run.archiveLock);
  unlockInWorkRoot(run.treeLock);
}

// The end steps: back to the start directory, then the removal. They
// allocate nothing, so they also run after memory ran out.
int finish(Run& run, int status) {
  releaseScratchBuffer();
  if (chdir(run.settings.startDir.c_str()) != 0) {
    printError("Failed to change directory.\n");
    status = kExitReturnFailed;
  }
  removeCreatedFiles(run, status);
  fflush(stdout);
  return status;
}

int runExtraTools() {
  int status = kExitSuccess;
  for (size_t i = 0; i < extraToolCommands.size() && !stopping(); ++i) {
    printText("\n");
    printInfo("Executing cmd : %s\n", extraToolEchoes[i].c_str());
    status = runShellCommand(extraToolCommands[i]);
  }
  return status;
}

// In a named work root: the turn on this run's extraction directory, then
// on the archive copy.
bool lockNamedWorkRoot(Run& run) {
  return lockInWorkRoot(run.workRoot, run.settings.programName, run.treeLock, run.waitNoted) ==
             kLocked &&
         lockInWorkRoot(run.workRoot, "archive.zip", run.archiveLock, run.waitNoted) == kLocked;
}

int runSteps(Run& run, int argc, char** argv) {
  LaunchSettings& settings = run.settings;
  const std::string argv0 = argc > 0 && argv[0] ? argv[0] : "";

  if (captureStartupContext(settings, argv0) != kExitSuccess) return kExitStubFailure;
  // The large buffer, before anything is created.
  if (scratchBuffer() == nullptr) {
    printLine("Error allocating memory\n");
    return kExitStubFailure;
  }
  clearArchiveWritten(run.payload);
  if (scanOptions(argc, argv, run.passThroughArgs, settings) != 0) return kExitStubFailure;
  if (chooseWorkRoot(settings, run.tempBase, run.workRoot) != 0) {
    printInfo("Please consider using the following options:\n");
    printHelpBanner(settings);
    if (settings.versionRequested) printVersionBanner();
    fflush(stdout);
    return kExitStubFailure;
  }
  run.workRootCreated = !settings.extractDirGiven;
  if (run.workRootCreated) markWorkRoot(run.workRoot, run.markerFd);
  if (stopping()) return finish(run, kExitStubFailure);

  settings.programName += "-dir";
  run.workRoot = makeAbsolute(run.workRoot);
  run.extractionDir = run.workRoot + "/" + settings.programName;

  if (settings.extractDirGiven && !lockNamedWorkRoot(run)) return finish(run, kExitStubFailure);
  if (int error = createFreshDirectory(run.extractionDir); error != 0) {
    printSystemError(error, "Failed to create directory %s: ", run.extractionDir.c_str());
    return finish(run, kExitStubFailure);
  }
  run.extractionDirCreated = true;
  if (readPayload(settings.selfPath, run.workRoot, run.payload) != kPayloadOk) {
    return finish(run, kExitStubFailure);
  }
  fstat(run.payload.archiveFd, &run.archiveCopy);

  if (run.payload.commandTemplate.find(noExtractListOption) != std::string::npos) {
    settings.noExtractList = true;
  }
  if (settings.noExtractList && settings.extractOnly) {
    // The packaged command handles extract-only itself.
    run.passThroughArgs += ' ';
    run.passThroughArgs += extractOnlyOption;
    settings.extractOnly = false;
  } else if (settings.extractOnly) {
    printText("Extracting to %s ...", run.extractionDir.c_str());
    fflush(stdout);
  }

  ExtractResult extracted = extractArchive(run.payload, run.extractionDir);
  closeArchiveCopy(run.payload);
  // The copy is unpacked: another run of this work root may make its own.
  unlockInWorkRoot(run.archiveLock);
  switch (extracted) {
    case ExtractResult::kOk:
      break;
    case ExtractResult::kCannotOpen:
      printError("No valid attachment found\n");
      return finish(run, kExitStubFailure);
    case ExtractResult::kCannotEnter:
      // The working directory never left startDir.
      removeCreatedFiles(run, kExitCannotRun);
      fflush(stdout);
      return kExitCannotRun;
    case ExtractResult::kEntriesFailed:
      printError("Failed to extract the attachment\n");
      return finish(run, kExitStubFailure);
    case ExtractResult::kInterrupted:
    case ExtractResult::kRefused:  // its line is printed; nothing of it stays
      return finish(run, kExitStubFailure);
  }
  if (settings.extractOnly) {
    printText(" Done\n");
    return finish(run, kExitSuccess);
  }

  if (exportVariable("TEMP", run.tempBase) != 0) {
    printError("Failed to set environment variable\n");
    return finish(run, kExitStubFailure);
  }
  if (settings.versionRequested) printVersionBanner();
  prepareExtraToolCommands(settings, run.extractionDir);
  if (stopping()) return finish(run, kExitStubFailure);
  // What earlier runs left is collected while the command runs: a tiny run
  // pays nothing for reading /tmp.
  int status =
      launchMainCommand(run.payload.commandTemplate, run.passThroughArgs, run.extractionDir,
                        settings, [&run] { removeStaleWorkRoots(run.workRoot); });
  if (settings.helpRequested && !settings.versionRequested) printHelpBanner(settings);

  if (status == kExitSuccess && !extraToolCommands.empty() && !settings.helpRequested &&
      !settings.versionRequested && !settings.queryMode) {
    status = runExtraTools();
  }
  return finish(run, status);
}

}  // namespace

int runSequence(int argc, char** argv) {
  installStopHandlers();
  Run run;
  int status;
  try {
    status = runSteps(run, argc, argv);
  } catch (const std::bad_alloc&) {
    // Memory ran out inside a step: that step failed, and the end steps run.
    printLine("Error allocating memory\n");
    status = run.settings.startDir.empty() ? kExitStubFailure : finish(run, kExitStubFailure);
  }
  // A stopping signal ends the process by that signal, once all is removed.
  if (int sig = stopSignal(); sig != 0) {
    endBySignal(sig);
    return 128 + sig;
  }
  return status;
}
