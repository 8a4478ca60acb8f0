# Build inputs of the version banner: package version (configure time), and
# source revision, build date and time, taken at build time by
# write_build_info.cmake so that a commit followed by a build shows its hash.

set(SFX_PACKAGE_VERSION "1.0.0.0" CACHE STRING "Tool package version shown in the version banner (four numbers)")
if(NOT SFX_PACKAGE_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "SFX_PACKAGE_VERSION must be four dot-separated numbers, got '${SFX_PACKAGE_VERSION}'")
endif()

# The libraries a static stub carries, with their Debian versions, for the
# identity note (a bill of materials names them: qzv_fwsfx_gen --sbom).
set(_sfx_triplet "${CMAKE_LIBRARY_ARCHITECTURE}")
if(NOT _sfx_triplet)
  set(_sfx_triplet "${CMAKE_SYSTEM_PROCESSOR}-linux-gnu")
endif()
execute_process(COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/stub_libraries.sh" "${_sfx_triplet}" "${CMAKE_SOURCE_DIR}"
                OUTPUT_VARIABLE SFX_STUB_LIBRARIES OUTPUT_STRIP_TRAILING_WHITESPACE)

find_package(Git QUIET)
set(SFX_BUILD_INFO_HEADER "${CMAKE_BINARY_DIR}/generated/build_info.h")
# Runs on every build; the header is rewritten only when its text changes.
add_custom_target(sfx_build_info
  COMMAND "${CMAKE_COMMAND}"
          -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DOUTPUT=${SFX_BUILD_INFO_HEADER}
          -DTEMPLATE=${CMAKE_CURRENT_LIST_DIR}/build_info.h.in
          -DPACKAGE_VERSION=${SFX_PACKAGE_VERSION}
          "-DSTUB_LIBRARIES=${SFX_STUB_LIBRARIES}"
          -DGIT_EXECUTABLE=${GIT_EXECUTABLE}
          -P "${CMAKE_CURRENT_LIST_DIR}/write_build_info.cmake"
  BYPRODUCTS "${SFX_BUILD_INFO_HEADER}"
  COMMENT "Reading the source revision"
  VERBATIM)
