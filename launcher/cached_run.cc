#include "launcher/cached_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/exit_status.h"
#include "base/report.h"
#include "payload/tree_check.h"
#include "signing/signature.h"

namespace {

// The cached tree's name: the hash of the manifest the first run held
// every entry to, and for a bundle whose trusted signature holds the
// signer's key, so that no other bundle's run ever makes the tree a signed
// one runs. Never what the bundle claims of itself.
std::string cachedTreeName(const Run& run) {
  const ContentHash& key = run.payload.manifestHash;
  std::string name = hexText(key.data(), key.size());
  if (run.payload.signerVerified) {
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

}  // namespace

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
