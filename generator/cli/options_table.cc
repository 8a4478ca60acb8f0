#include "generator/cli/options_table.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "generator/bundle/stub_identity.h"
#include "payload/stub_note.h"

namespace {

// Takes lowercase digits only, so takeExpectedSha256 lowers the text first.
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
  // An empty text leaves end on its terminator and would pass as 0, hence the first test; "3x"
  // stops at the x. A number too large for long comes back as the largest long, which the upper
  // bound refuses.
  if (*text == '\0' || *end != '\0' || number < low || number > high) return false;
  value = static_cast<int>(number);
  return true;
}

}  // namespace

std::string takeMachine(GeneratorOptions& options, const char* value) {
  options.bundle.machine = canonicalMachine(value);
  if (options.bundle.machine.empty()) {
    return std::string("--arch must be " SFX_MACHINE_LIST ", not '") + value + "'";
  }
  return "";
}

std::string takeLevel(GeneratorOptions& options, const char* value) {
  // The limit is kMaxLevel but the message spells out 12: change both together.
  if (!readNumber(value, 0, kMaxLevel, options.bundle.level)) {
    return std::string("--level must be 0 to 12, not '") + value + "'";
  }
  return "";
}

std::string takeJobs(GeneratorOptions& options, const char* value) {
  if (!readNumber(value, 1, 1024, options.bundle.jobs)) {
    return std::string("--jobs must be 1 to 1024, not '") + value + "'";
  }
  return "";
}

std::string takeStubOptions(GeneratorOptions& options, const char* value) {
  BundleOptions& bundle = options.bundle;
  if (!readStubOptionsList(value, bundle.ownOptionsOnly, bundle.commandOptions)) {
    return std::string(
               "--stub-options takes sfx-only, caller-dir and path=DIR[:DIR...], in that order and "
               "','-separated, not '") +
           value + "'";
  }
  return "";
}

std::string takeSbomFormat(GeneratorOptions& options, const char* value) {
  if (strcmp(value, "spdx") == 0) {
    options.sbomFormat = SbomFormat::kSpdx;
  } else if (strcmp(value, "cyclonedx") == 0) {
    options.sbomFormat = SbomFormat::kCycloneDx;
  } else {
    return std::string("--sbom-format must be spdx or cyclonedx, not '") + value + "'";
  }
  return "";
}

std::string takeTrustedComment(GeneratorOptions& options, const char* value) {
  options.bundle.trustedComment = value;
  for (char ch : options.bundle.trustedComment) {
    // The cast keeps bytes from 0x80 up, as in UTF-8, from turning negative where char is signed
    // and being refused as control characters.
    if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t') {
      return "--trusted-comment must be one line of text";
    }
  }
  return "";
}

std::string takeExpectedSha256(GeneratorOptions& options, const char* value) {
  // The digits, or the line sha256sum writes ("HEX  FILE", "HEX *FILE"):
  // its file name is not compared, the content is.
  std::string text = value;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t blank = text.find_first_of(" \t");
  const bool oneLine = text.find('\n') == std::string::npos;
  options.expectedSha256 = text.substr(0, blank);
  for (char& ch : options.expectedSha256) {
    ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  }
  // A blank after the digits must lead to a name: 64 digits and two blanks alone are refused. A
  // newline still here after one was dropped from the end means more than one line.
  if (!oneLine || !isSha256Hex(options.expectedSha256) ||
      (blank != std::string::npos && text.find_first_not_of(" \t*", blank) == std::string::npos)) {
    return std::string(
               "--expect-sha256 takes 64 hexadecimal digits, or the line sha256sum writes, not '") +
           value + "'";
  }
  return "";
}
