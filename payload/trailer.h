// Finds and checks the payload at the end of the program's own file and
// copies the archive out to workRoot + "/archive.zip".
#pragma once

#include <cstdint>
#include <string>

#include "payload/layout.h"

struct PayloadInfo {
  bool archiveWritten = false;
  std::string archivePath;
  std::string commandTemplate;
};

void clearArchiveWritten(PayloadInfo& payload);

// Searches backward from startPosition for the version trailer in the open
// file `fd`. On success trailingCount holds the bytes after the trailer.
bool findVersionTrailer(uint64_t startPosition, int fd, uint64_t& trailingCount,
                        const std::string& pathForMessages);

// Probes blockOffset for the extra-tool block; a found command is appended to
// extraToolCommands and extraBlockSize becomes 288.
bool readExtraToolBlock(int64_t blockOffset, int fd, const std::string& pathForMessages,
                        int32_t& extraBlockSize);

// 0, or -2, -3, -4, -5 after its message on standard error.
int readPayload(const std::string& selfPath, const std::string& workRoot, PayloadInfo& payload);

// Where the fields of a found payload lie; the generator's inspection shares it.
struct PayloadLocation {
  uint64_t fileSize = 0;
  uint64_t trailingCount = 0;
  int32_t extraBlockSize = 0;
  int64_t commandOffset = 0;
  uint32_t archiveLength = 0;
  uint32_t archiveStart = 0;
  std::string commandTemplate;
};

// Steps of readPayload up to the archive start, on an open file. Same
// messages and results as readPayload.
int locatePayload(int fd, const std::string& selfPath, PayloadLocation& location);
