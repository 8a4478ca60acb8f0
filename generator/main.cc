#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/report.h"
#include "build_info.h"
#include "generator/bundle_inspect.h"
#include "generator/bundle_writer.h"

namespace {

const char kUsage[] =
    "usage: qzv_fwsfx_gen --cmd TEMPLATE (--dir DIR | --zip FILE) [--extra-tool CMD]\n"
    "                     [--stub FILE] [--level N] [--jobs N] -o OUT\n"
    "       qzv_fwsfx_gen (--info | --list | --verify) BUNDLE\n";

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
    "  -s, --stub FILE        stub to copy (default: sfx_stub beside this program)\n"
    "  -l, --level N          deflate level 1-12 for --dir (default 9; 0 stores)\n"
    "  -j, --jobs N           compress on N threads (default: one per CPU)\n"
    "  -o, --output OUT       bundle to write (replaced only when complete)\n"
    "\n"
    "  -i, --info BUNDLE      layout, offsets, sizes and commands as key: value lines\n"
    "  -L, --list BUNDLE      the archive's entries: mode, size, date, name\n"
    "  -t, --verify BUNDLE    check the trailer, the length field and every CRC-32\n"
    "\n"
    "  -h, --help             show this text\n"
    "  -V, --version          show the version\n"
    "\n"
    "Example:\n"
    "  qzv_fwsfx_gen --dir hello --cmd 'hello.sh %argv%' -o hello.run\n"
    "  ./hello.run one 'two words'\n"
    "  qzv_fwsfx_gen --verify hello.run\n"
    "\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";

int usageError(const std::string& problem) {
  printError("%s\n", problem.c_str());
  fputs(kUsage, stderr);
  fputs("Try 'qzv_fwsfx_gen --help' for more information.\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {
      {"cmd", required_argument, nullptr, 'c'},    {"dir", required_argument, nullptr, 'd'},
      {"zip", required_argument, nullptr, 'z'},    {"extra-tool", required_argument, nullptr, 'e'},
      {"stub", required_argument, nullptr, 's'},   {"level", required_argument, nullptr, 'l'},
      {"jobs", required_argument, nullptr, 'j'},   {"output", required_argument, nullptr, 'o'},
      {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, 'V'},
      {"info", required_argument, nullptr, 'i'},   {"list", required_argument, nullptr, 'L'},
      {"verify", required_argument, nullptr, 't'}, {nullptr, 0, nullptr, 0},
  };
  setErrorPrefix("qzv_fwsfx_gen: ");
  BundleOptions options;
  bool haveCommand = false;
  int (*inspect)(const std::string&) = nullptr;
  std::string inspected;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":c:d:z:e:s:l:j:o:hVi:L:t:", kOptions, nullptr)) != -1) {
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
        return 0;
      case 'V':
        printf("qzv_fwsfx_gen %s (layout 2.0, revision %s)\n", SFX_PACKAGE_VERSION,
               SFX_GIT_REVISION);
        return 0;
      case 'i':
      case 'L':
      case 't':
        if (inspect != nullptr) return usageError("give one of --info, --list and --verify");
        inspect = c == 'i' ? printBundleInfo : c == 'L' ? listBundle : verifyBundle;
        inspected = optarg;
        break;
      case ':': {
        return usageError(std::string("option '") + argv[optind - 1] + "' needs a value");
      }
      default: {
        return usageError(std::string("unknown option '") + argv[optind - 1] + "'");
      }
    }
  }
  if (optind < argc) {
    return usageError(std::string("unexpected argument '") + argv[optind] + "'");
  }
  if (inspect != nullptr) {
    if (haveCommand || !options.directory.empty() || !options.zipFile.empty() ||
        !options.outputPath.empty()) {
      return usageError("--info, --list and --verify take only the bundle");
    }
    return inspect(inspected);
  }
  if (!haveCommand) return usageError("--cmd is required");
  if (options.directory.empty() == options.zipFile.empty()) {
    return usageError("give exactly one of --dir and --zip");
  }
  if (options.outputPath.empty()) return usageError("-o OUT is required");
  if (options.stubPath.empty()) options.stubPath = defaultStubPath();
  return writeBundle(options);
}
