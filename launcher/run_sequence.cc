#include "launcher/run_sequence.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "cmdline/banners.h"
#include "cmdline/options.h"
#include "exec/command.h"
#include "launcher/launch_settings.h"
#include "launcher/report.h"
#include "payload/extract.h"
#include "payload/trailer.h"
#include "workdir/workdir.h"

namespace {

struct Run {
  LaunchSettings settings;
  PayloadInfo payload;
  std::string passThroughArgs;
  std::string tempBase;
  std::string workRoot;
  std::string extractionDir;
};

// Removes what the run created: the temporary work root whole, or inside a
// directory the user named, the archive copy and (unless the tree was to stay)
// the extraction directory.
void removeCreatedFiles(const Run& run) {
  if (run.settings.extractDirGiven) {
    if (run.payload.archiveWritten) unlink(run.payload.archivePath.c_str());
    if (!run.settings.extractOnly) removeTree(run.extractionDir);
  } else {
    removeTree(run.workRoot);
  }
}

int finish(const Run& run, int status) {
  if (chdir(run.settings.startDir.c_str()) != 0) {
    printError("Failed to change directory.\n");
    status = 1;
  }
  removeCreatedFiles(run);
  fflush(stdout);
  return status;
}

int runExtraTools() {
  int status = 0;
  for (size_t i = 0; i < extraToolCommands.size(); ++i) {
    printText("\n");
    printInfo("Executing cmd : %s\n", extraToolEchoes[i].c_str());
    status = runShellCommand(extraToolCommands[i]);
  }
  return status;
}

}  // namespace

int runSequence(int argc, char** argv) {
  Run run;
  LaunchSettings& settings = run.settings;
  const std::string argv0 = argc > 0 && argv[0] ? argv[0] : "";

  if (captureStartupContext(settings, argv0) != 0) return 252;
  clearArchiveWritten(run.payload);
  if (scanOptions(argc, argv, run.passThroughArgs, settings) != 0) return 252;
  if (chooseWorkRoot(settings, run.tempBase, run.workRoot) != 0) {
    printInfo("Please consider using the following options:\n");
    printHelpBanner(settings);
    if (settings.versionRequested) printVersionBanner();
    fflush(stdout);
    return 252;
  }

  settings.programName += "-dir";
  run.workRoot = makeAbsolute(run.workRoot);
  run.extractionDir = run.workRoot + "/" + settings.programName;

  if (int error = createFreshDirectory(run.extractionDir); error != 0) {
    printError("Failed to create directory %s: %s\n", run.extractionDir.c_str(), errorText(error));
    return finish(run, 252);
  }
  if (readPayload(settings.selfPath, run.workRoot, run.payload) < 0) return finish(run, 252);

  if (run.payload.commandTemplate.find(noExtractListOption) != std::string::npos) {
    settings.noExtractList = true;
  }
  if (settings.noExtractList && settings.extractOnly) {
    // The packaged command handles extract-only itself.
    run.passThroughArgs += ' ';
    run.passThroughArgs += extractOnlyOption;
    settings.extractOnly = false;
  } else if (settings.extractOnly) {
    printText("Extracting to %s ...", run.extractionDir.c_str());
    fflush(stdout);
  }

  switch (extractArchive(run.payload, run.extractionDir)) {
    case kExtractOk:
      break;
    case kExtractCannotOpen:
      printError("No valid attachment found\n");
      return finish(run, 252);
    case kExtractCannotEnter:
      // The working directory never left startDir.
      removeCreatedFiles(run);
      fflush(stdout);
      return 255;
    default:
      printError("Failed to extract the attachment\n");
      return finish(run, 252);
  }
  if (settings.extractOnly) {
    printText(" Done\n");
    return finish(run, 0);
  }

  if (exportVariable("TEMP", run.tempBase) != 0) {
    printError("Failed to set environment variable\n");
    return finish(run, 252);
  }
  if (settings.versionRequested) printVersionBanner();
  int status = launchMainCommand(run.payload, run.passThroughArgs, run.extractionDir, settings);
  if (settings.helpRequested && !settings.versionRequested) printHelpBanner(settings);

  if (status == 0 && !extraToolCommands.empty() && !settings.helpRequested &&
      !settings.versionRequested && !settings.queryMode) {
    status = runExtraTools();
  }
  return finish(run, status);
}
