// Whether two stat records are of one file: the same device and inode,
// whatever names led to them.
#pragma once

#include <sys/stat.h>

inline bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
