// Unpacks the archive copy into the extraction directory through minizip and
// leaves the process's working directory there.
#pragma once

#include <minizip/unzip.h>

#include <string>

#include "payload/trailer.h"

enum ExtractResult {
  kExtractOk = 0,
  kExtractCannotOpen = 1,     // not a readable zip archive
  kExtractEntriesFailed = 2,  // some file entry was not extracted in full
  kExtractCannotEnter = 3,    // the destination could not be entered
};

int extractArchive(const PayloadInfo& payload, const std::string& destination);

// kExtractOk, or kExtractEntriesFailed.
int extractAllEntries(unzFile handle);
// 0 lets the walk go on; otherwise a minizip or zlib code, -104 or -1.
// entryFailed is set when a file entry was not extracted in full.
int extractCurrentEntry(unzFile handle, bool& entryFailed);

// The current entry's info and its whole stored name, however long.
int readEntryInfo(unzFile handle, unz_file_info64& info, std::string& name);

// Names the extraction passes over: absolute, or with a ".." component.
bool escapesDestination(const std::string& name);

int createDirectoryPath(const std::string& path);
int createDirectory(const std::string& path);
void applyEntryTime(const std::string& path, const tm_unz& date);
