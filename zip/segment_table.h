// A large file's deflate stream cut into segments that inflate apart, so
// that a reader may inflate them at once: the generator deflates the first
// piece of each segment without the bytes before it as its dictionary, ends
// every piece on a byte boundary (an empty stored block), and records where
// each segment begins in a field of the entry's central record. To any
// other reader the stream is one stream and the field one it passes over.
//
// The field: ID kSegmentTableId, then its form (1), the segment size as a
// power of two, and for each segment after the first the offset where it
// begins in the entry's stored data, 8 bytes each, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint16_t kSegmentTableId = 0x7a71;

struct SegmentTable {
  uint8_t shift = 0;             // each segment is 1 << shift bytes of the file, the last the rest
  std::vector<uint64_t> starts;  // where segments 1, 2, ... begin in the stored data
};

// How many segments of 1 << shift bytes a file of `size` bytes has.
inline uint64_t segmentCount(uint64_t size, uint8_t shift) {
  return size == 0 ? 1 : ((size - 1) >> shift) + 1;
}

// How many bytes of a file of `size` bytes segment `k` holds.
inline uint64_t segmentLength(uint8_t shift, uint64_t k, uint64_t size) {
  const uint64_t at = k << shift;
  return size - at < (uint64_t{1} << shift) ? size - at : uint64_t{1} << shift;
}

// The whole field, its ID and size first.
std::string segmentTableField(const SegmentTable& table);

// The table that the extra fields `extra` hold for an entry of these sizes:
// false when they hold none, or one that does not fit the entry (its
// segments out of order, outside the stored data, too few or too many).
bool readSegmentTable(const unsigned char* extra, size_t length, uint64_t size,
                      uint64_t compressedSize, SegmentTable& table);

// The CRC-32 of two pieces of data one after the other, from theirs and the
// second one's length (zlib's crc32_combine, which the stub does not link:
// its CRC-32 is libdeflate's).
uint32_t combineCrc32(uint32_t first, uint32_t second, uint64_t secondLength);
