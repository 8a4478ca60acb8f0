/*
 * Reads a bundle's archive where it lies and reports what is wrong with it, writing no files.
 * verifyArchive opens the window with minizip, has planEntries turn the records into a plan, then
 * passes each planned entry that is no directory to entryProblem. One UnpackContext carries the
 * handle, descriptor, base and buffer from entry to entry. A refused plan ends the check at once,
 * whereas a damaged entry is printed and counted and the loop goes on. listArchive opens the
 * archive the same way but only lists its entries.
 */
#include "payload/archive_verify.h"

#include <optional>

#include "base/content_hash.h"
#include "base/fd_io.h"
#include "base/report.h"
#include "payload/extract_plan.h"
#include "payload/unpack_entry.h"
#include "signing/manifest.h"
#include "zip/entry_data.h"
#include "zip/entry_rule.h"
#include "zip/window.h"

namespace {

// minizip over the archive's window of the bundle.
struct OpenArchive {
  FileWindow window;
  unzFile handle = nullptr;

  explicit OpenArchive(const PayloadInfo& payload) {
    window.fd = payload.archiveFd;
    window.base = static_cast<off_t>(payload.archiveBase);
    window.limit = static_cast<off_t>(payload.archiveLength);
    zlib_filefunc64_def functions = windowFunctions(window);
    // The name is only a label, as the reading goes through `functions`. The handle stays null
    // when the open fails, which both callers test before using it.
    handle = unzOpen2_64("archive", &functions);
  }
  ~OpenArchive() {
    if (handle != nullptr) unzClose(handle);
  }
  // A copy would hold the same handle, and both destructors would close it.
  OpenArchive(const OpenArchive&) = delete;
  OpenArchive& operator=(const OpenArchive&) = delete;
};

// One entry's data, read to its end and dropped: exactly its recorded size
// and CRC-32, and a signed one's hash. Empty, or the problem.
std::string entryProblem(const Plan& plan, const PlannedEntry& entry, UnpackContext& context,
                         uint64_t& bytes) {
  const std::string name = plan.nameOf(entry);
  std::string log;
  if (openEntry(name, entry, context, log) != UNZ_OK) return log;
  std::optional<StoredDataHasher> hasher;
  // Hashed with the leaf shift the manifest records for this entry, since another one would give a
  // different hash for the same bytes.
  if (entry.signedEntry != nullptr) hasher.emplace(entry.signedEntry->leafShift);
  std::string target;
  const EntryDataResult read = readEntryData(
      context.handle, context.fd, context.base, entry.data, context.buffer, kScratchSize,
      [&](const char* data, size_t size) {
        // The size is tested before the append, so `target` can pass the limit by one piece and
        // then stops growing. A huge target is thus seen to be too long without being held whole.
        if (entry.link && target.size() <= kMaxLinkTarget) target.append(data, size);
        return true;
      },
      hasher ? &*hasher : nullptr);
  // Added before the result is judged, so the bytes of a damaged entry count too.
  bytes += read.bytes;
  // As extraction words it: the manifest's word comes first.
  if (hasher && read.status != EntryDataStatus::kSinkFailed &&
      (read.status != EntryDataStatus::kOk || hasher->finish() != entry.signedEntry->hash)) {
    return "Entry '" + shownText(name) + "' differs from " + manifestNameOf(plan.signer) +
           (plan.signer.empty() ? ": its content is not the content it records\n"
                                : ": its content is not the signed content\n");
  }
  const std::string shown = "entry '" + shownText(name) + "': ";
  switch (read.status) {
    case EntryDataStatus::kOk:
    case EntryDataStatus::kSinkFailed:
      break;
    case EntryDataStatus::kStopped:
      return shown + "interrupted\n";
    case EntryDataStatus::kWrongSize:
      return shown + std::to_string(read.bytes) + " bytes where its record says " +
             std::to_string(entry.data.size) + "\n";
    case EntryDataStatus::kCrcMismatch:
      return shown + "CRC-32 mismatch\n";
    case EntryDataStatus::kReadFailed:
    case EntryDataStatus::kCloseFailed:
      return shown + "data error " + std::to_string(read.code) + "\n";
  }
  // Judged last, because a target is complete only when the data was read to its end.
  if (const char* problem = entry.link ? linkTargetProblem(target) : nullptr) {
    return shown + "a link with " + problem + "\n";
  }
  return "";
}

}  // namespace

ArchiveVerdict verifyArchive(const PayloadInfo& payload) {
  ArchiveVerdict verdict;
  OpenArchive archive(payload);
  if (archive.handle == nullptr) {
    printError("The archive cannot be opened: it is no zip archive\n");
    verdict.problems = 1;
    return verdict;
  }
  bool globalFailed = false;
  // Points into `payload` without a copy; null for a bundle that has no manifest.
  const Manifest* manifest = payload.manifest ? &*payload.manifest : nullptr;
  const Plan plan = planEntries(archive.handle, payload.archiveFd, payload.archiveBase,
                                static_cast<uint64_t>(payload.archiveLength), globalFailed,
                                manifest, payload.signer);
  if (!plan.refusal.empty()) {
    // Passed as an argument, not as the format: the text may hold entry names, and a '%' in one
    // must not be taken for a conversion.
    printError("%s", plan.refusal.c_str());
    verdict.problems = 1;
    return verdict;
  }
  UnpackContext context(-1);
  context.fd = payload.archiveFd;
  context.base = payload.archiveBase;
  context.handle = archive.handle;
  // One buffer serves all entries in turn; entryProblem reads through it with kScratchSize as its
  // size.
  context.buffer = scratchBuffer();
  for (const PlannedEntry& entry : plan.entries) {
    // Directories are counted as entries, though they have no data to read.
    ++verdict.entries;
    if (entry.directory) continue;
    if (const std::string problem = entryProblem(plan, entry, context, verdict.bytes);
        !problem.empty()) {
      printError("%s", problem.c_str());
      ++verdict.problems;
    }
  }
  // Planning that stopped early still leaves the entries planned before that point, checked above.
  // The stop itself adds one more problem, in its own words where it has some.
  if (globalFailed || plan.stopCode != 0) {
    printError("%s", plan.stopLog.empty() ? "The archive's records cannot all be read\n"
                                          : plan.stopLog.c_str());
    ++verdict.problems;
  }
  return verdict;
}

// An archive that cannot be opened and records that cannot be listed give the same message and
// false.
bool listArchive(const PayloadInfo& payload, std::vector<ListedEntry>& entries) {
  OpenArchive archive(payload);
  if (archive.handle == nullptr ||
      !listEntries(archive.handle, payload.archiveFd, payload.archiveBase,
                   static_cast<uint64_t>(payload.archiveLength), entries)) {
    printError("The archive's entries cannot be read\n");
    return false;
  }
  return true;
}
