/*
 * Makes chosen system calls fail or misbehave for tests. By the linker's --wrap convention, a
 * wrapped call lands in __wrap_X, and __real_X reaches the real one. A test first arms a fault
 * with a path, kept in the globals here, and the wrappers compare each call with it. Close and
 * unlink faults fire once and disarm themselves, while the mapping fault lasts until another path
 * is set.
 */
#include "tests/fault_injection.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

extern "C" int __real_close(int fd);
extern "C" int __real_openat(int dirFd, const char* path, int flags, ...);
extern "C" int __real_unlink(const char* path);
extern "C" int __real_unlinkat(int dirFd, const char* path, int flags);
extern "C" void* __real_mmap(void* address, size_t length, int protection, int flags, int fd,
                             off_t offset);
extern "C" void* __real_mmap64(void* address, size_t length, int protection, int flags, int fd,
                               off_t offset);

int truncatedMappings = 0;

namespace {
std::string failingPath;
int failingError = 0;
std::string truncatedPath;

// Asks /proc for the file behind a descriptor. The answer is an absolute path with symbolic links
// resolved, so a fault for close or mmap must be armed with that form. Empty when the link cannot
// be read.
std::string pathOf(int fd) {
  char link[64], target[4096] = {};
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}
}  // namespace

// An empty path turns the fault off; either way the count starts again from 0.
void truncateMappingsOf(const std::string& path) {
  truncatedPath = path;
  truncatedMappings = 0;
}

namespace {
// The mapping asked for, or nullptr to make it as asked.
void* truncatedMapping(void* address, size_t length, int protection, int flags, int fd) {
  // Only plain read-only mappings of a file are replaced; anonymous and writable ones are made as
  // asked.
  if (fd >= 0 && !truncatedPath.empty() && protection == PROT_READ && pathOf(fd) == truncatedPath) {
    // A file of the length asked for, mapped, then cut to nothing.
    int cut = memfd_create("truncated", MFD_CLOEXEC);
    // The file has its full length while it is mapped, so the call succeeds as usual. Once it is
    // cut to 0, touching a page raises SIGBUS, as when a file shrinks under its reader.
    if (cut >= 0 && ftruncate(cut, static_cast<off_t>(length)) == 0) {
      void* mapped = __real_mmap(address, length, protection, flags, cut, 0);
      if (mapped != MAP_FAILED && ftruncate(cut, 0) == 0) {
        // The mapping outlives its descriptor.
        __real_close(cut);
        ++truncatedMappings;
        return mapped;
      }
    }
    if (cut >= 0) __real_close(cut);
  }
  return nullptr;
}
}  // namespace

// Code built with 64-bit file offsets calls mmap64: both are wrapped.
extern "C" void* __wrap_mmap(void* address, size_t length, int protection, int flags, int fd,
                             off_t offset) {
  void* mapped = truncatedMapping(address, length, protection, flags, fd);
  return mapped != nullptr ? mapped : __real_mmap(address, length, protection, flags, fd, offset);
}
extern "C" void* __wrap_mmap64(void* address, size_t length, int protection, int flags, int fd,
                               off_t offset) {
  void* mapped = truncatedMapping(address, length, protection, flags, fd);
  return mapped != nullptr ? mapped : __real_mmap64(address, length, protection, flags, fd, offset);
}

void failNextCloseOf(const std::string& path, int error) {
  failingPath = path;
  failingError = error;
}

extern "C" int __wrap_close(int fd) {
  if (!failingPath.empty()) {
    // Looked up before closing, while the descriptor still names its file.
    if (pathOf(fd) == failingPath) {
      failingPath.clear();
      // The descriptor is really closed, so the reported failure leaks nothing; errno is set
      // afterwards because this call may change it.
      __real_close(fd);
      errno = failingError;
      return -1;
    }
  }
  return __real_close(fd);
}

namespace {
std::string unlinkFailingPath;
int unlinkFailingError = 0;
}  // namespace

void failNextUnlinkOf(const std::string& path, int error) {
  unlinkFailingPath = path;
  unlinkFailingError = error;
}

namespace {
// Compares the path as the caller spells it, without resolving it: a fault armed for "out/x" does
// not match "./out/x".
bool unlinkFails(const char* path) {
  if (unlinkFailingPath.empty() || unlinkFailingPath != path) return false;
  unlinkFailingPath.clear();
  errno = unlinkFailingError;
  return true;
}
}  // namespace

extern "C" int __wrap_unlink(const char* path) {
  return unlinkFails(path) ? -1 : __real_unlink(path);
}

// By a path from the working directory, as unlink() names it.
extern "C" int __wrap_unlinkat(int dirFd, const char* path, int flags) {
  // The folder is tested first, so a call relative to another descriptor does not use up the
  // fault.
  return dirFd == AT_FDCWD && unlinkFails(path) ? -1 : __real_unlinkat(dirFd, path, flags);
}

namespace {
std::atomic<uint64_t> openats{0};
}  // namespace

// Reads and resets in one step: after three calls it returns 3, and then 0 if none followed.
uint64_t openatCallsSince() { return openats.exchange(0); }

extern "C" int __wrap_openat(int dirFd, const char* path, int flags, ...) {
  ++openats;
  mode_t mode = 0;
  // The mode argument is passed only with these flags, and reading an absent one is undefined.
  // O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared; otherwise a plain
  // folder open would match.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return __real_openat(dirFd, path, flags, mode);
}
