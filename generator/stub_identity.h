// What a bundle's stub says of itself: its ELF machine, whether it is
// static, and the identity note the stub carries (cmdline/banners.cc).
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct StubIdentity {
  bool elf = false;           // the stub part is an ELF file at all
  std::string machine;        // "x86-64", "aarch64", or "unknown (N)"; empty without ELF
  bool staticBinary = false;  // no interpreter, nothing to link at run time
  // The note's "key=value" texts: package, revision, built, layout, machine.
  // Empty for a stub built before the note existed.
  std::map<std::string, std::string> note;
};

// Reads the stub part of a file: its first `stubSize` bytes.
StubIdentity readStubIdentity(int fd, uint64_t stubSize);
