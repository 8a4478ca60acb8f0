// The second step of an extraction: unpacking planned entries, one after
// the other in archive order, in this process or in one worker of several
// (payload/parallel_unpack.h).
#pragma once

#include <libdeflate.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/dir_path.h"
#include "base/report.h"
#include "payload/extract_plan.h"
#include "payload/extract_result.h"
#include "payload/unpack_context.h"

// Unpacks one planned entry, its lines added to `log`; how it leaves the
// walk is its status (payload/unpack_context.h's walkEndOf). `failed` is
// set when a file entry was not extracted in full.
Status unpackEntry(const Plan& plan, const PlannedEntry& entry, UnpackContext& context,
                   std::string& log, bool& failed);

// The walk itself: one entry after the other, each one's lines at once.
// `failed` carries a failure from before the entries.
ExtractResult unpackInOrder(const Plan& plan, UnpackContext& context, bool failed);

// The pieces of the walk that the link step (payload/unpack_link.cc)
// and the archive check share. openEntry opens the entry as the walk does,
// its local header checked: done and `dataAt` (in the file) where its data
// begins, or a failure that ends the walk, after its line.
Status openEntry(const Plan& plan, const PlannedEntry& entry, UnpackContext& context,
                 std::string& log, int64_t& dataAt);

// Makes the plan's standing links, after every other entry, in archive
// order, in this process (never a worker's): each one's target read and
// checked as a file's data is, then made in its folder through the cursor.
// Done, or how the walk ends, as unpackEntry's status.
Status makeLinks(const Plan& plan, UnpackContext& context, std::string& log, bool& failed);
// The walk's end once its other entries are done: the links, then
// endOfWalk.
ExtractResult endWithLinks(const Plan& plan, UnpackContext& context, bool failed);

// The entry's MS-DOS time, read as local time (mktime's, tm_isdst -1).
time_t entryTime(const DosTime& date);
// The time its file is given: its UTC time when its record has one (the
// same in every zone, to the second), else its MS-DOS time read as local
// time.
inline time_t entryTime(uint32_t dosDate, const std::optional<int32_t>& utcTime) {
  const std::optional<int64_t> utc = utcSeconds(utcTime, dosDate);
  return utc ? static_cast<time_t>(*utc) : entryTime(dosTimeOf(dosDate));
}
