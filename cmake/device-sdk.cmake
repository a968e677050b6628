# The device build with the project's own aarch64 cross compiler and a
# device SDK's sysroot, POST_CUE_POINT_SDK_SYSROOT (a cache variable or the
# environment): every header, library and .pc file comes from the sysroot,
# and tests run under qemu-aarch64 with the sysroot's own libraries.
include(${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-gnu.cmake)
if(NOT POST_CUE_POINT_SDK_SYSROOT)
  set(POST_CUE_POINT_SDK_SYSROOT "$ENV{POST_CUE_POINT_SDK_SYSROOT}")
endif()
if(NOT IS_DIRECTORY "${POST_CUE_POINT_SDK_SYSROOT}")
  message(FATAL_ERROR "cmake/device-sdk.cmake needs POST_CUE_POINT_SDK_SYSROOT, the SDK's sysroot: "
                      "'${POST_CUE_POINT_SDK_SYSROOT}' is not a directory")
endif()
set(CMAKE_SYSROOT "${POST_CUE_POINT_SDK_SYSROOT}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES POST_CUE_POINT_SDK_SYSROOT)
# The project confines find modes and pkg-config to any CMAKE_SYSROOT itself.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Debian's cross compiler also searches the C library it comes with (its
# headers before the sysroot's, its crt1.o and libc.so too): the sysroot's
# own go first, and the compiler's own headers are named one by one without
# that C library's.
set(sdk_lib_dirs "${CMAKE_SYSROOT}/lib/aarch64-linux-gnu" "${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} --sysroot=${CMAKE_SYSROOT} -x c++ -E -v -
  INPUT_FILE /dev/null OUTPUT_QUIET ERROR_VARIABLE search RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} cannot tell its include directories: ${search}")
endif()
string(REGEX REPLACE ".*search starts here:\n(.*)End of search list.*" "\\1" search "${search}")
string(REGEX REPLACE "[ \n]+" ";" search "${search}")
set(include_flags "-nostdinc")
list(REMOVE_ITEM search "")
foreach(dir IN LISTS search)
  get_filename_component(dir "${dir}" ABSOLUTE)
  if(NOT dir STREQUAL "/usr/aarch64-linux-gnu/include")
    string(APPEND include_flags " -isystem ${dir}")
  endif()
endforeach()
set(CMAKE_CXX_FLAGS_INIT "${include_flags}")
list(JOIN sdk_lib_dirs ":" rpath_link)
set(link_flags "-B${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu/ -Wl,-rpath-link,${rpath_link}")
foreach(dir IN LISTS sdk_lib_dirs)
  string(APPEND link_flags " -L${dir}")
endforeach()
foreach(kind IN ITEMS EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "${link_flags}")
endforeach()

# Absolute library directories: a library missing from the sysroot must not
# quietly come from the build machine's own arm64 ones.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L "${CMAKE_SYSROOT}" -E
    "LD_LIBRARY_PATH=${CMAKE_SYSROOT}/lib/aarch64-linux-gnu:${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu")
