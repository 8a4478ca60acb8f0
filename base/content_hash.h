// BLAKE2b-256, the hash that names contents: a signed entry's stored data,
// a stub, an archive whose tree is reused.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>

using ContentHash = std::array<uint8_t, 32>;

// Fed piece by piece.
struct ContentHasher {
  crypto_generichash_blake2b_state state;
  ContentHasher() { crypto_generichash_blake2b_init(&state, nullptr, 0, 32); }
  void add(const void* data, size_t size) {
    crypto_generichash_blake2b_update(&state, static_cast<const uint8_t*>(data), size);
  }
  ContentHash finish() {
    ContentHash hash;
    crypto_generichash_blake2b_final(&state, hash.data(), hash.size());
    return hash;
  }
};

// The hash of an entry's stored data, in the form its manifest line names:
// of the bytes themselves (`leafShift` 0), or of the hashes of their
// leaves of 1 << leafShift bytes, one after the other (the last leaf the
// rest; no data, one empty leaf), which processes can compute apart.
struct StoredDataHasher {
  uint8_t leafShift = 0;
  ContentHasher bytes;  // of the whole, or of the leaf being read
  ContentHasher leaves;
  uint64_t inLeaf = 0;
  uint64_t wholeLeaves = 0;  // hashed so far

  explicit StoredDataHasher(uint8_t shift = 0) : leafShift(shift) {}
  void add(const void* data, size_t size);
  ContentHash finish();
};

// How many leaves `size` bytes have, and the root of a hash in leaves from
// the leaves' hashes, in order.
uint64_t leafCount(uint64_t size, uint8_t leafShift);
ContentHash rootOfLeaves(const ContentHash* leaves, size_t count);

// The hash of `length` bytes of the file from `offset` (a bundle's stub,
// its archive), read through `buffer`. False, errno set, when they cannot be
// read.
bool hashFileRange(int fd, uint64_t offset, uint64_t length, char* buffer, size_t bufferSize,
                   ContentHash& hash);
inline bool hashFilePrefix(int fd, uint64_t length, char* buffer, size_t bufferSize,
                           ContentHash& hash) {
  return hashFileRange(fd, 0, length, buffer, bufferSize, hash);
}
