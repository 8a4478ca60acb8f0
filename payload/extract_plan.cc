#include "payload/extract_plan.h"

#include <algorithm>

#include "base/report.h"
#include "base/signals.h"
#include "zip/entry_names.h"
#include "zip/entry_rule.h"

namespace {

// Which links stand (the last entry of their path), and none that another
// entry needs as a folder: an entry below a link would be unpacked through
// it, wherever it points, and a link over a folder would hide what was
// unpacked there. Such an archive is refused before anything is written.
void planLinks(Plan& plan) {
  std::vector<std::string> paths(plan.entries.size());
  std::vector<EntryPath> entries(plan.entries.size());
  for (size_t i = 0; i < plan.entries.size(); ++i) {
    paths[i] = resolvedEntryPath(plan.nameOf(plan.entries[i]));
    entries[i] = {paths[i], plan.entries[i].directory};
  }
  const std::vector<bool> standing = standingEntries(entries);
  const PathMeetings meetings = meetPaths(entries);
  for (size_t i = 0; i < plan.entries.size(); ++i) {
    PlannedEntry& entry = plan.entries[i];
    if (!entry.link) continue;
    entry.stands = standing[i];
    if (const uint32_t needer = meetings.folderNeededBy[i]; needer != kNoEntry) {
      plan.refusal = "The archive makes '" + shownText(plan.nameOf(entry)) +
                     "' a symbolic link, and its entry '" +
                     shownText(plan.nameOf(plan.entries[needer])) +
                     "' needs a folder there: nothing is unpacked\n";
      return;
    }
  }
}

}  // namespace

Plan planEntries(unzFile handle, int fd, int64_t base, uint64_t length, bool& globalFailed,
                 const Manifest* manifest, const std::string& signer) {
  Plan plan;
  plan.signer = signer;
  unz_global_info64 global = {};
  int result = unzGetGlobalInfo64(handle, &global);
  if (result != UNZ_OK) {
    appendFormatted(plan.stopLog, "error %d with zipfile in unzGetGlobalInfo \n", result);
    global = {};
    globalFailed = true;
  }
  auto stop = [&](int code) {
    plan.stopCode = code;
    plan.stopFailed = true;
    return plan;
  };
  // The records' own word first: nothing is planned, and so nothing written,
  // for an archive whose entries share their bytes or go past the count.
  if (global.number_entry > 0) {
    const DirectoryScan scan = scanCentralDirectory(fd, base, length);
    if (scan.overlap) {
      appendFormatted(plan.stopLog, "error the data of %s overlaps that of %s\n",
                      shownText(scan.later).c_str(), shownText(scan.earlier).c_str());
      return stop(UNZ_BADZIPFILE);
    }
    if (scan.read && scan.records > global.number_entry) {
      appendFormatted(plan.stopLog,
                      "error the central directory holds more entries than the %llu its end "
                      "record counts\n",
                      static_cast<unsigned long long>(global.number_entry));
      return stop(UNZ_BADZIPFILE);
    }
  }
  // Room for every entry at once: a plan grown by doubling holds up to twice
  // its size, and both copies while it moves. A central record takes at
  // least 46 bytes, which bounds what a hostile count can ask for.
  plan.entries.reserve(static_cast<size_t>(std::min<uint64_t>(global.number_entry, length / 46)));
  for (ZPOS64_T index = 0; index < global.number_entry;) {
    if (stopSignal() != 0) {
      plan.interrupted = true;
      return plan;
    }
    EntryFacts facts;
    result = readEntryInfo(handle, facts);
    if (result != UNZ_OK) {
      appendFormatted(plan.stopLog, "error %d with zipfile in unzGetCurrentFileInfo\n", result);
      return stop(result);
    }
    const CentralRecord record = facts.record();
    const ManifestEntry* signedEntry = nullptr;
    if (manifest != nullptr) {
      plan.refusal = signedRecordRefusal(*manifest, index, manifestEntryOf(record), signer);
      if (!plan.refusal.empty()) return plan;
      signedEntry = &manifest->entries[index];
    }
    const EntryAction action = entryAction(record);
    if (action == EntryAction::kStop) {
      appendFormatted(plan.stopLog, "error compression method %lu (%s) of %s is not supported\n",
                      facts.info.compression_method, methodName(facts.info.compression_method),
                      shownText(record.name).c_str());
      return stop(UNZ_BADZIPFILE);
    }
    if (action != EntryAction::kSkip) {
      PlannedEntry entry;
      entry.nameOffset = static_cast<uint32_t>(plan.names.size());
      entry.nameLength = static_cast<uint32_t>(record.name.size());
      entry.directory = action == EntryAction::kMakeDirectory;
      entry.link = action == EntryAction::kMakeLink;
      plan.hasLinks = plan.hasLinks || entry.link;
      entry.externalAttributes = record.externalAttributes;
      entry.data = facts.recorded();
      entry.date = facts.info.tmu_date;
      entry.utcTime = facts.utcTime;
      entry.signedEntry = signedEntry;
      if (facts.segments && !entry.directory && !entry.link) {
        entry.segments = static_cast<int32_t>(plan.segmentTables.size());
        plan.segmentTables.push_back(std::move(*facts.segments));
      }
      if (!entry.directory) unzGetFilePos64(handle, &entry.position);
      plan.names += record.name;
      plan.entries.push_back(entry);
    }
    if (++index < global.number_entry) {
      result = unzGoToNextFile(handle);
      if (result != UNZ_OK) {
        appendFormatted(plan.stopLog, "error %d with zipfile in unzGoToNextFile\n", result);
        return stop(result);
      }
    }
  }
  if (manifest != nullptr) {
    plan.refusal = missingSignedRecords(*manifest, global.number_entry, signer);
  }
  if (plan.refusal.empty() && plan.hasLinks) planLinks(plan);
  return plan;
}

ExtractResult endOfWalk(const Plan& plan, bool failed) {
  printLines(plan.stopLog);
  if (plan.interrupted) return ExtractResult::kInterrupted;
  failed = failed || plan.stopFailed;
  return failed ? ExtractResult::kEntriesFailed : ExtractResult::kOk;
}
