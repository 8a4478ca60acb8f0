// The stub's own few libsodium sources choose BLAKE2b's code as the full
// library would: the fastest the processor runs.
#include "launcher/crypto_init.h"

#include <gtest/gtest.h>
#include <sodium.h>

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
