// Paths to entry numbers, for the rules of how an archive's paths meet: a
// small open-addressing table over string views (the texts stay where they
// are), in place of the C++ library's hash maps, whose rehashing machinery
// costs the static stub some 10 KB.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

class PathIndex {
 public:
  // Room for `expected` paths without growing.
  explicit PathIndex(size_t expected = 0) { grow(expected); }

  // The value stored for `path`, storing `value` first when there is none.
  uint32_t emplace(std::string_view path, uint32_t value) {
    Slot& slot = slotFor(path);
    if (!slot.used()) {
      slot = {keyOf(path), static_cast<uint32_t>(path.size()), value};
      if (++size_ * 3 > slots_.size() * 2) grow(size_);
      return value;
    }
    return slot.value;
  }
  // Stores `value` for `path` when none is stored: whether it was.
  bool insert(std::string_view path, uint32_t value) {
    Slot& slot = slotFor(path);
    if (slot.used()) return false;
    slot = {keyOf(path), static_cast<uint32_t>(path.size()), value};
    if (++size_ * 3 > slots_.size() * 2) grow(size_);
    return true;
  }
  // Stores `value` for `path`, over any earlier one.
  void assign(std::string_view path, uint32_t value) {
    Slot& slot = slotFor(path);
    if (slot.used()) {
      slot.value = value;
      return;
    }
    slot = {keyOf(path), static_cast<uint32_t>(path.size()), value};
    if (++size_ * 3 > slots_.size() * 2) grow(size_);
  }
  // The value stored for `path`, or `none`.
  uint32_t find(std::string_view path, uint32_t none) const {
    const Slot& slot = const_cast<PathIndex*>(this)->slotFor(path);
    return slot.used() ? slot.value : none;
  }

 private:
  // 16 bytes: with 20,000 entries the tables are the walk's largest memory
  // after the plan. An empty path is stored with a non-null pointer too.
  struct Slot {
    const char* key = nullptr;
    uint32_t length = 0;
    uint32_t value = 0;
    bool used() const { return key != nullptr; }
    std::string_view path() const { return {key, length}; }
  };

  static const char* keyOf(std::string_view path) {
    return path.data() != nullptr ? path.data() : "";
  }
  static uint64_t hashOf(std::string_view text) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    return hash;
  }
  Slot& slotFor(std::string_view path) {
    const size_t mask = slots_.size() - 1;
    for (size_t at = hashOf(path) & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (!slot.used() || slot.path() == path) return slot;
    }
  }
  void grow(size_t count) {
    size_t capacity = 16;
    while (capacity * 2 < count * 3 + 2) capacity *= 2;
    if (capacity <= slots_.size()) return;
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.used()) slotFor(slot.path()) = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};
