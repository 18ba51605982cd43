# Signs a macOS application bundle inside out with the hardened runtime, then
# verifies it strictly: first every Mach-O file under Contents/Resources but
# the bundled Node.js (a desk's native modules and tools), then that Node.js
# with node.entitlements, then the bundle around the launcher with
# launcher.entitlements. The identity "-" signs ad hoc, without a secure
# timestamp.
#
# As a module:
#   lumivarde_sign_bundle(<bundle> <identity> <entitlements folder> <codesign>)
#   lumivarde_sign_staged_bundle(<staging folder> <identity> <entitlements folder> <codesign>)
#     the one bundle that CPack staged there, before it packs the folder.
#
# As a script (the sign target):
#   cmake -DBUNDLE=<.app> -DIDENTITY=<identity> -DENTITLEMENTS=<folder>
#         [-DCODESIGN=<program>] [-DCOPY_INTO=<folder>] -P SignBundle.cmake
#   COPY_INTO: sign a fresh copy of BUNDLE in that folder instead, so that
#   nothing a later configure or build does can reach a signed bundle.

include(${CMAKE_CURRENT_LIST_DIR}/MachO.cmake)

function(_lumivarde_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${command}")
  endif()
endfunction()

function(lumivarde_sign_bundle bundle identity entitlements codesign)
  if(identity STREQUAL "-")
    set(timestamp --timestamp=none)
  else()
    set(timestamp --timestamp)
  endif()
  # The verb first: codesign(1) ignores --options given before --sign.
  set(sign "${codesign}" --sign "${identity}" --force --options runtime ${timestamp})
  set(node "${bundle}/Contents/Resources/runtime/x64/node")
  if(NOT EXISTS "${node}" OR IS_SYMLINK "${node}")
    message(FATAL_ERROR "${bundle} holds no Node.js program to sign at ${node}")
  endif()
  file(GLOB_RECURSE resources LIST_DIRECTORIES false "${bundle}/Contents/Resources/*")
  list(SORT resources)
  foreach(file IN LISTS resources)
    if(file STREQUAL node OR IS_SYMLINK "${file}")
      continue()
    endif()
    lumivarde_read_macho("${file}" found)
    if(NOT found_ERROR STREQUAL "not a Mach-O file")
      _lumivarde_run(${sign} "${file}")
    endif()
  endforeach()
  _lumivarde_run(${sign} --entitlements "${entitlements}/node.entitlements" "${node}")
  _lumivarde_run(${sign} --entitlements "${entitlements}/launcher.entitlements" "${bundle}")
  _lumivarde_run("${codesign}" --verify --strict --deep --verbose=2 "${bundle}")
endfunction()

function(lumivarde_sign_staged_bundle staging identity entitlements codesign)
  file(GLOB bundles LIST_DIRECTORIES true "${staging}/*.app")
  list(LENGTH bundles count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one application bundle staged in ${staging}, found ${count}")
  endif()
  lumivarde_sign_bundle("${bundles}" "${identity}" "${entitlements}" "${codesign}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(required BUNDLE IDENTITY ENTITLEMENTS)
    if(NOT DEFINED ${required})
      message(FATAL_ERROR "usage: cmake -DBUNDLE=<.app> -DIDENTITY=<identity> -DENTITLEMENTS=<folder> "
                          "[-DCODESIGN=<program>] [-DCOPY_INTO=<folder>] -P SignBundle.cmake")
    endif()
  endforeach()
  if(NOT DEFINED CODESIGN)
    set(CODESIGN codesign)
  endif()
  set(target "${BUNDLE}")
  if(DEFINED COPY_INTO)
    get_filename_component(name "${BUNDLE}" NAME)
    set(target "${COPY_INTO}/${name}")
    if(target STREQUAL BUNDLE)
      message(FATAL_ERROR "COPY_INTO is the folder of ${BUNDLE} itself")
    endif()
    file(REMOVE_RECURSE "${target}")
    file(COPY "${BUNDLE}" DESTINATION "${COPY_INTO}")
  endif()
  lumivarde_sign_bundle("${target}" "${IDENTITY}" "${ENTITLEMENTS}" "${CODESIGN}")
  message("signed and verified: ${target}")
endif()
