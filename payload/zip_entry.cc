/*
 * Walks a zip archive through minizip and hands out each entry's facts and checked data.
 * forEachEntry moves the handle from entry to entry, and the other functions work on whichever
 * entry is current: readEntryInfo first, then openEntryData, and readEntryData only after UNZ_OK.
 * Sizes are completed from the zip64 extra field before any data is read, because the read is
 * bounded by them. Faults come back as minizip codes or as an EntryDataStatus, and nothing is
 * printed here.
 */
#include "payload/zip_entry.h"

#include <zlib.h>

#include "base/fd_io.h"
#include "base/signals.h"

namespace {

// Holds names of up to 255 bytes and their NUL, so that most entries need one call to minizip.
constexpr size_t kNameBufferSize = 256;
constexpr uint64_t kZip64Marker = 0xFFFFFFFF;

}  // namespace

uint64_t littleEndian(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  // Goes from the last byte down, each step moving the earlier ones up: 01 02 gives 0x02, then
  // 0x0201.
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

void applyZip64Sizes(const std::vector<unsigned char>& extra, unz_file_info64& info) {
  // Each field is a two-byte id, a two-byte size and its data. A tail too short for those four
  // bytes ends the loop.
  for (size_t at = 0; at + 4 <= extra.size();) {
    uint64_t id = littleEndian(&extra[at], 2);
    size_t size = static_cast<size_t>(littleEndian(&extra[at + 2], 2));
    size_t data = at + 4;
    if (data + size > extra.size()) return;
    if (id == 1) {
      // The zip64 field holds only the sizes the record lacks, the uncompressed one first. `field`
      // therefore moves on only when that one was taken; otherwise the first eight bytes are the
      // compressed size.
      size_t field = data;
      if (info.uncompressed_size == kZip64Marker && field + 8 <= data + size) {
        info.uncompressed_size = littleEndian(&extra[field], 8);
        field += 8;
      }
      if (info.compressed_size == kZip64Marker && field + 8 <= data + size) {
        info.compressed_size = littleEndian(&extra[field], 8);
      }
      return;
    }
    at = data + size;
  }
}

int forEachEntry(unzFile handle, const std::function<bool(uint64_t index)>& visit) {
  unz_global_info64 global = {};
  int result = unzGetGlobalInfo64(handle, &global);
  if (result != UNZ_OK) return result;
  for (uint64_t index = 0; index < global.number_entry; ++index) {
    // An archive of no entries never gets here, so it gives UNZ_OK and not the error of a step to
    // a first entry.
    result = index == 0 ? unzGoToFirstFile(handle) : unzGoToNextFile(handle);
    if (result != UNZ_OK) return result;
    if (!visit(index)) break;
  }
  return UNZ_OK;
}

int readEntryInfo(unzFile handle, EntryFacts& entry) {
  unz_file_info64& info = entry.info;
  char shortName[kNameBufferSize] = {};
  info = {};
  int result =
      unzGetCurrentFileInfo64(handle, &info, shortName, sizeof shortName, nullptr, 0, nullptr, 0);
  if (result != UNZ_OK) return result;
  // Noted now, because applyZip64Sizes overwrites the marker this is read from.
  entry.crcLeftToUs = info.uncompressed_size == kZip64Marker;
  const bool zip64 = info.uncompressed_size == kZip64Marker || info.compressed_size == kZip64Marker;
  // The comparison is strict to leave room for the NUL: 255 bytes fit, 256 take the second call.
  if (info.size_filename < sizeof shortName && !zip64) {
    entry.name = shortName;
    return UNZ_OK;
  }
  // Zip allows names of up to 65535 bytes: read them whole, never cut.
  std::string name(info.size_filename + 1, '\0');
  std::vector<unsigned char> extra(info.size_file_extra);
  result = unzGetCurrentFileInfo64(handle, &info, name.data(), name.size(), extra.data(),
                                   extra.size(), nullptr, 0);
  if (result != UNZ_OK) return result;
  // Cuts at the first NUL, as the short way above does, so both ways give one name for the same
  // bytes.
  entry.name.assign(name.c_str());
  if (zip64) applyZip64Sizes(extra, info);
  return UNZ_OK;
}

bool escapesDestination(const std::string& name) {
  if (!name.empty() && name[0] == '/') return true;
  size_t start = 0;
  // The bound lets the last level be looked at even when it is empty, as after "a/"; start then
  // becomes size + 1 and the loop ends. In "a/..b" the level compared is "..b", which does not
  // match.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

bool methodSupported(unsigned long method) { return method == 0 || method == 8; }

const char* methodName(unsigned long method) {
  switch (method) {
    case 0:
      return "stored";
    case 1:
      return "shrunk";
    case 6:
      return "imploded";
    case 8:
      return "deflated";
    case 9:
      return "deflate64";
    case 12:
      return "bzip2";
    case 14:
      return "LZMA";
    case 93:
      return "Zstandard";
    case 95:
      return "XZ";
    case 98:
      return "PPMd";
    case 99:
      return "AES encryption";
  }
  return "unknown";
}

bool localNameAgrees(unzFile handle, int fd, int64_t base, const std::string& name) {
  // The data begins right after the local header's name and extra field.
  ZPOS64_T data = unzGetCurrentFileZStreamPos64(handle);
  int extra = unzGetLocalExtrafield(handle, nullptr, 0);
  // The last test keeps the unsigned subtraction below from wrapping when the lengths are more
  // than the position can hold.
  if (data == 0 || extra < 0 || data < name.size() + static_cast<unsigned>(extra)) return false;
  std::string local(name.size(), '\0');
  // Counts back from the data: with data at 100, an extra field of 28 bytes and a name of 5, the
  // name begins at 67.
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
  // Comes after the open because the position of the data is known only for an opened entry.
  if (!localNameAgrees(handle, fd, base, name)) {
    namedOtherwise = true;
    unzCloseCurrentFile(handle);
    return UNZ_BADZIPFILE;
  }
  return UNZ_OK;
}

EntryDataResult readEntryData(unzFile handle, const RecordedData& recorded, char* buffer,
                              size_t bufferSize, const EntryDataSink& sink) {
  EntryDataResult result;
  uLong crc = crc32(0, nullptr, 0);
  const uint64_t expected = recorded.size;
  // Capped at 1 GiB so that a chunk's length fits both the unsigned argument and the int that
  // minizip returns.
  const unsigned most = bufferSize < (1u << 30) ? static_cast<unsigned>(bufferSize) : 1u << 30;
  for (;;) {
    if (stopSignal() != 0) {
      result.status = EntryDataStatus::kStopped;
      break;
    }
    // One byte beyond the record is asked for: with 10 recorded and 10 read, room is 1. If that
    // byte comes, the total is 11 and the size check fails.
    const uint64_t room = result.bytes <= expected ? expected - result.bytes + 1 : 1;
    const unsigned want = room < most ? static_cast<unsigned>(room) : most;
    const int n = unzReadCurrentFile(handle, buffer, want);
    if (n == 0) break;
    if (n < 0) {
      result.status = EntryDataStatus::kReadFailed;
      result.code = n;
      break;
    }
    if (!sink(buffer, static_cast<size_t>(n))) {
      result.status = EntryDataStatus::kSinkFailed;
      break;
    }
    // Added after the sink took the chunk, so refused bytes are not counted.
    result.bytes += static_cast<unsigned>(n);
    if (recorded.crcLeftToUs) crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer), n);
    if (result.bytes > expected) break;
  }
  // A close after a failed read may say anything: the read's fault counts.
  const int closed = unzCloseCurrentFile(handle);
  if (result.status != EntryDataStatus::kOk) return result;
  if (result.bytes != expected) {
    // minizip checks the CRC-32 only of an entry read to its recorded size,
    // so an entry whose data ends early would pass.
    result.status = EntryDataStatus::kWrongSize;
  } else if (closed == UNZ_CRCERROR || (closed == UNZ_OK && recorded.crcLeftToUs &&
                                        static_cast<uint32_t>(crc) != recorded.crc)) {
    result.status = EntryDataStatus::kCrcMismatch;
    result.code = UNZ_CRCERROR;
  } else if (closed != UNZ_OK) {
    result.status = EntryDataStatus::kCloseFailed;
    result.code = closed;
  }
  return result;
}
