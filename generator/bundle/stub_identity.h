// What a bundle's stub says of itself: its ELF machine, whether it is
// static, and the identity note the stub carries (cmdline/banners.cc).
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct StubIdentity {
  bool elf = false;     // the stub part is an ELF file at all
  std::string machine;  // "x86-64", "aarch64", or "unknown (N)"; empty without ELF
  // A 64-bit little-endian executable for Linux (or System V), whose
  // program headers could be read.
  bool linuxExecutable = false;
  bool staticBinary = false;  // no interpreter, no library to load at run time
  // The note's "key=value" texts: package, revision, built, layout, machine.
  // Empty for a stub built before the note existed.
  std::map<std::string, std::string> note;
};

// Reads the stub part of a file: its first `stubSize` bytes.
StubIdentity readStubIdentity(int fd, uint64_t stubSize);

// The machine this program runs on.
const char* hostMachine();
// "x86-64" for x86-64, x86_64 and amd64; "aarch64" for aarch64 and arm64;
// empty for any other name.
std::string canonicalMachine(const std::string& name);

// Why a stub cannot go into a bundle, as the end of a sentence ("is not an
// ELF file"); empty when it can: a static Linux executable of a known
// machine, whose identity note, if any, names the same machine.
// `allowDynamic` takes a dynamically linked one too.
std::string stubUnusableReason(const StubIdentity& identity, bool allowDynamic = false);

// What the stub's identity note says it does beyond the layout's first
// form (stub_note.h's SFX_STUB_FEATURES); nothing for a stub without the
// note, or from before each feature.
struct StubFeatures {
  bool links = false;           // makes an archive's symbolic links as links
  bool utcTimes = false;        // gives files the UTC times of their extended-timestamp fields
  bool ownOptionsOnly = false;  // takes --stub-options sfx-only
  bool commandOptions = false;  // takes --stub-options caller-dir and path=DIRS
  bool segmentTables = false;   // inflates a large file's segments at once
  bool leafHashes = false;      // hashes large stored data in leaves (signing/manifest.h)
};
StubFeatures stubFeatures(const StubIdentity& identity);
