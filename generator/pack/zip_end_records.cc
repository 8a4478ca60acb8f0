/*
 * Gives an archive of 65,535 entries or more the zip64 end records it lacks. The end record is
 * read back from the archive's tail, the central directory's size and offset are taken from it,
 * and a longer run of records built in memory is written over the same place, which moves the
 * window's end.
 */
#include "generator/pack/zip_end_records.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/fd_io.h"
#include "zip/entry_data.h"

namespace {

void putLittleEndian(std::string& out, uint64_t value, int count) {
  for (int i = 0; i < count; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

bool addZip64EndRecords(FileWindow& target, uint64_t entries) {
  constexpr int kEndSize = static_cast<int>(kEndRecordSize);
  // In the 16-bit count 65,535 is itself the mark that sends readers to the zip64 record, so it
  // already needs one.
  if (entries < 0xFFFF || target.end < kEndSize) return true;
  const off_t endAt = target.end - kEndSize;
  unsigned char end[kEndSize];
  if (readAt(target.fd, reinterpret_cast<char*>(end), kEndSize, target.base + endAt) != kEndSize ||
      littleEndian(end, 4) != kEndRecordSignature) {
    return false;
  }
  if (endAt >= 20) {
    char locator[4];
    if (readAt(target.fd, locator, 4, target.base + endAt - 20) == 4 &&
        memcmp(locator, "PK\x06\x07", 4) == 0) {
      return true;  // minizip wrote one itself
    }
  }
  const uint64_t directorySize = littleEndian(end + 12, 4);
  const uint64_t directoryOffset = littleEndian(end + 16, 4);
  std::string records;
  putLittleEndian(records, kZip64EndSignature, 4);
  // 44 is the 56-byte record less its 4-byte signature and this 8-byte field.
  putLittleEndian(records, 44, 8);  // the record's size after this field
  putLittleEndian(records, (3 << 8) | 45, 2);
  putLittleEndian(records, 45, 2);
  putLittleEndian(records, 0, 4);
  putLittleEndian(records, 0, 4);
  putLittleEndian(records, entries, 8);
  putLittleEndian(records, entries, 8);
  putLittleEndian(records, directorySize, 8);
  putLittleEndian(records, directoryOffset, 8);
  putLittleEndian(records, kZip64LocatorSignature, 4);
  putLittleEndian(records, 0, 4);
  // The zip64 record begins where the old end record did, so the locator carries that offset,
  // counted from the archive's start and not the file's.
  putLittleEndian(records, static_cast<uint64_t>(endAt), 8);
  putLittleEndian(records, 1, 4);
  putLittleEndian(records, kEndRecordSignature, 4);
  putLittleEndian(records, 0, 4);
  putLittleEndian(records, 0xFFFF, 2);
  putLittleEndian(records, 0xFFFF, 2);
  putLittleEndian(records, directorySize, 4);
  putLittleEndian(records, directoryOffset, 4);
  putLittleEndian(records, 0, 2);
  if (lseek(target.fd, target.base + endAt, SEEK_SET) < 0 ||
      !writeAll(target.fd, records.data(), records.size())) {
    target.savedErrno = errno;
    return false;
  }
  // The new records take 56 + 20 + 22 = 98 bytes in place of 22, so the end moves by 76.
  target.end = endAt + static_cast<off_t>(records.size());
  return true;
}
