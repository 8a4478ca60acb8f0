// The end records of an archive that minizip leaves short.
#pragma once

#include <cstdint>

#include "generator/pack/file_window.h"

// minizip counts at most 65,534 entries in the end record and writes a
// zip64 end record only for offsets past 4 GiB: every reader would then see
// 65,535 entries of more. With more, the end record of the archive just
// written to `target` gives way to a zip64 end record, its locator and an
// end record that points to them. False after a failed read or write
// (target.savedErrno tells which, where it is a write).
bool addZip64EndRecords(FileWindow& target, uint64_t entries);
