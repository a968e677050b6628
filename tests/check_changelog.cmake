cmake_minimum_required(VERSION 3.18)
# The version lives in the project; debian/changelog's newest entry must
# name the same one.
file(STRINGS ${CHANGELOG} first LIMIT_COUNT 1)
if(NOT first MATCHES "^post-cue-point \\(([^)]+)\\) ")
  message(FATAL_ERROR "${CHANGELOG} does not start with an entry: ${first}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "${CHANGELOG} is at ${CMAKE_MATCH_1}, the project at ${VERSION}")
endif()
