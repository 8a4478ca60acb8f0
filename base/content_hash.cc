/*
 * Hashes a byte range of a file in buffer-sized pieces through one hasher; the caller's hash is
 * assigned only after the whole range has been read.
 */
#include "base/content_hash.h"

#include <algorithm>
#include <cerrno>

#include "base/fd_io.h"

bool hashFileRange(int fd, uint64_t offset, uint64_t length, char* buffer, size_t bufferSize,
                   ContentHash& hash) {
  ContentHasher hasher;
  for (uint64_t at = 0; at < length;) {
    // Length 10 with a 4-byte buffer gives chunks of 4, 4 and 2.
    const int64_t chunk = static_cast<int64_t>(std::min<uint64_t>(bufferSize, length - at));
    if (readAt(fd, buffer, chunk, static_cast<int64_t>(offset + at)) != chunk) {
      if (errno == 0) errno = EIO;  // the file ends early
      return false;
    }
    hasher.add(buffer, static_cast<size_t>(chunk));
    at += static_cast<uint64_t>(chunk);
  }
  hash = hasher.finish();
  return true;
}
