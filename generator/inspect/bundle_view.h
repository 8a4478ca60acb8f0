// Looks into existing bundles with the stub's own payload reader: their
// layout, their entries, their hashes and stub, and whether the stub would
// unpack them in full. Each view prints as text for people or as one JSON
// document for scripts, with the same facts under the same keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "generator/bundle/stub_identity.h"
#include "payload/reader.h"

// Version of the JSON documents' shape; a key's removal or change of
// meaning raises it, new keys do not.
inline constexpr int kJsonFormatVersion = 1;

struct EntryRecord {
  std::string name;  // the stored bytes
  // The Unix mode from the external attributes; 0 when none was recorded.
  uint32_t mode = 0;
  std::string type;    // "file", "directory", "link" or "other"
  std::string target;  // a link's, as its data holds it
  uint64_t size = 0;
  uint64_t compressedSize = 0;
  unsigned long method = 0;
  uint32_t crc32 = 0;
  std::string mtime;       // ISO 8601 local time, as the archive holds it
  bool mtimeValid = true;  // false for fields that make no date (month 15, 31:63)
  uint32_t dosTime = 0;    // the recorded MS-DOS date and time, as they are
  bool unsafe = false;
  // The earlier file entry whose path this one names too ("big" and
  // "./big"): the stub writes one file, the last entry's. Empty when none.
  std::string aliasOf;
};

// One fact of a bundle: absent (std::monostate), a number, yes/no, or text.
struct Fact {
  std::string key;
  std::variant<std::monostate, uint64_t, bool, std::string> value;
  // A text that JSON gives in another form than the text lines (a time as
  // ISO 8601); empty: the value.
  std::optional<std::string> jsonText = std::nullopt;
};

// The stub's build time as its banner words it ("Dec 21 2026, 13:14:39"),
// in ISO 8601 ("2026-12-21T13:14:39"); the text itself when it is no such time.
std::string builtTimeIso(const std::string& built);

struct BundleFacts {
  PayloadLocation location;
  StubIdentity stub;
  std::string bundleSha256, stubSha256, archiveSha256;
  std::vector<EntryRecord> entries;
  uint64_t uncompressedSize = 0;
  // A signed bundle's signer (minisign's key ID), trusted comment and the
  // BLAKE2b-256 of its manifest; empty for an unsigned one.
  std::string signer, trustedComment, manifestBlake2b;
  // Each entry's signed BLAKE2b-256 (empty for a directory), from the manifest.
  std::vector<std::string> signedHashes;
};

struct OutputForm {
  bool json = false;
};

// What a build made, as one JSON document: path, size, hashes, entries,
// machine, versions. 0, or 1 after a message.
int printBuildResult(const std::string& path);

// Reads all of a bundle's facts: 0, or 1 after its messages on stderr.
int readBundleFacts(const std::string& path, BundleFacts& facts);
// The facts of --info in their order; diff compares the same ones.
std::vector<Fact> infoFacts(const BundleFacts& facts);
// An entry's facts as --list --json shows them.
std::vector<Fact> entryFacts(const EntryRecord& entry);

// Each returns the exit status: 0, or 1 after its messages.
int printBundleInfo(const std::string& bundle, OutputForm form);
int listBundle(const std::string& bundle, OutputForm form);
