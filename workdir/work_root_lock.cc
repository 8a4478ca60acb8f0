#include "workdir/work_root_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/fd_io.h"
#include "base/process_tree.h"
#include "base/report.h"
#include "base/same_file.h"
#include "base/signals.h"

namespace {

// The space-separated words of a line (scanf would cost the static stub
// its float parsing).
std::vector<std::string> wordsOf(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    const size_t begin = line.find_first_not_of(' ', at);
    if (begin == std::string::npos) break;
    size_t end = line.find(' ', begin);
    if (end == std::string::npos) end = line.size();
    words.push_back(line.substr(begin, end - begin));
    at = end;
  }
  return words;
}

// The processes that hold a flock on the file, as /proc/locks names them:
// "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF" (waiters show "->").
std::vector<pid_t> lockHolders(const struct stat& file) {
  std::vector<pid_t> holders;
  char device[64];
  snprintf(device, sizeof device, "%02x:%02x:%llu", major(file.st_dev), minor(file.st_dev),
           static_cast<unsigned long long>(file.st_ino));
  const std::string locks = smallFileText("/proc/locks");
  for (size_t at = 0; at < locks.size();) {
    size_t end = locks.find('\n', at);
    if (end == std::string::npos) end = locks.size();
    const std::vector<std::string> words = wordsOf(locks.substr(at, end - at));
    at = end + 1;
    if (words.size() >= 6 && words[1] == "FLOCK" && words[5] == device) {
      holders.push_back(static_cast<pid_t>(strtol(words[4].c_str(), nullptr, 10)));
    }
  }
  return holders;
}

// Whether `pid` is this process's parent, or its parent's, and so on.
bool isAncestor(pid_t pid) {
  for (pid_t at = getppid(); at > 1; at = parentProcess(at)) {
    if (at == pid) return true;
  }
  return false;
}

}  // namespace

Outcome lockInWorkRoot(int dirFd, const std::string& dir, const std::string& what,
                       WorkRootLock& lock, bool& waitNoted) {
  lock.dirFd = dirFd;
  lock.name = "." + what + ".lock";
  lock.path = dir + "/" + lock.name;
  for (;;) {
    // A lock file that stands is opened as it is: O_CREAT on another
    // user's would be refused in a sticky directory (fs.protected_regular).
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = openat(dirFd, lock.name.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
      fd = openat(dirFd, lock.name.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
      if (fd < 0 && errno == EEXIST) continue;  // made meanwhile: open that one
      // A folder this run may not write: nothing of it can be used, and
      // making the extraction directory says so in its own words.
      if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) return Outcome::kOk;
    }
    struct stat held, named;
    if (fd < 0 && errno == ENAMETOOLONG) {
      // A name of nearly 255 bytes leaves no room for the lock's: the run
      // goes on, and says that it is not guarded.
      printNote("%s/%s cannot be locked (%s); runs that share it may disturb each other\n",
                dir.c_str(), what.c_str(), strerror(ENAMETOOLONG));
      return Outcome::kOk;
    }
    if (fd < 0 || fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      const int saved = fd < 0 ? errno : EINVAL;
      if (fd >= 0) close(fd);
      printSystemError(saved, "Failed to lock %s/%s through %s: ", dir.c_str(), what.c_str(),
                       lock.path.c_str());
      return Outcome::kFailed;
    }
    // Another user's lock would let that user hold this run up for as long
    // as they like: refused, as another user's extraction directory is.
    if (held.st_uid != geteuid()) {
      close(fd);
      printError("Failed to lock %s/%s: its lock %s belongs to another user\n", dir.c_str(),
                 what.c_str(), lock.path.c_str());
      return Outcome::kFailed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        const int saved = errno;
        close(fd);
        printNote("%s cannot be locked (%s); runs that share it may disturb each other\n",
                  dir.c_str(), strerror(saved));
        return Outcome::kOk;
      }
      for (pid_t holder : lockHolders(held)) {
        if (!isAncestor(holder)) continue;
        close(fd);
        printError(
            "%s/%s is in use by the run that started this one; give this bundle another "
            "--sfx-extract-dir\n",
            dir.c_str(), what.c_str());
        return Outcome::kFailed;
      }
      if (!waitNoted) printNote("Waiting for another run that uses %s\n", dir.c_str());
      waitNoted = true;
      while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR || stopSignal() != 0) {
          const bool interrupted = errno == EINTR;
          close(fd);
          return interrupted ? Outcome::kInterrupted : Outcome::kOk;
        }
      }
    }
    // The holder before removed the file it held: lock the one there now.
    if (fstatat(dirFd, lock.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(held, named)) {
      lock.fd = fd;
      return Outcome::kOk;
    }
    close(fd);
  }
}

void unlockInWorkRoot(WorkRootLock& lock) {
  if (lock.fd < 0) return;
  struct stat held, named;
  if (fstat(lock.fd, &held) == 0 &&
      fstatat(lock.dirFd, lock.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      sameFile(held, named)) {
    unlinkat(lock.dirFd, lock.name.c_str(), 0);
  }
  close(lock.fd);
  lock.fd = -1;
}
