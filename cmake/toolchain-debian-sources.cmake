# The body of a toolchain file for a machine whose zlib and libdeflate
# cmake/cross_libs.sh builds from Debian's sources (Debian 12 has none this
# machine can install): Debian's cross compiler and C library, and the
# libraries and headers of build-deps/TRIPLET. The including file sets
# _sfx_machine (CMAKE_SYSTEM_PROCESSOR and qemu's name) first.
set(_sfx_triplet "${_sfx_machine}-linux-gnu")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${_sfx_machine})
set(CMAKE_C_COMPILER ${_sfx_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${_sfx_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${_sfx_triplet})
set(_sfx_deps "${CMAKE_CURRENT_LIST_DIR}/../build-deps/${_sfx_triplet}")
cmake_path(NORMAL_PATH _sfx_deps)
set(CMAKE_FIND_ROOT_PATH "${_sfx_deps}")
set(CMAKE_C_FLAGS_INIT "-isystem ${_sfx_deps}/include")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${_sfx_deps}/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${_sfx_deps}/lib")
# Programs of the build machine; libraries and headers of the target only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${_sfx_machine}-static)
