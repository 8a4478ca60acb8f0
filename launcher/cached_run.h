// A cacheable bundle's run without --sfx-extract-dir: its tree in the
// cache, reused when whole, else unpacked there now.
#pragma once

#include "launcher/run_state.h"

// What a run from the cache comes to: it ended here, with its exit status
// (made from the status alone), or the cache cannot serve it and the run
// unpacks in /tmp as ever (kUnpackInTmp).
struct CachedRunEnd {
  bool unpackInTmp = false;
  int status = 0;

  // A run that ended here.
  constexpr CachedRunEnd(int exitStatus) : status(exitStatus) {}
  static constexpr CachedRunEnd inTmp() {
    CachedRunEnd end(0);
    end.unpackInTmp = true;
    return end;
  }
};
inline constexpr CachedRunEnd kUnpackInTmp = CachedRunEnd::inTmp();

CachedRunEnd runFromCache(Run& run);
