#include "base/test_hold.h"

#ifdef SFX_TEST_HOOKS
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

void holdForTest(const char* step) {
  const char* hold = getenv("SFX_STUB_HOLD");
  const size_t length = strlen(step);
  if (hold == nullptr || strncmp(hold, step, length) != 0 || hold[length] != '=') return;
  // Once: a run that tries a second work root passes the step again, and a
  // test that holds the first try cannot tell the FIFO's next reader apart.
  static bool held = false;
  if (held) return;
  held = true;
  const int fd = open(hold + length + 1, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char byte;
  while (read(fd, &byte, 1) > 0) {
  }
  close(fd);
}
#else
void holdForTest(const char*) {}
#endif
