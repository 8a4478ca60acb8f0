// The time-zone reader on arbitrary zone files: nothing crashes or reads
// outside the file's bytes (the sanitizers watch), and every time becomes
// a date whose fields are in range, whatever offsets the file claims.
// Seeds: zone files as tzdata ships them, a POSIX TZ footer among them,
// and counts that once read before the buffer.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/local_time.h"

namespace {

std::string path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char name[] = "/tmp/sfx_fuzz_tzif_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) abort();
  close(fd);
  path = name;
  atexit([] { unlink(path.c_str()); });
  setenv("TZ", path.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  close(fd);
  reloadTimeZone();
  for (const time_t t : {time_t{-2000000000}, time_t{0}, time_t{1600000000}, time_t{4000000000}}) {
    localOffsetAt(t);
    const CivilTime c = localCivilTime(t);
    if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31 || c.hour < 0 || c.hour > 23 ||
        c.minute < 0 || c.minute > 59 || c.second < 0 || c.second > 60) {
      abort();
    }
  }
  localTimeToEpoch({2020, 3, 29, 2, 30, 0});
  return 0;
}
