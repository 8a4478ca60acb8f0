// An archive read as a run reads it, nothing written: the central
// directory and the paths judged by the rules planning judges them by,
// every record by the one rule of what the stub makes of it
// (zip/entry_rule.h), and each entry's data opened and read by the run's
// own functions. The stub's --sfx-verify and the generator's --verify and
// --zip are this check, so they agree with a run and with each other.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "signing/manifest.h"

struct ArchiveProblem {
  std::string text;  // one phrase, without the file's name
  // Not damage: the stub unpacks the rest as its walk says (a name it
  // passes over, a second name for one path, of which the last one wins).
  bool notDamage = false;
};

struct ArchiveCheckOptions {
  // A bundle's manifest: each record is held to its line as planning
  // holds it, each entry's stored data to its hash.
  const Manifest* manifest = nullptr;
  std::string signer;  // as Plan::signer
  // The records as a signed manifest states them, hashed as read (for a
  // manifest to sign); with `leafHashes` (a stub that hashes leaves),
  // stored data of kLeafHashedSize or more in leaves of kLeafShift.
  bool keepRecords = false;
  bool leafHashes = false;
  // A progress line on a terminal.
  const char* progressVerb = nullptr;
  // Each entry's content as it is read, by the record's place in the
  // archive: for views that hash what a run writes (a bill of materials).
  std::function<void(size_t record, const char* data, size_t size)> content;
};

struct ArchiveCheck {
  bool readable = false;  // an end record and a central directory to walk
  // Bytes in front of the archive proper (a self-extractor's stub), which
  // the records' offsets do not count.
  uint64_t bytesInFront = 0;
  uint64_t entries = 0;  // records walked
  uint64_t bytes = 0;    // of data read, all entries together
  std::vector<ArchiveProblem> problems;
  // With keepRecords: each record, and a link's target (empty for others).
  std::vector<ManifestEntry> records;
  std::vector<std::string> targets;

  bool damaged() const {
    for (const ArchiveProblem& problem : problems) {
      if (!problem.notDamage) return true;
    }
    return false;
  }
};

// Checks the archive in the window of `fd` of `length` bytes at `base`,
// naming every problem, past damage to the end of the list; an archive
// that is no zip archive, or whose directory the stub refuses whole, has
// that one problem.
ArchiveCheck checkArchive(int fd, int64_t base, uint64_t length,
                          const ArchiveCheckOptions& options = {});
