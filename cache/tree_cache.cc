#include "cache/tree_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/fd_io.h"
#include "base/safe_folder.h"
#include "base/same_file.h"
#include "base/signals.h"
#include "workdir/stale_roots.h"
#include "workdir/workdir.h"

namespace {

constexpr char kInfoHeader[] = "qzv-sfx cached tree 1\n";
constexpr char kNewPrefix[] = ".new-";
// An info file holds a few lines; what is past this is not read.
constexpr size_t kMaxInfoSize = 1023;
constexpr char kOldPrefix[] = ".old-";
// A collector may take a private folder in the moment between its making
// and its locking: its maker then tries again.
constexpr int kCreateAttempts = 4;
// A run that meets an entry being renamed away looks again, this often.
constexpr int kLockAttempts = 50;

// `name` in the folder, still the directory open at `fd`.
bool stillNamed(const TreeCache& cache, const std::string& name, int fd) {
  struct stat held, named;
  return fstat(fd, &held) == 0 &&
         fstatat(cache.fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(held, named);
}

// A file of the cache: never through a link, never waiting on a FIFO or a
// device another user planted (one who could write the folder that holds
// it), and only a regular file of this user's. -1 otherwise.
int openCacheFile(int dir, const char* name, int flags) {
  const int fd = openat(dir, name, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

int openTreeFolder(const TreeCache& cache, const std::string& name) {
  return openat(cache.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool isEntryName(const char* name) {
  const size_t length = strlen(name);
  if (length < 64 || length > 128) return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f') || (*c >= 'A' && *c <= 'F') ||
          *c == '-')) {
      return false;
    }
  }
  return true;
}

// A fresh name for a folder set aside.
std::string asideName(const std::string& name) {
  static unsigned counter = 0;
  return std::string(kOldPrefix) + std::to_string(getpid()) + "-" + std::to_string(++counter) +
         "-" + name.substr(0, 16);
}

// Whether the folder open at `fd` is now ours alone: exclusively locked (no
// run holds it) and no other process works in it, as the command of a run
// that was killed may, unlocked.
bool takeAlone(int fd, const std::string& path) {
  return flock(fd, LOCK_EX | LOCK_NB) == 0 && !treeInUse(path);
}

// The folder `name`, opened and taken alone while it keeps its name; -1
// when a run or a process has it.
int openAlone(const TreeCache& cache, const std::string& name) {
  const int fd = openTreeFolder(cache, name);
  if (fd < 0) return -1;
  if (takeAlone(fd, cache.path + "/" + name) && stillNamed(cache, name, fd)) return fd;
  close(fd);
  return -1;
}

// Renames the entry aside and removes it; false when a run holds it or a
// process works in it.
bool removeEntry(const TreeCache& cache, const std::string& name) {
  const int fd = openAlone(cache, name);
  if (fd < 0) return false;
  const std::string aside = asideName(name);
  const bool removed = renameat(cache.fd, name.c_str(), cache.fd, aside.c_str()) == 0;
  if (removed) removeTreeAt(cache.fd, aside.c_str());
  close(fd);
  return removed;
}

// A private folder of a run that died, or a tree set aside that nobody
// uses any more.
void removeLeftover(const TreeCache& cache, const std::string& name) {
  const int fd = openAlone(cache, name);
  if (fd < 0) return;
  removeTreeAt(cache.fd, name.c_str());
  close(fd);
}

// The entry's info file, as the cache writes it: false for a folder that
// does not carry one, which the cache never made and never removes.
bool readInfo(const TreeCache& cache, const std::string& name, uint64_t& bytes,
              std::string& bundle) {
  bytes = 0;
  bundle.clear();
  const int dir = openTreeFolder(cache, name);
  const int fd = dir < 0 ? -1 : openCacheFile(dir, "info", O_RDONLY);
  if (dir >= 0) close(dir);
  if (fd < 0) return false;
  std::string text;
  const bool read = readUpTo(fd, kMaxInfoSize, text);
  close(fd);
  if (!read || text.compare(0, strlen(kInfoHeader), kInfoHeader) != 0) return false;
  for (size_t at = strlen(kInfoHeader); at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    const std::string line = text.substr(at, end - at);
    if (line.compare(0, 6, "bytes ") == 0) bytes = strtoull(line.c_str() + 6, nullptr, 10);
    if (line.compare(0, 7, "bundle ") == 0) bundle = line.substr(7);
    at = end + 1;
  }
  return true;
}

bool carriesInfo(const TreeCache& cache, const std::string& name) {
  uint64_t bytes;
  std::string bundle;
  return readInfo(cache, name, bytes, bundle);
}

// Writes the entry's info file anew, in the folder open at `fd`.
bool writeInfo(int fd, const std::string& info) {
  const int out = openCacheFile(fd, "info", O_WRONLY | O_CREAT | O_TRUNC);
  if (out < 0) return false;
  const bool written = write(out, info.data(), info.size()) == static_cast<ssize_t>(info.size());
  return close(out) == 0 && written;
}

}  // namespace

std::string openTreeCache(const std::string& path, bool makeParent, TreeCache& cache) {
  closeTreeCache(cache);
  // The whole way to it, links included, must be no one else's to change.
  char cwd[PATH_MAX] = "/";
  if (path.empty() || path[0] != '/') {
    if (getcwd(cwd, sizeof cwd) == nullptr)
      return std::string("it cannot be found: ") + strerror(errno);
  }
  SafeFolder safe = openSafeFolder(path, cwd, FolderUse::kCache, true, makeParent);
  if (safe.fd < 0) return safe.problem;
  const int fd = openat(safe.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int saved = errno;
  close(safe.fd);
  if (fd < 0) return std::string("it cannot be opened: ") + strerror(saved);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int saved = errno;
    close(fd);
    return std::string("it cannot be examined: ") + strerror(saved);
  }
  // Trees are named by the path the system gives the folder that was
  // checked: whatever links led to it, that path leads there too.
  char resolved[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(self.c_str(), resolved, sizeof resolved - 1);
  if (n > 0) resolved[n] = '\0';
  struct stat named;
  if (n <= 0 || stat(resolved, &named) != 0 || !sameFile(st, named)) {
    close(fd);
    return "its path cannot be told";
  }
  cache.fd = fd;
  cache.path = resolved;
  return "";
}

void closeTreeCache(TreeCache& cache) {
  if (cache.fd >= 0) close(cache.fd);
  cache.fd = -1;
}

bool openCachedTree(const TreeCache& cache, const std::string& name, CachedTree& tree) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    const int fd = openTreeFolder(cache, name);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || levelFault(st, true, FolderUse::kCache) != FolderFault::kNone) {
      close(fd);
      return false;
    }
    const bool locked = flock(fd, LOCK_SH | LOCK_NB) == 0;
    const int lockErrno = errno;
    if (locked && stillNamed(cache, name, fd)) {
      tree.fd = fd;
      tree.name = name;
      tree.path = cache.path + "/" + name;
      tree.treePath = tree.path + "/tree";
      tree.placed = true;
      return true;
    }
    close(fd);
    // A file system without locks never gives one.
    if (!locked && lockErrno != EWOULDBLOCK) return false;
    // A collector has it, for the moment it takes to rename it away.
    usleep(1000);
  }
  return false;
}

Status createPrivateTree(const TreeCache& cache, CachedTree& tree) {
  int error = 0;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string path = cache.path + "/" + kNewPrefix + "XXXXXX";
    if (mkdtemp(path.data()) == nullptr) return failedWith(errno);
    tree.name = path.substr(cache.path.size() + 1);
    tree.path = path;
    tree.treePath = path + "/tree";
    tree.placed = false;
    tree.fd = openTreeFolder(cache, tree.name);
    // Locked, and still there: no collector can take it any more.
    // Its info file marks it as the cache's own from the start: only such
    // folders are ever collected.
    if (tree.fd >= 0 && flock(tree.fd, LOCK_EX) == 0 && stillNamed(cache, tree.name, tree.fd) &&
        mkdirat(tree.fd, "tree", 0777) == 0 && writeInfo(tree.fd, kInfoHeader)) {
      return kDone;
    }
    error = errno;
    releaseTree(tree);
  }
  return failedWith(error);
}

Placement placeTree(const TreeCache& cache, CachedTree& tree, const std::string& name,
                    uint64_t bytes, const std::string& bundleName) {
  std::string info = kInfoHeader;
  info += "bytes " + std::to_string(bytes) + "\n";
  // One line, whatever the program's name holds.
  std::string shownName = bundleName;
  for (char& c : shownName) {
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7F) c = '?';
  }
  info += "bundle " + shownName + "\n";
  if (!writeInfo(tree.fd, info)) return Placement::kFailed;
  // Never over another run's tree, where the system can say so.
  int renamed = renameat2(cache.fd, tree.name.c_str(), cache.fd, name.c_str(), RENAME_NOREPLACE);
  if (renamed != 0 && errno == EINVAL) {
    renamed = renameat(cache.fd, tree.name.c_str(), cache.fd, name.c_str());
  }
  if (renamed != 0) {
    return errno == EEXIST || errno == ENOTEMPTY ? Placement::kTaken : Placement::kFailed;
  }
  tree.name = name;
  tree.path = cache.path + "/" + name;
  tree.treePath = tree.path + "/tree";
  tree.placed = true;
  flock(tree.fd, LOCK_SH);
  return Placement::kPlaced;
}

bool holdsAlone(const CachedTree& tree) { return tree.fd >= 0 && takeAlone(tree.fd, tree.path); }

void setTreeAside(const TreeCache& cache, const std::string& name) {
  renameat(cache.fd, name.c_str(), cache.fd, asideName(name).c_str());
}

void markTreeUsed(const CachedTree& tree) { futimens(tree.fd, nullptr); }

void releaseTree(CachedTree& tree) {
  if (!tree.placed && !tree.path.empty()) removeTree(tree.path);
  if (tree.fd >= 0) close(tree.fd);
  tree = CachedTree{};
}

std::vector<CacheEntry> listTreeCache(const TreeCache& cache) {
  std::vector<CacheEntry> entries;
  const int fd = dup(cache.fd);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    if (fd >= 0) close(fd);
    return entries;
  }
  rewinddir(dir);
  while (dirent* item = readdir(dir)) {
    if (!isEntryName(item->d_name)) continue;
    struct stat st;
    if (fstatat(cache.fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    CacheEntry entry;
    entry.name = item->d_name;
    entry.lastUsed = st.st_mtime;
    if (!readInfo(cache, entry.name, entry.bytes, entry.bundle)) continue;
    const int probe = openTreeFolder(cache, entry.name);
    entry.inUse = probe >= 0 && flock(probe, LOCK_EX | LOCK_NB) != 0;
    if (probe >= 0) close(probe);
    entries.push_back(entry);
  }
  closedir(dir);
  // A few entries: an insertion sort, without std::sort's code in the stub.
  auto before = [](const CacheEntry& a, const CacheEntry& b) {
    return a.lastUsed != b.lastUsed ? a.lastUsed < b.lastUsed : a.name < b.name;
  };
  for (size_t i = 1; i < entries.size(); ++i) {
    for (size_t j = i; j > 0 && before(entries[j], entries[j - 1]); --j) {
      std::swap(entries[j], entries[j - 1]);
    }
  }
  return entries;
}

int collectTreeCache(const TreeCache& cache, const CacheLimits& limits, time_t now,
                     bool everything) {
  std::vector<std::string> leftovers;
  if (const int fd = dup(cache.fd); fd >= 0) {
    if (DIR* dir = fdopendir(fd)) {
      rewinddir(dir);
      while (dirent* item = readdir(dir)) {
        if ((strncmp(item->d_name, kNewPrefix, strlen(kNewPrefix)) == 0 ||
             strncmp(item->d_name, kOldPrefix, strlen(kOldPrefix)) == 0) &&
            carriesInfo(cache, item->d_name)) {
          leftovers.push_back(item->d_name);
        }
      }
      closedir(dir);
    } else {
      close(fd);
    }
  }
  for (const std::string& name : leftovers) {
    if (stopSignal() != 0) return 0;
    removeLeftover(cache, name);
  }
  const std::vector<CacheEntry> entries = listTreeCache(cache);
  uint64_t total = 0;
  for (const CacheEntry& entry : entries) total += entry.bytes;
  int removed = 0;
  for (const CacheEntry& entry : entries) {
    if (stopSignal() != 0) break;
    const bool idle = now - entry.lastUsed > limits.maxIdleSeconds;
    if (entry.inUse || !(everything || idle || total > limits.maxBytes)) continue;
    if (removeEntry(cache, entry.name)) {
      total -= entry.bytes;
      ++removed;
    }
  }
  return removed;
}
