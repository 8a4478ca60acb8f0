// Reading, writing and copying through file descriptors, with EINTR retried
// and errno kept for the caller's message.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Reads up to `size` bytes at `offset`; returns the count read, short at the
// end of the file or on a read error (errno then set).
int64_t readAt(int fd, char* buffer, int64_t size, int64_t offset);

// Writes all `size` bytes at the descriptor's position; false with errno set.
bool writeAll(int fd, const char* data, size_t size);

// Takes one chunk of copied bytes; false, with errno set, when it cannot.
using ChunkSink = bool (*)(void* context, const char* data, size_t size);

struct CopyOutcome {
  int64_t copied = 0;
  bool sinkFailed = false;   // the sink (or the output) refused a chunk
  bool interrupted = false;  // a stopping signal arrived (base/signals.h)
  int savedErrno = 0;        // of the failed read or write; 0 at the end of the input
};

// Copies `length` bytes of `in` from `offset` on (to its end when length is
// negative) through `buffer`, one chunk at a time, into `sink`. A stopping
// signal ends the copy between chunks.
CopyOutcome copyThrough(int in, int64_t offset, int64_t length, char* buffer, size_t bufferSize,
                        ChunkSink sink, void* context);

// The same into `out` at its position; an in-kernel copy first, which shares
// extents where the file system can.
CopyOutcome copyToDescriptor(int in, int64_t offset, int64_t length, int out, char* buffer,
                             size_t bufferSize);

// The program's own file, as the kernel names it.
inline constexpr char kSelfExeLink[] = "/proc/self/exe";

// One large buffer for the stub's steps that run one after another (the
// trailer search, the archive copy, extraction), taken once, early, so that
// a lack of memory shows before anything is created. nullptr when it cannot
// be had.
inline constexpr size_t kScratchSize = 512 * 1024;
char* scratchBuffer();
// Gives the buffer back, so that the end steps have memory to work with
// after a lack of it. A later scratchBuffer() takes one anew.
void releaseScratchBuffer();

// The target of a symbolic link, cut to its first maxLength bytes; false
// with errno set when the link cannot be read.
bool readLinkText(const char* link, size_t maxLength, std::string& target);

// What is left of `fd` to read, up to `maxBytes`, each read retried after
// EINTR: false, errno set, when one fails; `cut` (when given) says that
// there was more than maxBytes.
bool readUpTo(int fd, size_t maxBytes, std::string& text, bool* cut = nullptr);
// The same for the file at `path`, opened for it (false, errno set, when it
// cannot be).
bool readSmallFile(const char* path, size_t maxBytes, std::string& text, bool* cut = nullptr);
// The whole of a small file (one of /proc), or empty when it cannot be read.
std::string smallFileText(const char* path);
