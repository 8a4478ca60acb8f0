// Looks into existing bundles with the stub's own payload reader: their
// layout, their entries, their hashes and stub, and whether the stub would
// unpack them in full. Each view prints as text for people or as one JSON
// document for scripts, with the same facts under the same keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "generator/bundle/stub_identity.h"
#include "generator/view/fact.h"
#include "payload/reader.h"
#include "zip/entry_listing.h"

// Version of the JSON documents' shape; a key's removal or change of
// meaning raises it, new keys do not.
inline constexpr int kJsonFormatVersion = 1;

using EntryRecord = ListedEntry;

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
