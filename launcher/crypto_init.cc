// Readies libsodium for the stub. sodium_init() would choose the fastest
// code of every primitive, and so link all of them (about 90 KiB of a
// static stub that uses two); a static stub chooses BLAKE2b's alone, and
// stands in for the two helpers that would pull the rest in, and for the
// C library's assertion message.
#include "launcher/crypto_init.h"

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#if defined(SFX_LEAN_SODIUM)
extern "C" {
// libsodium's own, not in its public headers.
int _sodium_runtime_get_cpu_features(void);
int _crypto_generichash_blake2b_pick_best_implementation(void);

// BLAKE2b's SSSE3 code is left out (cmake/sodium_lean.cmake): a processor
// with SSSE3 and without SSE4.1 runs the portable code.
#if defined(__x86_64__)
struct blake2b_state;
int blake2b_compress_ref(blake2b_state* state, const uint8_t block[128]);
int blake2b_compress_ssse3(blake2b_state* state, const uint8_t block[128]) {
  return blake2b_compress_ref(state, block);
}
#endif

// Called only on a misuse of the API, and by the guarded allocator and
// random numbers, which the stub never uses.
void sodium_misuse(void) { abort(); }
void randombytes_buf(void* const, const size_t) { abort(); }
}

namespace {

// AMD's processors (and Hygon's, of the same design) run BLAKE2b's portable
// code fastest: on an EPYC 1.51 GB/s, against 0.81 for the AVX2 code and
// 0.70 for SSE4.1's, which libsodium would choose. On others its choice
// stands.
bool portableHashIsFastest() {
#if defined(__x86_64__)
  unsigned int top, vendor[3];
  if (__get_cpuid(0, &top, &vendor[0], &vendor[2], &vendor[1]) == 0) return false;
  return memcmp(vendor, "AuthenticAMD", 12) == 0 || memcmp(vendor, "HygonGenuine", 12) == 0;
#else
  return false;
#endif
}

}  // namespace

void prepareCrypto() {
  _sodium_runtime_get_cpu_features();
  // The compression function is the portable one unless picked anew.
  if (!portableHashIsFastest()) _crypto_generichash_blake2b_pick_best_implementation();
}
#else
void prepareCrypto() {
  if (sodium_init() < 0) abort();
}
#endif

#if defined(SFX_LEAN_SODIUM)
#include <unistd.h>
// glibc's own translates its message through gettext and prints it with
// wide-character stdio: both link large parts of the C library for a line
// that a correct program never prints.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file, unsigned line,
                                           const char* function) {
  (void)line;
  (void)function;
  const char* parts[] = {"-E- Internal error: assertion failed in ", file, ": ", assertion, "\n"};
  for (const char* part : parts) {
    ssize_t ignored = write(STDERR_FILENO, part, __builtin_strlen(part));
    (void)ignored;
  }
  abort();
}
#endif
