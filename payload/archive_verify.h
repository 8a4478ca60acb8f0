// A bundle's check of its own archive (--sfx-verify, --sfx-list): every
// entry read as extraction reads it, a signed one's held to its manifest,
// nothing written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "payload/reader.h"
#include "zip/entry_listing.h"

struct ArchiveVerdict {
  uint64_t entries = 0;
  uint64_t bytes = 0;  // unpacked
  int problems = 0;    // each printed with printError
};

// The archive where it lies in the open bundle (`payload` with archiveFd,
// archiveBase and archiveLength set, and a manifest when it has one).
ArchiveVerdict verifyArchive(const PayloadInfo& payload);

// Every entry of that archive; false after the message when its records
// cannot be read.
bool listArchive(const PayloadInfo& payload, std::vector<ListedEntry>& entries);
