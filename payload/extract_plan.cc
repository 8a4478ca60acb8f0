#include "payload/extract_plan.h"

#include <algorithm>

#include "base/report.h"
#include "base/signals.h"
#include "zip/entry_names.h"

namespace {

// How the planned entries' paths meet: which links stand (the last entry
// of their path), and none a file or link that another entry needs as a
// folder: an entry below a link would be unpacked through it, wherever it
// points; a link over a folder would hide what was unpacked there; and of
// a file and a folder of one path, one would be lost. Such an archive is
// refused before anything is written.
void planPaths(Plan& plan) {
  const size_t count = plan.entries.size();
  std::vector<EntryPath> entries(count);
  size_t others = 0;
  for (size_t i = 0; i < count; ++i) {
    const PlannedEntry& entry = plan.entries[i];
    entries[i] = {std::string_view(plan.names.data() + entry.nameOffset, entry.nameLength),
                  entry.directory};
    others += isOwnPath(entries[i].path) ? 0 : 1;
  }
  // The paths that are not their names; never moved, as views point into them.
  std::vector<std::string> resolved;
  resolved.reserve(others);
  for (EntryPath& entry : entries) {
    if (!isOwnPath(entry.path)) {
      entry.path = resolved.emplace_back(resolvedEntryPath(std::string(entry.path)));
    }
  }
  if (plan.hasLinks) {
    const std::vector<bool> standing = standingEntries(entries);
    for (size_t i = 0; i < count; ++i) plan.entries[i].stands = standing[i];
  }
  const FolderConflict conflict = firstFolderConflict(entries);
  if (conflict.file == kNoEntry) return;
  const PlannedEntry& blocked = plan.entries[conflict.file];
  plan.refusal = folderConflict(plan.nameOf(blocked), blocked.link,
                                plan.nameOf(plan.entries[conflict.needer])) +
                 ": nothing is unpacked\n";
  plan.refusal[0] = 'T';  // a sentence of its own
}

PlannedEntry plannedEntry(Plan& plan, CentralRecord& record, const EntryVerdict& verdict) {
  PlannedEntry entry;
  entry.nameOffset = static_cast<uint32_t>(plan.names.size());
  entry.nameLength = static_cast<uint32_t>(record.name.size());
  plan.names += record.name;
  if (record.renamed) {
    entry.renamed = true;
    entry.storedNameOffset = static_cast<uint32_t>(plan.names.size());
    entry.storedNameLength = static_cast<uint32_t>(record.storedName.size());
    plan.names += record.storedName;
  }
  entry.directory = verdict.action == EntryAction::kMakeDirectory ||
                    (verdict.action == EntryAction::kFail && isDirectoryName(record.name));
  entry.link = verdict.action == EntryAction::kMakeLink;
  entry.nameTooLong = verdict.action == EntryAction::kFail;
  entry.flags = record.flags;
  entry.externalAttributes = record.externalAttributes;
  entry.data = record.recorded();
  entry.dosDate = record.dosDate;
  entry.utcTime = record.utcTime;
  entry.localOffset = record.localOffset;
  if (record.segments && verdict.action == EntryAction::kWriteFile) {
    entry.segments = static_cast<int32_t>(plan.segmentTables.size());
    plan.segmentTables.push_back(std::move(*record.segments));
  }
  plan.hasLinks = plan.hasLinks || entry.link;
  plan.hasFolders = plan.hasFolders || entry.directory;
  return entry;
}

}  // namespace

namespace {

// The records of the archive in the window planned in order, up to one the
// stub refuses; the directory's own word first. Their number, or none when
// the plan stops.
std::optional<uint64_t> planRecords(Plan& plan, int fd, int64_t base, uint64_t length,
                                    const Manifest* manifest) {
  ArchiveDirectory directory;
  if (!readArchiveDirectory(fd, base, length, directory)) return std::nullopt;
  plan.readable = true;
  // Nothing is planned, and so nothing written, for an archive whose
  // entries share their bytes or disagree with the count.
  const DirectoryScan scan = scanDirectory(directory, true);
  if (const std::string problem = directoryProblem(directory, scan); !problem.empty()) {
    plan.stopLog = "error " + problem + "\n";
    return std::nullopt;
  }
  // Room for every entry at once: a plan grown by doubling holds up to
  // twice its size, and both copies while it moves.
  plan.entries.reserve(static_cast<size_t>(scan.records));
  size_t at = 0;
  CentralRecord record;
  for (uint64_t index = 0; index < scan.records && readRecordAt(directory, at, record); ++index) {
    if (stopSignal() != 0) {
      plan.interrupted = true;
      return std::nullopt;
    }
    const ManifestEntry* signedEntry = nullptr;
    if (manifest != nullptr) {
      plan.refusal = signedRecordRefusal(*manifest, index, manifestEntryOf(record), plan.signer);
      if (!plan.refusal.empty()) return std::nullopt;
      signedEntry = &manifest->entries[index];
    }
    const EntryVerdict verdict = entryVerdict(record);
    if (verdict.action == EntryAction::kStop) {
      plan.stopLog = "error " + entryProblemLine(record, verdict.problem) + "\n";
      return std::nullopt;
    }
    if (verdict.action == EntryAction::kSkip) continue;
    plan.entries.push_back(plannedEntry(plan, record, verdict));
    plan.entries.back().signedEntry = signedEntry;
  }
  return scan.records;
}

}  // namespace

Plan planEntries(int fd, int64_t base, uint64_t length, const Manifest* manifest,
                 const std::string& signer) {
  Plan plan;
  plan.signer = signer;
  // The directory's bytes are let go before the paths are planned.
  const std::optional<uint64_t> records = planRecords(plan, fd, base, length, manifest);
  if (!records) return plan;
  if (manifest != nullptr) plan.refusal = missingSignedRecords(*manifest, *records, signer);
  if (plan.refusal.empty()) planPaths(plan);
  return plan;
}

LocalEntry localEntryOf(const Plan& plan, const PlannedEntry& entry, std::string& storedName) {
  storedName = plan.storedNameOf(entry);
  return {entry.localOffset, entry.flags, entry.data, &storedName};
}

ExtractResult endOfWalk(const Plan& plan, bool failed) {
  printLines(plan.stopLog);
  if (plan.interrupted) return ExtractResult::kInterrupted;
  failed = failed || !plan.stopLog.empty();
  return failed ? ExtractResult::kEntriesFailed : ExtractResult::kOk;
}
