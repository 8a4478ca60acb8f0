// The test binary's entry: every case runs with a /tmp of its own, so that a
// bundle's work root can be checked for and nothing outside is ever touched.
#include <gtest/gtest.h>
#include <sodium.h>

#include "tests/test_support.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (sodium_init() < 0) return 1;
  // The generator of a sanitizer build takes that build's dynamic stub.
  setenv("SFX_ALLOW_DYNAMIC_STUB", "1", 1);
  if (!GTEST_FLAG_GET(list_tests)) enterPrivateTmp();
  return RUN_ALL_TESTS();
}
