// minizip file functions over a window of an open file descriptor: offsets
// are relative to `base`, and with a limit the file seems to end `limit`
// bytes after it. The generator writes an archive behind the stub through
// it, and reads the archive inside a bundle exactly as the stub sees its copy.
#pragma once

#include <minizip/ioapi.h>
#include <sys/types.h>

struct FileWindow {
  int fd = -1;
  off_t base = 0;
  off_t limit = -1;    // -1: up to the real end
  off_t position = 0;  // relative to base
  off_t end = 0;       // the furthest byte written, relative to base
  int savedErrno = 0;  // of the last failed read or write
};

zlib_filefunc64_def windowFunctions(FileWindow& window);
