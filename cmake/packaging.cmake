# The Debian package (CPack DEB): `make package` builds it with CMAKE_BUILD_TYPE=None and the
# distribution's build flags. It carries the user's components only: keydesk, cmdgate with the
# URL handler, the licence and notices. cmdmint and a maker's data have components of their own.

# Debian's changelog for the package (Debian Policy 12.7), gzipped without a time stamp.
set(_vok_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.Debian)
file(WRITE ${_vok_changelog}
  "vok (${PROJECT_VERSION}-1) unstable; urgency=medium\n\n"
  "  * Package built from the vok sources.\n\n"
  " -- NORVAK <vok@norvak.org>  Sun, 20 Dec 2026 00:00:00 +0000\n")
find_program(GZIP_PROGRAM gzip REQUIRED)
execute_process(COMMAND ${GZIP_PROGRAM} -n -9 -f ${_vok_changelog})
install(FILES ${_vok_changelog}.gz DESTINATION ${VOK_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)

# The static cmdgate carries libyaml (and ICU, libsecp256k1, BearSSL, the C and C++ runtimes) by
# choice, for its start-up time; the Static-Built-Using field names them, so a fix in one of them
# shows which packages to rebuild.
if(VOK_CMDGATE_STATIC AND NOT VOK_SANITIZE AND NOT VOK_FUZZ)
  set(_vok_overrides ${CMAKE_BINARY_DIR}/packaging/lintian-overrides)
  file(WRITE ${_vok_overrides}
    "# cmdgate is a static PIE on purpose; Static-Built-Using names what it is built from.\n"
    "vok: embedded-library libyaml [usr/bin/cmdgate]\n")
  install(FILES ${_vok_overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME vok
          COMPONENT debian EXCLUDE_FROM_ALL)
  set(CPACK_VOK_STATIC_BUILT_USING ${CMAKE_SOURCE_DIR}/packaging/deb-static-built-using.sh)
  set(CPACK_VOK_CMDGATE_LINK_MAP ${CMAKE_BINARY_DIR}/bin/cmdgate.map)
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/deb_static_built_using.cmake)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vok)
set(CPACK_PACKAGE_VENDOR NORVAK)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "NORVAK <vok@norvak.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "trusted maintenance requests from NORVAK")
set(CPACK_PACKAGE_DESCRIPTION
  "VOK lets NORVAK carry out maintenance on this machine in a way the machine
can trust: every request carries a certificate signed by NORVAK and a command
encrypted for one user.
.
keydesk makes the user's key pair and shows the public key to copy and hand
to NORVAK. cmdgate carries out a signed, encrypted request: a package
operation in a terminal window, or fixes from NORVAK's catalogue. The desktop
opens vok: links with cmdgate-notify, which runs cmdgate and shows the
outcome as a notification.
.
NORVAK's key and catalogue come in a package of NORVAK's own.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build.*/;/\\\\.git/;/node_modules/")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL keydesk cmdgate doc debian)
set(CPACK_DEBIAN_PACKAGE_NAME vok)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://norvak.org/vok/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# GTK loads the window icon (SVG) through librsvg's pixbuf loader, which GTK only recommends;
# without it keydesk cannot start. dpkg-shlibdeps adds the libraries the programs link.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "librsvg2-common")
# What the command lines start; the package operations need them, the fixes may not.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "konsole, pkexec, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
