// Unpacks the archive copy into the extraction directory through minizip and
// leaves the process's working directory there.
#pragma once

#include <string>

#include "payload/reader.h"

enum class ExtractResult {
  kOk = 0,
  kCannotOpen = 1,     // not a readable zip archive
  kEntriesFailed = 2,  // some file entry was not extracted in full
  kCannotEnter = 3,    // the destination could not be entered
};

ExtractResult extractArchive(const PayloadInfo& payload, const std::string& destination);

// Makes a directory and its missing parents, "/" and "\" both separating
// levels. 0; or -1 for an empty path, or after "couldn't create directory %s"
// when a level's parent is missing.
int createDirectoryPath(const std::string& path);
