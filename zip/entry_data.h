// An entry's data, as the stub's extraction and every check of an archive
// read it: a local header that agrees with the central record, then data
// of exactly the recorded size and CRC-32, located and sized by the
// central record (zip64 fields too). Every reader goes through these
// functions, so that --verify finds what the stub would.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/content_hash.h"
#include "zip/central_directory.h"

// What an entry's local header must agree with.
struct LocalEntry {
  uint64_t localOffset = 0;  // from the window's start
  uint16_t flags = 0;        // the central record's
  RecordedData recorded;
  const std::string* headerName = nullptr;  // the name as the central record stores it
};
inline LocalEntry localEntryOf(const CentralRecord& record) {
  return {record.localOffset, record.flags, record.recorded(), &record.headerName()};
}

enum class LocalHeaderStatus {
  kOk,
  // No local header there, or one whose method, flags, CRC-32 or sizes
  // disagree, or data that runs past the archive's end.
  kBad,
  kNamedOtherwise,  // its name differs (a slash and a backslash count as one)
};

// Reads the entry's local header in the window of `fd` that begins at
// `base` and is `length` bytes long, and sets `dataOffset` (from the
// window's start) where its data begins.
LocalHeaderStatus openLocalEntry(int fd, int64_t base, uint64_t length, const LocalEntry& entry,
                                 uint64_t& dataOffset);

// How reading an entry's data ended, checks in the order they are made.
enum class EntryDataStatus {
  kOk,
  kInterrupted,  // a stopping signal arrived (base/signals.h)
  kReadFailed,   // the read or the inflation failed with `code`
  kSinkFailed,   // the sink refused bytes (its errno is its own to keep)
  kWrongSize,    // `bytes` differs from the recorded size
  kCrcMismatch,  // the CRC-32 of the data read is not the recorded one
};

struct EntryDataResult {
  EntryDataStatus status = EntryDataStatus::kOk;
  int code = 0;        // kZipErrno for a failed read, zlib's code for failed inflation
  uint64_t bytes = 0;  // read and handed to the sink
};

// How a read that did not give an entry's data is worded, in one place for
// both uses: a run's line, which names the zip library's call and code as
// scripts know them ("error -3 with zipfile in unzReadCurrentFile\n"), and
// a check's phrase ("data error -3"). No line for kOk, kInterrupted and
// kSinkFailed, whose words are the caller's, nor a phrase for kOk and
// kSinkFailed.
std::string entryDataLine(const std::string& name, uint64_t recordedSize,
                          const EntryDataResult& read);
std::string entryDataProblem(uint64_t recordedSize, const EntryDataResult& read);

// Takes each chunk of an entry's data; false stops the read.
using EntryDataSink = std::function<bool(const char* data, size_t size)>;

// Reads an entry's data, which begins at offset `dataAt` of `fd`, through
// `buffer` into `sink`: at most one byte more than recorded (enough to
// tell an entry that holds more), inflated by zlib, its size and CRC-32
// checked. With `storedHash`, the stored bytes (all the recorded
// compressed size, as the archive holds them) go into it as they are
// read, on their way to inflation.
EntryDataResult readEntryData(int fd, int64_t dataAt, const RecordedData& recorded, char* buffer,
                              size_t bufferSize, const EntryDataSink& sink,
                              StoredDataHasher* storedHash = nullptr);

// A small entry's whole data (a link's target): its local header, then its
// data, inflated, of exactly the recorded size and CRC-32. False when it
// is larger than `maxSize`, lies outside the window of `length` bytes at
// `base`, or is damaged.
bool readSmallEntry(int fd, int64_t base, uint64_t length, const CentralRecord& record,
                    size_t maxSize, std::string& data);
