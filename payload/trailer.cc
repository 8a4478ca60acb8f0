#include "payload/trailer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "launcher/launch_settings.h"
#include "launcher/report.h"
#include "payload/layout.h"

using layout::kMarkerBlockSize;
using layout::kTextFieldSize;

namespace {

// The backward search reads this much at a time instead of 32 bytes a position.
constexpr int64_t kSearchBlockSize = 256 * 1024;
constexpr size_t kCopyBufferSize = 1024 * 1024;

// Reads up to `size` bytes at `offset`; returns the count read (short at end of file).
int64_t readAt(int fd, char* buffer, int64_t size, int64_t offset) {
  int64_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, buffer + done, size - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

bool writeAll(int fd, const char* buffer, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    size -= n;
  }
  return true;
}

// A marker block matches when it begins with the marker and a NUL.
bool blockMatches(const char* window, const char* marker, int length) {
  return memcmp(window, marker, length) == 0 && window[length] == '\0';
}

std::string textField(const char* field) {
  return std::string(field, strnlen(field, kTextFieldSize));
}

// Copies `length` bytes at `offset` of `in` to `out`. Returns the count copied,
// or -1 when a write failed.
int64_t copyArchive(int in, int64_t offset, int out, int64_t length) {
  int64_t copied = 0;
  // In-kernel copy first (a reflink on file systems that share extents).
  while (copied < length) {
    loff_t from = offset + copied;
    ssize_t n = copy_file_range(in, &from, out, nullptr, length - copied, 0);
    if (n <= 0) break;  // end of file, or not supported here: the loop below decides
    copied += n;
  }
  if (copied == length) return copied;
  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  while (copied < length) {
    int64_t want = std::min<int64_t>(kCopyBufferSize, length - copied);
    int64_t n = readAt(in, buffer.get(), want, offset + copied);
    if (n <= 0) break;
    if (!writeAll(out, buffer.get(), n)) return -1;
    copied += n;
  }
  return copied;
}

}  // namespace

void clearArchiveWritten(PayloadInfo& payload) { payload.archiveWritten = false; }

bool findVersionTrailer(uint64_t startPosition, int fd, uint64_t& trailingCount,
                        const std::string& pathForMessages) {
  const layout::MarkerBlock marker = layout::versionMarkerBlock();
  const char* path = pathForMessages.c_str();

  // Positions startPosition, startPosition - 1, ... 1 are examined in that
  // order, so the block nearest to the end wins. The file is read backward in
  // large blocks, and only positions holding the marker's first byte are
  // compared in full: the cost is that of reading the bytes after the trailer.
  int64_t position = static_cast<int64_t>(startPosition);
  if (startPosition != 0 && position < 0) {
    printError("Failed to seek version Pattern offset, file : '%s'\n", path);
    return false;
  }
  std::unique_ptr<char[]> window(new char[kSearchBlockSize + kMarkerBlockSize]);
  bool found = false;
  while (startPosition != 0 && position > 0 && !found) {
    // Positions begin..position, with each one's 32-byte window, in one read.
    const int64_t begin = std::max<int64_t>(1, position - kSearchBlockSize + 1);
    const int64_t size = position - begin + kMarkerBlockSize;
    if (readAt(fd, window.get(), size, begin) < size) {
      printError("Failed to read version pattern : '%s'\n", path);
      return false;
    }
    const char* base = window.get();
    size_t candidates = static_cast<size_t>(position - begin + 1);
    while (const void* hit = memrchr(base, marker.bytes[0], candidates)) {
      candidates = static_cast<const char*>(hit) - base;
      if (blockMatches(static_cast<const char*>(hit), marker.bytes, layout::kVersionMarkerLength)) {
        position = begin + static_cast<int64_t>(candidates);
        found = true;
        break;
      }
    }
    if (!found) position = begin - 1;
  }
  trailingCount += startPosition - static_cast<uint64_t>(position);
  if (!found) {
    printError(
        "Failed to find version pattern, qzv_fwsfx_gen is older than expected : '%s', make sure "
        "to have the latest KWT\n",
        layout::kLayoutVersion);
    return false;
  }

  char version[layout::kVersionFieldSize + 1] = {};
  if (readAt(fd, version, layout::kVersionFieldSize, position + kMarkerBlockSize) <
      layout::kVersionFieldSize) {
    printError("Failed to read current version: '%s'\n", path);
    return false;
  }
  if (memcmp(version, layout::kLayoutVersion, sizeof layout::kLayoutVersion) != 0) {
    printError(
        "Extractor layout version : '%s' differs than expected '%s', make sure generator and "
        "sfx_stub versions are matched\n",
        version, layout::kLayoutVersion);
    return false;
  }
  trailingCount -= layout::kVersionFieldSize;
  return true;
}

bool readExtraToolBlock(int64_t blockOffset, int fd, const std::string& pathForMessages,
                        int32_t& extraBlockSize) {
  extraBlockSize = 0;
  const layout::MarkerBlock marker = layout::extraToolMarkerBlock();
  const char* path = pathForMessages.c_str();
  if (blockOffset <= 0) return true;

  char block[layout::kExtraToolBlockSize];
  if (readAt(fd, block, kMarkerBlockSize, blockOffset) < kMarkerBlockSize) {
    printError("Failed to read extra tool Pattern : '%s'\n", path);
    return false;
  }
  if (!blockMatches(block, marker.bytes, layout::kExtraToolMarkerLength)) return true;
  char* command = block + kMarkerBlockSize;
  if (readAt(fd, command, kTextFieldSize, blockOffset + kMarkerBlockSize) < kTextFieldSize) {
    printError("Failed to read extra tool cmd : '%s'\n", path);
    return false;
  }
  extraBlockSize += layout::kExtraToolBlockSize;
  extraToolCommands.push_back(textField(command));
  return true;
}

int locatePayload(int fd, const std::string& selfPath, PayloadLocation& location) {
  const char* path = selfPath.c_str();
  if (lseek(fd, 0, SEEK_END) == -1) {
    printError("Failed to seek file end, file :'%s'\n", path);
    return -2;
  }
  off_t size = lseek(fd, 0, SEEK_CUR);
  if (size == -1) {
    printError("Failed to get file size, file : '%s'\n", path);
    return -2;
  }
  location.fileSize = static_cast<uint64_t>(size);

  location.trailingCount = 0;
  if (!findVersionTrailer(location.fileSize - kMarkerBlockSize, fd, location.trailingCount,
                          selfPath)) {
    return -2;
  }

  const int64_t payloadEnd = static_cast<int64_t>(location.fileSize - location.trailingCount);
  const int64_t extraBlockOffset = payloadEnd - layout::kTrailerSize - layout::kExtraToolBlockSize;
  location.extraBlockSize = 0;
  if (extraBlockOffset > 0 &&
      !readExtraToolBlock(extraBlockOffset, fd, selfPath, location.extraBlockSize)) {
    return -2;
  }

  const int64_t afterLength = payloadEnd - layout::kTrailerSize - location.extraBlockSize;
  location.commandOffset = afterLength - kTextFieldSize - layout::kLengthFieldSize;
  if (location.commandOffset < 0) {
    printError("Failed to seek Exec cmd offset, file : '%s'\n", path);
    return -2;
  }
  char fields[kTextFieldSize + layout::kLengthFieldSize];
  int64_t got = readAt(fd, fields, sizeof fields, location.commandOffset);
  if (got < kTextFieldSize) {
    printError("Failed to read command section, file : '%s'\n", path);
    return -3;
  }
  location.commandTemplate = textField(fields);
  if (got < static_cast<int64_t>(sizeof fields)) {
    printError("Failed to read offset, file : '%s'\n", path);
    return -3;
  }
  const auto* length = reinterpret_cast<const unsigned char*>(fields + kTextFieldSize);
  location.archiveLength = (uint32_t{length[0]} << 24) | (uint32_t{length[1]} << 16) |
                           (uint32_t{length[2]} << 8) | uint32_t{length[3]};
  // The start is computed in 32 bits, as every writer of this layout expects.
  location.archiveStart =
      static_cast<uint32_t>(static_cast<uint64_t>(location.commandOffset) - location.archiveLength);
  if (lseek(fd, location.archiveStart, SEEK_SET) == -1) {
    printError("Failed to seek start offset, file '%s'\n", path);
    return -2;
  }
  return 0;
}

int readPayload(const std::string& selfPath, const std::string& workRoot, PayloadInfo& payload) {
  const char* path = selfPath.c_str();
  int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    int savedErrno = errno;
    printError("Failed to Extract file %s, %s\n", path, errorText(savedErrno));
    return -2;
  }

  PayloadLocation location;
  int result = locatePayload(in, selfPath, location);
  payload.commandTemplate = location.commandTemplate;
  if (result != 0) {
    close(in);
    return result;
  }

  payload.archivePath = workRoot + "/archive.zip";
  // The work root may be a shared directory: never write through a planted link.
  int out = open(payload.archivePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                 0666);
  if (out < 0) {
    printError("Failed to open file %s\n", payload.archivePath.c_str());
    close(in);
    return -4;
  }
  payload.archiveWritten = true;

  int64_t copied = copyArchive(in, location.archiveStart, out, location.archiveLength);
  // Some file systems report a failed write only at close.
  bool closed = close(out) == 0;
  close(in);
  if (copied < 0 || !closed) {
    printError("Failed to write on file %s, might be out of space\n", payload.archivePath.c_str());
    return -4;
  }
  if (copied != location.archiveLength) {
    printError("Archive data is incomplete, file : '%s'\n", path);
    return -5;
  }
  return 0;
}
