/*
 * Checks the CRC-32 combination against zlib's own, and the segment table's reader against fields
 * the writer makes. The reader's cases start from one good field and change its bytes, the entry's
 * sizes or the fields around it. Most changes leave the rest of the field consistent, so that one
 * particular check has to refuse it.
 */
#include "zip/segment_table.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

TEST(CombineCrc32, AsZlibCombinesThem) {
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 11);
  const auto* bytes = reinterpret_cast<const Bytef*>(data.data());
  // The ends matter too: with an empty second piece the length loop never runs and the first
  // CRC-32 comes back unchanged; with an empty first piece the second does.
  for (size_t split :
       {size_t{0}, size_t{1}, size_t{7}, size_t{4096}, size_t{123457}, data.size()}) {
    const uint32_t first = static_cast<uint32_t>(crc32(0, bytes, static_cast<uInt>(split)));
    const uint32_t second =
        static_cast<uint32_t>(crc32(0, bytes + split, static_cast<uInt>(data.size() - split)));
    EXPECT_EQ(combineCrc32(first, second, data.size() - split),
              static_cast<uint32_t>(crc32(0, bytes, static_cast<uInt>(data.size()))))
        << split;
  }
  // Lengths no buffer here holds: as zlib's.
  for (uint64_t length : {uint64_t{1} << 32, (uint64_t{5} << 30) + 3}) {
    // Both lengths need more than 32 bits: cut to 32, the first would be 0 and shift nothing.
    EXPECT_EQ(combineCrc32(0x12345678, 0x9abcdef0, length),
              static_cast<uint32_t>(
                  crc32_combine64(0x12345678, 0x9abcdef0, static_cast<z_off64_t>(length))));
  }
}

namespace {

std::string field(uint16_t id, const std::string& data) {
  std::string out;
  out += static_cast<char>(id & 0xff);
  out += static_cast<char>(id >> 8);
  out += static_cast<char>(data.size() & 0xff);
  out += static_cast<char>(data.size() >> 8);
  return out + data;
}

}  // namespace

TEST(SegmentTable, ReadsWhatFitsTheEntry) {
  constexpr uint64_t kMiB = 1 << 20;
  const SegmentTable three = {20, {1000, 2500}};
  const std::string good = segmentTableField(three);
  std::string tooFew = good, badForm = good, backwards = good;
  tooFew.resize(tooFew.size() - 8);
  // The size is lowered to 10 to match, or the field would run past the end and be refused before
  // its starts are counted.
  tooFew[2] = static_cast<char>(tooFew.size() - 4);
  badForm[4] = 2;
  backwards[6 + 8] = static_cast<char>(0xe8 - 1);  // the second start: 999 (0x3e7)
  backwards[6 + 9] = 0x03;
  // Sizes sit at the segment bounds: 3 MiB - 1 still makes three segments, 3 MiB + 1 makes four. A
  // start equal to the stored size, 2500, is already outside. Shift 19 comes with the five starts
  // its six segments need, so only the shift is wrong.
  const struct {
    const char* what;
    std::string extra;
    uint64_t size, compressed;
    bool read;
  } kCases[] = {
      {"three segments", good, 3 * kMiB, 4000, true},
      {"after another field", field(0x5455, "\x01\x02\x03\x04\x05") + good, 3 * kMiB - 1, 4000,
       true},
      {"a file of two segments for three starts", good, 2 * kMiB, 4000, false},
      {"a file of four segments", good, 3 * kMiB + 1, 4000, false},
      {"too few starts", tooFew, 3 * kMiB, 4000, false},
      {"a start past the stored data", good, 3 * kMiB, 2500, false},
      {"starts out of order", backwards, 3 * kMiB, 4000, false},
      {"another form", badForm, 3 * kMiB, 4000, false},
      {"segments below a MiB", segmentTableField({19, {1000, 2500, 3000, 3500, 3600}}), 3 * kMiB,
       4000, false},
      {"a first start of 0", segmentTableField({20, {0, 2500}}), 3 * kMiB, 4000, false},
      {"a field cut short", good.substr(0, good.size() - 1), 3 * kMiB, 4000, false},
      {"no table", field(0x5455, "\x01\x02\x03\x04\x05"), 3 * kMiB, 4000, false},
      {"one segment, no starts", segmentTableField({22, {}}), 3 * kMiB, 4000, true},
  };
  for (const auto& c : kCases) {
    // Fresh for each case, since a refused read may leave it partly filled.
    SegmentTable table;
    EXPECT_EQ(readSegmentTable(reinterpret_cast<const unsigned char*>(c.extra.data()),
                               c.extra.size(), c.size, c.compressed, table),
              c.read)
        << c.what;
    // The size test passes over the case behind another field, whose shift is 20 though its bytes
    // differ from the good field's.
    if (c.read && c.size == 3 * kMiB) {
      EXPECT_EQ(table.shift, c.extra == good ? 20 : 22) << c.what;
    }
  }
  SegmentTable read;
  ASSERT_TRUE(readSegmentTable(reinterpret_cast<const unsigned char*>(good.data()), good.size(),
                               3 * kMiB, 4000, read));
  EXPECT_EQ(read.starts, three.starts);
}
