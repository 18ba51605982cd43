# Release steps for the bundle: signing on macOS, and the package.

set(LUMIVARDE_ENTITLEMENTS_DIR ${PROJECT_SOURCE_DIR}/macos/entitlements)

# sign: inside out, the bundled Node.js first and then the bundle around the
# launcher, with the hardened runtime and a secure timestamp, then a strict
# check of the result. Only with an identity: "-" signs ad hoc (no timestamp).
if(APPLE AND LUMIVARDE_SIGN_IDENTITY)
  find_program(CODESIGN codesign REQUIRED)
  if(LUMIVARDE_SIGN_IDENTITY STREQUAL "-")
    set(timestamp --timestamp=none)
  else()
    set(timestamp --timestamp)
  endif()
  set(sign ${CODESIGN} --force --options runtime ${timestamp} --sign ${LUMIVARDE_SIGN_IDENTITY})
  add_custom_target(sign
    COMMAND ${sign} --entitlements ${LUMIVARDE_ENTITLEMENTS_DIR}/node.entitlements
            ${LUMIVARDE_BUNDLE_DIR}/Contents/Resources/runtime/x64/node
    COMMAND ${sign} --entitlements ${LUMIVARDE_ENTITLEMENTS_DIR}/launcher.entitlements ${LUMIVARDE_BUNDLE_DIR}
    COMMAND ${CODESIGN} --verify --strict --deep --verbose=2 ${LUMIVARDE_BUNDLE_DIR}
    DEPENDS Lumivarde
    COMMENT "Signing Lumivarde.app as ${LUMIVARDE_SIGN_IDENTITY}"
    VERBATIM)
elseif(APPLE)
  add_custom_target(sign
    COMMAND ${CMAKE_COMMAND} -E echo "nothing signed: configure with -DLUMIVARDE_SIGN_IDENTITY=<identity>"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()

# The package holds the bundle as built (and, on macOS, as signed): a disk
# image on macOS, a tarball of the development bundle elsewhere.
install(DIRECTORY ${LUMIVARDE_BUNDLE_DIR} DESTINATION . USE_SOURCE_PERMISSIONS)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR ${PROJECT_NAME})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
if(APPLE)
  set(CPACK_GENERATOR DragNDrop)
  set(CPACK_DMG_VOLUME_NAME ${PROJECT_NAME})
  set(CPACK_DMG_FORMAT UDZO)
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-macos-x86_64)
else()
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-development)
endif()
include(CPack)
