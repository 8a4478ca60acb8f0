// Kept apart from the readers so that the compiler cannot fold the reversal of
// the marker constants into forward copies inside the stub.
#include "payload/layout.h"

#include <cstring>

// Never evaluated at compile time over the constant markers.
#if defined(__clang__)
__attribute__((noinline, optnone))
#else
__attribute__((noipa))
#endif
void reverseInPlace(char* chars, int32_t n) {
  int32_t half = n / 2;
  for (int32_t i = 0; i < half; ++i) {
    char c = chars[i];
    chars[i] = chars[n - 1 - i];
    chars[n - 1 - i] = c;
  }
}

namespace layout {

namespace {
MarkerBlock forwardBlock(const char* reversed, int length) {
  MarkerBlock block = {};
  memcpy(block.bytes, reversed, length);
  reverseInPlace(block.bytes, length);
  return block;
}
}  // namespace

std::string versionField(FrontBlock block, bool cacheable, bool ownOptionsOnly) {
  std::string field(kVersionFieldSize, '\0');
  memcpy(field.data(), kLayoutVersion, sizeof kLayoutVersion);
  if (block != FrontBlock::kNone) {
    memcpy(field.data() + kSignedMarkOffset,
           block == FrontBlock::kSigned ? kSignedMark : kManifestMark, sizeof kSignedMark);
  }
  if (cacheable) field[kCacheMarkOffset] = kCacheMark;
  if (ownOptionsOnly) field[kOwnOptionsMarkOffset] = kOwnOptionsMark;
  return field;
}

std::string commandSectionText(const std::string& commandTemplate, const CommandOptions& options) {
  std::string text = commandTemplate;
  if (options == CommandOptions{}) return text;
  text += std::string(1, '\0') + kCommandOptionsTag;
  if (options.callerDir) text += std::string(1, '\0') + kCallerDirWord;
  if (!options.pathDirs.empty()) text += std::string(1, '\0') + kPathWordPrefix + options.pathDirs;
  return text;
}

bool readCommandOptions(const char* field, CommandOptions& options, std::string& unknown) {
  size_t at = strnlen(field, kTextFieldSize) + 1;
  // Without the tag the bytes after the template are no words of ours:
  // other writers of the layout may leave anything there.
  const size_t tag = sizeof kCommandOptionsTag;
  if (at + tag > kTextFieldSize || memcmp(field + at, kCommandOptionsTag, tag) != 0) return true;
  at += tag;
  while (at < kTextFieldSize && field[at] != '\0') {
    const std::string word(field + at, strnlen(field + at, kTextFieldSize - at));
    at += word.size() + 1;
    if (word == kCallerDirWord) {
      options.callerDir = true;
    } else if (word.rfind(kPathWordPrefix, 0) == 0 && word.size() > sizeof kPathWordPrefix - 1) {
      options.pathDirs = word.substr(sizeof kPathWordPrefix - 1);
    } else {
      unknown = word;
      return false;
    }
  }
  return true;
}

MarkerBlock versionMarkerBlock() {
  return forwardBlock(kReversedVersionMarker, kVersionMarkerLength);
}
MarkerBlock extraToolMarkerBlock() {
  return forwardBlock(kReversedExtraToolMarker, kExtraToolMarkerLength);
}

}  // namespace layout
