/*
 * Opens a bundle in two steps that share one BundleFile: openBundleFile sets the descriptor and
 * the payload's location, and openBundleArchive needs both to find the zip directory. Both return
 * 1 on failure, and the descriptor is left to the BundleFile's destructor.
 */
#include "generator/bundle/bundle_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "base/report.h"
#include "zip/central_directory.h"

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
  bundle.archive = archiveRange(bundle.location);
  CentralDirectory directory;
  bundle.archiveFound = findCentralDirectory(bundle.fd, static_cast<int64_t>(bundle.archive.offset),
                                             bundle.archive.length, directory);
  if (!bundle.archiveFound) {
    printError("the archive in '%s' cannot be opened as a zip archive\n", path.c_str());
    return 1;
  }
  return 0;
}

ByteRange archiveRange(const PayloadLocation& at) {
  const uint64_t available = at.fileSize - at.archiveStart;
  // With a fileSize of 1000, an archiveStart of 400 and an archiveLength of 900, the length is cut
  // to 600.
  return {at.archiveStart, std::min<uint64_t>(at.archiveLength, available)};
}
