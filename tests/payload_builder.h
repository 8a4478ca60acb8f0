// Writes payload layouts byte by byte, well-formed or broken, for the reader's
// tests, and zip archives entry by entry, with any names, modes and data.
#pragma once

#include <minizip/zip.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// One entry of a hand-made archive: its Unix mode word (0120777 makes a
// symbolic link whose target is `data`), time and method.
struct ZipEntrySpec {
  std::string name;
  std::string data;
  unsigned long mode = 0100644;
  tm_zip date = {8, 22, 13, 17, 4, 2020};
  int method = Z_DEFLATED;
};
// The archive of `entries` in order, as minizip writes them; false when it
// cannot be written.
bool writeZipFile(const std::string& path, const std::vector<ZipEntrySpec>& entries);
// The same archive, its bytes.
std::string zipBytes(const std::vector<ZipEntrySpec>& entries);
