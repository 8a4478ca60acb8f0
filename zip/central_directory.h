// The central directory of an archive, read two ways that must agree: by
// minizip, record by record as the stub's extraction walks them, and by our
// own parser, all at once, for the warm-tree check and the overlap scan.
// Zip64 fields, MS-DOS dates and the end records are read here.
#pragma once

#include <minizip/unzip.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zip/segment_table.h"

// What an entry's record says its data is.
struct RecordedData {
  uint64_t size = 0;
  uint64_t compressedSize = 0;
  uint32_t crc = 0;
  uint16_t method = 0;
};

// One central directory record's facts, as our own parser gives them (and
// as EntryFacts::record() turns minizip's into): the name up to a NUL, the
// sizes from the zip64 extra field where the record holds 0xFFFFFFFF.
struct CentralRecord {
  std::string name;
  uint32_t externalAttributes = 0;
  uint32_t dosDate = 0;  // MS-DOS date (high 16 bits) and time
  uint16_t method = 0;
  uint64_t size = 0;
  uint64_t compressedSize = 0;
  uint32_t crc = 0;
  // Where its local header lies, from the window's start (our own parser
  // only: minizip's records leave it 0).
  uint64_t localOffset = 0;
  // The modification time in UTC from its extended-timestamp field
  // (0x5455), seconds since 1970 as its 32 bits say; none when it has none.
  std::optional<int32_t> utcTime;
};

struct EntryFacts {
  // As minizip reads it, with the sizes from the zip64 extra field where the
  // record holds 0xFFFFFFFF (Debian's minizip leaves them so).
  unz_file_info64 info;
  // The whole stored name, however long, up to a NUL.
  std::string name;
  std::optional<int32_t> utcTime;  // as CentralRecord's
  // A deflated entry's segments that inflate apart, when its record has a
  // table of them that fits it.
  std::optional<SegmentTable> segments;

  RecordedData recorded() const {
    return {info.uncompressed_size, info.compressed_size, static_cast<uint32_t>(info.crc),
            static_cast<uint16_t>(info.compression_method)};
  }
  CentralRecord record() const {
    return {name,
            static_cast<uint32_t>(info.external_fa),
            static_cast<uint32_t>(info.dosDate),
            static_cast<uint16_t>(info.compression_method),
            info.uncompressed_size,
            info.compressed_size,
            static_cast<uint32_t>(info.crc),
            0,
            utcTime};
  }
};

// The modification time of an extended-timestamp field (0x5455) among a
// record's extra fields, when it holds one.
std::optional<int32_t> utcModificationTime(const unsigned char* extra, size_t length);

// Zip's little-endian numbers of `count` bytes (at most 8).
uint64_t littleEndian(const unsigned char* bytes, int count);

// Calls visit(record, nameLength, extraLength) for each central directory
// record in `bytes`,
// in order, up to the first that is none; false when a record runs past the
// end.
template <typename Visit>
bool forEachRecord(const std::string& bytes, Visit visit) {
  const auto* all = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t at = 0; at + 46 <= bytes.size() && littleEndian(all + at, 4) == 0x02014b50;) {
    const unsigned char* record = all + at;
    const size_t nameLength = static_cast<size_t>(littleEndian(record + 28, 2));
    const size_t extraLength = static_cast<size_t>(littleEndian(record + 30, 2));
    const size_t commentLength = static_cast<size_t>(littleEndian(record + 32, 2));
    const size_t next = at + 46 + nameLength + extraLength + commentLength;
    if (next > bytes.size()) return false;
    visit(record, nameLength, extraLength);
    at = next;
  }
  return true;
}

// Where the data of the first extra field `id` lies among a record's
// `length` bytes of extra fields: its offset and size. False when none
// comes before the fields end, or one before it runs past them.
bool findExtraField(const unsigned char* extra, size_t length, uint16_t id, size_t& data,
                    size_t& size);

// The sizes a record gives as 0xFFFFFFFF, taken from its zip64 extra field.
void applyZip64Sizes(const std::vector<unsigned char>& extra, unz_file_info64& info);

// Visits the entries as a walk in archive order does: as many as the end
// record says, from the first on (minizip's own walk would go on past them).
// `visit` gets each one's index and returns false to stop. UNZ_OK, or the
// error of unzGetGlobalInfo64 or of the step to an entry.
int forEachEntry(unzFile handle, const std::function<bool(uint64_t index)>& visit);

// The current entry's facts. A minizip result: UNZ_OK, or its error.
int readEntryInfo(unzFile handle, EntryFacts& entry);

// Where the central directory lies, as the end record says, or the zip64
// end record where a locator points to one.
struct CentralDirectory {
  uint64_t endPosition = 0;  // of the (zip64) end record, from the window's start
  uint64_t size = 0;         // recorded
  uint64_t offset = 0;       // recorded: from the archive's first byte
};

// Reads the end records of the archive in the window of `fd` that begins
// at `base` and is `length` bytes long. False when there is no end record.
bool findCentralDirectory(int fd, int64_t base, uint64_t length, CentralDirectory& directory);

// What the central directory's own records say, read apart from minizip:
// how many there are, and whether two of them point into the same bytes.
struct DirectoryScan {
  bool read = false;     // an end record was found and the records read
  uint64_t records = 0;  // more than the end record counts: files would go missing
  // Two entries whose local headers and data overlap (one header for many
  // records: a small archive that declares any size it likes). The names
  // are the central records', the later one's second.
  bool overlap = false;
  std::string earlier, later;
};

// Reads the records in the window of `fd` that begins at `base` and is
// `length` bytes long, as far as they go.
DirectoryScan scanCentralDirectory(int fd, int64_t base, uint64_t length);

// The records of the central directory in the window, in order, read at
// once. False when there is no end record or a record runs past the
// directory's end.
bool readCentralRecords(int fd, int64_t base, uint64_t length, std::vector<CentralRecord>& records);

// The date and time an MS-DOS stamp gives, as minizip fills tmu_date.
tm_unz dosDateToTm(uint32_t dosDate);
