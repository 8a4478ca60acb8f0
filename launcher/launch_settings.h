// The record of one run's command-line flags and start-up facts, and the
// process-wide lists and option texts shared by the run's steps.
#pragma once

#include <string>
#include <vector>

struct LaunchSettings {
  bool extractDirGiven = false;
  bool extractOnly = false;
  bool helpRequested = false;
  bool versionRequested = false;
  bool queryMode = false;
  std::string extractDir;
  std::string startDir;
  std::string programName;
  std::string selfPath;
  std::string deviceArg;
  bool noExtractList = false;
};

// Extra tool commands: appended by the payload reader, rewritten into run form
// by the command launch, which also fills the matching display forms.
extern std::vector<std::string> extraToolCommands;
extern std::vector<std::string> extraToolEchoes;

extern const char* const extractOnlyOption;    // "--sfx-extract-only"
extern const char* const noExtractListOption;  // "--no_extract_list"

// Fills startDir and selfPath and clears every flag and deviceArg.
// Returns 0, or 252 after "-E- Failed to get CWD.".
int captureStartupContext(LaunchSettings& settings, const std::string& argv0);
// Same, reading the program's own path from selfLink instead of /proc/self/exe.
int captureStartupContext(LaunchSettings& settings, const std::string& argv0, const char* selfLink);

std::string deriveProgramName(const std::string& argv0);
