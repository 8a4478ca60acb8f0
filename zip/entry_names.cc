/*
 * Splits stored names into levels to tell where they lead, and knows compression methods by
 * number. The three walks over levels run while `start <= name.size()`, so that an empty name and
 * the end of "d/" each count as an empty level. Only a slash parts levels there, whereas nameTail
 * takes a backslash too.
 */
#include "zip/entry_names.h"

// "a/b" gives 2, and so does "a/", whose last level is empty.
size_t nameTail(const std::string& name) {
  for (size_t i = name.size(); i > 0; --i) {
    if (isSeparator(name[i - 1])) return i;
  }
  return 0;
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

// Keeps ".." levels and drops a leading slash, so names that escape must be sorted out first. "./"
// gives an empty path.
std::string resolvedEntryPath(const std::string& name) {
  std::string path;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const size_t length = end - start;
    if (length > 0 && name.compare(start, length, ".") != 0) {
      if (!path.empty()) path += '/';
      path.append(name, start, length);
    }
    start = end + 1;
  }
  return path;
}

bool methodSupported(unsigned long method) { return method == 0 || method == 8; }

const char* methodName(unsigned long method) {
  switch (method) {
    case 0:
      return "stored";
    case 1:
      return "shrunk";
    case 6:
      return "imploded";
    case 8:
      return "deflated";
    case 9:
      return "deflate64";
    case 12:
      return "bzip2";
    case 14:
      return "LZMA";
    case 93:
      return "Zstandard";
    case 95:
      return "XZ";
    case 98:
      return "PPMd";
    case 99:
      return "AES encryption";
  }
  return "unknown";
}

bool isOwnPath(std::string_view name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view level = name.substr(start, end - start);
    if (level.empty() || level == ".") return false;
    start = end + 1;
  }
  return true;
}
