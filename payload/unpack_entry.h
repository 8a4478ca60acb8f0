// The second step of an extraction: unpacking planned entries, one after
// the other in archive order, in this process or in one worker of several
// (payload/parallel_unpack.h).
#pragma once

#include <libdeflate.h>
#include <minizip/unzip.h>

#include <cstdint>
#include <string>

#include "payload/extract.h"
#include "payload/extract_plan.h"

// An entry that ended because a stopping signal arrived.
inline constexpr int kEntryInterrupted = -200;

// What a process unpacks with: the archive through minizip and, where it
// could be mapped, straight from memory; a buffer of kScratchSize bytes,
// and an inflater for entries unpacked whole. A worker process has its own
// copy of each.
struct UnpackContext {
  int fd = -1;  // the archive
  unzFile handle = nullptr;
  const unsigned char* mapped = nullptr;  // the archive, mapped, or nullptr
  uint64_t mappedSize = 0;
  char* buffer = nullptr;
  libdeflate_decompressor* inflater = nullptr;

  UnpackContext() = default;
  UnpackContext(const UnpackContext&) = delete;
  UnpackContext& operator=(const UnpackContext&) = delete;
  ~UnpackContext() {
    if (inflater != nullptr) libdeflate_free_decompressor(inflater);
  }
};

// Unpacks one planned entry, its lines added to `log`. 0 lets the walk go
// on; otherwise the code that ends it (kEntryInterrupted for a signal).
// `failed` is set when a file entry was not extracted in full.
int unpackEntry(const Plan& plan, const PlannedEntry& entry, UnpackContext& context,
                std::string& log, bool& failed);

// The walk itself: one entry after the other, each one's lines at once.
// `failed` carries a failure from before the entries.
ExtractResult unpackInOrder(const Plan& plan, UnpackContext& context, bool failed);
