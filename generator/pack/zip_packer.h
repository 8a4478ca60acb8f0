// Packs the entries of a tree into a zip archive written at the current position
// of an open file descriptor, with offsets relative to where the archive begins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "generator/pack/tree_walk.h"

// Writes the entries as a zip archive into `out` from its current position,
// and leaves that position after the archive. Files are deflated at
// levelForFile (0 stores them), on `threads` threads; what does not shrink
// is stored. The bytes are the same whatever the number of threads.
// `form` says what the stub behind the archive reads beyond plain zip.
// `archiveSize` receives the bytes written. 1 after a message, else 0.
struct ZipForm {
  // Each entry carries its modification time in UTC too, in the
  // extended-timestamp field (0x5455) of both its headers, as Info-ZIP
  // writes it.
  bool utcTimes = false;
  // A file deflated in pieces is so in segments that inflate apart, their
  // table in its central record (zip/segment_table.h).
  bool segmentTables = false;
};
int writeZipArchive(const std::vector<PackEntry>& entries, int out, int level, int threads,
                    const ZipForm& form, uint64_t& archiveSize);
