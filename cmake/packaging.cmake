# A Debian package of the tool alone: the platform libraries come with the
# device image, so the package cannot depend on them.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME post-cue-point)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "post_cue_point developers <dev@post-cue-point.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "prove that the device's event system delivers an event end to end")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_COMPONENTS_ALL tool)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_STRIP_FILES ON)

# CPack would take the build machine's architecture, wrong when cross-building.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
# What dpkg-shlibdeps derives from the binary's symbols (scripts/check-package
# compares); the same on both architectures.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libglib2.0-0 (>= 2.12.0)")

include(CPack)
