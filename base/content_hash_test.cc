#include "base/content_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

ContentHash plainHash(const std::string& data) {
  ContentHasher hasher;
  hasher.add(data.data(), data.size());
  return hasher.finish();
}

}  // namespace

// A hash in leaves is the hash of the leaves' own hashes in order, the last
// leaf short and no data one empty leaf, however the bytes are fed.
TEST(StoredDataHasher, LeavesHashedApartMakeTheRoot) {
  constexpr uint8_t kShift = 12;
  constexpr size_t kLeaf = size_t{1} << kShift;
  for (const size_t size : {size_t{0}, size_t{1}, kLeaf - 1, kLeaf, kLeaf + 1, 3 * kLeaf + 77}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 7);
    std::vector<ContentHash> leaves;
    for (size_t at = 0; at < size || leaves.empty(); at += kLeaf) {
      leaves.push_back(plainHash(data.substr(at, kLeaf)));
    }
    EXPECT_EQ(leaves.size(), leafCount(size, kShift));
    const ContentHash root = rootOfLeaves(leaves.data(), leaves.size());
    for (const size_t chunk : {size_t{1}, size_t{1000}, kLeaf, size + 1}) {
      StoredDataHasher hasher(kShift);
      for (size_t at = 0; at < size; at += chunk)
        hasher.add(data.data() + at, std::min(chunk, size - at));
      EXPECT_EQ(hasher.finish(), root) << "fed " << chunk << " at a time";
    }
    StoredDataHasher whole;
    whole.add(data.data(), data.size());
    EXPECT_EQ(whole.finish(), plainHash(data));
  }
}
