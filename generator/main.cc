#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/report.h"
#include "base/user_folders.h"
#include "build_info.h"
#include "cache/tree_cache.h"
#include "generator/cli/command_line.h"
#include "generator/cli/options_table.h"
#include "generator/pack/bundle_writer.h"
#include "generator/pack/depfile.h"
#include "generator/pack/stub_locator.h"
#include "generator/sign/signing.h"
#include "generator/view/bundle_diff.h"
#include "generator/view/bundle_verify.h"
#include "generator/view/bundle_view.h"
#include "generator/view/cache_view.h"
#include "generator/view/sbom.h"
#include "payload/stub_note.h"

namespace {

const char kHelpIntro[] =
    "Builds a self-extracting tool bundle: a copy of sfx_stub followed by a zip\n"
    "archive, the command template that runs it, and an optional extra tool command.\n"
    "\n";

const char kHelpEnd[] =
    "Examples:\n"
    "  qzv_fwsfx_gen --dir hello --cmd 'hello.sh %argv%' -o hello.run\n"
    "  ./hello.run one 'two words'\n"
    "  qzv_fwsfx_gen --verify hello.run\n"
    "A command-line tool, run as if installed (its own -h, -v and -d, the caller's\n"
    "folder, its tree's programs on PATH):\n"
    "  qzv_fwsfx_gen --dir kit --cmd 'node_modules/.bin/prettier %argv%' \\\n"
    "    --stub-options sfx-only,caller-dir,path=bin:node_modules/.bin -o prettier.run\n"
    "  ./prettier.run -c src/app.js\n"
    "\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n"
    "Full documentation: man qzv_fwsfx_gen\n";

// The three macros must be string literals, as the compiler joins them with the texts beside them.
const char kVersion[] = "qzv_fwsfx_gen (qzv-sfx) " SFX_PACKAGE_VERSION
                        "\n"
                        "layout " SFX_LAYOUT_VERSION ", revision " SFX_GIT_REVISION
                        "\n"
                        "Copyright (C) 2026 The qzv-sfx developers.\n"
                        "License: MIT (Expat) <https://spdx.org/licenses/MIT.html>.\n"
                        "This is free software: you are free to change and redistribute it.\n"
                        "There is NO WARRANTY, to the extent permitted by law.\n";

// Output that could not be written is a failure a script must see: 1, or
// `trouble` where 1 means something else (--diff).
int finished(int status, int trouble = 1) {
  // fflush writes what is still buffered and can fail on a full disk; ferror also reports an
  // earlier write that failed.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    // Taken before another call can change errno.
    const int saved = errno;
    printSystemError(saved, "cannot write to standard output: ");
    // Success becomes trouble, and with the default an earlier failure keeps its status. For
    // --diff, 1 means a difference, so it too becomes trouble: the printed differences may be cut
    // short.
    return status == 0 || trouble != 1 ? trouble : status;
  }
  return status;
}

// Declared early because usageError needs it, while its text comes from kModes, which names
// functions that call usageError.
std::string usageText();

// Writes to stderr, so a script reading stdout gets no usage text, and returns 2 so that callers
// can return this call directly.
int usageError(const std::string& problem) {
  printError("%s\n", problem.c_str());
  fputs(usageText().c_str(), stderr);
  fputs("Try 'qzv_fwsfx_gen --help' for more information.\n", stderr);
  return 2;
}

int runHelp(const GeneratorOptions&) {
  fputs(usageText().c_str(), stdout);
  fputs(kHelpIntro, stdout);
  fputs(optionsHelp().c_str(), stdout);
  fputs(kHelpEnd, stdout);
  return finished(0);
}

int runVersion(const GeneratorOptions&) {
  fputs(kVersion, stdout);
  return finished(0);
}

int runMake(const GeneratorOptions& options) {
  if (!(options.given & optionBit("cmd"))) return usageError("--cmd is required");
  const BundleOptions& given = options.bundle;
  if (given.directory.empty() == given.zipFile.empty()) {
    return usageError("give exactly one of --dir and --zip");
  }
  if (given.outputPath.empty()) return usageError("-o OUT is required");
  if ((options.given & (optionBit("key-password-file") | optionBit("trusted-comment"))) &&
      !(options.given & optionBit("sign"))) {
    return usageError("--key-password-file and --trusted-comment go with --sign");
  }
  BundleOptions bundle = given;
  if (bundle.stubPath.empty() && locateStub(bundle.machine, bundle.stubPath) != 0) return 1;
  std::vector<PackEntry> packed;
  const int status = writeBundle(bundle, &packed);
  if (status != 0) return status;
  if (!options.sbomPath.empty() &&
      writeSbom(bundle.outputPath, options.sbomFormat, options.sbomPath) != 0) {
    return 1;
  }
  if (!options.depfilePath.empty() &&
      writeDepfile(options.depfilePath, bundle.outputPath, buildInputs(bundle, packed)) != 0) {
    return 1;
  }
  if (!options.form.json) return 0;
  return finished(printBuildResult(bundle.outputPath));
}

int runSbom(const GeneratorOptions& options) {
  return finished(printSbom(options.operands[0], options.sbomFormat));
}

// checkFit has counted the operands before this runs, so operands[0] exists; the functions below
// that index operands rely on it too.
int runInfo(const GeneratorOptions& options) {
  return finished(printBundleInfo(options.operands[0], options.form));
}

int runList(const GeneratorOptions& options) {
  return finished(listBundle(options.operands[0], options.form));
}

int runVerify(const GeneratorOptions& options) {
  return finished(
      verifyBundle(options.operands[0], options.form, options.expectedSha256, options.trustedKeys));
}

int runSignedData(const GeneratorOptions& options) {
  return finished(printSignedData(options.operands[0]));
}

int runAttachSignature(const GeneratorOptions& options) {
  if (options.bundle.outputPath.empty()) return usageError("-o OUT is required");
  return finished(attachSignature(options.signatureFile, options.operands[0],
                                  options.bundle.outputPath, options.trustedKeys));
}

// The operand is optional for the two cache modes, so it is looked for before it is read. Both
// callers turn an empty folder into a usage error.
std::string cacheFolder(const GeneratorOptions& options) {
  return options.operands.empty() ? defaultCacheFolder() : options.operands[0];
}

int runCacheList(const GeneratorOptions& options) {
  const std::string folder = cacheFolder(options);
  if (folder.empty()) return usageError("give the cache folder: HOME is not set");
  return finished(listCache(folder, options.form));
}

int runCacheClean(const GeneratorOptions& options) {
  const std::string folder = cacheFolder(options);
  if (folder.empty()) return usageError("give the cache folder: HOME is not set");
  return finished(cleanCache(folder));
}

// Passes kDiffTrouble to finished, since 1 already says that the bundles differ.
int runDiff(const GeneratorOptions& options) {
  return finished(
      diffBundles(options.operands[0], options.operands[1], options.form, options.ignoreMtime),
      kDiffTrouble);
}

// Each mode: its operands, what runs it, and its synopsis in the usage
// lines (a line end continues it; empty: it shares the line before).
struct ModeEntry {
  GeneratorMode mode;
  // The most the mode takes, and also the least unless operandOptional is set.
  size_t operands;
  bool operandOptional;  // the one operand may be left out
  // Called after checkFit has passed; returns the exit status.
  int (*run)(const GeneratorOptions&);
  const char* synopsis;
};

const ModeEntry kModes[] = {
    {GeneratorMode::kMake, 0, false, runMake,
     "--cmd TEMPLATE (--dir DIR [--dereference] | --zip FILE)\n"
     "[--extra-tool CMD] [--stub FILE] [--arch MACHINE] [--level N]\n"
     "[--jobs N] [--sign KEY [--key-password-file F] [--trusted-comment T]]\n"
     "[--stub-options LIST] [--cache] [--sbom FILE [--sbom-format F]]\n"
     "[--depfile FILE] [--json] -o OUT"},
    {GeneratorMode::kInfo, 1, false, runInfo, "(--info | --list) [--json] BUNDLE"},
    {GeneratorMode::kList, 1, false, runList, ""},
    {GeneratorMode::kVerify, 1, false, runVerify,
     "--verify [--json] [--expect-sha256 HEX] [--trusted-key PUB]... BUNDLE"},
    {GeneratorMode::kDiff, 2, false, runDiff, "--diff [--json] [--ignore-mtime] BUNDLE_A BUNDLE_B"},
    {GeneratorMode::kSignedData, 1, false, runSignedData, "--signed-data BUNDLE"},
    {GeneratorMode::kAttachSignature, 1, false, runAttachSignature,
     "--attach-signature SIG [--trusted-key PUB]... BUNDLE -o OUT"},
    {GeneratorMode::kCacheList, 1, true, runCacheList, "--cache-list [--json] [DIR]"},
    {GeneratorMode::kCacheClean, 1, true, runCacheClean, "--cache-clean [DIR]"},
    {GeneratorMode::kSbom, 1, false, runSbom, "--sbom BUNDLE [--sbom-format spdx|cyclonedx]"},
    {GeneratorMode::kHelp, 0, false, runHelp, ""},
    {GeneratorMode::kVersion, 0, false, runVersion, ""},
};

std::string usageText() {
  std::string text;
  for (const ModeEntry& mode : kModes) {
    if (*mode.synopsis == '\0') continue;
    // Both beginnings are 21 characters wide, so the program names stand under each other.
    text += text.empty() ? "usage: qzv_fwsfx_gen " : "       qzv_fwsfx_gen ";
    for (const char* c = mode.synopsis; *c != '\0'; ++c) {
      text += *c;
      // 21 blanks put a continued line under the first word after the program name.
      if (*c == '\n') text.append(21, ' ');
    }
    text += '\n';
  }
  return text;
}

// Empty when the operands and options fit the mode, else the usage error.
std::string checkFit(const ModeEntry& mode, const GeneratorOptions& options) {
  const size_t given = options.operands.size();
  // Index mode.operands is the first one too many: for --info a b the mode takes one, so index 1
  // names b.
  if (given > mode.operands) return "unexpected argument '" + options.operands[mode.operands] + "'";
  if (given < mode.operands && !mode.operandOptional) {
    return mode.mode == GeneratorMode::kDiff ? "--diff takes two bundles"
                                             : "give the bundle to look into";
  }
  // --help and --version take whatever stands before them.
  if (mode.mode == GeneratorMode::kHelp || mode.mode == GeneratorMode::kVersion) return "";
  // The mode goes in as a set of one, the form in which the option rows keep their modes.
  return misplacedOption(options.given, modeBit(mode.mode));
}

}  // namespace

int main(int argc, char** argv) {
  setErrorPrefix("qzv_fwsfx_gen: ");
  // Has to come before other libsodium calls. A negative result is failure; 1 only means that the
  // library was started already.
  if (sodium_init() < 0) {
    printError("cannot start libsodium\n");
    return 1;
  }
  GeneratorOptions options;
  std::string problem = parseCommandLine(argc, argv, options);
  if (!problem.empty()) return usageError(problem);
  for (const ModeEntry& mode : kModes) {
    // A mode has one row at most, so the first match decides.
    if (mode.mode != options.mode) continue;
    problem = checkFit(mode, options);
    if (!problem.empty()) return usageError(problem);
    return mode.run(options);
  }
  // Reached only by a mode that has no row in kModes.
  return usageError("no such mode");
}
