# A build against a sysroot (a device SDK's, or the arm64 multiarch one)
# takes everything from there and nothing from the build machine.

# The sysroot's library directories under each of the given prefixes
# (/usr/lib, /lib...): the multiarch one, lib<suffix> (lib64, as Yocto's
# toolchain file sets CMAKE_FIND_LIBRARY_CUSTOM_LIB_SUFFIX) and the plain
# one, in that order.
function(sysroot_library_dirs out)
  set(dirs "")
  foreach(prefix IN LISTS ARGN)
    if(CMAKE_LIBRARY_ARCHITECTURE)
      list(APPEND dirs "${CMAKE_SYSROOT}${prefix}/${CMAKE_LIBRARY_ARCHITECTURE}")
    endif()
    if(CMAKE_FIND_LIBRARY_CUSTOM_LIB_SUFFIX)
      list(APPEND dirs "${CMAKE_SYSROOT}${prefix}${CMAKE_FIND_LIBRARY_CUSTOM_LIB_SUFFIX}")
    endif()
    list(APPEND dirs "${CMAKE_SYSROOT}${prefix}")
  endforeach()
  set(${out} "${dirs}" PARENT_SCOPE)
endfunction()

if(CMAKE_SYSROOT)
  # pkg-config sees the sysroot's .pc files only, and prefixes their paths:
  # where the SDK's environment names directories (a Yocto SDK's
  # environment-setup script does), those of them inside the sysroot;
  # otherwise the sysroot's library directories' pkgconfig/.
  set(pc_dirs "")
  foreach(variable IN ITEMS PKG_CONFIG_LIBDIR PKG_CONFIG_PATH)
    string(REPLACE ":" ";" given "$ENV{${variable}}")
    foreach(dir IN LISTS given)
      get_filename_component(dir "${dir}" ABSOLUTE)
      string(FIND "${dir}/" "${CMAKE_SYSROOT}/" at)
      if(at EQUAL 0)
        list(APPEND pc_dirs "${dir}")
      endif()
    endforeach()
  endforeach()
  if(NOT pc_dirs)
    sysroot_library_dirs(lib_dirs /usr/lib)
    foreach(dir IN LISTS lib_dirs)
      list(APPEND pc_dirs "${dir}/pkgconfig")
    endforeach()
    list(APPEND pc_dirs "${CMAKE_SYSROOT}/usr/share/pkgconfig")
  endif()
  list(REMOVE_DUPLICATES pc_dirs)
  list(JOIN pc_dirs ":" PKG_CONFIG_DIRS)
  set(ENV{PKG_CONFIG_LIBDIR} "${PKG_CONFIG_DIRS}")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
  set(ENV{PKG_CONFIG_PATH} "")
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()
