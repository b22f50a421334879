# What `cmake --install` puts in place beside the programs, and the three
# Debian packages CPack makes of it (scripts/package.sh):
#
#   kestrun-agent  the agent, its system unit, the kestrun group, man page,
#                  bash completion
#   kestrun-relay  the relay, its unit, an example environment file and the
#                  HAProxy configuration, man page, bash completion
#   kestrun-app    the tray app, its menu entry and icon, man page
#
# The units' ExecStart names the installed program. Man pages are written in
# scdoc (docs/man) and built when scdoc is there; a package build needs it.
include(GNUInstallDirs)

set(_gen ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_gen})

# Debian 12 keeps system units and sysusers.d in /lib (a merged /usr makes
# both places one, but the packaging tools check for /lib).
set(KESTRUN_UNIT_DIR /lib/systemd/system CACHE STRING "where the systemd units are installed")
set(KESTRUN_SYSUSERS_DIR /usr/lib/sysusers.d CACHE STRING "where the group's sysusers.d entry is installed")

# The units, with ExecStart pointed at the installed programs.
foreach(_unit kestrun-agent kestrun-relay)
  set(_src ${CMAKE_SOURCE_DIR}/deploy/systemd/${_unit}.service)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_src})
  file(READ ${_src} _text)
  string(REGEX REPLACE "ExecStart=/usr(/local)?/bin/${_unit}" "ExecStart=${CMAKE_INSTALL_FULL_BINDIR}/${_unit}"
         _text "${_text}")
  file(WRITE ${_gen}/${_unit}.service.tmp "${_text}")
  file(COPY_FILE ${_gen}/${_unit}.service.tmp ${_gen}/${_unit}.service ONLY_IF_DIFFERENT)
  file(REMOVE ${_gen}/${_unit}.service.tmp)
endforeach()

install(FILES ${_gen}/kestrun-agent.service DESTINATION ${KESTRUN_UNIT_DIR} COMPONENT agent)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/kestrun-agent.sysusers DESTINATION ${KESTRUN_SYSUSERS_DIR}
        RENAME kestrun-agent.conf COMPONENT agent)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/completion/kestrun-agent.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kestrun-agent COMPONENT agent)

install(FILES ${_gen}/kestrun-relay.service DESTINATION ${KESTRUN_UNIT_DIR} COMPONENT relay)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/completion/kestrun-relay.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kestrun-relay COMPONENT relay)
set(_examples ${CMAKE_INSTALL_DATADIR}/doc/kestrun-relay/examples)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/systemd/relay.env.example DESTINATION ${_examples} RENAME relay.env
        COMPONENT relay)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/haproxy/haproxy.cfg DESTINATION ${_examples} COMPONENT relay)

# Man pages: scdoc, then gzip -n (no time stamp, so that a rebuild makes the
# same bytes).
find_program(SCDOC_EXECUTABLE scdoc)
find_program(GZIP_EXECUTABLE gzip)
set(_pages kestrun-agent.1:agent kestrun-relay.8:relay kestrun-app.1:app)
if(SCDOC_EXECUTABLE AND GZIP_EXECUTABLE)
  set(_outputs)
  foreach(_entry ${_pages})
    string(REPLACE ":" ";" _entry "${_entry}")
    list(GET _entry 0 _page)
    list(GET _entry 1 _component)
    string(REGEX REPLACE ".*\\." "" _section "${_page}")
    set(_in ${CMAKE_SOURCE_DIR}/docs/man/${_page}.scd)
    set(_out ${_gen}/${_page}.gz)
    add_custom_command(OUTPUT ${_out}
      COMMAND sh -c "\"$0\" < \"$1\" | \"$2\" -9n > \"$3\"" ${SCDOC_EXECUTABLE} ${_in} ${GZIP_EXECUTABLE} ${_out}
      DEPENDS ${_in}
      COMMENT "Man page ${_page}"
      VERBATIM)
    list(APPEND _outputs ${_out})
    install(FILES ${_out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section} COMPONENT ${_component})
  endforeach()
  add_custom_target(kestrun_man ALL DEPENDS ${_outputs})
else()
  message(STATUS "scdoc or gzip not found: the man pages are not built")
endif()

# Each package's copyright file and changelog (Debian wants both in
# /usr/share/doc/PACKAGE); the changelog's entry is this build's version,
# written at build time like the programs' version line.
set(_changelog ${_gen}/changelog.gz)
add_custom_command(OUTPUT ${_changelog}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DVERSION_FILE=${KESTRUN_VERSION_FILE}
          -DOUTPUT=${_gen}/changelog -P ${CMAKE_SOURCE_DIR}/cmake/changelog.cmake
  COMMAND ${GZIP_EXECUTABLE} -9nf ${_gen}/changelog
  DEPENDS ${KESTRUN_VERSION_FILE} ${CMAKE_SOURCE_DIR}/cmake/changelog.cmake
  COMMENT "Package changelog"
  VERBATIM)
add_custom_target(kestrun_changelog ALL DEPENDS ${_changelog})
add_dependencies(kestrun_changelog kestrun_version_record)
foreach(_component agent relay app)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${_changelog}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrun-${_component} COMPONENT ${_component})
endforeach()

# ---- CPack: three Debian packages ------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrun)
set(CPACK_PACKAGE_VENDOR "Kestrun")
set(CPACK_PACKAGE_CONTACT "Kestrun maintainers <maintainers@kestrun.app>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL agent relay)
if(TARGET kestrun-app)
  list(APPEND CPACK_COMPONENTS_ALL app)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kestrun.app/")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME kestrun-agent)
set(CPACK_DEBIAN_RELAY_PACKAGE_NAME kestrun-relay)
set(CPACK_DEBIAN_APP_PACKAGE_NAME kestrun-app)
set(CPACK_DEBIAN_APP_PACKAGE_SECTION x11)
# The group is made by addgroup where systemd-sysusers is not there (a
# chroot, a container).
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "adduser")
# The app runs the agent that is installed beside it, of the same build.
# (CPack fills the version in at packaging time, cmake/cpack_options.cmake.)
set(CPACK_DEBIAN_AGENT_PACKAGE_SUGGESTS "kestrun-app, x11vnc")
set(CPACK_DEBIAN_RELAY_PACKAGE_SUGGESTS "haproxy")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/agent/postinst ${CMAKE_SOURCE_DIR}/packaging/agent/prerm
  ${CMAKE_SOURCE_DIR}/packaging/agent/postrm)
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/relay/postinst ${CMAKE_SOURCE_DIR}/packaging/relay/prerm
  ${CMAKE_SOURCE_DIR}/packaging/relay/postrm)

set(CPACK_COMPONENT_AGENT_DESCRIPTION "keeps this computer reachable for remote desktop from a paired phone
kestrun-agent holds the computer's long-term key, keeps one outbound
WebSocket to a relay and, for each session a paired phone opens, runs TLS
pinned to the phone's key and pipes the bytes to the local VNC or RDP
server. No inbound port is opened.
.
This package holds the program, its system service (not enabled on
install), the kestrun group whose members may pair and remove phones, the
manual page and the bash completion.")
set(CPACK_COMPONENT_RELAY_DESCRIPTION "relay that joins Kestrun agents and their clients
kestrun-relay admits agents signed with their keys and clients with an
access token, and joins their sessions, for tests, benchmarks and
self-hosting on loopback or behind a TLS front.
.
This package holds the program, its system service (not enabled on
install), an example environment file and an HAProxy configuration for
several relays, and the manual page.")
set(CPACK_COMPONENT_APP_DESCRIPTION "tray app for the Kestrun agent
kestrun-app shows whether this computer's Kestrun agent is on and online,
turns the system service on and off, pairs phones with a QR code and
removes them.")

# The version is read when the packages are made, from what the build
# recorded, so that it is always the programs' own.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/cpack_options.cmake)
set(CPACK_KESTRUN_VERSION_FILE ${KESTRUN_VERSION_FILE})
set(CPACK_PACKAGE_VERSION 0.0.0)
include(CPack)

if(BUILD_TESTING)
  add_test(NAME man_pages_document_every_flag
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/man/flags_documented.sh ${CMAKE_SOURCE_DIR}/docs/man
            $<TARGET_FILE:kestrun-agent> $<TARGET_FILE:kestrun-relay> $<$<TARGET_EXISTS:kestrun-app>:$<TARGET_FILE:kestrun-app>>)
endif()
