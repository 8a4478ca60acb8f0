# Installed layout and the Debian package. The stub is data that the
# generator copies into bundles, not a command: it lives under
# lib/qzv-sfx/, where the generator looks for it after its own folder.

include(GNUInstallDirs)
set(SFX_PACKAGE_MAINTAINER "The qzv-sfx developers <qzv-sfx@example.org>"
    CACHE STRING "Maintainer field of the Debian package (a release sets its own)")

install(TARGETS qzv_fwsfx_gen RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(TARGETS sfx_stub RUNTIME DESTINATION "lib/qzv-sfx")
# The stubs of the other machines, each of its release-MACHINE preset, so
# that this machine makes bundles for all (qzv_fwsfx_gen --arch MACHINE).
set(SFX_OTHER_MACHINES aarch64 armhf i686 ppc64le riscv64 s390x)
foreach(machine IN LISTS SFX_OTHER_MACHINES)
  set(SFX_STUB_${machine} "${CMAKE_SOURCE_DIR}/build-${machine}/sfx_stub"
      CACHE FILEPATH "The ${machine} stub that the install and the package carry, when it exists")
  install(PROGRAMS "${SFX_STUB_${machine}}" DESTINATION "lib/qzv-sfx" RENAME "sfx_stub-${machine}"
          OPTIONAL)
endforeach()

# find_package(QzvSfx) and qzv_sfx_add_bundle() for CMake projects.
include(CMakePackageConfigHelpers)
write_basic_package_version_file("${CMAKE_BINARY_DIR}/cmake/QzvSfxConfigVersion.cmake"
                                 VERSION "${SFX_PACKAGE_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES cmake/package/QzvSfxConfig.cmake "${CMAKE_BINARY_DIR}/cmake/QzvSfxConfigVersion.cmake"
        DESTINATION "lib/cmake/QzvSfx")

# Man pages and the changelog in gzip -9n: no name or time in the header.
set(_pages "")
foreach(page sfx_stub.1 qzv_fwsfx_gen.1)
  add_custom_command(
    OUTPUT "${CMAKE_BINARY_DIR}/man/${page}.gz"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/man"
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" "${CMAKE_SOURCE_DIR}/docs/man/${page}"
            "${CMAKE_BINARY_DIR}/man/${page}.gz"
    DEPENDS "${CMAKE_SOURCE_DIR}/docs/man/${page}"
    VERBATIM)
  list(APPEND _pages "${CMAKE_BINARY_DIR}/man/${page}.gz")
endforeach()
set(_changelog "${CMAKE_BINARY_DIR}/doc/changelog.gz")
add_custom_command(
  OUTPUT "${_changelog}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/doc"
  COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" "${CMAKE_SOURCE_DIR}/docs/debian/changelog"
          "${_changelog}"
  DEPENDS "${CMAKE_SOURCE_DIR}/docs/debian/changelog"
  VERBATIM)
add_custom_target(sfx_docs ALL DEPENDS ${_pages} "${_changelog}")

install(FILES ${_pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES docs/completion/qzv_fwsfx_gen DESTINATION "share/bash-completion/completions")
install(FILES docs/debian/copyright "${_changelog}" DESTINATION "share/doc/qzv-sfx")
# The README and the examples, as a user without the source tree reads them.
install(FILES README.md DESTINATION "share/doc/qzv-sfx")
install(DIRECTORY examples DESTINATION "share/doc/qzv-sfx" USE_SOURCE_PERMISSIONS)
# The overrides name only what the package holds: another machine's stub's
# lines go in when that stub is there at install time (lintian warns of an
# override for a file that is not).
# Of the template's tags, those lintian does not raise for a machine: an
# i686 program is not foreign to an amd64 package. (zlib's version text, by
# which lintian finds it, is in every stub: its identity note names the
# libraries it carries.)
set(_sfx_lintian_unraised_i686 binary-from-other-architecture)
set(_sfx_stub_checks "")
foreach(machine IN LISTS SFX_OTHER_MACHINES)
  set(_drop "")
  foreach(tag IN LISTS _sfx_lintian_unraised_${machine})
    string(APPEND _drop "
    string(REGEX REPLACE \"[^\\n]*: ${tag} [^\\n]*\\n\" \"\" _lines \"\${_lines}\")")
  endforeach()
  string(APPEND _sfx_stub_checks "
  if(EXISTS \"${SFX_STUB_${machine}}\")
    string(REPLACE @MACHINE@ ${machine} _lines \"\${_machine}\")${_drop}
    string(APPEND _overrides \"\${_lines}\")
  endif()")
endforeach()
install(CODE "
  set(_dir \"${CMAKE_BINARY_DIR}/lintian\")
  file(READ \"${CMAKE_SOURCE_DIR}/docs/debian/lintian-overrides\" _overrides)
  file(READ \"${CMAKE_SOURCE_DIR}/docs/debian/lintian-overrides-machine\" _machine)
  ${_sfx_stub_checks}
  file(WRITE \"\${_dir}/qzv-sfx\" \"\${_overrides}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/lintian/overrides\" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"\${_dir}/qzv-sfx\")
")

set(CPACK_PACKAGE_NAME "qzv-sfx")
set(CPACK_PACKAGE_VERSION "${SFX_PACKAGE_VERSION}")
set(CPACK_PACKAGE_CONTACT "${SFX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "self-extracting tool bundles: stub and generator")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "qzv_fwsfx_gen builds a self-extracting bundle from a directory or a zip
archive: a copy of the static sfx_stub with the archive, a command template
and an optional extra tool command appended. Running the bundle unpacks the
archive into a fresh work directory, runs the command with the user's
arguments and removes what it created.
.
The generator also shows, lists, verifies and compares existing bundles, as
text or JSON, for release pipelines.")
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES OFF)
include(CPack)
