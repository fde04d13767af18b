# Runs at install time: the unit names the installed vorly-server, whose path
# is known only once the prefix is (cmake --install --prefix, or the packages'
# /usr).
set(VORLY_SERVER_BINARY "${CMAKE_INSTALL_PREFIX}/${VORLY_INSTALL_BINDIR}/vorly-server")
configure_file("${VORLY_UNIT_SOURCE}" "${VORLY_UNIT_STAGED}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${VORLY_UNIT_DIR}" TYPE FILE FILES "${VORLY_UNIT_STAGED}")
