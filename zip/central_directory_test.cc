/*
 * Holds the archive parser to minizip's reading: the same file is read once through a descriptor
 * by readCentralRecords and once through an unzFile by readEntryInfo, and the facts are compared.
 * The zip64 sizes are also tested apart, on extra fields built in memory, because both readings
 * replace sizes through the same code and their agreement would not show a mistake in it. The
 * parser's records are copies, so the descriptor can be closed before minizip opens the file.
 */
#include "zip/central_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

TEST(ZipEntryNames, Zip64ExtraFieldGivesTheSizesTheRecordLacks) {
  // Builds one extra field: id and data length in two little-endian bytes each, then 8 bytes per
  // value. The length's high byte is fixed at 0, so at most 31 values fit (31 * 8 = 248).
  auto field = [](uint16_t id, const std::vector<uint64_t>& values) {
    std::vector<unsigned char> bytes = {static_cast<unsigned char>(id),
                                        static_cast<unsigned char>(id >> 8),
                                        static_cast<unsigned char>(values.size() * 8), 0};
    for (uint64_t v : values) {
      for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
    return bytes;
  };
  auto join = [](std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // 5 GiB is 5368709120, more than a record's 4-byte size field can hold, so a result cut to 32
  // bits would show.
  const uint64_t kMarker = 0xFFFFFFFF, kBig = 5ull << 30;
  const struct {
    const char* what;
    std::vector<unsigned char> extra;
    uint64_t recordedSize, recordedCompressed;
    uint64_t size, compressed;
  } kCases[] = {
      {"both sizes", field(1, {kBig, 7}), kMarker, kMarker, kBig, 7},
      {"the size alone", field(1, {kBig}), kMarker, 9, kBig, 9},
      {"the compressed size alone: it comes first then", field(1, {kBig}), 9, kMarker, 9, kBig},
      {"after another field", join(field(0x5455, {1}), field(1, {kBig, 3})), kMarker, kMarker, kBig,
       3},
      {"no zip64 field", field(0x5455, {kBig}), kMarker, kMarker, kMarker, kMarker},
      {"a field that runs past the end",
       {1, 0, 16, 0, 1, 2, 3},
       kMarker,
       kMarker,
       kMarker,
       kMarker},
      {"sizes below the marker are the record's", field(1, {kBig, 7}), 10, 11, 10, 11},
  };
  // In "after another field" the 0x5455 field takes 4 + 8 = 12 bytes, so the search steps to
  // offset 12 and finds id 1 there. In the field that runs past the end, 16 declared bytes from
  // offset 4 would end at 20, beyond the 7 present, so both sizes keep the marker.
  for (const auto& c : kCases) {
    unz_file_info64 info = {};
    info.uncompressed_size = c.recordedSize;
    info.compressed_size = c.recordedCompressed;
    applyZip64Sizes(c.extra, info);
    EXPECT_EQ(info.uncompressed_size, c.size) << c.what;
    EXPECT_EQ(info.compressed_size, c.compressed) << c.what;
  }
  const unsigned char bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(littleEndian(bytes, 2), 0x0201u);
  EXPECT_EQ(littleEndian(bytes, 8), 0x8807060504030201ull);
}

// The warm run's own reading of the central directory gives every fact as
// minizip gives it, on every fixture (long names, zip64 sizes, odd dates).
// Two directories, the last end record cut one byte short: minizip reads
// that record, its missing byte as 0, and so the second directory; the
// records read apart from minizip must be the same ones.
TEST(CentralRecords, AnEndRecordCutShortIsTheOneMinizipReads) {
  ScopedTempDir temp;
  const std::string zip = readFile(sourcePath("tests/files/zip/crc.zip"));
  const size_t end = zip.rfind(std::string("PK\5\6", 4));
  ASSERT_NE(end, std::string::npos);
  // Takes the low two of the size field's four bytes, so the fixture's directory must stay under
  // 65536 bytes.
  const size_t size =
      static_cast<unsigned char>(zip[end + 12]) | static_cast<unsigned char>(zip[end + 13]) << 8;
  std::string second = zip.substr(end - size, size);
  second[12] = static_cast<char>(second[12] ^ 0x04);  // another DOS time: which one was read
  // The copied end record still gives the first directory's offset. The parser reaches the second
  // because it starts at the end record's position minus the directory's size, here zip.size().
  // Keeping 21 of 22 bytes loses the high byte of the comment length.
  const std::string bytes = zip + second + zip.substr(end, 21);
  writeFile(temp / "cut.zip", bytes);
  const int fd = open((temp / "cut.zip").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<CentralRecord> records;
  ASSERT_TRUE(readCentralRecords(fd, 0, bytes.size(), records));
  close(fd);
  unzFile handle = unzOpen64((temp / "cut.zip").c_str());
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(unzGoToFirstFile(handle), UNZ_OK);
  EntryFacts facts;
  ASSERT_EQ(readEntryInfo(handle, facts), UNZ_OK);
  unzClose(handle);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].dosDate, facts.info.dosDate);
  // Both readers would also agree if both had taken the first directory, so its own date, the four
  // bytes at offset 12, must differ.
  EXPECT_NE(records[0].dosDate,
            static_cast<uint32_t>(static_cast<unsigned char>(zip[end - size + 12]) |
                                  static_cast<unsigned char>(zip[end - size + 13]) << 8 |
                                  static_cast<unsigned char>(zip[end - size + 14]) << 16 |
                                  static_cast<unsigned char>(zip[end - size + 15]) << 24))
      << "the first directory was read";
}

TEST(CentralRecords, AgreeWithMinizipOnEveryFixture) {
  std::vector<std::string> archives;
  for (const char* name : {"backslash", "bzip2", "corrupt-deflate", "crc", "long-names",
                           "name-mismatch", "overlap", "short-deflate", "too-long", "zip-slip"}) {
    archives.push_back(sourcePath(std::string("tests/files/zip/") + name + ".zip"));
  }
  for (const std::string& archive : archives) {
    SCOPED_TRACE(archive);
    const int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The end record is searched for backwards from this length, so it must be the whole file's.
    const uint64_t length = static_cast<uint64_t>(lseek(fd, 0, SEEK_END));
    std::vector<CentralRecord> records;
    ASSERT_TRUE(readCentralRecords(fd, 0, length, records));
    close(fd);
    unzFile zip = unzOpen64(archive.c_str());
    ASSERT_NE(zip, nullptr);
    size_t index = 0;
    ASSERT_EQ(forEachEntry(zip,
                           [&](uint64_t) {
                             EntryFacts facts;
                             EXPECT_EQ(readEntryInfo(zip, facts), UNZ_OK);
                             EXPECT_LT(index, records.size());
                             // Stopping the walk still returns UNZ_OK; the expectation above is
                             // what reports the surplus entry.
                             if (index >= records.size()) return false;
                             const CentralRecord& record = records[index++];
                             EXPECT_EQ(record.name, facts.name);
                             EXPECT_EQ(record.size, facts.info.uncompressed_size);
                             EXPECT_EQ(record.compressedSize, facts.info.compressed_size);
                             EXPECT_EQ(record.method, facts.info.compression_method);
                             EXPECT_EQ(record.dosDate, facts.info.dosDate);
                             EXPECT_EQ(record.externalAttributes, facts.info.external_fa);
                             const tm_unz a = dosDateToTm(record.dosDate), &b = facts.info.tmu_date;
                             EXPECT_EQ(std::vector<uInt>({a.tm_sec, a.tm_min, a.tm_hour, a.tm_mday,
                                                          a.tm_mon, a.tm_year}),
                                       std::vector<uInt>({b.tm_sec, b.tm_min, b.tm_hour, b.tm_mday,
                                                          b.tm_mon, b.tm_year}));
                             return true;
                           }),
              UNZ_OK);
    // Catches the opposite case: records the parser found beyond those minizip's walk visited.
    EXPECT_EQ(index, records.size());
    unzClose(zip);
  }
}
