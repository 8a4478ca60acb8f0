#include "launcher/startup.h"

#include <unistd.h>

#include "base/exit_status.h"
#include "base/fd_io.h"
#include "base/report.h"

namespace {
// Room for a path of 1023 bytes and its terminating NUL.
constexpr size_t kPathBufferSize = 1024;
}  // namespace

Outcome captureStartupContext(LaunchSettings& settings, const std::string& argv0) {
  return captureStartupContext(settings, argv0, kSelfExeLink);
}

Outcome captureStartupContext(LaunchSettings& settings, const std::string& argv0,
                              const char* selfLink) {
  settings.deviceArg.clear();

  char buffer[kPathBufferSize] = {};
  if (getcwd(buffer, sizeof buffer) == nullptr) {
    printError("Failed to get CWD.");
    return Outcome::kFailed;
  }
  settings.startDir = buffer;

  if (readLinkText(selfLink, kPathBufferSize - 1, settings.selfPath)) {
    settings.selfFile = selfLink;
  } else {
    settings.selfPath = !argv0.empty() && argv0[0] == '/' ? argv0 : settings.startDir + "/" + argv0;
    settings.selfFile = settings.selfPath;
  }

  settings.extractDirGiven = false;
  settings.extractOnly = false;
  settings.helpRequested = false;
  settings.ownHelpRequested = false;
  settings.versionRequested = false;
  settings.queryMode = false;
  settings.noExtractList = false;
  settings.noCache = false;
  settings.cacheDirGiven = false;
  return Outcome::kOk;
}
