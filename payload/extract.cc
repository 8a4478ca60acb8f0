#include "payload/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/fd_io.h"
#include "base/local_time.h"
#include "base/report.h"
#include "base/signals.h"
#include "payload/zip_entry.h"
#include "payload/zip_io.h"

namespace {

// An entry that ended because a stopping signal arrived.
constexpr int kEntryInterrupted = -200;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

size_t nameTail(const std::string& name) {
  for (size_t i = name.size(); i > 0; --i) {
    if (isSeparator(name[i - 1])) return i;
  }
  return 0;
}

// A failed write shows the system's text for it, when there is one.
void reportWriteFailure(int savedErrno) {
  if (savedErrno != 0) {
    printSystemText(savedErrno, "");
  } else {
    printLine("error in writing extracted file\n");
  }
}

int closeEntryReporting(unzFile handle) {
  int result = unzCloseCurrentFile(handle);
  if (result != UNZ_OK) printLine("error %d with zipfile in unzCloseCurrentFile\n", result);
  return result;
}

// Copies the open entry into `out`, counting the bytes and, where minizip
// does not, the CRC-32. It asks for at most one byte more than the recorded
// size, which is enough to tell an entry that holds more. 0 at the end of
// the entry, else the code.
int copyEntryData(unzFile handle, const EntryFacts& entry, FILE* out, char* buffer,
                  uint64_t& written, uLong& crc) {
  const uint64_t expected = entry.info.uncompressed_size;
  for (;;) {
    if (stopSignal() != 0) return kEntryInterrupted;
    uint64_t room = written <= expected ? expected - written + 1 : 1;
    unsigned want = room < kScratchSize ? static_cast<unsigned>(room) : kScratchSize;
    int n = unzReadCurrentFile(handle, buffer, want);
    if (n == 0) return 0;
    if (n < 0) {
      printLine("error %d with zipfile in unzReadCurrentFile\n", n);
      return n;
    }
    errno = 0;
    if (fwrite(buffer, n, 1, out) != 1) {
      reportWriteFailure(errno);
      return -1;
    }
    written += static_cast<unsigned>(n);
    if (entry.crcLeftToUs) crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer), n);
    if (written > expected) return 0;
  }
}

int createDirectory(const std::string& path) { return mkdir(path.c_str(), 0775); }

// The entry's recorded time, read as local time (mktime's, tm_isdst -1).
time_t entryTime(const tm_unz& date) {
  // The year as mktime would get it: less 1900 only when greater than 1900.
  const int year = static_cast<int>(date.tm_year > 1900 ? date.tm_year : date.tm_year + 1900);
  return localTimeToEpoch({year, static_cast<int>(date.tm_mon) + 1, static_cast<int>(date.tm_mday),
                           static_cast<int>(date.tm_hour), static_cast<int>(date.tm_min),
                           static_cast<int>(date.tm_sec)});
}

void applyEntryTime(const std::string& path, const tm_unz& date) {
  struct utimbuf times;
  times.actime = times.modtime = entryTime(date);
  utime(path.c_str(), &times);
}

// 0 lets the walk go on; otherwise a minizip or zlib code, -104, -1, or
// kEntryInterrupted. entryFailed is set when a file entry was not extracted
// in full.
int extractCurrentEntry(unzFile handle, int fd, bool& entryFailed) {
  EntryFacts entry;
  int result = readEntryInfo(handle, entry);
  const unz_file_info64& info = entry.info;
  const std::string& name = entry.name;
  if (result != UNZ_OK) {
    printLine("error %d with zipfile in unzGetCurrentFileInfo\n", result);
    entryFailed = true;
    return result;
  }

  char* copyBuffer = scratchBuffer();
  if (copyBuffer == nullptr) {
    printLine("Error allocating memory\n");
    entryFailed = true;
    return UNZ_INTERNALERROR;
  }

  if (escapesDestination(name)) return 0;

  size_t tail = nameTail(name);
  if (tail == name.size()) {
    createDirectory(name);
    return 0;
  }

  // minizip hands other methods (bzip2 among them) back as raw compressed
  // bytes: only stored and deflated data is extracted.
  if (!methodSupported(info.compression_method)) {
    printLine("error compression method %lu (%s) of %s is not supported\n", info.compression_method,
              methodName(info.compression_method), name.c_str());
    entryFailed = true;
    return UNZ_BADZIPFILE;
  }

  result = unzOpenCurrentFilePassword(handle, nullptr);
  if (result != UNZ_OK) {
    printLine("error %d with zipfile in unzOpenCurrentFilePassword\n", result);
    unzCloseCurrentFile(handle);
    entryFailed = true;
    return result;
  }
  if (!localNameAgrees(handle, fd, 0, name)) {
    printLine("error %s is named otherwise in its local header\n", name.c_str());
    unzCloseCurrentFile(handle);
    entryFailed = true;
    return UNZ_BADZIPFILE;
  }

  FILE* out = fopen(name.c_str(), "wb");
  if (out == nullptr && tail > 0) {
    createDirectoryPath(name.substr(0, tail - 1));
    out = fopen(name.c_str(), "wb");
  }
  if (out == nullptr) {
    if (getenv("SFX_STUB_DEBUG") != nullptr) printLine("error opening %s\n", name.c_str());
    entryFailed = true;
    return closeEntryReporting(handle);
  }

  uint64_t written = 0;
  uLong crc = crc32(0, nullptr, 0);
  result = copyEntryData(handle, entry, out, copyBuffer, written, crc);
  if (result == 0 && written != info.uncompressed_size) {
    // minizip checks the CRC-32 only of an entry read to its recorded size,
    // so an entry whose data ends early would pass.
    printLine("error %s has %llu bytes where its record says %llu\n", name.c_str(),
              static_cast<unsigned long long>(written),
              static_cast<unsigned long long>(info.uncompressed_size));
    result = UNZ_BADZIPFILE;
  }
  if (result != 0) {
    fclose(out);
    unzCloseCurrentFile(handle);
    entryFailed = true;
    return result;
  }

  // Data still in the stream's buffer is written here: a full disk shows now.
  errno = 0;
  if (fclose(out) != 0) {
    reportWriteFailure(errno);
    unzCloseCurrentFile(handle);
    entryFailed = true;
    return -1;
  }
  applyEntryTime(name, info.tmu_date);
  // A mode word of 0 comes from a writer without Unix modes: keep the creation
  // mode. Set-user-ID and set-group-ID from an archive are never applied.
  unsigned mode = (info.external_fa >> 16) & 0xFFFF;
  if (mode != 0) chmod(name.c_str(), mode & 01777);
  result = closeEntryReporting(handle);
  if (result == UNZ_OK && entry.crcLeftToUs && crc != info.crc) {
    result = UNZ_CRCERROR;
    printLine("error %d with zipfile in unzCloseCurrentFile\n", result);
  }
  if (result != UNZ_OK) entryFailed = true;
  return result;
}

ExtractResult extractAllEntries(unzFile handle, int fd) {
  bool failed = false;
  unz_global_info64 global = {};
  int result = unzGetGlobalInfo64(handle, &global);
  if (result != UNZ_OK) {
    printLine("error %d with zipfile in unzGetGlobalInfo \n", result);
    global = {};
    failed = true;
  }
  for (ZPOS64_T index = 0; index < global.number_entry;) {
    if (stopSignal() != 0) return ExtractResult::kInterrupted;
    result = extractCurrentEntry(handle, fd, failed);
    if (result == kEntryInterrupted) return ExtractResult::kInterrupted;
    if (result != 0) break;
    if (++index < global.number_entry) {
      result = unzGoToNextFile(handle);
      if (result != UNZ_OK) {
        printLine("error %d with zipfile in unzGoToNextFile\n", result);
        failed = true;
        break;
      }
    }
  }
  return failed ? ExtractResult::kEntriesFailed : ExtractResult::kOk;
}

// Enters the destination through a descriptor that cannot be a planted link,
// once it is seen to be a directory of ours: owned by us, or by the owner of
// the directory that holds it (file systems that give every file one owner).
bool enterDestination(const std::string& destination) {
  int fd = open(destination.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st, parent;
  bool ours = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
              (st.st_uid == geteuid() ||
               (fstatat(fd, "..", &parent, 0) == 0 && st.st_uid == parent.st_uid));
  bool entered = ours && fchdir(fd) == 0;
  close(fd);
  return entered;
}

}  // namespace

int createDirectoryPath(const std::string& path) {
  if (path.empty()) return -1;
  std::string copy = path;
  if (copy.back() == '/') copy.pop_back();
  if (createDirectory(copy) == 0) return 0;
  for (size_t i = 1; i <= copy.size(); ++i) {
    if (i < copy.size() && !isSeparator(copy[i])) continue;
    std::string prefix = copy.substr(0, i);
    if (createDirectory(prefix) != 0 && errno == ENOENT) {
      printLine("couldn't create directory %s\n", prefix.c_str());
      return -1;
    }
  }
  return 0;
}

ExtractResult extractArchive(const PayloadInfo& payload, const std::string& destination) {
  int fd = payload.archiveFd;
  if (fd < 0) fd = open(payload.archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ExtractResult::kCannotOpen;
  const bool ownDescriptor = fd != payload.archiveFd;

  FileWindow window;
  window.fd = fd;
  zlib_filefunc64_def functions = windowFunctions(window);
  unzFile handle = unzOpen2_64(payload.archivePath.c_str(), &functions);
  ExtractResult result;
  if (handle == nullptr) {
    result = ExtractResult::kCannotOpen;
  } else if (!enterDestination(destination)) {
    printLine("Error changing into %s, aborting\n", destination.c_str());
    result = ExtractResult::kCannotEnter;
  } else {
    result = extractAllEntries(handle, fd);
  }
  if (handle != nullptr) unzClose(handle);
  if (ownDescriptor) close(fd);
  return result;
}
