#include "zip/central_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/test_support.h"
#include "tests/zip_builder.h"

namespace {

// The records of an archive's bytes, and the directory's scan; false when
// it has no directory.
struct Read {
  bool found = false;
  ArchiveDirectory directory;
  DirectoryScan scan;
  std::vector<CentralRecord> records;
};

Read readArchive(const std::string& bytes) {
  ScopedTempDir temp;
  writeFile(temp / "a.zip", bytes);
  const int fd = open((temp / "a.zip").c_str(), O_RDONLY | O_CLOEXEC);
  Read read;
  read.found = readArchiveDirectory(fd, 0, bytes.size(), read.directory);
  close(fd);
  if (!read.found) return read;
  read.scan = scanDirectory(read.directory, true);
  size_t at = 0;
  for (CentralRecord record; readRecordAt(read.directory, at, record);) {
    read.records.push_back(record);
  }
  return read;
}

}  // namespace

// One record's zip64 field gives the sizes and offset its 32-bit fields
// leave to it, and no others.
TEST(CentralRecords, Zip64ExtraFieldGivesTheFieldsTheRecordLeavesToIt) {
  auto field = [](const std::vector<uint64_t>& values) {
    std::string data;
    for (uint64_t v : values) data += littleEndianBytes(v, 8);
    return extraField(1, data);
  };
  const uint64_t kMarker = 0xFFFFFFFF, kBig = 5ull << 30;
  const struct {
    const char* what;
    std::string extra;
    uint64_t recordedSize, recordedCompressed, recordedOffset;
    uint64_t size, compressed, offset;
  } kCases[] = {
      {"both sizes", field({kBig, 7}), kMarker, kMarker, 0, kBig, 7, 0},
      {"the size alone", field({kBig}), kMarker, 9, 0, kBig, 9, 0},
      {"the compressed size alone: it comes first then", field({kBig}), 9, kMarker, 0, 9, kBig, 0},
      {"the offset after the sizes", field({kBig, 3, 77}), kMarker, kMarker, kMarker, kBig, 3, 77},
      {"after another field", timestampField(1) + field({kBig, 3}), kMarker, kMarker, 0, kBig, 3,
       0},
      {"no zip64 field", timestampField(1), kMarker, kMarker, 0, kMarker, kMarker, 0},
      {"a field that runs past the end", std::string("\1\0\20\0\1\2\3", 7), kMarker, kMarker, 0,
       kMarker, kMarker, 0},
      {"values below the marker are the record's", field({kBig, 7}), 10, 11, 0, 10, 11, 0},
  };
  for (const auto& c : kCases) {
    ArchiveDirectory directory;
    directory.bytes =
        littleEndianBytes(0x02014b50, 4) + std::string(16, '\0') +
        littleEndianBytes(c.recordedCompressed, 4) + littleEndianBytes(c.recordedSize, 4) +
        littleEndianBytes(1, 2) + littleEndianBytes(c.extra.size(), 2) + std::string(6, '\0') +
        littleEndianBytes(0, 4) + littleEndianBytes(c.recordedOffset, 4) + "n" + c.extra;
    size_t at = 0;
    CentralRecord record;
    ASSERT_TRUE(readRecordAt(directory, at, record)) << c.what;
    EXPECT_EQ(record.size, c.size) << c.what;
    EXPECT_EQ(record.compressedSize, c.compressed) << c.what;
    EXPECT_EQ(record.localOffset, c.offset) << c.what;
    EXPECT_EQ(at, directory.bytes.size()) << c.what;
  }
}

// The end record's count against the records walked: a count modulo
// 65,536 is an old writer's only where the directory's size and offset
// agree with the walk; any other disagreement is refused.
TEST(CentralRecords, TheCountAgreesOnlyAsOldWritersCountPast65535) {
  using Count = DirectoryScan::Count;
  std::vector<RawEntry> many(65537);
  for (size_t i = 0; i < many.size(); ++i) {
    many[i].name = "f" + std::to_string(i);
    many[i].deflate = false;
  }
  RawArchive modulo{"", many, 1};
  const std::string bytes = rawZip(modulo);
  // The same with bytes after its records that its recorded size takes in.
  std::string padded = bytes;
  const size_t end = padded.size() - 22;
  const auto* sizeField = reinterpret_cast<const unsigned char*>(padded.data() + end + 12);
  const uint64_t size = littleEndian(sizeField, 4);
  padded.insert(end, 50, 'J');
  padded.replace(end + 50 + 12, 4, littleEndianBytes(size + 50, 4));
  const struct {
    const char* what;
    std::string archive;
    Count count;
    uint64_t records;
  } kCases[] = {
      {"as many as counted", rawZip({"", {{"a", "x"}, {"b", "y"}}}), Count::kAgrees, 2},
      {"a count modulo 65,536", bytes, Count::kAgrees, 65537},
      {"a count of 0 for 65,536",
       rawZip({"", std::vector<RawEntry>(many.begin(), many.end() - 1), 0}), Count::kAgrees, 65536},
      {"the same behind bytes in front: the offset is not where the records are", "PREFIX" + bytes,
       Count::kMore, 65537},
      {"the same with a directory larger than its records", padded, Count::kMore, 65537},
      {"a count of 0 for 2", rawZip({"", {{"a", "x"}, {"b", "y"}}, 0}), Count::kMore, 2},
      {"a saturated count without zip64 records", rawZip({"", many, 0xFFFF}), Count::kMore, 65537},
      {"fewer than counted", rawZip({"", {{"a", "x"}}, 3}), Count::kFewer, 1},
      {"a zip64 count modulo 65,536", rawZip({"", {{"a", "x"}, {"b", "y"}}, 2, true}),
       Count::kAgrees, 2},
  };
  for (const auto& c : kCases) {
    const Read read = readArchive(c.archive);
    ASSERT_TRUE(read.found) << c.what;
    EXPECT_EQ(read.scan.count, c.count) << c.what;
    EXPECT_EQ(read.scan.records, c.records) << c.what;
    EXPECT_EQ(directoryProblem(read.directory, read.scan).empty(), c.count == Count::kAgrees)
        << c.what;
  }
  // A zip64 end record counts what it counts.
  RawArchive zip64{"", {{"a", "x"}, {"b", "y"}}, std::nullopt, true};
  std::string wrong = rawZip(zip64);
  const size_t record = wrong.find(std::string("PK\6\6", 4));
  wrong[record + 32] = 3;
  EXPECT_EQ(readArchive(wrong).scan.count, Count::kFewer);
}

// What a record's extra fields give: the zip64 sizes of small values, the
// name of a Unicode Path field of this name, a time from UT or UX.
TEST(CentralRecords, FieldsOfOtherWriters) {
  const std::string seven = "\xe4\xb8\x83\xe4\xb8\xaa\xe6\x88\xbf\xe9\x97\xb4.txt";  // 七个房间
  const std::string cp936 = "\xc6\xdf\xb8\xf6\xb7\xbf\xbc\xe4.txt";
  RawEntry unicode{cp936, "seven rooms\n"};
  unicode.centralExtra = unicodePathField(cp936, seven);
  RawEntry otherCrc{cp936, "x"};
  otherCrc.centralExtra = unicodePathField(cp936, seven, 12345);
  RawEntry small{"small", "zip64 fields of small values\n"};
  small.zip64Fields = true;
  RawEntry ux{"ux", "old unix"};
  ux.centralExtra = oldUnixField(1, 1234567890);
  RawEntry both{"both", "ut wins"};
  both.centralExtra = oldUnixField(1, 1234567890) + timestampField(1500000000);
  // A UT field whose flags name an access time alone gives no time.
  RawEntry accessOnly{"access only", "dos time"};
  accessOnly.centralExtra = std::string("UT\5\0\2", 5) + littleEndianBytes(1500000000, 4);
  const Read read = readArchive(rawZip({"", {unicode, otherCrc, small, ux, both, accessOnly}}));
  ASSERT_EQ(read.records.size(), 6u);
  EXPECT_EQ(read.records[0].name, seven);
  EXPECT_TRUE(read.records[0].renamed);
  EXPECT_EQ(read.records[0].headerName(), cp936);
  EXPECT_EQ(read.records[1].name, cp936) << "a field of another name is passed over";
  EXPECT_FALSE(read.records[1].renamed);
  EXPECT_EQ(read.records[2].size, 29u);
  EXPECT_EQ(read.records[2].compressedSize,
            read.records[3].localOffset - read.records[2].localOffset - 30 - 5 - 20);
  EXPECT_EQ(read.records[3].utcTime, 1234567890);
  EXPECT_EQ(read.records[4].utcTime, 1500000000);
  EXPECT_EQ(read.records[5].utcTime, std::nullopt);
}

// UT's 32 bits are read unsigned for a date after 2038, as bsdtar and
// unzip read them.
TEST(CentralRecords, UtcTimesPast2038) {
  const struct {
    uint32_t bits;
    uint32_t dosDate;
    int64_t seconds;
  } kCases[] = {
      {1500000000, dosStamp(2017, 7, 14, 2, 40, 0), 1500000000},
      {2208988800u, dosStamp(2039, 12, 31, 0, 0, 0), 2208988800},  // 2040-01-01
      {4102444800u, dosStamp(2100, 1, 1, 0, 0, 0), 4102444800},
      {4294967295u, dosStamp(2106, 2, 7, 6, 28, 14), 4294967295},
      {4294967295u, dosStamp(1980, 1, 1, 0, 0, 0), -1},  // a writer's true 1969
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(utcSeconds(static_cast<int32_t>(c.bits), c.dosDate), c.seconds) << c.bits;
  }
  EXPECT_EQ(utcSeconds(std::nullopt, dosStamp(2040, 1, 1, 0, 0, 0)), std::nullopt);
}

// A zip64 archive behind bytes in front: its end record is found where it
// is, and the records' offsets move by as much.
TEST(CentralRecords, AZip64ArchiveBehindBytesInFront) {
  RawEntry entry{"a.txt", "behind a prefix\n"};
  entry.zip64Fields = true;
  const std::string prefix(1000, 'P');
  const Read read = readArchive(rawZip({prefix, {entry, {"b", "y"}}, std::nullopt, true}));
  ASSERT_TRUE(read.found);
  EXPECT_TRUE(read.directory.end.zip64);
  EXPECT_EQ(read.directory.shift, prefix.size());
  EXPECT_EQ(read.scan.count, DirectoryScan::Count::kAgrees);
  ASSERT_EQ(read.records.size(), 2u);
  EXPECT_EQ(read.records[0].localOffset, prefix.size());
}

// Two directories, the last end record cut one byte short: its missing
// byte reads as 0, and so the second directory is the one read, as the zip
// library the stub once read through read it.
TEST(CentralRecords, AnEndRecordCutShortIsReadWithItsMissingByte) {
  const std::string zip = readFile(sourcePath("tests/files/zip/crc.zip"));
  const size_t end = zip.rfind(std::string("PK\5\6", 4));
  ASSERT_NE(end, std::string::npos);
  const size_t size =
      static_cast<unsigned char>(zip[end + 12]) | static_cast<unsigned char>(zip[end + 13]) << 8;
  std::string second = zip.substr(end - size, size);
  second[12] = static_cast<char>(second[12] ^ 0x04);  // another DOS time: which one was read
  const Read read = readArchive(zip + second + zip.substr(end, 21));
  ASSERT_FALSE(read.records.empty());
  EXPECT_EQ(read.records[0].dosDate & 0xFF, static_cast<unsigned char>(second[12]))
      << "the first directory was read";
}

// Our records agree with minizip's on every fixture it reads whole (names
// without NUL, no Unicode Path fields): an independent reading.
TEST(CentralRecords, AgreeWithMinizipOnEveryFixture) {
  for (const char* name : {"backslash", "bzip2", "corrupt-deflate", "crc", "long-names",
                           "name-mismatch", "overlap", "short-deflate", "too-long", "zip-slip"}) {
    const std::string archive = sourcePath(std::string("tests/files/zip/") + name + ".zip");
    SCOPED_TRACE(archive);
    const Read read = readArchive(readFile(archive));
    unzFile zip = unzOpen64(archive.c_str());
    ASSERT_NE(zip, nullptr);
    size_t index = 0;
    for (int r = unzGoToFirstFile(zip); r == UNZ_OK; r = unzGoToNextFile(zip), ++index) {
      ASSERT_LT(index, read.records.size());
      unz_file_info64 info;
      std::string stored(65536, '\0');
      ASSERT_EQ(
          unzGetCurrentFileInfo64(zip, &info, stored.data(), stored.size(), nullptr, 0, nullptr, 0),
          UNZ_OK);
      const CentralRecord& record = read.records[index];
      EXPECT_EQ(record.name, stored.c_str());
      EXPECT_EQ(record.size, info.uncompressed_size);
      EXPECT_EQ(record.compressedSize, info.compressed_size);
      EXPECT_EQ(record.method, info.compression_method);
      EXPECT_EQ(record.dosDate, info.dosDate);
      EXPECT_EQ(record.externalAttributes, info.external_fa);
      EXPECT_EQ(record.flags, info.flag);
      const DosTime a = dosTimeOf(record.dosDate);
      const tm_unz& b = info.tmu_date;
      EXPECT_EQ(
          std::vector<unsigned>({a.second, a.minute, a.hour, a.day, a.month, a.year}),
          std::vector<unsigned>({b.tm_sec, b.tm_min, b.tm_hour, b.tm_mday, b.tm_mon, b.tm_year}));
    }
    EXPECT_EQ(index, read.records.size());
    unzClose(zip);
  }
}

// Each entry's span is its local header, its name's room and its data: a
// later local header that starts in the last byte of an earlier name's room
// overlaps it, one just past its data does not.
TEST(DirectoryScan, ALocalHeaderInsideAnotherEntrysNameRoomOverlaps) {
  RawEntry first{"aaaaaaaaaa", ""};
  first.deflate = false;
  RawEntry second{"b", "bee"};
  second.deflate = false;
  const std::string apart = rawZip({"", {first, second}});
  const Read whole = readArchive(apart);
  ASSERT_EQ(whole.records.size(), 2u);
  EXPECT_FALSE(whole.scan.overlap);
  EXPECT_EQ(whole.records[1].localOffset, 30u + 10u);
  // The second record names an offset a byte earlier: inside the first's name.
  std::string inside = apart;
  const size_t central = inside.find(std::string("PK\1\2", 4));
  const size_t secondRecord = inside.find(std::string("PK\1\2", 4), central + 4);
  inside.replace(secondRecord + 42, 4, littleEndianBytes(30 + 10 - 1, 4));
  const Read read = readArchive(inside);
  EXPECT_TRUE(read.scan.overlap);
  EXPECT_EQ(directoryProblem(read.directory, read.scan),
            "the data of entry 'b' overlaps that of entry 'aaaaaaaaaa'");
}
