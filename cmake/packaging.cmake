# The Debian package (CPack DEB): `make package` builds it with CMAKE_BUILD_TYPE=None and the
# distribution's build flags. It carries the user's components only: keydesk, cmdgate with the
# URL handler, the licence and notices. cmdmint and a maker's data have components of their own.

# One .deb per Debian release, each built on its own release: the Debian revision names the
# release (1~deb12u1, 1~deb13u1), so the builds sort in release order, an upgraded machine takes the
# newer release's build, and one apt repository holds them side by side. Elsewhere (sid, another
# distribution) the revision is plain 1.
set(_vok_deb_codename unstable)
set(_vok_deb_revision 1)
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release _vok_os_release REGEX "^(ID|VERSION_ID|VERSION_CODENAME)=")
  set(_vok_os_id "")
  set(_vok_os_version "")
  set(_vok_os_codename "")
  foreach(_line IN LISTS _vok_os_release)
    string(REGEX REPLACE "^([A-Z_]+)=\"?([^\"]*)\"?$" "\\1;\\2" _pair "${_line}")
    list(GET _pair 0 _key)
    list(LENGTH _pair _n)
    if(_n GREATER 1)
      list(GET _pair 1 _value)
    else()
      set(_value "")
    endif()
    if(_key STREQUAL ID)
      set(_vok_os_id "${_value}")
    elseif(_key STREQUAL VERSION_ID)
      set(_vok_os_version "${_value}")
    elseif(_key STREQUAL VERSION_CODENAME)
      set(_vok_os_codename "${_value}")
    endif()
  endforeach()
  if(_vok_os_id STREQUAL debian AND _vok_os_version MATCHES "^[0-9]+$")
    set(_vok_deb_revision "1~deb${_vok_os_version}u1")
    set(_vok_deb_codename "${_vok_os_codename}")
  endif()
endif()
set(VOK_DEB_REVISION "${_vok_deb_revision}" CACHE STRING "Debian revision of the .deb (1~debNNu1 on Debian NN)")

# Debian's changelog for the package (Debian Policy 12.7), gzipped without a time stamp.
set(_vok_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.Debian)
file(WRITE ${_vok_changelog}
  "vok (${PROJECT_VERSION}-${VOK_DEB_REVISION}) ${_vok_deb_codename}; urgency=medium\n\n"
  "  * Package built from the vok ${PROJECT_VERSION} sources.\n\n"
  " -- NORVAK <vok@norvak.org>  Fri, 01 Jan 2027 00:00:00 +0000\n")
find_program(GZIP_PROGRAM gzip REQUIRED)
execute_process(COMMAND ${GZIP_PROGRAM} -n -9 -f ${_vok_changelog})
install(FILES ${_vok_changelog}.gz DESTINATION ${VOK_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)

# cmdgate-notify (and a shared cmdgate) open ICU's libicuuc with dlopen for internationalised
# hosts, which dpkg-shlibdeps cannot see: the package that holds the soname the headers name is
# a Depends of its own, with the version its shlibs file asks for, as if the programs linked it.
set(_vok_icu_depends "")
find_program(DPKG_QUERY_PROGRAM dpkg-query)
if(DPKG_QUERY_PROGRAM AND ICU_VERSION)
  string(REGEX MATCH "^[0-9]+" _vok_icu_major "${ICU_VERSION}")
  get_filename_component(_vok_icu_dir "${ICU_UC_LIBRARY_RELEASE}" DIRECTORY)
  if(NOT _vok_icu_dir)
    get_filename_component(_vok_icu_dir "${ICU_UC_LIBRARY}" DIRECTORY)
  endif()
  execute_process(COMMAND ${DPKG_QUERY_PROGRAM} -S "${_vok_icu_dir}/libicuuc.so.${_vok_icu_major}"
                  OUTPUT_VARIABLE _vok_icu_owner ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  if(_rc EQUAL 0)
    string(REGEX REPLACE ":.*" "" _vok_icu_package "${_vok_icu_owner}")
    execute_process(COMMAND ${DPKG_QUERY_PROGRAM} --control-show ${_vok_icu_package} shlibs
                    OUTPUT_VARIABLE _vok_icu_shlibs ERROR_QUIET RESULT_VARIABLE _rc)
    string(REGEX MATCH "(^|\n)libicuuc ${_vok_icu_major} ([^\n]+)" _vok_icu_line "${_vok_icu_shlibs}")
    if(_rc EQUAL 0 AND _vok_icu_line)
      set(_vok_icu_depends "${CMAKE_MATCH_2}")
    else()
      set(_vok_icu_depends "${_vok_icu_package}")
    endif()
  endif()
endif()

# The static cmdgate carries libyaml (and ICU, libsecp256k1, BearSSL, the C and C++ runtimes) by
# choice, for its start-up time; the Static-Built-Using field names them, so a fix in one of them
# shows which packages to rebuild.
if(VOK_CMDGATE_STATIC AND NOT VOK_SANITIZE AND NOT VOK_FUZZ)
  set(_vok_overrides ${CMAKE_BINARY_DIR}/packaging/lintian-overrides)
  file(WRITE ${_vok_overrides}
    "# cmdgate is a static PIE on purpose; Static-Built-Using names what it is built from.\n"
    "vok: embedded-library libyaml [usr/bin/cmdgate]\n"
    "# A static PIE is an ET_DYN object without NEEDED entries, which lintian takes for a shared\n"
    "# library that links no C library; it is a program, and links the C library in.\n"
    "vok: shared-library-lacks-prerequisites [usr/bin/cmdgate]\n"
    "# Static-Built-Using (Debian Policy 7.8, since 4.7.0) is newer than Debian 12's lintian.\n"
    "vok: unknown-field Static-Built-Using\n")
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
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VOK_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://norvak.org/vok/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# GTK loads the window icon (SVG) through librsvg's pixbuf loader, which GTK only recommends;
# without it keydesk cannot start. dpkg-shlibdeps adds the libraries the programs link.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "librsvg2-common")
if(_vok_icu_depends)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${_vok_icu_depends}")
endif()
# What the command lines start; the package operations need them, the fixes may not.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "konsole, pkexec, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The folders CPack and the install rules make get 0755 whatever the builder's umask (a umask of
# 0002 would make them group-writable); the files' modes come from the install rules.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

include(CPack)
