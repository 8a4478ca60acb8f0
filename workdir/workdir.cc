#include "workdir/workdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/report.h"
#include "base/signals.h"
#include "base/worker_processes.h"

std::optional<mode_t> fileMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode;
}

std::string makeAbsolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string absolute = resolved;
  free(resolved);
  return absolute;
}

Status createFreshDirectory(const std::string& path) {
  return createFreshDirectoryAt(AT_FDCWD, path.c_str());
}

Status createFreshDirectoryAt(int dirFd, const char* name, mode_t mode) {
  if (mkdirat(dirFd, name, mode) == 0) return kDone;
  if (errno != EEXIST) return failedWith(errno);
  // What stands there is removed, never entered through a link; but not
  // when another user's: that one is theirs, and in a folder others share.
  struct stat st;
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != geteuid()) {
    return kOthersStandThere;
  }
  removeTreeAt(dirFd, name);
  return mkdirat(dirFd, name, mode) == 0 ? kDone : failedWith(errno);
}

void openUpDirectory(int fd) {
  const mode_t mask = umask(0);
  umask(mask);
  // Through the descriptor: whatever has been put at its path since is
  // never changed.
  char self[32];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  chmod(self, 0777 & ~mask);
}

namespace {

// Which mount a directory is on, so that removal never enters another.
struct Where {
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t mount = 0;  // 0 where the kernel does not tell
};

void fillWhere(const struct statx& stx, Where& where) {
  where.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  where.inode = stx.stx_ino;
  where.mount = (stx.stx_mask & STATX_MNT_ID) ? stx.stx_mnt_id : 0;
}

bool whereIs(int fd, Where& where) {
  struct statx stx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &stx) != 0) return false;
  fillWhere(stx, where);
  return true;
}

bool sameMount(const Where& a, const Where& b) {
  return a.device == b.device && a.mount == b.mount;
}

// Opens the directory `name` below `parent` for emptying and tells where it
// is; -1 when it cannot be. O_NOFOLLOW: a link planted in the tree is
// removed, never entered. A directory left without write or search
// permission (read-only caches do that) is given them back.
// Set when removal could not open a folder for want of descriptors.
bool removalShortOfDescriptors = false;

int openDirectoryForRemoval(int parent, const char* name, Where& where) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES && fchmodat(parent, name, S_IRWXU, 0) == 0) {
    fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) removalShortOfDescriptors = true;
  if (fd < 0) return -1;
  struct statx stx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MODE | STATX_INO | STATX_MNT_ID, &stx) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  fillWhere(stx, where);
  if ((stx.stx_mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR)) {
    fchmod(fd, (stx.stx_mode & 07777) | S_IRWXU);
  }
  return fd;
}

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Names to visit. Plain malloc: removal runs in the end steps, also after
// memory ran short, and must not throw; a name that cannot be kept is left
// in place.
struct Pending {
  Pending* next;
  char name[];
};

Pending* pushName(Pending* list, const char* name) {
  size_t length = strlen(name);
  auto* node = static_cast<Pending*>(malloc(sizeof(Pending) + length + 1));
  if (node == nullptr) return list;
  memcpy(node->name, name, length + 1);
  node->next = list;
  return node;
}

void freeNames(Pending* list) {
  while (list != nullptr) {
    Pending* next = list->next;
    free(list);
    list = next;
  }
}

// One directory on the way down: its subdirectories still to visit.
struct Level {
  Level* up;
  Pending* pending;
  Where where;
  char name[];  // in the directory above
};

Level* newLevel(Level* up, const char* name, const Where& where) {
  size_t length = strlen(name);
  auto* level = static_cast<Level*>(malloc(sizeof(Level) + length + 1));
  if (level == nullptr) return nullptr;
  memcpy(level->name, name, length + 1);
  level->up = up;
  level->pending = nullptr;
  level->where = where;
  return level;
}

// Frees one level; returns the one above it.
Level* freeLevel(Level* level) {
  freeNames(level->pending);
  Level* up = level->up;
  free(level);
  return up;
}

// Reads every name the directory holds: its directories, and the rest (to
// be removed). Reading all first means the removals cannot hide an entry
// from the read. The read is the descriptor's own (its offset is never
// used again): no copy to open.
void readNames(int fd, Pending*& files, Pending*& directories) {
  // Each process reads one directory at a time; workers have their own.
  alignas(dirent64) static char buffer[32 * 1024];
  for (;;) {
    const ssize_t got = getdents64(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (isDotOrDotDot(entry->d_name)) continue;
      if (entry->d_type == DT_DIR) {
        directories = pushName(directories, entry->d_name);
      } else {
        files = pushName(files, entry->d_name);
      }
    }
  }
}

// Removes `name` in `fd`, which is not a directory unless the file system
// did not tell its type: then it is one to visit, and true.
bool removeFileIsDirectory(int fd, const char* name) {
  return unlinkat(fd, name, 0) != 0 && errno == EISDIR;
}

// Removes what is not a directory and returns the directories, to visit.
Pending* emptyOfFiles(int fd) {
  Pending *files = nullptr, *directories = nullptr;
  readNames(fd, files, directories);
  for (Pending* file = files; file != nullptr; file = file->next) {
    if (removeFileIsDirectory(fd, file->name)) directories = pushName(directories, file->name);
  }
  freeNames(files);
  return directories;
}

// Depth first below `name` in `parent`, one directory open at a time, each
// directory read once: the work is linear in the tree's size and the
// descriptors bounded, however deep it is.
// The way back up is "..", checked against the directory that was entered.
// Only what lies on the mount of `mountOf` is entered (where given).
void removeDirectoryTree(int parent, const char* name, const Where* mountOf) {
  Where where;
  int fd = openDirectoryForRemoval(parent, name, where);
  if (fd < 0) return;
  Level* top = newLevel(nullptr, "", where);
  if (top == nullptr || (mountOf != nullptr && !sameMount(where, *mountOf))) {
    free(top);
    close(fd);
    return;
  }
  const Where root = top->where;
  top->pending = emptyOfFiles(fd);

  for (;;) {
    if (Pending* next = top->pending) {
      top->pending = next->next;
      int child = openDirectoryForRemoval(fd, next->name, where);
      Level* level = child < 0 ? nullptr : newLevel(top, next->name, where);
      free(next);
      if (level == nullptr || !sameMount(where, root)) {
        free(level);
        if (child >= 0) close(child);
        continue;
      }
      level->pending = emptyOfFiles(child);
      close(fd);
      fd = child;
      top = level;
      continue;
    }
    Level* up = top->up;
    if (up == nullptr) break;
    int above = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Where seen;
    if (above < 0 || !whereIs(above, seen) || seen.device != up->where.device ||
        seen.inode != up->where.inode) {
      // The tree was moved while it was being removed: stop here.
      if (above >= 0) close(above);
      close(fd);
      while (top != nullptr) top = freeLevel(top);
      return;
    }
    close(fd);
    fd = above;
    unlinkat(fd, top->name, AT_REMOVEDIR);  // fails when something stayed in it
    top = freeLevel(top);
  }
  close(fd);
  freeLevel(top);
  unlinkat(parent, name, AT_REMOVEDIR);
}

// Large trees are removed by several processes at once, each taking whole
// subtrees; the file system's work on different directories overlaps.
// More than 8 gains nothing on 15 CPUs, as for unpacking (payload/extract.cc).
constexpr int kMaxRemovers = 8;
constexpr size_t kParallelDirectories = 8;
constexpr int kSearchDepth = 4;

struct Subtree {
  int parent;  // a directory the removers inherit, opened on the way down
  char name[NAME_MAX + 1];
};

// A file found on the way down, removed by the removers beside the
// subtrees: the archive copy at the top takes its file system some
// milliseconds to free.
struct TopFile {
  int parent;
  const char* name;  // in `names` of the Descent
};

// What the way down from a tree's top found: the subtrees to hand out, the
// files above them, and the directories it entered (each still open,
// parents before children).
struct Descent {
  std::vector<Subtree> subtrees;
  std::vector<TopFile> files;
  std::vector<Pending*> names;  // the files' names, a list a directory
  std::vector<Subtree> entered;
  std::vector<int> opened;  // entered[i]'s descriptor
};

void freeDescent(Descent& descent) {
  for (Pending* list : descent.names) freeNames(list);
  for (int fd : descent.opened) close(fd);
}

// Goes down from `fd` a level at a time, until a level holds several
// directories: those are the subtrees to hand out. A level of fewer is
// entered whole (a tool's lib/ and node_modules/), so the descriptors open
// at once stay below kParallelDirectories a level. The files on the way
// are only listed; a small tree is so read all the way down.
Descent descend(int fd, const Where& root) {
  Descent descent;
  std::vector<int> levels = {fd};
  for (int depth = 0; depth < kSearchDepth && !levels.empty(); ++depth) {
    std::vector<Subtree> found;
    for (int level : levels) {
      Pending *files = nullptr, *directories = nullptr;
      readNames(level, files, directories);
      if (files != nullptr) descent.names.push_back(files);
      for (Pending* f = files; f != nullptr; f = f->next) descent.files.push_back({level, f->name});
      for (Pending* d = directories; d != nullptr; d = d->next) {
        Subtree subtree = {level, {}};
        const size_t length = strlen(d->name);
        if (length > NAME_MAX) continue;
        memcpy(subtree.name, d->name, length + 1);
        found.push_back(subtree);
      }
      freeNames(directories);
    }
    if (found.size() >= kParallelDirectories) {
      descent.subtrees = std::move(found);
      break;
    }
    levels.clear();
    for (const Subtree& subtree : found) {
      Where where;
      int next = openDirectoryForRemoval(subtree.parent, subtree.name, where);
      if (next >= 0 && !sameMount(where, root)) {
        close(next);
        next = -1;
      }
      if (next < 0) return descent;  // the walk in order takes it from here
      descent.entered.push_back(subtree);
      descent.opened.push_back(next);
      levels.push_back(next);
    }
  }
  return descent;
}

// The files, then the subtrees, each taken by the next free remover; false
// when there are too few CPUs or subtrees for removers, and nothing went.
bool removeInParallel(const Descent& descent, const Where& root) {
  const size_t files = descent.files.size();
  const size_t items = files + descent.subtrees.size();
  const int removers =
      std::min({usableCpus(), kMaxRemovers, static_cast<int>(descent.subtrees.size())});
  if (removers < 2) return false;
  WorkerProcesses workers = startWorkers(removers, false, [&](std::atomic<uint64_t>& next, int) {
    for (uint64_t i; (i = next++) < items;) {
      if (i < files) {
        const TopFile& file = descent.files[i];
        if (removeFileIsDirectory(file.parent, file.name)) {
          removeDirectoryTree(file.parent, file.name, &root);
        }
        continue;
      }
      const Subtree& subtree = descent.subtrees[i - files];
      removeDirectoryTree(subtree.parent, subtree.name, &root);
    }
  });
  waitForWorkers(workers, false);
  return true;
}

}  // namespace

bool removalIsRefused(const std::string& path) { return path.empty() || path == "/"; }

void removeTree(const std::string& path) {
  if (removalIsRefused(path)) return;
  removeTreeAt(AT_FDCWD, path.c_str());
}

bool removalRanShortOfDescriptors() {
  const bool short_ = removalShortOfDescriptors;
  removalShortOfDescriptors = false;
  return short_;
}

void removeTreeAt(int dirFd, const char* name) {
  if (*name == '\0') return;
  Where root;
  int fd = openDirectoryForRemoval(dirFd, name, root);
  if (fd < 0) {
    if (errno != ENOENT) unlinkat(dirFd, name, 0);  // not a directory, or a link to one
    return;
  }
  Descent descent = descend(fd, root);
  if (!removeInParallel(descent, root)) {
    for (const TopFile& file : descent.files) removeFileIsDirectory(file.parent, file.name);
  }
  // Each directory entered on the way down is empty now, unless something
  // in it could not go or was not yet visited: then it stays, and so does
  // the top, for the walk in order below.
  for (size_t i = descent.entered.size(); i-- > 0;) {
    unlinkat(descent.entered[i].parent, descent.entered[i].name, AT_REMOVEDIR);
  }
  freeDescent(descent);
  close(fd);
  if (unlinkat(dirFd, name, AT_REMOVEDIR) == 0) return;
  // What is left goes in order.
  removeDirectoryTree(dirFd, name, nullptr);
}

Status exportVariable(const std::string& name, const std::string& value) {
  return setenv(name.c_str(), value.c_str(), 1) == 0 ? kDone : failedWith(errno);
}
