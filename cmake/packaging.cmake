# Debian packages: post-cue-point, the tool alone (the platform libraries
# come with the device image, so it cannot depend on them), and, where the
# stand-in is built, post-cue-point-standin with the stand-in libraries
# under the device's names, for a machine without the device's own.
# Release builds for packages take Debian's hardening flags from the
# environment (scripts/package); every file's time is SOURCE_DATE_EPOCH.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME post-cue-point)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "post_cue_point developers <dev@post-cue-point.invalid>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool)
if(TARGET standin_event2)
  list(APPEND CPACK_COMPONENTS_ALL standin)
endif()
# Stripped. No -dbgsym packages: CMake 3.25's list build-tree paths in their
# md5sums and carry neither copyright nor changelog; the debug information
# stays in the build tree.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME post-cue-point)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_SUGGESTS post-cue-point-standin)
set(CPACK_COMPONENT_TOOL_DESCRIPTION
    "prove that the device's event system delivers an event end to end
post_cue_point declares a cue event carrying the value given on its command
line, subscribes to it, sends it 500 ms after the event library allows, and
exits 0 as soon as its own subscription receives it back, or 1 after 2000 ms.
Scripts and health checks read only its exit status.

It calls the platform libraries libevent2.so and libglib-utils.so, which
come with the device image. Elsewhere, install post-cue-point-standin for a
stand-in event system on D-Bus.")

set(CPACK_DEBIAN_STANDIN_PACKAGE_NAME post-cue-point-standin)
set(CPACK_DEBIAN_STANDIN_PACKAGE_SECTION libs)
# The ldconfig trigger, in place of the ldconfig calls CPack writes into
# maintainer scripts (taken out again after packaging).
set(CPACK_DEBIAN_STANDIN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/use-ldconfig-trigger.cmake)
set(CPACK_COMPONENT_STANDIN_DESCRIPTION
    "stand-in event system for post_cue_point on D-Bus
Stand-in builds of the platform libraries libevent2.so and libglib-utils.so,
under the names the device uses, that carry events over an ordinary
dbus-daemon: the bus at DBUS_SESSION_BUS_ADDRESS. With them post_cue_point
runs end to end on any Linux machine, for instance under dbus-run-session.

On the device these libraries come with the device image; do not install
this package there.")

# Debian's documentation files, for each package: its copyright, and a
# changelog dated from SOURCE_DATE_EPOCH so that rebuilds are identical.
string(TIMESTAMP CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
find_program(GZIP gzip REQUIRED)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(PACKAGE ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(doc ${CMAKE_CURRENT_BINARY_DIR}/doc/${PACKAGE})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${doc}/changelog @ONLY)
  add_custom_command(OUTPUT ${doc}/changelog.gz
    COMMAND ${GZIP} -9 -n -c ${doc}/changelog > ${doc}/changelog.gz
    DEPENDS ${doc}/changelog VERBATIM)
  add_custom_target(changelog_${component} ALL DEPENDS ${doc}/changelog.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${doc}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PACKAGE} COMPONENT ${component}
    EXCLUDE_FROM_ALL)
endforeach()
if(TARGET standin_event2)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/post-cue-point-standin.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME post-cue-point-standin
    COMPONENT standin EXCLUDE_FROM_ALL)
endif()

# CPack would take the build machine's architecture, wrong when cross-building.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()

include(CPack)
