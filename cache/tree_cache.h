// The folder of unpacked trees that later runs of a cacheable bundle reuse:
//
//   <cache>/<name>/          one tree's entry, named by its archive's hash;
//                            each run that uses it holds a shared flock on
//                            it, and its modification time is the last use
//   <cache>/<name>/tree/     the unpacked tree, where the command runs
//   <cache>/<name>/info      "qzv-sfx cached tree 1", "bytes N", "bundle NAME"
//   <cache>/.new-XXXXXX/     a first run's private folder, exclusively
//                            locked until it is renamed to <name>, whole
//   <cache>/.old-XXXXXX/     a tree set aside or being collected
//
// A tree appears under its name in one rename, after it was unpacked and
// checked: a run killed at any point leaves a private folder, which no run
// trusts and later runs remove, or a whole tree. Every folder the cache
// makes carries its info file from the start; a folder without one is
// never listed, used or removed, whatever its name.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "base/outcome.h"

struct TreeCache {
  int fd = -1;       // the folder, opened once and checked
  std::string path;  // absolute, as resolved
};

// Opens the folder, making it (mode 0700) when it is missing, and its
// parent too when `makeParent` (~/.cache may not exist yet). Empty on
// success, else why it is not used: it must be a directory owned by this
// user that neither group nor others may write.
std::string openTreeCache(const std::string& path, bool makeParent, TreeCache& cache);
void closeTreeCache(TreeCache& cache);

struct CachedTree {
  int fd = -1;           // the entry or private folder, locked
  std::string name;      // in the cache folder
  std::string path;      // cache path + "/" + name
  std::string treePath;  // path + "/tree"
  bool placed = false;   // under its entry name (else private: removed at the end)
};

// The entry `name`, shared-locked, and seen to be the folder of that name
// and ours. False when there is none, or it is being collected.
bool openCachedTree(const TreeCache& cache, const std::string& name, CachedTree& tree);

// A new private folder, exclusively locked, with an empty tree folder in
// it. Done, or failed with the errno.
Status createPrivateTree(const TreeCache& cache, CachedTree& tree);

enum class Placement {
  kPlaced,  // the tree is the entry `name` now, shared-locked
  kTaken,   // another run placed `name` first; the tree is still private
  kFailed,  // errno says why; the tree is still private
};
// Writes the entry's facts and renames the private folder to `name`, never
// over an existing one.
Placement placeTree(const TreeCache& cache, CachedTree& tree, const std::string& name,
                    uint64_t bytes, const std::string& bundleName);

// Whether no other run holds the tree (its shared lock made exclusive) and
// no other process works in it. When not, the lock may be lost (the system
// converts a lock in two steps).
bool holdsAlone(const CachedTree& tree);

// Renames the entry `name` out of the way, so that the next run unpacks
// afresh. Only for a tree held alone: runs name their commands by its path.
void setTreeAside(const TreeCache& cache, const std::string& name);

// Records the use, for collection by age.
void markTreeUsed(const CachedTree& tree);

// Gives the lock up; a private tree is removed first.
void releaseTree(CachedTree& tree);

struct CacheLimits {
  int64_t maxIdleSeconds = 30 * 24 * 3600;
  uint64_t maxBytes = uint64_t{2} << 30;
};

struct CacheEntry {
  std::string name;
  uint64_t bytes = 0;
  time_t lastUsed = 0;
  std::string bundle;
  bool inUse = false;
};

// The entries, least recently used first.
std::vector<CacheEntry> listTreeCache(const TreeCache& cache);

// Removes the trees unused for longer than the limit, then the least
// recently used while all of them hold more bytes than the limit, and the
// private folders of runs that died; never one that a run holds or a
// process works in. `everything`: all that no run holds (--cache-clean).
// The number of trees removed.
int collectTreeCache(const TreeCache& cache, const CacheLimits& limits, time_t now,
                     bool everything = false);
