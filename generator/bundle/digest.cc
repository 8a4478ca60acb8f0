/*
 * Hashes several byte ranges of one file in a single forward pass. Each range has its own OpenSSL
 * context, and every chunk read feeds the contexts whose ranges it overlaps. Ranges may therefore
 * overlap or come in any order, and digests keep the order of the ranges.
 */
#include "generator/bundle/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/fd_io.h"
#include "signing/signature.h"

namespace {

using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

bool sha256OfRanges(int fd, const std::vector<ByteRange>& ranges,
                    std::vector<std::string>& digests) {
  digests.clear();
  std::vector<Context> contexts;
  // With no ranges, begin stays above end, so nothing is read.
  uint64_t begin = UINT64_MAX, end = 0;
  for (const ByteRange& range : ranges) {
    contexts.emplace_back(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!contexts.back() || EVP_DigestInit_ex(contexts.back().get(), EVP_sha256(), nullptr) != 1) {
      return false;
    }
    begin = std::min(begin, range.offset);
    end = std::max(end, range.offset + range.length);
  }
  constexpr int64_t kBufferSize = 1 << 20;
  std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  for (uint64_t at = begin; at < end;) {
    const int64_t want = static_cast<int64_t>(std::min<uint64_t>(kBufferSize, end - at));
    const int64_t got = readAt(fd, buffer.get(), want, static_cast<int64_t>(at));
    if (got <= 0) {
      // The file ended early: a zero errno tells this from a failed read.
      if (got == 0) errno = 0;
      return false;
    }
    const uint64_t chunkEnd = at + static_cast<uint64_t>(got);
    for (size_t i = 0; i < ranges.size(); ++i) {
      // A 1 MiB chunk at 0 gives a range at 1000000 of length 100000 its first 48576 bytes; the
      // next chunk gives the other 51424.
      const uint64_t from = std::max(at, ranges[i].offset);
      const uint64_t to = std::min(chunkEnd, ranges[i].offset + ranges[i].length);
      if (from < to &&
          EVP_DigestUpdate(contexts[i].get(), buffer.get() + (from - at), to - from) != 1) {
        return false;
      }
    }
    at = chunkEnd;
  }
  for (Context& context : contexts) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) return false;
    digests.push_back(hexText(digest, size));
  }
  return true;
}
