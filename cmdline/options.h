// Recognises the launcher's own options and collects the arguments passed on
// to the packaged command.
#pragma once

#include <string>

#include "launcher/launch_settings.h"

// Returns 0, or -1 after its message on standard error.
int scanOptions(int argc, char** argv, std::string& passThroughArgs, LaunchSettings& settings);

// Appends one passed-on argument found at `position` on the command line.
void appendPassThroughArg(std::string& passThroughArgs, const std::string& arg, int position);
