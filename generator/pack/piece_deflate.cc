/*
 * Compresses one file as a row of separately deflated pieces that join into a single raw stream.
 * Workers claim piece indexes in order under the lock and deflate outside it, while the calling
 * thread passes the results to the sink strictly by index and combines their checksums. `next`,
 * `written`, `stop` and each piece's `done` are shared under that lock, and one condition variable
 * announces every change. Without workers the calling thread deflates each piece just before
 * handing it over.
 */
#include "generator/pack/piece_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fd_io.h"

namespace {

constexpr uint64_t kDictionarySize = 32 * 1024;

// Index 0 counts as a restart too when restarts are on; the zero test comes first to keep the
// remainder from dividing by zero.
bool isRestart(uint64_t index, uint64_t restartEvery) {
  return restartEvery > 0 && index % restartEvery == 0;
}

struct Piece {
  std::vector<unsigned char> data;
  uint32_t crc = 0;
  uint64_t length = 0;
  int readErrno = 0;
  bool done = false;
};

// Piece `index`: its bytes read with the dictionary before them (none at a
// restart), deflated,
// and for all but the last ended with an empty stored block on a byte
// boundary (Z_SYNC_FLUSH), so that the next piece's bytes may follow.
void deflatePiece(int fd, uint64_t size, int level, uint64_t restartEvery, uint64_t index,
                  Piece& piece) {
  const uint64_t start = index * kPieceSize;
  // For a file of 2.5 MiB, piece 2 starts at 2 MiB and is 0.5 MiB long.
  const uint64_t length = std::min(kPieceSize, size - start);
  // A segment's first piece owes nothing to the bytes before it.
  const uint64_t before = isRestart(index, restartEvery) ? 0 : std::min(start, kDictionarySize);
  std::vector<unsigned char> input(before + length);
  const int64_t got =
      readAt(fd, reinterpret_cast<char*>(input.data()), static_cast<int64_t>(input.size()),
             static_cast<int64_t>(start - before));
  if (got != static_cast<int64_t>(input.size())) {
    // A short read without an error means that the file ended early.
    piece.readErrno = got < 0 ? errno : kShrank;
    return;
  }
  const bool last = start + length == size;
  // Negative window bits give raw deflate with no header or trailer, without which the pieces
  // could not simply be joined.
  z_stream stream = {};
  deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (before > 0) deflateSetDictionary(&stream, input.data(), static_cast<uInt>(before));
  piece.data.resize(deflateBound(&stream, length) + 16);
  stream.next_in = input.data() + before;
  stream.avail_in = static_cast<uInt>(length);
  stream.next_out = piece.data.data();
  stream.avail_out = static_cast<uInt>(piece.data.size());
  deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
  piece.data.resize(stream.total_out);
  deflateEnd(&stream);
  // The dictionary bytes are left out, as the piece before has already counted them.
  piece.crc = static_cast<uint32_t>(crc32(0, input.data() + before, static_cast<uInt>(length)));
  piece.length = length;
}

}  // namespace

PieceDeflate deflateInPieces(int fd, uint64_t size, int level, int threads, const PieceSink& sink,
                             uint64_t restartEvery) {
  // An empty file still gets one piece, which is then the last one and yields a valid empty
  // stream.
  const uint64_t count = std::max<uint64_t>(1, (size + kPieceSize - 1) / kPieceSize);
  // The pieces may run this far ahead of the one being written.
  const uint64_t window = static_cast<uint64_t>(std::max(threads, 1)) * 2 + 2;
  std::vector<Piece> pieces(count);
  std::mutex lock;
  std::condition_variable changed;
  uint64_t next = 0, written = 0;
  bool stop = false;
  auto work = [&] {
    for (;;) {
      uint64_t index;
      {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return stop || next >= count || next < written + window; });
        if (stop || next >= count) return;
        index = next++;
      }
      // No lock is needed: the index belongs to this worker alone, and the calling thread looks at
      // the piece only after `done` is set under the lock.
      deflatePiece(fd, size, level, restartEvery, index, pieces[index]);
      {
        std::lock_guard<std::mutex> hold(lock);
        pieces[index].done = true;
      }
      changed.notify_all();
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; threads > 1 && i < threads; ++i) workers.emplace_back(work);

  PieceDeflate result;
  for (uint64_t i = 0; i < count && result.readErrno == 0 && !result.sinkFailed; ++i) {
    Piece& piece = pieces[i];
    if (workers.empty()) {
      deflatePiece(fd, size, level, restartEvery, i, piece);
    } else {
      std::unique_lock<std::mutex> hold(lock);
      changed.wait(hold, [&] { return piece.done; });
    }
    if (i > 0 && isRestart(i, restartEvery)) {
      // Taken before this piece's bytes are added, so it is the offset at which the piece begins.
      result.restarts.push_back(result.deflatedSize);
    }
    if (piece.readErrno != 0) {
      result.readErrno = piece.readErrno;
    } else if (!sink(piece.data.data(), piece.data.size())) {
      result.sinkFailed = true;
    } else {
      result.crc = i == 0 ? piece.crc
                          : static_cast<uint32_t>(crc32_combine(
                                result.crc, piece.crc, static_cast<z_off_t>(piece.length)));
      result.size += piece.length;
      result.deflatedSize += piece.data.size();
    }
    {
      std::lock_guard<std::mutex> hold(lock);
      std::vector<unsigned char>().swap(piece.data);
      // Moves the window on, which may release workers waiting to claim a piece.
      written = i + 1;
      if (result.readErrno != 0 || result.sinkFailed) stop = true;
    }
    changed.notify_all();
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    stop = true;
  }
  changed.notify_all();
  // The workers use this function's locals by reference, so all must have ended before it returns,
  // on failure as well.
  for (std::thread& worker : workers) worker.join();
  return result;
}
