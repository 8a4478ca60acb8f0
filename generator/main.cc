#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/report.h"
#include "build_info.h"
#include "generator/bundle_diff.h"
#include "generator/bundle_view.h"
#include "generator/bundle_writer.h"
#include "generator/stub_identity.h"
#include "payload/stub_note.h"

namespace {

const char kUsage[] =
    "usage: qzv_fwsfx_gen --cmd TEMPLATE (--dir DIR | --zip FILE) [--extra-tool CMD]\n"
    "                     [--stub FILE] [--arch MACHINE] [--level N] [--jobs N]\n"
    "                     -o OUT\n"
    "       qzv_fwsfx_gen (--info | --list) [--json] BUNDLE\n"
    "       qzv_fwsfx_gen --verify [--json] [--expect-sha256 HEX] BUNDLE\n"
    "       qzv_fwsfx_gen --diff [--json] BUNDLE_A BUNDLE_B\n";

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
    "  -l, --level N          deflate level 1-12 for --dir (default 9; 0 stores)\n"
    "  -j, --jobs N           compress on N threads (default: one per CPU)\n"
    "  -o, --output OUT       bundle to write (replaced only when complete)\n"
    "\n"
    "  -i, --info BUNDLE      layout, offsets, sizes, commands, SHA-256 hashes and the\n"
    "                         stub's identity as key: value lines\n"
    "  -L, --list BUNDLE      the archive's entries: mode, size, date, name\n"
    "  -t, --verify BUNDLE    check the trailer, the length field and every CRC-32\n"
    "      --expect-sha256 HEX  with --verify: the file's SHA-256 must be HEX\n"
    "  -D, --diff A B         compare two bundles' stubs, commands and entries;\n"
    "                         exit 0 when the same, 1 when they differ, 2 on trouble\n"
    "  -J, --json             --info, --list, --verify and --diff print one JSON document\n"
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

bool isSha256Hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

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

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {
      {"cmd", required_argument, nullptr, 'c'},
      {"dir", required_argument, nullptr, 'd'},
      {"zip", required_argument, nullptr, 'z'},
      {"extra-tool", required_argument, nullptr, 'e'},
      {"stub", required_argument, nullptr, 's'},
      {"arch", required_argument, nullptr, 'a'},
      {"level", required_argument, nullptr, 'l'},
      {"jobs", required_argument, nullptr, 'j'},
      {"output", required_argument, nullptr, 'o'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"info", no_argument, nullptr, 'i'},
      {"list", no_argument, nullptr, 'L'},
      {"verify", no_argument, nullptr, 't'},
      {"diff", no_argument, nullptr, 'D'},
      {"json", no_argument, nullptr, 'J'},
      {"expect-sha256", required_argument, nullptr, 'H'},
      {nullptr, 0, nullptr, 0},
  };
  setErrorPrefix("qzv_fwsfx_gen: ");
  BundleOptions options;
  bool haveCommand = false;
  char view = 0;  // 'i', 'L', 't' or 'D'
  OutputForm form;
  std::string expectedSha256;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":c:d:z:e:s:a:l:j:o:hViLtDJ", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'c':
        options.commandTemplate = optarg;
        haveCommand = true;
        break;
      case 'd':
        options.directory = optarg;
        break;
      case 'z':
        options.zipFile = optarg;
        break;
      case 'e':
        options.extraTool = optarg;
        break;
      case 's':
        options.stubPath = optarg;
        break;
      case 'a':
        options.machine = canonicalMachine(optarg);
        if (options.machine.empty()) {
          return usageError(std::string("--arch must be x86-64 or aarch64, not '") + optarg + "'");
        }
        break;
      case 'l': {
        char* end = nullptr;
        long level = strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || level < 0 || level > kMaxLevel) {
          return usageError(std::string("--level must be 0 to 12, not '") + optarg + "'");
        }
        options.level = static_cast<int>(level);
        break;
      }
      case 'j': {
        char* end = nullptr;
        long jobs = strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || jobs < 1 || jobs > 1024) {
          return usageError(std::string("--jobs must be 1 to 1024, not '") + optarg + "'");
        }
        options.jobs = static_cast<int>(jobs);
        break;
      }
      case 'o':
        options.outputPath = optarg;
        break;
      case 'h':
        fputs(kUsage, stdout);
        fputs(kHelp, stdout);
        return finished(0);
      case 'V':
        fputs(kVersion, stdout);
        return finished(0);
      case 'i':
      case 'L':
      case 't':
      case 'D':
        if (view != 0) return usageError("give one of --info, --list, --verify and --diff");
        view = static_cast<char>(c);
        break;
      case 'J':
        form.json = true;
        break;
      case 'H':
        expectedSha256 = optarg;
        for (char& ch : expectedSha256)
          ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        if (!isSha256Hex(expectedSha256)) {
          return usageError(std::string("--expect-sha256 takes 64 hexadecimal digits, not '") +
                            optarg + "'");
        }
        break;
      case ':': {
        return usageError(std::string("option '") + argv[optind - 1] + "' needs a value");
      }
      default: {
        return usageError(std::string("unknown option '") + argv[optind - 1] + "'");
      }
    }
  }
  // The bundles that the views take, after the options or among them.
  const int wanted = view == 0 ? 0 : view == 'D' ? 2 : 1;
  if (argc - optind > wanted) {
    return usageError(std::string("unexpected argument '") + argv[optind + wanted] + "'");
  }
  if (argc - optind < wanted) {
    return usageError(view == 'D' ? "--diff takes two bundles" : "give the bundle to look into");
  }
  const std::string viewed = wanted > 0 ? argv[optind] : "";
  const std::string second = wanted > 1 ? argv[optind + 1] : "";
  if (!expectedSha256.empty() && view != 't') {
    return usageError("--expect-sha256 goes with --verify");
  }
  if (view != 0) {
    if (haveCommand || !options.directory.empty() || !options.zipFile.empty() ||
        !options.outputPath.empty() || options.extraTool || !options.stubPath.empty() ||
        !options.machine.empty()) {
      return usageError("--info, --list, --verify and --diff take only bundles");
    }
    switch (view) {
      case 'i':
        return finished(printBundleInfo(viewed, form));
      case 'L':
        return finished(listBundle(viewed, form));
      case 't':
        return finished(verifyBundle(viewed, form, expectedSha256));
      default:
        return finished(diffBundles(viewed, second, form), kDiffTrouble);
    }
  }
  if (form.json) return usageError("--json goes with --info, --list, --verify and --diff");
  if (!haveCommand) return usageError("--cmd is required");
  if (options.directory.empty() == options.zipFile.empty()) {
    return usageError("give exactly one of --dir and --zip");
  }
  if (options.outputPath.empty()) return usageError("-o OUT is required");
  if (options.stubPath.empty()) {
    if (options.machine.empty()) options.machine = hostMachine();
    options.stubPath = defaultStubPath(options.machine);
    if (options.stubPath.empty()) {
      std::string places;
      for (const std::string& place : stubCandidates(options.machine)) places += "\n  " + place;
      printError("no stub for %s found; give --stub FILE. Looked at:%s\n", options.machine.c_str(),
                 places.c_str());
      return 1;
    }
  }
  return writeBundle(options);
}
