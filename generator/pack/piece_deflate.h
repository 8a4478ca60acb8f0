// One large file deflated on several threads, as a well-known parallel
// gzip does it: the file in pieces, each deflated with the 32 KiB before
// it as its dictionary and ended on a byte boundary, the pieces joined
// into one raw deflate stream that any zip reader inflates, and their
// CRC-32s combined. The bytes are the same whatever the threads.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// Each piece's deflated bytes, in the file's order.
using PieceSink = std::function<bool(const unsigned char* data, size_t size)>;

struct PieceDeflate {
  uint64_t size = 0;  // read from the file
  uint32_t crc = 0;
  uint64_t deflatedSize = 0;
  // Where each restart after the first piece begins in the deflated bytes.
  std::vector<uint64_t> restarts;
  int readErrno = 0;        // the file could not be read (0: it was; kShrank)
  bool sinkFailed = false;  // `sink` said no
};

// readErrno for a file that ended before the size it was listed with.
inline constexpr int kShrank = -1;

// Pieces of this size: small enough that 15 threads share a 100 MB file
// evenly, large enough that the empty block that ends each costs nothing.
inline constexpr uint64_t kPieceSize = 1 << 20;

// Deflates `size` bytes of `fd` at zlib's `level` (1-9) on `threads`
// threads (the calling one alone for 0 or 1), handing each piece to `sink`
// in order as soon as it and those before it are done. With
// `restartEvery`, every piece whose index it divides is a restart: deflated
// without a dictionary, so that the stream from there inflates alone
// (zip/segment_table.h).
PieceDeflate deflateInPieces(int fd, uint64_t size, int level, int threads, const PieceSink& sink,
                             uint64_t restartEvery = 0);
