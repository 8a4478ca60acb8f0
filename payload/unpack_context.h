// What every way of unpacking an entry works with (payload/unpack_entry.h
// walks; payload/unpack_mapped.h maps a large one): the archive, buffers,
// the progress counts, and the codes an entry ends the walk with.
#pragma once

#include <libdeflate.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/content_hash.h"
#include "base/dir_path.h"
#include "base/fd_io.h"
#include "base/outcome.h"
#include "base/report.h"
#include "payload/extract_plan.h"
#include "payload/extract_result.h"

// The most worker processes a large entry starts for its segments or its
// leaves' hashes (8 of each for a 1 GiB file on 15 CPUs).
inline constexpr int kMaxWorkers = 8;

// How an entry leaves the walk, its lines in its log: kOk, it goes on (a
// file entry may still have failed: the caller's `failed`); kFailed, it
// ends the walk (ENOSPC or EDQUOT in `error`: the file system ran out of
// room); kRefused, a signed bundle's entry whose content is not the signed
// content, or a path through a link, its log the one line for printError;
// kInterrupted, a stopping signal arrived. The walk's end for such a status:
inline ExtractResult walkEndOf(const Status& status) {
  switch (status.outcome) {
    case Outcome::kOk:
      return ExtractResult::kOk;
    case Outcome::kRefused:
      return ExtractResult::kRefused;
    case Outcome::kInterrupted:
      return ExtractResult::kInterrupted;
    case Outcome::kFailed:
      break;
  }
  return status.error == ENOSPC || status.error == EDQUOT ? ExtractResult::kNoRoom
                                                          : ExtractResult::kEntriesFailed;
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

// Entries up to this size are read and inflated whole in memory; larger
// ones are mapped. Kept below the buffer so that each worker process's own
// memory stays near half a megabyte (its copies of the buffers).
constexpr size_t kWholeLimit = kScratchSize / 2;

// Counts work done for the progress line, and draws it in the walk in order.
void countWork(UnpackContext& context, uint64_t bytes, bool entryDone);

// An entry's whole stored data against its signed hash; true when unsigned
// (`storedHash`, fresh, is given for signed entries only).
bool isSignedData(const StoredDataHasher* storedHash, const PlannedEntry& entry, const void* data,
                  size_t size);
