// Expands the command template and the extra tool commands, and runs command
// lines through the shell.
#pragma once

#include <string>

#include "launcher/launch_settings.h"
#include "payload/trailer.h"

// The expanded template; rewrites extraToolCommands into run form and appends
// each display form to extraToolEchoes.
std::string expandCommandTemplate(const std::string& commandTemplate,
                                  const std::string& passThroughArgs,
                                  const LaunchSettings& settings, const std::string& extractionDir);

int launchMainCommand(const PayloadInfo& payload, const std::string& passThroughArgs,
                      const std::string& extractionDir, const LaunchSettings& settings);

// -1 when the shell cannot be run; the exit code; or 128 + the signal number
// when the command was ended by a signal.
int runShellCommand(const std::string& commandLine);

// The argument as one shell word: unchanged when it is made only of
// [A-Za-z0-9_@%+=:,./-], else in single quotes.
std::string shellWord(const std::string& arg);
