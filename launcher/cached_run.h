// A cacheable bundle's run without --sfx-extract-dir: its tree in the
// cache, reused when whole, else unpacked there now.
#pragma once

#include <optional>

#include "launcher/run_state.h"

// What a run from the cache comes to: its exit status, or that the cache
// cannot serve it, and the run unpacks in /tmp as ever.
using CachedRunStatus = std::optional<int>;
inline constexpr std::nullopt_t kUnpackInTmp = std::nullopt;

CachedRunStatus runFromCache(Run& run);
