#include "payload/unpack_entry.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "base/fd_io.h"
#include "base/local_time.h"
#include "base/report.h"
#include "base/signals.h"
#include "base/worker_processes.h"
#include "payload/folder_path.h"
#include "payload/unpack_mapped.h"
#include "zip/entry_data.h"
#include "zip/entry_names.h"
#include "zip/entry_rule.h"
#include "zip/segment_table.h"

namespace {

// The buffer of the streaming path, and room for a whole entry of up to
// this size on the fast path.
constexpr size_t kBufferSize = kScratchSize;

// A failed write shows the system's text for it, when there is one; it ends
// the walk, its errno telling a file system out of room.
Status logWriteFailure(std::string& log, int savedErrno) {
  if (savedErrno != 0) {
    appendFormatted(log, "%s\n", strerror(savedErrno));
  } else {
    log += "error in writing extracted file\n";
  }
  return failedWith(savedErrno);
}

// The output file, created as the walk creates it: made anew, and on a
// first failure once more after its parent directories, never through a
// symbolic link. `savedErrno` says why the last try failed (ELOOP: a link
// stands on its path).
int openOutput(UnpackContext& context, const std::string& name, size_t tail, std::string& log,
               int& savedErrno) {
  auto create = [&]() {
    std::string leaf;
    const int parent = openParent(context.cursor, name, leaf);
    const int out = parent < 0 ? -1
                               : openat(parent, leaf.c_str(),
                                        O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    savedErrno = errno;
    return out;
  };
  int out = create();
  if (out < 0 && tail > 0 && savedErrno != ELOOP) {
    createDirectoryPath(context.cursor, name.substr(0, tail - 1), &log);
    out = create();
  }
  return out;
}

// The entry's data as libdeflate gives it, whole, read from the archive
// into the context's buffer: true when it gave exactly the recorded bytes
// with the recorded CRC-32. Anything else goes the streaming way, which
// finds the fault and names it as the walk always has (zlib's codes,
// minizip's call names).
bool unpackWhole(const PlannedEntry& entry, uint64_t dataOffset, UnpackContext& context,
                 const unsigned char*& data, StoredDataHasher* storedHash) {
  const uint64_t size = entry.data.size;
  const uint64_t compressed = entry.data.compressedSize;
  if (size > kWholeLimit || compressed > kWholeLimit) return false;
  if (context.inputSize < compressed) {
    const size_t size = (static_cast<size_t>(compressed) + 4095) & ~size_t{4095};
    void* grown = realloc(context.input, size);
    if (grown == nullptr) return false;
    context.input = static_cast<char*>(grown);
    context.inputSize = size;
  }
  if (readAt(context.fd, context.input, static_cast<int64_t>(compressed),
             static_cast<int64_t>(dataOffset)) != static_cast<int64_t>(compressed)) {
    return false;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(context.input);
  // The streaming way, which takes over from a failure here, hashes what it
  // reads itself: a hash of these bytes counts only on success.
  if (!isSignedData(storedHash, entry, in, compressed)) return false;
  if (entry.data.method == 0) {
    if (entry.data.compressedSize != size) return false;
    data = in;
  } else {
    if (context.inflater == nullptr) context.inflater = libdeflate_alloc_decompressor();
    size_t produced = 0;
    if (context.inflater == nullptr ||
        libdeflate_deflate_decompress(context.inflater, in, entry.data.compressedSize,
                                      context.buffer, size, &produced) != LIBDEFLATE_SUCCESS ||
        produced != size) {
      return false;
    }
    data = reinterpret_cast<const unsigned char*>(context.buffer);
  }
  return libdeflate_crc32(0, data, size) == entry.data.crc;
}

// The streaming way: zlib inflates the entry into `out`, chunk by chunk
// (zip/entry_data.h's readEntryData), as unpackEntry's status; a CRC-32
// mismatch is `crcCode`, which counts once the file is closed. `dataBad`
// is set when the archive's data is at fault (not the output).
Status streamEntry(const std::string& name, const PlannedEntry& entry, int64_t dataAt,
                   UnpackContext& context, int out, std::string& log, int& crcCode,
                   StoredDataHasher* hasher, bool& dataBad) {
  int savedErrno = 0;
  const EntryDataResult read = readEntryData(
      context.fd, dataAt, entry.data, context.buffer, kBufferSize,
      [&](const char* data, size_t size) {
        if (writeAll(out, data, size)) {
          countWork(context, size, false);
          return true;
        }
        savedErrno = errno;
        return false;
      },
      hasher);
  dataBad = read.status == EntryDataStatus::kReadFailed ||
            read.status == EntryDataStatus::kWrongSize ||
            read.status == EntryDataStatus::kCrcMismatch;
  switch (read.status) {
    case EntryDataStatus::kOk:
      return kDone;
    case EntryDataStatus::kInterrupted:
      return kInterruptedBySignal;
    case EntryDataStatus::kSinkFailed:
      return logWriteFailure(log, savedErrno);
    case EntryDataStatus::kCrcMismatch:
      crcCode = read.code;
      return kDone;
    case EntryDataStatus::kReadFailed:
    case EntryDataStatus::kWrongSize:
      log += entryDataLine(name, entry.data.size, read);
      return kFailedAfterMessage;
  }
  return kFailedAfterMessage;
}

// The time and mode go on through the open file; a close that fails (a
// network file system's late write error) is a failed write, which ends
// the walk.
Status finishOutput(const PlannedEntry& entry, int out, std::string& log) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = entryTime(entry.dosDate, entry.utcTime);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  futimens(out, times);
  // A mode word of 0 comes from a writer without Unix modes: keep the creation
  // mode. Set-user-ID and set-group-ID from an archive are never applied.
  unsigned mode = recordedMode(entry.externalAttributes);
  if (mode != 0) fchmod(out, mode & 01777);
  errno = 0;
  if (close(out) != 0) return logWriteFailure(log, errno);
  return kDone;
}

}  // namespace

Status openEntry(const Plan& plan, const PlannedEntry& entry, UnpackContext& context,
                 std::string& log, int64_t& dataAt) {
  std::string storedName;
  uint64_t dataOffset = 0;
  const LocalHeaderStatus status = openLocalEntry(
      context.fd, context.base, context.length, localEntryOf(plan, entry, storedName), dataOffset);
  if (status == LocalHeaderStatus::kNamedOtherwise) {
    appendFormatted(log, "error %s is named otherwise in its local header\n",
                    shownName(plan.nameOf(entry)).c_str());
  } else if (status == LocalHeaderStatus::kBad) {
    appendFormatted(log, "error %d with zipfile in unzOpenCurrentFilePassword\n", kZipBadFile);
  }
  dataAt = context.base + static_cast<int64_t>(dataOffset);
  return status == LocalHeaderStatus::kOk ? kDone : kFailedAfterMessage;
}

time_t entryTime(const DosTime& date) {
  // The year as mktime would get it: less 1900 only when greater than 1900.
  const int year = static_cast<int>(date.year > 1900 ? date.year : date.year + 1900);
  return localTimeToEpoch({year, static_cast<int>(date.month) + 1, static_cast<int>(date.day),
                           static_cast<int>(date.hour), static_cast<int>(date.minute),
                           static_cast<int>(date.second)});
}

namespace {

// The entry's output file, made as the walk makes it: -1 when it cannot be
// made, after its lines, `status` then what becomes of the walk: it goes
// on, it is refused (a link stands on the path), or it fails for want of
// room (of files, too).
int openEntryOutput(const std::string& name, UnpackContext& context, std::string& log,
                    Status& status) {
  int openErrno = 0;
  const int out = openOutput(context, name, nameTail(name), log, openErrno);
  status = kDone;
  if (out >= 0) return out;
  if (openErrno == ELOOP) {
    log = throughLinkRefusal(name, linkOnTheWay(context.cursor.root, name));
    status = kRefusedAfterMessage;
  } else if (openErrno == ENAMETOOLONG || openErrno == ENOSPC || openErrno == EDQUOT) {
    // A name the file system cannot take, or no room left: said always.
    appendFormatted(log, "error opening %s: %s\n", shownName(name).c_str(), strerror(openErrno));
    if (openErrno != ENAMETOOLONG) status = failedWith(openErrno);
  } else if (getenv("SFX_STUB_DEBUG") != nullptr) {
    appendFormatted(log, "error opening %s\n", shownName(name).c_str());
  }
  return out;
}

// The entry's data into `out`, whichever way suits it: whole in memory,
// mapped, or streamed, as unpackEntry's status; `crcCode` as streamEntry's.
// `checked` says the whole or mapped way held the data to its CRC-32 and
// hash; `dataBad` that the archive's data is at fault.
Status writeEntryData(const Plan& plan, const PlannedEntry& entry, int64_t dataAt,
                      UnpackContext& context, int out, std::string& log, int& crcCode,
                      StoredDataHasher* hasher, bool& checked, bool& dataBad) {
  const std::string name = plan.nameOf(entry);
  const uint64_t dataOffset = static_cast<uint64_t>(dataAt);
  const unsigned char* whole = nullptr;
  checked = unpackWhole(entry, dataOffset, context, whole, hasher);
  if (checked) {
    if (!writeAll(out, reinterpret_cast<const char*>(whole), entry.data.size)) {
      return logWriteFailure(log, errno);
    }
    countWork(context, entry.data.size, false);
    return kDone;
  }
  int mapErrno = 0;
  const MappedWay mapped =
      unpackMapped(entry, dataOffset, context, out, hasher,
                   entry.segments >= 0 ? &plan.segmentTables[entry.segments] : nullptr, mapErrno);
  if (mapped == MappedWay::kFailed) return logWriteFailure(log, mapErrno);
  if (mapped == MappedWay::kWritten) {
    if (entry.data.method != kMethodStored) countWork(context, entry.data.size, false);
    checked = true;
    return kDone;
  }
  return streamEntry(name, entry, dataAt, context, out, log, crcCode, hasher, dataBad);
}

Status unpackCounted(const Plan& plan, const PlannedEntry& entry, UnpackContext& context,
                     std::string& log, bool& failed) {
  const std::string name = plan.nameOf(entry);
  if (entry.nameTooLong) {
    CentralRecord record;
    record.name = name;
    log = "error " + entryProblemLine(record, EntryProblem::kNameTooLong) + "\n";
    failed = true;
    return kDone;
  }
  if (entry.link) return kDone;  // made after every other entry (makeLinks)
  if (entry.directory) {
    // Its failure is silent, as a directory entry's always was; but never
    // through a link.
    if (makeDirectoryBelow(context.cursor, name, 0775) != ELOOP) return kDone;
    log = throughLinkRefusal(name, linkOnTheWay(context.cursor.root, name));
    failed = true;
    return kRefusedAfterMessage;
  }
  int64_t dataAt = 0;
  Status status = openEntry(plan, entry, context, log, dataAt);
  failed = !status.ok();
  if (failed) return status;
  const int out = openEntryOutput(name, context, log, status);
  failed = out < 0;
  if (failed) return status;

  int crcCode = 0;
  // A signed entry's stored data is hashed as it is read to be inflated,
  // whichever way.
  std::optional<StoredDataHasher> hasher;
  if (entry.signedEntry != nullptr) hasher.emplace(entry.signedEntry->leafShift);
  bool checked = false, dataBad = false;
  status = writeEntryData(plan, entry, dataAt, context, out, log, crcCode,
                          hasher ? &*hasher : nullptr, checked, dataBad);
  // Damage or tampering, one clear line either way: whatever CRC-32 or
  // inflation said, the content is not what was signed.
  if (hasher && !checked &&
      (dataBad || (status.ok() && hasher->finish() != entry.signedEntry->hash))) {
    close(out);
    log = contentRefusal(name, plan.signer) + "\n";
    failed = true;
    return kRefusedAfterMessage;
  }
  failed = !status.ok();
  if (failed) {
    close(out);
    return status;
  }
  status = finishOutput(entry, out, log);
  failed = !status.ok();
  if (failed) return status;
  // A CRC-32 mismatch counts once the file is whole, with its time and mode.
  if (crcCode != 0) {
    EntryDataResult read;
    read.status = EntryDataStatus::kCrcMismatch;
    read.code = crcCode;
    log += entryDataLine(name, entry.data.size, read);
    failed = true;
    return kFailedAfterMessage;
  }
  return kDone;
}

}  // namespace

Status unpackEntry(const Plan& plan, const PlannedEntry& entry, UnpackContext& context,
                   std::string& log, bool& failed) {
  const Status status = unpackCounted(plan, entry, context, log, failed);
  if (!entry.link) countWork(context, 0, true);  // a link counts once made
  return status;
}

ExtractResult unpackInOrder(const Plan& plan, UnpackContext& context, bool failed) {
  std::string log;
  for (const PlannedEntry& entry : plan.entries) {
    if (stopSignal() != 0) return ExtractResult::kInterrupted;
    bool entryFailed = false;
    log.clear();
    const Status status = unpackEntry(plan, entry, context, log, entryFailed);
    if (status.outcome == Outcome::kRefused) {
      printError("%s", log.c_str());
      return ExtractResult::kRefused;
    }
    printLines(log);
    failed = failed || entryFailed;
    if (!status.ok()) return walkEndOf(status);
  }
  return endWithLinks(plan, context, failed);
}
