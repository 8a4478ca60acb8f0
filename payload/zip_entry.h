// What the stub's extraction and the generator's inspection both read of a
// zip entry through minizip, and the checks an entry must pass before its
// data is trusted: names that are never unpacked, the compression methods
// that are, a local header that agrees with the central directory, and
// data of exactly the recorded size and CRC-32. Both read through these
// functions, so that --verify finds what the stub would.
#pragma once

#include <minizip/unzip.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "payload/manifest.h"

// What an entry's record says its data is.
struct RecordedData {
  uint64_t size = 0;
  uint64_t compressedSize = 0;
  uint32_t crc = 0;
  uint16_t method = 0;
};

struct EntryFacts {
  // As minizip reads it, with the sizes from the zip64 extra field where the
  // record holds 0xFFFFFFFF (Debian's minizip leaves them so).
  unz_file_info64 info;
  // The whole stored name, however long, up to a NUL.
  std::string name;

  RecordedData recorded() const {
    return {info.uncompressed_size, info.compressed_size, static_cast<uint32_t>(info.crc),
            static_cast<uint16_t>(info.compression_method)};
  }
};

// Zip's little-endian numbers of `count` bytes (at most 8).
uint64_t littleEndian(const unsigned char* bytes, int count);

// Both count as a separator of name levels, as the zip writers of both
// systems use them.
inline bool isSeparator(char c) { return c == '/' || c == '\\'; }
// A name that ends in a separator, or is empty, makes a directory, not a
// file (mkdir of an empty name fails, and nothing is made).
inline bool isDirectoryName(const std::string& name) {
  return name.empty() || isSeparator(name.back());
}

// The sizes a record gives as 0xFFFFFFFF, taken from its zip64 extra field.
void applyZip64Sizes(const std::vector<unsigned char>& extra, unz_file_info64& info);

// Visits the entries as the stub's extraction walks them: as many as the end
// record says, from the first on (minizip's own walk would go on past them).
// `visit` gets each one's index and returns false to stop. UNZ_OK, or the
// error of unzGetGlobalInfo64 or of the step to an entry.
int forEachEntry(unzFile handle, const std::function<bool(uint64_t index)>& visit);

// The current entry's facts. A minizip result: UNZ_OK, or its error.
int readEntryInfo(unzFile handle, EntryFacts& entry);

// Names the extraction passes over: absolute, or with a ".." component.
bool escapesDestination(const std::string& name);

// The path a name makes on the file system: empty and "." levels dropped
// ("./big", "d//big" and "d/./big/" are "big", "d/big" and "d/big"). Two
// entries with one path write one file, and the last one wins.
std::string resolvedEntryPath(const std::string& name);

// Only stored (0) and deflated (8) data is unpacked: minizip would hand any
// other method back as raw compressed bytes.
bool methodSupported(unsigned long method);
// "bzip2" for 12 and so on; "unknown" for a number no writer uses.
const char* methodName(unsigned long method);

// The open entry's local header names it as the central directory does (a
// slash and a backslash count as one). The archive is read through `fd`,
// where it begins at offset `base`.
bool localNameAgrees(unzFile handle, int fd, int64_t base, const std::string& name);

// Opening the current entry's data (never with a password), its local
// header checked against `name`: UNZ_OK; minizip's error; or UNZ_BADZIPFILE
// with `namedOtherwise` set. Closed again unless UNZ_OK.
int openEntryData(unzFile handle, int fd, int64_t base, const std::string& name,
                  bool& namedOtherwise);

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

// One central directory record's facts, read apart from minizip, as it
// gives them: the name up to a NUL, the sizes from the zip64 extra field
// where the record holds 0xFFFFFFFF.
struct CentralRecord {
  std::string name;
  uint32_t externalAttributes = 0;
  uint32_t dosDate = 0;  // MS-DOS date (high 16 bits) and time
  uint16_t method = 0;
  uint64_t size = 0;
  uint64_t compressedSize = 0;
};

// The records of the central directory in the window, in order, read at
// once. False when there is no end record or a record runs past the
// directory's end.
bool readCentralRecords(int fd, int64_t base, uint64_t length, std::vector<CentralRecord>& records);

// The date and time an MS-DOS stamp gives, as minizip fills tmu_date.
tm_unz dosDateToTm(uint32_t dosDate);

// How reading an entry's data ended, checks in the order they are made.
enum class EntryDataStatus {
  kOk,
  kStopped,      // a stopping signal arrived (base/signals.h)
  kReadFailed,   // minizip's read failed with `code`
  kSinkFailed,   // the sink refused bytes (its errno is its own to keep)
  kWrongSize,    // `bytes` differs from the recorded size
  kCrcMismatch,  // the close said so (`code`), or our own sum did
  kCloseFailed,  // the close failed otherwise, with `code`
};

struct EntryDataResult {
  EntryDataStatus status = EntryDataStatus::kOk;
  int code = UNZ_OK;
  uint64_t bytes = 0;  // read and handed to the sink
};

// Takes each chunk of an entry's data; false stops the read.
using EntryDataSink = std::function<bool(const char* data, size_t size)>;

// Reads the open current entry through `buffer` into `sink`, at most one
// byte more than recorded (enough to tell an entry that holds more), checks
// its size and CRC-32, and closes it. minizip finds where the data begins;
// it is read through `fd`, where the archive begins at offset `base`, by
// the sizes of the record (zip64 ones too, which Debian's minizip would
// stop at 4 GiB without checking the CRC-32). With `storedHash`, the
// stored bytes (all the recorded compressed size, as the archive holds
// them) go into it as they are read, on their way to inflation.
EntryDataResult readEntryData(unzFile handle, int fd, int64_t base, const RecordedData& recorded,
                              char* buffer, size_t bufferSize, const EntryDataSink& sink,
                              ContentHasher* storedHash = nullptr);
