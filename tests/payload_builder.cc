/*
 * Assembles test payloads in memory as fixed-width, NUL-filled fields around a stub and an
 * archive, and makes real zip archives through minizip. The two halves meet only in the caller,
 * which may pass the bytes of a zip as a layout's archive.
 */
#include "tests/payload_builder.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

std::string padded(const std::string& text, size_t size) {
  // Longer text is cut to `size`, with no NUL left at its end.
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
  // A set lengthField changes only the stored number, so it can disagree with the archive's real
  // size.
  uint32_t length = spec.lengthField.value_or(static_cast<uint32_t>(spec.archive.size()));
  // Big-endian: the default 13-byte archive gives 00 00 00 0D.
  out += static_cast<char>(length >> 24);
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
  if (spec.extraTool) out += extraToolMarkerBlock() + padded(*spec.extraTool, 256);
  out += versionMarkerBlock() + padded(spec.version, 8);
  return out + spec.trailing;
}

bool writeZipFile(const std::string& path, const std::vector<ZipEntrySpec>& entries) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) return false;
  bool written = true;
  for (const ZipEntrySpec& e : entries) {
    zip_fileinfo info = {};
    info.tmz_date = e.date;
    // The Unix mode sits in the upper 16 bits: 0100644 becomes 0x81A40000.
    info.external_fa = e.mode << 16;
    // After one failure, `&&` skips minizip for the remaining entries.
    written =
        written &&
        zipOpenNewFileInZip4_64(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                e.method, 6, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                nullptr, 0, (3 << 8) | 20, 0, 0) == ZIP_OK &&
        zipWriteInFileInZip(zip, e.data.data(), static_cast<unsigned>(e.data.size())) == ZIP_OK &&
        zipCloseFileInZip(zip) == ZIP_OK;
  }
  // zipClose comes first so that the handle is released even after a failed entry.
  return zipClose(zip, nullptr) == ZIP_OK && written;
}

std::string zipBytes(const std::vector<ZipEntrySpec>& entries) {
  char path[] = "/tmp/sfx_zip_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  // Only the reserved name is needed; writeZipFile reopens the path itself.
  close(fd);
  std::string bytes;
  if (writeZipFile(path, entries)) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    bytes = all.str();
  }
  unlink(path);
  return bytes;
}
