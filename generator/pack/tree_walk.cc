/*
 * Lists a folder tree as pack entries, sorted by name, and stops with a message at the first thing
 * it cannot pack. collectEntries checks the top folder and starts walk, which adds an entry for
 * each child and calls itself for folders. Links are either followed or, through linkEntry, kept
 * as links. The chain of folders being walked is passed down to catch a folder that contains
 * itself. After a failure `entries` may hold part of the tree.
 */
#include "generator/pack/tree_walk.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/report.h"

namespace {

constexpr size_t kMaxNameLength = 65535;

// Device and inode together identify a folder whatever path led to it.
struct WalkFrame {
  dev_t device;
  ino_t inode;
};

// Whether a link's target, read from the folder `prefix` of the packed
// tree, points outside the tree: absolute, or ".." past its top.
bool leavesTheTree(const std::string& prefix, const std::string& target) {
  // An empty target also counts as leaving the tree.
  if (target.empty() || target[0] == '/') return true;
  int depth = 0;
  // The prefix ends in a slash for each folder, so "bin/" gives depth 1. From there "../lib/tool"
  // drops to 0 and stays inside, while "../../outside" reaches -1 and leaves. Only the text is
  // judged; links on the way are not followed.
  for (size_t at = 0; at < prefix.size(); ++at) depth += prefix[at] == '/' ? 1 : 0;
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    const std::string level = target.substr(start, end - start);
    if (level == "..") {
      if (--depth < 0) return true;
    } else if (!level.empty() && level != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return false;
}

// A link stored as a link: its target as it is, whatever it points to.
int linkEntry(const std::string& source, const std::string& prefix, PackEntry& entry) {
  char target[PATH_MAX];
  const ssize_t n = readlink(source.c_str(), target, sizeof target);
  // readlink cuts a long target silently, so a full buffer is treated as too long.
  if (n < 0 || static_cast<size_t>(n) >= sizeof target) {
    printSystemError(n < 0 ? errno : ENAMETOOLONG, "cannot read the link '%s': ", source.c_str());
    return 1;
  }
  entry.link = true;
  entry.linkTarget.assign(target, static_cast<size_t>(n));
  // The entry's content is the target text, so that is the size that counts.
  entry.size = entry.linkTarget.size();
  if (leavesTheTree(prefix, entry.linkTarget)) {
    printWarning(
        "'%s' is a link to '%s', outside the packed tree: it will point into the machine that "
        "runs the bundle\n",
        shownName(entry.name, true).c_str(), shownName(entry.linkTarget, true).c_str());
  }
  return 0;
}

int walk(const std::string& path, const std::string& prefix, std::vector<WalkFrame>& ancestors,
         const PackExclusion& exclude, bool dereference, std::vector<PackEntry>& entries) {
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
  // Closed before any recursion, so a deep tree does not hold one open descriptor per level.
  closedir(dir);
  // In name order, so that what is reported first does not depend on the file system.
  std::sort(names.begin(), names.end());

  for (const std::string& child : names) {
    const std::string source = path + "/" + child;
    struct stat st;
    // stat follows links, so the link branch below is reached only when `dereference` is off.
    if ((dereference ? stat(source.c_str(), &st) : lstat(source.c_str(), &st)) != 0) {
      // Kept because the lstat below may overwrite errno.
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
    // Compared by identity, not by name, so the excluded file is skipped under another hard link
    // or a followed link too.
    if (exclude.active && st.st_dev == exclude.device && st.st_ino == exclude.inode) continue;
    PackEntry entry;
    entry.name = prefix + child;
    entry.sourcePath = source;
    entry.mode = st.st_mode;
    entry.mtime = st.st_mtime;
    if (S_ISDIR(st.st_mode)) {
      // The slash marks a folder and makes the name ready to serve as the prefix of its children;
      // it also counts towards the length limit.
      entry.name += '/';
      entry.directory = true;
    } else if (S_ISREG(st.st_mode)) {
      entry.size = static_cast<uint64_t>(st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
      if (linkEntry(source, prefix, entry) != 0) return 1;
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
    // Copied because the entry is moved away on the next line.
    std::string name = entry.name;
    entries.push_back(std::move(entry));
    if (!isDirectory) continue;

    // Only the folders above this one are compared, not all those visited: two links to the same
    // folder are both packed, but a link back to a parent would never end.
    for (const WalkFrame& frame : ancestors) {
      if (frame.device == st.st_dev && frame.inode == st.st_ino) {
        printError("symbolic link cycle at '%s'\n", source.c_str());
        return 1;
      }
    }
    ancestors.push_back({st.st_dev, st.st_ino});
    int result = walk(source, name, ancestors, exclude, dereference, entries);
    ancestors.pop_back();
    if (result != 0) return result;
  }
  return 0;
}

}  // namespace

int collectEntries(const std::string& dir, std::vector<PackEntry>& entries,
                   const PackExclusion& exclude, bool dereference) {
  struct stat st;
  // The top folder may itself be a link: it is followed whatever `dereference` says.
  if (stat(dir.c_str(), &st) != 0) {
    printSystemError(errno, "cannot read directory '%s': ", dir.c_str());
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    printError("'%s' is not a directory\n", dir.c_str());
    return 1;
  }
  // The top folder starts the chain, so a link back to it is caught as well.
  std::vector<WalkFrame> ancestors = {{st.st_dev, st.st_ino}};
  if (walk(dir, "", ancestors, exclude, dereference, entries) != 0) return 1;
  // The walk's order differs from that of full names: it gives "a/", "a/x", "a-b", but '-' sorts
  // before '/', so "a-b" comes first here. A folder still precedes its contents, its name being
  // their prefix.
  std::sort(entries.begin(), entries.end(),
            [](const PackEntry& a, const PackEntry& b) { return a.name < b.name; });
  return 0;
}
