# Run by CPack after packaging. For a package with libraries in the loader's
# directories CPack writes postinst and postrm scripts that call ldconfig;
# Debian refreshes the loader's cache with the ldconfig trigger the stand-in
# package declares instead, so the scripts are taken out of that package.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "/post-cue-point-standin_[^/]*\\.deb$")
    continue()
  endif()
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  # dpkg-deb dates what it writes from SOURCE_DATE_EPOCH, as CPack does.
  execute_process(COMMAND dpkg-deb --root-owner-group -b ${tree} ${package}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
