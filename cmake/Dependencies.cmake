# What a Mac build fetches, pinned by URL and SHA-256: the official Node.js
# build the bundle carries. Linux builds, and the cross build, fetch nothing.

include(FetchContent)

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
