// The stub's own exit statuses. Any other status is the packaged command's.
#pragma once

#include "base/outcome.h"

inline constexpr int kExitSuccess = 0;
// Returning to the start directory at the end failed; replaces any status.
inline constexpr int kExitReturnFailed = 1;
// One of the stub's own steps failed.
inline constexpr int kExitStubFailure = 252;
// The shell could not be run, or the extraction directory could not be entered.
inline constexpr int kExitCannotRun = 255;
// --sfx-verify: the bundle is signed, and its signature cannot be checked
// here (its key is not trusted): nothing is known of it.
inline constexpr int kExitSignatureUnchecked = 3;

// The status a run ends with for how one of the stub's own steps ended.
inline constexpr int exitStatusOf(Outcome outcome) {
  return outcome == Outcome::kOk ? kExitSuccess : kExitStubFailure;
}
