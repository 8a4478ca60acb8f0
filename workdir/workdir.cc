#include "workdir/workdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/report.h"
#include "base/signals.h"

int chooseWorkRoot(const LaunchSettings& settings, std::string& tempBase, std::string& workRoot) {
  if (!settings.extractDirGiven) return createTempWorkRoot(tempBase, workRoot);

  int mode = fileMode(settings.extractDir);
  if (mode == -1) {
    printSystemError(errno, "Failed to access directory %s: ", settings.extractDir.c_str());
    return -1;
  }
  if (S_ISDIR(mode)) {
    tempBase = settings.extractDir;
    workRoot = settings.extractDir;
    return 0;
  }
  printError("%s is not a directory\n", settings.extractDir.c_str());
  return -1;
}

int createTempWorkRoot(std::string& tempBase, std::string& workRoot) {
  tempBase = "/tmp";
  char name[] = "/tmp/sfxter_XXXXXX";
  if (mkdtemp(name) == nullptr) {
    printError("Failed to create temporary directory\n");
    return -1;
  }
  workRoot = name;
  return 0;
}

int fileMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode);
}

std::string makeAbsolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string absolute = resolved;
  free(resolved);
  return absolute;
}

namespace {

// 0, or the errno of the failure; parents are not made.
int makeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0777) != 0) return errno;
  return 0;
}

}  // namespace

int createFreshDirectory(const std::string& path) {
  int error = makeDirectory(path);
  if (error != EEXIST) return error;
  removeTree(path);
  return makeDirectory(path);
}

namespace {

// Opens the directory `name` below `parent` for emptying. O_NOFOLLOW: a link
// planted in the tree is removed, never entered. A directory left without
// write or search permission (read-only caches do that) is given them back.
int openDirectoryForRemoval(int parent, const char* name) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES && fchmodat(parent, name, S_IRWXU, 0) == 0) {
    fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && (st.st_mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR)) {
    fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
  }
  return fd;
}

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Which mount a directory is on, so that removal never enters another.
struct Where {
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t mount = 0;  // 0 where the kernel does not tell
};

bool whereIs(int fd, Where& where) {
  struct statx stx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &stx) != 0) return false;
  where.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  where.inode = stx.stx_ino;
  where.mount = (stx.stx_mask & STATX_MNT_ID) ? stx.stx_mnt_id : 0;
  return true;
}

bool sameMount(const Where& a, const Where& b) {
  return a.device == b.device && a.mount == b.mount;
}

// A name still to visit. Plain malloc: removal runs in the end steps, also
// after memory ran short, and must not throw; a name that cannot be kept is
// left in place.
struct Pending {
  Pending* next;
  char name[];
};

// A subdirectory that was visited and stayed: a second scan passes it over.
struct Stuck {
  Stuck* next;
  ino_t inode;
};

// One directory on the way down: its subdirectories still to visit.
struct Level {
  Level* up;
  Pending* pending;
  Stuck* stuck;
  Where where;
  bool rescanned;
  char name[];  // in the directory above
};

bool isStuck(const Level* level, ino_t inode) {
  for (const Stuck* s = level->stuck; s != nullptr; s = s->next) {
    if (s->inode == inode) return true;
  }
  return false;
}

template <typename Node>
Node* newNode(const char* name) {
  size_t length = strlen(name);
  auto* node = static_cast<Node*>(malloc(sizeof(Node) + length + 1));
  if (node != nullptr) memcpy(node->name, name, length + 1);
  return node;
}

// Removes what the directory holds besides directories, and notes those.
// A scan's own removals may hide an entry from it; the level is scanned once
// more when it is not empty at the end (Level::rescanned).
void scanLevel(int fd, Level* level) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = copy < 0 ? nullptr : fdopendir(copy);
  if (dir == nullptr) {
    if (copy >= 0) close(copy);
    return;
  }
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (isDotOrDotDot(name)) continue;
    if (entry->d_type != DT_DIR) {
      if (unlinkat(fd, name, 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR) continue;  // stays: it cannot be removed
    }
    if (isStuck(level, entry->d_ino)) continue;
    if (Pending* pending = newNode<Pending>(name)) {
      pending->next = level->pending;
      level->pending = pending;
    }
  }
  closedir(dir);
}

Level* newLevel(Level* up, const char* name) {
  Level* level = newNode<Level>(name);
  if (level == nullptr) return nullptr;
  level->up = up;
  level->pending = nullptr;
  level->stuck = nullptr;
  level->rescanned = false;
  return level;
}

// Frees one level; returns the one above it.
Level* freeLevel(Level* level) {
  while (Pending* pending = level->pending) {
    level->pending = pending->next;
    free(pending);
  }
  while (Stuck* stuck = level->stuck) {
    level->stuck = stuck->next;
    free(stuck);
  }
  Level* up = level->up;
  free(level);
  return up;
}

// Depth first, one directory open at a time (and a copy of it while it is
// read), each directory read once or twice: the work is linear in the
// tree's size and the descriptors bounded, however deep it is. The way back
// up is "..", checked against the directory that was entered.
void removeDirectoryTree(const char* path) {
  int fd = openDirectoryForRemoval(AT_FDCWD, path);
  if (fd < 0) return;
  Level* top = newLevel(nullptr, "");
  if (top == nullptr || !whereIs(fd, top->where)) {
    free(top);
    close(fd);
    return;
  }
  const Where root = top->where;
  scanLevel(fd, top);

  for (;;) {
    if (Pending* next = top->pending) {
      top->pending = next->next;
      int child = openDirectoryForRemoval(fd, next->name);
      Level* level = child < 0 ? nullptr : newLevel(top, next->name);
      free(next);
      if (level == nullptr || !whereIs(child, level->where) || !sameMount(level->where, root)) {
        free(level);
        if (child >= 0) close(child);
        continue;
      }
      scanLevel(child, level);
      close(fd);
      fd = child;
      top = level;
      continue;
    }
    if (!top->rescanned) {
      top->rescanned = true;
      scanLevel(fd, top);
      if (top->pending != nullptr) continue;
    }
    Level* up = top->up;
    if (up == nullptr) break;
    int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Where seen;
    if (parent < 0 || !whereIs(parent, seen) || seen.device != up->where.device ||
        seen.inode != up->where.inode) {
      // The tree was moved while it was being removed: stop here.
      if (parent >= 0) close(parent);
      close(fd);
      while (top != nullptr) top = freeLevel(top);
      return;
    }
    close(fd);
    fd = parent;
    // Something stayed in it: the level above passes it over from now on.
    if (unlinkat(fd, top->name, AT_REMOVEDIR) != 0) {
      if (auto* stuck = static_cast<Stuck*>(malloc(sizeof(Stuck)))) {
        stuck->inode = top->where.inode;
        stuck->next = up->stuck;
        up->stuck = stuck;
      }
    }
    top = freeLevel(top);
  }
  close(fd);
  freeLevel(top);
  unlinkat(AT_FDCWD, path, AT_REMOVEDIR);
}

}  // namespace

bool removalIsRefused(const std::string& path) { return path.empty() || path == "/"; }

void removeTree(const std::string& path) {
  if (removalIsRefused(path)) return;
  const char* name = path.c_str();
  if (unlinkat(AT_FDCWD, name, 0) == 0 || errno == ENOENT) return;
  removeDirectoryTree(name);
}

int lockWorkRoot(const std::string& dir, int& lockFd) {
  lockFd = -1;
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Where the directory cannot be locked (unreadable, no locks on this file
  // system), the run goes on as before.
  if (fd < 0) return 0;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      close(fd);
      return 0;
    }
    printNote("Waiting for another run that uses %s\n", dir.c_str());
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR || stopSignal() != 0) {
        close(fd);
        return errno == EINTR ? -1 : 0;
      }
    }
  }
  lockFd = fd;
  return 0;
}

void unlockWorkRoot(int& lockFd) {
  if (lockFd >= 0) close(lockFd);
  lockFd = -1;
}

int exportVariable(const std::string& name, const std::string& value) {
  return setenv(name.c_str(), value.c_str(), 1);
}
