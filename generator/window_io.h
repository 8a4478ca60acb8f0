// minizip file functions over a window of an open file: offsets are relative
// to `base`, and with a limit the file seems to end `limit` bytes after it.
// The generator writes an archive behind the stub through it, and reads the
// archive inside a bundle exactly as the stub sees its copy.
#pragma once

#include <minizip/ioapi.h>
#include <sys/types.h>

#include <cstdio>

struct FileWindow {
  FILE* file;
  off_t base;
  off_t limit;  // -1: up to the real end
};

zlib_filefunc64_def windowFunctions(FileWindow& window);
