// The first step of a run: where it started and where its own file is.
#pragma once

#include <string>

#include "base/outcome.h"
#include "launcher/launch_settings.h"

// Fills startDir and selfPath and clears every flag and deviceArg.
// kOk, or kFailed after "-E- Failed to get CWD.".
Outcome captureStartupContext(LaunchSettings& settings, const std::string& argv0);
// Same, reading the program's own path from selfLink instead of /proc/self/exe.
Outcome captureStartupContext(LaunchSettings& settings, const std::string& argv0,
                              const char* selfLink);
