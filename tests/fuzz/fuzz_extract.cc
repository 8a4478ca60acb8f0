// Extraction of arbitrary archive bytes into a fresh directory. Nothing may
// land outside it, no set-user-ID or set-group-ID file may appear, a link
// only where the archive records one, and an extraction that succeeds gives
// exactly the packed content: each file (and each link's target) as large
// as its entry records, with the recorded CRC-32, and the check of the
// fresh tree ends.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "payload/extract.h"
#include "payload/tree_check.h"
#include "workdir/workdir.h"
#include "zip/central_directory.h"
#include "zip/entry_data.h"
#include "zip/entry_names.h"
#include "zip/entry_rule.h"

namespace {

std::string root;  // holds only "archive.zip" and "dest" between runs

// Every link found, by its path below dest.
void checkTree(const std::string& path, const std::string& below, std::set<std::string>& links) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string child = path + "/" + name;
    struct stat st;
    if (lstat(child.c_str(), &st) != 0) abort();
    if (S_ISLNK(st.st_mode)) links.insert(below + name);
    if (st.st_mode & (S_ISUID | S_ISGID)) abort();
    if (S_ISDIR(st.st_mode)) checkTree(child, below + name + "/", links);
  }
  closedir(dir);
}

// What the central directory records for each file and link path; a later
// entry of the same path ("big", "./big") is the one that stays. `links`
// gets every path any entry makes a link.
std::map<std::string, CentralRecord> recordedFiles(int fd, std::set<std::string>& links) {
  std::map<std::string, CentralRecord> files;
  std::vector<CentralRecord> records;
  struct stat st;
  if (fstat(fd, &st) != 0) abort();
  if (!readCentralRecords(fd, 0, static_cast<uint64_t>(st.st_size), records)) return files;
  for (const CentralRecord& record : records) {
    const std::string& name = record.name;
    const std::string path = resolvedEntryPath(name);
    if (!isDirectoryName(name) && !escapesDestination(name) && !path.empty()) {
      files[path] = record;
      if (isLinkMode(recordedMode(record.externalAttributes))) links.insert(path);
    }
  }
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char name[] = "/tmp/sfx_fuzz_extract_XXXXXX";
  if (mkdtemp(name) == nullptr) abort();
  root = name;
  atexit([] { removeTree(root); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string archive = root + "/archive.zip", dest = root + "/dest";
  int fd = open(archive.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  if (mkdir(dest.c_str(), 0700) != 0) abort();
  int start = open(".", O_RDONLY | O_DIRECTORY);

  PayloadInfo payload;
  payload.archivePath = archive;
  payload.archiveFd = fd;
  fflush(stdout);
  ExtractResult result = extractArchive(payload, dest);
  if (fchdir(start) != 0) abort();
  close(start);

  // Nothing beside the two, no set-ID bit, links only where recorded.
  DIR* top = opendir(root.c_str());
  while (dirent* e = readdir(top)) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && name != "archive.zip" && name != "dest") abort();
  }
  closedir(top);
  std::set<std::string> found, recordedLinks;
  checkTree(dest, "", found);
  const std::map<std::string, CentralRecord> recorded = recordedFiles(fd, recordedLinks);
  for (const std::string& link : found) {
    if (recordedLinks.count(link) == 0) abort();
  }

  if (result == ExtractResult::kOk) {
    OpenedBundle bundle;
    bundle.fd = fd;
    bundle.location.archiveLength = static_cast<uint32_t>(size);
    const int tree = open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    TreeFacts facts;
    checkUnpackedTree(bundle, payload, tree, facts);
    close(tree);
    for (const auto& [name, info] : recorded) {
      const std::string path = dest + "/" + name;
      if (isLinkMode(recordedMode(info.externalAttributes))) {
        char target[8192];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        if (n < 0 || static_cast<uint64_t>(n) != info.size ||
            crc32(0, reinterpret_cast<const Bytef*>(target), static_cast<uInt>(n)) != info.crc) {
          abort();
        }
        continue;
      }
      // The archive's mode may deny reading even to the owner; only root
      // reads such a file anyway, and the fuzzer may run as another user.
      int file = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
      struct stat st;
      if (file < 0 && errno == EACCES && stat(path.c_str(), &st) == 0 &&
          chmod(path.c_str(), (st.st_mode & 07777) | 0400) == 0) {
        file = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
      }
      if (file < 0) abort();
      uint64_t length = 0;
      uLong crc = crc32(0, nullptr, 0);
      unsigned char buffer[65536];
      ssize_t n;
      while ((n = read(file, buffer, sizeof buffer)) > 0) {
        length += static_cast<uint64_t>(n);
        crc = crc32(crc, buffer, static_cast<uInt>(n));
      }
      close(file);
      if (length != info.size || crc != info.crc) abort();
    }
  }
  close(fd);
  removeTree(dest);
  unlink(archive.c_str());
  return 0;
}
