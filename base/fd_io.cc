/*
 * Moves bytes between descriptors, buffers and strings, going on after EINTR and short transfers.
 * A copy between descriptors first asks the kernel, then hands whatever is left to a read-and-sink
 * loop that starts at the byte where the kernel stopped. Both copy loops look for a stopping
 * signal before each chunk. The small-file readers share one bounded read loop, and the scratch
 * buffer is a single allocation kept until released.
 */
#include "base/fd_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/signals.h"

namespace {
// An in-kernel copy of this much at a time lets a signal stop a large copy.
constexpr int64_t kKernelCopyChunk = 64 * 1024 * 1024;
}  // namespace

int64_t readAt(int fd, char* buffer, int64_t size, int64_t offset) {
  int64_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, buffer + done, size - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A write that takes nothing sets no errno and would repeat forever, so it counts as an I/O
    // error.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

CopyOutcome copyThrough(int in, int64_t offset, int64_t length, char* buffer, size_t bufferSize,
                        ChunkSink sink, void* context) {
  CopyOutcome outcome;
  while (length < 0 || outcome.copied < length) {
    if (stopSignal() != 0) {
      outcome.interrupted = true;
      break;
    }
    int64_t want = static_cast<int64_t>(bufferSize);
    if (length >= 0) want = std::min(want, length - outcome.copied);
    ssize_t n = pread(in, buffer, static_cast<size_t>(want), offset + outcome.copied);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      outcome.savedErrno = errno;
      break;
    }
    if (n == 0) break;
    if (!sink(context, buffer, static_cast<size_t>(n))) {
      outcome.sinkFailed = true;
      outcome.savedErrno = errno;
      break;
    }
    // Counted only once the sink has taken the chunk, so a refused one is left out; the count also
    // gives the next read's offset.
    outcome.copied += n;
  }
  return outcome;
}

namespace {

bool writeToDescriptor(void* context, const char* data, size_t size) {
  return writeAll(*static_cast<int*>(context), data, size);
}

}  // namespace

CopyOutcome copyToDescriptor(int in, int64_t offset, int64_t length, int out, char* buffer,
                             size_t bufferSize) {
  int64_t copied = 0;
  while ((length < 0 || copied < length) && stopSignal() == 0) {
    loff_t from = offset + copied;
    int64_t want = length < 0 ? kKernelCopyChunk : std::min(kKernelCopyChunk, length - copied);
    // The input offset is passed in, leaving the position of `in` alone, while the null one
    // advances `out` itself, so later plain writes land right behind these bytes.
    ssize_t n = copy_file_range(in, &from, out, nullptr, static_cast<size_t>(want), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or no in-kernel copy here: the loop below decides
    copied += n;
  }
  CopyOutcome outcome;
  // Also entered after a stop or a kernel error, so that copyThrough reports the interruption or
  // the real errno. With a negative length it runs even after a complete copy, and its first read
  // finds the end.
  if (length < 0 || copied < length) {
    outcome = copyThrough(in, offset + copied, length < 0 ? -1 : length - copied, buffer,
                          bufferSize, writeToDescriptor, &out);
  }
  outcome.copied += copied;
  return outcome;
}

namespace {
char* scratch = nullptr;
}  // namespace

char* scratchBuffer() {
  if (scratch == nullptr) scratch = static_cast<char*>(malloc(kScratchSize));
  return scratch;
}

void releaseScratchBuffer() {
  free(scratch);
  scratch = nullptr;
}

bool readLinkText(const char* link, size_t maxLength, std::string& target) {
  std::vector<char> buffer(maxLength + 1, '\0');
  ssize_t n = readlink(link, buffer.data(), maxLength);
  if (n < 0) return false;
  target.assign(buffer.data(), static_cast<size_t>(n));
  return true;
}

bool readUpTo(int fd, size_t maxBytes, std::string& text, bool* cut) {
  text.clear();
  if (cut != nullptr) *cut = false;
  char chunk[8192];
  for (;;) {
    // One byte past the limit tells whether there is more.
    const size_t room = maxBytes - text.size() + 1;
    // With a limit of 100, a longer file yields at most 101 bytes here, and the extra one is
    // dropped below.
    const ssize_t n = read(fd, chunk, room < sizeof chunk ? room : sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(chunk, static_cast<size_t>(n));
    if (text.size() > maxBytes) {
      text.resize(maxBytes);
      if (cut != nullptr) *cut = true;
      return true;
    }
  }
}

bool readSmallFile(const char* path, size_t maxBytes, std::string& text, bool* cut) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool read = readUpTo(fd, maxBytes, text, cut);
  // close() may change errno, which the caller needs from the read.
  const int saved = errno;
  close(fd);
  errno = saved;
  return read;
}

std::string smallFileText(const char* path) {
  std::string text;
  // One below SIZE_MAX, because readUpTo adds one to the limit: SIZE_MAX would wrap to a room of 0
  // and read as an empty file.
  if (!readSmallFile(path, SIZE_MAX - 1, text)) text.clear();
  return text;
}
