#include "payload/tree_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string_view>

#include "base/dir_path.h"
#include "base/report.h"
#include "base/signals.h"
#include "base/worker_processes.h"
#include "payload/unpack_entry.h"
#include "signing/manifest.h"
#include "zip/central_directory.h"
#include "zip/entry_data.h"
#include "zip/entry_names.h"
#include "zip/entry_rule.h"

namespace {

// What the unpacking gave the entry, as fstatat sees it: empty when it holds.
// entryTime, remembered: entries of one archive mostly share their times.
struct TimeMemo {
  uint32_t dosDate = 0;
  time_t time = 0;
  bool valid = false;
  // As the unpacking gives it (unpack_entry.h).
  time_t of(const CentralRecord& record) {
    if (const std::optional<int64_t> utc = utcSeconds(record.utcTime, record.dosDate)) {
      return static_cast<time_t>(*utc);
    }
    if (!valid || record.dosDate != dosDate) {
      dosDate = record.dosDate;
      time = entryTime(dosTimeOf(dosDate));
      valid = true;
    }
    return time;
  }
};

// The directory of the entries looked at, opened once for all of them in
// it: each lookup then walks one level.
struct DirectoryCursor {
  int treeFd = -1;
  std::string path;
  int fd = -1;
  ~DirectoryCursor() {
    if (fd >= 0) close(fd);
  }
  // fstatat of `path`, relative to the tree.
  int stat(std::string_view entryPath, struct stat& st) {
    const size_t slash = entryPath.rfind('/');
    const std::string_view parent =
        slash == std::string_view::npos ? std::string_view() : entryPath.substr(0, slash);
    if (parent.empty()) {
      return fstatat(treeFd, std::string(entryPath).c_str(), &st, AT_SYMLINK_NOFOLLOW);
    }
    if (fd < 0 || parent != path) {
      if (fd >= 0) close(fd);
      path.assign(parent);
      // Level by level: a link at any level of the way is no folder of the tree.
      fd = openFolder(treeFd, path);
      if (fd < 0) return -1;
    }
    return fstatat(fd, std::string(entryPath.substr(slash + 1)).c_str(), &st, AT_SYMLINK_NOFOLLOW);
  }
  // The target of the link at `path` (stat()ed just before, so its folder
  // is the open one); false when it cannot be read.
  bool readLink(std::string_view entryPath, std::string& target) const {
    const size_t slash = entryPath.rfind('/');
    const int at = slash == std::string_view::npos ? treeFd : fd;
    const std::string leaf(slash == std::string_view::npos ? entryPath
                                                           : entryPath.substr(slash + 1));
    char buffer[kMaxLinkTarget + 1];
    const ssize_t n = readlinkat(at, leaf.c_str(), buffer, sizeof buffer);
    if (n < 0 || static_cast<size_t>(n) > kMaxLinkTarget) return false;
    target.assign(buffer, static_cast<size_t>(n));
    return true;
  }
};

// Where the bundle's archive lies: link targets are read from there.
struct ArchiveWindow {
  int fd = -1;
  int64_t base = 0;
  uint64_t length = 0;
};

enum class Kind { kFile, kDirectory, kLink };

struct Lookup {
  const CentralRecord* record;
  Kind kind;
  std::string_view path;
};

// A link as the unpacking made it: ours, its time, and its target the one
// its entry's data holds.
std::string linkDifference(const Lookup& lookup, const struct stat& st, uid_t user, TimeMemo& times,
                           const DirectoryCursor& cursor, const ArchiveWindow& archive) {
  if (!S_ISLNK(st.st_mode)) return "is no longer a symbolic link";
  if (st.st_uid != user) return "belongs to another user";
  if (st.st_mtim.tv_sec != times.of(*lookup.record)) {
    return "has another modification time";
  }
  std::string expected, actual;
  if (!readSmallEntry(archive.fd, archive.base, archive.length, *lookup.record, kMaxLinkTarget,
                      expected) ||
      !cursor.readLink(lookup.path, actual) || actual != expected) {
    return "points elsewhere";
  }
  return "";
}

std::string treeDifference(const Lookup& lookup, const struct stat& st, uid_t user, TimeMemo& times,
                           const DirectoryCursor& cursor, const ArchiveWindow& archive) {
  const CentralRecord& entry = *lookup.record;
  if (lookup.kind == Kind::kDirectory) return S_ISDIR(st.st_mode) ? "" : "is no longer a directory";
  if (lookup.kind == Kind::kLink) return linkDifference(lookup, st, user, times, cursor, archive);
  if (!S_ISREG(st.st_mode)) return "is no longer a regular file";
  if (st.st_uid != user) return "belongs to another user";
  if (static_cast<uint64_t>(st.st_size) != entry.size) {
    return "is " + std::to_string(st.st_size) + " bytes, not " + std::to_string(entry.size);
  }
  // As finishOutput gives them: a recorded mode without set-ID bits.
  const unsigned mode = recordedMode(entry.externalAttributes);
  if (mode != 0 && (st.st_mode & 07777) != (mode & 01777)) return "has another mode";
  if (st.st_mtim.tv_sec != times.of(entry) || st.st_mtim.tv_nsec != 0) {
    return "has another modification time";
  }
  return "";
}

// The first of lookups [begin, end) whose file differs, or `end`.
size_t firstDifferentIn(const std::vector<Lookup>& lookups, size_t begin, size_t end, int treeFd,
                        const ArchiveWindow& archive) {
  DirectoryCursor cursor;
  cursor.treeFd = treeFd;
  TimeMemo times;
  const uid_t user = geteuid();
  for (size_t i = begin; i < end; ++i) {
    if ((i & 1023) == 0 && stopSignal() != 0) return end;
    struct stat st;
    if (cursor.stat(lookups[i].path, st) != 0 ||
        !treeDifference(lookups[i], st, user, times, cursor, archive).empty()) {
      return i;
    }
  }
  return end;
}

// Below this, worker processes cost more than they save.
constexpr size_t kParallelLookups = 1024;
constexpr size_t kLookupsPerTake = 256;
constexpr int kMaxLookupWorkers = 8;

// The first lookup whose file differs (one of them, when workers share
// them out), or lookups.size().
size_t firstDifferent(const std::vector<Lookup>& lookups, int treeFd,
                      const ArchiveWindow& archive) {
  const size_t count = lookups.size();
  const int workers =
      std::min<int>({usableCpus(), kMaxLookupWorkers, static_cast<int>(count / kLookupsPerTake)});
  auto* found = count < kParallelLookups || workers < 2
                    ? nullptr
                    : static_cast<std::atomic<uint64_t>*>(mapSharedMemory(sizeof(uint64_t)));
  if (found == nullptr) return firstDifferentIn(lookups, 0, count, treeFd, archive);
  found->store(count);
  WorkerProcesses processes = startWorkers(workers, false, [&](std::atomic<uint64_t>& next, int) {
    for (uint64_t take = next++; take * kLookupsPerTake < count && found->load() == count;
         take = next++) {
      const size_t begin = take * kLookupsPerTake;
      const size_t end = std::min(count, begin + kLookupsPerTake);
      const size_t at = firstDifferentIn(lookups, begin, end, treeFd, archive);
      if (at < end) found->store(at);
    }
  });
  size_t result = count;
  if (processes.pids.empty() || !waitForWorkers(processes, true)) {
    result = firstDifferentIn(lookups, 0, count, treeFd, archive);
  } else {
    result = static_cast<size_t>(found->load());
  }
  unmapSharedMemory(found, sizeof(uint64_t));
  return result;
}

// A signed bundle's records held to its manifest, as planning holds them:
// empty, or the refusal's line.
std::string manifestRefusal(const std::vector<CentralRecord>& records, const Manifest& manifest,
                            const std::string& signer) {
  for (size_t i = 0; i < records.size(); ++i) {
    const CentralRecord& r = records[i];
    std::string refusal = signedRecordRefusal(manifest, i, manifestEntryOf(r), signer);
    if (!refusal.empty()) return refusal;
  }
  return missingSignedRecords(manifest, records.size(), signer);
}

}  // namespace

TreeCheck checkUnpackedTree(const OpenedBundle& bundle, const PayloadInfo& payload, int treeFd,
                            TreeFacts& facts) {
  const PayloadLocation& at = bundle.location;
  // The records as they stand, read at once: a whole planning would cost
  // a warm run more than its lookups.
  std::vector<CentralRecord> records;
  if (!readCentralRecords(bundle.fd, at.archiveStart, at.archiveLength, records)) {
    return TreeCheck::kUnplanned;
  }
  if (payload.manifest) {
    const std::string refusal = manifestRefusal(records, *payload.manifest, payload.signer);
    if (!refusal.empty()) {
      printError("%s", refusal.c_str());
      return TreeCheck::kRefused;
    }
  }

  facts = {};
  // What to look at: each path once, as the last entry of it left it.
  std::vector<Lookup> lookups;
  lookups.reserve(records.size());
  std::vector<EntryPath> paths;
  paths.reserve(records.size());
  // The paths that are not their names; never moved, as views point into them.
  std::vector<std::string> resolved;
  resolved.reserve(records.size());
  for (const CentralRecord& record : records) {
    const EntryAction action = entryAction(record);
    if (action == EntryAction::kSkip) continue;
    // A record a fresh run stops at or fails: it never makes a whole tree.
    if (action == EntryAction::kStop || action == EntryAction::kFail) return TreeCheck::kUnplanned;
    const bool directory = action == EntryAction::kMakeDirectory;
    const Kind kind = directory                          ? Kind::kDirectory
                      : action == EntryAction::kMakeLink ? Kind::kLink
                                                         : Kind::kFile;
    std::string_view path = record.name;
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (!isOwnPath(path)) path = resolved.emplace_back(resolvedEntryPath(record.name));
    ++facts.entries;
    if (!directory) facts.bytes += record.size;
    lookups.push_back({&record, kind, path});
    paths.push_back({path, directory});
  }
  const std::vector<bool> standing = standingEntries(paths);
  size_t kept = 0;
  for (size_t i = 0; i < lookups.size(); ++i) {
    // The root, and an earlier entry of a path a later one rewrote.
    if (standing[i] && !lookups[i].path.empty()) lookups[kept++] = lookups[i];
  }
  lookups.resize(kept);
  // Lookups are system time: many of them are shared out among processes.
  const ArchiveWindow archive = {
      bundle.fd, static_cast<int64_t>(at.archiveStart),
      std::min<uint64_t>(at.archiveLength, at.fileSize - at.archiveStart)};
  const size_t first = firstDifferent(lookups, treeFd, archive);
  if (stopSignal() != 0) return TreeCheck::kInterrupted;
  if (first == lookups.size()) return TreeCheck::kWhole;
  const Lookup& bad = lookups[first];
  DirectoryCursor cursor;
  cursor.treeFd = treeFd;
  TimeMemo times;
  struct stat st;
  facts.difference =
      "'" + shownName(bad.record->name) + "' " +
      (cursor.stat(bad.path, st) != 0 ? std::string("is missing")
                                      : treeDifference(bad, st, geteuid(), times, cursor, archive));
  return TreeCheck::kChanged;
}
