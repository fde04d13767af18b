# Debian packages: `cpack -G DEB` in the build folder makes vorly (the
# client) and vorly-server (the service and its systemd unit).
set(CPACK_PACKAGE_NAME vorly)
set(CPACK_PACKAGE_VENDOR "the vorly developers")
set(CPACK_PACKAGE_CONTACT "vorly developers <vorly@example.org>" CACHE STRING
    "Maintainer of the Debian packages")
set(CPACK_GENERATOR DEB)
# Installed under DESTDIR with the final prefix, so that the install rules see
# /usr, which the unit names.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client)
if(NOT VORLY_CLIENT_ONLY)
  list(APPEND CPACK_COMPONENTS_ALL server)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# Each description's first line is its package's summary. No common summary
# is set: CPack would put it before both.
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME vorly)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION "keeps configuration files in an online account
vorly keeps a person's configuration files (shell profile, editor
settings) in an account of a vorly service and brings them onto their
other machines: add a file under a key, push it after a change, pull it
on another machine.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME vorly-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "account service for the vorly client
vorly-server keeps the accounts, sessions and files of vorly users and
answers the vorly client over HTTPS. It keeps everything in one SQLite
database, or in a PostgreSQL database that several instances share, and
comes with a hardened systemd unit, which is installed but neither enabled
nor started, and a commented /etc/default/vorly-server for its settings.")
# The settings template is the operator's to change: an upgrade keeps it.
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles)

include(CPack)
