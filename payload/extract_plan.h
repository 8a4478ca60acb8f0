// The first step of an extraction: the walk over the central directory in
// archive order, which checks each entry as far as its headers go and notes
// where its data lies. It stops where the walk of the entries would stop.
#pragma once

#include <minizip/unzip.h>

#include <cstdint>
#include <string>
#include <vector>

#include "payload/extract.h"
#include "signing/manifest.h"
#include "zip/central_directory.h"

// One entry as planning found it.
struct PlannedEntry {
  uint32_t nameOffset = 0, nameLength = 0;  // in Plan::names
  bool directory = false;
  // A symbolic link, made after every other entry; `stands` when no later
  // entry makes its path (only a standing link is made).
  bool link = false;
  bool stands = true;
  uint32_t externalAttributes = 0;
  RecordedData data;
  tm_unz date = {};
  std::optional<int32_t> utcTime;  // from its extended-timestamp field
  unz64_file_pos position = {};    // for minizip, to open it again
  // Its line in a signed bundle's manifest: the content must hash to it.
  const ManifestEntry* signedEntry = nullptr;
  // Its segments that inflate apart: an index in Plan::segmentTables.
  int32_t segments = -1;
};

struct Plan {
  std::vector<PlannedEntry> entries;
  std::string names;
  std::vector<SegmentTable> segmentTables;  // the few large files' own
  bool hasLinks = false;
  // Planning stopped at entry `entries.size()` with this code after these
  // lines (the walk's end: 0 and nothing when it went through).
  int stopCode = 0;
  std::string stopLog;
  bool stopFailed = false;  // ... and that counts as a failed entry
  bool interrupted = false;
  // A signed bundle's signer, and what differs from its manifest (one line
  // for printError): then nothing is unpacked.
  std::string signer;
  std::string refusal;

  std::string nameOf(const PlannedEntry& entry) const {
    return names.substr(entry.nameOffset, entry.nameLength);
  }
};

// Plans the entries that are unpacked: names that escape the destination
// are passed over, and a file entry of a method that is not unpacked ends
// the walk, and so does a central directory that holds more entries than
// its end record counts. `fd` is the file minizip reads through `handle`:
// the archive is its window of `length` bytes at `base`.
// `globalFailed` is set when the end record cannot be read. With a
// manifest, every record must match its line, in order, and there must be
// as many records as lines.
Plan planEntries(unzFile handle, int fd, int64_t base, uint64_t length, bool& globalFailed,
                 const Manifest* manifest = nullptr, const std::string& signer = "");

// The walk's end once its entries are done: planning's own closing lines,
// then kOk, kEntriesFailed (`failed`, or planning's own failure) or
// kInterrupted.
ExtractResult endOfWalk(const Plan& plan, bool failed);
