// A bundle opened for reading, its payload located as the stub locates it,
// and its archive found in exactly the bytes the stub copies.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>

#include "generator/bundle/digest.h"
#include "payload/reader.h"

// What the generator reads a bundle or an input file through at a time.
inline constexpr size_t kCopyBufferSize = 1024 * 1024;

struct BundleFile {
  int fd = -1;
  PayloadLocation location;
  // The archive's window of the file, once openBundleArchive found it.
  ByteRange archive;
  bool archiveFound = false;

  BundleFile() = default;
  BundleFile(const BundleFile&) = delete;
  BundleFile& operator=(const BundleFile&) = delete;
  ~BundleFile() {
    if (fd >= 0) close(fd);
  }
};

// Messages for a file that is no bundle are the stub's own. `nameIt` adds a
// line that names the file, for views that print no report. 0, or 1.
int openBundleFile(const std::string& path, BundleFile& bundle, bool nameIt = true);
// Finds the archive's end records in its window: 0, or 1 after its message.
int openBundleArchive(const std::string& path, BundleFile& bundle);

// The bytes of the archive window that the file holds.
ByteRange archiveRange(const PayloadLocation& at);
