// The record of one run's command-line flags and start-up facts, and the
// process-wide lists and option texts shared by the run's steps. Data only:
// the steps that fill them live in their own folders.
#pragma once

#include <string>
#include <vector>

// "--sfx-list", "--sfx-verify", "--sfx-info": the run looks at its bundle,
// prints what it finds and ends, unpacking and running nothing.
enum class SelfCheck { kNone, kList, kVerify, kInfo };

struct LaunchSettings {
  // "--sfx-extract-dir D" was given: D is the work root instead of a new /tmp/sfxter_*.
  bool extractDirGiven = false;
  // "--sfx-extract-only": unpack into D and keep the tree, run nothing.
  bool extractOnly = false;
  // "-h" or "--help": the help banner follows the command's output; no extra tool runs.
  bool helpRequested = false;
  // "--sfx-help": the stub's own options are listed, and nothing runs.
  bool ownHelpRequested = false;
  // "-v" or "--version": the version banner precedes the command; no extra tool runs.
  bool versionRequested = false;
  // "--no", "--query" or "--online-query-psid": the command only queries, so no extra tool runs.
  bool queryMode = false;
  // "--sfx-no-cache": this run unpacks afresh, whatever the bundle allows.
  bool noCache = false;
  // The bundle was made so: only the "--sfx-" options are the stub's, and
  // every other argument (-d, -v, -h, --help...) reaches the command as typed.
  bool ownOptionsOnly = false;
  SelfCheck selfCheck = SelfCheck::kNone;
  // "--sfx-cache-dir C": the cache folder instead of the default one.
  bool cacheDirGiven = false;
  std::string cacheDir;
  // D as typed after "--sfx-extract-dir", possibly relative.
  std::string extractDir;
  // The working directory at start, absolute; the run returns there at the end.
  std::string startDir;
  // The program's base name; the run appends "-dir" to name the extraction directory.
  std::string programName;
  // The program's own file, which carries the payload: its path, for
  // messages and the command's SFX_BUNDLE, and what the run reads it
  // through: /proc/self/exe, the very file the kernel runs, whatever has
  // been renamed over its path since (the path where /proc is missing).
  std::string selfPath;
  std::string selfFile;
  // What replaces %device% in the extra tool command: "-d VALUE", or empty.
  std::string deviceArg;
  // "--no_extract_list" on the command line or in the command template: the
  // packaged command handles extract-only itself, so the stub hands it on.
  bool noExtractList = false;
};

// The extra tool commands: appended by the payload reader, rewritten into run
// form (prefixed with the extraction directory) by the run sequence, which
// also fills extraToolEchoes with the form shown to the user, entry for entry.
extern std::vector<std::string> extraToolCommands;
extern std::vector<std::string> extraToolEchoes;

extern const char* const extractOnlyOption;    // "--sfx-extract-only"
extern const char* const noExtractListOption;  // "--no_extract_list"
