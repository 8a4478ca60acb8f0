/*
 * Reads real archives entry by entry through openEntryData and readEntryData and checks how each
 * read ended. readAll does the walk for the tests and returns one EntryRead per entry, so they
 * assert on plain results after the archive is closed. Prepared fixtures supply damaged entries;
 * other archives are zipped in a temporary directory, and breakCrcs damages one of those in place
 * before it is read again.
 */
#include "zip/entry_data.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

// An archive's entry, opened and read as the stub reads it.
struct EntryRead {
  std::string name;
  // Unless this is UNZ_OK, `data` and `content` keep their defaults, so kOk in `data` then says
  // nothing.
  int opened = UNZ_OK;
  bool namedOtherwise = false;
  EntryDataResult data;
  std::string content;
};

std::vector<EntryRead> readAll(const std::string& path, bool refuseSink = false) {
  std::vector<EntryRead> reads;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  unzFile zip = unzOpen64(path.c_str());
  EXPECT_NE(zip, nullptr) << path;
  if (zip == nullptr) return reads;
  // No chunk can be larger than this buffer; the refusal test relies on that for its limit of 4096
  // bytes.
  std::vector<char> buffer(4096);
  forEachEntry(zip, [&](uint64_t) {
    EntryFacts facts;
    EXPECT_EQ(readEntryInfo(zip, facts), UNZ_OK);
    EntryRead read;
    read.name = facts.name;
    read.opened = openEntryData(zip, fd, 0, facts.name, read.namedOtherwise);
    if (read.opened == UNZ_OK) {
      read.data = readEntryData(zip, fd, 0, facts.recorded(), buffer.data(), buffer.size(),
                                [&](const char* data, size_t size) {
                                  // Kept before the answer is given, so a refused chunk shows in
                                  // `content` though `data.bytes` leaves it out.
                                  read.content.append(data, size);
                                  return !refuseSink;
                                });
    }
    reads.push_back(read);
    return true;
  });
  unzClose(zip);
  close(fd);
  return reads;
}

// Flips the CRC-32 of every entry in both its headers.
void breakCrcs(const std::string& path) {
  std::string bytes = readFile(path);
  // The CRC-32 lies 14 bytes into a local header and 16 into a central one. Both get the same
  // change, so the headers still agree and only the data contradicts them. The search takes any
  // signature bytes for a header, so it suits archives whose data holds none.
  for (const auto& [signature, at] : {std::pair<std::string, size_t>{"PK\x03\x04", 14},
                                      std::pair<std::string, size_t>{"PK\x01\x02", 16}}) {
    for (size_t p = bytes.find(signature); p != std::string::npos;
         p = bytes.find(signature, p + 4)) {
      bytes[p + at] = static_cast<char>(bytes[p + at] ^ 0x5A);
    }
  }
  writeFile(path, bytes);
}

}  // namespace

TEST(ReadEntryData, EachFaultOfTheFixturesByName) {
  const std::string zips = sourcePath("tests/files/zip/");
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
    bool found = false;
    for (const EntryRead& read : readAll(zips + c.zip)) {
      if (read.name != c.entry) continue;
      found = true;
      ASSERT_EQ(read.opened, UNZ_OK);
      EXPECT_EQ(read.data.status, c.status);
      EXPECT_EQ(read.data.code, c.code);
      // After a failed read the table's count is not compared; the check below still ties the
      // count to what the sink received.
      if (c.status != EntryDataStatus::kReadFailed) {
        EXPECT_EQ(read.data.bytes, c.bytes);
      }
      EXPECT_EQ(read.data.bytes, read.content.size());
    }
    // Without this, a fixture that lacks the entry would pass with nothing checked.
    EXPECT_TRUE(found);
  }
  // A local header that names the entry otherwise is never read.
  for (const EntryRead& read : readAll(zips + "name-mismatch.zip")) {
    if (read.name != "bxd.txt") continue;
    EXPECT_EQ(read.opened, UNZ_BADZIPFILE);
    EXPECT_TRUE(read.namedOtherwise);
  }
}

TEST(ReadEntryData, ContentWholeAndSinkRefusals) {
  ScopedTempDir temp;
  std::string big;
  // Comes to 79890 bytes, so through a 4096-byte buffer the content takes at least 20 chunks.
  for (int i = 0; i < 3000; ++i) big += "line " + std::to_string(i) + " of a longer file\n";
  writeFile(temp / "big.txt", big);
  writeFile(temp / "empty", "");
  ASSERT_EQ(runShell("zip -q plain.zip big.txt empty", temp.path()).status, 0);
  for (const EntryRead& read : readAll(temp / "plain.zip")) {
    EXPECT_EQ(read.data.status, EntryDataStatus::kOk) << read.name;
    EXPECT_EQ(read.content, readFile(temp / read.name));
  }
  // A sink that refuses ends the read at the first chunk it refuses.
  for (const EntryRead& read : readAll(temp / "plain.zip", true)) {
    if (read.name != "big.txt") continue;
    EXPECT_EQ(read.data.status, EntryDataStatus::kSinkFailed);
    EXPECT_EQ(read.data.bytes, 0u);
    EXPECT_LE(read.content.size(), 4096u);
  }
}

TEST(ReadEntryData, Zip64SizedEntriesGetTheirCrcCheckedToo) {
  // Info-ZIP's -fz records 0xFFFFFFFF and the sizes in the zip64 extra
  // field; minizip never checks the CRC-32 of such an entry.
  ScopedTempDir temp;
  writeFile(temp / "f", "zip64 content\n");
  ASSERT_EQ(runShell("zip -q -fz z64.zip f", temp.path()).status, 0);
  // Read once undamaged, so that the mismatch after breakCrcs can come only from the changed
  // CRC-32.
  std::vector<EntryRead> reads = readAll(temp / "z64.zip");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].data.status, EntryDataStatus::kOk);
  EXPECT_EQ(reads[0].content, "zip64 content\n");
  breakCrcs(temp / "z64.zip");
  reads = readAll(temp / "z64.zip");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].data.status, EntryDataStatus::kCrcMismatch);
  EXPECT_EQ(reads[0].data.code, UNZ_CRCERROR);
}
