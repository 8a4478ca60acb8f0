#include "launcher/run_sequence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>

#include "base/exit_status.h"
#include "base/fd_io.h"
#include "base/report.h"
#include "base/signals.h"
#include "cache/tree_cache.h"
#include "cmdline/banners.h"
#include "cmdline/options.h"
#include "exec/command.h"
#include "launcher/launch_settings.h"
#include "launcher/startup.h"
#include "payload/extract.h"
#include "payload/reader.h"
#include "payload/tree_check.h"
#include "signing/signature.h"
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
  // In a named work root: the locks on the extraction directory (the whole
  // run) and on the archive copy (until it is unpacked), and the copy's
  // identity, so that the end steps remove it only while it is ours.
  WorkRootLock treeLock, archiveLock;
  bool waitNoted = false;
  struct stat archiveCopy = {};
  // The marker of a temporary work root, held locked while the run lives.
  int markerFd = -1;
  // The bundle, open from its check to its copy.
  OpenedBundle bundle;
  // A cacheable bundle's run: the cache folder and the tree it uses.
  TreeCache cache;
  CachedTree tree;
  std::string bundleName;  // the program's name, for the cache's list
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
  closeBundle(run.bundle);
  releaseTree(run.tree);  // a tree that was not placed goes
  closeTreeCache(run.cache);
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
             Outcome::kOk &&
         lockInWorkRoot(run.workRoot, "archive.zip", run.archiveLock, run.waitNoted) ==
             Outcome::kOk;
}

// What a failed extraction ends with; kExitSuccess when it did not fail.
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
      printError("Failed to extract the attachment\n");
      return finish(run, kExitStubFailure);
    case ExtractResult::kInterrupted:
    case ExtractResult::kRefused:  // its line is printed; nothing of it stays
      break;
  }
  return finish(run, kExitStubFailure);
}

// Where the bundle is, for the command and the extra tools, which cannot
// tell otherwise: the file, its folder, where the run started, the tree.
// Set for the children only; the stub never reads them.
bool exportWhereabouts(const Run& run) {
  const std::string& self = run.settings.selfPath;
  const size_t slash = self.rfind('/');
  const std::string folder = slash == 0 || slash == std::string::npos ? "/" : self.substr(0, slash);
  return exportVariable("SFX_BUNDLE", self) == 0 && exportVariable("SFX_BUNDLE_DIR", folder) == 0 &&
         exportVariable("SFX_START_DIR", run.settings.startDir) == 0 &&
         exportVariable("SFX_EXTRACTION_DIR", run.extractionDir) == 0;
}

// The unpacked tree is the working directory: the command, then the extra tools.
int runCommandSteps(Run& run) {
  LaunchSettings& settings = run.settings;
  if (exportVariable("TEMP", run.tempBase) != 0 || !exportWhereabouts(run)) {
    printError("Failed to set environment variable\n");
    return finish(run, kExitStubFailure);
  }
  if (settings.versionRequested) printVersionBanner();
  prepareExtraToolCommands(settings, run.extractionDir);
  if (stopping()) return finish(run, kExitStubFailure);
  // What earlier runs left is collected while the command runs: a tiny run
  // pays nothing for reading /tmp or the cache.
  int status = launchMainCommand(run.payload.commandTemplate, run.passThroughArgs,
                                 run.extractionDir, settings, [&run] {
                                   if (run.cache.fd >= 0) {
                                     collectTreeCache(run.cache, CacheLimits{}, time(nullptr));
                                   }
                                   removeStaleWorkRoots(run.workRoot);
                                 });
  if (settings.helpRequested && !settings.versionRequested) printHelpBanner(settings);

  if (status == kExitSuccess && !extraToolCommands.empty() && !settings.helpRequested &&
      !settings.versionRequested && !settings.queryMode) {
    status = runExtraTools();
  }
  return finish(run, status);
}

// The cached tree's name: the archive's hash, and for a signed bundle the
// signer's key, so that a tree unpacked from an unsigned bundle never
// serves a signed one.
std::string cachedTreeName(const Run& run) {
  const ContentHash& key = run.bundle.location.cacheKey;
  std::string name = hexText(key.data(), key.size());
  if (run.payload.manifest) {
    name += "-" + run.payload.signer.substr(run.payload.signer.rfind(' ') + 1);
  }
  return name;
}

enum class CacheOutcome { kWhole, kUnpackAfresh, kFailed };

// Holds the tree to the bundle's archive; a tree that differs is set aside.
// `bytes`, when given, gets the files' recorded sizes.
CacheOutcome checkTree(Run& run, const CachedTree& tree, bool setAside, uint64_t* bytes = nullptr) {
  const int treeFd = openat(tree.fd, "tree", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  TreeFacts facts;
  TreeCheck check =
      treeFd < 0 ? TreeCheck::kChanged : checkUnpackedTree(run.bundle, run.payload, treeFd, facts);
  if (treeFd < 0) facts.difference = "it has no tree folder";
  const bool entered = check == TreeCheck::kWhole && fchdir(treeFd) == 0;
  if (treeFd >= 0) close(treeFd);
  if (bytes != nullptr) *bytes = facts.bytes;
  if (entered) return CacheOutcome::kWhole;
  if (check == TreeCheck::kRefused || check == TreeCheck::kInterrupted) {
    return CacheOutcome::kFailed;
  }
  if (getenv("SFX_STUB_DEBUG") != nullptr) {
    printNote("The unpacked tree in %s is not used: %s\n", tree.treePath.c_str(),
              facts.difference.empty()
                  ? "the archive's central directory cannot be read, or names a method a fresh "
                    "run stops at"
                  : facts.difference.c_str());
  }
  // Only a tree no other run holds is renamed away: a run that holds it
  // names its command and extra tool by the tree's path. Such a run's tree
  // is left as it is, and this run unpacks a private one.
  if (setAside && check == TreeCheck::kChanged && holdsAlone(tree)) {
    setTreeAside(run.cache, tree.name);
  }
  return CacheOutcome::kUnpackAfresh;
}

// Makes `tree` the run's tree, entered: its command runs there.
int useTree(Run& run, CachedTree& tree) {
  run.tree = tree;
  tree = CachedTree{};
  run.extractionDir = run.tree.treePath;
  markTreeUsed(run.tree);
  if (getenv("SFX_STUB_DEBUG") != nullptr) {
    printNote("Using the unpacked tree in %s\n", run.extractionDir.c_str());
  }
  return runCommandSteps(run);
}

// What a run from the cache comes to: its exit status, or that the cache
// cannot serve it, and the run unpacks in /tmp as ever.
using CachedRunStatus = std::optional<int>;
constexpr std::nullopt_t kUnpackInTmp = std::nullopt;

// A first run: unpacked in a private folder of the cache, checked, and
// renamed into place; a run that loses the race takes the winner's tree.
CachedRunStatus unpackIntoCache(Run& run, const std::string& name) {
  if (int error = createPrivateTree(run.cache, run.tree); error != 0) {
    printNote("The cache folder %s cannot take a tree (%s): unpacking in /tmp\n",
              run.cache.path.c_str(), strerror(error));
    return kUnpackInTmp;
  }
  run.workRoot = run.tree.path;
  run.extractionDir = run.tree.treePath;
  if (copyArchive(run.settings.selfPath, run.bundle, run.workRoot, run.payload) != kPayloadOk) {
    return finish(run, kExitStubFailure);
  }
  ExtractResult extracted = extractArchive(run.payload, run.extractionDir);
  closeArchiveCopy(run.payload);
  unlink(run.payload.archivePath.c_str());
  run.payload.archiveWritten = false;
  if (extracted != ExtractResult::kOk) return afterExtraction(run, extracted);
  if (stopping()) return finish(run, kExitStubFailure);

  CachedTree fresh = run.tree;
  run.tree = CachedTree{};
  uint64_t bytes = 0;
  const CacheOutcome checked = checkTree(run, fresh, false, &bytes);
  Placement placed = Placement::kFailed;
  if (checked == CacheOutcome::kWhole) {
    placed = placeTree(run.cache, fresh, name, bytes, run.bundleName);
  }
  if (checked == CacheOutcome::kFailed) {
    run.tree = fresh;
    return finish(run, kExitStubFailure);
  }
  if (placed == Placement::kTaken) {
    CachedTree winner;
    if (openCachedTree(run.cache, name, winner) &&
        checkTree(run, winner, true) == CacheOutcome::kWhole) {
      releaseTree(fresh);
      return useTree(run, winner);
    }
    releaseTree(winner);
    // Ours is whole: it serves this run and goes at its end.
    if (fchdir(fresh.fd) != 0 || chdir("tree") != 0) {
      run.tree = fresh;
      printError("Failed to change directory.\n");
      return finish(run, kExitStubFailure);
    }
  }
  run.tree = fresh;
  run.extractionDir = run.tree.treePath;
  if (placed == Placement::kPlaced) markTreeUsed(run.tree);
  return runCommandSteps(run);
}

// A cacheable bundle's run without --sfx-extract-dir: its tree in the
// cache, warm or made now.
CachedRunStatus runFromCache(Run& run) {
  const LaunchSettings& settings = run.settings;
  std::string folder;
  if (settings.cacheDirGiven) {
    folder = settings.cacheDir[0] == '/' ? settings.cacheDir
                                         : settings.startDir + "/" + settings.cacheDir;
  } else {
    folder = defaultCacheFolder();
  }
  if (folder.empty()) {
    printNote("No cache folder: HOME is not set; unpacking in /tmp\n");
    return kUnpackInTmp;
  }
  // ~/.cache may not exist yet; /var/cache is the system's to make.
  const bool makeParent = !settings.cacheDirGiven && geteuid() != 0;
  const std::string reason = openTreeCache(folder, makeParent, run.cache);
  if (!reason.empty()) {
    printNote("The cache folder %s is not used: %s; unpacking in /tmp\n", folder.c_str(),
              reason.c_str());
    return kUnpackInTmp;
  }
  run.tempBase = "/tmp";
  const std::string name = cachedTreeName(run);
  CachedTree warm;
  if (openCachedTree(run.cache, name, warm)) {
    switch (checkTree(run, warm, true)) {
      case CacheOutcome::kWhole:
        return useTree(run, warm);
      case CacheOutcome::kFailed:
        releaseTree(warm);
        return finish(run, kExitStubFailure);
      case CacheOutcome::kUnpackAfresh:
        releaseTree(warm);
        break;
    }
  }
  return unpackIntoCache(run, name);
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
  run.bundleName = settings.programName;
  // A run that may reuse a tree reads its bundle first: only a cacheable
  // one goes another way.
  const bool cacheMayServe =
      !settings.extractDirGiven && !settings.extractOnly && !settings.noCache;
  if (cacheMayServe) {
    if (openPayload(settings.selfPath, run.payload, run.bundle) != kPayloadOk ||
        checkPayloadSignature(settings.selfPath, run.bundle, run.payload) != kPayloadOk) {
      closeBundle(run.bundle);
      return kExitStubFailure;
    }
    if (run.bundle.location.cacheable) {
      if (const CachedRunStatus status = runFromCache(run); status != kUnpackInTmp) return *status;
      closeTreeCache(run.cache);
    }
  }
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
  // The command runs in the unpacked tree, where a relative TEMP would
  // name another folder: the children get the absolute one.
  if (settings.extractDirGiven && run.tempBase.rfind('/', 0) != 0) run.tempBase = run.workRoot;
  run.extractionDir = run.workRoot + "/" + settings.programName;

  if (settings.extractDirGiven && !lockNamedWorkRoot(run)) return finish(run, kExitStubFailure);
  if (int error = createFreshDirectory(run.extractionDir); error != 0) {
    printSystemError(error, "Failed to create directory %s: ", run.extractionDir.c_str());
    return finish(run, kExitStubFailure);
  }
  run.extractionDirCreated = true;
  const PayloadResult read =
      run.bundle.fd >= 0 ? copyArchive(settings.selfPath, run.bundle, run.workRoot, run.payload)
                         : readPayload(settings.selfPath, run.workRoot, run.payload);
  if (read != kPayloadOk) return finish(run, kExitStubFailure);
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
  if (extracted != ExtractResult::kOk) return afterExtraction(run, extracted);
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
