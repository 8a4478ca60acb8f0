#include "base/dir_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace {

// Whether a level is one the walk passes over.
bool skipped(std::string_view level) { return level.empty() || level == "."; }

// The levels of `path` before its last one, joined by '/', and the last.
bool splitPath(std::string_view path, std::string& folder, std::string& leaf) {
  folder.clear();
  leaf.clear();
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view level = path.substr(start, end - start);
    start = end + 1;
    if (skipped(level)) continue;
    if (level == "..") return false;
    if (!leaf.empty()) {
      if (!folder.empty()) folder += '/';
      folder += leaf;
    }
    leaf.assign(level);
  }
  return !leaf.empty();
}

}  // namespace

int openFolder(int root, const std::string& folder) {
  int fd = root == AT_FDCWD ? openat(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                            : fcntl(root, F_DUPFD_CLOEXEC, 0);
  size_t start = 0;
  while (fd >= 0 && start < folder.size()) {
    size_t end = folder.find('/', start);
    if (end == std::string::npos) end = folder.size();
    const std::string level = folder.substr(start, end - start);
    start = end + 1;
    const int next = enterFolder(fd, level.c_str());
    const int saved = errno;
    close(fd);
    fd = next;
    errno = saved;
  }
  return fd;
}

int enterFolder(int fd, const char* level) {
  int next = openat(fd, level, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int saved = errno;
  // O_PATH with O_NOFOLLOW would open a link itself, which O_DIRECTORY
  // refuses as it refuses a file: tell the two apart.
  struct stat st;
  if (next < 0 && saved == ENOTDIR && fstatat(fd, level, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    saved = ELOOP;
  }
  // Only folders of our own are entered: another user's, put in our way,
  // would let that user move what is made in it.
  if (next >= 0 && (fstat(next, &st) != 0 || st.st_uid != geteuid())) {
    close(next);
    next = -1;
    saved = EACCES;
  }
  errno = saved;
  return next;
}

ParentCursor::~ParentCursor() {
  if (fd >= 0) close(fd);
}

int openParent(ParentCursor& cursor, std::string_view path, std::string& leaf) {
  // What the system takes in one path, as open() of the whole would have it.
  if (path.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::string folder;
  if (!splitPath(path, folder, leaf)) {
    errno = EINVAL;
    return -1;
  }
  if (cursor.fd >= 0 && folder == cursor.folder) return cursor.fd;
  if (cursor.fd >= 0) close(cursor.fd);
  cursor.fd = openFolder(cursor.root, folder);
  cursor.folder = cursor.fd >= 0 ? folder : std::string();
  return cursor.fd;
}

std::string linkOnTheWay(int root, std::string_view path) {
  std::string folder, leaf, walked;
  if (!splitPath(path, folder, leaf)) return "";
  size_t start = 0;
  while (start < folder.size()) {
    size_t end = folder.find('/', start);
    if (end == std::string::npos) end = folder.size();
    walked = folder.substr(0, end);
    struct stat st;
    if (fstatat(root, walked.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "";
    if (S_ISLNK(st.st_mode)) return walked;
    start = end + 1;
  }
  return "";
}

int makeDirectoryBelow(ParentCursor& cursor, std::string_view path, mode_t mode) {
  std::string leaf;
  const int parent = openParent(cursor, path, leaf);
  if (parent < 0) return errno;
  return mkdirat(parent, leaf.c_str(), mode) == 0 ? 0 : errno;
}
