# Runs at install time: the unit names the installed vorly-server, whose path
# is known only once the prefix is (cmake --install --prefix, or the packages'
# /usr). Each destination gets its own staged copy, so that installs to
# different places at once do not mix.
set(VORLY_SERVER_BINARY "${CMAKE_INSTALL_PREFIX}/${VORLY_INSTALL_BINDIR}/vorly-server")
string(MD5 destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(staged "${VORLY_UNIT_STAGING}/${destination}/vorly-server.service")
configure_file("${VORLY_UNIT_SOURCE}" "${staged}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${VORLY_UNIT_DIR}" TYPE FILE FILES "${staged}")
