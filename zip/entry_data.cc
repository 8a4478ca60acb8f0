#include "zip/entry_data.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/fd_io.h"
#include "base/signals.h"
#include "zip/entry_names.h"

bool localNameAgrees(unzFile handle, int fd, int64_t base, const std::string& name) {
  // The data begins right after the local header's name and extra field.
  ZPOS64_T data = unzGetCurrentFileZStreamPos64(handle);
  int extra = unzGetLocalExtrafield(handle, nullptr, 0);
  if (data == 0 || extra < 0 || data < name.size() + static_cast<unsigned>(extra)) return false;
  std::string local(name.size(), '\0');
  int64_t at = base + static_cast<int64_t>(data - static_cast<unsigned>(extra) - name.size());
  if (readAt(fd, local.data(), static_cast<int64_t>(local.size()), at) !=
      static_cast<int64_t>(local.size())) {
    return false;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    if (local[i] != name[i] && !(isSeparator(local[i]) && isSeparator(name[i]))) return false;
  }
  return true;
}

int openEntryData(unzFile handle, int fd, int64_t base, const std::string& name,
                  bool& namedOtherwise) {
  namedOtherwise = false;
  int result = unzOpenCurrentFilePassword(handle, nullptr);
  if (result != UNZ_OK) {
    unzCloseCurrentFile(handle);
    return result;
  }
  if (!localNameAgrees(handle, fd, base, name)) {
    namedOtherwise = true;
    unzCloseCurrentFile(handle);
    return UNZ_BADZIPFILE;
  }
  return UNZ_OK;
}

namespace {

// The entry's data as its record's sizes have them (zip64 ones too, which
// Debian's minizip cannot read), inflated by zlib straight from the
// archive, the CRC-32 by libdeflate: a third less time than minizip's
// reading. Half of `buffer` takes the compressed bytes, half what they
// inflate to. Sets `crc`; the result as readEntryData's.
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
  const bool stored = recorded.method == 0;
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
      result.code = UNZ_ERRNO;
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
      result.status = EntryDataStatus::kStopped;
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

EntryDataResult readEntryData(unzFile handle, int fd, int64_t base, const RecordedData& recorded,
                              char* buffer, size_t bufferSize, const EntryDataSink& sink,
                              StoredDataHasher* storedHash) {
  uLong crc = 0;
  const int64_t dataAt = base + static_cast<int64_t>(unzGetCurrentFileZStreamPos64(handle));
  EntryDataResult result =
      readSizedData(fd, dataAt, recorded, buffer, bufferSize, sink, crc, storedHash);
  unzCloseCurrentFile(handle);  // nothing read through it: it has nothing to say
  if (result.status != EntryDataStatus::kOk) return result;
  if (result.bytes != recorded.size) {
    result.status = EntryDataStatus::kWrongSize;
  } else if (static_cast<uint32_t>(crc) != recorded.crc) {
    result.status = EntryDataStatus::kCrcMismatch;
    result.code = UNZ_CRCERROR;
  }
  return result;
}

bool readSmallEntry(int fd, int64_t base, uint64_t length, const CentralRecord& record,
                    size_t maxSize, std::string& data) {
  if (record.size > maxSize || record.compressedSize > 2 * maxSize + 64 ||
      record.localOffset + 30 > length) {
    return false;
  }
  unsigned char header[30];
  if (readAt(fd, reinterpret_cast<char*>(header), sizeof header,
             base + static_cast<int64_t>(record.localOffset)) !=
          static_cast<int64_t>(sizeof header) ||
      littleEndian(header, 4) != 0x04034b50) {
    return false;
  }
  const uint64_t dataAt =
      record.localOffset + 30 + littleEndian(header + 26, 2) + littleEndian(header + 28, 2);
  if (dataAt + record.compressedSize > length) return false;
  std::string stored(record.compressedSize, '\0');
  if (readAt(fd, stored.data(), static_cast<int64_t>(stored.size()),
             base + static_cast<int64_t>(dataAt)) != static_cast<int64_t>(stored.size())) {
    return false;
  }
  if (record.method == 0) {
    data = std::move(stored);
  } else if (record.method == 8) {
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
