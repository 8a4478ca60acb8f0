#include "workdir/stale_roots.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/fd_io.h"
#include "base/signals.h"
#include "workdir/workdir.h"

int markWorkRoot(int workRootFd, int& markerFd) {
  markerFd = -1;
  // Made under another name and locked before it is named: a collector
  // never sees the marker unlocked while its run lives.
  const std::string pending = std::string(kMarkerName) + ".new";
  const int fd = openat(workRootFd, pending.c_str(),
                        O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      renameat(workRootFd, pending.c_str(), workRootFd, kMarkerName) != 0) {
    const int saved = errno;
    unlinkat(workRootFd, pending.c_str(), 0);
    close(fd);
    return saved;
  }
  markerFd = fd;
  return 0;
}

namespace {

// Whether a process's maps name a file in `root` or below: a program, or a
// library, it runs from there.
bool mapsWithin(const std::string& maps, const std::string& inside) {
  for (size_t at = 0; at < maps.size();) {
    size_t end = maps.find('\n', at);
    if (end == std::string::npos) end = maps.size();
    // "address perms offset dev inode path": the path follows the fifth field.
    const size_t slash = maps.find('/', at);
    if (slash != std::string::npos && slash < end &&
        maps.compare(slash, inside.size(), inside) == 0) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

}  // namespace

bool treeInUse(const std::string& root) {
  const std::string inside = root + "/";
  auto within = [&](const std::string& link) {
    char target[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    const std::string path(target, static_cast<size_t>(n));
    return path == root || path.compare(0, inside.size(), inside) == 0;
  };
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return true;  // cannot tell: assume it is
  const std::string self = std::to_string(getpid());
  bool used = false;
  while (dirent* process = readdir(proc)) {
    if (process->d_name[0] < '0' || process->d_name[0] > '9' || self == process->d_name) continue;
    const std::string base = std::string("/proc/") + process->d_name;
    if (within(base + "/cwd") || within(base + "/root") || within(base + "/exe") ||
        mapsWithin(smallFileText((base + "/maps").c_str()), inside)) {
      used = true;
      break;
    }
    DIR* fds = opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;
    while (dirent* fd = readdir(fds)) {
      if (fd->d_name[0] != '.' && within(base + "/fd/" + fd->d_name)) {
        used = true;
        break;
      }
    }
    closedir(fds);
    if (used) break;
  }
  closedir(proc);
  return used;
}

namespace {

// Whether the folder open at `fd` lies on the mount /tmp is.
bool onTmpsMount(int fd) {
  struct statx folder, tmp;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &folder) != 0 ||
      statx(AT_FDCWD, "/tmp", 0, STATX_MNT_ID, &tmp) != 0) {
    return false;
  }
  if (folder.stx_dev_major != tmp.stx_dev_major || folder.stx_dev_minor != tmp.stx_dev_minor) {
    return false;
  }
  return !(folder.stx_mask & STATX_MNT_ID) || !(tmp.stx_mask & STATX_MNT_ID) ||
         folder.stx_mnt_id == tmp.stx_mnt_id;
}

// A root left by a run that has ended: ours, marked, its marker's lock free
// (taken now, in `lockFd`, so that no other collector takes it too).
bool staleRoot(const char* name, int& lockFd) {
  lockFd = -1;
  const int dir = openat(AT_FDCWD, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  struct stat st;
  bool stale = false;
  // A root that is a mount point (or stands on another mount than /tmp)
  // holds another file system's files: never collected.
  if (fstat(dir, &st) == 0 && st.st_uid == geteuid() && onTmpsMount(dir)) {
    const int marker = openat(dir, kMarkerName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat ms;
    if (marker >= 0 && fstat(marker, &ms) == 0 && S_ISREG(ms.st_mode) && ms.st_uid == geteuid() &&
        flock(marker, LOCK_EX | LOCK_NB) == 0) {
      lockFd = marker;
      stale = true;
    } else if (marker >= 0) {
      close(marker);
    }
  }
  close(dir);
  return stale;
}

}  // namespace

void removeStaleWorkRoots(const std::string& ownRoot) {
  DIR* tmp = opendir("/tmp");
  if (tmp == nullptr) return;
  std::vector<std::string> stale;
  std::vector<int> locks;
  while (dirent* entry = readdir(tmp)) {
    if (strncmp(entry->d_name, "sfxter_", 7) != 0 || strlen(entry->d_name) != 13) continue;
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    const std::string path = std::string("/tmp/") + entry->d_name;
    int lockFd = -1;
    if (path == ownRoot || !staleRoot(path.c_str(), lockFd)) continue;
    stale.push_back(path);
    locks.push_back(lockFd);
  }
  closedir(tmp);
  for (size_t i = 0; i < stale.size(); ++i) {
    if (stopSignal() == 0 && !treeInUse(stale[i])) removeTree(stale[i]);
    close(locks[i]);
  }
}
