# Runs at install time: the unit names the installed vorly-server, whose path
# is known only once the prefix is (cmake --install --prefix, or the packages'
# /usr). Each destination gets its own staged copy, so that installs to
# different places at once do not mix.
#
# The settings template goes to /etc/default below /usr (the packages'
# conffile) and to PREFIX/etc/default below any other prefix; the unit reads
# the one installed with it. An operator's file already there is kept.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(VORLY_DEFAULTS_FILE "/etc/default/vorly-server")
else()
  set(VORLY_DEFAULTS_FILE "${CMAKE_INSTALL_PREFIX}/etc/default/vorly-server")
endif()
set(VORLY_SERVER_BINARY "${CMAKE_INSTALL_PREFIX}/${VORLY_INSTALL_BINDIR}/vorly-server")
string(MD5 destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(staged "${VORLY_UNIT_STAGING}/${destination}/vorly-server.service")
configure_file("${VORLY_UNIT_SOURCE}" "${staged}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${VORLY_UNIT_DIR}" TYPE FILE FILES "${staged}")

if(EXISTS "$ENV{DESTDIR}${VORLY_DEFAULTS_FILE}")
  message(STATUS "Kept: $ENV{DESTDIR}${VORLY_DEFAULTS_FILE}")
else()
  get_filename_component(defaults_folder "${VORLY_DEFAULTS_FILE}" DIRECTORY)
  file(INSTALL DESTINATION "${defaults_folder}" TYPE FILE RENAME vorly-server
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${VORLY_DEFAULTS_SOURCE}")
endif()
