#include "payload/extract.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "base/fd_io.h"
#include "base/local_time.h"
#include "base/report.h"
#include "base/signals.h"
#include "payload/zip_entry.h"
#include "payload/zip_io.h"

// The walk of Part "archive extraction" in two steps. Planning reads the
// central directory in archive order, as the walk does, checks each entry
// as far as its headers go and notes where its data lies; it stops where
// the walk would stop. Then the planned entries are unpacked in archive
// order, or spread over worker processes where the archive is large enough
// and the CPUs are there. Each entry's lines are kept and printed in archive order,
// up to the first entry that ends the walk, so what is printed and what
// stays on disk is the walk's.

namespace {

// An entry that ended because a stopping signal arrived.
constexpr int kEntryInterrupted = -200;
// Each worker's buffer: the copy buffer of the streaming path, and room for
// a whole entry of up to this size on the fast path.
constexpr size_t kBufferSize = kScratchSize;
constexpr int kMaxWorkers = 8;
// Below this the threads cost more than they give.
constexpr uint64_t kParallelBytes = 4 << 20;
constexpr size_t kParallelEntries = 8;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

size_t nameTail(const std::string& name) {
  for (size_t i = name.size(); i > 0; --i) {
    if (isSeparator(name[i - 1])) return i;
  }
  return 0;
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

// A failed write shows the system's text for it, when there is one.
void logWriteFailure(std::string& log, int savedErrno) {
  if (savedErrno != 0) {
    appendFormatted(log, "%s\n", strerror(savedErrno));
  } else {
    log += "error in writing extracted file\n";
  }
}

// One entry as planning found it.
struct PlannedEntry {
  uint32_t nameOffset = 0, nameLength = 0;  // in Plan::names
  bool directory = false;
  bool crcLeftToUs = false;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t externalAttributes = 0;
  uint64_t compressedSize = 0, uncompressedSize = 0;
  tm_unz date = {};
  unz64_file_pos position = {};  // for minizip, to open it again
};

struct Plan {
  std::vector<PlannedEntry> entries;
  std::string names;
  // Planning stopped at entry `entries.size()` with this code after these
  // lines (the walk's end: 0 and nothing when it went through).
  int stopCode = 0;
  std::string stopLog;
  bool stopFailed = false;  // ... and that counts as a failed entry
  bool interrupted = false;

  std::string nameOf(const PlannedEntry& entry) const {
    return names.substr(entry.nameOffset, entry.nameLength);
  }
};

// The walk over the central directory: what the entry records tell, with
// the method each file entry needs.
Plan planEntries(unzFile handle, bool& globalFailed) {
  Plan plan;
  unz_global_info64 global = {};
  int result = unzGetGlobalInfo64(handle, &global);
  if (result != UNZ_OK) {
    appendFormatted(plan.stopLog, "error %d with zipfile in unzGetGlobalInfo \n", result);
    global = {};
    globalFailed = true;
  }
  auto stop = [&](int code) {
    plan.stopCode = code;
    plan.stopFailed = true;
    return plan;
  };
  for (ZPOS64_T index = 0; index < global.number_entry;) {
    if (stopSignal() != 0) {
      plan.interrupted = true;
      return plan;
    }
    EntryFacts facts;
    result = readEntryInfo(handle, facts);
    if (result != UNZ_OK) {
      appendFormatted(plan.stopLog, "error %d with zipfile in unzGetCurrentFileInfo\n", result);
      return stop(result);
    }
    const unz_file_info64& info = facts.info;
    const std::string& name = facts.name;
    if (!escapesDestination(name)) {
      PlannedEntry entry;
      entry.nameOffset = static_cast<uint32_t>(plan.names.size());
      entry.nameLength = static_cast<uint32_t>(name.size());
      entry.directory = nameTail(name) == name.size();
      entry.crcLeftToUs = facts.crcLeftToUs;
      entry.method = static_cast<uint16_t>(info.compression_method);
      entry.crc = static_cast<uint32_t>(info.crc);
      entry.externalAttributes = static_cast<uint32_t>(info.external_fa);
      entry.compressedSize = info.compressed_size;
      entry.uncompressedSize = info.uncompressed_size;
      entry.date = info.tmu_date;
      if (!entry.directory) {
        // minizip hands other methods (bzip2 among them) back as raw
        // compressed bytes: only stored and deflated data is extracted.
        if (!methodSupported(info.compression_method)) {
          appendFormatted(
              plan.stopLog, "error compression method %lu (%s) of %s is not supported\n",
              info.compression_method, methodName(info.compression_method), name.c_str());
          return stop(UNZ_BADZIPFILE);
        }
        unzGetFilePos64(handle, &entry.position);
      }
      plan.names += name;
      plan.entries.push_back(entry);
    }
    if (++index < global.number_entry) {
      result = unzGoToNextFile(handle);
      if (result != UNZ_OK) {
        appendFormatted(plan.stopLog, "error %d with zipfile in unzGoToNextFile\n", result);
        return stop(result);
      }
    }
  }
  return plan;
}

// What the walk unpacks with: the archive through minizip and, where it
// could be mapped, straight from memory; a buffer, and an inflater for
// entries unpacked whole. A worker process has its own copy of each.
struct Worker {
  int fd = -1;  // the archive
  unzFile handle = nullptr;
  const unsigned char* mapped = nullptr;  // the archive, mapped, or nullptr
  uint64_t mappedSize = 0;
  char* buffer = nullptr;  // kBufferSize bytes
  libdeflate_decompressor* inflater = nullptr;

  ~Worker() {
    if (inflater != nullptr) libdeflate_free_decompressor(inflater);
  }
};

// The output file, created as the walk creates it: made anew, and on a
// first failure once more after its parent directories.
int openOutput(const std::string& name, size_t tail, std::string& log) {
  int out = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0 && tail > 0) {
    createDirectoryPath(name.substr(0, tail - 1), &log);
    out = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  return out;
}

// The entry's data as libdeflate gives it, whole, from the mapped archive
// into the worker's buffer: true when it gave exactly the recorded bytes
// with the recorded CRC-32. Anything else goes the streaming way, which
// finds the same fault as minizip and zlib report it.
bool unpackWhole(const PlannedEntry& entry, uint64_t dataOffset, Worker& worker,
                 const unsigned char*& data) {
  const uint64_t size = entry.uncompressedSize;
  if (worker.mapped == nullptr || size > kBufferSize || entry.crcLeftToUs ||
      dataOffset > worker.mappedSize || entry.compressedSize > worker.mappedSize - dataOffset) {
    return false;
  }
  const unsigned char* in = worker.mapped + dataOffset;
  if (entry.method == 0) {
    if (entry.compressedSize != size) return false;
    data = in;
  } else {
    if (worker.inflater == nullptr) worker.inflater = libdeflate_alloc_decompressor();
    size_t produced = 0;
    if (worker.inflater == nullptr ||
        libdeflate_deflate_decompress(worker.inflater, in, entry.compressedSize, worker.buffer,
                                      size, &produced) != LIBDEFLATE_SUCCESS ||
        produced != size) {
      return false;
    }
    data = reinterpret_cast<const unsigned char*>(worker.buffer);
  }
  return libdeflate_crc32(0, data, size) == entry.crc;
}

// The streaming way: minizip and zlib, as the walk reads an entry. 0 at
// the end of the entry, else the code; the CRC-32 check comes with the close.
int streamEntry(const PlannedEntry& entry, Worker& worker, int out, std::string& log, uLong& crc,
                uint64_t& written) {
  int result = unzGoToFilePos64(worker.handle, &entry.position);
  if (result == UNZ_OK) result = unzOpenCurrentFilePassword(worker.handle, nullptr);
  if (result != UNZ_OK) {
    appendFormatted(log, "error %d with zipfile in unzOpenCurrentFilePassword\n", result);
    unzCloseCurrentFile(worker.handle);
    return result;
  }
  // At most one byte more than recorded: enough to tell an entry that holds more.
  const uint64_t expected = entry.uncompressedSize;
  for (;;) {
    if (stopSignal() != 0) return kEntryInterrupted;
    uint64_t room = written <= expected ? expected - written + 1 : 1;
    unsigned want = room < kBufferSize ? static_cast<unsigned>(room) : kBufferSize;
    int n = unzReadCurrentFile(worker.handle, worker.buffer, want);
    if (n == 0) return 0;
    if (n < 0) {
      appendFormatted(log, "error %d with zipfile in unzReadCurrentFile\n", n);
      return n;
    }
    if (!writeAll(out, worker.buffer, static_cast<size_t>(n))) {
      logWriteFailure(log, errno);
      return -1;
    }
    written += static_cast<unsigned>(n);
    if (entry.crcLeftToUs) crc = crc32(crc, reinterpret_cast<const Bytef*>(worker.buffer), n);
    if (written > expected) return 0;
  }
}

// Unpacks one planned entry. 0 lets the walk go on; otherwise the code that
// ends it. `failed` is set when a file entry was not extracted in full.
int unpackEntry(const Plan& plan, const PlannedEntry& entry, Worker& worker, std::string& log,
                bool& failed) {
  const std::string name = plan.nameOf(entry);
  if (entry.directory) {
    createDirectory(name);
    return 0;
  }
  // The entry is opened first, as the walk does: its local header checked.
  int result = unzGoToFilePos64(worker.handle, &entry.position);
  if (result == UNZ_OK) result = unzOpenCurrentFilePassword(worker.handle, nullptr);
  if (result != UNZ_OK) {
    appendFormatted(log, "error %d with zipfile in unzOpenCurrentFilePassword\n", result);
    unzCloseCurrentFile(worker.handle);
    failed = true;
    return result;
  }
  if (!localNameAgrees(worker.handle, worker.fd, 0, name)) {
    appendFormatted(log, "error %s is named otherwise in its local header\n", name.c_str());
    unzCloseCurrentFile(worker.handle);
    failed = true;
    return UNZ_BADZIPFILE;
  }
  const uint64_t dataOffset = unzGetCurrentFileZStreamPos64(worker.handle);

  const size_t tail = nameTail(name);
  int out = openOutput(name, tail, log);
  if (out < 0) {
    if (getenv("SFX_STUB_DEBUG") != nullptr) {
      appendFormatted(log, "error opening %s\n", name.c_str());
    }
    failed = true;
    int closed = unzCloseCurrentFile(worker.handle);
    if (closed != UNZ_OK) {
      appendFormatted(log, "error %d with zipfile in unzCloseCurrentFile\n", closed);
    }
    return closed;
  }

  int closeResult = UNZ_OK;
  const unsigned char* whole = nullptr;
  if (unpackWhole(entry, dataOffset, worker, whole)) {
    unzCloseCurrentFile(worker.handle);  // nothing read: its CRC-32 is checked above
    if (!writeAll(out, reinterpret_cast<const char*>(whole), entry.uncompressedSize)) {
      logWriteFailure(log, errno);
      result = -1;
    }
  } else {
    uLong crc = crc32(0, nullptr, 0);
    uint64_t written = 0;
    result = streamEntry(entry, worker, out, log, crc, written);
    if (result == 0 && written != entry.uncompressedSize) {
      // minizip checks the CRC-32 only of an entry read to its recorded
      // size, so an entry whose data ends early would pass.
      appendFormatted(log, "error %s has %llu bytes where its record says %llu\n", name.c_str(),
                      static_cast<unsigned long long>(written),
                      static_cast<unsigned long long>(entry.uncompressedSize));
      result = UNZ_BADZIPFILE;
    }
    if (result != 0) unzCloseCurrentFile(worker.handle);
    if (result == 0) {
      closeResult = unzCloseCurrentFile(worker.handle);
      if (closeResult == UNZ_OK && entry.crcLeftToUs && crc != entry.crc) {
        closeResult = UNZ_CRCERROR;
      }
    }
  }
  if (result != 0) {
    close(out);
    failed = true;
    return result;
  }

  // The time and mode go on through the open file; a close that fails (a
  // network file system's late write error) is a failed write.
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = entryTime(entry.date);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  futimens(out, times);
  // A mode word of 0 comes from a writer without Unix modes: keep the creation
  // mode. Set-user-ID and set-group-ID from an archive are never applied.
  unsigned mode = (entry.externalAttributes >> 16) & 0xFFFF;
  if (mode != 0) fchmod(out, mode & 01777);
  errno = 0;
  if (close(out) != 0) {
    logWriteFailure(log, errno);
    failed = true;
    return -1;
  }
  if (closeResult != UNZ_OK) {
    appendFormatted(log, "error %d with zipfile in unzCloseCurrentFile\n", closeResult);
    failed = true;
  }
  return closeResult;
}

// The entries whose order matters among themselves: one name twice (letter
// case aside, for file systems that ignore it), or a file where another
// entry needs a directory. Each such set stays on one worker, in archive
// order; returns the entries' indexes grouped so, groups in the order of
// their first entry.
std::vector<std::vector<uint32_t>> orderGroups(const Plan& plan) {
  const size_t count = plan.entries.size();
  std::vector<std::string> keys(count);
  for (size_t i = 0; i < count; ++i) {
    std::string key = plan.nameOf(plan.entries[i]);
    for (char& c : key) {
      if (c == '\\') c = '/';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    while (!key.empty() && key.back() == '/') key.pop_back();
    keys[i] = std::move(key);
  }
  std::vector<uint32_t> parent(count);
  for (size_t i = 0; i < count; ++i) parent[i] = static_cast<uint32_t>(i);
  auto root = [&](uint32_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  auto join = [&](uint32_t a, uint32_t b) {
    a = root(a);
    b = root(b);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  };
  std::vector<uint32_t> sorted(count);
  for (size_t i = 0; i < count; ++i) sorted[i] = static_cast<uint32_t>(i);
  std::sort(sorted.begin(), sorted.end(),
            [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  for (size_t s = 0; s < count; ++s) {
    const uint32_t i = sorted[s];
    if (s + 1 < count && keys[sorted[s + 1]] == keys[i]) join(i, sorted[s + 1]);
    if (plan.entries[i].directory) continue;
    // Everything below a file's name meets that file.
    const std::string below = keys[i] + "/";
    auto it = std::lower_bound(sorted.begin(), sorted.end(), below,
                               [&](uint32_t a, const std::string& k) { return keys[a] < k; });
    for (; it != sorted.end() && keys[*it].compare(0, below.size(), below) == 0; ++it) {
      join(i, *it);
    }
  }
  std::vector<std::vector<uint32_t>> groups;
  std::vector<int32_t> groupOf(count, -1);
  for (size_t i = 0; i < count; ++i) {
    uint32_t r = root(static_cast<uint32_t>(i));
    if (groupOf[r] < 0) {
      groupOf[r] = static_cast<int32_t>(groups.size());
      groups.emplace_back();
    }
    groups[groupOf[r]].push_back(static_cast<uint32_t>(i));
  }
  return groups;
}

// What the worker processes share, in memory mapped into all of them.
struct Shared {
  std::atomic<uint64_t> nextGroup;
  // The first entry that ended the walk; no work after it is handed out.
  std::atomic<uint64_t> stopAt;
  // Per entry, in the arrays that follow: its result, or kNotRun; whether it failed.
};

constexpr int32_t kNotRun = INT32_MIN;

struct SharedView {
  Shared* shared = nullptr;
  int32_t* results = nullptr;
  uint8_t* failed = nullptr;
  size_t bytes = 0;
};

SharedView mapShared(size_t count) {
  SharedView view;
  view.bytes = sizeof(Shared) + count * (sizeof(int32_t) + 1);
  void* memory =
      mmap(nullptr, view.bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return {};
  view.shared = new (memory) Shared;
  view.shared->nextGroup.store(0);
  view.shared->stopAt.store(UINT64_MAX);
  view.results = reinterpret_cast<int32_t*>(static_cast<char*>(memory) + sizeof(Shared));
  view.failed = reinterpret_cast<uint8_t*>(view.results + count);
  for (size_t i = 0; i < count; ++i) view.results[i] = kNotRun;
  return view;
}

void lowerStop(std::atomic<uint64_t>& stopAt, uint64_t index) {
  uint64_t seen = stopAt.load();
  while (index < seen && !stopAt.compare_exchange_weak(seen, index)) {
  }
}

// One worker process: takes groups until none is left, and sends each
// entry's lines to the parent through `report`: index, length, text.
void runWorker(const Plan& plan, const std::vector<std::vector<uint32_t>>& groups, SharedView& view,
               Worker& worker, int report) {
  std::string log;
  for (;;) {
    uint64_t g = view.shared->nextGroup++;
    if (g >= groups.size()) return;
    for (uint32_t index : groups[g]) {
      if (index > view.shared->stopAt.load() || stopSignal() != 0) break;
      bool failed = false;
      log.clear();
      int result = unpackEntry(plan, plan.entries[index], worker, log, failed);
      if (!log.empty()) {
        uint32_t header[2] = {index, static_cast<uint32_t>(log.size())};
        if (!writeAll(report, reinterpret_cast<const char*>(header), sizeof header) ||
            !writeAll(report, log.data(), log.size())) {
          result = UNZ_INTERNALERROR;  // the lines are lost: let the parent redo the walk
        }
      }
      view.failed[index] = failed ? 1 : 0;
      view.results[index] = result;
      if (result != 0) {
        lowerStop(view.shared->stopAt, index);
        break;
      }
    }
  }
}

// Reads what the workers report until every one of them has ended, and
// passes stopping signals on to them. False when one did not end well.
bool collectReports(const std::vector<pid_t>& pids, std::vector<int> reports,
                    std::vector<std::string>& logs) {
  std::vector<std::string> pending(reports.size());
  size_t open = reports.size();
  bool forwarded = false;
  while (open > 0) {
    std::vector<struct pollfd> fds;
    for (int fd : reports) fds.push_back({fd, POLLIN, 0});  // -1: ignored by poll
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno != EINTR) break;
      if (stopSignal() != 0 && !forwarded) {
        for (pid_t pid : pids) kill(pid, stopSignal());
        forwarded = true;
      }
      continue;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (reports[i] < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = read(reports[i], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(reports[i]);
        reports[i] = -1;
        --open;
        continue;
      }
      // Whole records: index, length, text.
      std::string& bytes = pending[i];
      bytes.append(buffer, static_cast<size_t>(n));
      size_t at = 0;
      uint32_t header[2];
      while (bytes.size() - at >= sizeof header) {
        memcpy(header, bytes.data() + at, sizeof header);
        if (bytes.size() - at - sizeof header < header[1]) break;
        if (header[0] < logs.size()) logs[header[0]].append(bytes, at + sizeof header, header[1]);
        at += sizeof header + header[1];
      }
      bytes.erase(0, at);
    }
  }
  bool allWell = open == 0;
  for (pid_t pid : pids) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) break;
      if (stopSignal() != 0) kill(pid, stopSignal());
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) allWell = false;
  }
  return allWell;
}

int availableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

// The walk itself: one entry after the other, each one's lines at once.
ExtractResult unpackInOrder(const Plan& plan, Worker& worker, bool failed) {
  std::string log;
  for (const PlannedEntry& entry : plan.entries) {
    if (stopSignal() != 0) return ExtractResult::kInterrupted;
    bool entryFailed = false;
    log.clear();
    int result = unpackEntry(plan, entry, worker, log, entryFailed);
    printLines(log);
    if (result == kEntryInterrupted) return ExtractResult::kInterrupted;
    failed = failed || entryFailed;
    if (result != 0) return ExtractResult::kEntriesFailed;
  }
  printLines(plan.stopLog);
  if (plan.interrupted) return ExtractResult::kInterrupted;
  failed = failed || plan.stopFailed;
  return failed ? ExtractResult::kEntriesFailed : ExtractResult::kOk;
}

// The same walk by several processes (cheaper in the static stub than
// threads, and nothing to share but the plan, the archive and a few
// counters). Entries whose order matters stay on one worker; the lines come
// out in archive order, up to the entry that ended the walk. Where the
// workers cannot be had, or one of them ends abnormally, the walk is done
// again in order: the files are made anew, so the result is the same.
ExtractResult unpackInParallel(const Plan& plan, Worker& worker, int workers, bool failed) {
  const size_t count = plan.entries.size();
  const std::vector<std::vector<uint32_t>> groups = orderGroups(plan);
  SharedView view = mapShared(count);
  if (view.shared == nullptr) return unpackInOrder(plan, worker, failed);

  fflush(stdout);  // nothing of ours may be written twice
  std::vector<pid_t> pids;
  std::vector<int> reports;
  for (int i = 0; i < workers; ++i) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) break;
    pid_t pid = fork();
    if (pid == 0) {
      close(pipeFds[0]);
      for (int fd : reports) close(fd);
      runWorker(plan, groups, view, worker, pipeFds[1]);
      _exit(0);
    }
    close(pipeFds[1]);
    if (pid < 0) {
      close(pipeFds[0]);
      break;
    }
    pids.push_back(pid);
    reports.push_back(pipeFds[0]);
  }
  std::vector<std::string> logs(count);
  bool allWell = !pids.empty() && collectReports(pids, reports, logs);
  std::vector<int32_t> results(view.results, view.results + count);
  std::vector<uint8_t> entryFailed(view.failed, view.failed + count);
  munmap(view.shared, view.bytes);
  if (stopSignal() != 0) return ExtractResult::kInterrupted;
  if (!allWell) return unpackInOrder(plan, worker, failed);

  for (size_t i = 0; i < count; ++i) {
    printLines(logs[i]);
    if (results[i] == kEntryInterrupted) return ExtractResult::kInterrupted;
    // An entry not run at all: a worker stopped before it (a signal).
    if (results[i] == kNotRun) return ExtractResult::kInterrupted;
    failed = failed || entryFailed[i];
    if (results[i] != 0) return ExtractResult::kEntriesFailed;
  }
  printLines(plan.stopLog);
  if (plan.interrupted) return ExtractResult::kInterrupted;
  failed = failed || plan.stopFailed;
  return failed ? ExtractResult::kEntriesFailed : ExtractResult::kOk;
}

// kOk, kEntriesFailed or kInterrupted, after the entries' lines in order.
ExtractResult unpackPlan(const Plan& plan, Worker& worker, int workers, bool failed) {
  if (plan.interrupted) return ExtractResult::kInterrupted;
  uint64_t bytes = 0;
  for (const PlannedEntry& entry : plan.entries) bytes += entry.uncompressedSize;
  if (workers <= 0) {
    workers = std::min(availableCpus(), kMaxWorkers);
    if (bytes < kParallelBytes || plan.entries.size() < kParallelEntries) workers = 1;
  }
  if (workers <= 1) return unpackInOrder(plan, worker, failed);
  return unpackInParallel(plan, worker, workers, failed);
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

int createDirectoryPath(const std::string& path, std::string* log) {
  if (path.empty()) return -1;
  std::string copy = path;
  if (copy.back() == '/') copy.pop_back();
  if (createDirectory(copy) == 0) return 0;
  for (size_t i = 1; i <= copy.size(); ++i) {
    if (i < copy.size() && !isSeparator(copy[i])) continue;
    std::string prefix = copy.substr(0, i);
    if (createDirectory(prefix) != 0 && errno == ENOENT) {
      if (log != nullptr) {
        appendFormatted(*log, "couldn't create directory %s\n", prefix.c_str());
      } else {
        printLine("couldn't create directory %s\n", prefix.c_str());
      }
      return -1;
    }
  }
  return 0;
}

ExtractResult extractArchive(const PayloadInfo& payload, const std::string& destination,
                             int workers) {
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
  } else if (scratchBuffer() == nullptr) {
    printLine("Error allocating memory\n");
    result = ExtractResult::kEntriesFailed;
  } else {
    bool failed = false;
    Plan plan = planEntries(handle, failed);
    Worker first;
    first.fd = fd;
    first.handle = handle;
    first.buffer = scratchBuffer();
    // The data straight from the archive where it can be mapped.
    struct stat st;
    void* mapped = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      mapped = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    if (mapped != MAP_FAILED) {
      first.mapped = static_cast<const unsigned char*>(mapped);
      first.mappedSize = static_cast<uint64_t>(st.st_size);
    }
    result = unpackPlan(plan, first, workers, failed);
    if (mapped != MAP_FAILED) munmap(mapped, static_cast<size_t>(st.st_size));
  }
  if (handle != nullptr) unzClose(handle);
  if (ownDescriptor) close(fd);
  return result;
}
