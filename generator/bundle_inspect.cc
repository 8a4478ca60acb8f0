/*
 * Opens a bundle, finds its payload and reports on it in one of three ways: a summary of the
 * layout, a listing of the entries, or a check of the whole archive. All three go through
 * openBundle, which must succeed before openArchive because the latter needs the location it
 * finds. An OpenBundle holds the descriptor, the window onto the archive and the zip handle, and
 * releases them on every return. The check also reads the zip end record directly, to see whether
 * the archive starts where the layout says.
 */
#include "generator/bundle_inspect.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/fd_io.h"
#include "base/report.h"
#include "generator/archive_check.h"
#include "payload/layout.h"
#include "payload/reader.h"
#include "payload/zip_entry.h"
#include "payload/zip_io.h"

namespace {

// A bundle opened for reading, its payload located as the stub locates it.
struct OpenBundle {
  int fd = -1;
  PayloadLocation location;
  FileWindow window;
  unzFile zip = nullptr;

  // The zip handle goes first, since it reads through the descriptor. Both tests allow for a
  // bundle whose opening stopped halfway.
  ~OpenBundle() {
    if (zip != nullptr) unzClose(zip);
    if (fd >= 0) close(fd);
  }
};

// Messages for a file that is no bundle are the stub's own.
int openBundle(const std::string& path, OpenBundle& bundle) {
  bundle.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (bundle.fd < 0) {
    printSystemError(errno, "cannot open '%s': ", path.c_str());
    return 1;
  }
  return locatePayload(bundle.fd, path, bundle.location) == kPayloadOk ? 0 : 1;
}

// Opens the archive through minizip, seeing exactly the bytes the stub copies.
int openArchive(const std::string& path, OpenBundle& bundle) {
  // A length field larger than the file is cut down to what the file holds from the archive's
  // start on.
  uint64_t available = bundle.location.fileSize - bundle.location.archiveStart;
  uint64_t length = std::min<uint64_t>(bundle.location.archiveLength, available);
  // The window is a member of the bundle, not a local, so it lives as long as the zip handle that
  // reads through it.
  bundle.window.fd = bundle.fd;
  bundle.window.base = static_cast<off_t>(bundle.location.archiveStart);
  bundle.window.limit = static_cast<off_t>(length);
  zlib_filefunc64_def functions = windowFunctions(bundle.window);
  bundle.zip = unzOpen2_64(path.c_str(), &functions);
  if (bundle.zip == nullptr) {
    printError("the archive in '%s' cannot be opened as a zip archive\n", path.c_str());
    return 1;
  }
  return 0;
}

// Goes from the last byte to the first, so the last ends up highest: 50 4B 05 06 gives 0x06054B50.
// A count of up to 8 fits the result.
uint64_t littleEndian(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// How many bytes stand in the archive window in front of the archive proper:
// its end record says where the central directory lies, relative to the
// archive's first byte. 0 for a well-placed archive; -1 when no end record.
int64_t bytesBeforeArchive(int fd, off_t start, uint64_t length) {
  // The end record has 22 bytes and a comment of at most 65535 behind it, so its start must lie
  // within this tail.
  const int64_t tailSize = static_cast<int64_t>(std::min<uint64_t>(length, 65535 + 22));
  std::vector<unsigned char> tail(tailSize);
  if (tailSize < 22 || readAt(fd, reinterpret_cast<char*>(tail.data()), tailSize,
                              start + static_cast<off_t>(length - tailSize)) != tailSize) {
    return -1;
  }
  // Searches backwards from the last place where a whole record fits, so the signature nearest the
  // end is the one used.
  for (int64_t at = static_cast<int64_t>(tailSize) - 22; at >= 0; --at) {
    const unsigned char* end = tail.data() + at;
    if (end[0] != 'P' || end[1] != 'K' || end[2] != 5 || end[3] != 6) continue;
    uint64_t endPosition = length - tailSize + at;
    uint64_t directorySize = littleEndian(end + 12, 4);
    uint64_t directoryOffset = littleEndian(end + 16, 4);
    // An offset of all ones means that the real value is in the zip64 record. The locator in front
    // of the end record takes 20 bytes, hence the test on at.
    if (directoryOffset == 0xFFFFFFFF && at >= 20) {
      // zip64: a locator precedes the end record, and the zip64 end record
      // the locator. The locator's offset of that record counts from the
      // archive's first byte, so it cannot say where the record really lies
      // when bytes stand in front: take the record found right before it.
      const unsigned char* locator = end - 20;
      if (littleEndian(locator, 4) != 0x07064b50) return -1;
      constexpr int64_t kRecordSize = 56;  // without an extensible data sector
      int64_t recordAt = at - 20 - kRecordSize;
      unsigned char zip64[kRecordSize];
      if (recordAt >= 0 && littleEndian(tail.data() + recordAt, 4) == 0x06064b50) {
        memcpy(zip64, tail.data() + recordAt, sizeof zip64);
        // The directory ends where the zip64 record starts, so the sum below must count from there
        // and not from the ordinary end record.
        endPosition = length - tailSize + recordAt;
      } else {
        // No record stands right in front of the locator, so the locator's own offset is followed,
        // counted from the start of the window.
        uint64_t record = littleEndian(locator + 8, 8);
        if (readAt(fd, reinterpret_cast<char*>(zip64), sizeof zip64,
                   start + static_cast<off_t>(record)) != sizeof zip64 ||
            littleEndian(zip64, 4) != 0x06064b50) {
          return -1;
        }
        endPosition = record;
      }
      directorySize = littleEndian(zip64 + 40, 8);
      directoryOffset = littleEndian(zip64 + 48, 8);
    }
    // The directory ends at the end record, so endPosition less directorySize is where it really
    // starts; what that exceeds the recorded offset by stands in front. With a directory of 100
    // bytes recorded at 1000, an end record at 1100 gives 0 and one at 1130 gives 30.
    return static_cast<int64_t>(endPosition - directorySize - directoryOffset);
  }
  return -1;
}

std::string modeString(const EntryFacts& entry) {
  // Archives made on Unix keep the file mode in the upper 16 bits of the external attributes.
  unsigned mode = entry.info.external_fa >> 16;
  bool directory = !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
  std::string text(10, '-');
  text[0] = directory ? 'd' : '-';
  // No mode was recorded, which is shown apart from a mode that grants nothing.
  if (mode == 0) return text.replace(1, 9, "?????????");
  const char kLetters[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if (mode & (0400 >> i)) text[1 + i] = kLetters[i];
  }
  // The special bits share the execute columns: a small letter when execute is set too, a capital
  // when it is not. 04755 gives "-rwsr-xr-x" and 04644 gives "-rwSr--r--".
  if (mode & 04000) text[3] = (mode & 0100) ? 's' : 'S';
  if (mode & 02000) text[6] = (mode & 010) ? 's' : 'S';
  if (mode & 01000) text[9] = (mode & 01) ? 't' : 'T';
  return text;
}

}  // namespace

int printBundleInfo(const std::string& path) {
  OpenBundle bundle;
  if (openBundle(path, bundle) != 0 || openArchive(path, bundle) != 0) return 1;
  unz_global_info64 global = {};
  unzGetGlobalInfo64(bundle.zip, &global);
  uint64_t uncompressed = 0;
  forEachEntry(bundle.zip, [&](uint64_t) {
    EntryFacts entry;
    if (readEntryInfo(bundle.zip, entry) == UNZ_OK) uncompressed += entry.info.uncompressed_size;
    return true;
  });
  const PayloadLocation& at = bundle.location;
  printf("layout-version: %s\n", layout::kLayoutVersion);
  printf("stub-size: %u\n", at.archiveStart);
  printf("archive-offset: %u\n", at.archiveStart);
  printf("archive-size: %u\n", at.archiveLength);
  printf("trailing-bytes: %llu\n", static_cast<unsigned long long>(at.trailingCount));
  printf("entries: %llu\n", static_cast<unsigned long long>(global.number_entry));
  printf("uncompressed-size: %llu\n", static_cast<unsigned long long>(uncompressed));
  printf("command: %s\n", at.commandTemplate.c_str());
  if (at.extraToolCommand) printf("extra-tool: %s\n", at.extraToolCommand->c_str());
  return 0;
}

int listBundle(const std::string& path) {
  OpenBundle bundle;
  if (openBundle(path, bundle) != 0 || openArchive(path, bundle) != 0) return 1;
  bool readAll = true;
  int walked = forEachEntry(bundle.zip, [&](uint64_t) {
    EntryFacts entry;
    // The failure is kept in readAll as well as returned to the walk, so the check after the walk
    // does not depend on how the walk reports a callback that returned false.
    if (readEntryInfo(bundle.zip, entry) != UNZ_OK) return readAll = false;
    // minizip counts months from 0 but gives the year in full, so only the month is adjusted.
    const tm_unz& t = entry.info.tmu_date;
    printf("%s %12llu %04u-%02u-%02u %02u:%02u:%02u %s%s\n", modeString(entry).c_str(),
           static_cast<unsigned long long>(entry.info.uncompressed_size), t.tm_year, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, escapedName(entry.name).c_str(),
           escapesDestination(entry.name) ? "  [unsafe: the stub skips it]" : "");
    return true;
  });
  if (!readAll || walked != UNZ_OK) {
    printError("cannot read an entry of '%s'\n", path.c_str());
    return 1;
  }
  return 0;
}

// Works in stages, each run only when the ones before found no problem, because a wrong layout
// would make the later findings meaningless. Problems are collected and printed together at the
// end, followed by their count.
int verifyBundle(const std::string& path) {
  OpenBundle bundle;
  if (openBundle(path, bundle) != 0) {
    printf("%s: not a bundle\n", path.c_str());
    return 1;
  }
  std::vector<std::string> problems;
  const PayloadLocation& at = bundle.location;
  const uint64_t room = static_cast<uint64_t>(at.commandOffset);
  if (at.archiveLength > room) {
    problems.push_back("the length field says " + std::to_string(at.archiveLength) +
                       " archive bytes, but only " + std::to_string(room) +
                       " precede the command section");
  }

  if (problems.empty()) {
    // A negative result means that no usable end record was found, a positive one that the window
    // starts too early by that many bytes.
    int64_t before = bytesBeforeArchive(bundle.fd, at.archiveStart, at.archiveLength);
    if (before < 0) {
      problems.push_back("the archive has no zip end record where the length field puts its end");
    } else if (before > 0) {
      problems.push_back("the length field takes in " + std::to_string(before) +
                         " bytes in front of the archive");
    }
  }

  uint64_t entries = 0, bytes = 0;
  if (problems.empty() && openArchive(path, bundle) != 0) {
    problems.push_back("the archive cannot be opened");
  } else if (problems.empty()) {
    // Its findings join the list, so one run can report several damaged entries.
    ArchiveCheck check = checkArchive(bundle.zip, bundle.fd, bundle.location.archiveStart);
    entries = check.entries;
    bytes = check.bytes;
    for (const ArchiveProblem& problem : check.problems) problems.push_back(problem.text);
  }

  for (const std::string& text : problems) printf("%s: %s\n", path.c_str(), text.c_str());
  if (problems.empty()) {
    printf("%s: OK, %llu entries, %llu bytes\n", path.c_str(),
           static_cast<unsigned long long>(entries), static_cast<unsigned long long>(bytes));
    return 0;
  }
  printf("%s: %zu problem%s\n", path.c_str(), problems.size(), problems.size() == 1 ? "" : "s");
  return 1;
}
