#include "payload/parallel_unpack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Shares = std::vector<std::vector<uint32_t>>;

// A plan of entries of these sizes, each a group of its own unless `groups`
// says otherwise.
Shares sharesOf(const std::vector<uint64_t>& sizes, Shares groups = {}) {
  Plan plan;
  for (uint64_t size : sizes) {
    PlannedEntry entry;
    entry.data.size = size;
    plan.entries.push_back(entry);
  }
  if (groups.empty()) {
    for (uint32_t i = 0; i < sizes.size(); ++i) groups.push_back({i});
  }
  return shareOut(plan, groups);
}

std::vector<uint32_t> range(uint32_t first, uint32_t end) {
  std::vector<uint32_t> indexes;
  for (uint32_t i = first; i < end; ++i) indexes.push_back(i);
  return indexes;
}

}  // namespace

TEST(ShareOut, NeighboursTogetherLargeOnesFirst) {
  constexpr uint64_t kKiB = 1024, kMiB = 1024 * kKiB;
  const struct {
    const char* what;
    std::vector<uint64_t> sizes;
    Shares groups;
    Shares expected;
  } kCases[] = {
      {"small files: runs of 32 in archive order",
       std::vector<uint64_t>(70, 100),
       {},
       {range(0, 32), range(32, 64), range(64, 70)}},
      {"a share holds up to a MiB",
       std::vector<uint64_t>(5, 400 * kKiB),
       {},
       {{0, 1}, {2, 3}, {4}}},
      {"a group is never split, however long",
       std::vector<uint64_t>(41, 10),
       {range(0, 40), {40}},
       {range(0, 40), {40}}},
      {"a group's entries stay in its order", {10, 10, 10}, {{0, 2}, {1}}, {{0, 2, 1}}},
      {"large shares first, largest first, then the rest in order",
       {100, 20 * kMiB, 100, 50 * kMiB, 100, 20 * kMiB},
       {},
       {{3}, {1}, {5}, {0}, {2}, {4}}},
      {"just below the mark for going first", {100, 8 * kMiB - 1, 100}, {}, {{0}, {1}, {2}}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(sharesOf(c.sizes, c.groups), c.expected) << c.what;
  }
}

// A worker making a directory entry makes its parents too only where the
// walk in order would have found them made: by an earlier directory entry,
// or by an earlier file's folders. Another worker may not have made them yet.
TEST(ParentsMadeInOrder, AnEarlierEntryMakesTheParent) {
  const struct {
    const char* name;
    bool directory;
    uint8_t made;
  } kEntries[] = {
      {"top/", true, 1},           // at the top: nothing to make first
      {"top/inner/", true, 1},     // its parent is the entry before
      {"loose/deep/", true, 0},    // no entry makes "loose"
      {"x/y/file.txt", false, 0},  // a file: makes x and x/y on its way
      {"x/y/sub/", true, 1},       // made by the file's way
      {"late/inner/", true, 0},    // its parent comes after it
      {"late/", true, 1},
  };
  Plan plan;
  for (const auto& e : kEntries) {
    PlannedEntry entry;
    entry.nameOffset = static_cast<uint32_t>(plan.names.size());
    entry.nameLength = static_cast<uint32_t>(strlen(e.name));
    entry.directory = e.directory;
    plan.names += e.name;
    plan.entries.push_back(entry);
  }
  const std::vector<uint8_t> made = parentsMadeInOrder(plan);
  ASSERT_EQ(made.size(), std::size(kEntries));
  for (size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(made[i], kEntries[i].made) << kEntries[i].name;
  }
}
