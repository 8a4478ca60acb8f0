// The generator's command line, read into one record: what to do, with
// which options and bundles. A usage error comes back as its text, for the
// caller to print with the usage lines.
#pragma once

#include <string>
#include <vector>

#include "generator/bundle_view.h"
#include "generator/bundle_writer.h"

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
  kHelp,
  kVersion
};

// Each option that was given, as a bit of GeneratorOptions::given.
enum OptionBit : unsigned {
  kOptCmd = 1u << 0,
  kOptDir = 1u << 1,
  kOptZip = 1u << 2,
  kOptExtraTool = 1u << 3,
  kOptStub = 1u << 4,
  kOptArch = 1u << 5,
  kOptLevel = 1u << 6,
  kOptJobs = 1u << 7,
  kOptOutput = 1u << 8,
  kOptJson = 1u << 9,
  kOptExpectSha256 = 1u << 10,
  kOptSign = 1u << 11,
  kOptKeyPasswordFile = 1u << 12,
  kOptTrustedComment = 1u << 13,
  kOptTrustedKey = 1u << 14,
  kOptCache = 1u << 15,
  kOptIgnoreMtime = 1u << 16,
};
// The options that shape a bundle being made.
inline constexpr unsigned kMakeOptions = kOptCmd | kOptDir | kOptZip | kOptExtraTool | kOptStub |
                                         kOptArch | kOptLevel | kOptJobs | kOptOutput | kOptSign |
                                         kOptKeyPasswordFile | kOptTrustedComment | kOptCache;

struct GeneratorOptions {
  GeneratorMode mode = GeneratorMode::kMake;
  unsigned given = 0;  // OptionBit
  BundleOptions bundle;
  OutputForm form;
  std::string expectedSha256;  // lowercase
  std::string signatureFile;   // --attach-signature
  std::vector<std::string> trustedKeys;
  std::vector<std::string> operands;  // the bundles a view takes; the cache folder
  bool ignoreMtime = false;           // --diff leaves entry times out
};

// Reads argv. Empty, or the usage error's text. --help and --version end
// the reading where they stand, as they always did.
std::string parseCommandLine(int argc, char** argv, GeneratorOptions& options);
