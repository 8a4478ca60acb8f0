// The stub's own few libsodium sources see the processor as the full
// library would, and BLAKE2b-256 is BLAKE2b-256 whichever of its codes they
// run (the portable one on AMD processors, else the fastest vector code).
#include "launcher/crypto_init.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

TEST(LeanCrypto, ChoosesTheVectorCodeTheProcessorHas) {
  prepareCrypto();
#if defined(__x86_64__)
  __builtin_cpu_init();
  EXPECT_EQ(sodium_runtime_has_avx2() != 0, __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(sodium_runtime_has_sse41() != 0, __builtin_cpu_supports("sse4.1") != 0);
#endif
  // And the hash is BLAKE2b-256 whichever code runs.
  unsigned char digest[32];
  crypto_generichash_blake2b(digest, sizeof digest, reinterpret_cast<const unsigned char*>("abc"),
                             3, nullptr, 0);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  EXPECT_STREQ(hex, "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
}

// Many blocks, through whichever compression function was chosen (the
// "abc" case above is one block, the last).
TEST(LeanCrypto, AMebibyteHashesAsBlake2bDoes) {
  prepareCrypto();
  std::vector<unsigned char> data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<unsigned char>((i * 131 + 7) % 251);
  unsigned char digest[32];
  crypto_generichash_blake2b(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  // Python's hashlib.blake2b(data, digest_size=32).
  EXPECT_STREQ(hex, "92904da5f907d401c777103328943e9349e9d29a03e9917d3cbe73984103360a");
}
