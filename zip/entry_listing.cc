/*
 * Turns the records of an archive's central directory into rows, and a row into a line of text.
 * listEntries checks the whole directory before it makes a row, reads the targets of links as it
 * goes, and last compares the resolved paths to mark entries that write the same file. Whether an
 * entry is skipped or refused comes from entryVerdict, not from rules kept here.
 */
#include "zip/entry_listing.h"

#include <sys/stat.h>

#include <cstdio>

#include "base/local_time.h"
#include "base/report.h"
#include "zip/central_directory.h"
#include "zip/entry_data.h"
#include "zip/entry_names.h"
#include "zip/entry_rule.h"

namespace {

ListedEntry listedEntry(const CentralRecord& record) {
  ListedEntry listed;
  listed.name = record.name;
  listed.mode = recordedMode(record.externalAttributes);
  // The name decides before the mode, as in entryVerdict: "d/" is a directory even with a link's
  // mode. A mode of 0 means none was recorded and counts as a file.
  if (isDirectoryName(record.name)) {
    listed.type = "directory";
  } else if (isLinkMode(listed.mode)) {
    listed.type = "link";
  } else if (listed.mode == 0 || S_ISREG(listed.mode)) {
    listed.type = "file";
  } else {
    listed.type = "other";
  }
  listed.size = record.size;
  listed.compressedSize = record.compressedSize;
  listed.method = record.method;
  listed.crc32 = record.crc;
  char when[48];
  if (const std::optional<int64_t> utc = utcSeconds(record.utcTime, record.dosDate)) {
    const CivilTime t = localCivilTime(static_cast<time_t>(*utc));
    snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
             t.minute, t.second);
    listed.utcTime = true;
  } else {
    // `month` counts from 0, so 11 is printed as 12. Fields that make no date are still printed,
    // and `mtimeValid` tells them apart.
    const DosTime t = dosTimeOf(record.dosDate);
    snprintf(when, sizeof when, "%04u-%02u-%02uT%02u:%02u:%02u", t.year, t.month + 1, t.day, t.hour,
             t.minute, t.second);
    listed.mtimeValid =
        t.month < 12 && t.day >= 1 && t.day <= 31 && t.hour < 24 && t.minute < 60 && t.second < 60;
  }
  listed.mtime = when;
  listed.dosTime = record.dosDate;
  const EntryVerdict verdict = entryVerdict(record);
  listed.unsafe = verdict.action == EntryAction::kSkip;
  listed.problem = entryProblemText(record, verdict.problem);
  return listed;
}

}  // namespace

bool listEntries(int fd, int64_t base, uint64_t length, std::vector<ListedEntry>& entries,
                 std::string& problem) {
  ArchiveDirectory directory;
  // `problem` stays as the caller passed it here; only the scan below sets it.
  if (!readArchiveDirectory(fd, base, length, directory)) return false;
  problem = directoryProblem(directory, scanDirectory(directory, false));
  if (!problem.empty()) return false;
  size_t at = 0;
  for (CentralRecord record; readRecordAt(directory, at, record);) {
    entries.push_back(listedEntry(record));
    // A target that cannot be read stays empty (a check names the damage).
    if (entries.back().type == "link") {
      readSmallEntry(fd, base, length, record, kMaxLinkTarget, entries.back().target);
    }
  }
  std::vector<std::string> paths;
  std::vector<EntryPath> made;
  std::vector<size_t> index;
  paths.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // A skipped entry writes nothing, so it can share no path. `index` leads from a place in
    // `paths` back to the entry.
    if (entries[i].unsafe) continue;
    paths.push_back(resolvedEntryPath(entries[i].name));
    index.push_back(i);
  }
  for (size_t j = 0; j < paths.size(); ++j) {
    made.push_back({paths[j], entries[index[j]].type == "directory"});
  }
  const PathMeetings meetings = meetPaths(made);
  for (size_t j = 0; j < made.size(); ++j) {
    const uint32_t first = meetings.firstOfPath[j];
    // Of "big", "./big" and "big" the second and third both name the first. Folders are left out,
    // as making one twice overwrites nothing.
    if (first != j && !made[j].folder) entries[index[j]].aliasOf = entries[index[first]].name;
  }
  return true;
}

std::string modeText(const ListedEntry& entry) {
  const unsigned mode = entry.mode;
  std::string text(10, '-');
  text[0] = entry.type == "directory" ? 'd' : entry.type == "link" ? 'l' : '-';
  if (mode == 0) return text.replace(1, 9, "?????????");
  const char kLetters[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    // The mask runs from 0400, the owner's read bit, at i = 0 down to 1, the others' execute bit,
    // at i = 8.
    if (mode & (0400 >> i)) text[1 + i] = kLetters[i];
  }
  // These bits share the place of an execute bit, and a capital says that bit is off: 04755 gives
  // "rwsr-xr-x", 04644 gives "rwSr--r--".
  if (mode & 04000) text[3] = (mode & 0100) ? 's' : 'S';
  if (mode & 02000) text[6] = (mode & 010) ? 's' : 'S';
  if (mode & 01000) text[9] = (mode & 01) ? 't' : 'T';
  return text;
}

std::string listingLine(const ListedEntry& entry) {
  char facts[48];
  // Relies on the fixed form of `mtime`: ten characters of date, a T, then eight of time from
  // offset 11. A size of 20 digits makes 42 characters, which still fit.
  snprintf(facts, sizeof facts, " %12llu %.10s %.8s ", static_cast<unsigned long long>(entry.size),
           entry.mtime.c_str(), entry.mtime.c_str() + 11);
  std::string line = modeText(entry) + facts + shownText(entry.name, true);
  if (entry.type == "link") line += " -> " + shownText(entry.target, true);
  if (entry.unsafe) line += "  [unsafe: the stub skips it]";
  if (!entry.aliasOf.empty()) {
    line += "  [same path as '" + shownText(entry.aliasOf, true) + "': the last one wins]";
  }
  if (!entry.problem.empty()) line += "  [the stub refuses it: " + entry.problem + "]";
  return line;
}
