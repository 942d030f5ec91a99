# The installed product and its packages.
#
#   install_tree           e2e: `cmake --install` with DESTDIR, checked with the desktop's tools
#   deb_package            e2e: the .deb that CPack makes, extracted and checked
#   deb_install            e2e: the .deb installed with --no-install-recommends into a throwaway
#                          root, its keydesk showing its window there
#   desktop_window_class   e2e: the desktop entry's StartupWMClass against keydesk's real window
#   test_url_handler       e2e: the installed handler registered in scratch XDG folders, opened
#                          with xdg-open under Xvfb, its notifications read back from dunst
find_package(nlohmann_json 3.11 REQUIRED)

if(NOT TARGET keydesk OR NOT TARGET cmdgate-notify)
  return()
endif()
set(_vok_scripts ${CMAKE_CURRENT_LIST_DIR}/scripts)

add_test(NAME install_tree
  COMMAND bash ${_vok_scripts}/install_tree_check.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${VOK_ICON_PATH})
add_test(NAME deb_package COMMAND bash ${_vok_scripts}/deb_check.sh ${CMAKE_BINARY_DIR} ${VOK_ICON_PATH})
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

if(TARGET cmdgate-e2e AND TARGET cmdgate-notify-e2e AND TARGET cmdmint AND TARGET vok_keydesk_x11_support)
  add_executable(test_url_handler ${CMAKE_CURRENT_LIST_DIR}/test_url_handler.cpp)
  target_link_libraries(test_url_handler PRIVATE vok_keydesk_x11_support vok_keydesk_keys vok_common
                        nlohmann_json::nlohmann_json GTest::gtest GTest::gtest_main)
  target_include_directories(test_url_handler PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(test_url_handler PRIVATE
    VOK_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    VOK_BUILD_DIR="${CMAKE_BINARY_DIR}"
    VOK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VOK_ARTIFACTS_DIR="${CMAKE_BINARY_DIR}/artifacts"
    VOK_E2E_DATA_DIR="${CMAKE_BINARY_DIR}/e2e-data"
    VOK_CMDGATE_E2E="$<TARGET_FILE:cmdgate-e2e>")
  set_target_properties(test_url_handler PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(test_url_handler PRIVATE VOK_NOTIFY_E2E="$<TARGET_FILE:cmdgate-notify-e2e>")
  add_dependencies(test_url_handler cmdgate-e2e cmdmint cmdgate-notify cmdgate-notify-e2e)
  # One scenario with one desktop (display, bus, daemon, installed tree): the program runs whole.
  add_test(NAME test_url_handler COMMAND test_url_handler)
  set_tests_properties(test_url_handler PROPERTIES LABELS e2e RESOURCE_LOCK "vok_e2e_data;vok_install_manifest" TIMEOUT 300)
endif()
