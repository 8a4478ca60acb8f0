#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "base/exit_status.h"
#include "base/fd_io.h"
#include "base/report.h"
#include "base/same_file.h"
#include "base/signals.h"
#include "cmdline/banners.h"
#include "exec/command.h"
#include "launcher/run_state.h"
#include "workdir/stale_roots.h"
#include "workdir/workdir.h"

namespace {

// What removal had to leave is named, with why, so that nobody wonders
// where it came from: `name` in `dirFd`, `path` for the note. True when
// something is left.
bool removeAndSay(int dirFd, const std::string& name, const std::string& path) {
  if (removalIsRefused(name)) return false;
  removalRanShortOfDescriptors();
  removeTreeAt(dirFd, name.c_str());
  struct stat st;
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (removalRanShortOfDescriptors()) {
    printNote(
        "%s is left in place: this run had too few file descriptors to remove it "
        "(ulimit -n); a later run removes it\n",
        path.c_str());
  } else {
    printNote(
        "%s is left in place: something in it could not be removed (a mount point is "
        "never entered)\n",
        path.c_str());
  }
  return true;
}

void closeDescriptor(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The temporary work root whole. What is left of it stays marked, so that
// a later run's sweep takes it once nothing uses it.
void removeWorkRoot(Run& run) {
  if (!removeAndSay(AT_FDCWD, run.workRoot, run.workRoot)) return;
  const int root = open(run.workRoot.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  int marker = -1;
  if (root >= 0 && fstatat(root, kMarkerName, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
      markWorkRoot(root, marker).ok()) {
    close(marker);
  }
  if (root >= 0) close(root);
}

// A temporary work root and the run's descriptors in it. The marker stays
// locked while the root goes: no other run's sweep takes it meanwhile.
void removeTempWorkRoot(Run& run) {
  closeDescriptor(run.extractionFd);
  closeDescriptor(run.workRootFd);
  removeWorkRoot(run);
  closeDescriptor(run.markerFd);
}

// The extraction directory in a named work root, while its name is still
// the directory the run made; what another process put in its place is
// left alone, and the run's own tree is emptied wherever it went.
void removeExtractionDir(Run& run) {
  const std::string& name = run.settings.programName;
  struct stat ours, named;
  if (run.extractionFd < 0 || fstat(run.extractionFd, &ours) != 0) return;  // nothing made in it
  if (fstatat(run.workRootFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      sameFile(ours, named)) {
    removeAndSay(run.workRootFd, name, run.extractionDir);
    return;
  }
  removeTreeAt(run.extractionFd, ".");
  printNote("%s is not the directory this run made: it is left alone\n", run.extractionDir.c_str());
}

}  // namespace

bool stopping() { return stopSignal() != 0; }

// Removes what the run created: the temporary work root whole, or inside a
// directory the user named, the archive copy and the extraction directory,
// which an extract-only run keeps only when it succeeded.
void removeCreatedFiles(Run& run, int status) {
  // The run's own descriptors go first: removal takes some of its own, and
  // under a low limit (ulimit -n) it would leave the tree.
  closeArchiveCopy(run.payload);
  closeBundle(run.bundle);
  if (run.settings.extractDirGiven && run.workRootFd >= 0) {
    // Another run may have made its own copy there since ours was made.
    struct stat named;
    if (run.payload.archiveWritten &&
        fstatat(run.workRootFd, kArchiveCopyName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == run.payload.archiveDevice && named.st_ino == run.payload.archiveInode) {
      unlinkat(run.workRootFd, kArchiveCopyName, 0);
    }
    bool keepTree = run.settings.extractOnly && status == kExitSuccess && !stopping();
    if (run.extractionDirCreated && !keepTree) removeExtractionDir(run);
  } else if (run.workRootCreated) {
    removeTempWorkRoot(run);
  }
  closeDescriptor(run.markerFd);
  releaseTree(run.tree);  // a tree that was not placed goes
  closeTreeCache(run.cache);
  unlockInWorkRoot(run.archiveLock);
  unlockInWorkRoot(run.treeLock);
  closeDescriptor(run.extractionFd);
  closeDescriptor(run.workRootFd);
}

bool dropWorkRoot(Run& run) {
  // Extraction may have left the working directory in the tree.
  if (chdir(run.settings.startDir.c_str()) != 0) return false;
  closeArchiveCopy(run.payload);
  removeTempWorkRoot(run);
  clearArchiveWritten(run.payload);
  run.payload.copyError = 0;
  run.workRootCreated = run.extractionDirCreated = false;
  return true;
}

int finish(Run& run, int status) {
  dropStubCheck(run.payload.stubCheck);
  releaseScratchBuffer();
  if (chdir(run.settings.startDir.c_str()) != 0) {
    printError("Failed to change directory.\n");
    status = kExitReturnFailed;
  }
  removeCreatedFiles(run, status);
  fflush(stdout);
  return status;
}

namespace {

int runExtraTools() {
  int status = kExitSuccess;
  for (size_t i = 0; i < extraToolCommands.size() && !stopping(); ++i) {
    printText("\n");
    printInfo("Executing cmd : %s\n", shownText(extraToolEchoes[i]).c_str());
    status = runShellCommand(extraToolCommands[i]);
  }
  return status;
}

}  // namespace

int afterExtraction(Run& run, ExtractResult extracted) {
  switch (extracted) {
    case ExtractResult::kOk:
      return kExitSuccess;
    case ExtractResult::kCannotOpen:
      printError("No valid attachment found\n");
      return finish(run, kExitStubFailure);
    case ExtractResult::kCannotEnter:
      // The working directory never left startDir.
      removeCreatedFiles(run, kExitCannotRun);
      fflush(stdout);
      return kExitCannotRun;
    case ExtractResult::kEntriesFailed:
    case ExtractResult::kNoRoom:
      printError("Failed to extract the attachment\n");
      return finish(run, kExitStubFailure);
    case ExtractResult::kInterrupted:
    case ExtractResult::kRefused:  // its line is printed; nothing of it stays
      break;
  }
  return finish(run, kExitStubFailure);
}

namespace {

// Where the bundle is, for the command and the extra tools, which cannot
// tell otherwise: the file, its folder, where the run started, the tree.
// Set for the children only; the stub never reads them.
bool exportWhereabouts(const Run& run) {
  const std::string& self = run.settings.selfPath;
  const size_t slash = self.rfind('/');
  const std::string folder = slash == 0 || slash == std::string::npos ? "/" : self.substr(0, slash);
  return exportVariable("SFX_BUNDLE", self).ok() && exportVariable("SFX_BUNDLE_DIR", folder).ok() &&
         exportVariable("SFX_START_DIR", run.settings.startDir).ok() &&
         exportVariable("SFX_EXTRACTION_DIR", run.extractionDir).ok();
}

// path=DIRS: the tree's folders in front of PATH, for the command and the
// extra tool (where PATH is unset, in front of the system's default).
bool exportTreePath(const Run& run) {
  const std::string& dirs = run.payload.commandOptions.pathDirs;
  if (dirs.empty()) return true;
  std::string path;
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    path += run.extractionDir + "/" + dirs.substr(start, end - start) + ":";
    start = end + 1;
  }
  const char* old = getenv("PATH");
  std::string rest = old != nullptr ? old : "";
  if (old == nullptr) {
    rest.resize(confstr(_CS_PATH, nullptr, 0));
    rest.resize(confstr(_CS_PATH, rest.data(), rest.size()) - 1);
  }
  return exportVariable("PATH", path + rest).ok();
}

}  // namespace

int runCommandSteps(Run& run) {
  LaunchSettings& settings = run.settings;
  // Nothing of the bundle runs before its stub is seen to be the signed one.
  if (const Outcome stub = awaitStubCheck(run.payload.stubCheck); stub != Outcome::kOk) {
    return finish(run, exitStatusOf(stub));
  }
  if (!exportVariable("TEMP", run.tempBase).ok() || !exportWhereabouts(run) ||
      !exportTreePath(run)) {
    printError("Failed to set environment variable\n");
    return finish(run, kExitStubFailure);
  }
  if (settings.versionRequested) printVersionBanner();
  prepareExtraToolCommands(settings, run.extractionDir);
  if (stopping()) return finish(run, kExitStubFailure);
  // caller-dir: the command starts where the bundle was started; the extra
  // tool, back in the tree, as always.
  const int treeFd =
      run.payload.commandOptions.callerDir ? open(".", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
  if (run.payload.commandOptions.callerDir &&
      (treeFd < 0 || chdir(settings.startDir.c_str()) != 0)) {
    const int saved = errno;
    printSystemError(saved, "Failed to enter %s: ", shownText(settings.startDir).c_str());
    if (treeFd >= 0) close(treeFd);
    return finish(run, kExitStubFailure);
  }
  // What earlier runs left is collected while the command runs: a tiny run
  // pays nothing for reading /tmp or the cache.
  int status = launchMainCommand(run.payload.commandTemplate, run.passThroughArgs,
                                 run.extractionDir, settings, [&run] {
                                   if (run.cache.fd >= 0) {
                                     collectTreeCache(run.cache, CacheLimits{}, time(nullptr));
                                   }
                                   removeStaleWorkRoots(run.workRoot);
                                 });
  if (treeFd >= 0) {
    const bool back = fchdir(treeFd) == 0;
    const int saved = errno;
    close(treeFd);
    if (!back) {
      printSystemError(saved, "Failed to return to %s: ", shownText(run.extractionDir).c_str());
      return finish(run, kExitStubFailure);
    }
  }
  if (settings.helpRequested && !settings.versionRequested) printHelpBanner(settings);

  if (status == kExitSuccess && !extraToolCommands.empty() && !settings.helpRequested &&
      !settings.versionRequested && !settings.queryMode) {
    status = runExtraTools();
  }
  return finish(run, status);
}
