# Cross build for s390x Linux on an x86-64 Debian machine: Debian's cross
# compiler and C library (libc6-dev-s390x-cross), and zlib and libdeflate built
# from Debian's sources by cmake/cross_libs.sh into build-deps/.
set(_sfx_machine s390x)
include("${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-sources.cmake")
