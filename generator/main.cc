#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/report.h"
#include "build_info.h"
#include "generator/bundle_diff.h"
#include "generator/bundle_signing.h"
#include "generator/bundle_view.h"
#include "generator/bundle_writer.h"
#include "generator/cache_view.h"
#include "generator/command_line.h"
#include "generator/stub_locator.h"
#include "payload/stub_note.h"
#include "workdir/tree_cache.h"

namespace {

const char kUsage[] =
    "usage: qzv_fwsfx_gen --cmd TEMPLATE (--dir DIR | --zip FILE) [--extra-tool CMD]\n"
    "                     [--stub FILE] [--arch MACHINE] [--level N] [--jobs N]\n"
    "                     [--sign KEY [--key-password-file F] [--trusted-comment T]]\n"
    "                     [--cache] [--json] -o OUT\n"
    "       qzv_fwsfx_gen (--info | --list) [--json] BUNDLE\n"
    "       qzv_fwsfx_gen --verify [--json] [--expect-sha256 HEX] [--trusted-key PUB]... BUNDLE\n"
    "       qzv_fwsfx_gen --diff [--json] [--ignore-mtime] BUNDLE_A BUNDLE_B\n"
    "       qzv_fwsfx_gen --signed-data BUNDLE\n"
    "       qzv_fwsfx_gen --attach-signature SIG [--trusted-key PUB]... BUNDLE -o OUT\n"
    "       qzv_fwsfx_gen --cache-list [--json] [DIR]\n"
    "       qzv_fwsfx_gen --cache-clean [DIR]\n";

const char kHelp[] =
    "Builds a self-extracting tool bundle: a copy of sfx_stub followed by a zip\n"
    "archive, the command template that runs it, and an optional extra tool command.\n"
    "\n"
    "  -c, --cmd TEMPLATE     command to run, relative to the unpacked files (at most\n"
    "                         256 bytes); may use %argv%, %current-dir%, %ca-bundle.crt%\n"
    "  -d, --dir DIR          pack the contents of DIR\n"
    "  -z, --zip FILE         take the zip archive FILE byte for byte\n"
    "  -e, --extra-tool CMD   run CMD after a successful command (at most 256 bytes);\n"
    "                         may use %device%\n"
    "  -s, --stub FILE        stub to copy: a static Linux executable for x86-64 or\n"
    "                         aarch64 (default: the one for --arch beside this program,\n"
    "                         else in ../lib/qzv-sfx from there, or /usr/lib/qzv-sfx)\n"
    "  -a, --arch MACHINE     make the bundle for x86-64 or aarch64 (default: this\n"
    "                         machine's)\n"
    "  -l, --level N          deflate level 1-12 for --dir, 0 stores (default: 8 for\n"
    "                         files below 256 KiB, 7 for larger ones)\n"
    "  -j, --jobs N           compress on N threads (default: one per CPU)\n"
    "  -o, --output OUT       bundle to write (replaced only when complete)\n"
    "      --sign KEY         sign the bundle with the minisign secret key KEY\n"
    "      --key-password-file F  KEY's password is F's first line (default: asked\n"
    "                         at the terminal when KEY is encrypted)\n"
    "      --trusted-comment T  the signature's trusted comment (default:\n"
    "                         timestamp, file name)\n"
    "      --cache            let later runs reuse the unpacked tree (only for tools\n"
    "                         that leave their own files alone)\n"
    "\n"
    "  -i, --info BUNDLE      layout, offsets, sizes, commands, SHA-256 hashes and the\n"
    "                         stub's identity as key: value lines\n"
    "  -L, --list BUNDLE      the archive's entries: mode, size, date, name\n"
    "  -t, --verify BUNDLE    check the trailer, the length field and every CRC-32,\n"
    "                         and a signed bundle's every hash against its manifest\n"
    "      --expect-sha256 HEX  with --verify: the file's SHA-256 must be HEX\n"
    "  -D, --diff A B         compare two bundles' stubs, commands and entries;\n"
    "                         exit 0 when the same, 1 when they differ, 2 on trouble\n"
    "      --ignore-mtime     with --diff: changes of entry times alone are no difference\n"
    "  -J, --json             --info, --list, --verify and --diff print one JSON document;\n"
    "                         a build prints what it made (path, size, hashes, entries)\n"
    "      --trusted-key PUB  with --verify and --attach-signature: the minisign public\n"
    "                         key PUB must have signed it (repeatable: one of them)\n"
    "      --signed-data BUNDLE  print the bytes a signature of BUNDLE covers, for\n"
    "                         minisign -S\n"
    "      --attach-signature SIG BUNDLE  write BUNDLE signed by the minisign\n"
    "                         signature SIG to -o OUT\n"
    "      --cache-list [DIR]  the unpacked trees that runs reuse, in DIR (default:\n"
    "                         /var/cache/qzv-sfx for root, else ~/.cache/qzv-sfx)\n"
    "      --cache-clean [DIR]  remove every tree of DIR that no run is using\n"
    "\n"
    "  -h, --help             show this text\n"
    "  -V, --version          show the version\n"
    "\n"
    "Example:\n"
    "  qzv_fwsfx_gen --dir hello --cmd 'hello.sh %argv%' -o hello.run\n"
    "  ./hello.run one 'two words'\n"
    "  qzv_fwsfx_gen --verify hello.run\n"
    "\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n"
    "Full documentation: man qzv_fwsfx_gen\n";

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
  if (fflush(stdout) != 0 || ferror(stdout)) {
    const int saved = errno;
    printSystemError(saved, "cannot write to standard output: ");
    return status == 0 || trouble != 1 ? trouble : status;
  }
  return status;
}

int usageError(const std::string& problem) {
  printError("%s\n", problem.c_str());
  fputs(kUsage, stderr);
  fputs("Try 'qzv_fwsfx_gen --help' for more information.\n", stderr);
  return 2;
}

int runHelp(const GeneratorOptions&) {
  fputs(kUsage, stdout);
  fputs(kHelp, stdout);
  return finished(0);
}

int runVersion(const GeneratorOptions&) {
  fputs(kVersion, stdout);
  return finished(0);
}

int runMake(const GeneratorOptions& options) {
  if (!(options.given & kOptCmd)) return usageError("--cmd is required");
  const BundleOptions& given = options.bundle;
  if (given.directory.empty() == given.zipFile.empty()) {
    return usageError("give exactly one of --dir and --zip");
  }
  if (given.outputPath.empty()) return usageError("-o OUT is required");
  if ((options.given & (kOptKeyPasswordFile | kOptTrustedComment)) && !(options.given & kOptSign)) {
    return usageError("--key-password-file and --trusted-comment go with --sign");
  }
  BundleOptions bundle = given;
  if (bundle.stubPath.empty() && locateStub(bundle.machine, bundle.stubPath) != 0) return 1;
  const int status = writeBundle(bundle);
  if (status != 0 || !options.form.json) return status;
  return finished(printBuildResult(bundle.outputPath));
}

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

int runDiff(const GeneratorOptions& options) {
  return finished(
      diffBundles(options.operands[0], options.operands[1], options.form, options.ignoreMtime),
      kDiffTrouble);
}

// What each mode takes: its bundles and its options, and what runs it.
struct ModeEntry {
  GeneratorMode mode;
  size_t bundles;
  unsigned accepts;  // OptionBit
  int (*run)(const GeneratorOptions&);
  bool operandOptional;  // the one operand may be left out
};

const ModeEntry kModes[] = {
    {GeneratorMode::kMake, 0, kMakeOptions | kOptJson, runMake, false},
    {GeneratorMode::kInfo, 1, kOptJson, runInfo, false},
    {GeneratorMode::kList, 1, kOptJson, runList, false},
    {GeneratorMode::kVerify, 1, kOptJson | kOptExpectSha256 | kOptTrustedKey, runVerify, false},
    {GeneratorMode::kDiff, 2, kOptJson | kOptIgnoreMtime, runDiff, false},
    {GeneratorMode::kSignedData, 1, 0, runSignedData, false},
    {GeneratorMode::kAttachSignature, 1, kOptOutput | kOptTrustedKey, runAttachSignature, false},
    {GeneratorMode::kCacheList, 1, kOptJson, runCacheList, true},
    {GeneratorMode::kCacheClean, 1, 0, runCacheClean, true},
    {GeneratorMode::kHelp, 0, ~0u, runHelp, false},
    {GeneratorMode::kVersion, 0, ~0u, runVersion, false},
};

// Options given where they do nothing, each kind with its own word on
// where it belongs, in the order they are checked.
const struct {
  unsigned options;
  const char* problem;
} kMisplaced[] = {
    {kOptExpectSha256, "--expect-sha256 goes with --verify"},
    {kOptIgnoreMtime, "--ignore-mtime goes with --diff"},
    {kOptTrustedKey, "--trusted-key goes with --verify and --attach-signature"},
    {kOptKeyPasswordFile | kOptTrustedComment,
     "--key-password-file and --trusted-comment go with --sign"},
    {kMakeOptions, "--info, --list, --verify and --diff take only bundles"},
    {kOptJson,
     "--json goes with making a bundle, --info, --list, --verify, --diff and --cache-list"},
};

// Empty when the bundles and options fit the mode, else the usage error.
std::string checkFit(const ModeEntry& mode, const GeneratorOptions& options) {
  const size_t given = options.operands.size();
  if (given > mode.bundles) return "unexpected argument '" + options.operands[mode.bundles] + "'";
  if (given < mode.bundles && !mode.operandOptional) {
    return mode.mode == GeneratorMode::kDiff ? "--diff takes two bundles"
                                             : "give the bundle to look into";
  }
  for (const auto& misplaced : kMisplaced) {
    if (options.given & misplaced.options & ~mode.accepts) return misplaced.problem;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  setErrorPrefix("qzv_fwsfx_gen: ");
  if (sodium_init() < 0) {
    printError("cannot start libsodium\n");
    return 1;
  }
  GeneratorOptions options;
  std::string problem = parseCommandLine(argc, argv, options);
  if (!problem.empty()) return usageError(problem);
  for (const ModeEntry& mode : kModes) {
    if (mode.mode != options.mode) continue;
    problem = checkFit(mode, options);
    if (!problem.empty()) return usageError(problem);
    return mode.run(options);
  }
  return usageError("no such mode");
}
