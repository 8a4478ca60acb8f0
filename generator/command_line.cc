/*
 * Reads argv with getopt_long into one GeneratorOptions record. parseCommandLine resets the
 * record, handles help, version and the options that choose a mode itself, and passes the rest to
 * takeOption, which notes the option's bit in given, checks the value and stores it. The first
 * error ends the scan and comes back as text; an empty string means success. Words that are no
 * options become operands, and whether they and the options suit the mode is left to the caller.
 */
#include "generator/command_line.h"

#include <getopt.h>

#include <cctype>
#include <cstdlib>

#include "generator/stub_identity.h"

namespace {

// Long options without a short one.
enum : int {
  // Starts above the character codes, so these values cannot meet a short letter or the ':' and
  // '?' that getopt_long returns for errors.
  kSignLetter = 256,
  kPasswordFileLetter,
  kTrustedCommentLetter,
  kTrustedKeyLetter,
  kSignedDataLetter,
  kAttachLetter,
  kCacheLetter,
  kCacheListLetter,
  kCacheCleanLetter,
  kIgnoreMtimeLetter,
};

// The null in the third column makes getopt_long return the fourth. It also accepts a unique
// beginning of a name, but an exact name wins, so --cache is not confused with --cache-list. 'H'
// is not in the scan string, so --expect-sha256 has no short form. The row of zeros ends the table
// and must stay last.
const option kOptions[] = {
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
    {"sign", required_argument, nullptr, kSignLetter},
    {"key-password-file", required_argument, nullptr, kPasswordFileLetter},
    {"trusted-comment", required_argument, nullptr, kTrustedCommentLetter},
    {"trusted-key", required_argument, nullptr, kTrustedKeyLetter},
    {"signed-data", no_argument, nullptr, kSignedDataLetter},
    {"attach-signature", required_argument, nullptr, kAttachLetter},
    {"cache", no_argument, nullptr, kCacheLetter},
    {"cache-list", no_argument, nullptr, kCacheListLetter},
    {"cache-clean", no_argument, nullptr, kCacheCleanLetter},
    {"ignore-mtime", no_argument, nullptr, kIgnoreMtimeLetter},
    {nullptr, 0, nullptr, 0},
};

// Uppercase is refused here; takeOption lowers the digits before it asks.
bool isSha256Hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A whole number from `low` to `high`, or false.
bool readNumber(const char* text, long low, long high, int& value) {
  char* end = nullptr;
  const long number = strtol(text, &end, 10);
  // end marks where the digits stopped: for "3x" it is at the x and the text is refused. value is
  // written only after these tests, so a refused number leaves the earlier setting.
  if (*text == '\0' || *end != '\0' || number < low || number > high) return false;
  value = static_cast<int>(number);
  return true;
}

// One option and its value into the record: empty, or the usage error.
// Each option's letter and its bit in GeneratorOptions::given.
const struct {
  int letter;
  // Kept apart from the values, so an option counts as given even when its value equals the
  // default. Options that choose a mode have no row.
  unsigned bit;
} kOptionBits[] = {
    {'c', kOptCmd},
    {'d', kOptDir},
    {'z', kOptZip},
    {'e', kOptExtraTool},
    {'s', kOptStub},
    {'a', kOptArch},
    {'l', kOptLevel},
    {'j', kOptJobs},
    {'o', kOptOutput},
    {'J', kOptJson},
    {'H', kOptExpectSha256},
    {kSignLetter, kOptSign},
    {kPasswordFileLetter, kOptKeyPasswordFile},
    {kTrustedCommentLetter, kOptTrustedComment},
    {kTrustedKeyLetter, kOptTrustedKey},
    {kCacheLetter, kOptCache},
    {kIgnoreMtimeLetter, kOptIgnoreMtime},
};

// value is null for options that take no argument, and their cases do not touch it.
std::string takeOption(int c, const char* value, GeneratorOptions& options) {
  BundleOptions& bundle = options.bundle;
  for (const auto& option : kOptionBits) {
    // Set before the value is checked; if it is then refused, the parse ends with the error.
    if (option.letter == c) options.given |= option.bit;
  }
  switch (c) {
    case 'c':
      bundle.commandTemplate = value;
      return "";
    case 'd':
      bundle.directory = value;
      return "";
    case 'z':
      bundle.zipFile = value;
      return "";
    case 'e':
      // Fills the optional, so an empty command still counts as given.
      bundle.extraTool = value;
      return "";
    case 's':
      bundle.stubPath = value;
      return "";
    case 'a':
      // Keeps the canonical name, not the user's spelling; an empty answer means the machine is
      // unknown.
      bundle.machine = canonicalMachine(value);
      if (bundle.machine.empty()) {
        return std::string("--arch must be x86-64 or aarch64, not '") + value + "'";
      }
      return "";
    case 'l':
      if (!readNumber(value, 0, kMaxLevel, bundle.level)) {
        return std::string("--level must be 0 to 12, not '") + value + "'";
      }
      return "";
    case 'j':
      if (!readNumber(value, 1, 1024, bundle.jobs)) {
        return std::string("--jobs must be 1 to 1024, not '") + value + "'";
      }
      return "";
    case 'o':
      bundle.outputPath = value;
      return "";
    case 'J':
      options.form.json = true;
      return "";
    case kSignLetter:
      bundle.secretKey = value;
      return "";
    case kPasswordFileLetter:
      bundle.keyPasswordFile = value;
      return "";
    case kTrustedCommentLetter:
      bundle.trustedComment = value;
      for (char ch : bundle.trustedComment) {
        // Newline (0x0a) is among the bytes refused, tab is let through. Without the cast a byte
        // from 0x80 up would be negative where char is signed, and refused too.
        if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t') {
          return "--trusted-comment must be one line of text";
        }
      }
      return "";
    case kTrustedKeyLetter:
      // Appends, so a repeated option keeps each key.
      options.trustedKeys.push_back(value);
      return "";
    case kCacheLetter:
      bundle.cache = true;
      return "";
    case kIgnoreMtimeLetter:
      options.ignoreMtime = true;
      return "";
    case 'H': {
      // The digits, or the line sha256sum writes ("HEX  FILE", "HEX *FILE"):
      // its file name is not compared, the content is.
      std::string text = value;
      if (!text.empty() && text.back() == '\n') text.pop_back();
      // "HEX  a.run" is cut to HEX here. Without a blank this is npos and substr takes the whole
      // text.
      const size_t blank = text.find_first_of(" \t");
      const bool oneLine = text.find('\n') == std::string::npos;
      options.expectedSha256 = text.substr(0, blank);
      for (char& ch : options.expectedSha256) {
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      }
      // Refuses a second line, a wrong count or kind of digits, and blanks or stars with no name
      // after them.
      if (!oneLine || !isSha256Hex(options.expectedSha256) ||
          (blank != std::string::npos &&
           text.find_first_not_of(" \t*", blank) == std::string::npos)) {
        return std::string(
                   "--expect-sha256 takes 64 hexadecimal digits, or the line sha256sum writes, "
                   "not '") +
               value + "'";
      }
      return "";
    }
  }
  // A letter without a case ends here and counts as accepted, so a new option forgotten above
  // would be ignored in silence.
  return "";
}

GeneratorMode viewMode(int c) {
  switch (c) {
    case 'i':
      return GeneratorMode::kInfo;
    case 'L':
      return GeneratorMode::kList;
    case 't':
      return GeneratorMode::kVerify;
    case kSignedDataLetter:
      return GeneratorMode::kSignedData;
    case kAttachLetter:
      return GeneratorMode::kAttachSignature;
    case kCacheListLetter:
      return GeneratorMode::kCacheList;
    case kCacheCleanLetter:
      return GeneratorMode::kCacheClean;
  }
  // Stands for 'D' and for any letter not listed: a new view needs its case here as well as in
  // parseCommandLine.
  return GeneratorMode::kDiff;
}

}  // namespace

std::string parseCommandLine(int argc, char** argv, GeneratorOptions& options) {
  // Drops the values of an earlier call, or operands and trusted keys would pile up.
  options = {};
  bool viewGiven = false;
  opterr = 0;
  optind = 0;  // a fresh scan, however often this is called
  int c;
  // The leading ':' makes a missing value come back as ':' rather than '?'. getopt_long by default
  // moves operands behind the options, so "b.run --json --list" finds both options and leaves
  // b.run for the end.
  while ((c = getopt_long(argc, argv, ":c:d:z:e:s:a:l:j:o:hViLtDJ", kOptions, nullptr)) != -1) {
    switch (c) {
      // Returns at once: an error after --help goes unseen, while one before it has already ended
      // the parse.
      case 'h':
        options.mode = GeneratorMode::kHelp;
        return "";
      case 'V':
        options.mode = GeneratorMode::kVersion;
        return "";
      case 'i':
      case 'L':
      case 't':
      case 'D':
      case kSignedDataLetter:
      case kAttachLetter:
      case kCacheListLetter:
      case kCacheCleanLetter:
        // A second one is refused even when it repeats the first, as in --info --info.
        if (viewGiven) {
          return "give one of --info, --list, --verify, --diff, --signed-data, "
                 "--attach-signature, --cache-list and --cache-clean";
        }
        viewGiven = true;
        options.mode = viewMode(c);
        // This mode option carries a value, and takeOption is not called for it, so the value is
        // stored here.
        if (c == kAttachLetter) options.signatureFile = optarg;
        break;
      case ':':
        // A value can be missing only when no word follows, so optind is argc and the word before
        // it is the option.
        return std::string("option '") + argv[optind - 1] + "' needs a value";
      case '?':
        return std::string("unknown option '") + argv[optind - 1] + "'";
      default: {
        std::string problem = takeOption(c, optarg, options);
        if (!problem.empty()) return problem;
      }
    }
  }
  for (int i = optind; i < argc; ++i) options.operands.push_back(argv[i]);
  return "";
}
