// The manifest of a signed bundle: what the signature covers, and with it
// everything the stub acts on. It is text, one fact a line, so that a
// person can read what `minisign -V` checks:
//
//   qzv-sfx manifest 1
//   layout 2.0
//   stub blake2b-256 <hex>
//   command <text>
//   extra-tool <text>                     (only with an extra tool)
//   cache blake2b-256 <hex>               (only for a bundle whose tree may be reused)
//   stub-options <list>                   (only with options: sfx-only, caller-dir,
//                                          path=DIRS, ','-separated, in that order)
//   entries <count>
//   <f|d|l> <mode, octal> <size> <MS-DOS time, hex>[/<UTC time, hex>] <method>
//         <compressed size> <[tree<N>:]blake2b-256 hex | -> <name>
//
// one entry line per central directory record, in the archive's order
// (the two lines above are one); "l" is a symbolic link, whose stored data
// is its target. The UTC time is the 32 bits of the record's
// extended-timestamp field, for a stub that gives files that time. A file's or link's hash is of
// its stored data: the compressed size's bytes as the archive holds them, which, with the method
// and the sizes, fix the content that inflates from them; the stub hashes
// them as it reads them to inflate, and never reads them twice. "tree22:"
// before the hash says it is of the stored data's leaves of 2^22 bytes
// (base/content_hash.h), which the stub hashes on several processes.
// A text or name is the rest of its line; control bytes, DEL and "\" in it
// are escaped as "\XX" (uppercase hexadecimal).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/content_hash.h"
#include "signing/stub_options.h"
#include "zip/central_directory.h"

struct ManifestEntry {
  std::string name;  // the recorded bytes
  bool directory = false;
  bool link = false;  // a symbolic link: its stored data is the target
  uint32_t mode = 0;  // the recorded Unix mode word; 0 when none was recorded
  uint64_t size = 0;
  uint32_t dosTime = 0;
  std::optional<int32_t> utcTime;  // CentralRecord's
  uint16_t method = 0;
  uint64_t compressedSize = 0;
  ContentHash hash = {};  // of a file's stored data
  uint8_t leafShift = 0;  // the hash is of its leaves of 1 << leafShift bytes
};

// Leaves for a manifest's hashes: 4 MiB, for stored data of 16 MiB or more
// (smaller data gains nothing from being hashed on several processes).
inline constexpr uint8_t kLeafShift = 22;
inline constexpr uint64_t kLeafHashedSize = uint64_t{16} << 20;
inline constexpr uint8_t kSmallestLeafShift = 20, kLargestLeafShift = 40;

struct Manifest {
  std::string layoutVersion;
  ContentHash stubHash = {};
  std::string command;
  std::optional<std::string> extraTool;
  // The archive's hash, which names its reused tree (payload/layout.h).
  std::optional<ContentHash> cacheKey;
  // The stub takes only its own "--sfx-" options (payload/layout.h).
  bool ownOptionsOnly = false;
  CommandOptions commandOptions;
  std::vector<ManifestEntry> entries;
};

std::string manifestText(const Manifest& manifest);
// An entry's hash as its line gives it ("tree22:" and hex, or hex; "-" for
// a directory).
std::string hashText(const ManifestEntry& entry);
// Empty, or what is wrong, naming the line. A manifest of more entries than
// `maxEntries` is refused before they are read.
std::string parseManifest(std::string_view text, Manifest& manifest,
                          uint64_t maxEntries = UINT64_MAX);

// How an entry as the central directory records it differs from its line:
// empty when it does not.
// `signedManifest` words it for a signed manifest ("signed as"), else for
// one that records the archive ("recorded as").
std::string entryDifference(const ManifestEntry& signedEntry, const ManifestEntry& recorded,
                            bool signedManifest = true);

// What a manifest's line holds, as a central directory record gives it.
ManifestEntry manifestEntryOf(const CentralRecord& record);
// How messages name a bundle's manifest: "the manifest signed by key
// 0123..." for `signer` "key 0123...", "the bundle's manifest" for none.
std::string manifestNameOf(const std::string& signer);
// What is said of an entry whose stored data is not what its manifest line
// holds: "its content is not the signed content" (or "... the content it
// records" for a manifest without a signature), and the whole refusal
// "Entry 'NAME' differs from the manifest signed by ...: ..." (no line end).
const char* contentDifference(bool signedManifest);
std::string contentRefusal(const std::string& name, const std::string& signer);
// Record `index` held to its manifest line: empty, or the refusal's line
// (also for a record past the last line). `signer` is empty for a
// manifest without a signature.
std::string signedRecordRefusal(const Manifest& manifest, size_t index,
                                const ManifestEntry& recorded, const std::string& signer);
// Empty when the archive's `records` cover every line; else the refusal's
// line naming the first line missing.
std::string missingSignedRecords(const Manifest& manifest, uint64_t records,
                                 const std::string& signer);
