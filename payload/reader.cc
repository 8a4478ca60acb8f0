#include "payload/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fd_io.h"
#include "base/report.h"
#include "launcher/launch_settings.h"
#include "payload/cut_file.h"
#include "payload/layout.h"
#include "signing/bundle_check.h"
#include "zip/zip_format.h"

using layout::kMarkerBlockSize;
using layout::kTextFieldSize;

namespace {

// The backward search reads blocks instead of 32 bytes a position, each
// position with its 32-byte window: a small one first, where a trailer that
// ends the file lies, then larger ones up to the scratch buffer.
constexpr int64_t kFirstSearchBlock = 4096 - kMarkerBlockSize;
constexpr int64_t kLargestSearchBlock = kScratchSize - kMarkerBlockSize;

// A marker block matches when it begins with the marker and a NUL.
bool blockMatches(const char* window, const char* marker, int length) {
  return memcmp(window, marker, length) == 0 && window[length] == '\0';
}

std::string textField(const char* field) {
  return std::string(field, strnlen(field, kTextFieldSize));
}

// Probes blockOffset for the extra-tool block; a found block sets
// extraBlockSize to 288 and its command.
bool readExtraToolBlock(int64_t blockOffset, int fd, const std::string& pathForMessages,
                        int32_t& extraBlockSize, std::optional<std::string>& command) {
  extraBlockSize = 0;
  const layout::MarkerBlock marker = layout::extraToolMarkerBlock();
  const std::string shown = shownText(pathForMessages);
  const char* path = shown.c_str();
  if (blockOffset <= 0) return true;

  char block[layout::kExtraToolBlockSize];
  if (readAt(fd, block, kMarkerBlockSize, blockOffset) < kMarkerBlockSize) {
    printError("Failed to read extra tool Pattern : '%s'\n", path);
    return false;
  }
  if (!blockMatches(block, marker.bytes, layout::kExtraToolMarkerLength)) return true;
  char* text = block + kMarkerBlockSize;
  if (readAt(fd, text, kTextFieldSize, blockOffset + kMarkerBlockSize) < kTextFieldSize) {
    printError("Failed to read extra tool cmd : '%s'\n", path);
    return false;
  }
  extraBlockSize += layout::kExtraToolBlockSize;
  command = textField(text);
  return true;
}

uint64_t bigEndian64(const unsigned char* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

// A layout version field marked signed has its block end in front of the
// archive, and the block lies wholly in front of that.
// The cache record, then the signature block, as the version field names them.
PayloadResult locateFrontBlocks(int fd, const std::string& selfPath, int64_t payloadEnd,
                                PayloadLocation& location) {
  char version[layout::kVersionFieldSize];
  const bool versionRead =
      readAt(fd, version, sizeof version, payloadEnd - layout::kVersionFieldSize) ==
      static_cast<int64_t>(sizeof version);
  location.signedLayout =
      versionRead && memcmp(version + layout::kSignedMarkOffset, layout::kSignedMark,
                            sizeof layout::kSignedMark) == 0;
  location.manifestLayout =
      location.signedLayout ||
      (versionRead && memcmp(version + layout::kSignedMarkOffset, layout::kManifestMark,
                             sizeof layout::kManifestMark) == 0);
  location.cacheable = versionRead && version[layout::kCacheMarkOffset] == layout::kCacheMark;
  location.ownOptionsOnly =
      versionRead && version[layout::kOwnOptionsMarkOffset] == layout::kOwnOptionsMark;
  if (location.cacheable) {
    char record[layout::kCacheRecordSize];
    const int64_t recordOffset = int64_t{location.archiveStart} - layout::kCacheRecordSize;
    if (recordOffset < 0 ||
        readAt(fd, record, sizeof record, recordOffset) != layout::kCacheRecordSize ||
        memcmp(record, layout::kCacheRecordMagic, 8) != 0) {
      printError("Bundle '%s' has no cache record in front of its archive\n",
                 shownText(selfPath).c_str());
      return kPayloadUnreadable;
    }
    memcpy(location.cacheKey.data(), record + 8, location.cacheKey.size());
  }
  if (!location.manifestLayout) return kPayloadOk;
  const char* kind = location.signedLayout ? "Signed bundle" : "Bundle";
  const char* block = location.signedLayout ? "signature" : "manifest";
  unsigned char end[layout::kSignatureBlockEndSize];
  const int64_t endOffset =
      static_cast<int64_t>(archiveFront(location)) - layout::kSignatureBlockEndSize;
  if (endOffset < 0 ||
      readAt(fd, reinterpret_cast<char*>(end), sizeof end, endOffset) !=
          static_cast<int64_t>(sizeof end) ||
      memcmp(end, layout::kSignatureBlockMagic, 8) != 0) {
    printError("%s '%s' has no %s block in front of its archive\n", kind,
               shownText(selfPath).c_str(), block);
    return kPayloadUnreadable;
  }
  location.manifestLength = bigEndian64(end + 8);
  location.signatureLength = bigEndian64(end + 16);
  // A manifest is a line of some hundred bytes for each entry, whose record
  // and local header the archive holds: one far larger than the archive is
  // damage, and reading it would cost memory out of all proportion.
  const uint64_t manifestRoom =
      std::min(layout::kMaxManifestSize, 4 * uint64_t{location.archiveLength} + (64 << 10));
  if (location.manifestLength > manifestRoom ||
      location.signatureLength > layout::kMaxSignatureSize ||
      (!location.signedLayout && location.signatureLength != 0) ||
      location.manifestLength + location.signatureLength > static_cast<uint64_t>(endOffset)) {
    printError("%s '%s' has a damaged %s block\n", kind, shownText(selfPath).c_str(), block);
    return kPayloadUnreadable;
  }
  location.blockStart =
      static_cast<uint64_t>(endOffset) - location.manifestLength - location.signatureLength;
  return kPayloadOk;
}

}  // namespace

void clearArchiveWritten(PayloadInfo& payload) { payload.archiveWritten = false; }

void closeArchiveCopy(PayloadInfo& payload) {
  if (payload.archiveFd >= 0) close(payload.archiveFd);
  payload.archiveFd = -1;
}

bool findVersionTrailer(uint64_t startPosition, int fd, uint64_t& trailingCount,
                        const std::string& pathForMessages, bool quiet) {
  const layout::MarkerBlock marker = layout::versionMarkerBlock();
  const std::string shown = shownText(pathForMessages);
  const char* path = shown.c_str();

  // Positions startPosition, startPosition - 1, ... 1 are examined in that
  // order, so the block nearest to the end wins. The file is read backward in
  // large blocks, and only positions holding the marker's first byte are
  // compared in full: the cost is that of reading the bytes after the trailer.
  int64_t position = static_cast<int64_t>(startPosition);
  if (startPosition != 0 && position < 0) {
    if (!quiet) printError("Failed to seek version Pattern offset, file : '%s'\n", path);
    return false;
  }
  char* window = scratchBuffer();
  if (window == nullptr) {
    if (!quiet) printLine("Error allocating memory\n");
    return false;
  }
  bool found = false;
  int64_t block = kFirstSearchBlock;
  while (startPosition != 0 && position > 0 && !found) {
    // Positions begin..position, with each one's 32-byte window, in one read.
    const int64_t begin = std::max<int64_t>(1, position - block + 1);
    block = std::min(block * 8, kLargestSearchBlock);
    const int64_t size = position - begin + kMarkerBlockSize;
    if (readAt(fd, window, size, begin) < size) {
      if (!quiet) printError("Failed to read version pattern : '%s'\n", path);
      return false;
    }
    const char* base = window;
    size_t candidates = static_cast<size_t>(position - begin + 1);
    while (const void* hit = memrchr(base, marker.bytes[0], candidates)) {
      candidates = static_cast<const char*>(hit) - base;
      if (blockMatches(static_cast<const char*>(hit), marker.bytes, layout::kVersionMarkerLength)) {
        position = begin + static_cast<int64_t>(candidates);
        found = true;
        break;
      }
    }
    if (!found) position = begin - 1;
  }
  trailingCount += startPosition - static_cast<uint64_t>(position);
  if (!found) {
    if (!quiet)
      printError(
          "Failed to find version pattern, qzv_fwsfx_gen is older than expected : '%s', make sure "
          "to have the latest KWT\n",
          layout::kLayoutVersion);
    if (!quiet) {
      if (const std::string cut = cutFileLine(fd); !cut.empty()) printError("%s", cut.c_str());
    }
    return false;
  }

  char version[layout::kVersionFieldSize + 1] = {};
  if (readAt(fd, version, layout::kVersionFieldSize, position + kMarkerBlockSize) <
      layout::kVersionFieldSize) {
    if (!quiet) printError("Failed to read current version: '%s'\n", path);
    return false;
  }
  if (memcmp(version, layout::kLayoutVersion, sizeof layout::kLayoutVersion) != 0) {
    if (!quiet)
      printError(
          "Extractor layout version : '%s' differs than expected '%s', make sure generator and "
          "sfx_stub versions are matched\n",
          version, layout::kLayoutVersion);
    return false;
  }
  trailingCount -= layout::kVersionFieldSize;
  return true;
}

bool takesOnlyOwnOptions(const std::string& selfPath) {
  const int fd = open(selfPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  uint64_t trailing = 0;
  char mark = '\0';
  const bool found = fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > kMarkerBlockSize &&
                     findVersionTrailer(static_cast<uint64_t>(st.st_size) - kMarkerBlockSize, fd,
                                        trailing, selfPath, true) &&
                     readAt(fd, &mark, 1,
                            st.st_size - static_cast<int64_t>(trailing) -
                                layout::kVersionFieldSize + layout::kOwnOptionsMarkOffset) == 1;
  close(fd);
  return found && mark == layout::kOwnOptionsMark;
}

PayloadResult locatePayload(int fd, const std::string& selfPath, PayloadLocation& location) {
  const std::string shown = shownText(selfPath);
  const char* path = shown.c_str();
  if (lseek(fd, 0, SEEK_END) == -1) {
    printError("Failed to seek file end, file :'%s'\n", path);
    return kPayloadUnreadable;
  }
  off_t size = lseek(fd, 0, SEEK_CUR);
  if (size == -1) {
    printError("Failed to get file size, file : '%s'\n", path);
    return kPayloadUnreadable;
  }
  location.fileSize = static_cast<uint64_t>(size);

  location.trailingCount = 0;
  if (!findVersionTrailer(location.fileSize - kMarkerBlockSize, fd, location.trailingCount,
                          selfPath)) {
    return kPayloadUnreadable;
  }

  const int64_t payloadEnd = static_cast<int64_t>(location.fileSize - location.trailingCount);
  const int64_t extraBlockOffset = payloadEnd - layout::kTrailerSize - layout::kExtraToolBlockSize;
  location.extraBlockSize = 0;
  location.extraToolCommand.reset();
  if (extraBlockOffset > 0 &&
      !readExtraToolBlock(extraBlockOffset, fd, selfPath, location.extraBlockSize,
                          location.extraToolCommand)) {
    return kPayloadUnreadable;
  }

  const int64_t afterLength = payloadEnd - layout::kTrailerSize - location.extraBlockSize;
  location.commandOffset = afterLength - kTextFieldSize - layout::kLengthFieldSize;
  if (location.commandOffset < 0) {
    printError("Failed to seek Exec cmd offset, file : '%s'\n", path);
    return kPayloadUnreadable;
  }
  char fields[kTextFieldSize + layout::kLengthFieldSize];
  int64_t got = readAt(fd, fields, sizeof fields, location.commandOffset);
  if (got < kTextFieldSize) {
    printError("Failed to read command section, file : '%s'\n", path);
    return kPayloadFieldsShort;
  }
  location.commandTemplate = textField(fields);
  if (std::string unknown; !layout::readCommandOptions(fields, location.commandOptions, unknown)) {
    printError(
        "The bundle asks its stub for '%s', which this stub does not know: make it with the "
        "stub of its generator\n",
        shownText(unknown).c_str());
    return kPayloadUnreadable;
  }
  if (got < static_cast<int64_t>(sizeof fields)) {
    printError("Failed to read offset, file : '%s'\n", path);
    return kPayloadFieldsShort;
  }
  const auto* length = reinterpret_cast<const unsigned char*>(fields + kTextFieldSize);
  location.archiveLength = (uint32_t{length[0]} << 24) | (uint32_t{length[1]} << 16) |
                           (uint32_t{length[2]} << 8) | uint32_t{length[3]};
  // The start is computed in 32 bits, as every writer of this layout expects.
  location.archiveStart =
      static_cast<uint32_t>(static_cast<uint64_t>(location.commandOffset) - location.archiveLength);
  if (lseek(fd, location.archiveStart, SEEK_SET) == -1) {
    printError("Failed to seek start offset, file '%s'\n", path);
    return kPayloadUnreadable;
  }
  return locateFrontBlocks(fd, selfPath, payloadEnd, location);
}

void closeBundle(OpenedBundle& bundle) {
  if (bundle.fd >= 0) close(bundle.fd);
  bundle.fd = -1;
}

PayloadResult openPayload(const std::string& selfPath, PayloadInfo& payload, OpenedBundle& bundle,
                          const std::string& selfFile) {
  const std::string shown = shownText(selfPath);
  const char* path = shown.c_str();
  bundle.fd = open(selfFile.empty() ? selfPath.c_str() : selfFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (bundle.fd < 0) {
    printSystemError(errno, "Failed to Extract file %s, ", path);
    return kPayloadUnreadable;
  }
  PayloadLocation& location = bundle.location;
  PayloadResult result = locatePayload(bundle.fd, selfPath, location);
  payload.commandTemplate = location.commandTemplate;
  payload.commandOptions = location.commandOptions;
  if (location.extraToolCommand) extraToolCommands.push_back(*location.extraToolCommand);
  if (result != kPayloadOk) closeBundle(bundle);
  return result;
}

PayloadResult checkPayloadSignature(const std::string& selfPath, const OpenedBundle& bundle,
                                    PayloadInfo& payload, bool stubLater) {
  const PayloadLocation& location = bundle.location;
  BundleClaims claims;
  claims.fd = bundle.fd;
  claims.path = selfPath;
  claims.isSigned = location.signedLayout;
  claims.hasManifest = location.manifestLayout;
  claims.blockStart = location.blockStart;
  claims.manifestLength = location.manifestLength;
  claims.signatureLength = location.signatureLength;
  claims.layoutVersion = layout::kLayoutVersion;
  claims.command = location.commandTemplate;
  claims.extraTool = location.extraToolCommand;
  if (location.cacheable) claims.cacheKey = location.cacheKey;
  claims.ownOptionsOnly = location.ownOptionsOnly;
  claims.commandOptions = location.commandOptions;
  // Each entry has a central record of its fixed size at the least.
  claims.maxEntries = location.archiveLength / kCentralRecordSize + 1;
  claims.stubLater = stubLater;
  SignedPayload signedPayload;
  if (checkBundleSignature(claims, signedPayload) != Outcome::kOk) return kPayloadRefused;
  if (claims.hasManifest) {
    // The command runs from the manifest, whose text the check above found
    // equal to the command section's: what runs is what was signed.
    payload.commandTemplate = signedPayload.manifest.command;
    payload.commandOptions = signedPayload.manifest.commandOptions;
    payload.manifest = std::move(signedPayload.manifest);
    payload.signer = std::move(signedPayload.signer);
    payload.manifestHash = signedPayload.manifestHash;
    payload.signerVerified = signedPayload.signerVerified;
    payload.stubCheck = std::move(signedPayload.stubCheck);
  }
  return kPayloadOk;
}

PayloadResult readPayload(const std::string& selfPath, const std::string& workRoot,
                          PayloadInfo& payload) {
  OpenedBundle bundle;
  PayloadResult result = openPayload(selfPath, payload, bundle);
  if (result != kPayloadOk) return result;
  result = checkPayloadSignature(selfPath, bundle, payload);
  if (result == kPayloadOk) result = copyArchive(selfPath, bundle, workRoot, payload);
  closeBundle(bundle);
  return result;
}

PayloadResult copyArchive(const std::string& selfPath, OpenedBundle& bundle,
                          const std::string& workRoot, PayloadInfo& payload, int workRootFd) {
  const std::string shown = shownText(selfPath);
  const char* path = shown.c_str();
  const PayloadLocation& location = bundle.location;
  const int in = bundle.fd;
  payload.archivePath = workRoot + "/" + kArchiveCopyName;
  const std::string shownCopy = shownText(payload.archivePath);
  const char* copyPath = shownCopy.c_str();
  // The work root may be a shared directory. Whatever stands at the path goes
  // (unlink never follows a link; a directory stays and the create fails),
  // and the copy is created anew, only by us: a planted hard link, FIFO or
  // other user's file is never written through or read back.
  const char* name = workRootFd == AT_FDCWD ? payload.archivePath.c_str() : kArchiveCopyName;
  unlinkat(workRootFd, name, 0);
  int out = openat(workRootFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    payload.copyError = errno;
    printError("Failed to open file %s\n", copyPath);
    return kPayloadCopyFailed;
  }
  payload.archiveWritten = true;
  struct stat made;
  if (fstat(out, &made) == 0) {
    payload.archiveDevice = made.st_dev;
    payload.archiveInode = made.st_ino;
  }
  // A second descriptor of the same file, for extraction, so that closing
  // this one still reports a write that failed late (network file systems).
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", out);
  int reader = open(self, O_RDONLY | O_CLOEXEC);
  if (reader < 0) reader = fcntl(out, F_DUPFD_CLOEXEC, 0);

  char* buffer = scratchBuffer();
  CopyOutcome copy = buffer == nullptr
                         ? CopyOutcome{.sinkFailed = true}
                         : copyToDescriptor(in, location.archiveStart, location.archiveLength, out,
                                            buffer, kScratchSize);
  bool closed = close(out) == 0;
  payload.copyError = copy.sinkFailed ? copy.savedErrno : closed ? 0 : errno;
  if (copy.interrupted) {
    if (reader >= 0) close(reader);
    return kPayloadInterrupted;
  }
  if (copy.sinkFailed || !closed || reader < 0) {
    if (reader >= 0) close(reader);
    printError("Failed to write on file %s, might be out of space\n", copyPath);
    return kPayloadCopyFailed;
  }
  if (copy.copied != location.archiveLength) {
    close(reader);
    printError("Archive data is incomplete, file : '%s'\n", path);
    return kPayloadIncomplete;
  }
  payload.archiveFd = reader;
  return kPayloadOk;
}
