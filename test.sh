#!/usr/bin/env bash
# The test command: dependencies, every machine's stub, the release build and
# its tests (a share of them on each other machine's stub, under qemu; the slow ones, two
# whole builds compared for reproducibility, apart), then the same tests
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the packing
# tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
# Here every machine's bundles must run: a missing stub or qemu fails.
export SFX_REQUIRE_ALL_MACHINES=1
jobs=$(nproc)

cmake/build_release.sh
ctest --preset release -j "$jobs"
ctest --preset release-slow -j "$jobs"

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

# The generator's threads under ThreadSanitizer: the packing tests.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"
