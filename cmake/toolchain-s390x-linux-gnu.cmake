# Cross build for s390x Linux on an x86-64 Debian machine: Debian's cross
# compiler and C library (libc6-dev-s390x-cross), and zlib and libdeflate built
# from Debian's sources by cmake/cross_libs.sh into build-deps/ (Debian 12
# has no s390x libraries this machine can install beside its own).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)
set(_sfx_deps "${CMAKE_CURRENT_LIST_DIR}/../build-deps/s390x-linux-gnu")
cmake_path(NORMAL_PATH _sfx_deps)
set(CMAKE_FIND_ROOT_PATH "${_sfx_deps}")
set(CMAKE_C_FLAGS_INIT "-isystem ${_sfx_deps}/include")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${_sfx_deps}/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${_sfx_deps}/lib")
# Programs of the build machine; libraries and headers of the target only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x-static)
