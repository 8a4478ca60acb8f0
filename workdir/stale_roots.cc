#include "workdir/stale_roots.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/fd_io.h"
#include "base/same_file.h"
#include "base/signals.h"
#include "workdir/work_places.h"
#include "workdir/workdir.h"

Status markWorkRoot(int workRootFd, int& markerFd) {
  markerFd = -1;
  // Made under another name and locked before it is named: a collector
  // never sees the marker unlocked while its run lives.
  const std::string pending = std::string(kMarkerName) + ".new";
  const int fd = openat(workRootFd, pending.c_str(),
                        O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failedWith(errno);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      renameat(workRootFd, pending.c_str(), workRootFd, kMarkerName) != 0) {
    const int saved = errno;
    unlinkat(workRootFd, pending.c_str(), 0);
    close(fd);
    return failedWith(saved);
  }
  markerFd = fd;
  return kDone;
}

namespace {

// Whether `path`, as a process names its file, lies in `root` or below,
// and names here the file that process has: a process of another mount
// namespace may have its own folder of the same name, which pins nothing.
bool namesOurFile(const std::string& path, const std::string& root, const struct stat& theirs) {
  const std::string inside = root + "/";
  if (path != root && path.compare(0, inside.size(), inside) != 0) return false;
  struct stat ours;
  return stat(path.c_str(), &ours) == 0 && sameFile(ours, theirs);
}

// Whether a process's link (/proc/PID/cwd, exe, fd/N) stands for a file
// of the tree: its text, and the file it opens.
bool linkWithin(const std::string& link, const std::string& root) {
  char target[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  struct stat theirs;
  return n > 0 && stat(link.c_str(), &theirs) == 0 &&
         namesOurFile(std::string(target, static_cast<size_t>(n)), root, theirs);
}

// Whether a process's maps hold a file of the tree: a program, or a
// library, it runs from there. A line is "address perms offset
// major:minor inode path". In this mount namespace the path names the
// file; in another, the device and inode must be those of our file there
// (an overlay's files show their lower layer's in maps: a tree of ours on
// an overlay counts as used by the path alone, as the namespace is ours).
bool mapsWithin(const std::string& maps, const std::string& root, bool ourNamespace) {
  for (size_t at = 0; at < maps.size();) {
    size_t end = maps.find('\n', at);
    if (end == std::string::npos) end = maps.size();
    const std::string line = maps.substr(at, end - at);
    at = end + 1;
    // Five fields, then the path (scanf would cost the static stub its
    // float parsing).
    size_t field = 0, pos = 0;
    std::string fields[5];
    for (; field < 5 && pos < line.size(); ++field) {
      const size_t begin = line.find_first_not_of(' ', pos);
      if (begin == std::string::npos) break;
      pos = line.find(' ', begin);
      if (pos == std::string::npos) pos = line.size();
      fields[field] = line.substr(begin, pos - begin);
    }
    const size_t pathAt = line.find_first_not_of(' ', pos);
    const size_t colon = fields[3].find(':');
    if (field < 5 || pathAt == std::string::npos || line[pathAt] != '/' ||
        colon == std::string::npos) {
      continue;
    }
    const std::string path = line.substr(pathAt);
    const unsigned major = static_cast<unsigned>(strtoul(fields[3].c_str(), nullptr, 16));
    const unsigned minor =
        static_cast<unsigned>(strtoul(fields[3].c_str() + colon + 1, nullptr, 16));
    const unsigned long long inode = strtoull(fields[4].c_str(), nullptr, 10);
    if (ourNamespace) {
      const std::string inside = root + "/";
      if (path.compare(0, inside.size(), inside) == 0) return true;
      continue;
    }
    struct stat theirs = {};
    theirs.st_dev = makedev(major, minor);
    theirs.st_ino = static_cast<ino_t>(inode);
    if (namesOurFile(path, root, theirs)) return true;
  }
  return false;
}

}  // namespace

bool treeInUse(const std::string& root) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return true;  // cannot tell: assume it is
  const std::string self = std::to_string(getpid());
  std::string ourNamespace;
  readLinkText("/proc/self/ns/mnt", 64, ourNamespace);
  bool used = false;
  while (dirent* process = readdir(proc)) {
    if (process->d_name[0] < '0' || process->d_name[0] > '9' || self == process->d_name) continue;
    const std::string base = std::string("/proc/") + process->d_name;
    std::string theirNamespace;
    const bool ours = readLinkText((base + "/ns/mnt").c_str(), 64, theirNamespace) &&
                      theirNamespace == ourNamespace;
    if (linkWithin(base + "/cwd", root) || linkWithin(base + "/root", root) ||
        linkWithin(base + "/exe", root) ||
        mapsWithin(smallFileText((base + "/maps").c_str()), root, ours)) {
      used = true;
      break;
    }
    DIR* fds = opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;
    while (dirent* fd = readdir(fds)) {
      if (fd->d_name[0] != '.' && linkWithin(base + "/fd/" + fd->d_name, root)) {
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

// Whether the folder open at `fd` lies on the mount its place (open at
// `placeFd`) is.
bool onPlacesMount(int fd, int placeFd) {
  struct statx folder, tmp;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &folder) != 0 ||
      statx(placeFd, "", AT_EMPTY_PATH, STATX_MNT_ID, &tmp) != 0) {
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
bool staleRoot(const char* name, int placeFd, int& lockFd) {
  lockFd = -1;
  const int dir = openat(AT_FDCWD, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  struct stat st;
  bool stale = false;
  // A root that is a mount point (or stands on another mount than its
  // place) holds another file system's files: never collected.
  if (fstat(dir, &st) == 0 && st.st_uid == geteuid() && onPlacesMount(dir, placeFd)) {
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

// The stale roots in one place.
void sweepPlace(const WorkPlace& place, const std::string& ownRoot) {
  std::string problem;
  const int placeFd = openWorkPlace(place, problem, false);
  if (placeFd < 0) return;
  DIR* folder = opendir(place.path.c_str());
  if (folder == nullptr) {
    close(placeFd);
    return;
  }
  std::vector<std::string> stale;
  std::vector<int> locks;
  while (dirent* entry = readdir(folder)) {
    if (strncmp(entry->d_name, kWorkRootPrefix, kWorkRootPrefixLength) != 0 ||
        strlen(entry->d_name) != kWorkRootNameLength) {
      continue;
    }
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    const std::string path = place.path + "/" + entry->d_name;
    int lockFd = -1;
    if (path == ownRoot || !staleRoot(path.c_str(), placeFd, lockFd)) continue;
    stale.push_back(path);
    locks.push_back(lockFd);
  }
  closedir(folder);
  close(placeFd);
  for (size_t i = 0; i < stale.size(); ++i) {
    if (stopSignal() == 0 && !treeInUse(stale[i])) removeTree(stale[i]);
    close(locks[i]);
  }
}

}  // namespace

void removeStaleWorkRoots(const std::string& ownRoot) {
  for (const WorkPlace& place : workRootPlaces()) {
    if (stopSignal() != 0) return;
    sweepPlace(place, ownRoot);
  }
}
