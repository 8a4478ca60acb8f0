// How an extraction ended: the shared levels of base/outcome.h, and the
// ways a failed one failed, which the run words and maps to its status.
#pragma once

enum class ExtractResult {
  kOk = 0,
  kCannotOpen = 1,     // not a readable zip archive
  kEntriesFailed = 2,  // some file entry was not extracted in full
  kCannotEnter = 3,    // the destination is not a directory of ours, or cannot be entered
  kInterrupted = 4,    // a stopping signal arrived (base/signals.h)
  kRefused = 5,        // an entry differs from the signed manifest (after its "-E- " line)
  kNoRoom = 6,         // as kEntriesFailed: the file system ran out of room (ENOSPC, EDQUOT)
};
