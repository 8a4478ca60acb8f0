// Writes payload layouts byte by byte, well-formed or broken, for the reader's tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct LayoutSpec {
  std::string stub = std::string(64, 'S');
  std::string archive = "ARCHIVE-BYTES";
  std::string command = "bin/run.sh %argv%";  // shorter than 256: NUL-padded
  std::optional<uint32_t> lengthField;        // default: archive size
  std::optional<std::string> extraTool;
  std::string version = std::string("2.0", 4);  // the 8-byte field, NUL-padded
  std::string trailing;                         // bytes after the trailer
};

// stub, archive, command section, length, [extra-tool block], trailer, trailing.
std::string buildLayout(const LayoutSpec& spec);

// A 32-byte marker block for the version or extra-tool marker, with `tail`
// written from byte 18 (or 21) on.
std::string versionMarkerBlock(const std::string& tail = std::string(1, '\0'));
std::string extraToolMarkerBlock(const std::string& tail = std::string(1, '\0'));
