# Cross build for riscv64 Linux on an x86-64 Debian machine: Debian's cross
# compiler and C library (libc6-dev-riscv64-cross), and zlib and libdeflate built
# from Debian's sources by cmake/cross_libs.sh into build-deps/ (Debian 12
# has no riscv64 libraries this machine can install beside its own).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CMAKE_C_COMPILER riscv64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER riscv64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE riscv64-linux-gnu)
set(_sfx_deps "${CMAKE_CURRENT_LIST_DIR}/../build-deps/riscv64-linux-gnu")
cmake_path(NORMAL_PATH _sfx_deps)
set(CMAKE_FIND_ROOT_PATH "${_sfx_deps}")
set(CMAKE_C_FLAGS_INIT "-isystem ${_sfx_deps}/include")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${_sfx_deps}/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${_sfx_deps}/lib")
# Programs of the build machine; libraries and headers of the target only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-riscv64-static)
