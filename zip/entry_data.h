// An entry's data, as the stub's extraction and the generator's --verify
// both read it through minizip: a local header that agrees with the central
// directory, and data of exactly the recorded size and CRC-32. Both read
// through these functions, so that --verify finds what the stub would.
#pragma once

#include <minizip/unzip.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/content_hash.h"
#include "zip/central_directory.h"

// The open entry's local header names it as the central directory does (a
// slash and a backslash count as one). The archive is read through `fd`,
// where it begins at offset `base`.
bool localNameAgrees(unzFile handle, int fd, int64_t base, const std::string& name);

// Opening the current entry's data (never with a password), its local
// header checked against `name`: UNZ_OK; minizip's error; or UNZ_BADZIPFILE
// with `namedOtherwise` set. Closed again unless UNZ_OK.
int openEntryData(unzFile handle, int fd, int64_t base, const std::string& name,
                  bool& namedOtherwise);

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
                              StoredDataHasher* storedHash = nullptr);

// A small entry's whole data (a link's target), read by its central record
// from our own parser, apart from minizip: its local header, then its data,
// inflated, of exactly the recorded size and CRC-32. False when it is
// larger than `maxSize`, lies outside the window of `length` bytes at
// `base`, or is damaged.
bool readSmallEntry(int fd, int64_t base, uint64_t length, const CentralRecord& record,
                    size_t maxSize, std::string& data);
