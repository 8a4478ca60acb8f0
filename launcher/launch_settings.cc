#include "launcher/launch_settings.h"

#include <unistd.h>

#include <cstring>

#include "launcher/report.h"

std::vector<std::string> extraToolCommands;
std::vector<std::string> extraToolEchoes;

const char* const extractOnlyOption = "--sfx-extract-only";
const char* const noExtractListOption = "--no_extract_list";

namespace {
constexpr size_t kPathBufferSize = 1024;
}

int captureStartupContext(LaunchSettings& settings, const std::string& argv0) {
  return captureStartupContext(settings, argv0, "/proc/self/exe");
}

int captureStartupContext(LaunchSettings& settings, const std::string& argv0,
                          const char* selfLink) {
  settings.deviceArg.clear();

  char buffer[kPathBufferSize] = {};
  if (getcwd(buffer, sizeof buffer) == nullptr) {
    printError("Failed to get CWD.");
    return 252;
  }
  settings.startDir = buffer;

  memset(buffer, 0, sizeof buffer);
  if (readlink(selfLink, buffer, sizeof buffer - 1) >= 0) {
    settings.selfPath = buffer;
  } else if (!argv0.empty() && argv0[0] == '/') {
    settings.selfPath = argv0;
  } else {
    settings.selfPath = settings.startDir + "/" + argv0;
  }

  settings.extractDirGiven = false;
  settings.extractOnly = false;
  settings.helpRequested = false;
  settings.versionRequested = false;
  settings.queryMode = false;
  settings.noExtractList = false;
  return 0;
}

std::string deriveProgramName(const std::string& argv0) {
  std::string name = argv0;
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (size_t backslash = name.rfind('\\'); backslash != std::string::npos) {
    name.erase(0, backslash + 1);
  }
  if (size_t dot = name.rfind('.'); dot != std::string::npos) {
    if (dot == 0) {
      name.erase(0, 1);
    } else {
      name.erase(dot);
    }
  }
  return name;
}
