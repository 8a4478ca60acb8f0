// Reads every entry of an archive as the stub unpacks it, with the stub's
// checks, and names each problem: for --verify, and for --zip before an
// archive goes into a bundle.
#pragma once

#include <minizip/unzip.h>

#include <cstdint>
#include <string>
#include <vector>

#include "signing/manifest.h"

struct ArchiveProblem {
  std::string text;  // one line, without the file's name
  // Not damage: the stub unpacks the rest as its walk says (a name it
  // passes over, a second name for one path, of which the last one wins).
  bool notDamage = false;
};

struct ArchiveCheck {
  uint64_t entries = 0;
  uint64_t bytes = 0;  // of data read, all entries together
  std::vector<ArchiveProblem> problems;
  // Each record as a signed manifest states it, its content hashed as it
  // was read: what a signature must cover.
  std::vector<ManifestEntry> records;
  // A link's target, for each record (empty for others).
  std::vector<std::string> targets;
};

// Walks the open archive `zip`, which minizip reads through descriptor `fd`
// where the archive of `length` bytes begins at offset `base`. With
// `progressVerb` a progress line follows the walk on a terminal. With
// `leafHashes` (a stub that hashes leaves), stored data of kLeafHashedSize
// or more is hashed in leaves of kLeafShift (signing/manifest.h).
ArchiveCheck checkArchive(unzFile zip, int fd, int64_t base, uint64_t length,
                          const char* progressVerb = nullptr, bool leafHashes = false);

// An entry name with control characters and backslashes escaped, as ls -b shows them.
std::string escapedName(const std::string& name);

// Why no Linux file system can create the name, or empty: a level longer
// than NAME_MAX (255 bytes), a path longer than PATH_MAX less its NUL.
std::string uncreatableName(const std::string& name);
