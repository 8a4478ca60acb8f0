#include "tests/payload_builder.h"

namespace {

std::string padded(const std::string& text, size_t size) {
  std::string field = text.substr(0, size);
  field.resize(size, '\0');
  return field;
}

}  // namespace

// Spelled out here rather than taken from the stub's layout code, so a fault
// there cannot hide in both.
std::string versionMarkerBlock(const std::string& tail) {
  return padded("QZV_SFX_LAYOUT_VER" + tail, 32);
}

std::string extraToolMarkerBlock(const std::string& tail) {
  return padded("QZV_SFX_EXTRATOOL_CMD" + tail, 32);
}

std::string buildLayout(const LayoutSpec& spec) {
  std::string out = spec.stub + spec.archive + padded(spec.command, 256);
  uint32_t length = spec.lengthField.value_or(static_cast<uint32_t>(spec.archive.size()));
  out += static_cast<char>(length >> 24);
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
  if (spec.extraTool) out += extraToolMarkerBlock() + padded(*spec.extraTool, 256);
  out += versionMarkerBlock() + padded(spec.version, 8);
  return out + spec.trailing;
}
