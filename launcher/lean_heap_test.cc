#include "launcher/lean_heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

bool filledWith(const void* block, size_t size, unsigned char value) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

// Sizes across the classes' edges, the largest class and the mappings.
const size_t kSizes[] = {0,   1,   15,   16,    17,     128,    129,
                         160, 161, 4096, 65537, 262144, 262145, 3 << 20};

TEST(LeanHeap, BlocksHoldTheirSizeApartAndAligned) {
  std::vector<void*> blocks;
  for (size_t size : kSizes) {
    void* block = heapAllocate(size);
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << size;
    EXPECT_GE(heapUsableSize(block), size) << size;
    memset(block, static_cast<int>(blocks.size() + 1), size);
    blocks.push_back(block);
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_TRUE(filledWith(blocks[i], kSizes[i], static_cast<unsigned char>(i + 1))) << kSizes[i];
    heapRelease(blocks[i]);
  }
  heapRelease(nullptr);
}

TEST(LeanHeap, AReleasedBlockServesTheNextOfItsClassAndZeroedBlocksAreZero) {
  void* first = heapAllocate(100);
  memset(first, 0xab, 100);
  heapRelease(first);
  void* again = heapAllocateZeroed(10, 10);
  EXPECT_EQ(again, first);
  EXPECT_TRUE(filledWith(again, 100, 0));
  heapRelease(again);
  void* large = heapAllocateZeroed(1, 5 << 20);
  ASSERT_NE(large, nullptr);
  EXPECT_TRUE(filledWith(large, 5 << 20, 0));
  heapRelease(large);
  errno = 0;
  EXPECT_EQ(heapAllocateZeroed(SIZE_MAX / 2, 3), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(heapAllocate(SIZE_MAX - 8), nullptr);
}

TEST(LeanHeap, ResizingKeepsTheContent) {
  // Growing through every kind of block and shrinking back.
  const size_t steps[] = {10, 200, 70000, 300000, 8 << 20, 400000, 5000, 20};
  void* block = heapResize(nullptr, 1);
  static_cast<unsigned char*>(block)[0] = 0;
  size_t held = 1;
  for (size_t size : steps) {
    block = heapResize(block, size);
    ASSERT_NE(block, nullptr) << size;
    auto* bytes = static_cast<unsigned char*>(block);
    for (size_t i = 0; i < std::min(held, size); ++i)
      ASSERT_EQ(bytes[i], static_cast<unsigned char>(i * 7)) << size;
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    held = size;
  }
  EXPECT_EQ(heapResize(block, 0), nullptr);
}

TEST(LeanHeap, AlignedBlocksHonourTheirAlignment) {
  for (size_t alignment : {8, 16, 64, 4096, 65536, 1 << 21}) {
    for (size_t size : {1, 5000, 300000}) {
      void* block = heapAllocateAligned(alignment, size);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u) << alignment << " " << size;
      EXPECT_GE(heapUsableSize(block), size);
      memset(block, 1, size);
      void* moved = heapResize(block, size * 3);
      ASSERT_NE(moved, nullptr);
      EXPECT_TRUE(filledWith(moved, size, 1));
      heapRelease(moved);
    }
  }
}

}  // namespace
