#include "payload/unpack_entry.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "base/fd_io.h"
#include "base/local_time.h"
#include "base/report.h"
#include "base/signals.h"
#include "base/worker_processes.h"
#include "payload/folder_path.h"
#include "zip/entry_data.h"
#include "zip/entry_names.h"
#include "zip/entry_rule.h"
#include "zip/segment_table.h"

namespace {

// The buffer of the streaming path, and room for a whole entry of up to
// this size on the fast path.
constexpr size_t kBufferSize = kScratchSize;
// Entries up to this size are read and inflated whole in memory; larger
// ones are mapped. Kept below the buffer so that each worker process's own
// memory stays near half a megabyte (its copies of the buffers).
constexpr size_t kWholeLimit = kScratchSize / 2;

// A failed write shows the system's text for it, when there is one; the
// code that ends the walk: kEntryNoRoom where the file system ran out of
// room, -1 else.
int logWriteFailure(std::string& log, int savedErrno) {
  if (savedErrno != 0) {
    appendFormatted(log, "%s\n", strerror(savedErrno));
  } else {
    log += "error in writing extracted file\n";
  }
  return savedErrno == ENOSPC || savedErrno == EDQUOT ? kEntryNoRoom : -1;
}

// The output file, created as the walk creates it: made anew, and on a
// first failure once more after its parent directories, never through a
// symbolic link. `savedErrno` says why the last try failed (ELOOP: a link
// stands on its path).
int openOutput(UnpackContext& context, const std::string& name, size_t tail, std::string& log,
               int& savedErrno) {
  auto create = [&]() {
    std::string leaf;
    const int parent = openParent(context.cursor, name, leaf);
    const int out = parent < 0 ? -1
                               : openat(parent, leaf.c_str(),
                                        O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    savedErrno = errno;
    return out;
  };
  int out = create();
  if (out < 0 && tail > 0 && savedErrno != ELOOP) {
    createDirectoryPath(context.cursor, name.substr(0, tail - 1), &log);
    out = create();
  }
  return out;
}

// An entry's whole stored data against its signed hash; true when unsigned
// (`storedHash`, fresh, is given for signed entries only).
bool isSignedData(const StoredDataHasher* storedHash, const PlannedEntry& entry, const void* data,
                  size_t size) {
  if (storedHash == nullptr) return true;
  StoredDataHasher hasher = *storedHash;
  hasher.add(data, size);
  return hasher.finish() == entry.signedEntry->hash;
}

// The entry's data as libdeflate gives it, whole, read from the archive
// into the context's buffer: true when it gave exactly the recorded bytes
// with the recorded CRC-32. Anything else goes the streaming way, which
// finds the fault and names it as the walk always has (zlib's codes,
// minizip's call names).
bool unpackWhole(const PlannedEntry& entry, uint64_t dataOffset, UnpackContext& context,
                 const unsigned char*& data, StoredDataHasher* storedHash) {
  const uint64_t size = entry.data.size;
  const uint64_t compressed = entry.data.compressedSize;
  if (size > kWholeLimit || compressed > kWholeLimit) return false;
  if (context.inputSize < compressed) {
    const size_t size = (static_cast<size_t>(compressed) + 4095) & ~size_t{4095};
    void* grown = realloc(context.input, size);
    if (grown == nullptr) return false;
    context.input = static_cast<char*>(grown);
    context.inputSize = size;
  }
  if (readAt(context.fd, context.input, static_cast<int64_t>(compressed),
             static_cast<int64_t>(dataOffset)) != static_cast<int64_t>(compressed)) {
    return false;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(context.input);
  // The streaming way, which takes over from a failure here, hashes what it
  // reads itself: a hash of these bytes counts only on success.
  if (!isSignedData(storedHash, entry, in, compressed)) return false;
  if (entry.data.method == 0) {
    if (entry.data.compressedSize != size) return false;
    data = in;
  } else {
    if (context.inflater == nullptr) context.inflater = libdeflate_alloc_decompressor();
    size_t produced = 0;
    if (context.inflater == nullptr ||
        libdeflate_deflate_decompress(context.inflater, in, entry.data.compressedSize,
                                      context.buffer, size, &produced) != LIBDEFLATE_SUCCESS ||
        produced != size) {
      return false;
    }
    data = reinterpret_cast<const unsigned char*>(context.buffer);
  }
  return libdeflate_crc32(0, data, size) == entry.data.crc;
}

// A bus error while the archive copy is mapped (another process truncated
// it) ends that entry's mapped way, not the run.
sigjmp_buf mappedJump;
volatile sig_atomic_t mappedActive = 0;

void onBusError(int sig) {
  if (mappedActive != 0) siglongjmp(mappedJump, 1);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Each segment's worker writes through a buffer of this size.
constexpr size_t kSegmentChunk = 256 * 1024;

struct SegmentResult {
  uint32_t crc;
  uint8_t inflated;
};

}  // namespace

// zlib streams each segment through a small buffer: libdeflate would need
// a whole segment's room per worker, and writing through a shared mapping
// of the one file makes the workers wait for its page cache's lock (a
// 1 GiB file: 1.25 s against 0.63 s written so).
bool inflateSegments(const SegmentTable& table, const unsigned char* in, uint64_t compressed,
                     int out, uint64_t size, UnpackContext& context, uint32_t& crc) {
  const uint64_t count = table.starts.size() + 1;
  const size_t bytes = count * sizeof(SegmentResult);
  auto* results = static_cast<SegmentResult*>(mapSharedMemory(bytes));
  if (results == nullptr) return false;
  const int workers = static_cast<int>(
      std::min<uint64_t>(count, static_cast<uint64_t>(std::min(usableCpus(), kMaxWorkers))));
  WorkerProcesses processes = startWorkers(workers, false, [&](std::atomic<uint64_t>& next, int) {
    context.line = nullptr;  // the walking process draws it
    auto* chunk = static_cast<unsigned char*>(malloc(kSegmentChunk));
    z_stream stream = {};
    if (chunk == nullptr || inflateInit2(&stream, -MAX_WBITS) != Z_OK) return;
    for (uint64_t k; (k = next++) < count && stopSignal() == 0;) {
      const uint64_t from = k == 0 ? 0 : table.starts[k - 1];
      const bool last = k + 1 == count;
      const uint64_t end = last ? compressed : table.starts[k];
      const uint64_t at = k << table.shift;
      const uint64_t length = segmentLength(table.shift, k, size);
      if (end - from > UINT32_MAX) break;
      inflateReset(&stream);
      stream.next_in = const_cast<unsigned char*>(in + from);
      stream.avail_in = static_cast<uInt>(end - from);
      uint64_t written = 0;
      uint32_t segmentCrc = 0;
      volatile int status = Z_OK;
      if (sigsetjmp(mappedJump, 1) == 0) {
        mappedActive = 1;
        stream.next_out = chunk;
        stream.avail_out = kSegmentChunk;
        for (;;) {
          // Z_BLOCK stops between blocks, where data_type says so; the last
          // segment reads on to the stream's end.
          status = inflate(&stream, last ? Z_NO_FLUSH : Z_BLOCK);
          const bool more = status == Z_OK && (stream.avail_in > 0 || stream.avail_out == 0);
          // Written a whole chunk at a time: the workers' writes to the one
          // file wait for its lock, the more the smaller they are.
          const size_t produced = kSegmentChunk - stream.avail_out;
          if (stream.avail_out == 0 || !more) {
            if (produced > length - written ||
                pwrite(out, chunk, produced, static_cast<off_t>(at + written)) !=
                    static_cast<ssize_t>(produced)) {
              status = Z_ERRNO;
              break;
            }
            segmentCrc = libdeflate_crc32(segmentCrc, chunk, produced);
            written += produced;
            stream.next_out = chunk;
            stream.avail_out = kSegmentChunk;
          }
          if (!more) break;
        }
      } else {
        status = Z_ERRNO;
      }
      mappedActive = 0;
      // A segment but the last ends where its input does, between two
      // blocks on a byte boundary, the last block not begun (zlib's
      // data_type: 128 and no bits left); the last ends the stream. The
      // table is not signed: so held, each segment starts where the one
      // before it left a reader of the whole stream, and inflates to the
      // bytes that reader gives (a reference before its start fails).
      const bool whole =
          written == length && stream.avail_in == 0 &&
          (last ? status == Z_STREAM_END
                : (status == Z_OK || status == Z_BUF_ERROR) && stream.data_type == 128);
      if (!whole) break;
      results[k] = {segmentCrc, 1};
      countWork(context, length, false);
    }
    inflateEnd(&stream);
    free(chunk);
  });
  const bool started = !processes.pids.empty();
  bool whole = waitForWorkers(processes, true) && started;
  for (uint64_t k = 0; whole && k < count; ++k) {
    whole = results[k].inflated != 0;
    crc = k == 0 ? results[k].crc
                 : combineCrc32(crc, results[k].crc, segmentLength(table.shift, k, size));
  }
  unmapSharedMemory(results, bytes);
  return whole;
}

namespace {

// A signed entry's mapped stored bytes, hashed by a process of its own
// (which shares the mapping) while they are inflated: the run then costs
// the larger of the two, not their sum. A hash in leaves is shared out
// among several, each leaf's hash left in shared memory for the root. A
// thread would pull the C library's thread machinery into the static stub,
// some 100 KB.
struct MappedHash {
  const StoredDataHasher* start;
  const PlannedEntry* entry;
  const unsigned char* data;
  size_t size;
  bool matches = false;
  WorkerProcesses hasher;
  // A hash in leaves: each leaf's hash, and whether it was made.
  uint64_t leaves = 0;
  ContentHash* leafHashes = nullptr;
  uint8_t* leafMade = nullptr;
  size_t sharedBytes = 0;

  bool hashHere() {
    bool holds = false;
    if (sigsetjmp(mappedJump, 1) == 0) {
      mappedActive = 1;
      holds = isSignedData(start, *entry, data, size);
    }
    mappedActive = 0;
    return holds;
  }
  void hashLeaves(std::atomic<uint64_t>& next) {
    const uint8_t shift = start->leafShift;
    for (uint64_t k; (k = next++) < leaves && stopSignal() == 0;) {
      if (sigsetjmp(mappedJump, 1) != 0) break;
      mappedActive = 1;
      ContentHasher leaf;
      const uint64_t at = k << shift;
      leaf.add(data + at, static_cast<size_t>(std::min<uint64_t>(uint64_t{1} << shift, size - at)));
      leafHashes[k] = leaf.finish();
      mappedActive = 0;
      leafMade[k] = 1;
    }
    mappedActive = 0;
  }
  // Begins the hash; here and now when no process can be had, or none
  // would gain: in a walk worker, for data hashed whole (a process of its
  // own per such entry cost a signed big corpus 3 ms of 67).
  void begin(bool walkWorker) {
    if (start->leafShift == 0 && walkWorker) {
      matches = hashHere();
      return;
    }
    if (start->leafShift != 0) leaves = leafCount(size, start->leafShift);
    if (leaves > 1) {
      sharedBytes = leaves * (sizeof(ContentHash) + 1);
      void* shared = mapSharedMemory(sharedBytes);
      if (shared != nullptr) {
        leafHashes = static_cast<ContentHash*>(shared);
        leafMade = reinterpret_cast<uint8_t*>(leafHashes + leaves);
        const int workers =
            static_cast<int>(std::min<uint64_t>(leaves, static_cast<uint64_t>(kMaxWorkers)));
        hasher = startWorkers(workers, false,
                              [this](std::atomic<uint64_t>& next, int) { hashLeaves(next); });
        if (!hasher.pids.empty()) return;
        unmapSharedMemory(shared, sharedBytes);
        leafHashes = nullptr;
      }
    }
    hasher = startWorkers(1, true, [this](std::atomic<uint64_t>&, int report) {
      const char verdict = hashHere() ? 'y' : 'n';
      writeAll(report, &verdict, 1);
    });
    if (hasher.pids.empty()) matches = hashHere();
  }
  bool finish() {
    if (leafHashes != nullptr) {
      matches = waitForWorkers(hasher, false);
      for (uint64_t k = 0; matches && k < leaves; ++k) matches = leafMade[k] != 0;
      matches = matches && rootOfLeaves(leafHashes, leaves) == entry->signedEntry->hash;
      unmapSharedMemory(leafHashes, sharedBytes);
      leafHashes = nullptr;
      hasher = {};
      return matches;
    }
    if (hasher.pids.empty()) return matches;
    char verdict = 'n';
    ssize_t got;
    while ((got = read(hasher.reports[0], &verdict, 1)) < 0 && errno == EINTR) {
    }
    close(hasher.reports[0]);
    matches = waitForWorkers(hasher, false) && got == 1 && verdict == 'y';
    hasher = {};
    return matches;
  }
};

// A large entry as libdeflate inflates it in one call (a stored one: as it
// is copied), from the mapped archive copy straight into the mapped output
// file: file pages, no anonymous memory, and about twice zlib's speed. The space is allocated
// first, so that a full disk is a failed write here, never a bus error.
// 1 when the entry is written and its CRC-32 (and hash) hold; -1 after a
// failed allocation, `savedErrno` set; 0 when it is not for this way or
// failed, the output emptied again, for the streaming way to take it.
int unpackMapped(const PlannedEntry& entry, uint64_t dataOffset, UnpackContext& context, int out,
                 const StoredDataHasher* storedHash, const SegmentTable* segments,
                 int& savedErrno) {
  const uint64_t size = entry.data.size;
  const uint64_t compressed = entry.data.compressedSize;
  const bool stored = entry.data.method == 0;
  if ((!stored && entry.data.method != Z_DEFLATED) || size <= kWholeLimit || compressed == 0 ||
      (stored && compressed != size)) {
    return 0;
  }
  if (fallocate(out, 0, 0, static_cast<off_t>(size)) != 0) {
    savedErrno = errno;
    if (savedErrno == ENOSPC || savedErrno == EDQUOT || savedErrno == EFBIG) return -1;
    return 0;  // a file system without it: the streaming way
  }
  static const bool guarded = [] {
    struct sigaction action = {};
    action.sa_handler = onBusError;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, nullptr) != 0) return false;
    noteCaught(SIGBUS);
    return true;
  }();
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t skip = dataOffset % page;
  void* in = guarded ? mmap(nullptr, compressed + skip, PROT_READ, MAP_PRIVATE, context.fd,
                            static_cast<off_t>(dataOffset - skip))
                     : MAP_FAILED;
  void* to = in == MAP_FAILED ? MAP_FAILED
                              : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, out, 0);
  if (!stored && context.inflater == nullptr) context.inflater = libdeflate_alloc_decompressor();
  volatile bool done = false;
  const unsigned char* const data =
      in == MAP_FAILED ? nullptr : static_cast<const unsigned char*>(in) + skip;
  MappedHash hash = {storedHash, &entry, data, static_cast<size_t>(compressed), false, {}};
  if (to != MAP_FAILED && (stored || context.inflater != nullptr)) {
    madvise(in, compressed + skip, MADV_SEQUENTIAL);
    if (storedHash != nullptr) hash.begin(context.walkWorker);
    if (sigsetjmp(mappedJump, 1) == 0) {
      mappedActive = 1;
      size_t produced = 0;
      if (stored) {
        // In pieces, so that the progress line moves.
        constexpr uint64_t kPiece = 16 << 20;
        for (uint64_t at = 0; at < size; at += kPiece) {
          const uint64_t piece = std::min(kPiece, size - at);
          memcpy(static_cast<char*>(to) + at, data + at, piece);
          countWork(context, piece, false);
        }
        produced = size;
      }
      uint32_t crc = 0;
      if (!stored && segments != nullptr &&
          inflateSegments(*segments, data, compressed, out, size, context, crc)) {
        done = crc == entry.data.crc;
      } else {
        done = (stored || libdeflate_deflate_decompress(context.inflater, data, compressed, to,
                                                        size, &produced) == LIBDEFLATE_SUCCESS) &&
               produced == size && libdeflate_crc32(0, to, size) == entry.data.crc;
      }
    }
    mappedActive = 0;
    // The file keeps no bytes of a signed entry whose hash does not hold.
    if (storedHash != nullptr && !hash.finish()) done = false;
  }
  if (to != MAP_FAILED) munmap(to, size);
  if (in != MAP_FAILED) munmap(in, compressed + skip);
  if (!done && ftruncate(out, 0) != 0) {
    savedErrno = errno;
    return -1;
  }
  return done ? 1 : 0;
}

// The streaming way: zlib inflates the entry into `out`, chunk by chunk
// (zip/entry_data.h's readEntryData). 0, or the code that ends the walk;
// a CRC-32 mismatch is `crcResult`, which counts once the file is closed.
// `dataBad` is set when the archive's data is at fault (not the output).
int streamEntry(const std::string& name, const PlannedEntry& entry, int64_t dataAt,
                UnpackContext& context, int out, std::string& log, int& crcResult,
                StoredDataHasher* hasher, bool& dataBad) {
  int savedErrno = 0;
  const EntryDataResult read = readEntryData(
      context.fd, dataAt, entry.data, context.buffer, kBufferSize,
      [&](const char* data, size_t size) {
        if (writeAll(out, data, size)) {
          countWork(context, size, false);
          return true;
        }
        savedErrno = errno;
        return false;
      },
      hasher);
  dataBad = read.status == EntryDataStatus::kReadFailed ||
            read.status == EntryDataStatus::kWrongSize ||
            read.status == EntryDataStatus::kCrcMismatch;
  switch (read.status) {
    case EntryDataStatus::kOk:
      return 0;
    case EntryDataStatus::kStopped:
      return kEntryInterrupted;
    case EntryDataStatus::kSinkFailed:
      return logWriteFailure(log, savedErrno);
    case EntryDataStatus::kCrcMismatch:
      crcResult = read.code;
      return 0;
    case EntryDataStatus::kReadFailed:
    case EntryDataStatus::kWrongSize:
      log += dataFailureLine(name, entry, read);
      return dataFailureCode(read);
  }
  return kZipInternalError;
}

// The time and mode go on through the open file; a close that fails (a
// network file system's late write error) is a failed write. 0, or the
// code that ends the walk.
int finishOutput(const PlannedEntry& entry, int out, std::string& log) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = entryTime(entry.dosDate, entry.utcTime);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  futimens(out, times);
  // A mode word of 0 comes from a writer without Unix modes: keep the creation
  // mode. Set-user-ID and set-group-ID from an archive are never applied.
  unsigned mode = recordedMode(entry.externalAttributes);
  if (mode != 0) fchmod(out, mode & 01777);
  errno = 0;
  if (close(out) != 0) return logWriteFailure(log, errno);
  return 0;
}

}  // namespace

void countWork(UnpackContext& context, uint64_t bytes, bool entryDone) {
  if (context.counted == nullptr) return;
  const uint64_t total = context.counted->bytes += bytes;
  const uint64_t entries = context.counted->entries += entryDone ? 1 : 0;
  if (context.line != nullptr) showProgress(*context.line, total, entries);
}

int openEntry(const Plan& plan, const PlannedEntry& entry, UnpackContext& context, std::string& log,
              int64_t& dataAt) {
  std::string storedName;
  uint64_t dataOffset = 0;
  const LocalHeaderStatus status = openLocalEntry(
      context.fd, context.base, context.length, localEntryOf(plan, entry, storedName), dataOffset);
  if (status == LocalHeaderStatus::kNamedOtherwise) {
    appendFormatted(log, "error %s is named otherwise in its local header\n",
                    shownName(plan.nameOf(entry)).c_str());
  } else if (status == LocalHeaderStatus::kBad) {
    appendFormatted(log, "error %d with zipfile in unzOpenCurrentFilePassword\n", kZipBadFile);
  }
  dataAt = context.base + static_cast<int64_t>(dataOffset);
  return status == LocalHeaderStatus::kOk ? 0 : kZipBadFile;
}

std::string dataFailureLine(const std::string& name, const PlannedEntry& entry,
                            const EntryDataResult& read) {
  std::string line;
  switch (read.status) {
    case EntryDataStatus::kReadFailed:
      appendFormatted(line, "error %d with zipfile in unzReadCurrentFile\n", read.code);
      break;
    case EntryDataStatus::kWrongSize:
      appendFormatted(line, "error %s has %llu bytes where its record says %llu\n",
                      shownName(name).c_str(), static_cast<unsigned long long>(read.bytes),
                      static_cast<unsigned long long>(entry.data.size));
      break;
    case EntryDataStatus::kCrcMismatch:
      appendFormatted(line, "error %d with zipfile in unzCloseCurrentFile\n", read.code);
      break;
    default:
      break;
  }
  return line;
}

time_t entryTime(const DosTime& date) {
  // The year as mktime would get it: less 1900 only when greater than 1900.
  const int year = static_cast<int>(date.year > 1900 ? date.year : date.year + 1900);
  return localTimeToEpoch({year, static_cast<int>(date.month) + 1, static_cast<int>(date.day),
                           static_cast<int>(date.hour), static_cast<int>(date.minute),
                           static_cast<int>(date.second)});
}

namespace {

// The entry's output file, made as the walk makes it: -1 when it cannot be
// made, after its lines, `code` then what becomes of the walk: 0 it goes on,
// kEntryRefused a link stands on the path, kEntryNoRoom the file system is
// full (of files, too).
int openEntryOutput(const std::string& name, UnpackContext& context, std::string& log, int& code) {
  int openErrno = 0;
  const int out = openOutput(context, name, nameTail(name), log, openErrno);
  code = 0;
  if (out >= 0) return out;
  if (openErrno == ELOOP) {
    log = throughLinkRefusal(name, linkOnTheWay(context.cursor.root, name));
    code = kEntryRefused;
  } else if (openErrno == ENAMETOOLONG || openErrno == ENOSPC || openErrno == EDQUOT) {
    // A name the file system cannot take, or no room left: said always.
    appendFormatted(log, "error opening %s: %s\n", shownName(name).c_str(), strerror(openErrno));
    if (openErrno != ENAMETOOLONG) code = kEntryNoRoom;
  } else if (getenv("SFX_STUB_DEBUG") != nullptr) {
    appendFormatted(log, "error opening %s\n", shownName(name).c_str());
  }
  return out;
}

// The entry's data into `out`, whichever way suits it: whole in memory,
// mapped, or streamed. 0, or the code that ends the walk after its line;
// `crcResult` as streamEntry's. `checked` says the whole or mapped way
// held the data to its CRC-32 and hash; `dataBad` that the archive's data
// is at fault.
int writeEntryData(const Plan& plan, const PlannedEntry& entry, int64_t dataAt,
                   UnpackContext& context, int out, std::string& log, int& crcResult,
                   StoredDataHasher* hasher, bool& checked, bool& dataBad) {
  const std::string name = plan.nameOf(entry);
  const uint64_t dataOffset = static_cast<uint64_t>(dataAt);
  const unsigned char* whole = nullptr;
  checked = unpackWhole(entry, dataOffset, context, whole, hasher);
  if (checked) {
    if (!writeAll(out, reinterpret_cast<const char*>(whole), entry.data.size)) {
      return logWriteFailure(log, errno);
    }
    countWork(context, entry.data.size, false);
    return 0;
  }
  int mapErrno = 0;
  const int mapped =
      unpackMapped(entry, dataOffset, context, out, hasher,
                   entry.segments >= 0 ? &plan.segmentTables[entry.segments] : nullptr, mapErrno);
  if (mapped != 0) {
    if (mapped > 0 && entry.data.method != kMethodStored) {
      countWork(context, entry.data.size, false);
    }
    checked = mapped > 0;
    if (mapped > 0) return 0;
    return logWriteFailure(log, mapErrno);
  }
  return streamEntry(name, entry, dataAt, context, out, log, crcResult, hasher, dataBad);
}

int unpackCounted(const Plan& plan, const PlannedEntry& entry, UnpackContext& context,
                  std::string& log, bool& failed) {
  const std::string name = plan.nameOf(entry);
  if (entry.nameTooLong) {
    CentralRecord record;
    record.name = name;
    log = "error " + entryProblemLine(record, EntryProblem::kNameTooLong) + "\n";
    failed = true;
    return 0;
  }
  if (entry.link) return 0;  // made after every other entry (makeLinks)
  if (entry.directory) {
    // Its failure is silent, as a directory entry's always was; but never
    // through a link.
    if (makeDirectoryBelow(context.cursor, name, 0775) != ELOOP) return 0;
    log = throughLinkRefusal(name, linkOnTheWay(context.cursor.root, name));
    failed = true;
    return kEntryRefused;
  }
  int64_t dataAt = 0;
  int result = openEntry(plan, entry, context, log, dataAt);
  failed = result != 0;
  if (failed) return result;
  int code = 0;
  const int out = openEntryOutput(name, context, log, code);
  failed = out < 0;
  if (failed) return code;

  int crcResult = 0;
  // A signed entry's stored data is hashed as it is read to be inflated,
  // whichever way.
  std::optional<StoredDataHasher> hasher;
  if (entry.signedEntry != nullptr) hasher.emplace(entry.signedEntry->leafShift);
  bool checked = false, dataBad = false;
  result = writeEntryData(plan, entry, dataAt, context, out, log, crcResult,
                          hasher ? &*hasher : nullptr, checked, dataBad);
  // Damage or tampering, one clear line either way: whatever CRC-32 or
  // inflation said, the content is not what was signed.
  if (hasher && !checked &&
      (dataBad || (result == 0 && hasher->finish() != entry.signedEntry->hash))) {
    close(out);
    log = "Entry '" + shownName(name) + "' differs from " + manifestNameOf(plan.signer) +
          (plan.signer.empty() ? ": its content is not the content it records\n"
                               : ": its content is not the signed content\n");
    failed = true;
    return kEntryRefused;
  }
  failed = result != 0;
  if (failed) {
    close(out);
    return result;
  }
  result = finishOutput(entry, out, log);
  failed = result != 0;
  if (failed) return result;
  // A CRC-32 mismatch counts once the file is whole, with its time and mode.
  if (crcResult != 0) {
    EntryDataResult read;
    read.status = EntryDataStatus::kCrcMismatch;
    read.code = crcResult;
    log += dataFailureLine(name, entry, read);
    failed = true;
  }
  return crcResult;
}

}  // namespace

int unpackEntry(const Plan& plan, const PlannedEntry& entry, UnpackContext& context,
                std::string& log, bool& failed) {
  const int result = unpackCounted(plan, entry, context, log, failed);
  if (!entry.link) countWork(context, 0, true);  // a link counts once made
  return result;
}

ExtractResult unpackInOrder(const Plan& plan, UnpackContext& context, bool failed) {
  std::string log;
  for (const PlannedEntry& entry : plan.entries) {
    if (stopSignal() != 0) return ExtractResult::kInterrupted;
    bool entryFailed = false;
    log.clear();
    int result = unpackEntry(plan, entry, context, log, entryFailed);
    if (result == kEntryRefused) {
      printError("%s", log.c_str());
      return ExtractResult::kRefused;
    }
    printLines(log);
    if (result == kEntryInterrupted) return ExtractResult::kInterrupted;
    failed = failed || entryFailed;
    if (result != 0) return failedWalk(result);
  }
  return endWithLinks(plan, context, failed);
}
