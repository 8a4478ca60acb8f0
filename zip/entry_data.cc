#include "zip/entry_data.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/fd_io.h"
#include "base/report.h"
#include "base/signals.h"
#include "zip/entry_names.h"

namespace {

// Room read past a local header's name at once: its usual extra fields (a
// time, a zip64 field) fit; more is read only when it must be looked at.
constexpr size_t kExtraReadAhead = 128;

// A local header's sizes where it holds the zip64 marker, from its zip64
// field (the uncompressed size first): false when the field lacks one.
bool localZip64Sizes(const unsigned char* extra, size_t length, uint64_t& size,
                     uint64_t& compressed) {
  size_t field = 0, fieldSize = 0;
  if (!findExtraField(extra, length, kExtraZip64, field, fieldSize)) return false;
  for (uint64_t* value : {&size, &compressed}) {
    if (*value != kZip64Marker) continue;
    if (fieldSize < 8) return false;
    *value = littleEndian(extra + field, 8);
    field += 8;
    fieldSize -= 8;
  }
  return true;
}

// Whether the local header `header` (its fixed part, name and `extra`)
// says of the data what the central record says. A header whose data
// descriptor follows the data may leave its CRC-32 and sizes 0; sizes of
// the zip64 marker are its zip64 field's, when it has one.
bool localFieldsAgree(const unsigned char* header, const unsigned char* extra, size_t extraLength,
                      const LocalEntry& entry) {
  const uint16_t flags = static_cast<uint16_t>(littleEndian(header + 6, 2));
  if (littleEndian(header + 8, 2) != entry.recorded.method ||
      ((flags ^ entry.flags) & kFlagEncrypted) != 0) {
    return false;
  }
  if ((flags & kFlagDataDescriptor) != 0) return true;
  uint64_t compressed = littleEndian(header + 18, 4), size = littleEndian(header + 22, 4);
  if ((compressed == kZip64Marker || size == kZip64Marker) &&
      !localZip64Sizes(extra, extraLength, size, compressed)) {
    return true;  // nothing to hold against the record
  }
  return littleEndian(header + 14, 4) == entry.recorded.crc &&
         compressed == entry.recorded.compressedSize && size == entry.recorded.size;
}

}  // namespace

LocalHeaderStatus openLocalEntry(int fd, int64_t base, uint64_t length, const LocalEntry& entry,
                                 uint64_t& dataOffset) {
  const std::string& name = *entry.headerName;
  if (entry.localOffset > length || length - entry.localOffset < kLocalHeaderSize) {
    return LocalHeaderStatus::kBad;
  }
  const uint64_t room = length - entry.localOffset;
  std::string bytes(static_cast<size_t>(
                        std::min<uint64_t>(room, kLocalHeaderSize + name.size() + kExtraReadAhead)),
                    '\0');
  const int64_t at = base + static_cast<int64_t>(entry.localOffset);
  if (readAt(fd, bytes.data(), static_cast<int64_t>(bytes.size()), at) !=
      static_cast<int64_t>(bytes.size())) {
    return LocalHeaderStatus::kBad;
  }
  const auto* header = reinterpret_cast<const unsigned char*>(bytes.data());
  if (littleEndian(header, 4) != kLocalHeaderSignature) return LocalHeaderStatus::kBad;
  const size_t nameLength = static_cast<size_t>(littleEndian(header + 26, 2));
  const size_t extraLength = static_cast<size_t>(littleEndian(header + 28, 2));
  dataOffset = entry.localOffset + kLocalHeaderSize + nameLength + extraLength;
  // Data past the archive's end would be read from whatever follows it.
  if (dataOffset > length || entry.recorded.compressedSize > length - dataOffset) {
    return LocalHeaderStatus::kBad;
  }
  if (nameLength != name.size()) return LocalHeaderStatus::kNamedOtherwise;
  const char* local = bytes.data() + kLocalHeaderSize;
  for (size_t i = 0; i < nameLength; ++i) {
    if (local[i] != name[i] && !(isSeparator(local[i]) && isSeparator(name[i]))) {
      return LocalHeaderStatus::kNamedOtherwise;
    }
  }
  // The extra fields whole, when the read ahead did not take them in.
  if (kLocalHeaderSize + nameLength + extraLength > bytes.size()) {
    bytes.resize(kLocalHeaderSize + nameLength + extraLength);
    const size_t have = kLocalHeaderSize + nameLength;
    if (readAt(fd, bytes.data() + have, static_cast<int64_t>(extraLength),
               at + static_cast<int64_t>(have)) != static_cast<int64_t>(extraLength)) {
      return LocalHeaderStatus::kBad;
    }
    header = reinterpret_cast<const unsigned char*>(bytes.data());
  }
  return localFieldsAgree(header, header + kLocalHeaderSize + nameLength, extraLength, entry)
             ? LocalHeaderStatus::kOk
             : LocalHeaderStatus::kBad;
}

namespace {

// The entry's data as its record's sizes have them, inflated by zlib
// straight from the archive, the CRC-32 by libdeflate (several times as
// fast as zlib's). Half of `buffer` takes the compressed bytes, half what
// they inflate to. Sets `crc`; the result as readEntryData's.
EntryDataResult readSizedData(int fd, int64_t dataAt, const RecordedData& recorded, char* buffer,
                              size_t bufferSize, const EntryDataSink& sink, uLong& crc,
                              StoredDataHasher* storedHash) {
  EntryDataResult result;
  const size_t half = bufferSize / 2;
  char* in = buffer;
  char* out = buffer + half;
  uint64_t compressedLeft = recorded.compressedSize;
  int64_t at = dataAt;
  z_stream stream = {};
  const bool stored = recorded.method == kMethodStored;
  if (!stored && inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
    result.status = EntryDataStatus::kReadFailed;
    result.code = Z_MEM_ERROR;
    return result;
  }
  // The next stored bytes into `in`, hashed as they come: their count, or
  // 0 after a failed read.
  auto readStored = [&]() -> int64_t {
    const int64_t want = static_cast<int64_t>(std::min<uint64_t>(compressedLeft, half));
    const int64_t got = readAt(fd, in, want, at);
    if (got <= 0) {
      result.status = EntryDataStatus::kReadFailed;
      result.code = kZipErrno;
      return 0;
    }
    if (storedHash != nullptr) storedHash->add(in, static_cast<size_t>(got));
    at += got;
    compressedLeft -= static_cast<uint64_t>(got);
    return got;
  };
  // At most one byte more than recorded: enough to tell an entry that holds more.
  while (result.bytes <= recorded.size) {
    if (stopSignal() != 0) {
      result.status = EntryDataStatus::kInterrupted;
      break;
    }
    if (stream.avail_in == 0 && compressedLeft > 0) {
      const int64_t got = readStored();
      if (got == 0) break;
      stream.next_in = reinterpret_cast<Bytef*>(in);
      stream.avail_in = static_cast<uInt>(got);
    }
    size_t produced = 0;
    bool ended = false;
    // Stored data goes on as it was read.
    const char* chunk = stored ? in : out;
    if (stored) {
      produced = stream.avail_in;
      stream.avail_in = 0;
      ended = compressedLeft == 0;
    } else {
      stream.next_out = reinterpret_cast<Bytef*>(out);
      stream.avail_out = static_cast<uInt>(half);
      const int inflated = inflate(&stream, Z_NO_FLUSH);
      produced = half - stream.avail_out;
      if (inflated == Z_STREAM_END) {
        ended = true;
      } else if (inflated == Z_BUF_ERROR && stream.avail_in == 0 && compressedLeft == 0) {
        ended = true;  // the data ends before its stream does: the size tells
      } else if (inflated != Z_OK && inflated != Z_BUF_ERROR) {
        result.status = EntryDataStatus::kReadFailed;
        result.code = inflated;
        break;
      }
    }
    if (produced > 0) {
      if (!sink(chunk, produced)) {
        result.status = EntryDataStatus::kSinkFailed;
        break;
      }
      result.bytes += produced;
      // libdeflate's CRC-32 runs several times as fast as zlib's.
      crc = libdeflate_crc32(static_cast<uint32_t>(crc), chunk, produced);
    }
    if (ended || (produced == 0 && stream.avail_in == 0 && compressedLeft == 0)) break;
  }
  if (!stored) inflateEnd(&stream);
  // Stored bytes after the end of the deflated stream are hashed all the
  // same: the hash is of the recorded compressed size, whatever inflates.
  while (storedHash != nullptr && result.status == EntryDataStatus::kOk && compressedLeft > 0 &&
         readStored() > 0) {
  }
  return result;
}

}  // namespace

EntryDataResult readEntryData(int fd, int64_t dataAt, const RecordedData& recorded, char* buffer,
                              size_t bufferSize, const EntryDataSink& sink,
                              StoredDataHasher* storedHash) {
  uLong crc = 0;
  EntryDataResult result =
      readSizedData(fd, dataAt, recorded, buffer, bufferSize, sink, crc, storedHash);
  if (result.status != EntryDataStatus::kOk) return result;
  if (result.bytes != recorded.size) {
    result.status = EntryDataStatus::kWrongSize;
  } else if (static_cast<uint32_t>(crc) != recorded.crc) {
    result.status = EntryDataStatus::kCrcMismatch;
    result.code = kZipCrcError;
  }
  return result;
}

bool readSmallEntry(int fd, int64_t base, uint64_t length, const CentralRecord& record,
                    size_t maxSize, std::string& data) {
  uint64_t dataAt = 0;
  if (record.size > maxSize || record.compressedSize > 2 * maxSize + 64 ||
      openLocalEntry(fd, base, length, localEntryOf(record), dataAt) != LocalHeaderStatus::kOk ||
      record.compressedSize > length - dataAt) {
    return false;
  }
  std::string stored(record.compressedSize, '\0');
  if (readAt(fd, stored.data(), static_cast<int64_t>(stored.size()),
             base + static_cast<int64_t>(dataAt)) != static_cast<int64_t>(stored.size())) {
    return false;
  }
  if (record.method == kMethodStored) {
    data = std::move(stored);
  } else if (record.method == kMethodDeflated) {
    data.assign(record.size, '\0');
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    size_t produced = 0;
    const bool inflated =
        inflater != nullptr &&
        libdeflate_deflate_decompress(inflater, stored.data(), stored.size(), data.data(),
                                      data.size(), &produced) == LIBDEFLATE_SUCCESS;
    if (inflater != nullptr) libdeflate_free_decompressor(inflater);
    if (!inflated) return false;
    data.resize(produced);
  } else {
    return false;
  }
  return data.size() == record.size && libdeflate_crc32(0, data.data(), data.size()) == record.crc;
}

// The wordings are for failures: built for size, out of the hot code this
// file is otherwise compiled for.
[[gnu::cold]] std::string entryDataLine(const std::string& name, uint64_t recordedSize,
                                        const EntryDataResult& read) {
  std::string line;
  switch (read.status) {
    case EntryDataStatus::kReadFailed:
      appendFormatted(line, "error %d with zipfile in unzReadCurrentFile\n", read.code);
      break;
    case EntryDataStatus::kWrongSize:
      appendFormatted(line, "error %s has %llu bytes where its record says %llu\n",
                      shownName(name).c_str(), static_cast<unsigned long long>(read.bytes),
                      static_cast<unsigned long long>(recordedSize));
      break;
    case EntryDataStatus::kCrcMismatch:
      appendFormatted(line, "error %d with zipfile in unzCloseCurrentFile\n", read.code);
      break;
    case EntryDataStatus::kOk:
    case EntryDataStatus::kInterrupted:  // the run ends by its signal
    case EntryDataStatus::kSinkFailed:
      break;
  }
  return line;
}

[[gnu::cold]] std::string entryDataProblem(uint64_t recordedSize, const EntryDataResult& read) {
  switch (read.status) {
    case EntryDataStatus::kReadFailed:
      return "data error " + std::to_string(read.code);
    case EntryDataStatus::kWrongSize:
      return std::to_string(read.bytes) + " bytes where its record says " +
             std::to_string(recordedSize);
    case EntryDataStatus::kCrcMismatch:
      return "CRC-32 mismatch";
    case EntryDataStatus::kInterrupted:
      return "interrupted";
    case EntryDataStatus::kOk:
    case EntryDataStatus::kSinkFailed:
      break;
  }
  return "";
}
