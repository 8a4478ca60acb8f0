#include "base/safe_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>

#include "base/same_file.h"

namespace {

// More links than this on the way: a loop, as the system counts them.
constexpr int kMaxLinks = 40;

struct Level {
  int fd;
  std::string path;  // from "/", as walked
};

void pushLevels(std::deque<std::string>& levels, const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) levels.push_front(*it);
}

// Whether no folder is left to walk: only "." levels, which stay where
// the walk is. A ".." still moves it.
bool onlyHere(const std::deque<std::string>& levels) {
  for (const std::string& level : levels) {
    if (level != ".") return false;
  }
  return true;
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Why a folder on the way is not safe, or empty; `last` for the folder
// itself.
std::string folderProblem(const struct stat& st, const std::string& path, bool last,
                          FolderUse use) {
  switch (levelFault(st, last, use)) {
    case FolderFault::kNone:
      return "";
    case FolderFault::kNotFolder:
      return path + " is not a directory";
    case FolderFault::kOthersOwn:
      return path + " belongs to another user";
    case FolderFault::kOthersWrite:
      return path + " may be written by its group or others";
  }
  return "";
}

// The folder the walk ends in, judged as the last, whatever "." or ".."
// levels came after the name that reached it ("/tmp/."): why it will not
// do (its fault in `fault`), or empty.
std::string endProblem(const Level& end, FolderUse use, FolderFault& fault) {
  struct stat st;
  if (fstat(end.fd, &st) != 0) return end.path + " cannot be examined: " + strerror(errno);
  fault = levelFault(st, true, use);
  return folderProblem(st, end.path, true, use);
}

}  // namespace

FolderFault levelFault(const struct stat& st, bool last, FolderUse use) {
  const uid_t user = geteuid();
  if (!S_ISDIR(st.st_mode)) return FolderFault::kNotFolder;
  // Root's or the user's: in a sticky folder no one else may rename it.
  if (st.st_uid != 0 && st.st_uid != user) return FolderFault::kOthersOwn;
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (last && use == FolderUse::kCache && st.st_uid != user) return FolderFault::kOthersOwn;
  // Only the work root itself, and the way to anything, may be a shared
  // sticky folder.
  const bool stickyWillDo = !last || use == FolderUse::kWorkRoot;
  if (othersWrite && !(stickyWillDo && (st.st_mode & S_ISVTX))) return FolderFault::kOthersWrite;
  return FolderFault::kNone;
}

SafeFolder openSafeFolder(const std::string& path, const std::string& startDir, FolderUse use,
                          bool create, bool createParent) {
  SafeFolder result;
  std::deque<std::string> levels;
  pushLevels(levels, path);
  if (path.empty() || path[0] != '/') pushLevels(levels, startDir);
  std::vector<Level> way;
  auto closeAll = [&]() {
    for (Level& level : way) close(level.fd);
    way.clear();
  };
  auto fail = [&](std::string problem) {
    closeAll();
    result.problem = std::move(problem);
    return result;
  };
  auto enterRoot = [&]() -> std::string {
    closeAll();
    const int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      if (fd >= 0) close(fd);
      return std::string("/ cannot be examined: ") + strerror(errno);
    }
    way.push_back({fd, "/"});
    return folderProblem(st, "/", false, use);
  };
  if (std::string problem = enterRoot(); !problem.empty()) return fail(problem);
  int links = 0;
  while (!levels.empty()) {
    const std::string name = levels.front();
    levels.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (way.size() > 1) {
        close(way.back().fd);
        way.pop_back();
      }
      continue;
    }
    const Level& holder = way.back();
    const std::string here = joined(holder.path, name);
    // What is made is the folder the path names, "." levels after it or not.
    const bool last = onlyHere(levels);
    struct stat st;
    if (fstatat(holder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int saved = errno;
      const bool mayMake =
          saved == ENOENT && create && (last || (createParent && levels.size() == 1));
      // Another run may make it meanwhile: then that one is examined.
      if (!mayMake || (mkdirat(holder.fd, name.c_str(), 0700) != 0 && errno != EEXIST)) {
        result.error = mayMake ? errno : saved;
        return fail(here + " cannot be examined: " + strerror(result.error));
      }
      levels.push_front(name);  // examined again, as made
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0 && st.st_uid != geteuid()) {
        return fail("the link " + here + " belongs to another user");
      }
      char target[PATH_MAX];
      const ssize_t n = readlinkat(holder.fd, name.c_str(), target, sizeof target - 1);
      if (n <= 0 || ++links > kMaxLinks) return fail("the link " + here + " cannot be followed");
      const std::string to(target, static_cast<size_t>(n));
      pushLevels(levels, to);
      if (to[0] == '/') {
        if (std::string problem = enterRoot(); !problem.empty()) return fail(problem);
      }
      continue;
    }
    const int fd = openat(holder.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened;
    if (fd < 0 || fstat(fd, &opened) != 0 || !sameFile(opened, st)) {
      if (fd >= 0) close(fd);
      if (!S_ISDIR(st.st_mode)) result.error = ENOTDIR;
      return fail(S_ISDIR(st.st_mode) ? here + " changed while it was checked"
                                      : here + " is not a directory");
    }
    const std::string problem = folderProblem(opened, here, false, use);
    if (!problem.empty()) {
      close(fd);
      if (last) result.ownFault = levelFault(opened, false, use);
      return fail(problem);
    }
    way.push_back({fd, here});
  }
  if (std::string problem = endProblem(way.back(), use, result.ownFault); !problem.empty()) {
    return fail(problem);
  }
  result.fd = way.back().fd;
  way.pop_back();
  closeAll();
  return result;
}
