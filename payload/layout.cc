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

MarkerBlock versionMarkerBlock() {
  return forwardBlock(kReversedVersionMarker, kVersionMarkerLength);
}
MarkerBlock extraToolMarkerBlock() {
  return forwardBlock(kReversedExtraToolMarker, kExtraToolMarkerLength);
}

}  // namespace layout
