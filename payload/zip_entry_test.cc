/*
 * Tests the entry readers at their edges: tables for the name and extra-field functions, whole
 * archives for opening and reading data, and the central records held against what minizip gives
 * for the same file. The archives are fixtures or are made on the spot with the zip command.
 * readAll drives the data tests, making the calls in the order they need (facts, open, read) and
 * keeping every outcome, so that a test can pick an entry by name.
 */
#include "payload/zip_entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

TEST(ZipEntryNames, EscapesDestinationAndDirectories) {
  const struct {
    const char* name;
    bool escapes;
    bool directory;
  } kCases[] = {
      {"a.txt", false, false},
      {"bin/run.sh", false, false},
      {"bin/", false, true},
      {"bin\\", false, true},
      {"", false, true},  // makes nothing, as a directory entry of no name
      {"/etc/passwd", true, false},
      {"../x", true, false},
      {"a/../../x", true, false},
      {"a/..", true, false},
      {"..", true, false},
      {"../", true, true},
      {"a/..b/...", false, false},  // only a whole ".." level climbs
      {"..\\x", false, false},      // one file name on Linux, nothing climbs
  };
  // Every row goes through both functions, since the answers are independent: "../" climbs and is
  // a directory as well.
  for (const auto& c : kCases) {
    EXPECT_EQ(escapesDestination(c.name), c.escapes) << c.name;
    EXPECT_EQ(isDirectoryName(c.name), c.directory) << c.name;
  }
}

TEST(ZipEntryNames, Zip64ExtraFieldGivesTheSizesTheRecordLacks) {
  // Builds one extra field: id and length low byte first, then the values at eight bytes each. The
  // length's high byte is fixed at 0, which is enough for up to 31 values.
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
  // 5 GiB does not fit in 32 bits, so a size cut short on the way would show.
  const uint64_t kMarker = 0xFFFFFFFF, kBig = 5ull << 30;
  // The recorded sizes go in and the last pair must come out. In the row that runs past the end,
  // the header promises 16 bytes and three follow: 4 + 16 is more than 7, so both markers stay.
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
  for (const auto& c : kCases) {
    unz_file_info64 info = {};
    info.uncompressed_size = c.recordedSize;
    info.compressed_size = c.recordedCompressed;
    applyZip64Sizes(c.extra, info);
    EXPECT_EQ(info.uncompressed_size, c.size) << c.what;
    EXPECT_EQ(info.compressed_size, c.compressed) << c.what;
  }
  // Eight bytes is the largest count allowed, and the last one has its top bit set, so an
  // accumulator that is too narrow or signed handling of a byte would change the result.
  const unsigned char bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(littleEndian(bytes, 2), 0x0201u);
  EXPECT_EQ(littleEndian(bytes, 8), 0x8807060504030201ull);
}

namespace {

// An archive's entry, opened and read as the stub reads it.
struct EntryRead {
  std::string name;
  int opened = UNZ_OK;
  bool namedOtherwise = false;
  // Keeps its defaults, kOk and 0 bytes, when the entry did not open, so `opened` has to be looked
  // at first.
  EntryDataResult data;
  std::string content;
};

std::vector<EntryRead> readAll(const std::string& path, bool refuseSink = false) {
  std::vector<EntryRead> reads;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  unzFile zip = unzOpen64(path.c_str());
  // An EXPECT with a return after it, because gtest's ASSERT macros cannot be used in a function
  // that returns a value.
  EXPECT_NE(zip, nullptr) << path;
  if (zip == nullptr) return reads;
  // Small on purpose of the longer entries: content above 4096 bytes reaches the sink in several
  // chunks.
  std::vector<char> buffer(4096);
  forEachEntry(zip, [&](uint64_t) {
    EntryFacts facts;
    EXPECT_EQ(readEntryInfo(zip, facts), UNZ_OK);
    EntryRead read;
    read.name = facts.name;
    // The base is 0 because these archives begin at the first byte of their file.
    read.opened = openEntryData(zip, fd, 0, facts.name, read.namedOtherwise);
    if (read.opened == UNZ_OK) {
      read.data = readEntryData(zip, fd, 0, facts.recorded(), buffer.data(), buffer.size(),
                                [&](const char* data, size_t size) {
                                  // Kept even when the sink is about to refuse, so that a test can
                                  // see how much it was handed.
                                  read.content.append(data, size);
                                  return !refuseSink;
                                });
    }
    reads.push_back(read);
    // Goes on after a faulty entry too, so the entries behind it are still read.
    return true;
  });
  unzClose(zip);
  close(fd);
  return reads;
}

// Flips the CRC-32 of every entry in both its headers.
void breakCrcs(const std::string& path) {
  std::string bytes = readFile(path);
  // The CRC-32 lies 14 bytes into a local header and 16 into a central record. Both are changed
  // alike, so the two headers still agree and the fault is left for the check of the data.
  for (const auto& [signature, at] : {std::pair<std::string, size_t>{"PK\x03\x04", 14},
                                      std::pair<std::string, size_t>{"PK\x01\x02", 16}}) {
    // Searches the raw bytes, so the archive's names and contents must not hold a signature
    // themselves.
    for (size_t p = bytes.find(signature); p != std::string::npos;
         p = bytes.find(signature, p + 4)) {
      // XOR with a value other than 0 is certain to change the byte, whatever it was.
      bytes[p + at] = static_cast<char>(bytes[p + at] ^ 0x5A);
    }
  }
  writeFile(path, bytes);
}

}  // namespace

TEST(ReadEntryData, EachFaultOfTheFixturesByName) {
  const std::string zips = sourcePath("tests/files/zip/");
  // A wrong CRC-32 shows only at the close, so all 23 bytes of bad.txt have been handed out by
  // then. A wrong size leaves the code at UNZ_OK, since no minizip call failed.
  const struct {
    const char* zip;
    const char* entry;
    EntryDataStatus status;
    int code;
    uint64_t bytes;
  } kCases[] = {
      {"crc.zip", "a.txt", EntryDataStatus::kOk, UNZ_OK, 6},
      {"crc.zip", "bad.txt", EntryDataStatus::kCrcMismatch, UNZ_CRCERROR, 23},
      {"corrupt-deflate.zip", "broken.txt", EntryDataStatus::kReadFailed, Z_DATA_ERROR, 0},
      {"short-deflate.zip", "short.txt", EntryDataStatus::kWrongSize, UNZ_OK, 9},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.zip) + " " + c.entry);
    // Without this, a fixture that lacks the entry would pass with nothing checked.
    bool found = false;
    for (const EntryRead& read : readAll(zips + c.zip)) {
      if (read.name != c.entry) continue;
      found = true;
      ASSERT_EQ(read.opened, UNZ_OK);
      EXPECT_EQ(read.data.status, c.status);
      EXPECT_EQ(read.data.code, c.code);
      // How much comes out before damaged data is noticed is the inflater's affair, so no count is
      // expected there.
      if (c.status != EntryDataStatus::kReadFailed) {
        EXPECT_EQ(read.data.bytes, c.bytes);
      }
      // Holds for a failed read as well: the sink accepts everything here, so what is counted is
      // what it received.
      EXPECT_EQ(read.data.bytes, read.content.size());
    }
    EXPECT_TRUE(found);
  }
  // A local header that names the entry otherwise is never read.
  for (const EntryRead& read : readAll(zips + "name-mismatch.zip")) {
    if (read.name != "bxd.txt") continue;
    EXPECT_EQ(read.opened, UNZ_BADZIPFILE);
    // Tells this apart from an open that minizip itself refused, which may give the same code.
    EXPECT_TRUE(read.namedOtherwise);
  }
}

TEST(ReadEntryData, ContentWholeAndSinkRefusals) {
  ScopedTempDir temp;
  std::string big;
  // Makes 79890 bytes, which take at least 20 reads through the 4096-byte buffer. The numbered
  // lines would show a chunk that was lost, repeated or out of order.
  for (int i = 0; i < 3000; ++i) big += "line " + std::to_string(i) + " of a longer file\n";
  writeFile(temp / "big.txt", big);
  // The shortest case: one byte is asked for, none comes, and 0 read equals 0 recorded.
  writeFile(temp / "empty", "");
  ASSERT_EQ(runShell("zip -q plain.zip big.txt empty", temp.path()).status, 0);
  for (const EntryRead& read : readAll(temp / "plain.zip")) {
    EXPECT_EQ(read.data.status, EntryDataStatus::kOk) << read.name;
    EXPECT_EQ(read.content, readFile(temp / read.name));
  }
  // A sink that refuses ends the read at the first chunk it refuses.
  for (const EntryRead& read : readAll(temp / "plain.zip", true)) {
    // The empty entry is passed over because its sink is never called and so cannot refuse.
    if (read.name != "big.txt") continue;
    EXPECT_EQ(read.data.status, EntryDataStatus::kSinkFailed);
    // Stays 0 although the content holds the first chunk: bytes are counted once the sink has
    // accepted them.
    EXPECT_EQ(read.data.bytes, 0u);
    // No more than one buffer, which shows that the sink was not called again after it refused.
    EXPECT_LE(read.content.size(), 4096u);
  }
}

TEST(ReadEntryData, Zip64SizedEntriesGetTheirCrcCheckedToo) {
  // Info-ZIP's -fz records 0xFFFFFFFF and the sizes in the zip64 extra
  // field; minizip never checks the CRC-32 of such an entry.
  ScopedTempDir temp;
  writeFile(temp / "f", "zip64 content\n");
  ASSERT_EQ(runShell("zip -q -fz z64.zip f", temp.path()).status, 0);
  std::vector<EntryRead> reads = readAll(temp / "z64.zip");
  ASSERT_EQ(reads.size(), 1u);
  // The unbroken archive must pass first; otherwise the mismatch below could come from the way
  // zip64 entries are read.
  EXPECT_EQ(reads[0].data.status, EntryDataStatus::kOk);
  EXPECT_EQ(reads[0].content, "zip64 content\n");
  breakCrcs(temp / "z64.zip");
  reads = readAll(temp / "z64.zip");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].data.status, EntryDataStatus::kCrcMismatch);
  EXPECT_EQ(reads[0].data.code, UNZ_CRCERROR);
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
  // The low two bytes of the directory's size, which do for a directory under 64 KiB.
  const size_t size =
      static_cast<unsigned char>(zip[end + 12]) | static_cast<unsigned char>(zip[end + 13]) << 8;
  // The directory ends where the end record begins, so counting back by its size finds its start.
  std::string second = zip.substr(end - size, size);
  second[12] = static_cast<char>(second[12] ^ 0x04);  // another DOS time: which one was read
  // An end record without a comment is 22 bytes, so 21 leave out the high byte of the comment's
  // length. The copy still records the first directory's offset, but the directory that ends at
  // the record is the second.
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
  // Stops here when nothing was read, since records[0] would then be out of bounds.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].dosDate, facts.info.dosDate);
  // Equal stamps alone would also come about if both readers took the first directory. Its own
  // stamp, put together from bytes 12 to 15 of its first record, must therefore differ.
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
                             // An EXPECT and a return, since an ASSERT cannot leave a lambda that
                             // returns bool. Stopping here keeps the next line from reading past
                             // the vector.
                             EXPECT_LT(index, records.size());
                             if (index >= records.size()) return false;
                             // Moves in step with minizip's walk, so the order of the records is
                             // compared along with their facts.
                             const CentralRecord& record = records[index++];
                             EXPECT_EQ(record.name, facts.name);
                             EXPECT_EQ(record.size, facts.info.uncompressed_size);
                             EXPECT_EQ(record.compressedSize, facts.info.compressed_size);
                             EXPECT_EQ(record.method, facts.info.compression_method);
                             EXPECT_EQ(record.dosDate, facts.info.dosDate);
                             EXPECT_EQ(record.externalAttributes, facts.info.external_fa);
                             const tm_unz a = dosDateToTm(record.dosDate), &b = facts.info.tmu_date;
                             // tm_unz has no comparison of its own; as vectors the six fields
                             // compare at once and are printed when they differ.
                             EXPECT_EQ(std::vector<uInt>({a.tm_sec, a.tm_min, a.tm_hour, a.tm_mday,
                                                          a.tm_mon, a.tm_year}),
                                       std::vector<uInt>({b.tm_sec, b.tm_min, b.tm_hour, b.tm_mday,
                                                          b.tm_mon, b.tm_year}));
                             return true;
                           }),
              UNZ_OK);
    // The walk catches records that are too few; this catches those beyond the last entry minizip
    // gave.
    EXPECT_EQ(index, records.size());
    unzClose(zip);
  }
}
