/*
 * Finds a process's parent by scanning its stat line backward for the name's end, answering -1 if
 * any step fails.
 */
#include "base/process_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

pid_t parentProcess(pid_t pid) {
  char path[64], stat[512] = {};
  snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = read(fd, stat, sizeof stat - 1);
  close(fd);
  // "pid (comm) state ppid ...": comm may hold anything, up to the last ')'.
  const char* close = n > 0 ? strrchr(stat, ')') : nullptr;
  // In "7 (a) b) S 12 ", `close + 4` is the '1' of 12; testing in order stops at the terminator of
  // a cut line.
  if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') return -1;
  char* end = nullptr;
  const long parent = strtol(close + 4, &end, 10);
  return end == close + 4 ? -1 : static_cast<pid_t>(parent);
}
