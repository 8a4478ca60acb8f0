#include "generator/pack/tree_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/report.h"

namespace {

constexpr size_t kMaxNameLength = 65535;

struct WalkFrame {
  dev_t device;
  ino_t inode;
};

int walk(const std::string& path, const std::string& prefix, std::vector<WalkFrame>& ancestors,
         const PackExclusion& exclude, std::vector<PackEntry>& entries) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    printSystemError(errno, "cannot read directory '%s': ", path.c_str());
    return 1;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.push_back(entry->d_name);
    }
  }
  closedir(dir);
  // In name order, so that what is reported first does not depend on the file system.
  std::sort(names.begin(), names.end());

  for (const std::string& child : names) {
    const std::string source = path + "/" + child;
    struct stat st;
    if (stat(source.c_str(), &st) != 0) {
      int savedErrno = errno;
      struct stat link;
      if (savedErrno == ELOOP) {
        printError("symbolic link loop at '%s'\n", source.c_str());
      } else if (lstat(source.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        printError("dangling symbolic link '%s'\n", source.c_str());
      } else {
        printSystemError(savedErrno, "cannot read '%s': ", source.c_str());
      }
      return 1;
    }
    if (exclude.active && st.st_dev == exclude.device && st.st_ino == exclude.inode) continue;
    PackEntry entry;
    entry.name = prefix + child;
    entry.sourcePath = source;
    entry.mode = st.st_mode;
    entry.mtime = st.st_mtime;
    if (S_ISDIR(st.st_mode)) {
      entry.name += '/';
      entry.directory = true;
    } else if (S_ISREG(st.st_mode)) {
      entry.size = static_cast<uint64_t>(st.st_size);
    } else {
      printError("'%s' is not a regular file or directory (device, FIFO or socket)\n",
                 source.c_str());
      return 1;
    }
    if (entry.name.size() > kMaxNameLength) {
      printError("name longer than %zu bytes: '%s'\n", kMaxNameLength, source.c_str());
      return 1;
    }
    bool isDirectory = entry.directory;
    std::string name = entry.name;
    entries.push_back(std::move(entry));
    if (!isDirectory) continue;

    for (const WalkFrame& frame : ancestors) {
      if (frame.device == st.st_dev && frame.inode == st.st_ino) {
        printError("symbolic link cycle at '%s'\n", source.c_str());
        return 1;
      }
    }
    ancestors.push_back({st.st_dev, st.st_ino});
    int result = walk(source, name, ancestors, exclude, entries);
    ancestors.pop_back();
    if (result != 0) return result;
  }
  return 0;
}

}  // namespace

int collectEntries(const std::string& dir, std::vector<PackEntry>& entries,
                   const PackExclusion& exclude) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    printSystemError(errno, "cannot read directory '%s': ", dir.c_str());
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    printError("'%s' is not a directory\n", dir.c_str());
    return 1;
  }
  std::vector<WalkFrame> ancestors = {{st.st_dev, st.st_ino}};
  if (walk(dir, "", ancestors, exclude, entries) != 0) return 1;
  std::sort(entries.begin(), entries.end(),
            [](const PackEntry& a, const PackEntry& b) { return a.name < b.name; });
  return 0;
}
