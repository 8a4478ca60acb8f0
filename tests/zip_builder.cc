/*
 * Builds ZIP archives in memory byte by byte, so that a caller can set header fields that disagree
 * with the data. rawZip walks the entries once, growing the local records and the central
 * directory side by side, then appends the end records and puts the prefix in front. Integers go
 * through littleEndianBytes, and the field helpers return finished extra blocks, ready to be
 * placed in an entry's localExtra or centralExtra.
 */
#include "tests/zip_builder.h"

#include <zlib.h>

static_assert(Z_FINISH == 4, "rawDeflate's default flush");

std::string rawDeflate(const std::string& data, int flush, const char* dictionary) {
  z_stream stream = {};
  // Negative window bits give a bare deflate stream without zlib header or checksum, the form ZIP
  // entries hold.
  deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (dictionary != nullptr) {
    // The length is fixed, so the pointer must lead to at least 32768 readable bytes.
    deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(dictionary), 32768);
  }
  // deflate runs once with no loop, so the buffer has to hold the whole output; total_out later
  // trims it.
  std::string out(deflateBound(&stream, data.size()) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, flush);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Emits the low count bytes, lowest first, and drops the rest: 0x12345 with count 2 gives 45 23.
// count must not exceed 8, the width of value.
std::string littleEndianBytes(uint64_t value, int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

std::string extraField(uint16_t id, const std::string& data) {
  return littleEndianBytes(id, 2) + littleEndianBytes(data.size(), 2) + data;
}

// Without crc, the checksum is computed over stored, tying the field to that name; passing one
// writes it unchanged, even if it doesn't match.
std::string unicodePathField(const std::string& stored, const std::string& utf8,
                             std::optional<uint32_t> crc) {
  const uint32_t nameCrc =
      crc ? *crc
          : static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(stored.data()),
                                        static_cast<uInt>(stored.size())));
  return extraField(0x7075, std::string(1, '\1') + littleEndianBytes(nameCrc, 4) + utf8);
}

// The leading 1 is a flag byte saying that only the modification time follows.
std::string timestampField(uint32_t mtime) {
  return extraField(0x5455, std::string(1, '\1') + littleEndianBytes(mtime, 4));
}

std::string oldUnixField(uint32_t atime, uint32_t mtime) {
  return extraField(0x5855, littleEndianBytes(atime, 4) + littleEndianBytes(mtime, 4));
}

// Packs date above time; seconds are halved, so odd ones round down. 2020-01-02 03:04:06 becomes
// 0x50221883, with year 40 and seconds 3.
uint32_t dosStamp(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<uint32_t>(((year - 1980) << 25) | (month << 21) | (day << 16) | (hour << 11) |
                               (minute << 5) | (second / 2));
}

std::string rawZip(const RawArchive& archive) {
  std::string body, directory;
  for (const RawEntry& e : archive.entries) {
    const std::string stored = e.deflate ? rawDeflate(e.data) : e.data;
    // 0xFFFF means "derive from e.deflate"; another value changes only the header, not how the
    // data is encoded.
    const uint16_t method = e.method != 0xFFFF ? e.method : (e.deflate ? 8 : 0);
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    // Counted from the start of body, so archive.prefix is not included.
    const uint64_t offset = body.size();
    const uint64_t marker = 0xFFFFFFFF;
    const uint64_t size = e.zip64Fields ? marker : e.data.size();
    const uint64_t compressed = e.zip64Fields ? marker : stored.size();
    std::string localExtra = e.localExtra, centralExtra = e.centralExtra;
    if (e.zip64Fields) {
      // Order matters: uncompressed size, then compressed, then the offset, which only the central
      // copy carries.
      const std::string sizes =
          littleEndianBytes(e.data.size(), 8) + littleEndianBytes(stored.size(), 8);
      localExtra = extraField(1, sizes) + localExtra;
      centralExtra = extraField(1, sizes + littleEndianBytes(offset, 8)) + centralExtra;
    }
    const std::string localName = e.localName ? *e.localName : e.name;
    const std::string version = littleEndianBytes(e.zip64Fields ? 45 : 20, 2);
    const std::string common = littleEndianBytes(e.flags, 2) + littleEndianBytes(method, 2) +
                               littleEndianBytes(e.dosDate, 4) + littleEndianBytes(crc, 4) +
                               littleEndianBytes(compressed, 4) + littleEndianBytes(size, 4);
    body += littleEndianBytes(0x04034b50, 4) + version + common +
            littleEndianBytes(localName.size(), 2) + littleEndianBytes(localExtra.size(), 2) +
            localName + localExtra + stored;
    // The 3 marks a Unix host, which is why the mode sits in the upper half of the external
    // attributes.
    directory += littleEndianBytes(0x02014b50, 4) + littleEndianBytes((3 << 8) | 45, 2) + version +
                 common + littleEndianBytes(e.name.size(), 2) +
                 littleEndianBytes(centralExtra.size(), 2) + littleEndianBytes(0, 2) +
                 littleEndianBytes(0, 4) + littleEndianBytes(uint64_t{e.mode} << 16, 4) +
                 littleEndianBytes(e.zip64Fields ? marker : offset, 4) + e.name + centralExtra;
  }
  const uint64_t entries = archive.entries.size();
  // 65535 entries already need zip64, since 0xFFFF is the marker in the 16-bit count. An explicit
  // count turns off this automatic switch, but not zip64End.
  const bool zip64 = archive.zip64End || (!archive.count && entries > 0xFFFE);
  const uint64_t count = archive.count ? *archive.count : (zip64 ? 0xFFFF : entries);
  std::string end;
  const uint64_t directoryAt = body.size();
  if (zip64) {
    const uint64_t zip64At = directoryAt + directory.size();
    // 44 is the record's size without its first 12 bytes, the signature and this length. The real
    // entry count goes here even when archive.count overrides the one below.
    end += littleEndianBytes(0x06064b50, 4) + littleEndianBytes(44, 8) +
           littleEndianBytes((3 << 8) | 45, 2) + littleEndianBytes(45, 2) +
           littleEndianBytes(0, 8) + littleEndianBytes(entries, 8) + littleEndianBytes(entries, 8) +
           littleEndianBytes(directory.size(), 8) + littleEndianBytes(directoryAt, 8);
    end += littleEndianBytes(0x07064b50, 4) + littleEndianBytes(0, 4) +
           littleEndianBytes(zip64At, 8) + littleEndianBytes(1, 4);
  }
  end += littleEndianBytes(0x06054b50, 4) + littleEndianBytes(0, 4) + littleEndianBytes(count, 2) +
         littleEndianBytes(count, 2) + littleEndianBytes(directory.size(), 4) +
         littleEndianBytes(directoryAt, 4) + littleEndianBytes(0, 2);
  return archive.prefix + body + directory + end;
}
