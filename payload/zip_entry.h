// What the stub's extraction and the generator's inspection both read of a
// zip entry through minizip, and the checks an entry must pass before its
// data is trusted: names that are never unpacked, the compression methods
// that are, and a local header that agrees with the central directory.
#pragma once

#include <minizip/unzip.h>

#include <cstdint>
#include <functional>
#include <string>

struct EntryFacts {
  // As minizip reads it, with the sizes from the zip64 extra field where the
  // record holds 0xFFFFFFFF (Debian's minizip leaves them so).
  unz_file_info64 info;
  // The whole stored name, however long, up to a NUL.
  std::string name;
  // minizip checks the CRC-32 only of an entry whose recorded size it read
  // to the end; for one whose record says 0xFFFFFFFF it never does.
  bool crcLeftToUs = false;
};

// Visits the entries as the stub's extraction walks them: as many as the end
// record says, from the first on (minizip's own walk would go on past them).
// `visit` gets each one's index and returns false to stop. UNZ_OK, or the
// error of unzGetGlobalInfo64 or of the step to an entry.
int forEachEntry(unzFile handle, const std::function<bool(uint64_t index)>& visit);

// The current entry's facts. A minizip result: UNZ_OK, or its error.
int readEntryInfo(unzFile handle, EntryFacts& entry);

// Names the extraction passes over: absolute, or with a ".." component.
bool escapesDestination(const std::string& name);

// Only stored (0) and deflated (8) data is unpacked: minizip would hand any
// other method back as raw compressed bytes.
bool methodSupported(unsigned long method);
// "bzip2" for 12 and so on; "unknown" for a number no writer uses.
const char* methodName(unsigned long method);

// The open entry's local header names it as the central directory does (a
// slash and a backslash count as one). The archive is read through `fd`,
// where it begins at offset `base`.
bool localNameAgrees(unzFile handle, int fd, int64_t base, const std::string& name);
