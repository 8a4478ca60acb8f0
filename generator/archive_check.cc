/*
 * Reads an archive the way the stub would unpack it and gathers one sentence for each problem.
 * checkArchive scans the central directory first and returns at once if entries overlap; otherwise
 * it walks the entry list, and checkEntry adds a manifest record for the entry at hand, then reads
 * and hashes its data. The buffer and the map of paths are shared by the checkEntry calls of one
 * walk. checkFoldersAreFree needs the complete list of records, so it comes after the walk.
 */
#include "generator/archive_check.h"

#include <map>
#include <memory>

#include "base/report.h"
#include "payload/zip_entry.h"

namespace {

constexpr unsigned kBufferSize = 256 * 1024;

void damage(ArchiveCheck& check, std::string text) { check.problems.push_back({std::move(text)}); }

// Reads one entry as the stub unpacks it and notes what is wrong with it.
// `firstOfPath` holds the file entries seen so far by the path they make.
void checkEntry(unzFile zip, int fd, int64_t base, const EntryFacts& entry, char* buffer,
                std::map<std::string, std::string>& firstOfPath, ArchiveCheck& check) {
  const std::string which = "entry '" + escapedName(entry.name) + "': ";
  const unz_file_info64& info = entry.info;
  // Added before the checks, so an entry whose check returns early still has a record; its hash is
  // set only once the data has been read.
  ManifestEntry& record = check.records.emplace_back();
  record.name = entry.name;
  record.directory = isDirectoryName(entry.name);
  // The upper 16 bits of the external attributes hold the Unix mode: 0x81A40000 gives 0x81A4,
  // which is octal 100644, a regular file.
  record.mode = static_cast<uint32_t>(info.external_fa >> 16) & 0xFFFF;
  record.size = entry.recorded().size;
  record.dosTime = static_cast<uint32_t>(info.dosDate);
  record.method = entry.recorded().method;
  record.compressedSize = entry.recorded().compressedSize;
  // No return here: the data of an entry with an unsafe name is still read and hashed, while the
  // tests of its path below are left out.
  if (escapesDestination(entry.name)) {
    check.problems.push_back({which + "unsafe name, the stub skips it", true});
  }
  if (!escapesDestination(entry.name)) {
    const std::string why = uncreatableName(entry.name);
    if (!why.empty()) {
      damage(check, which + why);
      return;
    }
  }
  if (isDirectoryName(entry.name)) return;
  if (!escapesDestination(entry.name)) {
    // emplace keeps the first name, so with three entries of one path the second and the third are
    // both reported against the first.
    auto [first, isNew] = firstOfPath.emplace(resolvedEntryPath(entry.name), entry.name);
    if (!isNew) {
      check.problems.push_back({which + "names the same path as entry '" +
                                    escapedName(first->second) + "'; the last one wins",
                                true});
    }
  }
  if (!methodSupported(info.compression_method)) {
    damage(check, which + "compression method " + std::to_string(info.compression_method) + " (" +
                      methodName(info.compression_method) + "), which the stub does not unpack");
    return;
  }
  bool namedOtherwise = false;
  if (openEntryData(zip, fd, base, entry.name, namedOtherwise) != UNZ_OK) {
    damage(check, which + (namedOtherwise ? "its local header names it otherwise"
                                          : "cannot be opened (local header or method)"));
    return;
  }
  // The sink drops the data and returns true to go on; what counts is the hash, the byte count and
  // the status.
  ContentHasher hasher;
  const EntryDataResult read = readEntryData(
      zip, fd, base, entry.recorded(), buffer, kBufferSize,
      [](const char*, size_t) { return true; }, &hasher);
  check.bytes += read.bytes;
  record.hash = hasher.finish();
  switch (read.status) {
    case EntryDataStatus::kOk:
    case EntryDataStatus::kStopped:
    case EntryDataStatus::kSinkFailed:
      break;
    case EntryDataStatus::kReadFailed:
      damage(check, which + "data error " + std::to_string(read.code));
      break;
    case EntryDataStatus::kWrongSize:
      damage(check, which + std::to_string(read.bytes) + " bytes where its record says " +
                        std::to_string(info.uncompressed_size));
      break;
    case EntryDataStatus::kCrcMismatch:
      damage(check, which + "CRC-32 mismatch");
      break;
    case EntryDataStatus::kCloseFailed:
      damage(check, which + "error " + std::to_string(read.code));
      break;
  }
}

// A file entry whose path another entry needs as a folder: the stub
// unpacks one of the two, never both.
void checkFoldersAreFree(ArchiveCheck& check) {
  // Two passes, since the entry that needs a folder may come after the file in its way. emplace
  // keeps the first entry that needs each folder, and the pointers into check.records hold because
  // only check.problems grows here.
  std::map<std::string, const std::string*> folderNeededBy;
  for (const ManifestEntry& record : check.records) {
    if (escapesDestination(record.name)) continue;
    const std::string path = resolvedEntryPath(record.name);
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      // A path 'a/b/c' yields 'a' and 'a/b'; the last level is left out.
      folderNeededBy.emplace(path.substr(0, slash), &record.name);
    }
    // A directory entry needs its own path as a folder too, so a file 'a' collides with a
    // directory 'a/' that holds nothing.
    if (record.directory) folderNeededBy.emplace(path, &record.name);
  }
  for (const ManifestEntry& record : check.records) {
    if (record.directory || escapesDestination(record.name)) continue;
    auto it = folderNeededBy.find(resolvedEntryPath(record.name));
    if (it == folderNeededBy.end()) continue;
    damage(check, "entry '" + escapedName(record.name) + "': a file where entry '" +
                      escapedName(*it->second) + "' needs a folder");
  }
}

}  // namespace

std::string escapedName(const std::string& name) {
  std::string text;
  // Unsigned, because a signed char would make bytes from 0x80 up negative, and the test for c <
  // 0x20 would then escape them.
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
      // A backslash, three octal digits and the NUL make five bytes; 0x7F, the largest value that
      // gets here, becomes \177.
      char octal[5];
      snprintf(octal, sizeof octal, "\\%03o", c);
      text += octal;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

std::string uncreatableName(const std::string& name) {
  constexpr size_t kLevelMax = 255, kPathMax = 4095;
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (end - start > kLevelMax) {
      return "a name level of " + std::to_string(end - start) + " bytes, more than the " +
             std::to_string(kLevelMax) + " a file system takes";
    }
    start = end + 1;
  }
  if (name.size() > kPathMax) {
    return "a path of " + std::to_string(name.size()) + " bytes, more than the " +
           std::to_string(kPathMax) + " a file system takes";
  }
  return "";
}

ArchiveCheck checkArchive(unzFile zip, int fd, int64_t base, uint64_t length,
                          const char* progressVerb) {
  ArchiveCheck check;
  std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  // Entries that share their bytes are refused before any is read: their
  // data could be read over and over, and --verify would take for ever.
  const DirectoryScan scan = scanCentralDirectory(fd, base, length);
  if (scan.overlap) {
    damage(check, "entry '" + escapedName(scan.later) + "': its data overlaps that of entry '" +
                      escapedName(scan.earlier) + "'");
    return check;
  }
  // Cleared when a record cannot be read, so that the comparison of counts after the walk does not
  // add a second finding about a list that was cut short.
  bool listRead = true;
  std::map<std::string, std::string> firstOfPath;
  // The bytes are the archive's: what the check reads.
  ProgressLine line;
  if (progressVerb != nullptr) line = startProgress(progressVerb, length, scan.records, 0);
  uint64_t bytesRead = 0;
  int walked = forEachEntry(zip, [&](uint64_t) {
    EntryFacts entry;
    if (readEntryInfo(zip, entry) != UNZ_OK) {
      damage(check, "the entry list cannot be read");
      listRead = false;
      return false;
    }
    ++check.entries;
    checkEntry(zip, fd, base, entry, buffer.get(), firstOfPath, check);
    bytesRead += entry.recorded().compressedSize;
    showProgress(line, bytesRead, check.entries);
    return true;
  });
  endProgress();
  if (walked != UNZ_OK) {
    damage(check, "the entry list ends early (error " + std::to_string(walked) + ")");
  } else if (listRead && check.entries > 0 && scan.read && scan.records > check.entries) {
    // The scan counts the records itself: if it finds 5 and the walk delivered 3, two entries
    // would otherwise go unmentioned.
    damage(check, "the central directory holds more entries than the " +
                      std::to_string(check.entries) + " its end record counts");
  }
  checkFoldersAreFree(check);
  return check;
}
