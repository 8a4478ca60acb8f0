// What the generator's command line is read into (generator/cli/command_line.h)
// and what each row of its option table holds (options_table.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "generator/pack/bundle_writer.h"
#include "generator/view/bundle_view.h"
#include "generator/view/sbom.h"

enum class GeneratorMode {
  kMake,
  kInfo,
  kList,
  kVerify,
  kDiff,
  kSignedData,
  kAttachSignature,
  kCacheList,
  kCacheClean,
  kSbom,
  kHelp,
  kVersion
};

// A set of modes, one bit each.
using ModeSet = uint32_t;
constexpr ModeSet modeBit(GeneratorMode mode) { return ModeSet{1} << static_cast<int>(mode); }
template <typename... Modes>
constexpr ModeSet modeSet(Modes... modes) {
  return (modeBit(modes) | ...);
}

struct GeneratorOptions {
  GeneratorMode mode = GeneratorMode::kMake;
  uint64_t given = 0;  // the options that were given, a bit per row (optionBit)
  BundleOptions bundle;
  OutputForm form;
  std::string expectedSha256;  // lowercase
  std::string signatureFile;   // --attach-signature
  std::vector<std::string> trustedKeys;
  std::vector<std::string> operands;  // the bundles a view takes; the cache folder
  bool ignoreMtime = false;           // --diff leaves entry times out
  std::string sbomPath;               // --sbom: the build's document, or the bundle to view
  SbomFormat sbomFormat = SbomFormat::kSpdx;
  std::string depfilePath;  // --depfile
};

// One option: its names, its value, the modes that take it, its help, how
// it is stored, and what is said when it is given where it does nothing.
struct OptionRow {
  const char* longName;
  char letter;             // its short form, or 0
  bool takesValue;         // getopt's argument
  const char* shownValue;  // what --help shows after it ("TEMPLATE", "A B"), or ""
  ModeSet modes;           // the modes that take it
  bool selectsMode;        // it names the mode (--info): the one of `modes`
  // Its --help text; a line end starts a line in the help column.
  const char* help;
  // Stores the value: empty, or the usage error.
  std::string (*take)(GeneratorOptions& options, const char* value);
  // Given to a mode that does not take it; reported in the order of `rank`.
  const char* misplaced;
  int rank;
  bool groupEnds;  // a blank line follows it in --help
};
