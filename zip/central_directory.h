// The central directory of an archive, read by our own parser: the end
// records (zip64 ones too, behind any bytes in front of the archive), the
// records walked by the directory's recorded size, and every field the stub
// and the generator act on: zip64 sizes and offsets, the UTC time, the
// Unicode Path name, a large file's segment table. Both programs read an
// archive only through this, so they see one archive alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zip/segment_table.h"
#include "zip/zip_format.h"

// What an entry's record says its data is.
struct RecordedData {
  uint64_t size = 0;
  uint64_t compressedSize = 0;
  uint32_t crc = 0;
  uint16_t method = 0;
};

// An MS-DOS date and time as its fields give them (month 0 to 11, the full
// year), checked for nothing.
struct DosTime {
  unsigned second = 0, minute = 0, hour = 0, day = 0, month = 0, year = 0;
};
DosTime dosTimeOf(uint32_t dosDate);

// One central directory record's facts.
struct CentralRecord {
  // The name the entry goes by: its stored bytes whole (a NUL among them
  // too, which the rules refuse), or the UTF-8 name of its Unicode Path
  // field when that field is of these bytes (its CRC-32 theirs).
  std::string name;
  bool renamed = false;    // `name` came from the Unicode Path field ...
  std::string storedName;  // ... and these are the header's own bytes
  uint16_t flags = 0;      // general purpose
  uint16_t method = 0;
  uint32_t externalAttributes = 0;
  uint32_t dosDate = 0;  // MS-DOS date (high 16 bits) and time
  uint32_t crc = 0;
  uint64_t size = 0;
  uint64_t compressedSize = 0;
  // Where its local header lies, from the window's start.
  uint64_t localOffset = 0;
  // The 32 bits of its modification time in UTC: from its extended-
  // timestamp field (0x5455), else from Info-ZIP's old Unix field (0x5855);
  // none when it has neither. utcSeconds() reads them.
  std::optional<int32_t> utcTime;
  // A deflated entry's segments that inflate apart, when its record has a
  // table of them that fits it.
  std::optional<SegmentTable> segments;

  // The name as its headers hold it: the local header must hold the same.
  const std::string& headerName() const { return renamed ? storedName : name; }
  RecordedData recorded() const { return {size, compressedSize, crc, method}; }
};

// The seconds since 1970 that an entry's UTC time stands for: the field's
// 32 bits signed, as it defines them, but unsigned for an entry whose
// MS-DOS date lies in 2038 or later, where writers count past 2038 so (as
// bsdtar and Info-ZIP's unzip read them).
std::optional<int64_t> utcSeconds(const std::optional<int32_t>& utcTime, uint32_t dosDate);

// The modification time of an extended-timestamp field (0x5455) among a
// record's extra fields, when it holds one; else that of an old Unix field
// (0x5855).
std::optional<int32_t> utcModificationTime(const unsigned char* extra, size_t length);

// Where the central directory lies, as the end record says, or the zip64
// end record where a locator points to one.
struct CentralDirectory {
  uint64_t endPosition = 0;  // of the (zip64) end record, from the window's start
  uint64_t size = 0;         // recorded
  uint64_t offset = 0;       // recorded: from the archive's first byte
  uint64_t counted = 0;      // the entries it counts
  bool zip64 = false;        // the facts are the zip64 end record's
};

// Reads the end records of the archive in the window of `fd` that begins
// at `base` and is `length` bytes long. False when there is no end record.
bool findCentralDirectory(int fd, int64_t base, uint64_t length, CentralDirectory& directory);

// The central directory read at once.
struct ArchiveDirectory {
  CentralDirectory end;
  uint64_t start = 0;  // where the records begin, from the window's start
  // Bytes in front of the archive: offsets in the records count from after them.
  uint64_t shift = 0;
  std::string bytes;  // the records, as many bytes as the end record says
};

// False when there is no end record, or the directory it names does not
// lie in the window before it, or cannot be read.
bool readArchiveDirectory(int fd, int64_t base, uint64_t length, ArchiveDirectory& directory);

// Where the record at offset `at` of a directory's `bytes` keeps its name
// and extra fields (right after kCentralRecordSize bytes), and where the
// next one begins: false when there is no record signature there, or the
// bytes cut the record short.
struct RecordPlace {
  size_t nameLength = 0, extraLength = 0, next = 0;
};
bool recordPlaceAt(const std::string& bytes, size_t at, RecordPlace& place);

// Reads the record at offset `at` of the directory's bytes into `record`
// and moves `at` past it; false at the end of the records: no record
// signature there, or a record the directory's size cuts short.
bool readRecordAt(const ArchiveDirectory& directory, size_t& at, CentralRecord& record);

// How the directory's records meet its end records' count, and each
// other's bytes.
struct DirectoryScan {
  uint64_t records = 0;     // walked, up to the first that is none
  bool endsAtSize = false;  // ... and the last of them ends where the recorded size does
  enum class Count {
    kAgrees,  // as many as counted, or as old writers count past 65,535
    kMore,    // entries would go missing
    kFewer,
  } count = Count::kAgrees;
  // Two entries whose local headers and data overlap (one header for many
  // records: a small archive that declares any size it likes). The names
  // are the central records', the later one's second.
  bool overlap = false;
  std::string earlier, later;
};

// Walks every record. The count agrees when it is the records walked; or,
// for an archive without zip64 records, where writers of the Java 6 era
// and others count more than 65,535 entries modulo 65,536, when it is the
// records walked modulo 65,536, the walk ends exactly at the directory's
// recorded size and the recorded offset is where the directory lies.
// `overlap` is looked for only with `findOverlap`.
DirectoryScan scanDirectory(const ArchiveDirectory& directory, bool findOverlap);

// What is wrong with the directory as a whole, in one phrase ("the central
// directory holds more entries than the 3 its end record counts"), or
// empty: a count that does not agree, entries that share their bytes.
std::string directoryProblem(const ArchiveDirectory& directory, const DirectoryScan& scan);

// Every record of the central directory in the window, in order. False
// when there is no end record, or the records do not agree with its count.
bool readCentralRecords(int fd, int64_t base, uint64_t length, std::vector<CentralRecord>& records);
