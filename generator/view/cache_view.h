// What the generator shows and clears of a stub's cache of unpacked trees
// (cache/tree_cache.h): --cache-list and --cache-clean.
#pragma once

#include <string>

#include "generator/view/bundle_view.h"

// Lists the trees, least recently used first. 0, or 1 after a message.
int listCache(const std::string& folder, OutputForm form);

// Removes every tree that no run holds, and the leftovers of runs that
// died; says how many trees went and how many were kept, in use by a run
// ("removed 2 trees from C; 1 kept: in use by a run"). 0, or 1 after a
// message.
int cleanCache(const std::string& folder);
