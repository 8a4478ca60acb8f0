// The launcher's help section and version line, both on standard output.
#pragma once

#include <string>

#include "launcher/launch_settings.h"

void printHelpBanner(const LaunchSettings& settings);
void printVersionBanner();

// The version line without its newline, as printVersionBanner writes it.
std::string formatVersionBanner();
