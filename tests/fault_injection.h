// Faults the file system does not give on demand, injected into the test
// binary's own calls (it is linked with -Wl,--wrap= for close, mmap, mmap64, unlink, unlinkat
// and openat).
#pragma once

#include <cstdint>
#include <string>

// The next close() of a descriptor open on `path` closes it, then fails with `error`.
void failNextCloseOf(const std::string& path, int error);

// Read-only mappings of `path` come back as pages whose file has been cut
// short, as if another process truncated it: touching them is a bus error.
// Counts them in `truncatedMappings`.
void truncateMappingsOf(const std::string& path);
extern int truncatedMappings;

// The next unlink() of `path` (or unlinkat() of it from the working
// directory) fails with `error` and removes nothing, as in
// a sticky folder where the name is another user's.
void failNextUnlinkOf(const std::string& path, int error);

// How many openat() calls the test binary made since the last call: a
// measure of work that no machine's speed changes.
uint64_t openatCallsSince();
