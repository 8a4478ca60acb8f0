/*
 * Hashes stored data as one run of bytes or as a tree, whose root is the hash of its leaves'
 * hashes in order. Feeding bytes in a stream and joining leaf hashes computed apart must agree on
 * where leaves end and on empty data, or their roots differ. File ranges are read in buffer-sized
 * chunks and hashed plainly.
 */
#include "base/content_hash.h"

#include <algorithm>
#include <cerrno>

#include "base/fd_io.h"

bool hashFileRange(int fd, uint64_t offset, uint64_t length, char* buffer, size_t bufferSize,
                   ContentHash& hash) {
  ContentHasher hasher;
  for (uint64_t at = 0; at < length;) {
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

void StoredDataHasher::add(const void* data, size_t size) {
  if (leafShift == 0) {
    bytes.add(data, size);
    return;
  }
  const auto* at = static_cast<const unsigned char*>(data);
  const uint64_t leafSize = uint64_t{1} << leafShift;
  while (size > 0) {
    // A part never crosses a leaf's end: at shift 12, 5000 bytes go in as 4096, which closes a
    // leaf, then 904.
    const size_t part = static_cast<size_t>(std::min<uint64_t>(size, leafSize - inLeaf));
    bytes.add(at, part);
    at += part;
    size -= part;
    inLeaf += part;
    if (inLeaf == leafSize) {
      const ContentHash leaf = bytes.finish();
      leaves.add(leaf.data(), leaf.size());
      bytes = ContentHasher();
      inLeaf = 0;
      ++wholeLeaves;
    }
  }
}

ContentHash StoredDataHasher::finish() {
  if (leafShift == 0) return bytes.finish();
  // The last leaf when it is short, or the one empty leaf of no data.
  if (inLeaf > 0 || wholeLeaves == 0) {
    const ContentHash leaf = bytes.finish();
    leaves.add(leaf.data(), leaf.size());
  }
  return leaves.finish();
}

uint64_t leafCount(uint64_t size, uint8_t leafShift) {
  // Subtracting one first keeps an exactly full last leaf from adding another: at shift 12, 4096
  // bytes give 1 and 4097 give 2.
  return size == 0 ? 1 : ((size - 1) >> leafShift) + 1;
}

ContentHash rootOfLeaves(const ContentHash* leaves, size_t count) {
  ContentHasher root;
  for (size_t i = 0; i < count; ++i) root.add(leaves[i].data(), leaves[i].size());
  return root.finish();
}
