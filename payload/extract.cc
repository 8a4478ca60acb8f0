#include "payload/extract.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "base/report.h"
#include "payload/zip_entry.h"

namespace {

// Larger than minizip's own reads, so one call inflates a good run of data
// (bench/run.sh compares sizes through SFX_EXTRACT_BUFFER_SIZE).
#ifndef SFX_EXTRACT_BUFFER_SIZE
#define SFX_EXTRACT_BUFFER_SIZE (256 * 1024)
#endif
constexpr unsigned kCopyBufferSize = SFX_EXTRACT_BUFFER_SIZE;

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
    printText("error in writing extracted file\n");
  }
}

int closeEntryReporting(unzFile handle) {
  int result = unzCloseCurrentFile(handle);
  if (result != UNZ_OK) printText("error %d with zipfile in unzCloseCurrentFile\n", result);
  return result;
}

// Copies the open entry into `out`. 0 at the end of the entry, else the code.
int copyEntryData(unzFile handle, FILE* out, char* buffer) {
  for (;;) {
    int n = unzReadCurrentFile(handle, buffer, kCopyBufferSize);
    if (n == 0) return 0;
    if (n < 0) {
      printText("error %d with zipfile in unzReadCurrentFile\n", n);
      return n;
    }
    errno = 0;
    if (fwrite(buffer, n, 1, out) != 1) {
      reportWriteFailure(errno);
      return -1;
    }
  }
}

int createDirectory(const std::string& path) { return mkdir(path.c_str(), 0775); }

void applyEntryTime(const std::string& path, const tm_unz& date) {
  struct tm calendar = {};
  calendar.tm_sec = date.tm_sec;
  calendar.tm_min = date.tm_min;
  calendar.tm_hour = date.tm_hour;
  calendar.tm_mday = date.tm_mday;
  calendar.tm_mon = date.tm_mon;
  calendar.tm_year = date.tm_year > 1900 ? date.tm_year - 1900 : date.tm_year;
  calendar.tm_isdst = -1;
  struct utimbuf times;
  times.actime = times.modtime = mktime(&calendar);
  utime(path.c_str(), &times);
}

// 0 lets the walk go on; otherwise a minizip or zlib code, -104 or -1.
// entryFailed is set when a file entry was not extracted in full.
int extractCurrentEntry(unzFile handle, bool& entryFailed) {
  unz_file_info64 info;
  std::string name;
  int result = readEntryInfo(handle, info, name);
  if (result != UNZ_OK) {
    printText("error %d with zipfile in unzGetCurrentFileInfo\n", result);
    entryFailed = true;
    return result;
  }

  std::unique_ptr<char[]> copyBuffer(new (std::nothrow) char[kCopyBufferSize]);
  if (!copyBuffer) {
    printText("Error allocating memory\n");
    entryFailed = true;
    return UNZ_INTERNALERROR;
  }

  if (escapesDestination(name)) return 0;

  size_t tail = nameTail(name);
  if (tail == name.size()) {
    createDirectory(name);
    return 0;
  }

  result = unzOpenCurrentFilePassword(handle, nullptr);
  if (result != UNZ_OK) {
    printText("error %d with zipfile in unzOpenCurrentFilePassword\n", result);
    unzCloseCurrentFile(handle);
    entryFailed = true;
    return result;
  }

  FILE* out = fopen(name.c_str(), "wb");
  if (out == nullptr && tail > 0) {
    createDirectoryPath(name.substr(0, tail - 1));
    out = fopen(name.c_str(), "wb");
  }
  if (out == nullptr) {
    if (getenv("SFX_STUB_DEBUG") != nullptr) printText("error opening %s\n", name.c_str());
    entryFailed = true;
    return closeEntryReporting(handle);
  }

  result = copyEntryData(handle, out, copyBuffer.get());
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
  if (result != UNZ_OK) entryFailed = true;
  return result;
}

// kOk, or kEntriesFailed.
ExtractResult extractAllEntries(unzFile handle) {
  bool failed = false;
  unz_global_info64 global = {};
  int result = unzGetGlobalInfo64(handle, &global);
  if (result != UNZ_OK) {
    printText("error %d with zipfile in unzGetGlobalInfo \n", result);
    global = {};
    failed = true;
  }
  for (ZPOS64_T index = 0; index < global.number_entry;) {
    if (extractCurrentEntry(handle, failed) != 0) break;
    if (++index < global.number_entry) {
      result = unzGoToNextFile(handle);
      if (result != UNZ_OK) {
        printText("error %d with zipfile in unzGoToNextFile\n", result);
        failed = true;
        break;
      }
    }
  }
  return failed ? ExtractResult::kEntriesFailed : ExtractResult::kOk;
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
      printText("couldn't create directory %s\n", prefix.c_str());
      return -1;
    }
  }
  return 0;
}

ExtractResult extractArchive(const PayloadInfo& payload, const std::string& destination) {
  char retryName[256 + 16] = {};
  strncpy(retryName, payload.archivePath.c_str(), 255);

  unzFile handle = unzOpen64(payload.archivePath.c_str());
  if (handle == nullptr) {
    strcat(retryName, ".zip");
    handle = unzOpen64(retryName);
    if (handle == nullptr) return ExtractResult::kCannotOpen;
  }

  if (chdir(destination.c_str()) != 0) {
    printText("Error changing into %s, aborting\n", destination.c_str());
    unzClose(handle);
    return ExtractResult::kCannotEnter;
  }

  ExtractResult result = extractAllEntries(handle);
  unzClose(handle);
  return result;
}
