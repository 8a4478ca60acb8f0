#include "payload/archive_check.h"

#include <memory>
#include <optional>

#include "base/content_hash.h"
#include "base/fd_io.h"
#include "base/report.h"
#include "zip/central_directory.h"
#include "zip/entry_data.h"
#include "zip/entry_names.h"
#include "zip/entry_rule.h"

namespace {

constexpr size_t kBufferSize = 256 * 1024;

// One record, as the walk read it, and what the rule makes of it.
struct WalkedRecord {
  CentralRecord record;
  EntryVerdict verdict;
};

struct Checker {
  int fd;
  int64_t base;
  uint64_t length;
  const ArchiveCheckOptions& options;
  ArchiveCheck& check;
  std::unique_ptr<char[]> buffer{new char[kBufferSize]};
  size_t current = 0;  // the record being read, by its place in the archive

  void damage(std::string text) { check.problems.push_back({std::move(text)}); }
  void note(std::string text) { check.problems.push_back({std::move(text), true}); }
  static std::string which(const CentralRecord& record) {
    return "entry '" + shownName(record.name, true) + "': ";
  }

  // A record's data read to its end and dropped, as a run reads it: its
  // local header, exactly its recorded size and CRC-32, a signed one's
  // hash, a link's target. `problems` false for a record whose damage is
  // not the stub's concern (one it passes over, read for its hash alone).
  void readData(const CentralRecord& record, const ManifestEntry* signedEntry, ManifestEntry* kept,
                std::string* target, bool problems) {
    uint64_t dataOffset = 0;
    const LocalHeaderStatus local =
        openLocalEntry(fd, base, length, localEntryOf(record), dataOffset);
    if (local != LocalHeaderStatus::kOk) {
      if (!problems) return;
      damage(which(record) + (local == LocalHeaderStatus::kNamedOtherwise
                                  ? "its local header names it otherwise"
                                  : "its local header is missing or disagrees with its record"));
      return;
    }
    std::optional<StoredDataHasher> hasher;
    if (signedEntry != nullptr) {
      hasher.emplace(signedEntry->leafShift);
    } else if (kept != nullptr) {
      hasher.emplace(options.leafHashes && record.compressedSize >= kLeafHashedSize ? kLeafShift
                                                                                    : 0);
    }
    const bool link = isLinkMode(recordedMode(record.externalAttributes));
    std::string linkTarget;
    const EntryDataResult read = readEntryData(
        fd, base + static_cast<int64_t>(dataOffset), record.recorded(), buffer.get(), kBufferSize,
        [&](const char* data, size_t size) {
          if (link && linkTarget.size() <= kMaxLinkTarget) linkTarget.append(data, size);
          if (options.content) options.content(current, data, size);
          return true;
        },
        hasher ? &*hasher : nullptr);
    check.bytes += read.bytes;
    const ContentHash hash = hasher ? hasher->finish() : ContentHash{};
    if (kept != nullptr) {
      kept->hash = hash;
      kept->leafShift = hasher->leafShift;
    }
    if (target != nullptr) *target = linkTarget;
    if (!problems) return;
    // As a run words it: the manifest's word comes first.
    if (signedEntry != nullptr && read.status != EntryDataStatus::kInterrupted &&
        (read.status != EntryDataStatus::kOk || hash != signedEntry->hash)) {
      damage(contentRefusal(record.name, options.signer));
      return;
    }
    if (read.status == EntryDataStatus::kOk) {
      if (const char* problem = link ? linkTargetProblem(linkTarget) : nullptr) {
        damage(which(record) + "a link with " + problem);
      }
    } else if (const std::string problem = entryDataProblem(record.size, read); !problem.empty()) {
      damage(which(record) + problem);
    }
  }
};

// The paths of the entries the stub makes (none it skips or refuses), and
// whose index each one's is among the walked records.
struct MadePaths {
  std::vector<std::string> paths;
  std::vector<EntryPath> entries;
  std::vector<uint32_t> walkedIndex;
};

MadePaths madePaths(const std::vector<WalkedRecord>& walked) {
  MadePaths made;
  made.paths.reserve(walked.size());
  for (uint32_t i = 0; i < walked.size(); ++i) {
    const EntryAction action = walked[i].verdict.action;
    if (action == EntryAction::kSkip || action == EntryAction::kStop) continue;
    made.paths.push_back(resolvedEntryPath(walked[i].record.name));
    made.walkedIndex.push_back(i);
  }
  for (uint32_t j = 0; j < made.paths.size(); ++j) {
    made.entries.push_back(
        {made.paths[j], isDirectoryName(walked[made.walkedIndex[j]].record.name)});
  }
  return made;
}

// Every record, read at once: whether an entry names the path of one
// before it is known before its data is read.
bool walkRecords(const ArchiveDirectory& directory, uint64_t count, Checker& checker,
                 std::vector<WalkedRecord>& walked) {
  size_t at = 0;
  walked.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    WalkedRecord& entry = walked.emplace_back();
    if (!readRecordAt(directory, at, entry.record)) return false;
    entry.verdict = entryVerdict(entry.record);
    const Manifest* manifest = checker.options.manifest;
    if (manifest == nullptr) continue;
    const std::string refusal = signedRecordRefusal(
        *manifest, static_cast<size_t>(i), manifestEntryOf(entry.record), checker.options.signer);
    if (!refusal.empty()) {
      checker.damage(refusal.substr(0, refusal.size() - 1));
      return false;
    }
  }
  if (checker.options.manifest != nullptr) {
    const std::string missing =
        missingSignedRecords(*checker.options.manifest, count, checker.options.signer);
    if (!missing.empty()) {
      checker.damage(missing.substr(0, missing.size() - 1));
      return false;
    }
  }
  return true;
}

}  // namespace

ArchiveCheck checkArchive(int fd, int64_t base, uint64_t length,
                          const ArchiveCheckOptions& options) {
  ArchiveCheck check;
  Checker checker{fd, base, length, options, check};
  ArchiveDirectory directory;
  if (!readArchiveDirectory(fd, base, length, directory)) {
    checker.damage("no zip archive: no end record, or no central directory where it says");
    return check;
  }
  check.readable = true;
  check.bytesInFront = directory.shift;
  // Refused before any entry is read: entries that share their bytes could
  // be read over and over, and the check would take for ever.
  const DirectoryScan scan = scanDirectory(directory, true);
  if (const std::string problem = directoryProblem(directory, scan); !problem.empty()) {
    checker.damage(problem);
    return check;
  }
  std::vector<WalkedRecord> walked;
  if (!walkRecords(directory, scan.records, checker, walked)) return check;
  const MadePaths made = madePaths(walked);
  const PathMeetings meetings = meetPaths(made.entries);
  std::vector<const std::string*> aliasOf(walked.size(), nullptr);
  for (uint32_t j = 0; j < made.entries.size(); ++j) {
    const uint32_t first = meetings.firstOfPath[j];
    if (first != j && !made.entries[j].folder) {
      aliasOf[made.walkedIndex[j]] = &walked[made.walkedIndex[first]].record.name;
    }
  }
  // The bytes are the archive's: what the check reads.
  ProgressLine line;
  if (options.progressVerb != nullptr) {
    line = startProgress(options.progressVerb, length, scan.records, 0);
  }
  uint64_t bytesRead = 0;
  for (size_t i = 0; i < walked.size(); ++i) {
    const CentralRecord& record = walked[i].record;
    const EntryVerdict verdict = walked[i].verdict;
    ++check.entries;
    checker.current = i;
    ManifestEntry* kept = nullptr;
    std::string* target = nullptr;
    if (options.keepRecords) {
      kept = &check.records.emplace_back(manifestEntryOf(record));
      target = &check.targets.emplace_back();
    }
    const ManifestEntry* signedEntry =
        options.manifest != nullptr ? &options.manifest->entries[i] : nullptr;
    switch (verdict.action) {
      case EntryAction::kSkip:
        checker.note(Checker::which(record) + "unsafe name, the stub skips it");
        // A signature covers every record.
        if (kept != nullptr && !isDirectoryName(record.name)) {
          checker.readData(record, nullptr, kept, target, false);
        }
        break;
      case EntryAction::kStop:
      case EntryAction::kFail:
        checker.damage(entryProblemLine(record, verdict.problem));
        break;
      case EntryAction::kMakeDirectory:
        break;
      case EntryAction::kWriteFile:
      case EntryAction::kMakeLink:
        if (aliasOf[i] != nullptr) {
          checker.note(Checker::which(record) + "names the same path as entry '" +
                       shownName(*aliasOf[i], true) + "'; the last one wins");
        }
        checker.readData(record, signedEntry, kept, target, true);
        break;
    }
    bytesRead += record.compressedSize;
    showProgress(line, bytesRead, check.entries);
  }
  endProgress();
  for (uint32_t j = 0; j < made.entries.size(); ++j) {
    const uint32_t needer = meetings.folderNeededBy[j];
    if (needer == kNoEntry) continue;
    const WalkedRecord& blocked = walked[made.walkedIndex[j]];
    checker.damage(folderConflict(blocked.record.name,
                                  blocked.verdict.action == EntryAction::kMakeLink,
                                  walked[made.walkedIndex[needer]].record.name));
  }
  return check;
}
