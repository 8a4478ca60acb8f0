// Stand-ins, in the static stub, for library code it would otherwise carry
// twice or for nothing. The C++ library's throw helpers would pull in
// translated messages and formatted texts for errors the stub never
// catches: here running out of memory still throws what the run sequence
// catches, and a misuse of a container (a bug) ends the process at once,
// with its name. zlib's CRC-32 (and its 12 KiB of tables) gives way to
// libdeflate's, which whole entries use already.
//
// And glibc's malloc, stdio and printf give way to ours (launcher/lean_heap,
// base/text_format, and the two streams below): each of glibc's brings in
// the others, and with them floating point, wide characters, locales, iconv,
// message catalogues and the dynamic loader, some 400 KiB of a static stub.
#if defined(SFX_LEAN_RUNTIME)
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/text_format.h"
#include "launcher/lean_heap.h"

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

extern "C" {

void* malloc(size_t size) { return heapAllocate(size); }
void free(void* block) { heapRelease(block); }
void* calloc(size_t count, size_t size) { return heapAllocateZeroed(count, size); }
void* realloc(void* block, size_t size) { return heapResize(block, size); }
void* memalign(size_t alignment, size_t size) { return heapAllocateAligned(alignment, size); }
void* aligned_alloc(size_t alignment, size_t size) { return heapAllocateAligned(alignment, size); }
int posix_memalign(void** block, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* made = heapAllocateAligned(alignment, size);
  if (made == nullptr) return ENOMEM;
  *block = made;
  return 0;
}
void* valloc(size_t size) {
  return heapAllocateAligned(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size);
}
void* pvalloc(size_t size) { return valloc(size); }
size_t malloc_usable_size(void* block) { return heapUsableSize(block); }

}  // extern "C"

namespace {

// Standard output and error: output buffered (by lines on a terminal), as
// glibc's, errors written at once.
struct Stream {
  int fd;
  int lineMode;  // -1 until the first write looks at the descriptor
  bool buffered;
  bool failed;
  size_t used;
  char data[8192];
};

Stream outStream = {STDOUT_FILENO, -1, true, false, 0, {}};
Stream errStream = {STDERR_FILENO, 0, false, false, 0, {}};

bool writeAll(Stream& stream, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t wrote = write(stream.fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      stream.failed = true;
      return false;
    }
    data += wrote;
    size -= static_cast<size_t>(wrote);
  }
  return true;
}

bool flushStream(Stream& stream) {
  const size_t used = stream.used;
  stream.used = 0;
  return writeAll(stream, stream.data, used);
}

Stream& streamOf(FILE* file) { return file == stdout ? outStream : errStream; }

bool put(Stream& stream, const char* data, size_t size) {
  if (!stream.buffered) return writeAll(stream, data, size);
  if (stream.lineMode < 0) stream.lineMode = isatty(stream.fd) == 1 ? 1 : 0;
  if (size > sizeof stream.data - stream.used && !flushStream(stream)) return false;
  if (size >= sizeof stream.data) return writeAll(stream, data, size);
  memcpy(stream.data + stream.used, data, size);
  stream.used += size;
  if (stream.lineMode == 1 && memchr(data, '\n', size) != nullptr) return flushStream(stream);
  return true;
}

int formatTo(Stream& stream, const char* format, va_list args) {
  char line[512];
  va_list copy;
  va_copy(copy, args);
  const int length = formatList(line, sizeof line, format, copy);
  va_end(copy);
  if (static_cast<size_t>(length) < sizeof line)
    return put(stream, line, static_cast<size_t>(length)) ? length : -1;
  char* longer = static_cast<char*>(heapAllocate(static_cast<size_t>(length) + 1));
  if (longer == nullptr) return -1;
  formatList(longer, static_cast<size_t>(length) + 1, format, args);
  const bool done = put(stream, longer, static_cast<size_t>(length));
  heapRelease(longer);
  return done ? length : -1;
}

// What is left on standard output goes out when the program ends.
struct FlushAtExit {
  ~FlushAtExit() { flushStream(outStream); }
} flushAtExit;

}  // namespace

extern "C" {

FILE* stdout = reinterpret_cast<FILE*>(&outStream);
FILE* stderr = reinterpret_cast<FILE*>(&errStream);

int fflush(FILE* file) {
  if (file == nullptr || file == stdout) return flushStream(outStream) ? 0 : EOF;
  return 0;
}
int fputs(const char* text, FILE* file) {
  return put(streamOf(file), text, strlen(text)) ? 1 : EOF;
}
int puts(const char* text) {
  return put(outStream, text, strlen(text)) && put(outStream, "\n", 1) ? 1 : EOF;
}
int fputc(int c, FILE* file) {
  const char byte = static_cast<char>(c);
  return put(streamOf(file), &byte, 1) ? static_cast<unsigned char>(byte) : EOF;
}
int putc(int c, FILE* file) { return fputc(c, file); }
int putchar(int c) { return fputc(c, stdout); }
size_t fwrite(const void* data, size_t size, size_t count, FILE* file) {
  return put(streamOf(file), static_cast<const char*>(data), size * count) ? count : 0;
}
int ferror(FILE* file) { return streamOf(file).failed ? 1 : 0; }
int fileno(FILE* file) { return streamOf(file).fd; }
int vfprintf(FILE* file, const char* format, va_list args) {
  return formatTo(streamOf(file), format, args);
}
int fprintf(FILE* file, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = formatTo(streamOf(file), format, args);
  va_end(args);
  return length;
}
int vprintf(const char* format, va_list args) { return formatTo(outStream, format, args); }
int printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = formatTo(outStream, format, args);
  va_end(args);
  return length;
}
int vsnprintf(char* out, size_t room, const char* format, va_list args) {
  return formatList(out, room, format, args);
}
int snprintf(char* out, size_t room, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = formatList(out, room, format, args);
  va_end(args);
  return length;
}

int vsprintf(char* out, const char* format, va_list args) {
  return formatList(out, SIZE_MAX, format, args);
}
int sprintf(char* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = formatList(out, SIZE_MAX, format, args);
  va_end(args);
  return length;
}

#if defined(__powerpc64__)
// What glibc's own code calls for sprintf where long double is IEEE 128-bit.
int __sprintfieee128(char* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = formatList(out, SIZE_MAX, format, args);
  va_end(args);
  return length;
}
#endif

// glibc's fork runs the handlers of pthread_atfork and resets stdio's locks:
// the stub registers none and has no such locks. _Fork is the system call
// with the child's thread record set right.
pid_t fork() { return _Fork(); }

// The C locale's wide-character conversions, which the C locale's record
// names: glibc's bring iconv and the dynamic loader along. The stub
// converts no wide characters (glibc's record: four words, no step).
const void* __wcsmbs_gconv_fcts_c[4] = {};

// The stub sets no locale, so glibc's strerror gives its English text: the
// same text without the message catalogues. __strerror_r is what the C
// library's own messages call.
char* strerror(int error) {
  if (const char* text = strerrordesc_np(error)) return const_cast<char*>(text);
  static char unknown[40];
  snprintf(unknown, sizeof unknown, "Unknown error %d", error);
  return unknown;
}
char* __strerror_r(int error, char*, size_t) { return strerror(error); }

}  // extern "C"

extern "C" uLong crc32(uLong crc, const Bytef* data, uInt length) {
  return libdeflate_crc32(static_cast<uint32_t>(crc), data, length);
}
#endif
