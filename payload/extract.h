// Unpacks the archive copy into the extraction directory and leaves the
// process's working directory there. minizip walks the central directory
// and opens each entry, its local header checked against its central
// record; the data is read by the records' sizes (zip/entry_data.h).
#pragma once

#include <string>

#include "payload/reader.h"

enum class ExtractResult {
  kOk = 0,
  kCannotOpen = 1,     // not a readable zip archive
  kEntriesFailed = 2,  // some file entry was not extracted in full
  kCannotEnter = 3,    // the destination is not a directory of ours, or cannot be entered
  kInterrupted = 4,    // a stopping signal arrived (base/signals.h)
  kRefused = 5,        // an entry differs from the signed manifest (after its "-E- " line)
};

// Reads the archive through payload.archiveFd (or opens archivePath when
// there is no descriptor) and unpacks it into the destination, which becomes
// the working directory. Only stored and deflated entries are extracted
// (zip/entry_rule.h), and a file entry must give exactly its recorded size
// and CRC-32, its local header naming it as its central record does. A large archive is unpacked by
// several worker processes, with the same lines and the same tree as the walk in order gives;
// `workers` forces their number (1: the walk in order), 0 lets the archive's size and the CPUs
// decide.
ExtractResult extractArchive(const PayloadInfo& payload, const std::string& destination,
                             int workers = 0);

// Makes a directory and its missing parents, "/" and "\\" both separating
// levels. 0; or -1 for an empty path, or after "couldn't create directory %s"
// (printed, or added to `log`) when a level's parent is missing.
int createDirectoryPath(const std::string& path, std::string* log = nullptr);
