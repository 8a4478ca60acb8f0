// The launcher's help section and version line, both on standard output.
#pragma once

#include "launcher/launch_settings.h"

void printHelpBanner(const LaunchSettings& settings);
void printVersionBanner();
