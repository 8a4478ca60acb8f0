# find_package(QzvSfx): the installed generator and stubs, and
# qzv_sfx_add_bundle() to build bundles from a CMake project.
#
#   qzv_sfx_add_bundle(NAME
#     DIR dir | TREE_TARGET target DIR dir   the tree to pack (TREE_TARGET builds it)
#     CMD "template"                         the command, as --cmd
#     [EXTRA_TOOL "command"] [ARCH machine] [STUB_OPTIONS list]
#     [SIGN keyfile [KEY_PASSWORD_FILE file]] [CACHE]
#     [SBOM [SBOM_FORMAT spdx|cyclonedx]]
#     [DEPENDS file...])
#
# adds the target NAME, which builds NAME.run in the current binary folder
# (and NAME.spdx.json or NAME.cdx.json with SBOM). The generator's depfile
# names every file, link and folder of the tree, the stub and the key, so
# the bundle is made again exactly when one of them changed.

get_filename_component(_qzv_sfx_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
find_program(QZV_FWSFX_GEN qzv_fwsfx_gen HINTS "${_qzv_sfx_prefix}/bin" NO_DEFAULT_PATH)
if(NOT QZV_FWSFX_GEN)
  set(QzvSfx_FOUND FALSE)
  set(QzvSfx_NOT_FOUND_MESSAGE "no qzv_fwsfx_gen in ${_qzv_sfx_prefix}/bin")
  return()
endif()
if(NOT TARGET QzvSfx::qzv_fwsfx_gen)
  add_executable(QzvSfx::qzv_fwsfx_gen IMPORTED)
  set_target_properties(QzvSfx::qzv_fwsfx_gen PROPERTIES IMPORTED_LOCATION "${QZV_FWSFX_GEN}")
endif()
# The stubs, sfx_stub for this machine and sfx_stub-MACHINE for the others.
set(QzvSfx_STUB_DIR "${_qzv_sfx_prefix}/lib/qzv-sfx")

function(qzv_sfx_add_bundle name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "CACHE;SBOM"
                        "DIR;TREE_TARGET;CMD;EXTRA_TOOL;ARCH;STUB_OPTIONS;SIGN;KEY_PASSWORD_FILE;SBOM_FORMAT"
                        "DEPENDS")
  if(NOT arg_DIR OR NOT arg_CMD)
    message(FATAL_ERROR "qzv_sfx_add_bundle(${name}): DIR and CMD are required")
  endif()
  get_filename_component(dir "${arg_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${name}.run")
  set(args --dir "${dir}" --cmd "${arg_CMD}" -o "${out}" --depfile "${out}.d")
  set(byproducts "")
  if(arg_EXTRA_TOOL)
    list(APPEND args --extra-tool "${arg_EXTRA_TOOL}")
  endif()
  if(arg_ARCH)
    list(APPEND args --arch "${arg_ARCH}")
  endif()
  if(arg_STUB_OPTIONS)
    list(APPEND args --stub-options "${arg_STUB_OPTIONS}")
  endif()
  if(arg_SIGN)
    get_filename_component(key "${arg_SIGN}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND args --sign "${key}")
    if(arg_KEY_PASSWORD_FILE)
      get_filename_component(password "${arg_KEY_PASSWORD_FILE}" ABSOLUTE BASE_DIR
                             "${CMAKE_CURRENT_SOURCE_DIR}")
      list(APPEND args --key-password-file "${password}")
    endif()
  endif()
  if(arg_CACHE)
    list(APPEND args --cache)
  endif()
  if(arg_SBOM)
    set(format spdx)
    set(suffix spdx.json)
    if(arg_SBOM_FORMAT STREQUAL "cyclonedx")
      set(format cyclonedx)
      set(suffix cdx.json)
    endif()
    set(sbom "${CMAKE_CURRENT_BINARY_DIR}/${name}.${suffix}")
    list(APPEND args --sbom "${sbom}" --sbom-format ${format})
    list(APPEND byproducts "${sbom}")
  endif()
  set(depends ${arg_DEPENDS})
  if(arg_TREE_TARGET)
    list(APPEND depends ${arg_TREE_TARGET})
  endif()
  add_custom_command(OUTPUT "${out}" BYPRODUCTS ${byproducts}
                     COMMAND QzvSfx::qzv_fwsfx_gen ${args}
                     DEPFILE "${out}.d"
                     DEPENDS ${depends}
                     COMMENT "Making the bundle ${name}.run"
                     VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${out}")
endfunction()
