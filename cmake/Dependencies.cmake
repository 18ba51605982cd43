# What a Mac build fetches, each pinned by URL and SHA-256: GoogleTest and
# nlohmann/json, compiled with the project for the bundle's architecture (a
# package manager's builds serve only its own: an arm64 GoogleTest cannot link
# x86_64 tests), and the official Node.js build the bundle carries. Linux
# builds, and the cross build, use the system's packages and fetch nothing.

include(FetchContent)

set(LUMIVARDE_FETCH_DEPENDENCIES OFF)
if(APPLE AND NOT CMAKE_CROSSCOMPILING)
  set(LUMIVARDE_FETCH_DEPENDENCIES ON)
endif()

FetchContent_Declare(googletest
  URL https://github.com/google/googletest/releases/download/v1.17.0/googletest-1.17.0.tar.gz
  URL_HASH SHA256=65fab701d9829d38cb77c14acdc431d2108bfdbf8979e40eb8ae567edf10b27c)
FetchContent_Declare(nlohmann_json
  URL https://github.com/nlohmann/json/releases/download/v3.12.0/json.tar.xz
  URL_HASH SHA256=42f6e95cad6ec532fd372391373363b62a14af6d771056dbfc86160e6dfff7aa)

# Makes the fetched libraries available. Their code is not ours: our warning
# flags stay, but never as errors.
macro(lumivarde_fetch_libraries)
  get_directory_property(_lumivarde_options COMPILE_OPTIONS)
  set(_lumivarde_third_party_options ${_lumivarde_options})
  list(REMOVE_ITEM _lumivarde_third_party_options -Werror)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_lumivarde_third_party_options}")
  FetchContent_MakeAvailable(${ARGN})
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_lumivarde_options}")
endmacro()

# <out>: the bin/node of the official darwin-x64 build that node-release.lock
# names, fetched once into the build folder and checked by its SHA-256.
function(lumivarde_fetch_node out)
  file(STRINGS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/node-release.lock entries REGEX "^[a-z0-9]+=")
  foreach(entry ${entries})
    string(REGEX REPLACE "=.*" "" key "${entry}")
    string(REGEX REPLACE "^[^=]*=" "" node_${key} "${entry}")
  endforeach()
  if(NOT node_version OR NOT node_sha256)
    message(FATAL_ERROR "node-release.lock names no version and sha256")
  endif()
  FetchContent_Declare(lumivarde_node
    URL https://nodejs.org/dist/v${node_version}/node-v${node_version}-darwin-x64.tar.gz
    URL_HASH SHA256=${node_sha256})
  FetchContent_MakeAvailable(lumivarde_node)
  set(${out} ${lumivarde_node_SOURCE_DIR}/bin/node PARENT_SCOPE)
endfunction()
