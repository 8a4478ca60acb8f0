#include <unistd.h>

#include <cstdlib>

#include "launcher/crypto_init.h"
#include "launcher/run_sequence.h"

// Replaces libstdc++'s handler, which would link its demangler into the
// static stub (about 50 KiB) only to name the exception type.
namespace __gnu_cxx {
void __verbose_terminate_handler() {
  static const char kMessage[] = "-E- Internal error (out of memory?), terminated\n";
  ssize_t ignored = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  (void)ignored;
  std::abort();
}
}  // namespace __gnu_cxx

int main(int argc, char** argv) {
  prepareCrypto();
  return runSequence(argc, argv);
}
