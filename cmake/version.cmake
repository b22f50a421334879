# Records the source revision and the release for the programs' version
# line (internal/version) and the packages.
#
#   cmake -DSOURCE_DIR=<checkout> -DOUTPUT=<generated .cpp> [-DVERSION_FILE=<file>] -P version.cmake
#
# Runs on every build. The generated source is rewritten only when its
# content changes, so an unchanged checkout recompiles nothing. Outside a git
# checkout (or without git) the source records no build information at all.
#
# The release comes from `git describe`: the nearest tag named vX.Y.Z (with
# only digits, letters, dots and "~" after the v), the commits since it and
# the revision's first 12 characters, as "X.Y.Z+N.gREVISION"; "0.0.0" stands
# for the tag while there is none, N then counting every commit. It is a
# Debian version as it is, and it grows with every commit on a branch.
# VERSION_FILE receives the text the packages carry (the release, then
# "+changes" for a tree with uncommitted changes).

if(NOT SOURCE_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "version.cmake needs -DSOURCE_DIR=... and -DOUTPUT=...")
endif()

set(recorded false)
set(revision "")
set(modified "")
set(commit_time "")
set(release "")

find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse HEAD
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    set(recorded true)
    set(revision "${out}")

    execute_process(
      COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} status --porcelain
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0)
      if(out STREQUAL "")
        set(modified "false")
      else()
        set(modified "true")
      endif()
    endif()

    execute_process(
      COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --tags --long --abbrev=12 --match "v[0-9]*"
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0 AND out MATCHES "^v([0-9][A-Za-z0-9.~]*)-([0-9]+)-g([0-9a-f]+)$")
      set(release "${CMAKE_MATCH_1}+${CMAKE_MATCH_2}.g${CMAKE_MATCH_3}")
    else()
      execute_process(
        COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-list --count HEAD
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET
        OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(rc EQUAL 0 AND out MATCHES "^[0-9]+$")
        string(SUBSTRING "${revision}" 0 12 short)
        set(release "0.0.0+${out}.g${short}")
      endif()
    endif()

    # The committer date in UTC, RFC 3339 with "Z".
    set(ENV{TZ} "UTC")
    execute_process(
      COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} log -1 --date=iso-strict-local --format=%cd
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0 AND out MATCHES "^[0-9]+-[0-9]+-[0-9]+T[0-9:]+\\+00:00$")
      string(REGEX REPLACE "\\+00:00$" "Z" commit_time "${out}")
    endif()
  endif()
endif()

set(content "// Generated at build time by cmake/version.cmake; do not edit.
namespace kestrun::version::buildinfo {
extern const bool recorded = ${recorded};
extern const char revision[] = \"${revision}\";
extern const char modified[] = \"${modified}\";
extern const char commitTime[] = \"${commit_time}\";
extern const char release[] = \"${release}\";
}  // namespace kestrun::version::buildinfo
")

file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

if(VERSION_FILE)
  if(NOT recorded)
    set(package_version "0.0.0")
  elseif(release STREQUAL "")
    set(package_version "0.0.0+g${revision}")
  else()
    set(package_version "${release}")
  endif()
  if(modified STREQUAL "true")
    string(APPEND package_version "+changes")
  endif()
  file(WRITE "${VERSION_FILE}.tmp" "${package_version}\n")
  file(COPY_FILE "${VERSION_FILE}.tmp" "${VERSION_FILE}" ONLY_IF_DIFFERENT)
  file(REMOVE "${VERSION_FILE}.tmp")
endif()
