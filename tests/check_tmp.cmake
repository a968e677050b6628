cmake_minimum_required(VERSION 3.25)
# MODE=list writes the temporary directory's entries that the tests' buses
# and directories would leave (dbus-*, post_cue_point-*) to LIST;
# MODE=compare fails on any that were not there then.
set(tmp "$ENV{TMPDIR}")
if(NOT tmp)
  set(tmp /tmp)
endif()
file(GLOB entries RELATIVE ${tmp} ${tmp}/dbus-* ${tmp}/post_cue_point-*)
list(SORT entries)
if(MODE STREQUAL "list")
  file(WRITE ${LIST} "${entries}")
  return()
endif()
file(READ ${LIST} before)
list(REMOVE_ITEM entries ${before})
if(entries)
  message(FATAL_ERROR "left behind in ${tmp}: ${entries}")
endif()
