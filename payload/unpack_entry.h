// The second step of an extraction: unpacking planned entries, one after
// the other in archive order, in this process or in one worker of several
// (payload/parallel_unpack.h).
#pragma once

#include <libdeflate.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/dir_path.h"
#include "base/report.h"
#include "payload/extract_plan.h"
#include "payload/extract_result.h"

// The most worker processes a large entry starts for its segments or its
// leaves' hashes (8 of each for a 1 GiB file on 15 CPUs).
inline constexpr int kMaxWorkers = 8;

// An entry that ended because a stopping signal arrived.
inline constexpr int kEntryInterrupted = -200;
// An entry of a signed bundle whose content is not the signed content: its
// log holds the one line to print with printError.
inline constexpr int kEntryRefused = -201;
// A write failed because the file system ran out of room (ENOSPC, EDQUOT).
inline constexpr int kEntryNoRoom = -202;
// How a walk that an entry ended with `code` ends.
inline ExtractResult failedWalk(int code) {
  return code == kEntryNoRoom ? ExtractResult::kNoRoom : ExtractResult::kEntriesFailed;
}

// How far the walk has come, for the progress line: in memory shared with
// the worker processes, which count what they write.
struct UnpackProgress {
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> entries{0};
};

// What a process unpacks with: the archive, read through its descriptor;
// a buffer of
// kScratchSize bytes, and for whole entries one for their compressed bytes
// (grown to the largest yet, so that little memory still unpacks small
// ones) and an inflater. A worker process has its own copy of each.
//
// The archive is read, and mapped only for one large entry at a time,
// under a guard: another process of the user may truncate the copy, and
// the bus error that follows sends that entry the reading way instead.
struct UnpackContext {
  int fd = -1;          // the archive
  int64_t base = 0;     // where it begins in the file: the records' offsets count from here
  uint64_t length = 0;  // its bytes
  // The extraction directory's folders, reached from its descriptor.
  ParentCursor cursor;
  char* buffer = nullptr;
  char* input = nullptr;  // inputSize bytes, from malloc
  size_t inputSize = 0;
  libdeflate_decompressor* inflater = nullptr;
  // Where the walk counts its work, when a progress line is shown; `line`
  // is drawn by the process that walks in order, never by a worker.
  UnpackProgress* counted = nullptr;
  ProgressLine* line = nullptr;
  // A worker of a parallel walk: the others keep the CPUs busy, so an
  // entry's hash is made in it, not in a process of its own.
  bool walkWorker = false;

  explicit UnpackContext(int rootFd) : cursor(rootFd) {}
  UnpackContext(const UnpackContext&) = delete;
  UnpackContext& operator=(const UnpackContext&) = delete;
  ~UnpackContext() {
    if (inflater != nullptr) libdeflate_free_decompressor(inflater);
    free(input);
  }
};

// The segments of a large deflated entry (zip/segment_table.h) inflated at
// once by worker processes from `in`, its `compressed` stored bytes, into
// `out` at their places in its `size` bytes. True when each segment gave
// exactly its bytes, `crc` then their CRC-32; false also when no worker
// could be had. What was written stays: the caller inflates anew.
bool inflateSegments(const SegmentTable& table, const unsigned char* in, uint64_t compressed,
                     int out, uint64_t size, UnpackContext& context, uint32_t& crc);

// Unpacks one planned entry, its lines added to `log`. 0 lets the walk go
// on; otherwise the code that ends it (kEntryInterrupted for a signal).
// `failed` is set when a file entry was not extracted in full.
int unpackEntry(const Plan& plan, const PlannedEntry& entry, UnpackContext& context,
                std::string& log, bool& failed);

// The walk itself: one entry after the other, each one's lines at once.
// `failed` carries a failure from before the entries.
ExtractResult unpackInOrder(const Plan& plan, UnpackContext& context, bool failed);

// The pieces of the walk that the link step (payload/unpack_link.cc)
// and the archive check share. countWork counts work done for the
// progress line, and draws it in the walk in order; openEntry opens the
// entry as the walk does, its local header checked: 0 and `dataAt` (in
// the file) where its data begins, or the code that ends the walk after
// its line.
void countWork(UnpackContext& context, uint64_t bytes, bool entryDone);
int openEntry(const Plan& plan, const PlannedEntry& entry, UnpackContext& context, std::string& log,
              int64_t& dataAt);
// The line of a read that did not give the entry's data ("error -3 with
// zipfile in unzReadCurrentFile"), worded once for files and links, and
// the code that ends the walk after it.
std::string dataFailureLine(const std::string& name, const PlannedEntry& entry,
                            const EntryDataResult& read);
inline int dataFailureCode(const EntryDataResult& read) {
  return read.status == EntryDataStatus::kWrongSize ? kZipBadFile : read.code;
}

// Makes the plan's standing links, after every other entry, in archive
// order, in this process (never a worker's): each one's target read and
// checked as a file's data is, then made in its folder through the cursor.
// 0, or the code that ends the walk (kEntryRefused with its one line).
int makeLinks(const Plan& plan, UnpackContext& context, std::string& log, bool& failed);
// The walk's end once its other entries are done: the links, then
// endOfWalk.
ExtractResult endWithLinks(const Plan& plan, UnpackContext& context, bool failed);

// The entry's MS-DOS time, read as local time (mktime's, tm_isdst -1).
time_t entryTime(const DosTime& date);
// The time its file is given: its UTC time when its record has one (the
// same in every zone, to the second), else its MS-DOS time read as local
// time.
inline time_t entryTime(uint32_t dosDate, const std::optional<int32_t>& utcTime) {
  const std::optional<int64_t> utc = utcSeconds(utcTime, dosDate);
  return utc ? static_cast<time_t>(*utc) : entryTime(dosTimeOf(dosDate));
}
