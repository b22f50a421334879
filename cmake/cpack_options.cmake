# Read by cpack (CPACK_PROJECT_CONFIG_FILE): the packages' version is the one
# the build recorded for the programs (internal/version, version.txt).
if(NOT EXISTS "${CPACK_KESTRUN_VERSION_FILE}")
  message(FATAL_ERROR "${CPACK_KESTRUN_VERSION_FILE} is missing: build before packaging")
endif()
file(STRINGS "${CPACK_KESTRUN_VERSION_FILE}" _version LIMIT_COUNT 1)
set(CPACK_PACKAGE_VERSION "${_version}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${_version}")
# The app runs the agent installed beside it, of the same build.
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "kestrun-agent (= ${_version})")
