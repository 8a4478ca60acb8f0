// How a step ended, in the words every step shares, as libarchive names
// its levels. A step whose results say more has its own, and uses these
// words for what they share.
#pragma once

enum class Outcome {
  kOk,
  kFailed,       // after its message
  kRefused,      // a check said no, after its "-E- " line: nothing of it is used
  kInterrupted,  // a stopping signal arrived (base/signals.h)
};
