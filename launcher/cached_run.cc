#include "launcher/cached_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/exit_status.h"
#include "base/report.h"
#include "base/test_hold.h"
#include "base/user_folders.h"
#include "payload/tree_check.h"
#include "signing/signature.h"
#include "workdir/work_places.h"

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

// Whether anyone but this user and root may change the bundle's bytes: its
// owner, or its group or others by its mode. A first run then unpacks from
// a private copy, as a plain run does, so that what is held to the
// manifest is what is written, whatever the bundle's owner does meanwhile.
bool othersMayChange(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return true;
  return (st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & 022) != 0;
}

// Why the cache's file system cannot take the tree the manifest lists (and
// an archive copy of `copy` bytes beside it), or empty: a full cache would
// fail the run, where /tmp may still serve. The entry's own folder, its
// tree folder and its info file take three files more.
std::string roomProblem(const Run& run, uint64_t copy) {
  RoomNeeded need{copy, 3 + (copy > 0 ? 1u : 0u)};
  for (const ManifestEntry& entry : run.payload.manifest->entries) {
    need.bytes += entry.size;
    ++need.files;
  }
  struct statvfs fs;
  return fstatvfs(run.cache.fd, &fs) == 0 ? roomShortfall(fs, need) : "";
}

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
CachedRunEnd unpackIntoCache(Run& run, const std::string& name) {
  const PayloadLocation& at = run.bundle.location;
  const bool copy = othersMayChange(run.bundle.fd);
  if (const std::string full = roomProblem(run, copy ? at.archiveLength : 0); !full.empty()) {
    printNote("The cache folder %s cannot take the tree (%s): unpacking in /tmp\n",
              run.cache.path.c_str(), full.c_str());
    return kUnpackInTmp;
  }
  if (const Status made = createPrivateTree(run.cache, run.tree); !made.ok()) {
    printNote("The cache folder %s cannot take a tree (%s): unpacking in /tmp\n",
              run.cache.path.c_str(), strerror(made.error));
    return kUnpackInTmp;
  }
  run.workRoot = run.tree.path;
  run.extractionDir = run.tree.treePath;
  if (copy) {
    // Beside the tree, and gone before the tree is placed.
    if (copyArchive(run.settings.selfPath, run.bundle, run.tree.path, run.payload, run.tree.fd) !=
        kPayloadOk) {
      return finish(run, kExitStubFailure);
    }
  } else {
    // Unpacked from where the archive stands in the bundle: no copy of it
    // takes room in the cache, and its entries are held to the manifest as
    // they are read.
    run.payload.archivePath = run.settings.selfPath;
    run.payload.archiveFd = fcntl(run.bundle.fd, F_DUPFD_CLOEXEC, 0);
    run.payload.archiveBase = at.archiveStart;
    run.payload.archiveLength = std::min<int64_t>(at.archiveLength, at.fileSize - at.archiveStart);
  }
  holdForTest("cache-unpack");
  const int treeFd = openat(run.tree.fd, "tree", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ExtractResult extracted = extractArchive(run.payload, run.extractionDir, 0, treeFd);
  if (treeFd >= 0) close(treeFd);
  holdForTest("cache-extracted");
  closeArchiveCopy(run.payload);
  if (copy) {
    unlinkat(run.tree.fd, kArchiveCopyName, 0);
    run.payload.archiveWritten = false;
  }
  if (extracted == ExtractResult::kNoRoom) {
    // As a cache too small from the start: /tmp may still serve.
    printNote("The cache folder %s ran out of room for the tree: unpacking in /tmp\n",
              run.cache.path.c_str());
    releaseTree(run.tree);
    // The /tmp way reads its own copy of the archive, from its start.
    run.payload.archiveBase = 0;
    run.payload.archiveLength = -1;
    return kUnpackInTmp;
  }
  if (extracted != ExtractResult::kOk) return afterExtraction(run, extracted);
  if (stopping()) return finish(run, kExitStubFailure);

  CachedTree fresh = run.tree;
  run.tree = CachedTree{};
  uint64_t bytes = 0;
  CacheOutcome checked = checkTree(run, fresh, false, &bytes);
  // A tree is kept only for the stub that was signed.
  if (checked == CacheOutcome::kWhole && awaitStubCheck(run.payload.stubCheck) != Outcome::kOk) {
    checked = CacheOutcome::kFailed;
  }
  Placement placed = Placement::kFailed;
  if (checked == CacheOutcome::kWhole) {
    holdForTest("cache-checked");
    placed = placeTree(run.cache, fresh, name, bytes, run.bundleName);
    holdForTest("cache-placed");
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

CachedRunEnd runFromCache(Run& run) {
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
