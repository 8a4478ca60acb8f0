#include "tests/run_fixture.h"

// Files that match a pattern now.
std::vector<std::string> globbed(const std::string& pattern) {
  std::vector<std::string> paths;
  glob_t found = {};
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
  }
  globfree(&found);
  return paths;
}

// Which of HUP, INT, QUIT, TERM and PIPE a SigIgn line of /proc says are
// ignored, as a mask of 1 << (signal - 1).
unsigned long ignoredOf(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("SigIgn:\\s*([0-9a-f]+)"))) return ~0ul;
  unsigned long mask = std::stoul(m[1].str(), nullptr, 16);
  unsigned long watched = 0;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) watched |= 1ul << (sig - 1);
  return mask & watched;
}

// How many live processes run the program in `path`.
int processesOf(const std::string& path) {
  int count = 0;
  for (const std::string& exe : globbed("/proc/[0-9]*/exe")) {
    char target[4096] = {};
    ssize_t n = readlink(exe.c_str(), target, sizeof target - 1);
    if (n > 0 && path == target) {
      pid_t pid = atoi(exe.c_str() + 6);
      if (!processGone(pid)) ++count;
    }
  }
  return count;
}

// The live processes, but `except`, that run the program in `path`.
std::vector<pid_t> processesRunning(const std::string& path, pid_t except) {
  std::vector<pid_t> pids;
  for (const std::string& exe : globbed("/proc/[0-9]*/exe")) {
    char target[4096] = {};
    ssize_t n = readlink(exe.c_str(), target, sizeof target - 1);
    const pid_t pid = atoi(exe.c_str() + 6);
    if (n > 0 && path == target && pid != except && !processGone(pid)) pids.push_back(pid);
  }
  return pids;
}
