#include "payload/cut_file.h"

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/fd_io.h"

namespace {

// A field of `size` bytes at `at` in the file's byte order.
uint64_t field(const unsigned char* bytes, size_t at, size_t size, bool bigEndian) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    const unsigned char byte = bytes[at + (bigEndian ? i : size - 1 - i)];
    value = value << 8 | byte;
  }
  return value;
}

// Where the program's bytes end, by its ELF headers: the section header
// table and every segment's file bytes. 0 for what is no ELF file.
uint64_t programEnd(int fd, uint64_t fileSize) {
  unsigned char header[64];
  if (readAt(fd, reinterpret_cast<char*>(header), sizeof header, 0) != sizeof header ||
      memcmp(header, ELFMAG, SELFMAG) != 0) {
    return 0;
  }
  const bool wide = header[EI_CLASS] == ELFCLASS64;
  const bool big = header[EI_DATA] == ELFDATA2MSB;
  const size_t word = wide ? 8 : 4;
  // e_phoff and e_shoff follow e_entry; the sizes and counts follow e_flags.
  const uint64_t segmentsAt = field(header, 24 + word, word, big);
  const uint64_t sectionsAt = field(header, 24 + 2 * word, word, big);
  const size_t sizes = 24 + 3 * word + 4 + 2;
  const uint64_t segmentSize = field(header, sizes, 2, big),
                 segments = field(header, sizes + 2, 2, big);
  const uint64_t sectionSize = field(header, sizes + 4, 2, big),
                 sections = field(header, sizes + 6, 2, big);
  uint64_t end = std::max(sectionsAt + sectionSize * sections, segmentsAt + segmentSize * segments);
  // Each segment's bytes, where its header can be read.
  for (uint64_t i = 0; i < segments && i < 64 && segmentSize >= 8 + 4 * word; ++i) {
    unsigned char segment[64] = {};
    const uint64_t at = segmentsAt + i * segmentSize;
    if (at + segmentSize > fileSize ||
        readAt(fd, reinterpret_cast<char*>(segment),
               static_cast<int64_t>(std::min<uint64_t>(segmentSize, 64)),
               static_cast<int64_t>(at)) <= 0) {
      break;
    }
    // p_offset and p_filesz: after p_type (and p_flags, on 64-bit).
    const uint64_t offset = field(segment, wide ? 8 : 4, word, big);
    const uint64_t bytes = field(segment, wide ? 32 : 16, word, big);
    end = std::max(end, offset + bytes);
  }
  return end;
}

}  // namespace

std::string cutFileLine(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "";
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t end = programEnd(fd, size);
  if (end == 0 || end == size) return "";
  const std::string bytes = std::to_string(size);
  if (end > size) {
    return "The file looks incomplete: it is " + bytes + " bytes, and its program alone needs " +
           std::to_string(end) + " (a download or copy cut short?)\n";
  }
  return "The file looks incomplete: it is " + bytes + " bytes, and what follows its program (" +
         std::to_string(size - end) +
         " bytes) ends before any trailer (a download or copy cut short?)\n";
}
