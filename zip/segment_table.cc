#include "zip/segment_table.h"

#include "zip/zip_format.h"

namespace {

constexpr uint8_t kForm = 1;
// Segments smaller than a MiB gain nothing; larger than a TiB, no file has.
constexpr uint8_t kSmallestShift = 20, kLargestShift = 40;

// Polynomials over GF(2) in CRC-32's reflected form (x^0 the top bit):
// a times b modulo the CRC's polynomial.
uint32_t multiplyModulo(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
    if ((a & bit) != 0) product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ 0xedb88320u : b >> 1;
  }
  return product;
}

}  // namespace

uint32_t combineCrc32(uint32_t first, uint32_t second, uint64_t secondLength) {
  // first times x^(8 * secondLength): squarings of x^8 for the length's bits.
  uint32_t power = 1u << 23;  // x^8
  uint32_t shift = 1u << 31;  // x^0
  for (uint64_t n = secondLength; n != 0; n >>= 1) {
    if ((n & 1) != 0) shift = multiplyModulo(shift, power);
    power = multiplyModulo(power, power);
  }
  return multiplyModulo(shift, first) ^ second;
}

std::string segmentTableField(const SegmentTable& table) {
  const size_t size = 2 + 8 * table.starts.size();
  std::string field;
  field += static_cast<char>(kSegmentTableId & 0xff);
  field += static_cast<char>(kSegmentTableId >> 8);
  field += static_cast<char>(size & 0xff);
  field += static_cast<char>(size >> 8);
  field += static_cast<char>(kForm);
  field += static_cast<char>(table.shift);
  for (uint64_t start : table.starts) {
    for (int i = 0; i < 8; ++i) field += static_cast<char>(start >> (8 * i));
  }
  return field;
}

bool readSegmentTable(const unsigned char* extra, size_t length, uint64_t size,
                      uint64_t compressedSize, SegmentTable& table) {
  size_t at = 0, fieldSize = 0;
  if (!findExtraField(extra, length, kSegmentTableId, at, fieldSize)) return false;
  const unsigned char* data = extra + at;
  if (fieldSize < 2 || data[0] != kForm || data[1] < kSmallestShift || data[1] > kLargestShift) {
    return false;
  }
  const uint8_t shift = data[1];
  const uint64_t count = segmentCount(size, shift);
  if (fieldSize != 2 + 8 * (count - 1)) return false;
  table.shift = shift;
  table.starts.resize(static_cast<size_t>(count - 1));
  uint64_t previous = 0;
  for (size_t i = 0; i < table.starts.size(); ++i) {
    const uint64_t start = littleEndian(data + 2 + 8 * i, 8);
    if (start <= previous || start >= compressedSize) return false;
    table.starts[i] = previous = start;
  }
  return true;
}
