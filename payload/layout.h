// The payload a generator appends to the stub, counted back from the payload
// end P (file size less the bytes that follow the trailer):
//
//   archive            L bytes   P - 300 - L   (P - 588 - L with the extra-tool block)
//   command section    256       P - 300       (P - 588)
//   archive length     4         P - 44        (P - 332)   big-endian L
//   extra-tool marker  32        -             (P - 328)   optional block
//   extra-tool command 256       -             (P - 296)
//   version marker     32        P - 40
//   layout version     8         P - 8         SFX_LAYOUT_VERSION, NUL
//
// A signed bundle holds, between the stub and the archive, the signature
// block:
//
//   manifest           M bytes               signing/manifest.h
//   signature          S bytes               a minisign signature file, over the manifest
//   block end          24                    "QZVSIG01", then M and S, each 64-bit big-endian
//
// and bytes 4 and 5 of its layout version field read "S1".
//
// A bundle whose unpacked tree may be reused by later runs holds, right in
// front of the archive (after the signature block, when there is one), the
// cache record:
//
//   magic              8                     "QZVCACH1"
//   archive hash       32                    BLAKE2b-256 of the archive's bytes
//
// and byte 6 of its layout version field reads "C". Such a bundle, when it
// is not signed, holds the block all the same, its manifest without a
// signature (S is 0), and bytes 4 and 5 read "M1": a tree in the cache is
// named by the manifest its first run held every entry to, never by what
// the record claims. Readers of the plain layout compare only the first
// four bytes of the field, and never read in front of the archive: they
// still read every kind.
//
// A bundle whose stub takes only its own "--sfx-" options, every other
// argument going to the command as typed, has byte 7 of the field read
// "O" (generator --stub-options sfx-only).
//
// Markers are held reversed only, so the forward texts never occur in the
// stub's own bytes, where a backward search could find them.
#pragma once

#include <cstdint>
#include <string>

#include "payload/stub_note.h"
#include "signing/stub_options.h"

namespace layout {

constexpr int kMarkerBlockSize = 32;
constexpr int kTextFieldSize = 256;
constexpr int kLengthFieldSize = 4;
constexpr int kVersionFieldSize = 8;
constexpr int kTrailerSize = kMarkerBlockSize + kVersionFieldSize;                   // 40
constexpr int kExtraToolBlockSize = kMarkerBlockSize + kTextFieldSize;               // 288
constexpr int kPayloadFixedSize = kTextFieldSize + kLengthFieldSize + kTrailerSize;  // 300

constexpr int kVersionMarkerLength = 18;
constexpr int kExtraToolMarkerLength = 21;
inline constexpr char kReversedVersionMarker[] = "REV_TUOYAL_XFS_VZQ";
inline constexpr char kReversedExtraToolMarker[] = "DMC_LOOTARTXE_XFS_VZQ";
static_assert(sizeof kReversedVersionMarker == kVersionMarkerLength + 1);
static_assert(sizeof kReversedExtraToolMarker == kExtraToolMarkerLength + 1);

// Compared as 4 bytes, its NUL included.
inline constexpr char kLayoutVersion[] = SFX_LAYOUT_VERSION;

constexpr int kSignatureBlockEndSize = 24;
inline constexpr char kSignatureBlockMagic[] = "QZVSIG01";
static_assert(sizeof kSignatureBlockMagic == 9);
// Bytes 4 and 5 of a signed bundle's field, byte 6 of a cached one's.
constexpr int kSignedMarkOffset = 4;
inline constexpr char kSignedMark[2] = {'S', '1'};
inline constexpr char kManifestMark[2] = {'M', '1'};
constexpr int kCacheMarkOffset = 6;
constexpr char kCacheMark = 'C';
constexpr int kOwnOptionsMarkOffset = 7;
constexpr char kOwnOptionsMark = 'O';
constexpr int kCacheRecordSize = 40;
inline constexpr char kCacheRecordMagic[] = "QZVCACH1";
static_assert(sizeof kCacheRecordMagic == 9);
// Far above what 65,535 entries with long names take; a larger block is damage.
constexpr uint64_t kMaxManifestSize = uint64_t{256} << 20;
constexpr uint64_t kMaxSignatureSize = 4096;

// The archive starts below 4 GiB and its length fits 32 bits.
constexpr uint64_t kMaxArchiveSize = 0xFFFFFFFFull;
constexpr uint64_t kMaxArchiveStart = 0xFFFFFFFFull;

// What bytes 4 and 5 of the layout version field say stands in front of
// the archive.
enum class FrontBlock { kNone, kSigned, kManifest };

// The 8-byte layout version field: SFX_LAYOUT_VERSION, NUL-filled, marked
// with its front block (bytes 4 and 5), cacheable (byte 6) and own options
// only (byte 7) as the bundle is.
std::string versionField(FrontBlock block, bool cacheable, bool ownOptionsOnly = false);

// The command section's text, unpadded: the template, then, where there
// are options, kCommandOptionsTag and the words of its CommandOptions
// (signing/stub_options.h), each after a NUL. Bytes after the template
// without the tag are no words: other writers may leave anything there.
inline constexpr char kCommandOptionsTag[] = "qzv-options";
std::string commandSectionText(const std::string& commandTemplate, const CommandOptions& options);
// The words of a command section of kTextFieldSize bytes; false, with the
// word in `unknown`, for a word this stub does not know.
bool readCommandOptions(const char* field, CommandOptions& options, std::string& unknown);

// A 32-byte marker block: the marker in forward order, NUL-filled.
struct MarkerBlock {
  char bytes[kMarkerBlockSize];
};
MarkerBlock versionMarkerBlock();
MarkerBlock extraToolMarkerBlock();

}  // namespace layout

void reverseInPlace(char* chars, int32_t n);
