#include "payload/unpack_mapped.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tests/test_support.h"
#include "tests/zip_builder.h"

namespace {

constexpr uint8_t kShift = 20;  // segments of a MiB
constexpr size_t kSegment = size_t{1} << kShift;

// Text that repeats within a segment and across them.
std::string sample(size_t size) {
  std::string text;
  for (uint32_t i = 0; text.size() < size; ++i) {
    text +=
        "row " + std::to_string(i % 3000) + " " + std::to_string((i * 2654435761u) >> 22) + "\n";
  }
  text.resize(size);
  return text;
}

struct Deflated {
  std::string bytes;
  SegmentTable table;
};

// The way the generator deflates: each segment a raw stream of its own, all
// but the last ended on a byte boundary. `primed` gives segment `primed` the
// 32 KiB before it as its dictionary, so that it inflates only after them;
// `finishedEarly` ends the whole stream with that segment.
Deflated deflateSegments(const std::string& data, int primed = -1, int finishedEarly = -1) {
  Deflated out;
  out.table.shift = kShift;
  const int count = static_cast<int>((data.size() + kSegment - 1) / kSegment);
  for (int k = 0; k < count; ++k) {
    if (k > 0) out.table.starts.push_back(out.bytes.size());
    const size_t at = static_cast<size_t>(k) * kSegment;
    out.bytes += rawDeflate(data.substr(at, kSegment),
                            k + 1 == count || k == finishedEarly ? Z_FINISH : Z_SYNC_FLUSH,
                            k == primed ? data.data() + at - 32768 : nullptr);
  }
  return out;
}

}  // namespace

// A start inside a block: the first segment's bytes end within a stored
// block (its first 30,000 bytes make up the segment's MiB), and the rest of
// that block's data is a stream of its own, the second segment's bytes. A
// reader of the whole stream gives the stored bytes; the segments would
// give others. Refused, though each segment gives its length.
TEST(InflateSegments, AStartInsideABlockIsRefused) {
  const std::string head = sample(kSegment - 30000), tail = sample(12345);
  const std::string tailStream = rawDeflate(tail, Z_FINISH);
  std::string bytes = rawDeflate(head, Z_SYNC_FLUSH);
  const uint16_t stored = static_cast<uint16_t>(30000 + tailStream.size());
  bytes += '\0';  // a stored block, not the last
  bytes += static_cast<char>(stored & 0xff);
  bytes += static_cast<char>(stored >> 8);
  bytes += static_cast<char>(~stored & 0xff);
  bytes += static_cast<char>((~stored >> 8) & 0xff);
  bytes += std::string(30000, 'f');
  const SegmentTable table = {kShift, {bytes.size()}};
  bytes += tailStream;
  ScopedTempDir temp;
  const int out = open((temp / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  UnpackContext context(-1);
  uint32_t crc = 0;
  EXPECT_FALSE(inflateSegments(table, reinterpret_cast<const unsigned char*>(bytes.data()),
                               bytes.size(), out, kSegment + tail.size(), context, crc));
  close(out);
}

// Each segment inflates on a worker of its own into its place; a table or
// stream that does not hold is refused, never a file of other bytes.
TEST(InflateSegments, EachInItsPlaceOrRefused) {
  ScopedTempDir temp;
  const std::string data = sample(5 * kSegment + 12345);
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  const Deflated sound = deflateSegments(data);
  Deflated shifted = sound, damaged = sound;
  shifted.table.starts[2] += 1;
  damaged.bytes[sound.table.starts[3] + 1000] ^= 0x40;
  const struct {
    const char* what;
    Deflated deflated;
    bool holds;
  } kCases[] = {
      {"sound", sound, true},
      {"a start a byte off", shifted, false},
      {"a segment that needs the bytes before it", deflateSegments(data, 3), false},
      {"the stream ended in the third segment", deflateSegments(data, -1, 2), false},
      {"a damaged byte", damaged, false},
  };
  for (const auto& c : kCases) {
    const std::string path = temp / "out";
    const int out = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    UnpackContext context(-1);
    uint32_t got = 0;
    const bool inflated = inflateSegments(
        c.deflated.table, reinterpret_cast<const unsigned char*>(c.deflated.bytes.data()),
        c.deflated.bytes.size(), out, data.size(), context, got);
    close(out);
    EXPECT_EQ(inflated && got == crc, c.holds) << c.what;
    if (c.holds) {
      EXPECT_TRUE(readFile(path) == data) << c.what;
    }
  }
}
