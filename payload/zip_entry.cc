#include "payload/zip_entry.h"

namespace {
constexpr size_t kNameBufferSize = 256;
}  // namespace

int readEntryInfo(unzFile handle, unz_file_info64& info, std::string& name) {
  char shortName[kNameBufferSize] = {};
  info = {};
  int result =
      unzGetCurrentFileInfo64(handle, &info, shortName, sizeof shortName, nullptr, 0, nullptr, 0);
  if (result != UNZ_OK) return result;
  if (info.size_filename < sizeof shortName) {
    name = shortName;
    return UNZ_OK;
  }
  // Zip allows names of up to 65535 bytes: read them whole, never cut.
  std::string longName(info.size_filename + 1, '\0');
  result = unzGetCurrentFileInfo64(handle, &info, longName.data(), longName.size(), nullptr, 0,
                                   nullptr, 0);
  if (result != UNZ_OK) return result;
  name.assign(longName.c_str());
  return UNZ_OK;
}

bool escapesDestination(const std::string& name) {
  if (!name.empty() && name[0] == '/') return true;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}
