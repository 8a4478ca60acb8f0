/*
 * Adds finished work to progress counts that worker processes share, and holds an entry's
 * in-memory data to its signed hash.
 */
#include "payload/unpack_context.h"

void countWork(UnpackContext& context, uint64_t bytes, bool entryDone) {
  if (context.counted == nullptr) return;
  const uint64_t total = context.counted->bytes += bytes;
  const uint64_t entries = context.counted->entries += entryDone ? 1 : 0;
  if (context.line != nullptr) showProgress(*context.line, total, entries);
}

bool isSignedData(const StoredDataHasher* storedHash, const PlannedEntry& entry, const void* data,
                  size_t size) {
  if (storedHash == nullptr) return true;
  // Hashing a copy leaves the caller's hasher fresh for the streaming way after a failure here.
  StoredDataHasher hasher = *storedHash;
  hasher.add(data, size);
  return hasher.finish() == entry.signedEntry->hash;
}
