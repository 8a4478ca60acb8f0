// Stand-ins, in the static stub, for library code it would otherwise carry
// twice or for nothing. The C++ library's throw helpers would pull in
// translated messages and formatted texts for errors the stub never
// catches: here running out of memory still throws what the run sequence
// catches, and a misuse of a container (a bug) ends the process at once,
// with its name. zlib's CRC-32 (and its 12 KiB of tables) gives way to
// libdeflate's, which whole entries use already.
#if defined(SFX_LEAN_RUNTIME)
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

[[noreturn]] void endByBug(const char* what) {
  static const char kPrefix[] = "-E- internal error: ";
  ssize_t ignored = write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
  ignored = write(STDERR_FILENO, what, strlen(what));
  ignored = write(STDERR_FILENO, "\n", 1);
  (void)ignored;
  abort();
}

}  // namespace

namespace std {

void __throw_bad_alloc() { throw bad_alloc(); }
void __throw_bad_array_new_length() { throw bad_alloc(); }
void __throw_bad_cast() { endByBug("bad cast"); }
void __throw_bad_typeid() { endByBug("bad typeid"); }
void __throw_bad_exception() { endByBug("bad exception"); }
void __throw_logic_error(const char* what) { endByBug(what); }
void __throw_domain_error(const char* what) { endByBug(what); }
void __throw_invalid_argument(const char* what) { endByBug(what); }
void __throw_length_error(const char* what) { endByBug(what); }
void __throw_out_of_range(const char* what) { endByBug(what); }
void __throw_out_of_range_fmt(const char* what, ...) { endByBug(what); }
void __throw_runtime_error(const char* what) { endByBug(what); }
void __throw_range_error(const char* what) { endByBug(what); }
void __throw_overflow_error(const char* what) { endByBug(what); }
void __throw_underflow_error(const char* what) { endByBug(what); }

}  // namespace std

extern "C" uLong crc32(uLong crc, const Bytef* data, uInt length) {
  return libdeflate_crc32(static_cast<uint32_t>(crc), data, length);
}
#endif
