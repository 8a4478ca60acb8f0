#include "tests/fault_injection.h"

#include <unistd.h>

#include <cerrno>
#include <string>

extern "C" int __real_close(int fd);

namespace {
std::string failingPath;
int failingError = 0;
}  // namespace

void failNextCloseOf(const std::string& path, int error) {
  failingPath = path;
  failingError = error;
}

extern "C" int __wrap_close(int fd) {
  if (!failingPath.empty()) {
    char link[64], target[4096] = {};
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0 && failingPath == target) {
      failingPath.clear();
      __real_close(fd);
      errno = failingError;
      return -1;
    }
  }
  return __real_close(fd);
}
