// Unpacks the archive copy into the extraction directory and leaves the
// process's working directory there. The central directory is read and
// the whole archive planned first (payload/extract_plan.h); each entry is
// then opened by its record, its local header checked against it, and its
// data read by the record's sizes (zip/entry_data.h).
#pragma once

#include <string>

#include "payload/extract_result.h"
#include "payload/reader.h"

// The most an extraction starts for its entries, one per CPU up to these.
// Measured on 15 CPUs (ext4, 2027-01-03): 15 workers against 8 take the
// big corpus's whole run from 67.8 to 58.1 ms, the many-files one's from
// 151.5 to 119.6, the app's alike (83.7, 84.2), and a signed big one from
// 81.7 to 69.4 ms.
inline constexpr int kMaxWalkWorkers = 16;

// Reads the archive through payload.archiveFd (or opens archivePath when
// there is no descriptor) and unpacks it into the destination, which becomes
// the working directory. Only what the rule of zip/entry_rule.h unpacks is
// extracted, and a file entry must give exactly its recorded size and
// CRC-32, its local header naming it as its central record does; folders
// get their entries' times once everything in them is made. A
// large archive is unpacked by several worker processes, with the same
// lines and the same tree as the walk in order gives; `workers` forces
// their number (1: the walk in order), 0 lets the archive's size and the
// CPUs decide. Everything is made through the destination's descriptor
// (`destinationFd` when the caller opened it, else opened here without
// following a link), one level at a time, never through a symbolic link;
// the destination must be the running user's.
ExtractResult extractArchive(const PayloadInfo& payload, const std::string& destination,
                             int workers = 0, int destinationFd = -1);
