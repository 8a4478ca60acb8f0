#include "zip/central_directory.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/fd_io.h"

namespace {

constexpr size_t kNameBufferSize = 256;
constexpr uint64_t kZip64Marker = 0xFFFFFFFF;

}  // namespace

uint64_t littleEndian(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

bool findExtraField(const unsigned char* extra, size_t length, uint16_t id, size_t& data,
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

namespace {

// The zip64 extra field (id 1) holds, in this order, the uncompressed size,
// the compressed size and the local header's offset, each only when the
// record's field says 0xFFFFFFFF: those of the three that do are replaced.
void readZip64Field(const unsigned char* extra, size_t length, uint64_t& uncompressed,
                    uint64_t& compressed, uint64_t& local) {
  size_t field = 0, size = 0;
  if (!findExtraField(extra, length, 1, field, size)) return;
  const size_t end = field + size;
  for (uint64_t* value : {&uncompressed, &compressed, &local}) {
    if (*value != kZip64Marker) continue;
    if (field + 8 > end) return;
    *value = littleEndian(extra + field, 8);
    field += 8;
  }
}

}  // namespace

std::optional<int32_t> utcModificationTime(const unsigned char* extra, size_t length) {
  size_t data = 0, size = 0;
  // Flags, then the times they name, the modification time first.
  if (!findExtraField(extra, length, 0x5455, data, size) || size < 5 || (extra[data] & 1) == 0) {
    return std::nullopt;
  }
  return static_cast<int32_t>(static_cast<uint32_t>(littleEndian(extra + data + 1, 4)));
}

void applyZip64Sizes(const std::vector<unsigned char>& extra, unz_file_info64& info) {
  uint64_t uncompressed = info.uncompressed_size, compressed = info.compressed_size;
  uint64_t local = 0;  // not asked for
  readZip64Field(extra.data(), extra.size(), uncompressed, compressed, local);
  info.uncompressed_size = uncompressed;
  info.compressed_size = compressed;
}

int forEachEntry(unzFile handle, const std::function<bool(uint64_t index)>& visit) {
  unz_global_info64 global = {};
  int result = unzGetGlobalInfo64(handle, &global);
  if (result != UNZ_OK) return result;
  for (uint64_t index = 0; index < global.number_entry; ++index) {
    result = index == 0 ? unzGoToFirstFile(handle) : unzGoToNextFile(handle);
    if (result != UNZ_OK) return result;
    if (!visit(index)) break;
  }
  return UNZ_OK;
}

int readEntryInfo(unzFile handle, EntryFacts& entry) {
  unz_file_info64& info = entry.info;
  char shortName[kNameBufferSize] = {};
  unsigned char shortExtra[256];
  info = {};
  int result = unzGetCurrentFileInfo64(handle, &info, shortName, sizeof shortName, shortExtra,
                                       sizeof shortExtra, nullptr, 0);
  if (result != UNZ_OK) return result;
  const bool zip64 = info.uncompressed_size == kZip64Marker || info.compressed_size == kZip64Marker;
  auto takeSegments = [&](const unsigned char* extra, size_t length) {
    SegmentTable table;
    if (info.compression_method == Z_DEFLATED &&
        readSegmentTable(extra, length, info.uncompressed_size, info.compressed_size, table)) {
      entry.segments = std::move(table);
    }
  };
  if (info.size_filename < sizeof shortName && info.size_file_extra <= sizeof shortExtra) {
    entry.name = shortName;
    entry.utcTime = utcModificationTime(shortExtra, info.size_file_extra);
    if (zip64) {
      applyZip64Sizes(std::vector<unsigned char>(shortExtra, shortExtra + info.size_file_extra),
                      info);
    }
    takeSegments(shortExtra, info.size_file_extra);
    return UNZ_OK;
  }
  // Zip allows names of up to 65535 bytes: read them whole, never cut.
  std::string name(info.size_filename + 1, '\0');
  std::vector<unsigned char> extra(info.size_file_extra);
  result = unzGetCurrentFileInfo64(handle, &info, name.data(), name.size(), extra.data(),
                                   extra.size(), nullptr, 0);
  if (result != UNZ_OK) return result;
  entry.name.assign(name.c_str());
  entry.utcTime = utcModificationTime(extra.data(), extra.size());
  if (zip64) applyZip64Sizes(extra, info);
  takeSegments(extra.data(), extra.size());
  return UNZ_OK;
}

bool findCentralDirectory(int fd, int64_t base, uint64_t length, CentralDirectory& directory) {
  constexpr int64_t kEndSize = 22, kLocatorSize = 20, kZip64EndSize = 56;
  // The end record minizip takes: the last signature in the final 65,535
  // bytes, even one the file cuts short. minizip reads what is cut off as
  // the field's last byte read (0 when none): so do we, or the two would
  // read different directories.
  const int64_t tailSize = static_cast<int64_t>(std::min<uint64_t>(length, 0xffff));
  std::vector<unsigned char> tail(static_cast<size_t>(tailSize) + kEndSize, 0);
  if (tailSize < 4 || readAt(fd, reinterpret_cast<char*>(tail.data()), tailSize,
                             base + static_cast<int64_t>(length - tailSize)) != tailSize) {
    return false;
  }
  for (int64_t at = tailSize - 4; at >= 0; --at) {
    unsigned char* end = tail.data() + at;
    if (littleEndian(end, 4) != 0x06054b50) continue;
    const int64_t have = tailSize - at;
    for (const auto& [from, size] :
         {std::pair<int, int>{4, 2}, {6, 2}, {8, 2}, {10, 2}, {12, 4}, {16, 4}, {20, 2}}) {
      for (int k = 0; k < size; ++k) {
        if (from + k >= have) end[from + k] = k == 0 ? 0 : end[from + k - 1];
      }
    }
    directory.endPosition = length - tailSize + at;
    directory.size = littleEndian(end + 12, 4);
    directory.offset = littleEndian(end + 16, 4);
    if (at < kLocatorSize || littleEndian(end - kLocatorSize, 4) != 0x07064b50) return true;
    // zip64: the locator's offset of the zip64 end record counts from the
    // archive's first byte, so it cannot say where the record really lies
    // when bytes stand in front: take the record found right before it.
    const unsigned char* locator = end - kLocatorSize;
    unsigned char zip64[kZip64EndSize];
    const int64_t recordAt = at - kLocatorSize - kZip64EndSize;
    if (recordAt >= 0 && littleEndian(tail.data() + recordAt, 4) == 0x06064b50) {
      memcpy(zip64, tail.data() + recordAt, sizeof zip64);
      directory.endPosition = length - tailSize + recordAt;
    } else {
      const uint64_t record = littleEndian(locator + 8, 8);
      if (readAt(fd, reinterpret_cast<char*>(zip64), sizeof zip64,
                 base + static_cast<int64_t>(record)) != kZip64EndSize ||
          littleEndian(zip64, 4) != 0x06064b50) {
        return false;
      }
      directory.endPosition = record;
    }
    directory.size = littleEndian(zip64 + 40, 8);
    directory.offset = littleEndian(zip64 + 48, 8);
    return true;
  }
  return false;
}

namespace {

// One central record: where its local header lies (from the window's
// start) and where its data ends at the least.
struct RecordSpan {
  uint64_t begin = 0, end = 0;
  uint64_t index = 0;
  std::string name;
};

// The local header's offset and the compressed size of the central record
// at `record`, the zip64 extra field read where the fields hold 0xFFFFFFFF.
void readSpan(const unsigned char* record, size_t nameLength, size_t extraLength, uint64_t& local,
              uint64_t& compressed) {
  compressed = littleEndian(record + 20, 4);
  uint64_t uncompressed = littleEndian(record + 24, 4);
  local = littleEndian(record + 42, 4);
  readZip64Field(record + 46 + nameLength, extraLength, uncompressed, compressed, local);
}

// The central directory's bytes where the end records put them, and where
// they start in the window; false when there is none or it cannot be read.
bool readDirectoryBytes(int fd, int64_t base, uint64_t length, CentralDirectory& directory,
                        uint64_t& start, std::string& bytes) {
  if (!findCentralDirectory(fd, base, length, directory) ||
      directory.size > directory.endPosition) {
    return false;
  }
  start = directory.endPosition - directory.size;
  bytes.assign(directory.size, '\0');
  return readAt(fd, bytes.data(), static_cast<int64_t>(bytes.size()),
                base + static_cast<int64_t>(start)) == static_cast<int64_t>(bytes.size());
}

}  // namespace

DirectoryScan scanCentralDirectory(int fd, int64_t base, uint64_t length) {
  DirectoryScan scan;
  CentralDirectory directory;
  uint64_t start = 0;
  std::string bytes;
  if (!readDirectoryBytes(fd, base, length, directory, start, bytes)) return scan;
  // Offsets in the records count from the archive's first byte; bytes in
  // front of it move everything by as much.
  const uint64_t shift = start - std::min(start, directory.offset);
  std::vector<RecordSpan> spans;
  // A record cut short ends the scan: the ones before it are read.
  forEachRecord(bytes, [&](const unsigned char* record, size_t nameLength, size_t extraLength) {
    uint64_t local = 0, compressed = 0;
    readSpan(record, nameLength, extraLength, local, compressed);
    RecordSpan span;
    span.begin = local + shift;
    span.end = span.begin + 30 + nameLength + compressed;
    span.index = scan.records++;
    span.name.assign(reinterpret_cast<const char*>(record + 46), nameLength);
    spans.push_back(std::move(span));
  });
  scan.read = true;
  std::sort(spans.begin(), spans.end(), [](const RecordSpan& a, const RecordSpan& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.index < b.index;
  });
  for (size_t i = 1; i < spans.size(); ++i) {
    // Up to the first overlap the spans before are apart, so the one right
    // before reaches furthest.
    const RecordSpan& before = spans[i - 1];
    if (spans[i].begin < before.end) {
      scan.overlap = true;
      const bool inOrder = before.index < spans[i].index;
      scan.earlier = inOrder ? before.name : spans[i].name;
      scan.later = inOrder ? spans[i].name : before.name;
      break;
    }
  }
  return scan;
}

bool readCentralRecords(int fd, int64_t base, uint64_t length,
                        std::vector<CentralRecord>& records) {
  records.clear();
  CentralDirectory directory;
  uint64_t start = 0;
  std::string bytes;
  if (!readDirectoryBytes(fd, base, length, directory, start, bytes)) return false;
  const uint64_t shift = start - std::min(start, directory.offset);
  return forEachRecord(bytes, [&](const unsigned char* record, size_t nameLength,
                                  size_t extraLength) {
    CentralRecord& entry = records.emplace_back();
    const char* name = reinterpret_cast<const char*>(record + 46);
    entry.name.assign(name, strnlen(name, nameLength));
    entry.method = static_cast<uint16_t>(littleEndian(record + 10, 2));
    entry.dosDate = static_cast<uint32_t>(littleEndian(record + 12, 4));
    entry.crc = static_cast<uint32_t>(littleEndian(record + 16, 4));
    entry.compressedSize = littleEndian(record + 20, 4);
    entry.size = littleEndian(record + 24, 4);
    entry.externalAttributes = static_cast<uint32_t>(littleEndian(record + 38, 4));
    uint64_t local = littleEndian(record + 42, 4);
    readZip64Field(record + 46 + nameLength, extraLength, entry.size, entry.compressedSize, local);
    entry.localOffset = local + shift;
    entry.utcTime = utcModificationTime(record + 46 + nameLength, extraLength);
  });
}

tm_unz dosDateToTm(uint32_t dosDate) {
  const uint32_t day = dosDate >> 16;
  tm_unz tm = {};
  tm.tm_mday = day & 0x1f;
  tm.tm_mon = ((day & 0x1E0) / 0x20) - 1;
  tm.tm_year = ((day & 0x0FE00) / 0x0200) + 1980;
  tm.tm_hour = (dosDate & 0xF800) / 0x800;
  tm.tm_min = (dosDate & 0x7E0) / 0x20;
  tm.tm_sec = 2 * (dosDate & 0x1f);
  return tm;
}
