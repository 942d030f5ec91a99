# The installed product and its packages.
#
#   install_tree           e2e: `cmake --install` with DESTDIR, checked with the desktop's tools
#   deb_package            e2e: the .deb that CPack makes, extracted and checked
#   deb_depends            e2e: the .deb's Depends against what its programs NEED and dlopen
#   deb_install            e2e: the .deb installed with --no-install-recommends into a throwaway
#                          root, its keydesk showing its window there
#   desktop_window_class   e2e: the desktop entry's StartupWMClass against keydesk's real window
#   ci_debian_mirror       e2e:  CI's choice of the Debian archive from apt's own sources
add_test(NAME ci_debian_mirror COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/scripts/deb_mirror_check.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(ci_debian_mirror PROPERTIES LABELS e2e TIMEOUT 60)
if(NOT TARGET keydesk OR NOT TARGET cmdgate-notify)
  return()
endif()
set(_vok_scripts ${CMAKE_CURRENT_LIST_DIR}/scripts)

add_test(NAME install_tree
  COMMAND bash ${_vok_scripts}/install_tree_check.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${VOK_ICON_PATH})
add_test(NAME deb_package COMMAND bash ${_vok_scripts}/deb_check.sh ${CMAKE_BINARY_DIR} ${VOK_ICON_PATH})
add_test(NAME deb_depends COMMAND bash ${_vok_scripts}/deb_depends_check.sh ${CMAKE_BINARY_DIR})
set_tests_properties(deb_depends PROPERTIES LABELS e2e TIMEOUT 300 RESOURCE_LOCK vok_cpack)
add_test(NAME deb_install COMMAND bash ${_vok_scripts}/deb_install_check.sh ${CMAKE_BINARY_DIR})
set_tests_properties(install_tree deb_package PROPERTIES LABELS e2e TIMEOUT 300)
# keydesk binds its fixed address inside the throwaway root too; two CPack runs of one build at
# once would share its install manifests.
set_tests_properties(deb_install PROPERTIES LABELS e2e TIMEOUT 300 RESOURCE_LOCK "vok_port_3000;vok_cpack"
                     SKIP_RETURN_CODE 77)
set_tests_properties(deb_package PROPERTIES RESOURCE_LOCK vok_cpack)
# Two full installs of the build at once would both write its install_manifest.txt.
set_tests_properties(install_tree PROPERTIES RESOURCE_LOCK vok_install_manifest)

add_test(NAME desktop_window_class
  COMMAND bash ${_vok_scripts}/window_class_check.sh $<TARGET_FILE:keydesk>
          ${CMAKE_SOURCE_DIR}/data/org.norvak.vok.desktop)
set_tests_properties(desktop_window_class PROPERTIES LABELS e2e RESOURCE_LOCK vok_port_3000 TIMEOUT 120)
