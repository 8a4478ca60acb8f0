// minizip file functions over a window of an open file descriptor, read with
// pread: offsets are relative to `base`, and with a limit the file seems to
// end `limit` bytes after it. Each handle has its own window, so handles over
// one descriptor do not disturb each other. The generator writes an archive
// behind the stub through it.
#pragma once

#include <minizip/ioapi.h>
#include <sys/types.h>

#include <cstddef>

struct FileWindow {
  int fd = -1;
  off_t base = 0;
  off_t limit = -1;    // -1: up to the real end
  off_t position = 0;  // relative to base
  off_t end = 0;       // the furthest byte written, relative to base
  int savedErrno = 0;  // of the last failed read or write
  // minizip reads headers a few bytes at a time: they come from here.
  static constexpr size_t kReadAheadSize = 16 * 1024;
  char readAhead[kReadAheadSize];
  off_t readAheadStart = 0;  // relative to base
  size_t readAheadLength = 0;
};

zlib_filefunc64_def windowFunctions(FileWindow& window);
