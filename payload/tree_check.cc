#include "payload/tree_check.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>

#include "base/report.h"
#include "base/signals.h"
#include "payload/extract_plan.h"
#include "payload/unpack_entry.h"
#include "payload/zip_entry.h"
#include "payload/zip_io.h"

namespace {

// What the unpacking gave the entry, as fstatat sees it: empty when it holds.
std::string entryDifference(const PlannedEntry& entry, const struct stat& st) {
  if (entry.directory) return S_ISDIR(st.st_mode) ? "" : "is no longer a directory";
  if (!S_ISREG(st.st_mode)) return "is no longer a regular file";
  if (st.st_uid != geteuid()) return "belongs to another user";
  if (static_cast<uint64_t>(st.st_size) != entry.data.size) {
    return "is " + std::to_string(st.st_size) + " bytes, not " + std::to_string(entry.data.size);
  }
  // As finishOutput gives them: a recorded mode without set-ID bits.
  const unsigned mode = (entry.externalAttributes >> 16) & 0xFFFF;
  if (mode != 0 && (st.st_mode & 07777) != (mode & 01777)) return "has another mode";
  if (st.st_mtim.tv_sec != entryTime(entry.date) || st.st_mtim.tv_nsec != 0) {
    return "has another modification time";
  }
  return "";
}

}  // namespace

TreeCheck checkUnpackedTree(const OpenedBundle& bundle, const PayloadInfo& payload, int treeFd,
                            TreeFacts& facts) {
  const PayloadLocation& at = bundle.location;
  FileWindow window;
  window.fd = bundle.fd;
  window.base = at.archiveStart;
  window.limit = at.archiveLength;
  zlib_filefunc64_def functions = windowFunctions(window);
  unzFile handle = unzOpen2_64("bundle", &functions);
  if (handle == nullptr) return TreeCheck::kUnplanned;
  bool failed = false;
  const Manifest* manifest = payload.manifest ? &*payload.manifest : nullptr;
  const Plan plan = planEntries(handle, bundle.fd, at.archiveStart, at.archiveLength, failed,
                                manifest, payload.signer);
  unzClose(handle);
  if (plan.interrupted) return TreeCheck::kInterrupted;
  if (!plan.refusal.empty()) {
    printError("%s", plan.refusal.c_str());
    return TreeCheck::kRefused;
  }
  if (failed || plan.stopCode != 0 || !plan.stopLog.empty()) return TreeCheck::kUnplanned;

  facts = {};
  std::unordered_set<std::string> seen;
  for (size_t i = plan.entries.size(); i-- > 0;) {
    if ((i & 1023) == 0 && stopSignal() != 0) return TreeCheck::kInterrupted;
    const PlannedEntry& entry = plan.entries[i];
    const std::string name = plan.nameOf(entry);
    const std::string path = resolvedEntryPath(name);
    ++facts.entries;
    if (!entry.directory) facts.bytes += entry.data.size;
    // The root, and an earlier entry of a path a later one rewrote.
    if (path.empty() || !seen.insert(path).second) continue;
    struct stat st;
    if (fstatat(treeFd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      facts.difference = "'" + name + "' is missing";
      return TreeCheck::kChanged;
    }
    std::string difference = entryDifference(entry, st);
    if (!difference.empty()) {
      facts.difference = "'" + name + "' " + difference;
      return TreeCheck::kChanged;
    }
  }
  return TreeCheck::kWhole;
}
