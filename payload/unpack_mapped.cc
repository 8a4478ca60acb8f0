#include "payload/unpack_mapped.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/fd_io.h"
#include "base/report.h"
#include "base/signals.h"
#include "base/worker_processes.h"

namespace {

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
      // Read after a bus error's jump back: kept in memory, not a register.
      const volatile uint64_t length = segmentLength(table.shift, k, size);
      if (end - from > UINT32_MAX) break;
      inflateReset(&stream);
      stream.next_in = const_cast<unsigned char*>(in + from);
      stream.avail_in = static_cast<uInt>(end - from);
      volatile uint64_t written = 0;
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
            written = written + produced;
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

}  // namespace

namespace {

// A stored entry's bytes read from the archive and written out a buffer at
// a time, its CRC-32 taken from the bytes as they are written. Measured on
// ext4 for 1 GiB: 0.72 s, against 0.95 s (swinging by 0.2 s) through a
// mapping and 0.92 s by copy_file_range. False after a failed read or write
// (`savedErrno`; 0 when the archive ends early) or on a stopping signal.
bool writeStored(UnpackContext& context, uint64_t dataOffset, uint64_t size, int out, uint32_t& crc,
                 int& savedErrno) {
  crc = 0;
  for (uint64_t at = 0; at < size;) {
    if (stopSignal() != 0) return false;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kScratchSize, size - at));
    const ssize_t got =
        pread(context.fd, context.buffer, want, static_cast<off_t>(dataOffset + at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      savedErrno = got < 0 ? errno : 0;
      return false;
    }
    if (!writeAll(out, context.buffer, static_cast<size_t>(got))) {
      savedErrno = errno;
      return false;
    }
    crc = libdeflate_crc32(crc, context.buffer, static_cast<size_t>(got));
    countWork(context, static_cast<uint64_t>(got), false);
    at += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

// A large entry from the archive copy: a stored one read and written; a
// deflated one with a segment table inflated by several processes, each
// writing its own part; any other as libdeflate inflates it in one call,
// from the mapped copy into a mapping of the output file. Writes wherever
// they will do: ext4 fills each page of a mapped file with zeros as it is
// first touched (1 GiB: 0.58 s, one run in four 2.7 s). The one-call way
// keeps its mapping, as libdeflate needs the whole output at once and zlib's
// stream takes 1.44 s every time. The space is allocated first, so that a
// full disk is a failed write here, never a bus error. Written, when the
// entry is and its CRC-32 (and hash) hold; failed after a failed allocation
// or write, `savedErrno` set; else the output emptied again, for the
// streaming way to take it.
MappedWay unpackMapped(const PlannedEntry& entry, uint64_t dataOffset, UnpackContext& context,
                       int out, const StoredDataHasher* storedHash, const SegmentTable* segments,
                       int& savedErrno) {
  const uint64_t size = entry.data.size;
  const uint64_t compressed = entry.data.compressedSize;
  const bool stored = entry.data.method == 0;
  if ((!stored && entry.data.method != Z_DEFLATED) || size <= kWholeLimit || compressed == 0 ||
      (stored && compressed != size)) {
    return MappedWay::kStreamInstead;
  }
  if (fallocate(out, 0, 0, static_cast<off_t>(size)) != 0) {
    savedErrno = errno;
    if (savedErrno == ENOSPC || savedErrno == EDQUOT || savedErrno == EFBIG) {
      return MappedWay::kFailed;
    }
    return MappedWay::kStreamInstead;  // a file system without it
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
  if (!stored && context.inflater == nullptr) context.inflater = libdeflate_alloc_decompressor();
  // Read after a bus error's jump back: kept in memory, not a register.
  void* volatile to = MAP_FAILED;
  volatile bool done = false;
  volatile bool writeFailed = false;
  const unsigned char* const data =
      in == MAP_FAILED ? nullptr : static_cast<const unsigned char*>(in) + skip;
  MappedHash hash = {storedHash, &entry, data, static_cast<size_t>(compressed), false, {}};
  if (in != MAP_FAILED && (stored ? context.buffer != nullptr : context.inflater != nullptr)) {
    madvise(in, compressed + skip, MADV_SEQUENTIAL);
    if (storedHash != nullptr) hash.begin(context.walkWorker);
    if (sigsetjmp(mappedJump, 1) == 0) {
      mappedActive = 1;
      uint32_t crc = 0;
      if (stored) {
        writeFailed = !writeStored(context, dataOffset, size, out, crc, savedErrno);
        done = !writeFailed && crc == entry.data.crc;
      } else if (segments != nullptr &&
                 inflateSegments(*segments, data, compressed, out, size, context, crc)) {
        done = crc == entry.data.crc;
      } else {
        to = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, out, 0);
        size_t produced = 0;
        done = to != MAP_FAILED &&
               libdeflate_deflate_decompress(context.inflater, data, compressed, to, size,
                                             &produced) == LIBDEFLATE_SUCCESS &&
               produced == size && libdeflate_crc32(0, to, size) == entry.data.crc;
      }
    }
    mappedActive = 0;
    // The file keeps no bytes of a signed entry whose hash does not hold.
    if (storedHash != nullptr && !hash.finish()) done = false;
  }
  if (to != MAP_FAILED) munmap(to, size);
  if (in != MAP_FAILED) munmap(in, compressed + skip);
  // Emptied for the streaming way, which writes from the start.
  if (!done && (ftruncate(out, 0) != 0 || lseek(out, 0, SEEK_SET) != 0)) {
    savedErrno = errno;
    return MappedWay::kFailed;
  }
  if (writeFailed && (savedErrno == ENOSPC || savedErrno == EDQUOT || savedErrno == EFBIG)) {
    return MappedWay::kFailed;
  }
  return done ? MappedWay::kWritten : MappedWay::kStreamInstead;
}
