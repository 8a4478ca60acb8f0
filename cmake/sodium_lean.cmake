# The few libsodium sources the static stub needs (third_party/libsodium),
# built with a section per function and per table so that the linker keeps
# only what it calls. Object files: they come before Debian's libsodium.a
# on the link line, so none of its members is taken for these symbols.
enable_language(C)
set(_sodium "${CMAKE_SOURCE_DIR}/third_party/libsodium/src/libsodium")
set(_sodium_generic
  crypto_sign/ed25519/ref10/open.c crypto_sign/ed25519/ref10/sign.c
  crypto_core/ed25519/ref10/ed25519_ref10.c crypto_hash/sha512/cp/hash_sha512_cp.c
  crypto_verify/sodium/verify.c crypto_generichash/blake2b/ref/blake2b-ref.c
  crypto_generichash/blake2b/ref/generichash_blake2b.c
  crypto_generichash/blake2b/ref/blake2b-compress-ref.c sodium/utils.c sodium/codecs.c
  sodium/runtime.c)
list(TRANSFORM _sodium_generic PREPEND "${_sodium}/")
add_library(sfx_sodium_lean OBJECT ${_sodium_generic})
# What libsodium's configure finds: 128-bit integers (the 51-bit field code)
# on 64-bit machines, the 25.5-bit code on 32-bit ones; the machine's byte
# order; weak symbols.
target_compile_definitions(sfx_sodium_lean PRIVATE CONFIGURED=1 HAVE_WEAK_SYMBOLS=1)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  target_compile_definitions(sfx_sodium_lean PRIVATE HAVE_TI_MODE=1)
endif()
if(CMAKE_C_BYTE_ORDER STREQUAL "BIG_ENDIAN")
  target_compile_definitions(sfx_sodium_lean PRIVATE NATIVE_BIG_ENDIAN=1)
else()
  target_compile_definitions(sfx_sodium_lean PRIVATE NATIVE_LITTLE_ENDIAN=1)
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  # BLAKE2b's vector code, each file for its instructions, chosen at run time.
  # Not SSSE3's: only processors from before 2008 have it without SSE4.1,
  # and there launcher/crypto_init.cc gives the portable code its name.
  set(_simd
    "blake2b-compress-sse41.c\;-msse4.1 -mssse3"
    "blake2b-compress-avx2.c\;-mavx2")
  foreach(entry IN LISTS _simd)
    list(GET entry 0 file)
    list(GET entry 1 flags)
    set(path "${_sodium}/crypto_generichash/blake2b/ref/${file}")
    target_sources(sfx_sodium_lean PRIVATE "${path}")
    separate_arguments(flags)
    set_source_files_properties("${path}" PROPERTIES COMPILE_OPTIONS "${flags}")
  endforeach()
  target_compile_definitions(sfx_sodium_lean PRIVATE HAVE_CPUID=1 HAVE_EMMINTRIN_H=1
                             HAVE_PMMINTRIN_H=1 HAVE_TMMINTRIN_H=1 HAVE_SMMINTRIN_H=1
                             HAVE_AVXINTRIN_H=1 HAVE_AVX2INTRIN_H=1 HAVE_WMMINTRIN_H=1
                             HAVE_AVX_ASM=1)
# HAVE_AVX_ASM: without a way to read XCR0 the runtime sees no AVX, and
# BLAKE2b runs at SSE4.1's speed (a signed 1 GiB run: 1.41 against 1.02 s).
endif()
target_include_directories(sfx_sodium_lean PRIVATE "${_sodium}/include/sodium" "${_sodium}/include")
# Someone else's code: its warnings are not ours to fix.
target_compile_options(sfx_sodium_lean PRIVATE -w -Os -fno-strict-aliasing)
# What runs once a block of 128 bytes, for speed: the portable compression
# at -O2 hashes 1.51 GB/s on this project's AMD EPYC, at -Os 1.26.
set_source_files_properties("${_sodium}/crypto_generichash/blake2b/ref/blake2b-compress-ref.c"
                            PROPERTIES COMPILE_OPTIONS -O2)
