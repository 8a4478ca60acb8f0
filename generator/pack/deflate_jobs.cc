/*
 * Reads one file whole into memory and leaves in its Job either raw deflate data or, where that
 * would not be smaller, the file's own bytes. The threads of Compressors call compressJob without
 * holding their lock, so it touches nothing but its job and the compressor passed in.
 */
#include "generator/pack/deflate_jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// The default's levels: below and from this size.
constexpr uint64_t kDefaultSplit = 256 << 10;
constexpr int kDefaultSmallLevel = 8;
constexpr int kDefaultLargeLevel = 7;

bool readWhole(const std::string& path, std::vector<unsigned char>& data, int& savedErrno) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    savedErrno = errno;
    return false;
  }
  struct stat st;
  // The size only reserves memory; reading goes on to the end of the file, whatever its length by
  // then.
  if (fstat(fd, &st) == 0) data.reserve(static_cast<size_t>(st.st_size));
  unsigned char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      savedErrno = errno;
      close(fd);
      return false;
    }
    if (n == 0) break;
    data.insert(data.end(), buffer, buffer + n);
  }
  close(fd);
  return true;
}

}  // namespace

int levelForFile(int level, uint64_t size) {
  if (level >= 0) return level;
  return size < kDefaultSplit ? kDefaultSmallLevel : kDefaultLargeLevel;
}

void compressJob(Job& job, libdeflate_compressor* compressor) {
  std::vector<unsigned char> input;
  if (!readWhole(job.entry->sourcePath, input, job.readErrno)) return;
  job.size = input.size();
  job.crc = static_cast<uint32_t>(libdeflate_crc32(0, input.data(), input.size()));
  // Without a compressor, or for an empty file, the bytes are stored.
  if (compressor != nullptr && !input.empty()) {
    job.data.resize(libdeflate_deflate_compress_bound(compressor, input.size()));
    size_t n = libdeflate_deflate_compress(compressor, input.data(), input.size(), job.data.data(),
                                           job.data.size());
    // libdeflate returns 0 when the output does not fit; an equal size gains nothing and is stored
    // too.
    if (n > 0 && n < input.size()) {
      job.data.resize(n);
      return;
    }
  }
  job.stored = true;
  job.data = std::move(input);
}
