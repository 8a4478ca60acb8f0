// A large entry unpacked from the mapped archive copy: inflated in one
// call, or by its segments on worker processes, its hash made beside.
#pragma once

#include <cstdint>

#include "payload/unpack_context.h"
#include "zip/segment_table.h"

// The segments of a large deflated entry (zip/segment_table.h) inflated at
// once by worker processes from `in`, its `compressed` stored bytes, into
// `out` at their places in its `size` bytes. True when each segment gave
// exactly its bytes, `crc` then their CRC-32; false also when no worker
// could be had. What was written stays: the caller inflates anew.
bool inflateSegments(const SegmentTable& table, const unsigned char* in, uint64_t compressed,
                     int out, uint64_t size, UnpackContext& context, uint32_t& crc);

// The entry inflated (a stored one: written) from the mapped archive copy
// into the output file, the space allocated first so that a full disk is a
// failed write, never a bus error.
enum class MappedWay {
  kWritten,        // the entry is written, its CRC-32 (and hash) hold
  kStreamInstead,  // not for this way, or it failed: the output is empty again
  kFailed,         // the space could not be had, or a write found none: `savedErrno` says why
};
MappedWay unpackMapped(const PlannedEntry& entry, uint64_t dataOffset, UnpackContext& context,
                       int out, const StoredDataHasher* storedHash, const SegmentTable* segments,
                       int& savedErrno);
