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
// `archiveSize` receives the bytes written. 1 after a message, else 0.
int writeZipArchive(const std::vector<PackEntry>& entries, int out, int level, int threads,
                    uint64_t& archiveSize);
