# Writes the packages' Debian changelog: one entry, for the version the build
# recorded (VERSION_FILE), dated with the commit.
#
#   cmake -DSOURCE_DIR=<checkout> -DVERSION_FILE=<version.txt> -DOUTPUT=<file> -P changelog.cmake
file(STRINGS "${VERSION_FILE}" version LIMIT_COUNT 1)
set(date "Thu, 01 Jan 1970 00:00:00 +0000")
set(revision "")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  set(ENV{TZ} "UTC")
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} log -1 --date=rfc2822 --format=%cd%n%H
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND out MATCHES "^([A-Z][a-z][a-z], [0-9]+ [A-Z][a-z][a-z] [0-9]+ [0-9:]+ [-+][0-9]+)\n([0-9a-f]+)$")
    set(date "${CMAKE_MATCH_1}")
    set(revision " ${CMAKE_MATCH_2}")
  endif()
endif()
file(WRITE "${OUTPUT}" "kestrun (${version}) unstable; urgency=medium

  * Built from the source revision${revision}.

 -- Kestrun maintainers <maintainers@kestrun.app>  ${date}
")
