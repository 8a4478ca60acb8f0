// How a step ended, in the words every step shares, as libarchive names
// its levels: one ladder for workdir/, payload/, cache/, signing/ and the
// launcher. A step whose results say more has its own (the reader's
// numbered results, an extraction's ways of failing), and uses these words
// for what they share. Exit statuses come from an outcome in one place
// (exitStatusOf).
#pragma once

enum class Outcome {
  kOk,
  kFailed,       // after its message, or with the errno its caller words (Status)
  kRefused,      // a check said no, after its "-E- " line: nothing of it is used
  kInterrupted,  // a stopping signal arrived (base/signals.h)
};

// An outcome with the errno of a failure, when there is one: for the caller
// to word it (a step that printed its message says so), or to tell one
// failure from another (ENOSPC: no room).
struct Status {
  Outcome outcome = Outcome::kOk;
  int error = 0;

  bool ok() const { return outcome == Outcome::kOk; }
  bool operator==(const Status&) const = default;
};

inline constexpr Status kDone = {};
// A failure and its errno (worded by the step or by its caller, as the
// step's contract says).
inline Status failedWith(int error) { return {Outcome::kFailed, error}; }
// A failure after its message, and a refusal after its line, with no errno.
inline constexpr Status kFailedAfterMessage = {Outcome::kFailed, 0};
inline constexpr Status kRefusedAfterMessage = {Outcome::kRefused, 0};
inline constexpr Status kInterruptedBySignal = {Outcome::kInterrupted, 0};
