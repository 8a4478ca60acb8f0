// Zip archives written byte by byte, every field set by hand: the quirks
// of other writers (counts modulo 65,536, zip64 fields of small values,
// Unicode Path fields, old Unix times, bytes in front) and the faults of
// hostile ones (NUL in names, the encryption flag on plain data), each
// where a test can see exactly what it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct RawEntry {
  std::string name;  // as both headers store it
  std::string data;  // what it unpacks to
  bool deflate = true;
  uint32_t mode = 0100644;  // the Unix mode word; 0 for none
  uint16_t flags = 0;
  uint16_t method = 0xFFFF;       // the recorded method: by `deflate` unless set
  uint32_t dosDate = 0x50B16B44;  // 2020-05-17 13:26:08
  std::string centralExtra, localExtra;
  // Sizes (and the local header's offset, in the central record) recorded
  // as 0xFFFFFFFF with their values in a zip64 field, however small.
  bool zip64Fields = false;
  std::optional<std::string> localName;  // a local header that names it otherwise
};

struct RawArchive {
  std::string prefix;  // bytes in front; the records' offsets count from after them
  std::vector<RawEntry> entries;
  // The end record's count; by default the entries' number, or 0xFFFF and
  // a zip64 end record when they are more than it holds.
  std::optional<uint64_t> count;
  bool zip64End = false;  // zip64 end record and locator, whatever the count
};

std::string rawZip(const RawArchive& archive);

// `data` raw-deflated (no zlib header) at level 6, ended with `flush`;
// with `dictionary`, the 32 KiB before it primes the stream.
std::string rawDeflate(const std::string& data, int flush = 4 /* Z_FINISH */,
                       const char* dictionary = nullptr);

// Little-endian bytes of a number.
std::string littleEndianBytes(uint64_t value, int count);
// An extra field: its ID, its size, `data`.
std::string extraField(uint16_t id, const std::string& data);
// Info-ZIP's Unicode Path field for a name stored as `stored` (its CRC-32
// unless `crc` says otherwise).
std::string unicodePathField(const std::string& stored, const std::string& utf8,
                             std::optional<uint32_t> crc = std::nullopt);
// An extended-timestamp field of a modification time; and the old Unix
// field of an access and a modification time.
std::string timestampField(uint32_t mtime);
std::string oldUnixField(uint32_t atime, uint32_t mtime);
// The MS-DOS stamp of a date and time.
uint32_t dosStamp(int year, int month, int day, int hour, int minute, int second);
