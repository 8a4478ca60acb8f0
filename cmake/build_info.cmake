# Build inputs of the version banner: package version, source revision, build date and time.

set(SFX_PACKAGE_VERSION "1.0.0.0" CACHE STRING "Tool package version shown in the version banner (four numbers)")
if(NOT SFX_PACKAGE_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "SFX_PACKAGE_VERSION must be four dot-separated numbers, got '${SFX_PACKAGE_VERSION}'")
endif()

set(SFX_GIT_REVISION "0000000000000000000000000000000000000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" -C "${CMAKE_SOURCE_DIR}" rev-parse --verify -q HEAD
    OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND _rev MATCHES "^[0-9a-f]+$")
    string(LENGTH "${_rev}" _len)
    if(_len EQUAL 40)
      set(SFX_GIT_REVISION "${_rev}")
    endif()
  endif()
endif()

# With SOURCE_DATE_EPOCH the date and time are fixed here (UTC) so builds are reproducible;
# otherwise the compiler's __DATE__ and __TIME__ are used.
set(SFX_BUILD_DATE_DEFINE "")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP _m "%m" UTC)
  string(TIMESTAMP _d "%d" UTC)
  string(TIMESTAMP _y "%Y" UTC)
  string(TIMESTAMP _t "%H:%M:%S" UTC)
  math(EXPR _mi "${_m} - 1")
  set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET _months ${_mi} _mon)
  string(REGEX REPLACE "^0" " " _d "${_d}")
  set(SFX_BUILD_DATE_DEFINE "#define SFX_BUILD_DATE \"${_mon} ${_d} ${_y}\"\n#define SFX_BUILD_TIME \"${_t}\"")
endif()

configure_file("${CMAKE_CURRENT_LIST_DIR}/build_info.h.in" "${CMAKE_BINARY_DIR}/generated/build_info.h" @ONLY)
