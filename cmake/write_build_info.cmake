# cmake -P: writes the build-info header from the source revision and, when
# SOURCE_DATE_EPOCH is set, a fixed build date and time (UTC).

set(SFX_PACKAGE_VERSION "${PACKAGE_VERSION}")
set(SFX_STUB_LIBRARIES "${STUB_LIBRARIES}")
set(SFX_GIT_REVISION "0000000000000000000000000000000000000000")
if(GIT_EXECUTABLE)
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --verify -q HEAD
    OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND _rev MATCHES "^[0-9a-f]+$")
    string(LENGTH "${_rev}" _len)
    if(_len EQUAL 40)
      set(SFX_GIT_REVISION "${_rev}")
    endif()
  endif()
endif()

# Otherwise the compiler's __DATE__ and __TIME__ are used.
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

configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
