// The walk of the entries by several worker processes. Entries whose order
// matters stay on one worker; the lines come out in archive order, up to
// the entry that ended the walk, so what is printed and what stays on disk
// is the walk's.
#pragma once

#include <cstdint>
#include <vector>

#include "payload/extract_plan.h"
#include "payload/extract_result.h"
#include "payload/unpack_entry.h"

// The entries whose order matters among themselves: one path twice (however
// it is spelt: "big" and "./big", and letter case aside, for file systems
// that ignore it), or a file where another entry needs a directory. Each such set stays on one
// worker, in archive order; returns the entries' indexes grouped so, groups in the order of their
// first entry.
std::vector<std::vector<uint32_t>> orderGroups(const Plan& plan);

// For each directory entry, whether the walk in order finds its parent made
// by then: by an earlier directory entry, or by the parents an earlier
// file's making makes. A worker makes such a directory's parents itself,
// which another worker may not have made yet; any other entry gets 0.
std::vector<uint8_t> parentsMadeInOrder(const Plan& plan);

// A worker takes groups in shares: consecutive groups, up to kShareEntries
// entries or kShareBytes of data (a larger group alone). Neighbouring
// entries share a folder, and workers creating files in one folder at once
// wait for its lock (measured: half the system time of the many-files
// corpus). Shares of kEarlyBytes or more go first, largest first, so that
// a big program is not the last thing still being written.
constexpr size_t kShareEntries = 32;
constexpr uint64_t kShareBytes = 1 << 20;
constexpr uint64_t kEarlyBytes = 8 << 20;
std::vector<std::vector<uint32_t>> shareOut(const Plan& plan,
                                            const std::vector<std::vector<uint32_t>>& groups);

// Unpacks the plan on `workers` processes, each with its own copy of
// `context`. Where the workers cannot be had, or one of them ends
// abnormally, the walk is done again in order: the files are made anew, so
// the result is the same.
ExtractResult unpackInParallel(const Plan& plan, UnpackContext& context, int workers, bool failed);
