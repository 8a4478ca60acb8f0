/*
 * Opens a bundle in two steps that fill one BundleFile. openBundleFile opens the descriptor and
 * locates the payload; openBundleArchive builds on both and opens the archive through a window on
 * that descriptor. Failed steps close nothing, since the destructor of BundleFile does.
 */
#include "generator/bundle/bundle_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "base/report.h"

int openBundleFile(const std::string& path, BundleFile& bundle, bool nameIt) {
  bundle.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (bundle.fd < 0) {
    printSystemError(errno, "cannot open '%s': ", path.c_str());
    return 1;
  }
  if (locatePayload(bundle.fd, path, bundle.location) != kPayloadOk) {
    if (nameIt) printError("cannot read '%s' as a bundle\n", path.c_str());
    return 1;
  }
  return 0;
}

int openBundleArchive(const std::string& path, BundleFile& bundle) {
  uint64_t available = bundle.location.fileSize - bundle.location.archiveStart;
  // Cut to what the file holds: in a file of 1000 bytes, an archive at 600 with a recorded length
  // of 500 gets 400.
  uint64_t length = std::min<uint64_t>(bundle.location.archiveLength, available);
  bundle.window.fd = bundle.fd;
  bundle.window.base = static_cast<off_t>(bundle.location.archiveStart);
  bundle.window.limit = static_cast<off_t>(length);
  zlib_filefunc64_def functions = windowFunctions(bundle.window);
  bundle.zip = unzOpen2_64(path.c_str(), &functions);
  if (bundle.zip == nullptr) {
    printError("the archive in '%s' cannot be opened as a zip archive\n", path.c_str());
    return 1;
  }
  return 0;
}

ByteRange archiveRange(const PayloadLocation& at) {
  const uint64_t available = at.fileSize - at.archiveStart;
  return {at.archiveStart, std::min<uint64_t>(at.archiveLength, available)};
}
