#include "generator/pack/zip_packer.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/fd_io.h"
#include "base/report.h"
#include "generator/pack/deflate_jobs.h"
#include "generator/pack/file_window.h"
#include "generator/pack/piece_deflate.h"
#include "generator/pack/zip_end_records.h"
#include "zip/central_directory.h"
#include "zip/segment_table.h"

namespace {

constexpr size_t kReadBufferSize = 1024 * 1024;

// DOS time fields for a modification time, in local time, and to the DOS
// range. A reproducible build (SOURCE_DATE_EPOCH set) clamps times to it and
// takes them in UTC, so that the machine's time zone changes no byte.
struct DosTime {
  unsigned year, month, day, hour, minute, second;  // month 0-11
};

// The time an entry records: the file's, no later than SOURCE_DATE_EPOCH
// when that is set (`reproducible` then).
time_t recordedTime(time_t mtime, bool& reproducible) {
  reproducible = false;
  if (const char* epoch = getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
    char* end = nullptr;
    long long clamp = strtoll(epoch, &end, 10);
    reproducible = *end == '\0';
    if (reproducible && mtime > clamp) mtime = static_cast<time_t>(clamp);
  }
  return mtime;
}

DosTime dosTimeFor(time_t mtime) {
  bool reproducible = false;
  mtime = recordedTime(mtime, reproducible);
  struct tm local = {};
  if (reproducible) {
    gmtime_r(&mtime, &local);
  } else {
    localtime_r(&mtime, &local);
  }
  if (local.tm_year < 80) return {1980, 0, 1, 0, 0, 0};
  if (local.tm_year > 207) return {2107, 11, 31, 23, 59, 58};
  return {static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon),
          static_cast<unsigned>(local.tm_mday),        static_cast<unsigned>(local.tm_hour),
          static_cast<unsigned>(local.tm_min),         static_cast<unsigned>(local.tm_sec)};
}

// The packing's progress line (base/report.h), as the stub draws its own.
class Progress {
 public:
  explicit Progress(const std::vector<PackEntry>& entries) {
    uint64_t files = 0, bytes = 0;
    for (const PackEntry& entry : entries) {
      if (!entry.directory) ++files;
      bytes += entry.size;
    }
    line_ = startProgress("Packing", bytes, files, 0);
  }
  void add(uint64_t bytes, bool fileDone) {
    bytes_ += bytes;
    files_ += fileDone ? 1 : 0;
    showProgress(line_, bytes_, files_);
  }
  ~Progress() { endProgress(); }

 private:
  ProgressLine line_;
  uint64_t files_ = 0, bytes_ = 0;
};

zip_fileinfo entryInfo(const PackEntry& entry) {
  zip_fileinfo info = {};
  DosTime t = dosTimeFor(entry.mtime);
  info.tmz_date = {t.second, t.minute, t.hour, t.day, t.month, t.year};
  // Unix mode word in the high half; the DOS directory bit for other readers.
  info.external_fa = (static_cast<uLong>(entry.mode & 0xFFFF) << 16) | (entry.directory ? 0x10 : 0);
  return info;
}

// The extended-timestamp field: its ID, its size, "modification time
// present", and the time, seconds since 1970 in UTC, 32 bits (Info-ZIP's
// central form, which its local header repeats here). Empty for a time
// that does not fit.
std::string utcTimeField(time_t mtime) {
  bool reproducible = false;
  const int64_t t = recordedTime(mtime, reproducible);
  if (t < INT32_MIN || t > INT32_MAX) return "";
  const uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(t));
  const unsigned char field[9] = {0x55,
                                  0x54,
                                  5,
                                  0,
                                  1,
                                  static_cast<unsigned char>(bits),
                                  static_cast<unsigned char>(bits >> 8),
                                  static_cast<unsigned char>(bits >> 16),
                                  static_cast<unsigned char>(bits >> 24)};
  return std::string(reinterpret_cast<const char*>(field), sizeof field);
}

// "Made by" Unix, zip 2.0: readers take the mode word from the high half.
constexpr uLong kMadeByUnix = (3 << 8) | 20;

struct EntrySink {
  zipFile zip;
  Progress* progress;
  const FileWindow* window;  // where the archive goes: its errno tells why a write failed
};

bool writeToEntry(void* context, const char* data, size_t size) {
  auto* sink = static_cast<EntrySink*>(context);
  if (zipWriteInFileInZip(sink->zip, data, static_cast<unsigned>(size)) != ZIP_OK) return false;
  sink->progress->add(size, false);
  return true;
}

// Segments of 4 MiB: the application's 117 MB program in 28 of them for
// 8 workers, at 0.05% more bytes than one stream; more than this many
// (a file over 16 GiB) and they grow, so that the field stays small.
constexpr uint8_t kSegmentShift = 22;
constexpr uint64_t kMostSegments = 4096;

// A segment table to be filled in once the entry's stream is written: the
// central record's field is reserved at its full size, as minizip takes it
// when the entry is opened, and written over after the archive is closed.
struct PendingTable {
  uint64_t entryIndex;
  SegmentTable table;
};

// A file too large to be held whole, deflated in pieces on every job and
// written raw as they come, its size and CRC-32 given at the end. With
// `tables`, in segments that inflate apart, their table noted there.
int addInPieces(zipFile zip, const FileWindow& window, const PackEntry& entry, uint64_t index,
                int level, int threads, bool utcTimes, std::vector<PendingTable>* tables,
                Progress& progress) {
  zip_fileinfo info = entryInfo(entry);
  const std::string times = utcTimes ? utcTimeField(entry.mtime) : "";
  SegmentTable table;
  if (tables != nullptr) {
    table.shift = kSegmentShift;
    while (segmentCount(entry.size, table.shift) > kMostSegments) ++table.shift;
    table.starts.assign(segmentCount(entry.size, table.shift) - 1, 0);
  }
  const std::string central = times + (tables != nullptr ? segmentTableField(table) : "");
  const uInt timesSize = static_cast<uInt>(times.size());
  const int zip64 = entry.size >= 0xFFFFFFFFull ? 1 : 0;
  int result = zipOpenNewFileInZip4_64(zip, entry.name.c_str(), &info, times.data(), timesSize,
                                       central.data(), static_cast<uInt>(central.size()), nullptr,
                                       Z_DEFLATED, level, 1, -MAX_WBITS, DEF_MEM_LEVEL,
                                       Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, 0, zip64);
  if (result != ZIP_OK) {
    printError("cannot add '%s' to the archive (zip error %d)\n", entry.name.c_str(), result);
    return 1;
  }
  const int fd = open(entry.sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    printSystemError(errno, "cannot read '%s': ", entry.sourcePath.c_str());
    zipCloseFileInZipRaw64(zip, 0, 0);
    return 1;
  }
  const PieceDeflate deflated = deflateInPieces(
      fd, entry.size, level, threads,
      [&](const unsigned char* data, size_t size) {
        if (zipWriteInFileInZip(zip, data, static_cast<unsigned>(size)) != ZIP_OK) return false;
        progress.add(std::min<uint64_t>(kPieceSize, entry.size), false);
        return true;
      },
      tables != nullptr ? (uint64_t{1} << table.shift) / kPieceSize : 0);
  close(fd);
  if (tables != nullptr) {
    table.starts = deflated.restarts;
    tables->push_back({index, std::move(table)});
  }
  const bool closed = zipCloseFileInZipRaw64(zip, deflated.size, deflated.crc) == ZIP_OK;
  if (deflated.readErrno == kShrank) {
    printError("'%s' became shorter while it was packed\n", entry.sourcePath.c_str());
  } else if (deflated.readErrno != 0) {
    printSystemError(deflated.readErrno, "cannot read '%s': ", entry.sourcePath.c_str());
  } else if (deflated.sinkFailed || !closed) {
    printSystemError(window.savedErrno != 0 ? window.savedErrno : EIO,
                     "cannot write the archive entry '%s': ", entry.name.c_str());
  } else {
    progress.add(0, true);
    return 0;
  }
  return 1;
}

int addEntry(zipFile zip, const FileWindow& window, const PackEntry& entry, int level, char* buffer,
             bool utcTimes, Progress& progress) {
  zip_fileinfo info = entryInfo(entry);
  const std::string times = utcTimes ? utcTimeField(entry.mtime) : "";
  // A link's target is stored as it is, as Info-ZIP stores one.
  const int method = entry.directory || entry.link || level == 0 ? 0 : Z_DEFLATED;
  const int zip64 = entry.size >= 0xFFFFFFFFull ? 1 : 0;
  const uInt timesSize = static_cast<uInt>(times.size());
  int result =
      zipOpenNewFileInZip4_64(zip, entry.name.c_str(), &info, times.data(), timesSize, times.data(),
                              timesSize, nullptr, method, level, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                              Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, 0, zip64);
  if (result != ZIP_OK) {
    printError("cannot add '%s' to the archive (zip error %d)\n", entry.name.c_str(), result);
    return 1;
  }
  if (entry.link && zipWriteInFileInZip(zip, entry.linkTarget.data(),
                                        static_cast<unsigned>(entry.linkTarget.size())) != ZIP_OK) {
    printSystemError(window.savedErrno != 0 ? window.savedErrno : EIO,
                     "cannot write the archive entry '%s': ", entry.name.c_str());
    zipCloseFileInZip(zip);
    return 1;
  }
  if (!entry.directory && !entry.link) {
    int fd = open(entry.sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      printSystemError(errno, "cannot read '%s': ", entry.sourcePath.c_str());
      zipCloseFileInZip(zip);
      return 1;
    }
    EntrySink sink = {zip, &progress, &window};
    CopyOutcome copy = copyThrough(fd, 0, -1, buffer, kReadBufferSize, writeToEntry, &sink);
    close(fd);
    if (copy.sinkFailed && window.savedErrno != 0) {
      printSystemError(window.savedErrno,
                       "cannot write the archive entry '%s': ", entry.name.c_str());
      zipCloseFileInZip(zip);
      return 1;
    }
    if (copy.sinkFailed) {
      printError("cannot write the archive entry '%s'\n", entry.name.c_str());
      zipCloseFileInZip(zip);
      return 1;
    }
    if (copy.savedErrno != 0) {
      printSystemError(copy.savedErrno, "cannot read '%s': ", entry.sourcePath.c_str());
      zipCloseFileInZip(zip);
      return 1;
    }
  }
  if (zipCloseFileInZip(zip) != ZIP_OK) {
    printError("cannot finish the archive entry '%s'\n", entry.name.c_str());
    return 1;
  }
  if (!entry.directory) progress.add(0, true);
  return 0;
}

// Writes a job compressed ahead (raw: the bytes as they are, with their
// size and CRC-32 given).
int addCompressed(zipFile zip, const FileWindow& window, const Job& job, int level, bool utcTimes,
                  Progress& progress) {
  const PackEntry& entry = *job.entry;
  if (job.readErrno != 0) {
    printSystemError(job.readErrno, "cannot read '%s': ", entry.sourcePath.c_str());
    return 1;
  }
  zip_fileinfo info = entryInfo(entry);
  const std::string times = utcTimes ? utcTimeField(entry.mtime) : "";
  const uInt timesSize = static_cast<uInt>(times.size());
  const int method = job.stored ? 0 : Z_DEFLATED;
  const int zip64 = job.size >= 0xFFFFFFFFull ? 1 : 0;
  int result = zipOpenNewFileInZip4_64(
      zip, entry.name.c_str(), &info, times.data(), timesSize, times.data(), timesSize, nullptr,
      method, std::min(levelForFile(level, entry.size), 9), 1, -MAX_WBITS, DEF_MEM_LEVEL,
      Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, 0, zip64);
  if (result != ZIP_OK) {
    printError("cannot add '%s' to the archive (zip error %d)\n", entry.name.c_str(), result);
    return 1;
  }
  const unsigned char* data = job.data.data();
  for (size_t done = 0; done < job.data.size();) {
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(job.data.size() - done, 1 << 30));
    if (zipWriteInFileInZip(zip, data + done, chunk) != ZIP_OK) {
      printSystemError(window.savedErrno != 0 ? window.savedErrno : EIO,
                       "cannot write the archive entry '%s': ", entry.name.c_str());
      zipCloseFileInZipRaw64(zip, job.size, job.crc);
      return 1;
    }
    done += chunk;
  }
  if (zipCloseFileInZipRaw64(zip, job.size, job.crc) != ZIP_OK) {
    printError("cannot finish the archive entry '%s'\n", entry.name.c_str());
    return 1;
  }
  progress.add(job.size, true);
  return 0;
}

}  // namespace

namespace {

// Files too large to be held whole go through zlib, whose levels end at 9;
// the default gives them zip -9's.
int streamLevel(int level) { return level < 0 ? 9 : std::min(level, 9); }

// Writes each table over its reserved field in the central directory that
// starts at `start` in the window: false when a record or field is not
// where it was left.
bool fillSegmentTables(FileWindow& target, uint64_t start,
                       const std::vector<PendingTable>& tables) {
  if (tables.empty()) return true;
  std::string directory(static_cast<size_t>(target.end) - start, '\0');
  if (readAt(target.fd, directory.data(), static_cast<int64_t>(directory.size()),
             target.base + static_cast<int64_t>(start)) != static_cast<int64_t>(directory.size())) {
    return false;
  }
  const auto* all = reinterpret_cast<const unsigned char*>(directory.data());
  uint64_t index = 0;
  size_t filled = 0;
  bool written = true;
  size_t at = 0;
  for (RecordPlace place; recordPlaceAt(directory, at, place); at = place.next) {
    if (written && filled < tables.size() && index == tables[filled].entryIndex) {
      const std::string field = segmentTableField(tables[filled].table);
      const unsigned char* extra = all + at + kCentralRecordSize + place.nameLength;
      size_t data = 0, size = 0;
      written = findExtraField(extra, place.extraLength, kSegmentTableId, data, size) &&
                size + 4 == field.size();
      const off_t at = target.base + static_cast<off_t>(start) + (extra + data - 4 - all);
      if (written && (lseek(target.fd, at, SEEK_SET) < 0 ||
                      !writeAll(target.fd, field.data(), field.size()))) {
        target.savedErrno = errno;
        written = false;
      }
      ++filled;
    }
    ++index;
  }
  return written && filled == tables.size();
}

}  // namespace

int writeZipArchive(const std::vector<PackEntry>& entries, int out, int level, int threads,
                    const ZipForm& form, uint64_t& archiveSize) {
  const bool utcTimes = form.utcTimes;
  // Offsets in the archive count from its own start, as the stub's copy has it.
  FileWindow target;
  target.fd = out;
  target.base = lseek(out, 0, SEEK_CUR);
  zlib_filefunc64_def functions = windowFunctions(target);

  zipFile zip = zipOpen2_64("archive", APPEND_STATUS_CREATE, nullptr, &functions);
  if (zip == nullptr) {
    printError("cannot start the archive\n");
    return 1;
  }
  std::vector<Job> jobs(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    jobs[i].entry = &entries[i];
    jobs[i].whole =
        level != 0 && !entries[i].directory && !entries[i].link && entries[i].size <= kWholeLimit;
  }
  std::unique_ptr<char[]> buffer(new char[kReadBufferSize]);
  Progress progress(entries);
  LevelCompressors own(level);
  std::vector<PendingTable> tables;
  int result = 0;
  {
    Compressors compressors(jobs, level, threads > 1 ? threads : 0);
    for (size_t i = 0; i < entries.size() && result == 0; ++i) {
      Job& job = compressors.take(i, own);
      const PackEntry& entry = entries[i];
      if (job.whole) {
        result = addCompressed(zip, target, job, level, utcTimes, progress);
      } else if (level != 0 && !entry.directory && !entry.link) {
        result = addInPieces(zip, target, entry, i, streamLevel(level), std::max(threads, 1),
                             utcTimes, form.segmentTables ? &tables : nullptr, progress);
      } else {
        result = addEntry(zip, target, entry, streamLevel(level), buffer.get(), utcTimes, progress);
      }
      compressors.written(i);
    }
  }
  if (result != 0) {
    zipClose(zip, nullptr);
    return 1;
  }
  // minizip writes the central directory where the last entry ends.
  const uint64_t directoryStart = static_cast<uint64_t>(target.end);
  if (zipClose(zip, nullptr) != ZIP_OK || target.savedErrno != 0 ||
      !fillSegmentTables(target, directoryStart, tables) ||
      !addZip64EndRecords(target, entries.size())) {
    if (target.savedErrno != 0) {
      printSystemError(target.savedErrno, "cannot write the archive: ");
    } else {
      printError("cannot write the archive\n");
    }
    return 1;
  }
  archiveSize = static_cast<uint64_t>(target.end);
  // The bundle's next bytes follow the archive.
  lseek(out, target.base + target.end, SEEK_SET);
  return 0;
}
