// Finds and checks the payload at the end of the program's own file and
// copies the archive out to workRoot + "/archive.zip".
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/content_hash.h"
#include "payload/layout.h"
#include "signing/bundle_check.h"
#include "signing/manifest.h"

// The archive copy's name in the work root.
inline constexpr char kArchiveCopyName[] = "archive.zip";

struct PayloadInfo {
  // The archive copy was created (and so must be removed at the end), and
  // which file it is: another run may make its own at the path later.
  bool archiveWritten = false;
  dev_t archiveDevice = 0;
  ino_t archiveInode = 0;
  // workRoot + "/archive.zip", set before the copy is created.
  std::string archivePath;
  // Why the copy could not be made or written (an errno), when it failed.
  int copyError = 0;
  // The command section's text: what to run, relative to the unpacked files.
  std::string commandTemplate;
  // Where it starts and what goes in front of PATH (payload/layout.h).
  CommandOptions commandOptions;
  // The archive copy, open for reading: extraction reads it through this
  // descriptor, never by name. -1 until the copy is complete. A run that
  // reads the archive where it stands in the bundle sets where it begins
  // and how long it is; the copy begins at 0 and ends with the file.
  int archiveFd = -1;
  int64_t archiveBase = 0;
  int64_t archiveLength = -1;
  // A bundle's manifest, to which extraction holds every entry, and who
  // signed it ("key 0123456789ABCDEF"; empty for a manifest without a
  // signature); the manifest's hash, and whether a trusted key's signature
  // holds: what names a reused tree.
  std::optional<Manifest> manifest;
  std::string signer;
  ContentHash manifestHash = {};
  bool signerVerified = false;
  // The signed stub's hash, when it is computed beside the run's steps.
  StubCheck stubCheck;
};

// readPayload's results: every failure but kPayloadInterrupted (the run
// ends by its signal) follows its message.
enum PayloadResult : int {
  kPayloadOk = 0,
  kPayloadUnreadable = -2,   // no file, no trailer, wrong layout version, bad offsets
  kPayloadFieldsShort = -3,  // the command section or the length field is cut off
  kPayloadCopyFailed = -4,   // the archive copy cannot be created or written
  kPayloadIncomplete = -5,   // the file ends before the archive's recorded length
  kPayloadInterrupted = -6,  // a stopping signal arrived during the copy
  kPayloadRefused = -7,      // its signature, or the lack of one, is refused
};

void clearArchiveWritten(PayloadInfo& payload);
// Closes the archive copy's descriptor, once extraction is done with it.
void closeArchiveCopy(PayloadInfo& payload);

// Where the fields of a found payload lie, and what they hold.
struct PayloadLocation {
  uint64_t fileSize = 0;
  uint64_t trailingCount = 0;  // bytes after the version trailer
  int32_t extraBlockSize = 0;  // 288 with an extra-tool block, else 0
  int64_t commandOffset = 0;   // the command section; the length field follows it
  uint32_t archiveLength = 0;
  uint32_t archiveStart = 0;
  std::string commandTemplate;
  CommandOptions commandOptions;
  std::optional<std::string> extraToolCommand;
  // A signed bundle's signature block: [blockStart, archiveStart), the
  // manifest first, then the signature; a cacheable unsigned one's holds
  // its manifest alone (signatureLength 0).
  bool signedLayout = false;
  bool manifestLayout = false;  // signed, or a manifest alone
  uint64_t blockStart = 0;
  uint64_t manifestLength = 0;
  uint64_t signatureLength = 0;
  // A bundle whose tree may be reused: its cache record, in front of the
  // archive, names the archive by its hash (payload/layout.h).
  bool cacheable = false;
  ContentHash cacheKey = {};
  // The stub takes only its own "--sfx-" options (payload/layout.h).
  bool ownOptionsOnly = false;
};

// Where what stands in front of the archive begins: its cache record, or
// the archive itself.
inline uint64_t archiveFront(const PayloadLocation& location) {
  return location.archiveStart - (location.cacheable ? layout::kCacheRecordSize : 0);
}

// Where the stub ends: at the block of a bundle with a manifest, else at
// what stands in front of the archive.
inline uint64_t stubEnd(const PayloadLocation& location) {
  return location.manifestLayout ? location.blockStart : archiveFront(location);
}

// Searches backward from startPosition for the version trailer in the open
// file `fd`. On success trailingCount holds the bytes after the trailer.
// `quiet`: no message on failure.
bool findVersionTrailer(uint64_t startPosition, int fd, uint64_t& trailingCount,
                        const std::string& pathForMessages, bool quiet = false);

// Whether the bundle at selfPath takes only its own "--sfx-" options, read
// before its options are: false, silently, for a file that is no bundle
// (the reader names that later, in its turn).
bool takesOnlyOwnOptions(const std::string& selfPath);

// The steps of readPayload up to the archive start, on an open file, with the
// same messages and results; nothing outside `location` is changed.
PayloadResult locatePayload(int fd, const std::string& selfPath, PayloadLocation& location);

// Locates the payload in selfPath, copies the archive out and appends the
// extra tool command, when there is one, to extraToolCommands. Whatever
// stands at the copy's path is removed first, without following it, and the
// copy is created anew, exclusively: a planted link, hard link or FIFO is
// never written through or read.
PayloadResult readPayload(const std::string& selfPath, const std::string& workRoot,
                          PayloadInfo& payload);

// readPayload in three steps, for a run that may not need the copy: the
// bundle opened and located (its descriptor left open for what follows,
// until closeBundle), its signature checked, then the copy made from it.
struct OpenedBundle {
  int fd = -1;
  PayloadLocation location;
};
// `selfFile` is what is opened (the running program's /proc/self/exe),
// when it is not selfPath itself.
PayloadResult openPayload(const std::string& selfPath, PayloadInfo& payload, OpenedBundle& bundle,
                          const std::string& selfFile = "");
// kPayloadOk when the bundle may be unpacked (signing/bundle_check.h); a
// signed one's manifest and signer then in `payload`, and its command
// taken from the manifest. kPayloadRefused after its line. With
// `stubLater` the stub's hash may still be pending in payload.stubCheck.
PayloadResult checkPayloadSignature(const std::string& selfPath, const OpenedBundle& bundle,
                                    PayloadInfo& payload, bool stubLater = false);
// The copy is made in workRoot, reached through `workRootFd` when the run
// holds it open (else by its path).
PayloadResult copyArchive(const std::string& selfPath, OpenedBundle& bundle,
                          const std::string& workRoot, PayloadInfo& payload,
                          int workRootFd = AT_FDCWD);
void closeBundle(OpenedBundle& bundle);
