// What an entry's stored name means on the file system: its levels, whether
// it names a folder, whether it would leave the destination, and the path
// it makes. Both programs decide by these, so that --verify, --list and the
// stub read one name alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Both count as a separator of name levels, as the zip writers of both
// systems use them.
inline bool isSeparator(char c) { return c == '/' || c == '\\'; }
// A name that ends in a separator, or is empty, makes a directory, not a
// file (mkdir of an empty name fails, and nothing is made).
inline bool isDirectoryName(const std::string& name) {
  return name.empty() || isSeparator(name.back());
}

// Where the last level of a name begins: after its last separator.
size_t nameTail(const std::string& name);

// Names the extraction passes over: absolute, or with a ".." component.
bool escapesDestination(const std::string& name);

// The path a name makes on the file system: empty and "." levels dropped
// ("./big", "d//big" and "d/./big/" are "big", "d/big" and "d/big"). Two
// entries with one path write one file, and the last one wins.
std::string resolvedEntryPath(const std::string& name);
// A name that is its own path: no empty or "." level, no separator at its
// end. Most names are, and need no resolved copy.
bool isOwnPath(std::string_view name);

// Only stored (0) and deflated (8) data is unpacked: minizip would hand any
// other method back as raw compressed bytes.
bool methodSupported(unsigned long method);
// "bzip2" for 12 and so on; "unknown" for a number no writer uses.
const char* methodName(unsigned long method);
