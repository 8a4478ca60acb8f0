// Recognises the launcher's own options and collects the arguments passed on
// to the packaged command.
#pragma once

#include <string>

#include "launcher/launch_settings.h"

// 0, or -1 after its message on standard error.
int scanOptions(int argc, char** argv, std::string& passThroughArgs, LaunchSettings& settings);

// The program's name from argument zero: the last path component, without
// what follows its last dot ("/opt/kit/setup.run" gives "setup").
std::string deriveProgramName(const std::string& argv0);
