/*
 * Checks a zip archive in stages: the central directory is scanned for overlapping data, the entry
 * list is walked into WalkedRecords, the paths are compared, and only then is each entry's data
 * read and hashed. Overlapping data ends the check at once, while a problem in one entry does not
 * keep the others from being read. Everything found gathers in one ArchiveCheck, whose records and
 * targets grow side by side, one of each per entry.
 */
#include "generator/bundle/archive_check.h"

#include <map>
#include <memory>

#include "base/report.h"
#include "signing/manifest.h"
#include "zip/central_directory.h"
#include "zip/entry_data.h"
#include "zip/entry_names.h"
#include "zip/entry_rule.h"

namespace {

constexpr unsigned kBufferSize = 256 * 1024;

// Leaves notDamage at its default of false. Notes that are no damage are pushed directly, with
// true.
void damage(ArchiveCheck& check, std::string text) { check.problems.push_back({std::move(text)}); }

// One record, as the walk read it, and where minizip finds it again.
struct WalkedRecord {
  CentralRecord record;
  EntryAction action = EntryAction::kSkip;
  // Taken during the walk, so that the later pass can return to the entry without listing again.
  unz64_file_pos position = {};
};

// Reads one entry as the stub unpacks it and notes what is wrong with it.
// `aliasOf` is the earlier file entry of its path, or nullptr.
void checkEntry(unzFile zip, int fd, int64_t base, const WalkedRecord& walked,
                const std::string* aliasOf, char* buffer, bool leafHashes, ArchiveCheck& check) {
  const CentralRecord& entry = walked.record;
  const std::string which = "entry '" + escapedName(entry.name) + "': ";
  // The record and its target are appended before any return below, so both vectors keep one
  // element per checked entry, even for an entry that is refused. Nothing else is appended to
  // either during this call, which keeps the references into them valid.
  ManifestEntry& record = check.records.emplace_back(manifestEntryOf(entry));
  check.targets.emplace_back();
  // A skipped entry is not tested for an uncreatable name, since the stub makes nothing of it.
  if (walked.action == EntryAction::kSkip) {
    check.problems.push_back({which + "unsafe name, the stub skips it", true});
  } else if (const std::string why = uncreatableName(entry.name); !why.empty()) {
    damage(check, which + why);
    return;
  }
  if (isDirectoryName(entry.name)) return;
  if (aliasOf != nullptr) {
    check.problems.push_back(
        {which + "names the same path as entry '" + escapedName(*aliasOf) + "'; the last one wins",
         true});
  }
  // A skipped entry's data is read too: a signature covers every record.
  if (!methodSupported(entry.method)) {
    damage(check, which + "compression method " + std::to_string(entry.method) + " (" +
                      methodName(entry.method) + "), which the stub does not unpack");
    return;
  }
  bool namedOtherwise = false;
  // When the seek itself fails, openEntryData is not called and namedOtherwise stays false, so the
  // general message is given.
  if (unzGoToFilePos64(zip, &walked.position) != UNZ_OK ||
      openEntryData(zip, fd, base, entry.name, namedOtherwise) != UNZ_OK) {
    damage(check, which + (namedOtherwise ? "its local header names it otherwise"
                                          : "cannot be opened (local header or method)"));
    return;
  }
  // The stored size decides, not the unpacked one, because the hash runs over the data as stored.
  StoredDataHasher hasher(leafHashes && entry.compressedSize >= kLeafHashedSize ? kLeafShift : 0);
  const RecordedData recorded = {entry.size, entry.compressedSize, entry.crc, entry.method};
  std::string& target = check.targets.back();
  const bool link = record.link;
  const EntryDataResult read = readEntryData(
      zip, fd, base, recorded, buffer, kBufferSize,
      [&](const char* data, size_t size) {
        // The length is tested before the append, so an overlong target stops growing only after
        // it has passed kMaxLinkTarget. It therefore stays recognisably too long instead of being
        // cut to an allowed length.
        if (link && target.size() <= kMaxLinkTarget) target.append(data, size);
        return true;
      },
      &hasher);
  check.bytes += read.bytes;
  // Taken before the status is looked at, so a failed read leaves a hash too. The problem noted
  // below is what marks such an entry.
  record.hash = hasher.finish();
  record.leafShift = hasher.leafShift;
  switch (read.status) {
    case EntryDataStatus::kOk:
      if (const char* problem = link ? linkTargetProblem(target) : nullptr) {
        damage(check, which + "a link with " + problem);
      }
      break;
    // The sink above always returns true, so it never asks for a stop.
    case EntryDataStatus::kStopped:
    case EntryDataStatus::kSinkFailed:
      break;
    case EntryDataStatus::kReadFailed:
      damage(check, which + "data error " + std::to_string(read.code));
      break;
    case EntryDataStatus::kWrongSize:
      damage(check, which + std::to_string(read.bytes) + " bytes where its record says " +
                        std::to_string(entry.size));
      break;
    case EntryDataStatus::kCrcMismatch:
      damage(check, which + "CRC-32 mismatch");
      break;
    case EntryDataStatus::kCloseFailed:
      damage(check, which + "error " + std::to_string(read.code));
      break;
  }
}

// The paths of the entries the stub makes (none it skips), and whose index
// each one's is in `walked`.
struct MadePaths {
  std::vector<std::string> paths;
  std::vector<EntryPath> entries;
  std::vector<uint32_t> walkedIndex;
};

// Skipped entries are left out, so an index into these vectors is not one into `walked`. With
// three entries of which the second is skipped, walkedIndex is {0, 2}, and made index 1 stands for
// walked[2].
MadePaths madePaths(const std::vector<WalkedRecord>& walked) {
  MadePaths made;
  made.paths.reserve(walked.size());
  for (uint32_t i = 0; i < walked.size(); ++i) {
    if (walked[i].action == EntryAction::kSkip) continue;
    made.paths.push_back(resolvedEntryPath(walked[i].record.name));
    made.walkedIndex.push_back(i);
  }
  // A second loop, run once paths has stopped growing, so its strings no longer move while the
  // entries are built from them.
  for (uint32_t j = 0; j < made.paths.size(); ++j) {
    made.entries.push_back(
        {made.paths[j], isDirectoryName(walked[made.walkedIndex[j]].record.name)});
  }
  return made;
}

// A file entry whose path another entry needs as a folder: the stub
// unpacks one of the two, never both.
void checkFoldersAreFree(const std::vector<WalkedRecord>& walked, const MadePaths& made,
                         const PathMeetings& meetings, ArchiveCheck& check) {
  for (uint32_t j = 0; j < made.entries.size(); ++j) {
    // The needer is an index into made.entries as well, so both sides go through walkedIndex. For
    // a file 'a' and an entry 'a/b', the message names 'a' as the file and 'a/b' as the one that
    // needs a folder.
    const uint32_t needer = meetings.folderNeededBy[j];
    if (needer == kNoEntry) continue;
    const WalkedRecord& blocked = walked[made.walkedIndex[j]];
    damage(check, "entry '" + escapedName(blocked.record.name) +
                      (blocked.action == EntryAction::kMakeLink ? "': a link where entry '"
                                                                : "': a file where entry '") +
                      escapedName(walked[made.walkedIndex[needer]].record.name) +
                      "' needs a folder");
  }
}

}  // namespace

std::string escapedName(const std::string& name) { return shownText(name, true); }

std::string uncreatableName(const std::string& name) {
  constexpr size_t kLevelMax = 255, kPathMax = 4095;
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (end - start > kLevelMax) {
      return "a name level of " + std::to_string(end - start) + " bytes, more than the " +
             std::to_string(kLevelMax) + " a file system takes";
    }
    // Steps over the slash. For "ab/c" the levels are 0 to 2 and 3 to 4, then start is 5, past the
    // size of 4, and the loop ends. A trailing slash adds no level.
    start = end + 1;
  }
  // Needed besides the level test: 17 levels of 240 bytes pass it, but with their 16 slashes they
  // make 4096 bytes, one too many.
  if (name.size() > kPathMax) {
    return "a path of " + std::to_string(name.size()) + " bytes, more than the " +
           std::to_string(kPathMax) + " a file system takes";
  }
  return "";
}

ArchiveCheck checkArchive(unzFile zip, int fd, int64_t base, uint64_t length,
                          const char* progressVerb, bool leafHashes) {
  ArchiveCheck check;
  std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  // Entries that share their bytes are refused before any is read: their
  // data could be read over and over, and --verify would take for ever.
  const DirectoryScan scan = scanCentralDirectory(fd, base, length);
  if (scan.overlap) {
    damage(check, "entry '" + escapedName(scan.later) + "': its data overlaps that of entry '" +
                      escapedName(scan.earlier) + "'");
    return check;
  }
  // The records first, then each entry's data: whether an entry names the
  // path of one before it is known before its data is read.
  std::vector<WalkedRecord> walked;
  bool listRead = true;
  const int listed = forEachEntry(zip, [&](uint64_t) {
    EntryFacts entry;
    // The assignment is also the return value: it stops the walk and records that reading an
    // entry, not the listing, was what failed.
    if (readEntryInfo(zip, entry) != UNZ_OK) return listRead = false;
    WalkedRecord& record = walked.emplace_back();
    record.record = entry.record();
    record.action = entryAction(record.record);
    unzGetFilePos64(zip, &record.position);
    return true;
  });
  const MadePaths made = madePaths(walked);
  const PathMeetings meetings = meetPaths(made.entries);
  // Holds pointers to names inside `walked`, which must not grow from here on.
  std::vector<const std::string*> aliasOf(walked.size(), nullptr);
  for (uint32_t j = 0; j < made.entries.size(); ++j) {
    const uint32_t first = meetings.firstOfPath[j];
    // The first entry of a path has itself as firstOfPath. A folder named again is not reported as
    // an alias.
    if (first != j && !made.entries[j].folder) {
      aliasOf[made.walkedIndex[j]] = &walked[made.walkedIndex[first]].record.name;
    }
  }
  // The bytes are the archive's: what the check reads.
  ProgressLine line;
  if (progressVerb != nullptr) line = startProgress(progressVerb, length, scan.records, 0);
  uint64_t bytesRead = 0;
  for (size_t i = 0; i < walked.size(); ++i) {
    ++check.entries;
    checkEntry(zip, fd, base, walked[i], aliasOf[i], buffer.get(), leafHashes, check);
    // Counts the entry's stored size even if its data was not read, so the progress moves on past
    // refused entries. Headers are not counted, though the total is the whole archive's length.
    bytesRead += walked[i].record.compressedSize;
    showProgress(line, bytesRead, check.entries);
  }
  endProgress();
  // Only the first cause is reported. The counts are compared only after a walk that ended well:
  // if the scan found 5 records and the walk 3, the message names the 3.
  if (!listRead) {
    damage(check, "the entry list cannot be read");
  } else if (listed != UNZ_OK) {
    damage(check, "the entry list ends early (error " + std::to_string(listed) + ")");
  } else if (check.entries > 0 && scan.read && scan.records > check.entries) {
    damage(check, "the central directory holds more entries than the " +
                      std::to_string(check.entries) + " its end record counts");
  }
  checkFoldersAreFree(walked, made, meetings, check);
  return check;
}
