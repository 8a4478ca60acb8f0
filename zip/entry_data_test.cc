/*
 * Tests the reading of entry data against archives on disk: fixtures, archives the zip tool makes,
 * and archives built byte by byte with one chosen fault. readAll keeps the order the reading
 * needs, central records first, then an entry's local header, then its data at the offset that
 * header gave, and keeps the result of each stage for the tests to compare. The local header test
 * calls openLocalEntry itself, over windows of several lengths. Statuses are compared exactly, so
 * a damaged entry has to fail for its own reason.
 */
#include "zip/entry_data.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tests/test_support.h"
#include "tests/zip_builder.h"

namespace {

// An archive's entry, opened and read as the stub reads it.
struct EntryRead {
  std::string name;
  LocalHeaderStatus opened = LocalHeaderStatus::kOk;
  // Keeps its default, kOk with no bytes, when the local header is refused, so `opened` has to be
  // looked at first.
  EntryDataResult data;
  // What the sink was handed, a chunk it then refused included.
  std::string content;
};

// Gives one EntryRead for each central record, in the records' order, also when the local header
// is refused. With `refuseSink` the sink keeps the chunk and then says no.
std::vector<EntryRead> readAll(const std::string& path, bool refuseSink = false) {
  std::vector<EntryRead> reads;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The window is the whole file from offset 0, so an offset from the window's start is a file
  // offset too, and `dataOffset` goes to readEntryData with no base added.
  const uint64_t length = static_cast<uint64_t>(lseek(fd, 0, SEEK_END));
  std::vector<CentralRecord> records;
  EXPECT_TRUE(readCentralRecords(fd, 0, length, records)) << path;
  // All entries share this buffer. The refusal test takes its 4096 bytes as the most that one
  // chunk can hold.
  std::vector<char> buffer(4096);
  for (const CentralRecord& record : records) {
    EntryRead read;
    read.name = record.name;
    uint64_t dataOffset = 0;
    read.opened = openLocalEntry(fd, 0, length, localEntryOf(record), dataOffset);
    if (read.opened == LocalHeaderStatus::kOk) {
      read.data = readEntryData(fd, static_cast<int64_t>(dataOffset), record.recorded(),
                                buffer.data(), buffer.size(), [&](const char* data, size_t size) {
                                  read.content.append(data, size);
                                  return !refuseSink;
                                });
    }
    reads.push_back(read);
  }
  close(fd);
  return reads;
}

// Flips the CRC-32 of every entry in both its headers.
void breakCrcs(const std::string& path) {
  std::string bytes = readFile(path);
  // The CRC-32 lies 14 bytes into a local header and 16 bytes into a central record. Both get the
  // same change, so the two still agree and the fault comes to light only when the data is read.
  for (const auto& [signature, at] : {std::pair<std::string, size_t>{"PK\x03\x04", 14},
                                      std::pair<std::string, size_t>{"PK\x01\x02", 16}}) {
    // The search goes by signature alone and knows no entry bounds, so the archive's data must not
    // hold either signature.
    for (size_t p = bytes.find(signature); p != std::string::npos;
         p = bytes.find(signature, p + 4)) {
      bytes[p + at] = static_cast<char>(bytes[p + at] ^ 0x5A);
    }
  }
  writeFile(path, bytes);
}

}  // namespace

// Each case pins an entry's status together with its code: kZipCrcError for a wrong CRC-32, zlib's
// own code for failed inflation, and 0 for a wrong size, where `bytes` tells what was found.
TEST(ReadEntryData, EachFaultOfTheFixturesByName) {
  const std::string zips = sourcePath("tests/files/zip/");
  const struct {
    const char* zip;
    const char* entry;
    EntryDataStatus status;
    int code;
    uint64_t bytes;
  } kCases[] = {
      {"crc.zip", "a.txt", EntryDataStatus::kOk, 0, 6},
      {"crc.zip", "bad.txt", EntryDataStatus::kCrcMismatch, kZipCrcError, 23},
      {"corrupt-deflate.zip", "broken.txt", EntryDataStatus::kReadFailed, Z_DATA_ERROR, 0},
      {"short-deflate.zip", "short.txt", EntryDataStatus::kWrongSize, 0, 9},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.zip) + " " + c.entry);
    // Without this an entry missing from the fixture would let the case pass with nothing
    // compared.
    bool found = false;
    for (const EntryRead& read : readAll(zips + c.zip)) {
      if (read.name != c.entry) continue;
      found = true;
      ASSERT_EQ(read.opened, LocalHeaderStatus::kOk);
      EXPECT_EQ(read.data.status, c.status);
      EXPECT_EQ(read.data.code, c.code);
      // How much comes out before inflation fails is left open. The count must still equal what
      // the sink received, which is compared for every case.
      if (c.status != EntryDataStatus::kReadFailed) {
        EXPECT_EQ(read.data.bytes, c.bytes);
      }
      EXPECT_EQ(read.data.bytes, read.content.size());
    }
    EXPECT_TRUE(found);
  }
  // A local header that names the entry otherwise is never read.
  for (const EntryRead& read : readAll(zips + "name-mismatch.zip")) {
    if (read.name != "bxd.txt") continue;
    EXPECT_EQ(read.opened, LocalHeaderStatus::kNamedOtherwise);
  }
}

TEST(ReadEntryData, ContentWholeAndSinkRefusals) {
  ScopedTempDir temp;
  std::string big;
  // The lines add up to 79,890 bytes, about twenty times readAll's buffer, so the content has to
  // be put together from many chunks.
  for (int i = 0; i < 3000; ++i) big += "line " + std::to_string(i) + " of a longer file\n";
  writeFile(temp / "big.txt", big);
  // An entry of no bytes must end as kOk as well, with nothing for the sink to collect.
  writeFile(temp / "empty", "");
  // Zipping from inside the folder stores bare names, so `temp / read.name` below finds the source
  // file again.
  ASSERT_EQ(runShell("zip -q plain.zip big.txt empty", temp.path()).status, 0);
  for (const EntryRead& read : readAll(temp / "plain.zip")) {
    EXPECT_EQ(read.data.status, EntryDataStatus::kOk) << read.name;
    EXPECT_EQ(read.content, readFile(temp / read.name));
  }
  // A sink that refuses ends the read at the first chunk it refuses.
  for (const EntryRead& read : readAll(temp / "plain.zip", true)) {
    if (read.name != "big.txt") continue;
    EXPECT_EQ(read.data.status, EntryDataStatus::kSinkFailed);
    // A refused chunk is not counted, although the sink had already appended it to `content`.
    EXPECT_EQ(read.data.bytes, 0u);
    EXPECT_LE(read.content.size(), 4096u);
  }
}

// Data that inflates past the recorded size fails, its prefix's CRC-32
// recorded or not: also at a size the read's chunks end on (256 KiB), where
// only the byte past the size tells.
TEST(ReadEntryData, DataPastTheRecordedSizeFails) {
  std::string data;
  // 263144 is 262144 + 1000, so one recorded size leaves 1000 bytes too many and the other 262144.
  // A row is about ten bytes, so `i` ends near 27,000 and the product near 211 million, within an
  // int.
  for (int i = 0; data.size() < 263144; ++i)
    data += "row " + std::to_string(i * 7919 % 100003) + "\n";
  data.resize(263144);
  for (const bool deflate : {false, true}) {
    for (const uint32_t recorded : {262144u, 1000u}) {
      SCOPED_TRACE(std::to_string(recorded) + (deflate ? " deflated" : " stored"));
      RawEntry entry{"big", data};
      entry.deflate = deflate;
      std::string zip = rawZip({"", {entry}});
      // The CRC-32 covers just the recorded prefix. A reader that stopped at the recorded size
      // would find both size and CRC-32 right.
      const uint32_t crc = static_cast<uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(recorded)));
      const size_t central = zip.find(std::string("PK\1\2", 4));
      ASSERT_NE(central, std::string::npos);
      // The local header starts the archive, with its CRC-32 at 14 and its size at 22; the central
      // record has them at 16 and 24. Both are patched alike so that the local header is not
      // refused first. The compressed sizes stay as they were, so the surplus data is still within
      // reach.
      zip.replace(14, 4, littleEndianBytes(crc, 4));
      zip.replace(22, 4, littleEndianBytes(recorded, 4));
      zip.replace(central + 16, 4, littleEndianBytes(crc, 4));
      zip.replace(central + 24, 4, littleEndianBytes(recorded, 4));
      ScopedTempDir temp;
      writeFile(temp / "long.zip", zip);
      const std::vector<EntryRead> reads = readAll(temp / "long.zip");
      ASSERT_EQ(reads.size(), 1u);
      EXPECT_EQ(reads[0].data.status, EntryDataStatus::kWrongSize);
    }
  }
}

TEST(ReadEntryData, Zip64SizedEntriesGetTheirCrcCheckedToo) {
  // Info-ZIP's -fz records 0xFFFFFFFF and the sizes in the zip64 extra
  // field; the zip library the stub once read through never checked the
  // CRC-32 of such an entry.
  ScopedTempDir temp;
  writeFile(temp / "f", "zip64 content\n");
  ASSERT_EQ(runShell("zip -q -fz z64.zip f", temp.path()).status, 0);
  std::vector<EntryRead> reads = readAll(temp / "z64.zip");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].data.status, EntryDataStatus::kOk);
  EXPECT_EQ(reads[0].content, "zip64 content\n");
  // The same archive with only its CRC-32 changed shows that the kOk above came from a check that
  // was made.
  breakCrcs(temp / "z64.zip");
  reads = readAll(temp / "z64.zip");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].data.status, EntryDataStatus::kCrcMismatch);
  EXPECT_EQ(reads[0].data.code, kZipCrcError);
}

// The local header must say of the data what the central record says:
// another reader that walks the local headers would read other bytes.
TEST(OpenLocalEntry, TheLocalHeaderAgreesWithTheRecordOrIsRefused) {
  // A field of the one entry's local header, which starts the archive.
  auto patched = [](std::string bytes, size_t at, uint64_t value, int size) {
    // `bytes` is a copy, so `plain` stays whole for the next case and calls can be nested to patch
    // several fields.
    bytes.replace(at, static_cast<size_t>(size), littleEndianBytes(value, size));
    return bytes;
  };
  const std::string plain = rawZip({"", {{"dir/a.txt", "some content\n"}}});
  RawEntry small{"a.txt", "zip64 fields of small values\n"};
  small.zip64Fields = true;
  const std::string zip64 = rawZip({"", {small}});
  RawEntry named{"dir/a.txt", "x"};
  named.localName = "dir\\a.txt";
  RawEntry longer{"a.txt", "x"};
  longer.localName = "a.txtx";
  RawEntry separated{"a_b.txt", "x"};
  separated.localName = "a/b.txt";
  // 30 bytes of fixed header, 5 of the name "a.txt" and 4 of the extra field's id and length put
  // it at offset 39.
  const size_t zip64Field = 30 + 5 + 4;  // the local zip64 field's first size
  // Flag value 8 says that CRC-32 and sizes follow the data, so zeros in their place are no
  // disagreement; the same zeros without the flag are. The other patches touch one field each.
  const struct {
    const char* what;
    std::string archive;
    LocalHeaderStatus status;
  } kCases[] = {
      {"the same facts", plain, LocalHeaderStatus::kOk},
      {"another method", patched(plain, 8, 0, 2), LocalHeaderStatus::kBad},
      {"another CRC-32", patched(plain, 14, 1, 4), LocalHeaderStatus::kBad},
      {"another size", patched(plain, 22, 99, 4), LocalHeaderStatus::kBad},
      {"the encryption flag", patched(plain, 6, 1, 2), LocalHeaderStatus::kBad},
      {"no CRC-32 or sizes, a data descriptor following",
       patched(patched(patched(patched(plain, 6, 8, 2), 14, 0, 4), 18, 0, 4), 22, 0, 4),
       LocalHeaderStatus::kOk},
      {"no CRC-32 or sizes, and no data descriptor",
       patched(patched(patched(plain, 14, 0, 4), 18, 0, 4), 22, 0, 4), LocalHeaderStatus::kBad},
      {"zip64 fields of small values", zip64, LocalHeaderStatus::kOk},
      {"a zip64 field of another size", patched(zip64, zip64Field, 3, 8), LocalHeaderStatus::kBad},
      {"no local header there", patched(plain, 0, 0x04034b51, 4), LocalHeaderStatus::kBad},
      {"a backslash where the record has a slash", rawZip({"", {named}}), LocalHeaderStatus::kOk},
      {"a longer name", rawZip({"", {longer}}), LocalHeaderStatus::kNamedOtherwise},
      {"a separator in one name only", rawZip({"", {separated}}),
       LocalHeaderStatus::kNamedOtherwise},
  };
  for (const auto& c : kCases) {
    ScopedTempDir temp;
    writeFile(temp / "a.zip", c.archive);
    const int fd = open((temp / "a.zip").c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<CentralRecord> records;
    // The patches leave the central directory alone, so it reads well in every case and only the
    // local header is on trial.
    ASSERT_TRUE(readCentralRecords(fd, 0, c.archive.size(), records)) << c.what;
    uint64_t dataOffset = 0;
    EXPECT_EQ(openLocalEntry(fd, 0, c.archive.size(), localEntryOf(records[0]), dataOffset),
              c.status)
        << c.what;
    // A header past the window's end is never read, nor data that runs past it.
    EXPECT_EQ(openLocalEntry(fd, 0, 20, localEntryOf(records[0]), dataOffset),
              LocalHeaderStatus::kBad)
        << c.what;
    if (c.status == LocalHeaderStatus::kOk) {
      // Opened again because the refused call above was given the same `dataOffset` and may have
      // changed it.
      ASSERT_EQ(openLocalEntry(fd, 0, c.archive.size(), localEntryOf(records[0]), dataOffset),
                LocalHeaderStatus::kOk);
      // The first offset after the data: a window that ends here holds all of it, and one a byte
      // shorter cuts off the last byte. The central directory lies outside both, which does no
      // harm as the records are already in memory.
      const uint64_t end = dataOffset + records[0].compressedSize;
      EXPECT_EQ(openLocalEntry(fd, 0, end, localEntryOf(records[0]), dataOffset),
                LocalHeaderStatus::kOk)
          << c.what;
      EXPECT_EQ(openLocalEntry(fd, 0, end - 1, localEntryOf(records[0]), dataOffset),
                LocalHeaderStatus::kBad)
          << c.what;
    }
    close(fd);
  }
}
