// The fixed parts of the zip format (PKWARE's APPNOTE) that both programs
// read and write: record signatures and sizes, flags, extra field IDs, and
// the little-endian numbers they are made of.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr uint32_t kCentralRecordSignature = 0x02014b50;
inline constexpr uint32_t kEndRecordSignature = 0x06054b50;
inline constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr uint32_t kZip64EndSignature = 0x06064b50;

// The fixed part of each record, before its name, extra fields and comment.
inline constexpr size_t kLocalHeaderSize = 30;
inline constexpr size_t kCentralRecordSize = 46;
inline constexpr size_t kEndRecordSize = 22;
inline constexpr size_t kZip64LocatorSize = 20;
inline constexpr size_t kZip64EndSize = 56;

// A 32-bit field that holds this has its value in the zip64 extra field.
inline constexpr uint64_t kZip64Marker = 0xFFFFFFFF;
// The end record's 16-bit entry counts.
inline constexpr uint64_t kEndRecordCountLimit = 0x10000;

// General purpose flags.
inline constexpr uint16_t kFlagEncrypted = 0x0001;
inline constexpr uint16_t kFlagDataDescriptor = 0x0008;  // sizes and CRC-32 after the data
inline constexpr uint16_t kFlagStrongEncryption = 0x0040;

inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflated = 8;
inline constexpr uint16_t kMethodAes = 99;  // WinZip's AES: the real method is in its field

// Extra field IDs.
inline constexpr uint16_t kExtraZip64 = 0x0001;
inline constexpr uint16_t kExtraTimestamp = 0x5455;    // "UT": times in UTC
inline constexpr uint16_t kExtraOldUnix = 0x5855;      // "UX": Info-ZIP's first Unix field
inline constexpr uint16_t kExtraUnicodePath = 0x7075;  // "up": the name in UTF-8

// The result codes the extraction's lines name, as the zip library that
// once read the archives numbered them ("error -105 with zipfile in
// unzCloseCurrentFile"): scripts read them.
inline constexpr int kZipErrno = -1;
inline constexpr int kZipBadFile = -103;
inline constexpr int kZipInternalError = -104;
inline constexpr int kZipCrcError = -105;

// Zip's little-endian numbers of `count` bytes (at most 8).
inline uint64_t littleEndian(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// Where the data of the first extra field `id` lies among a record's
// `length` bytes of extra fields: its offset and size. False when none
// comes before the fields end, or one before it runs past them.
inline bool findExtraField(const unsigned char* extra, size_t length, uint16_t id, size_t& data,
                           size_t& size) {
  for (size_t at = 0; at + 4 <= length;) {
    size = static_cast<size_t>(littleEndian(extra + at + 2, 2));
    data = at + 4;
    if (data + size > length) return false;
    if (littleEndian(extra + at, 2) == id) return true;
    at = data + size;
  }
  return false;
}
