/*
 * Picks the folder that a run unpacks into. createTempWorkRoot walks the ordered candidates of
 * workRootPlaces and hands each to tryPlace, which has placeProblem examine mount, rights and room
 * before it makes the root. Between these functions an empty string means success and other text
 * is the reason for refusal, ready to print. A directory named by the user skips these checks. The
 * caller's PlaceSearch carries the refused places from one call to the next.
 */
#include "workdir/work_places.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/report.h"
#include "base/safe_folder.h"
#include "base/user_folders.h"
#include "workdir/workdir.h"

namespace {

// "/var/tmp/" and "/var/tmp" are one place.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

void addPlace(std::vector<WorkPlace>& places, const std::string& path, bool makeIt = false) {
  // A relative value from the environment would change its meaning with the working directory, so
  // it is dropped without a message.
  if (path.empty() || path[0] != '/') return;
  const std::string plain = withoutTrailingSlashes(path);
  for (const WorkPlace& place : places) {
    // Compared as text after trimming: TMPDIR=/tmp/ becomes "/tmp", matches the first entry and is
    // not tried again under the rules for the other places.
    if (place.path == plain) return;
  }
  places.push_back({plain, false, makeIt});
}

// Why `place` cannot take the work root, or empty with the root made
// (workRoot).
std::string tryPlace(const WorkPlace& place, const RoomNeeded& need, std::string& workRoot) {
  std::string problem;
  // /tmp is judged by its path: a run under a low descriptor limit
  // (ulimit -n) makes its root there as it always did.
  const int fd = place.first ? -1 : openWorkPlace(place, problem);
  // For /tmp a descriptor of -1 is intended; for the others it means that opening failed.
  if (fd < 0 && !place.first) return problem;
  problem = placeProblem(fd, place.path, need);
  if (fd >= 0) close(fd);
  if (!problem.empty()) return problem;
  std::string name = place.path + "/" + kWorkRootPrefix + "XXXXXX";
  // mkdtemp writes the chosen letters over the six X's in `name` itself; workRoot is assigned only
  // once the folder exists.
  if (mkdtemp(name.data()) == nullptr) return strerror(errno);
  workRoot = name;
  return "";
}

}  // namespace

std::vector<WorkPlace> workRootPlaces() {
  std::vector<WorkPlace> places = {{"/tmp", true, false}};
  if (const char* tmpdir = getenv("TMPDIR")) addPlace(places, tmpdir);
  addPlace(places, "/var/tmp");
  if (geteuid() == 0) {
    addPlace(places, "/run");
  } else if (const char* runtime = getenv("XDG_RUNTIME_DIR")) {
    addPlace(places, runtime);
  }
  if (const std::string cache = defaultCacheFolder(); !cache.empty()) {
    addPlace(places, cache + "/run", true);
  }
  return places;
}

int openWorkPlace(const WorkPlace& place, std::string& problem, bool make) {
  if (place.first) {
    const int fd = open(place.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) problem = strerror(errno);
    return fd;
  }
  if (place.makeIt && make) {
    // The cache folder first, as a cached run makes it: ~/.cache may be
    // missing too; /var/cache is the system's to make.
    const std::string cache = place.path.substr(0, place.path.rfind('/'));
    SafeFolder folder = openSafeFolder(cache, "/", FolderUse::kCache, true, geteuid() != 0);
    if (folder.fd < 0) {
      problem = folder.problem;
      return -1;
    }
    // Only its existence mattered: the call below starts again from "/".
    close(folder.fd);
  }
  SafeFolder folder =
      openSafeFolder(place.path, "/", place.makeIt ? FolderUse::kCache : FolderUse::kWorkRoot,
                     place.makeIt && make);
  if (folder.fd < 0) problem = folder.problem;
  return folder.fd;
}

std::string placeProblem(int fd, const std::string& path, const RoomNeeded& need) {
  struct statvfs fs;
  if ((fd >= 0 ? fstatvfs(fd, &fs) : statvfs(path.c_str(), &fs)) != 0) {
    return std::string("its file system cannot be examined: ") + strerror(errno);
  }
  if (fs.f_flag & ST_RDONLY) return "it is mounted read-only";
  if (fs.f_flag & ST_NOEXEC) return "it is mounted noexec";
  if (access(path.c_str(), W_OK | X_OK) != 0) {
    return std::string("it cannot be written: ") + strerror(errno);
  }
  // The work root, its marker and the extraction directory: three files more.
  return roomShortfall(fs, {need.bytes, need.files + 3});
}

std::string roomShortfall(const struct statvfs& fs, const RoomNeeded& need) {
  // Each file takes a block more than its bytes, at most.
  const uint64_t needed = need.bytes + need.files * fs.f_frsize;
  // f_bavail leaves out the blocks reserved for root, which an ordinary user could not fill.
  const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  char text[160];
  if (needed > free) {
    snprintf(text, sizeof text, "%llu MiB needed, %llu MiB free",
             static_cast<unsigned long long>(needed >> 20),
             static_cast<unsigned long long>(free >> 20));
    return text;
  }
  // Some file systems have no fixed number of inodes and report 0 in f_files; counting there would
  // refuse every run.
  if (fs.f_files != 0 && need.files > fs.f_favail) {
    snprintf(text, sizeof text, "%llu files, room for %llu",
             static_cast<unsigned long long>(need.files),
             static_cast<unsigned long long>(fs.f_favail));
    return text;
  }
  return "";
}

// Needed although placeProblem looked first: other processes can fill the disk between that look
// and the writing.
bool placeFailure(int error) {
  return error == ENOSPC || error == EDQUOT || error == EROFS || error == EACCES || error == EPERM;
}

Outcome chooseWorkRoot(const LaunchSettings& settings, const RoomNeeded& need, PlaceSearch& search,
                       std::string& tempBase, std::string& workRoot) {
  if (!settings.extractDirGiven) return createTempWorkRoot(need, search, tempBase, workRoot);

  // fileMode follows links, so a link to a directory is accepted. When it fails, errno is still
  // that of its stat, which the message below relies on.
  const std::optional<mode_t> mode = fileMode(settings.extractDir);
  if (!mode) {
    printSystemError(errno, "Failed to access directory %s: ", settings.extractDir.c_str());
    return Outcome::kFailed;
  }
  if (S_ISDIR(*mode)) {
    tempBase = settings.extractDir;
    workRoot = settings.extractDir;
    return Outcome::kOk;
  }
  printError("%s is not a directory\n", settings.extractDir.c_str());
  return Outcome::kFailed;
}

Outcome createTempWorkRoot(const RoomNeeded& need, PlaceSearch& search, std::string& tempBase,
                           std::string& workRoot) {
  std::vector<std::string> tried;
  for (const WorkPlace& place : workRootPlaces()) {
    // A spent place is not examined again, since it might look roomy once more. It is refused with
    // spentProblem, which holds one reason for all spent places.
    const bool spent =
        std::find(search.spent.begin(), search.spent.end(), place.path) != search.spent.end();
    const std::string problem = spent ? search.spentProblem : tryPlace(place, need, workRoot);
    if (problem.empty()) {
      tempBase = place.path;
      if (!place.first) {
        // tmpProblem is set by now: /tmp heads the list, so reaching another place means that it
        // was refused in this same loop.
        printNote("/tmp cannot serve (%s): the bundle unpacks and runs in %s\n",
                  search.tmpProblem.c_str(), place.path.c_str());
      }
      return Outcome::kOk;
    }
    if (place.first) {
      search.tmpProblem = problem;
    } else {
      tried.push_back(place.path + " (" + problem + ")");
    }
  }
  // The line scripts know, then why and the way out, then where else the
  // run looked.
  printError("Failed to create temporary directory\n");
  printError("/tmp/%sXXXXXX (name another place with --sfx-extract-dir DIR): %s\n", kWorkRootPrefix,
             search.tmpProblem.c_str());
  std::string others;
  // Gives, for example, "/var/tmp (it is mounted noexec); /run (it is mounted read-only)".
  for (const std::string& place : tried) others += (others.empty() ? "" : "; ") + place;
  if (!others.empty()) printError("Also tried: %s\n", others.c_str());
  return Outcome::kFailed;
}
