// The launcher's help section and version line, both on standard output.
#pragma once

#include "launcher/launch_settings.h"

void printHelpBanner(const LaunchSettings& settings);
void printVersionBanner();
// "--sfx-help": every option of the stub's own, one line each.
void printOwnOptions();
// The stub's identity, as its note holds it, in the generator's --info
// keys: stub-version, stub-revision, stub-built, stub-layout-version,
// machine, stub-features.
void printStubIdentity();
