// SHA-256 of parts of a file, with OpenSSL's libcrypto.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The lowercase hexadecimal SHA-256 of each range of `fd`, read in one pass;
// false, with errno set when a read failed, when a range cannot be read in
// full.
bool sha256OfRanges(int fd, const std::vector<ByteRange>& ranges,
                    std::vector<std::string>& digests);
