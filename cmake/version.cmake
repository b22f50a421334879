# Records the source revision for the version line of kestrun-agent.
#
#   cmake -DSOURCE_DIR=<checkout> -DOUTPUT=<generated .cpp> -P version.cmake
#
# Runs on every build. The generated source is rewritten only when its
# content changes, so an unchanged checkout recompiles nothing. Outside a git
# checkout (or without git) the source records no build information at all.

if(NOT SOURCE_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "version.cmake needs -DSOURCE_DIR=... and -DOUTPUT=...")
endif()

set(recorded false)
set(revision "")
set(modified "")
set(commit_time "")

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
namespace kestrun::agentcmd::buildinfo {
extern const bool recorded = ${recorded};
extern const char revision[] = \"${revision}\";
extern const char modified[] = \"${modified}\";
extern const char commitTime[] = \"${commit_time}\";
}  // namespace kestrun::agentcmd::buildinfo
")

file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
