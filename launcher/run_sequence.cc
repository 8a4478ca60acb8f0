#include "launcher/run_sequence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/exit_status.h"
#include "base/fd_io.h"
#include "base/report.h"
#include "base/safe_folder.h"
#include "base/signals.h"
#include "base/test_hold.h"
#include "cmdline/banners.h"
#include "cmdline/options.h"
#include "launcher/cached_run.h"
#include "launcher/run_state.h"
#include "launcher/self_check.h"
#include "launcher/startup.h"
#include "workdir/stale_roots.h"
#include "workdir/work_places.h"
#include "workdir/work_root_lock.h"
#include "workdir/workdir.h"
#include "zip/central_directory.h"

namespace {

// In a named work root: the turn on this run's extraction directory, then
// on the archive copy.
Outcome lockNamedWorkRoot(Run& run) {
  const Outcome tree = lockInWorkRoot(run.workRootFd, run.workRoot, run.settings.programName,
                                      run.treeLock, run.waitNoted);
  if (tree != Outcome::kOk) return tree;
  return lockInWorkRoot(run.workRootFd, run.workRoot, kArchiveCopyName, run.archiveLock,
                        run.waitNoted);
}

// The bundle opened, located and its signature checked: kOk, or kFailed
// after its message.
Outcome readBundle(Run& run) {
  const LaunchSettings& settings = run.settings;
  const std::string& self = settings.selfPath;
  // A signed stub's hash is computed beside the copy and the unpacking,
  // and awaited before the command runs; in a named work root (where
  // --sfx-extract-only keeps the tree) before anything there is touched.
  const bool stubLater = !settings.extractDirGiven;
  if (openPayload(self, run.payload, run.bundle, settings.selfFile) == kPayloadOk &&
      checkPayloadSignature(self, run.bundle, run.payload, stubLater) == kPayloadOk) {
    // The options were read as the file said before it was opened.
    if (run.bundle.location.ownOptionsOnly != settings.ownOptionsOnly) {
      printError("Bundle '%s' changed while it started: it is not run\n", shownText(self).c_str());
      closeBundle(run.bundle);
      return Outcome::kFailed;
    }
    if (settings.cacheDirGiven && !run.bundle.location.cacheable) {
      printNote("--sfx-cache-dir is passed over: this bundle was made without --cache\n");
    }
    return Outcome::kOk;
  }
  closeBundle(run.bundle);
  return Outcome::kFailed;
}

// The work root, opened once. A run of root takes a named one only where no
// other user can change the way to it (base/safe_folder.h). kOk, or
// kFailed after its message.
Outcome openWorkRoot(Run& run) {
  const LaunchSettings& settings = run.settings;
  if (!settings.extractDirGiven) {
    run.workRootFd = open(run.workRoot.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } else if (geteuid() == 0) {
    SafeFolder folder =
        openSafeFolder(settings.extractDir, settings.startDir, FolderUse::kWorkRoot);
    if (folder.fd < 0) {
      printError(
          "The directory %s is not used: %s; root unpacks and runs only where no other user "
          "can change the way to it\n",
          settings.extractDir.c_str(), folder.problem.c_str());
      return Outcome::kFailed;
    }
    run.workRootFd = folder.fd;
  } else {
    // As chooseWorkRoot took it: a link to a directory counts as one.
    run.workRootFd = open(settings.extractDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (run.workRootFd < 0) {
    printSystemError(errno, "Failed to access directory %s: ", run.workRoot.c_str());
    return Outcome::kFailed;
  }
  return Outcome::kOk;
}

// The fresh extraction directory, made in the work root and opened: no one
// else's until its tree is whole, whatever the umask (another user of a
// shared folder could otherwise make folders in it meanwhile). kOk, or
// kFailed after its message.
Outcome makeExtractionDirectory(Run& run) {
  const char* name = run.settings.programName.c_str();
  const Status made = createFreshDirectoryAt(run.workRootFd, name, 0700);
  if (made == kOthersStandThere) {
    printError("Failed to create directory %s: it exists and belongs to another user\n",
               run.extractionDir.c_str());
    return Outcome::kFailed;
  }
  if (!made.ok()) {
    printSystemError(made.error, "Failed to create directory %s: ", run.extractionDir.c_str());
    return Outcome::kFailed;
  }
  run.extractionDirCreated = true;
  run.extractionFd = openat(run.workRootFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return Outcome::kOk;
}

// What the run puts in a temporary work root: the archive copy, and the
// entries as the manifest, else the archive's records, say. An archive
// whose records cannot be read asks for the copy's room alone: its run
// then says what is wrong with it.
RoomNeeded roomNeeded(const Run& run) {
  const PayloadLocation& at = run.bundle.location;
  RoomNeeded need{at.archiveLength, 1};
  if (run.payload.manifest) {
    for (const ManifestEntry& entry : run.payload.manifest->entries) {
      need.bytes += entry.size;
      ++need.files;
    }
    return need;
  }
  ArchiveDirectory directory;
  if (!readArchiveDirectory(run.bundle.fd, at.archiveStart, at.archiveLength, directory)) {
    return need;
  }
  size_t next = 0;
  for (CentralRecord record; readRecordAt(directory, next, record); ++need.files) {
    need.bytes += record.size;
  }
  return need;
}

enum class Unpacked {
  kDone,        // the tree is whole in the extraction directory
  kEnded,       // the run has ended (its status given), its end steps done
  kPlaceSpent,  // the temporary work root's place ran out of room: it is gone
};

// A place that ran out of room (or turned read-only) while the run filled
// its work root: the root goes, and the next try passes the place over.
Unpacked spendPlace(Run& run, PlaceSearch& search, int error, int& status) {
  search.spent.push_back(run.tempBase);
  search.spentProblem = std::string("it could not be filled: ") + strerror(error);
  if (dropWorkRoot(run)) return Unpacked::kPlaceSpent;
  status = finish(run, kExitStubFailure);
  return Unpacked::kEnded;
}

// The work root chosen, opened and marked or locked, then the extraction
// directory made and the archive copied and unpacked into it.
Unpacked unpackInWorkRoot(Run& run, const RoomNeeded& need, PlaceSearch& search, int& status) {
  LaunchSettings& settings = run.settings;
  status = kExitStubFailure;
  if (chooseWorkRoot(settings, need, search, run.tempBase, run.workRoot) != Outcome::kOk) {
    printInfo("Please consider using the following options:\n");
    printHelpBanner(settings);
    if (settings.versionRequested) printVersionBanner();
    // The bundle is open, and a signed stub's hash may be under way.
    status = finish(run, kExitStubFailure);
    return Unpacked::kEnded;
  }
  run.workRootCreated = !settings.extractDirGiven;
  if (const Outcome opened = openWorkRoot(run); opened != Outcome::kOk) {
    status = run.workRootCreated ? finish(run, exitStatusOf(opened)) : exitStatusOf(opened);
    return Unpacked::kEnded;
  }
  if (run.workRootCreated) markWorkRoot(run.workRootFd, run.markerFd);
  if (stopping()) {
    status = finish(run, kExitStubFailure);
    return Unpacked::kEnded;
  }
  run.workRoot = makeAbsolute(run.workRoot);
  // The command runs in the unpacked tree, where a relative TEMP would
  // name another folder: the children get the absolute one.
  if (settings.extractDirGiven && run.tempBase.rfind('/', 0) != 0) run.tempBase = run.workRoot;
  run.extractionDir = run.workRoot + "/" + settings.programName;

  // Checked first, touched after: the signature and the policy decide
  // before anything in the work root is replaced.
  if ((settings.extractDirGiven && lockNamedWorkRoot(run) != Outcome::kOk) ||
      (run.bundle.fd < 0 && readBundle(run) != Outcome::kOk) ||
      makeExtractionDirectory(run) != Outcome::kOk) {
    status = finish(run, kExitStubFailure);
    return Unpacked::kEnded;
  }
  holdForTest("extraction-dir-made");
  if (copyArchive(settings.selfPath, run.bundle, run.workRoot, run.payload, run.workRootFd) !=
      kPayloadOk) {
    if (run.workRootCreated && placeFailure(run.payload.copyError)) {
      return spendPlace(run, search, run.payload.copyError, status);
    }
    status = finish(run, kExitStubFailure);
    return Unpacked::kEnded;
  }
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

  const ExtractResult extracted =
      extractArchive(run.payload, run.extractionDir, 0, run.extractionFd);
  closeArchiveCopy(run.payload);
  // The copy is unpacked: another run of this work root may make its own.
  unlockInWorkRoot(run.archiveLock);
  if (extracted == ExtractResult::kNoRoom && run.workRootCreated) {
    return spendPlace(run, search, ENOSPC, status);
  }
  if (extracted != ExtractResult::kOk) {
    status = afterExtraction(run, extracted);
    return Unpacked::kEnded;
  }
  return Unpacked::kDone;
}

int runSteps(Run& run, int argc, char** argv) {
  LaunchSettings& settings = run.settings;
  const std::string argv0 = argc > 0 && argv[0] ? argv[0] : "";

  if (const Outcome started = captureStartupContext(settings, argv0); started != Outcome::kOk) {
    return exitStatusOf(started);
  }
  // The large buffer, before anything is created.
  if (scratchBuffer() == nullptr) {
    printLine("Error allocating memory\n");
    return kExitStubFailure;
  }
  clearArchiveWritten(run.payload);
  holdForTest("started");
  settings.ownOptionsOnly = takesOnlyOwnOptions(settings.selfFile);
  if (scanOptions(argc, argv, run.passThroughArgs, settings) != 0) return kExitStubFailure;
  if (settings.ownHelpRequested) {
    printOwnOptions();
    return kExitSuccess;
  }
  if (settings.selfCheck != SelfCheck::kNone) return runSelfCheck(run);
  run.bundleName = settings.programName;
  // A run that may reuse a tree reads its bundle first: only a cacheable
  // one goes another way.
  const bool cacheMayServe =
      !settings.extractDirGiven && !settings.extractOnly && !settings.noCache;
  if (cacheMayServe) {
    if (const Outcome read = readBundle(run); read != Outcome::kOk) return exitStatusOf(read);
    // A tree is named by the manifest its first run held it to: a bundle
    // made for the cache before bundles carried one runs as a plain one.
    if (run.bundle.location.cacheable && run.payload.manifest) {
      if (const CachedRunEnd end = runFromCache(run); !end.unpackInTmp) return end.status;
      closeTreeCache(run.cache);
    } else if (run.bundle.location.cacheable && getenv("SFX_STUB_DEBUG") != nullptr) {
      printNote("The bundle carries no manifest for its cached tree: unpacking in /tmp\n");
    }
  }
  settings.programName += "-dir";
  RoomNeeded need;
  if (!settings.extractDirGiven) {
    // What a temporary work root must take is known before it is chosen.
    if (run.bundle.fd < 0 && readBundle(run) != Outcome::kOk) {
      return finish(run, kExitStubFailure);
    }
    need = roomNeeded(run);
  }
  PlaceSearch search;
  for (;;) {
    int status = kExitSuccess;
    const Unpacked unpacked = unpackInWorkRoot(run, need, search, status);
    if (unpacked == Unpacked::kEnded) return status;
    if (unpacked == Unpacked::kDone) break;
    if (stopping()) return finish(run, kExitStubFailure);
  }
  openUpDirectory(run.extractionFd);
  if (settings.extractOnly) {
    printText(" Done\n");
    return finish(run, kExitSuccess);
  }
  return runCommandSteps(run);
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
