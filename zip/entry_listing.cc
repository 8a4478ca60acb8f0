/*
 * Turns an archive's central records into ListedEntry rows, and rows into lines of text.
 * listEntries walks the records, then goes over the finished rows to fetch link targets and to
 * mark files that share a path. Both later steps find a row by its position, so rows are neither
 * sorted nor dropped. listingLine and modeText work from a row alone and read nothing from the
 * archive.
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

ListedEntry listedEntry(const EntryFacts& entry) {
  ListedEntry listed;
  listed.name = entry.name;
  listed.mode = recordedMode(static_cast<uint32_t>(entry.info.external_fa));
  if (isDirectoryName(entry.name)) {
    // The name decides before the mode, as in entryAction: "bin/" with a link's mode is a
    // directory.
    listed.type = "directory";
  } else if (isLinkMode(listed.mode)) {
    listed.type = "link";
  } else if (listed.mode == 0 || S_ISREG(listed.mode)) {
    listed.type = "file";
  } else {
    listed.type = "other";
  }
  listed.size = entry.info.uncompressed_size;
  listed.compressedSize = entry.info.compressed_size;
  listed.method = entry.info.compression_method;
  listed.crc32 = static_cast<uint32_t>(entry.info.crc);
  char when[48];
  if (entry.utcTime) {
    const CivilTime t = localCivilTime(static_cast<time_t>(*entry.utcTime));
    snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
             t.minute, t.second);
    listed.utcTime = true;
  } else {
    const tm_unz& t = entry.info.tmu_date;
    snprintf(when, sizeof when, "%04u-%02u-%02uT%02u:%02u:%02u", t.tm_year, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    // A month field of 15 arrives as tm_mon 14 and fails here, yet the text above still shows it
    // as recorded.
    listed.mtimeValid = t.tm_mon < 12 && t.tm_mday >= 1 && t.tm_mday <= 31 && t.tm_hour < 24 &&
                        t.tm_min < 60 && t.tm_sec < 60;
  }
  listed.mtime = when;
  listed.dosTime = static_cast<uint32_t>(entry.info.dosDate);
  listed.unsafe = entryAction(entry.name, static_cast<uint32_t>(entry.info.external_fa),
                              static_cast<uint16_t>(listed.method)) == EntryAction::kSkip;
  return listed;
}

// Each link's target, read from its data through our own records; a target
// that cannot be read stays empty (a check names the damage).
void readLinkTargets(int fd, int64_t base, uint64_t length, std::vector<ListedEntry>& entries) {
  bool links = false;
  for (const ListedEntry& entry : entries) links = links || entry.type == "link";
  std::vector<CentralRecord> records;
  if (!links || !readCentralRecords(fd, base, length, records)) return;
  // Row i and record i are taken for the same entry, so `entries` must have been empty before the
  // walk filled it.
  for (size_t i = 0; i < entries.size() && i < records.size(); ++i) {
    if (entries[i].type != "link") continue;
    readSmallEntry(fd, base, length, records[i], kMaxLinkTarget, entries[i].target);
  }
}

}  // namespace

bool listEntries(unzFile zip, int fd, int64_t base, uint64_t length,
                 std::vector<ListedEntry>& entries) {
  bool readAll = true;
  const int walked = forEachEntry(zip, [&](uint64_t) {
    EntryFacts entry;
    if (readEntryInfo(zip, entry) != UNZ_OK) return readAll = false;
    entries.push_back(listedEntry(entry));
    return true;
  });
  if (!readAll || walked != UNZ_OK) return false;
  readLinkTargets(fd, base, length, entries);
  std::vector<std::string> paths;
  std::vector<EntryPath> made;
  std::vector<size_t> index;
  paths.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].unsafe) continue;
    paths.push_back(resolvedEntryPath(entries[i].name));
    index.push_back(i);
  }
  // Made only once `paths` is complete: each EntryPath holds a view of a string there, which a
  // growing vector could move.
  for (size_t j = 0; j < paths.size(); ++j) {
    made.push_back({paths[j], entries[index[j]].type == "directory"});
  }
  const PathMeetings meetings = meetPaths(made);
  for (size_t j = 0; j < made.size(); ++j) {
    const uint32_t first = meetings.firstOfPath[j];
    // With "big" in row 0 and "./big" in row 1, both resolve to "big" and row 1 is marked with row
    // 0's name. `index` leads back from j to the row, as unsafe rows were left out.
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
    if (mode & (0400 >> i)) text[1 + i] = kLetters[i];
  }
  // A special bit takes the place of the execute letter, small when execute is set too: 04755
  // gives "rwsr-xr-x", 04644 "rwSr--r--".
  if (mode & 04000) text[3] = (mode & 0100) ? 's' : 'S';
  if (mode & 02000) text[6] = (mode & 010) ? 's' : 'S';
  if (mode & 01000) text[9] = (mode & 01) ? 't' : 'T';
  return text;
}

std::string listingLine(const ListedEntry& entry) {
  // At most 42 characters and the NUL: 20 digits of size, 10 characters of date, 8 of time and
  // four spaces.
  char facts[48];
  snprintf(facts, sizeof facts, " %12llu %.10s %.8s ", static_cast<unsigned long long>(entry.size),
           entry.mtime.c_str(), entry.mtime.c_str() + 11);
  std::string line = modeText(entry) + facts + shownText(entry.name, true);
  if (entry.type == "link") line += " -> " + shownText(entry.target, true);
  if (entry.unsafe) line += "  [unsafe: the stub skips it]";
  if (!entry.aliasOf.empty()) {
    line += "  [same path as '" + shownText(entry.aliasOf, true) + "': the last one wins]";
  }
  return line;
}
