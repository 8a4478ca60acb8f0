#include "generator/archive_check.h"

#include <zlib.h>

#include <memory>

#include "payload/zip_entry.h"

namespace {

constexpr unsigned kBufferSize = 256 * 1024;

void damage(ArchiveCheck& check, std::string text) { check.problems.push_back({std::move(text)}); }

// Reads one entry as the stub unpacks it and notes what is wrong with it.
void checkEntry(unzFile zip, int fd, int64_t base, const EntryFacts& entry, char* buffer,
                ArchiveCheck& check) {
  const std::string which = "entry '" + escapedName(entry.name) + "': ";
  const unz_file_info64& info = entry.info;
  if (escapesDestination(entry.name)) {
    check.problems.push_back({which + "unsafe name, the stub skips it", true});
  }
  const bool directory =
      !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
  if (directory) return;
  if (!methodSupported(info.compression_method)) {
    damage(check, which + "compression method " + std::to_string(info.compression_method) + " (" +
                      methodName(info.compression_method) + "), which the stub does not unpack");
    return;
  }
  if (unzOpenCurrentFile(zip) != UNZ_OK) {
    damage(check, which + "cannot be opened (local header or method)");
    return;
  }
  if (!localNameAgrees(zip, fd, base, entry.name)) {
    damage(check, which + "its local header names it otherwise");
    unzCloseCurrentFile(zip);
    return;
  }
  uint64_t bytes = 0;
  uLong crc = crc32(0, nullptr, 0);
  int n;
  // At most one byte more than recorded: enough to tell an entry that holds more.
  while (bytes <= info.uncompressed_size) {
    uint64_t room = info.uncompressed_size - bytes + 1;
    n = unzReadCurrentFile(zip, buffer,
                           room < kBufferSize ? static_cast<unsigned>(room) : kBufferSize);
    if (n <= 0) break;
    bytes += static_cast<unsigned>(n);
    if (entry.crcLeftToUs) crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer), n);
  }
  int closed = unzCloseCurrentFile(zip);
  check.bytes += bytes;
  if (n < 0) {
    damage(check, which + "data error " + std::to_string(n));
  } else if (bytes != info.uncompressed_size) {
    damage(check, which + std::to_string(bytes) + " bytes where its record says " +
                      std::to_string(info.uncompressed_size));
  } else if (closed == UNZ_CRCERROR || (entry.crcLeftToUs && crc != info.crc)) {
    damage(check, which + "CRC-32 mismatch");
  } else if (closed != UNZ_OK) {
    damage(check, which + "error " + std::to_string(closed));
  }
}

}  // namespace

std::string escapedName(const std::string& name) {
  std::string text;
  for (unsigned char c : name) {
    switch (c) {
      case '\\':
        text += "\\\\";
        continue;
      case '\a':
        text += "\\a";
        continue;
      case '\b':
        text += "\\b";
        continue;
      case '\t':
        text += "\\t";
        continue;
      case '\n':
        text += "\\n";
        continue;
      case '\v':
        text += "\\v";
        continue;
      case '\f':
        text += "\\f";
        continue;
      case '\r':
        text += "\\r";
        continue;
    }
    if (c < 0x20 || c == 0x7F) {
      char octal[5];
      snprintf(octal, sizeof octal, "\\%03o", c);
      text += octal;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

ArchiveCheck checkArchive(unzFile zip, int fd, int64_t base) {
  ArchiveCheck check;
  std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  int walked = forEachEntry(zip, [&](uint64_t) {
    EntryFacts entry;
    if (readEntryInfo(zip, entry) != UNZ_OK) {
      damage(check, "the entry list cannot be read");
      return false;
    }
    ++check.entries;
    checkEntry(zip, fd, base, entry, buffer.get(), check);
    return true;
  });
  if (walked != UNZ_OK) {
    damage(check, "the entry list ends early (error " + std::to_string(walked) + ")");
  }
  return check;
}
