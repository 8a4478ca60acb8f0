// The first step of an extraction: the walk over the central directory in
// archive order, which checks each record by the rule of what the stub
// makes of it (zip/entry_rule.h) and notes where its data lies. Nothing is
// written until the whole archive is planned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "payload/extract_result.h"
#include "signing/manifest.h"
#include "zip/central_directory.h"
#include "zip/entry_data.h"
#include "zip/entry_rule.h"

// One entry as planning found it.
struct PlannedEntry {
  uint32_t nameOffset = 0, nameLength = 0;  // in Plan::names
  // The name its headers store, when a Unicode Path field gave it another
  // (`renamed`): in Plan::names too. Its local header must hold this one.
  uint32_t storedNameOffset = 0, storedNameLength = 0;
  bool renamed = false;
  bool directory = false;
  // A symbolic link, made after every other entry; `stands` when no later
  // entry makes its path (only a standing link is made).
  bool link = false;
  bool stands = true;
  // A name no file system takes: the entry fails with its line, and the
  // walk goes on (EntryAction::kFail).
  bool nameTooLong = false;
  uint16_t flags = 0;
  uint32_t externalAttributes = 0;
  RecordedData data;
  uint32_t dosDate = 0;
  std::optional<int32_t> utcTime;  // as CentralRecord's
  uint64_t localOffset = 0;        // from the archive's start
  // Its line in a signed bundle's manifest: the content must hash to it.
  const ManifestEntry* signedEntry = nullptr;
  // Its segments that inflate apart: an index in Plan::segmentTables.
  int32_t segments = -1;
};

struct Plan {
  // The archive has an end record and a central directory to walk.
  bool readable = false;
  std::vector<PlannedEntry> entries;
  std::string names;
  std::vector<SegmentTable> segmentTables;  // the few large files' own
  bool hasLinks = false;
  bool hasFolders = false;  // folder entries, whose times are set at the end
  // The walk ends, failed, after the planned entries, with this line: a
  // record the stub refuses, or a directory it refuses whole (no entries
  // then). Empty when the walk goes through.
  std::string stopLog;
  bool interrupted = false;
  // A signed bundle's signer, and what differs from its manifest or what
  // makes the whole archive unfit (one line for printError): then nothing
  // is unpacked.
  std::string signer;
  std::string refusal;

  std::string nameOf(const PlannedEntry& entry) const {
    return names.substr(entry.nameOffset, entry.nameLength);
  }
  std::string storedNameOf(const PlannedEntry& entry) const {
    return entry.renamed ? names.substr(entry.storedNameOffset, entry.storedNameLength)
                         : nameOf(entry);
  }
};

// Plans the archive in the window of `fd` of `length` bytes at `base`: names
// that escape the destination are passed over; a record the stub refuses
// ends the walk, and a central directory whose records disagree with its
// end record's count, or share their bytes, is refused before anything is
// planned. With a manifest, every record must match its line, in order,
// and there must be as many records as lines. A file or link where another
// entry needs a folder is a refusal.
Plan planEntries(int fd, int64_t base, uint64_t length, const Manifest* manifest = nullptr,
                 const std::string& signer = "");

// What a planned entry's local header must agree with; `storedName` holds
// its stored name while the result is used.
LocalEntry localEntryOf(const Plan& plan, const PlannedEntry& entry, std::string& storedName);

// The walk's end once its entries are done: planning's own closing line,
// then kOk, kEntriesFailed (`failed`, or planning's own stop) or
// kInterrupted.
ExtractResult endOfWalk(const Plan& plan, bool failed);
