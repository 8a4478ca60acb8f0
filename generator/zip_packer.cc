#include "generator/zip_packer.h"

#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/fd_io.h"
#include "base/report.h"
#include "generator/zip_end_records.h"
#include "payload/zip_io.h"

namespace {

constexpr size_t kMaxNameLength = 65535;
constexpr size_t kReadBufferSize = 1024 * 1024;

// DOS time fields for a modification time, in local time, and to the DOS
// range. A reproducible build (SOURCE_DATE_EPOCH set) clamps times to it and
// takes them in UTC, so that the machine's time zone changes no byte.
struct DosTime {
  unsigned year, month, day, hour, minute, second;  // month 0-11
};

DosTime dosTimeFor(time_t mtime) {
  bool reproducible = false;
  if (const char* epoch = getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
    char* end = nullptr;
    long long clamp = strtoll(epoch, &end, 10);
    reproducible = *end == '\0';
    if (reproducible && mtime > clamp) mtime = static_cast<time_t>(clamp);
  }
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

struct WalkFrame {
  dev_t device;
  ino_t inode;
};

int walk(const std::string& path, const std::string& prefix, std::vector<WalkFrame>& ancestors,
         const PackExclusion& exclude, std::vector<PackEntry>& entries) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    printSystemError(errno, "cannot read directory '%s': ", path.c_str());
    return 1;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.push_back(entry->d_name);
    }
  }
  closedir(dir);
  // In name order, so that what is reported first does not depend on the file system.
  std::sort(names.begin(), names.end());

  for (const std::string& child : names) {
    const std::string source = path + "/" + child;
    struct stat st;
    if (stat(source.c_str(), &st) != 0) {
      int savedErrno = errno;
      struct stat link;
      if (savedErrno == ELOOP) {
        printError("symbolic link loop at '%s'\n", source.c_str());
      } else if (lstat(source.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        printError("dangling symbolic link '%s'\n", source.c_str());
      } else {
        printSystemError(savedErrno, "cannot read '%s': ", source.c_str());
      }
      return 1;
    }
    if (exclude.active && st.st_dev == exclude.device && st.st_ino == exclude.inode) continue;
    PackEntry entry;
    entry.name = prefix + child;
    entry.sourcePath = source;
    entry.mode = st.st_mode;
    entry.mtime = st.st_mtime;
    if (S_ISDIR(st.st_mode)) {
      entry.name += '/';
      entry.directory = true;
    } else if (S_ISREG(st.st_mode)) {
      entry.size = static_cast<uint64_t>(st.st_size);
    } else {
      printError("'%s' is not a regular file or directory (device, FIFO or socket)\n",
                 source.c_str());
      return 1;
    }
    if (entry.name.size() > kMaxNameLength) {
      printError("name longer than %zu bytes: '%s'\n", kMaxNameLength, source.c_str());
      return 1;
    }
    bool isDirectory = entry.directory;
    std::string name = entry.name;
    entries.push_back(std::move(entry));
    if (!isDirectory) continue;

    for (const WalkFrame& frame : ancestors) {
      if (frame.device == st.st_dev && frame.inode == st.st_ino) {
        printError("symbolic link cycle at '%s'\n", source.c_str());
        return 1;
      }
    }
    ancestors.push_back({st.st_dev, st.st_ino});
    int result = walk(source, name, ancestors, exclude, entries);
    ancestors.pop_back();
    if (result != 0) return result;
  }
  return 0;
}

// Progress on a terminal only: files and bytes done, redrawn in place.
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

int addEntry(zipFile zip, const FileWindow& window, const PackEntry& entry, int level, char* buffer,
             Progress& progress) {
  zip_fileinfo info = entryInfo(entry);
  const int method = entry.directory || level == 0 ? 0 : Z_DEFLATED;
  const int zip64 = entry.size >= 0xFFFFFFFFull ? 1 : 0;
  int result = zipOpenNewFileInZip4_64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0,
                                       nullptr, method, level, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                       Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, 0, zip64);
  if (result != ZIP_OK) {
    printError("cannot add '%s' to the archive (zip error %d)\n", entry.name.c_str(), result);
    return 1;
  }
  if (!entry.directory) {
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

// Files up to this size are compressed whole, in memory, ahead of the
// writer and on several threads; larger ones are streamed through zlib.
constexpr uint64_t kWholeLimit = 64 << 20;
// The compressors may run this far ahead of the writer, in entries and in bytes.
constexpr size_t kWindowEntries = 256;
constexpr uint64_t kWindowBytes = 512 << 20;

// The default's levels: below and from this size.
constexpr uint64_t kDefaultSplit = 256 << 10;
constexpr int kDefaultSmallLevel = 8;
constexpr int kDefaultLargeLevel = 7;

// One compressor for each level a thread meets, made when first needed.
class LevelCompressors {
 public:
  explicit LevelCompressors(int level) : level_(level) {}
  ~LevelCompressors() {
    for (libdeflate_compressor* c : compressors_) {
      if (c != nullptr) libdeflate_free_compressor(c);
    }
  }
  LevelCompressors(const LevelCompressors&) = delete;
  LevelCompressors& operator=(const LevelCompressors&) = delete;
  libdeflate_compressor* forFile(uint64_t size) {
    const int level = levelForFile(level_, size);
    if (compressors_[level] == nullptr) compressors_[level] = libdeflate_alloc_compressor(level);
    return compressors_[level];
  }

 private:
  const int level_;
  libdeflate_compressor* compressors_[13] = {};  // libdeflate has levels 0 to 12
};

// One file's compressed bytes, made ahead of the writer.
struct Job {
  const PackEntry* entry = nullptr;
  bool whole = false;  // compressed here; otherwise streamed by the writer
  bool done = false;
  std::vector<unsigned char> data;  // the deflated bytes, or the file's own when stored
  bool stored = false;
  uint32_t crc = 0;
  uint64_t size = 0;
  int readErrno = 0;  // reading the file failed
};

bool readWhole(const std::string& path, std::vector<unsigned char>& data, int& savedErrno) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    savedErrno = errno;
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) == 0) data.reserve(static_cast<size_t>(st.st_size));
  unsigned char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      savedErrno = errno;
      close(fd);
      return false;
    }
    if (n == 0) break;
    data.insert(data.end(), buffer, buffer + n);
  }
  close(fd);
  return true;
}

// Deflates with libdeflate, whose levels go past zlib's to smaller streams;
// data that does not shrink is stored. The same input gives the same bytes
// on any thread.
void compressJob(Job& job, libdeflate_compressor* compressor) {
  std::vector<unsigned char> input;
  if (!readWhole(job.entry->sourcePath, input, job.readErrno)) return;
  job.size = input.size();
  job.crc = static_cast<uint32_t>(libdeflate_crc32(0, input.data(), input.size()));
  if (compressor != nullptr && !input.empty()) {
    job.data.resize(libdeflate_deflate_compress_bound(compressor, input.size()));
    size_t n = libdeflate_deflate_compress(compressor, input.data(), input.size(), job.data.data(),
                                           job.data.size());
    if (n > 0 && n < input.size()) {
      job.data.resize(n);
      return;
    }
  }
  job.stored = true;
  job.data = std::move(input);
}

// The compressors and the writer: jobs are taken in order, within a window
// of the writer's position, and handed over as they are done.
class Compressors {
 public:
  Compressors(std::vector<Job>& jobs, int level, int threads)
      : jobs_(jobs), level_(level), taken_(jobs.size(), false) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Compressors() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  // Waits for job i; with no threads, does it here.
  Job& take(size_t i, LevelCompressors& own) {
    Job& job = jobs_[i];
    if (threads_.empty()) {
      if (job.whole) compressJob(job, own.forFile(job.entry->size));
      return job;
    }
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return job.done; });
    return job;
  }
  // Job i is written: its memory goes, and the window moves on.
  void written(size_t i) {
    std::lock_guard<std::mutex> hold(lock_);
    inFlight_ -= jobs_[i].whole ? jobs_[i].entry->size : 0;
    std::vector<unsigned char>().swap(jobs_[i].data);
    writtenUpTo_ = i + 1;
    changed_.notify_all();
  }

 private:
  // The next job to do: within the window, the largest one not yet taken,
  // so that no large file is left to the end while the others wait; or
  // jobs_.size() when none may be taken now, or none is left.
  size_t pick() {
    while (firstOpen_ < jobs_.size() && taken_[firstOpen_]) ++firstOpen_;
    const size_t end = std::min(jobs_.size(), writtenUpTo_ + kWindowEntries);
    size_t best = jobs_.size();
    for (size_t i = firstOpen_; i < end; ++i) {
      if (taken_[i]) continue;
      const uint64_t size = jobs_[i].whole ? jobs_[i].entry->size : 0;
      if (inFlight_ != 0 && inFlight_ + size > kWindowBytes) continue;
      if (best == jobs_.size() || size > jobs_[best].entry->size) best = i;
    }
    return best;
  }

  void run() {
    LevelCompressors compressors(level_);
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(
            hold, [&] { return stopping_ || firstOpen_ >= jobs_.size() || pick() < jobs_.size(); });
        if (stopping_ || firstOpen_ >= jobs_.size()) break;
        i = pick();
        taken_[i] = true;
        inFlight_ += jobs_[i].whole ? jobs_[i].entry->size : 0;
      }
      if (jobs_[i].whole) compressJob(jobs_[i], compressors.forFile(jobs_[i].entry->size));
      {
        std::lock_guard<std::mutex> hold(lock_);
        jobs_[i].done = true;
      }
      changed_.notify_all();
    }
  }

  std::vector<Job>& jobs_;
  const int level_;
  std::vector<std::thread> threads_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<bool> taken_;
  size_t firstOpen_ = 0;
  size_t writtenUpTo_ = 0;
  uint64_t inFlight_ = 0;
  bool stopping_ = false;
};

// Writes a job compressed ahead (raw: the bytes as they are, with their
// size and CRC-32 given).
int addCompressed(zipFile zip, const FileWindow& window, const Job& job, int level,
                  Progress& progress) {
  const PackEntry& entry = *job.entry;
  if (job.readErrno != 0) {
    printSystemError(job.readErrno, "cannot read '%s': ", entry.sourcePath.c_str());
    return 1;
  }
  zip_fileinfo info = entryInfo(entry);
  const int method = job.stored ? 0 : Z_DEFLATED;
  const int zip64 = job.size >= 0xFFFFFFFFull ? 1 : 0;
  int result =
      zipOpenNewFileInZip4_64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                              method, std::min(levelForFile(level, entry.size), 9), 1, -MAX_WBITS,
                              DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, 0, zip64);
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

int collectEntries(const std::string& dir, std::vector<PackEntry>& entries,
                   const PackExclusion& exclude) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    printSystemError(errno, "cannot read directory '%s': ", dir.c_str());
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    printError("'%s' is not a directory\n", dir.c_str());
    return 1;
  }
  std::vector<WalkFrame> ancestors = {{st.st_dev, st.st_ino}};
  if (walk(dir, "", ancestors, exclude, entries) != 0) return 1;
  std::sort(entries.begin(), entries.end(),
            [](const PackEntry& a, const PackEntry& b) { return a.name < b.name; });
  return 0;
}

int levelForFile(int level, uint64_t size) {
  if (level >= 0) return level;
  return size < kDefaultSplit ? kDefaultSmallLevel : kDefaultLargeLevel;
}

namespace {

// Files too large to be held whole go through zlib, whose levels end at 9;
// the default gives them zip -9's.
int streamLevel(int level) { return level < 0 ? 9 : std::min(level, 9); }

}  // namespace

int writeZipArchive(const std::vector<PackEntry>& entries, int out, int level, int threads,
                    uint64_t& archiveSize) {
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
    jobs[i].whole = level != 0 && !entries[i].directory && entries[i].size <= kWholeLimit;
  }
  std::unique_ptr<char[]> buffer(new char[kReadBufferSize]);
  Progress progress(entries);
  LevelCompressors own(level);
  int result = 0;
  {
    Compressors compressors(jobs, level, threads > 1 ? threads : 0);
    for (size_t i = 0; i < entries.size() && result == 0; ++i) {
      Job& job = compressors.take(i, own);
      result = job.whole
                   ? addCompressed(zip, target, job, level, progress)
                   : addEntry(zip, target, entries[i], streamLevel(level), buffer.get(), progress);
      compressors.written(i);
    }
  }
  if (result != 0) {
    zipClose(zip, nullptr);
    return 1;
  }
  if (zipClose(zip, nullptr) != ZIP_OK || target.savedErrno != 0 ||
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
