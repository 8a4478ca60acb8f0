#include "workdir/workdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/report.h"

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

void removeEntry(int parent, const char* name) {
  if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) return;
  // Entries removed while a directory is being read may hide others from the
  // same scan; a second scan catches them.
  for (int scan = 0; scan < 2; ++scan) {
    int fd = openDirectoryForRemoval(parent, name);
    if (fd < 0) break;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
      break;
    }
    while (dirent* entry = readdir(dir)) {
      if (!isDotOrDotDot(entry->d_name)) removeEntry(dirfd(dir), entry->d_name);
    }
    closedir(dir);
    if (unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno != ENOTEMPTY) return;
  }
  unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

bool removalIsRefused(const std::string& path) { return path.empty() || path == "/"; }

void removeTree(const std::string& path) {
  if (removalIsRefused(path)) return;
  removeEntry(AT_FDCWD, path.c_str());
}

int exportVariable(const std::string& name, const std::string& value) {
  return setenv(name.c_str(), value.c_str(), 1);
}
