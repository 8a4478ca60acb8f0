#include "zip/central_directory.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>

#include "base/fd_io.h"
#include "base/report.h"

DosTime dosTimeOf(uint32_t dosDate) {
  const uint32_t day = dosDate >> 16;
  DosTime t;
  t.day = day & 0x1f;
  t.month = ((day & 0x1E0) / 0x20) - 1;
  t.year = ((day & 0x0FE00) / 0x0200) + 1980;
  t.hour = (dosDate & 0xF800) / 0x800;
  t.minute = (dosDate & 0x7E0) / 0x20;
  t.second = 2 * (dosDate & 0x1f);
  return t;
}

std::optional<int64_t> utcSeconds(const std::optional<int32_t>& utcTime, uint32_t dosDate) {
  if (!utcTime) return std::nullopt;
  int64_t seconds = *utcTime;
  if (seconds < 0 && dosTimeOf(dosDate).year >= 2038) seconds += int64_t{1} << 32;
  return seconds;
}

std::optional<int32_t> utcModificationTime(const unsigned char* extra, size_t length) {
  size_t data = 0, size = 0;
  // Flags, then the times they name, the modification time first.
  if (findExtraField(extra, length, kExtraTimestamp, data, size)) {
    if (size < 5 || (extra[data] & 1) == 0) return std::nullopt;
    return static_cast<int32_t>(static_cast<uint32_t>(littleEndian(extra + data + 1, 4)));
  }
  // The access time, then the modification time (the local header's
  // field goes on with the owner).
  if (findExtraField(extra, length, kExtraOldUnix, data, size) && size >= 8) {
    return static_cast<int32_t>(static_cast<uint32_t>(littleEndian(extra + data + 4, 4)));
  }
  return std::nullopt;
}

namespace {

// The zip64 extra field holds, in this order, the uncompressed size, the
// compressed size and the local header's offset, each only when the
// record's field says kZip64Marker: those of the three that do are
// replaced.
void readZip64Field(const unsigned char* extra, size_t length, uint64_t& uncompressed,
                    uint64_t& compressed, uint64_t& local) {
  size_t field = 0, size = 0;
  if (!findExtraField(extra, length, kExtraZip64, field, size)) return;
  const size_t end = field + size;
  for (uint64_t* value : {&uncompressed, &compressed, &local}) {
    if (*value != kZip64Marker) continue;
    if (field + 8 > end) return;
    *value = littleEndian(extra + field, 8);
    field += 8;
  }
}

// The UTF-8 name of a Unicode Path field (version 1, then the CRC-32 of
// the name it stands for) that is of `stored`.
bool unicodePathName(const unsigned char* extra, size_t length, const std::string& stored,
                     std::string& name) {
  size_t data = 0, size = 0;
  if (!findExtraField(extra, length, kExtraUnicodePath, data, size) || size < 5 ||
      extra[data] != 1 ||
      littleEndian(extra + data + 1, 4) != libdeflate_crc32(0, stored.data(), stored.size())) {
    return false;
  }
  name.assign(reinterpret_cast<const char*>(extra + data + 5), size - 5);
  return true;
}

}  // namespace

bool findCentralDirectory(int fd, int64_t base, uint64_t length, CentralDirectory& directory) {
  // The end record taken is the last signature in the final 65,535 bytes,
  // even one the file cuts short, whose missing bytes read as the last one
  // read (0 when none), as the zip library the stub once read through
  // took it: an archive read so before reads the same now.
  const int64_t tailSize = static_cast<int64_t>(std::min<uint64_t>(length, 0xffff));
  std::vector<unsigned char> tail(static_cast<size_t>(tailSize) + kEndRecordSize, 0);
  if (tailSize < 4 || readAt(fd, reinterpret_cast<char*>(tail.data()), tailSize,
                             base + static_cast<int64_t>(length - tailSize)) != tailSize) {
    return false;
  }
  for (int64_t at = tailSize - 4; at >= 0; --at) {
    unsigned char* end = tail.data() + at;
    if (littleEndian(end, 4) != kEndRecordSignature) continue;
    const int64_t have = tailSize - at;
    for (const auto& [from, size] :
         {std::pair<int, int>{4, 2}, {6, 2}, {8, 2}, {10, 2}, {12, 4}, {16, 4}, {20, 2}}) {
      for (int k = 0; k < size; ++k) {
        if (from + k >= have) end[from + k] = k == 0 ? 0 : end[from + k - 1];
      }
    }
    directory.endPosition = length - tailSize + at;
    directory.counted = littleEndian(end + 10, 2);
    directory.size = littleEndian(end + 12, 4);
    directory.offset = littleEndian(end + 16, 4);
    directory.zip64 = false;
    const int64_t locatorSize = static_cast<int64_t>(kZip64LocatorSize);
    if (at < locatorSize || littleEndian(end - locatorSize, 4) != kZip64LocatorSignature) {
      return true;
    }
    // zip64: the locator's offset of the zip64 end record counts from the
    // archive's first byte, so it cannot say where the record really lies
    // when bytes stand in front: take the record found right before it.
    const unsigned char* locator = end - locatorSize;
    unsigned char zip64[kZip64EndSize];
    const int64_t recordAt = at - locatorSize - static_cast<int64_t>(kZip64EndSize);
    if (recordAt >= 0 && littleEndian(tail.data() + recordAt, 4) == kZip64EndSignature) {
      memcpy(zip64, tail.data() + recordAt, sizeof zip64);
      directory.endPosition = length - tailSize + recordAt;
    } else {
      const uint64_t record = littleEndian(locator + 8, 8);
      if (record > length ||
          readAt(fd, reinterpret_cast<char*>(zip64), sizeof zip64,
                 base + static_cast<int64_t>(record)) != static_cast<int64_t>(kZip64EndSize) ||
          littleEndian(zip64, 4) != kZip64EndSignature) {
        return false;
      }
      directory.endPosition = record;
    }
    directory.counted = littleEndian(zip64 + 32, 8);
    directory.size = littleEndian(zip64 + 40, 8);
    directory.offset = littleEndian(zip64 + 48, 8);
    directory.zip64 = true;
    return true;
  }
  return false;
}

bool readArchiveDirectory(int fd, int64_t base, uint64_t length, ArchiveDirectory& directory) {
  CentralDirectory& end = directory.end;
  // The records end where the end records begin.
  if (!findCentralDirectory(fd, base, length, end) || end.size > end.endPosition) return false;
  directory.start = end.endPosition - end.size;
  // Offsets in the records count from the archive's first byte; bytes in
  // front of it move everything by as much.
  directory.shift = directory.start - std::min(directory.start, end.offset);
  directory.bytes.assign(end.size, '\0');
  return readAt(fd, directory.bytes.data(), static_cast<int64_t>(end.size),
                base + static_cast<int64_t>(directory.start)) == static_cast<int64_t>(end.size);
}

bool recordPlaceAt(const std::string& bytes, size_t at, RecordPlace& place) {
  const auto* record = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  if (at + kCentralRecordSize > bytes.size() ||
      littleEndian(record, 4) != kCentralRecordSignature) {
    return false;
  }
  place.nameLength = static_cast<size_t>(littleEndian(record + 28, 2));
  place.extraLength = static_cast<size_t>(littleEndian(record + 30, 2));
  const size_t commentLength = static_cast<size_t>(littleEndian(record + 32, 2));
  place.next = at + kCentralRecordSize + place.nameLength + place.extraLength + commentLength;
  return place.next <= bytes.size();
}

bool readRecordAt(const ArchiveDirectory& directory, size_t& at, CentralRecord& record) {
  RecordPlace place;
  if (!recordPlaceAt(directory.bytes, at, place)) return false;
  const size_t nameLength = place.nameLength, extraLength = place.extraLength;
  const auto* fields = reinterpret_cast<const unsigned char*>(directory.bytes.data()) + at;
  const unsigned char* extra = fields + kCentralRecordSize + nameLength;
  record.flags = static_cast<uint16_t>(littleEndian(fields + 8, 2));
  record.method = static_cast<uint16_t>(littleEndian(fields + 10, 2));
  record.dosDate = static_cast<uint32_t>(littleEndian(fields + 12, 4));
  record.crc = static_cast<uint32_t>(littleEndian(fields + 16, 4));
  record.compressedSize = littleEndian(fields + 20, 4);
  record.size = littleEndian(fields + 24, 4);
  record.externalAttributes = static_cast<uint32_t>(littleEndian(fields + 38, 4));
  uint64_t local = littleEndian(fields + 42, 4);
  readZip64Field(extra, extraLength, record.size, record.compressedSize, local);
  record.localOffset = local + directory.shift;
  record.name.assign(reinterpret_cast<const char*>(fields + kCentralRecordSize), nameLength);
  record.renamed = unicodePathName(extra, extraLength, record.name, record.storedName);
  if (record.renamed) {
    record.name.swap(record.storedName);
  } else {
    record.storedName.clear();
  }
  record.utcTime = utcModificationTime(extra, extraLength);
  SegmentTable table;
  if (record.method == kMethodDeflated &&
      readSegmentTable(extra, extraLength, record.size, record.compressedSize, table)) {
    record.segments = std::move(table);
  } else {
    record.segments.reset();
  }
  at = place.next;
  return true;
}

namespace {

// One record's bytes in the archive: its local header, name and data at
// the least, by the central record's word.
struct RecordSpan {
  uint64_t begin = 0, end = 0;
  uint64_t index = 0;
  size_t recordAt = 0;  // in the directory's bytes, for its name
};

std::string nameAt(const ArchiveDirectory& directory, size_t at) {
  CentralRecord record;
  readRecordAt(directory, at, record);
  return record.name;
}

// Out of line: only the checks look for overlaps, and the run's walk need
// not carry the sort.
[[gnu::noinline]] void findOverlap(const ArchiveDirectory& directory,
                                   std::vector<RecordSpan>& spans, DirectoryScan& scan) {
  std::sort(spans.begin(), spans.end(), [](const RecordSpan& a, const RecordSpan& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.index < b.index;
  });
  for (size_t i = 1; i < spans.size(); ++i) {
    // Up to the first overlap the spans before are apart, so the one right
    // before reaches furthest.
    const RecordSpan& before = spans[i - 1];
    if (spans[i].begin >= before.end) continue;
    scan.overlap = true;
    const bool inOrder = before.index < spans[i].index;
    scan.earlier = nameAt(directory, inOrder ? before.recordAt : spans[i].recordAt);
    scan.later = nameAt(directory, inOrder ? spans[i].recordAt : before.recordAt);
    return;
  }
}

}  // namespace

DirectoryScan scanDirectory(const ArchiveDirectory& directory, bool overlap) {
  DirectoryScan scan;
  std::vector<RecordSpan> spans;
  const std::string& bytes = directory.bytes;
  if (overlap) spans.reserve(bytes.size() / kCentralRecordSize);
  size_t at = 0;
  for (RecordPlace place; recordPlaceAt(bytes, at, place); at = place.next) {
    if (overlap) {
      const auto* fields = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
      uint64_t compressed = littleEndian(fields + 20, 4), size = littleEndian(fields + 24, 4);
      uint64_t local = littleEndian(fields + 42, 4);
      readZip64Field(fields + kCentralRecordSize + place.nameLength, place.extraLength, size,
                     compressed, local);
      RecordSpan& span = spans.emplace_back();
      span.begin = local + directory.shift;
      span.end = span.begin + kLocalHeaderSize + place.nameLength + compressed;
      span.index = scan.records;
      span.recordAt = at;
    }
    ++scan.records;
  }
  scan.endsAtSize = at == bytes.size();
  const CentralDirectory& end = directory.end;
  if (scan.records == end.counted) {
    scan.count = DirectoryScan::Count::kAgrees;
  } else if (scan.records < end.counted) {
    scan.count = DirectoryScan::Count::kFewer;
  } else if (!end.zip64 && scan.records % kEndRecordCountLimit == end.counted && scan.endsAtSize &&
             end.offset == directory.start) {
    scan.count = DirectoryScan::Count::kAgrees;
  } else {
    scan.count = DirectoryScan::Count::kMore;
  }
  if (overlap) findOverlap(directory, spans, scan);
  return scan;
}

// Worded once, for a broken archive: built for size, out of the hot code
// this file is otherwise compiled for.
[[gnu::cold]] std::string directoryProblem(const ArchiveDirectory& directory,
                                           const DirectoryScan& scan) {
  const std::string counted = std::to_string(directory.end.counted);
  if (scan.count == DirectoryScan::Count::kMore) {
    return "the central directory holds more entries than the " + counted +
           " its end record counts";
  }
  if (scan.count == DirectoryScan::Count::kFewer) {
    return "the central directory holds " + std::to_string(scan.records) +
           " entries, fewer than the " + counted + " its end record counts";
  }
  if (scan.overlap) {
    return "the data of entry '" + shownName(scan.later, true) + "' overlaps that of entry '" +
           shownName(scan.earlier, true) + "'";
  }
  return "";
}

bool readCentralRecords(int fd, int64_t base, uint64_t length,
                        std::vector<CentralRecord>& records) {
  records.clear();
  ArchiveDirectory directory;
  if (!readArchiveDirectory(fd, base, length, directory) ||
      scanDirectory(directory, false).count != DirectoryScan::Count::kAgrees) {
    return false;
  }
  size_t at = 0;
  for (CentralRecord record; readRecordAt(directory, at, record);) records.push_back(record);
  return true;
}
