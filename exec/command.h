// Expands the command template and the extra tool commands, and runs command
// lines through the shell.
#pragma once

#include <functional>
#include <string>

#include "launcher/launch_settings.h"

// The template with %argv%, %current-dir% and %ca-bundle.crt% filled in.
std::string expandCommandTemplate(const std::string& commandTemplate,
                                  const std::string& passThroughArgs,
                                  const LaunchSettings& settings, const std::string& extractionDir);

// Rewrites each entry of extraToolCommands into its run form (the extraction
// directory, "/" and the entry with %device% filled in) and appends the form
// shown to the user to extraToolEchoes.
void prepareExtraToolCommands(const LaunchSettings& settings, const std::string& extractionDir);

// Runs the expanded template from the extraction directory; runShellCommand's
// result. `whileRunning`, when given, is done once the command has started,
// while the stub would only wait for it: housekeeping that costs the run no
// time. Signals are taken meanwhile, and passed on once it is done.
int launchMainCommand(const std::string& commandTemplate, const std::string& passThroughArgs,
                      const std::string& extractionDir, const LaunchSettings& settings,
                      const std::function<void()>& whileRunning = nullptr);

// -1 when the shell cannot be run; the exit code; or 128 + the signal number
// when the command was ended by a signal.
int runShellCommand(const std::string& commandLine);
