#include "cmdline/options.h"

#include <cstring>

#include "base/report.h"
#include "base/shell_quote.h"

namespace {

enum class Option {
  kNoExtractList,
  kNoPause,
  kExtractDir,
  kExtractOnly,
  kNoCache,
  kCacheDir,
  kList,
  kVerify,
  kInfo,
  kOwnHelp,
  kVersion,
  kHelp,
  kDevice,
  kQuery,
  kOther,
};

// Compared in this order; the first exact match decides. With
// `ownOptionsOnly`, only the rows of the stub's own "--sfx-" options count.
Option classify(const char* arg, bool ownOptionsOnly) {
  struct Row {
    const char* text;
    Option option;
  };
  static const Row kTable[] = {
      {noExtractListOption, Option::kNoExtractList},
      {"--sfx-no-pause", Option::kNoPause},
      {"--sfx-extract-dir", Option::kExtractDir},
      {extractOnlyOption, Option::kExtractOnly},
      {"--sfx-no-cache", Option::kNoCache},
      {"--sfx-cache-dir", Option::kCacheDir},
      {"--sfx-list", Option::kList},
      {"--sfx-verify", Option::kVerify},
      {"--sfx-info", Option::kInfo},
      {"--sfx-help", Option::kOwnHelp},
      {"-v", Option::kVersion},
      {"--version", Option::kVersion},
      {"-h", Option::kHelp},
      {"--help", Option::kHelp},
      {"-d", Option::kDevice},
      {"--dev", Option::kDevice},
      {"--no", Option::kQuery},
      {"--query", Option::kQuery},
      {"--online-query-psid", Option::kQuery},
  };
  for (const Row& row : kTable) {
    if (ownOptionsOnly && strncmp(row.text, "--sfx-", 6) != 0) continue;
    if (strcmp(arg, row.text) == 0) return row.option;
  }
  return Option::kOther;
}

// Each argument reaches the command as exactly one shell word, unchanged.
void appendPassThroughArg(std::string& passThroughArgs, const std::string& arg, int position) {
  // The position in argv decides, not whether the text is still empty: "--sfx-no-pause foo" gives
  // " foo", with the space kept.
  if (position >= 2) passThroughArgs += ' ';
  passThroughArgs += shellWord(arg);
}

}  // namespace

// The directories go first, so that a dot in one of them cannot cut the name: "my.dir/app" gives
// "app". Only the last suffix is dropped, so "bundle.tar.gz" gives "bundle.tar".
std::string deriveProgramName(const std::string& argv0) {
  std::string name = argv0;
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (size_t backslash = name.rfind('\\'); backslash != std::string::npos) {
    name.erase(0, backslash + 1);
  }
  if (size_t dot = name.rfind('.'); dot != std::string::npos) {
    // Cutting at a leading dot would leave nothing, so only the dot goes: ".hidden" gives
    // "hidden".
    if (dot == 0) {
      name.erase(0, 1);
    } else {
      name.erase(dot);
    }
  }
  return name;
}

int scanOptions(int argc, char** argv, std::string& passThroughArgs, LaunchSettings& settings) {
  settings.programName = deriveProgramName(argc > 0 && argv[0] ? argv[0] : "");

  for (int i = 1; i < argc;) {
    const char* arg = argv[i];
    if (settings.ownOptionsOnly && strcmp(arg, "--") == 0) {
      // The stub's words end: this one and the rest reach the command as typed.
      for (; i < argc; ++i) appendPassThroughArg(passThroughArgs, argv[i], i);
      break;
    }
    const Option option = classify(arg, settings.ownOptionsOnly);
    if (option == Option::kOther && settings.ownOptionsOnly && strncmp(arg, "--sfx-", 6) == 0) {
      printError(
          "Unknown option '%s': --sfx-help lists the bundle's own options; a word for the "
          "command that begins with --sfx- goes after --\n",
          arg);
      return -1;
    }
    switch (option) {
      case Option::kNoExtractList:
        settings.noExtractList = true;
        break;
      case Option::kNoPause:
        ++i;
        continue;
      case Option::kExtractDir:
        if (i + 1 >= argc) {
          printError("Destination directory not specified with --sfx-extract-dir option\n");
          return -1;
        }
        settings.extractDir = argv[i + 1];
        settings.extractDirGiven = true;
        i += 2;
        continue;
      case Option::kExtractOnly:
        settings.extractOnly = true;
        ++i;
        continue;
      case Option::kNoCache:
        settings.noCache = true;
        ++i;
        continue;
      case Option::kCacheDir:
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
          printError("Cache directory not specified with --sfx-cache-dir option\n");
          return -1;
        }
        settings.cacheDir = argv[i + 1];
        settings.cacheDirGiven = true;
        i += 2;
        continue;
      case Option::kList:
      case Option::kVerify:
      case Option::kInfo:
        settings.selfCheck = option == Option::kList     ? SelfCheck::kList
                             : option == Option::kVerify ? SelfCheck::kVerify
                                                         : SelfCheck::kInfo;
        ++i;
        continue;
      case Option::kOwnHelp:
        settings.ownHelpRequested = true;
        ++i;
        continue;
      case Option::kVersion:
        settings.versionRequested = true;
        break;
      case Option::kHelp:
        settings.helpRequested = true;
        break;
      case Option::kDevice:
        if (i + 1 >= argc) {
          printError("Devices is not Specified\n");
          return -1;
        }
        // The value is not consumed: the walk looks at it next, as an argument of its own.
        settings.deviceArg = "-d " + shellWord(argv[i + 1]);
        break;
      case Option::kQuery:
        settings.queryMode = true;
        break;
      case Option::kOther:
        break;
    }
    appendPassThroughArg(passThroughArgs, arg, i);
    ++i;
  }

  if (settings.extractOnly && !settings.extractDirGiven && !settings.noExtractList) {
    printError(
        "--sfx-extract-only option must be used in conjunction with --sfx-extract-dir option\n");
    return -1;
  }
  return 0;
}
