// What a listing of an archive shows of each entry, read the way the stub's
// walk reads the records: the generator's --list and the stub's --sfx-list
// print the same lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ListedEntry {
  std::string name;  // the stored bytes
  // The Unix mode from the external attributes; 0 when none was recorded.
  uint32_t mode = 0;
  std::string type;    // "file", "directory", "link" or "other"
  std::string target;  // a link's, as its data holds it
  uint64_t size = 0;
  uint64_t compressedSize = 0;
  unsigned long method = 0;
  uint32_t crc32 = 0;
  // ISO 8601 local time: of the UTC time of its extended-timestamp field
  // when it has one, else the MS-DOS time as the archive holds it.
  std::string mtime;
  bool mtimeValid = true;  // false for DOS fields that make no date (month 15, 31:63)
  uint32_t dosTime = 0;    // the recorded MS-DOS date and time, as they are
  bool utcTime = false;    // the time came from an extended-timestamp field
  bool unsafe = false;
  // The earlier file entry whose path this one names too ("big" and
  // "./big"): the stub writes one file, the last entry's. Empty when none.
  std::string aliasOf;
  // Why the stub refuses the entry, or fails it (zip/entry_rule.h), as a
  // phrase; empty when it unpacks it.
  std::string problem;
};

// Every entry of the archive that lies at [base, base + length) of `fd`;
// false, and `problem` (a phrase) set when there is one, when the archive
// has no central directory or one whose records the stub would refuse.
bool listEntries(int fd, int64_t base, uint64_t length, std::vector<ListedEntry>& entries,
                 std::string& problem);

// "drwxr-xr-x" as ls shows a mode; "?????????" for none recorded.
std::string modeText(const ListedEntry& entry);
// One line of a listing, without its line end: mode, size, date, time,
// name (escaped), a link's target, and the marks of unsafe and second
// names and of what the stub refuses.
std::string listingLine(const ListedEntry& entry);
