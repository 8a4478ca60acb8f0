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
  std::vector<std::string> resolved;
  std::vector<EntryPath> entries(count);
  resolved.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const PlannedEntry& entry = plan.entries[i];
    std::string_view path(plan.names.data() + entry.nameOffset, entry.nameLength);
    if (!isOwnPath(path)) path = resolved.emplace_back(resolvedEntryPath(std::string(path)));
    entries[i] = {path, entry.directory};
  }
  const PathMeetings meetings = meetPaths(entries);
  std::vector<bool> standing;
  if (plan.hasLinks) standing = standingEntries(entries);
  for (size_t i = 0; i < count; ++i) {
    PlannedEntry& entry = plan.entries[i];
    if (entry.link) entry.stands = standing[i];
    const uint32_t needer = meetings.folderNeededBy[i];
    if (entry.directory || needer == kNoEntry) continue;
    plan.refusal =
        folderConflict(plan.nameOf(entry), entry.link, plan.nameOf(plan.entries[needer])) +
        ": nothing is unpacked\n";
    plan.refusal[0] = 'T';  // a sentence of its own
    return;
  }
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

Plan planEntries(int fd, int64_t base, uint64_t length, const Manifest* manifest,
                 const std::string& signer) {
  Plan plan;
  plan.signer = signer;
  ArchiveDirectory directory;
  if (!readArchiveDirectory(fd, base, length, directory)) return plan;
  plan.readable = true;
  // The records' own word first: nothing is planned, and so nothing
  // written, for an archive whose entries share their bytes or disagree
  // with the count.
  const DirectoryScan scan = scanDirectory(directory, true);
  if (const std::string problem = directoryProblem(directory, scan); !problem.empty()) {
    plan.stopLog = "error " + problem + "\n";
    return plan;
  }
  // Room for every entry at once: a plan grown by doubling holds up to
  // twice its size, and both copies while it moves.
  plan.entries.reserve(static_cast<size_t>(scan.records));
  size_t at = 0;
  CentralRecord record;
  for (uint64_t index = 0; index < scan.records && readRecordAt(directory, at, record); ++index) {
    if (stopSignal() != 0) {
      plan.interrupted = true;
      return plan;
    }
    const ManifestEntry* signedEntry = nullptr;
    if (manifest != nullptr) {
      plan.refusal = signedRecordRefusal(*manifest, index, manifestEntryOf(record), signer);
      if (!plan.refusal.empty()) return plan;
      signedEntry = &manifest->entries[index];
    }
    const EntryVerdict verdict = entryVerdict(record);
    if (verdict.action == EntryAction::kStop) {
      plan.stopLog = "error " + entryProblemLine(record, verdict.problem) + "\n";
      return plan;
    }
    if (verdict.action == EntryAction::kSkip) continue;
    plan.entries.push_back(plannedEntry(plan, record, verdict));
    plan.entries.back().signedEntry = signedEntry;
  }
  if (manifest != nullptr) plan.refusal = missingSignedRecords(*manifest, scan.records, signer);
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
