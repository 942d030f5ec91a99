# keydesk's window, script bridge and whole program.
#
#   test_keydesk_bridge   unit: reading page messages and the page script, in JavaScriptCore
#   test_single_instance  e2e: keydesk's name on a private session bus (dbus-daemon): owned, taken
#                         by another process, Activate with the startup id, released, no bus
#   test_keydesk_window   e2e: keydesk under Xvfb (server, window, close, failures, icon, every
#                         control of the page reached by wheel and mouse, the focus ring)
#   test_keydesk_program  e2e: START in the window, the key files, then cmdgate with those keys
#   test_keydesk_failures e2e: dialogs and native messages where things go wrong (key folder
#                         read-only, server stopped, web process killed, a page that never paints)
#   keydesk_install       e2e: `cmake --install` of the keydesk component puts keydesk and its files in place
#   keydesk_webkit_api    e2e: keydesk links and loads WebKit, JavaScriptCore and libsoup of
#                         VOK_WEBKITGTK_API only; keydesk_webkit_api_mix: the check refuses a mix
#
# keydesk-e2e (build/tests) is keydesk's main.cpp built against a second generated config
# header whose icon lies in ${CMAKE_BINARY_DIR}/keydesk-e2e, so tests can set up the icon cases.
# Every test that starts keydesk binds 127.3.6.9:3000 and takes RESOURCE_LOCK vok_port_3000.
if(NOT VOK_BUILD_KEYDESK)
  return()
endif()

vok_add_unit_test(test_keydesk_bridge SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_keydesk_bridge.cpp
                  LIBS vok_keydesk_script_message)
vok_add_e2e_test(test_single_instance SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_single_instance.cpp
                 LIBS vok_keydesk_window)

function(_vok_keydesk_e2e_program)
  vok_config_header(${CMAKE_BINARY_DIR}/generated-keydesk-e2e ${CMAKE_BINARY_DIR}/keydesk-e2e
                    ${CMAKE_BINARY_DIR}/keydesk-e2e/vok.svg)
  add_executable(keydesk-e2e ${CMAKE_SOURCE_DIR}/protocol/src/bin/keydesk/main.cpp)
  target_include_directories(keydesk-e2e BEFORE PRIVATE ${CMAKE_BINARY_DIR}/generated-keydesk-e2e)
  target_link_libraries(keydesk-e2e PRIVATE vok_keydesk_window)
  set_target_properties(keydesk-e2e PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endfunction()
_vok_keydesk_e2e_program()

pkg_check_modules(KEYDESK_X11 REQUIRED IMPORTED_TARGET x11 xtst)
add_library(vok_keydesk_x11_support STATIC ${CMAKE_CURRENT_LIST_DIR}/keydesk_x11.cpp)
target_link_libraries(vok_keydesk_x11_support PUBLIC PkgConfig::KEYDESK_X11)
target_include_directories(vok_keydesk_x11_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})

# Like vok_add_e2e_test, with the ctest properties these tests need.
function(_vok_keydesk_e2e_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LOCKS;DEPENDS;DEFINITIONS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE vok_keydesk_x11_support GTest::gtest GTest::gtest_main)
  vok_test_definitions(${name}
    VOK_ARTIFACTS_DIR="${CMAKE_BINARY_DIR}/artifacts"
    ${ARG_DEFINITIONS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  list(LENGTH ARG_LOCKS lock_count)
  if(lock_count EQUAL 1)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS e2e RESOURCE_LOCK ${ARG_LOCKS} TIMEOUT 300)
  else()
    # Discovered tests cannot carry a list-valued property; a program of one scenario runs whole.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS e2e RESOURCE_LOCK "${ARG_LOCKS}" TIMEOUT 300)
  endif()
endfunction()

_vok_keydesk_e2e_test(test_keydesk_window
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_keydesk_window.cpp
  LOCKS vok_port_3000
  DEPENDS keydesk keydesk-e2e
  DEFINITIONS
    VOK_KEYDESK_E2E_PROGRAM="${CMAKE_BINARY_DIR}/tests/keydesk-e2e"
    VOK_KEYDESK_E2E_ICON="${CMAKE_BINARY_DIR}/keydesk-e2e/vok.svg")

_vok_keydesk_e2e_test(test_keydesk_program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_keydesk_program.cpp
  LOCKS vok_port_3000 vok_e2e_data
  DEPENDS keydesk cmdgate-e2e cmdmint
  DEFINITIONS
    VOK_CMDGATE_E2E_PROGRAM="${CMAKE_BINARY_DIR}/tests/cmdgate-e2e"
    VOK_E2E_DATA_DIR="${CMAKE_BINARY_DIR}/e2e-data")

add_test(NAME keydesk_install
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DICON_PATH=${VOK_ICON_PATH}
          -DPREFIX=${CMAKE_INSTALL_PREFIX}
          -DICON_SOURCE=${CMAKE_SOURCE_DIR}/gui/public/vok.svg -P ${CMAKE_CURRENT_LIST_DIR}/scripts/keydesk_install_check.cmake)
set_tests_properties(keydesk_install PROPERTIES LABELS e2e)

# One WebKitGTK API per process. Where the other API is installed as well (Debian 12), a fixture
# linked with one API's WebKit and the other's JavaScriptCore shows that the check refuses a mix.
set(_vok_webkit_check ${CMAKE_CURRENT_LIST_DIR}/scripts/webkit_api_check.sh)
add_test(NAME keydesk_webkit_api
  COMMAND bash ${_vok_webkit_check} ${VOK_WEBKITGTK_API} $<TARGET_FILE:keydesk> $<TARGET_FILE:keydesk-e2e>)
set_tests_properties(keydesk_webkit_api PROPERTIES LABELS e2e)
if(VOK_WEBKITGTK_API STREQUAL "4.1")
  set(_vok_other_webkit_api 4.0)
else()
  set(_vok_other_webkit_api 4.1)
endif()
pkg_check_modules(_VOK_OTHER_JSC QUIET IMPORTED_TARGET javascriptcoregtk-${_vok_other_webkit_api})
if(_VOK_OTHER_JSC_FOUND)
  pkg_check_modules(_VOK_THIS_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-${VOK_WEBKITGTK_API})
  add_executable(webkit_mix_fixture ${CMAKE_CURRENT_LIST_DIR}/webkit_mix_fixture.c)
  # The other JavaScriptCore comes first, so that the JavaScriptCore call binds to it.
  target_link_libraries(webkit_mix_fixture PRIVATE PkgConfig::_VOK_OTHER_JSC PkgConfig::_VOK_THIS_WEBKIT)
  set_target_properties(webkit_mix_fixture PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME keydesk_webkit_api_mix
    COMMAND bash ${_vok_webkit_check} ${VOK_WEBKITGTK_API} $<TARGET_FILE:webkit_mix_fixture>)
  set_tests_properties(keydesk_webkit_api_mix PROPERTIES LABELS e2e
    PASS_REGULAR_EXPRESSION "webkit_mix_fixture: loads libjavascriptcoregtk-${_vok_other_webkit_api}")
endif()

# keydesk on Wayland (weston headless, and weston nested in Xvfb) and as a desktop program on X11
# (one instance through the session bus under openbox, the window class of the desktop entry).
_vok_keydesk_e2e_test(test_keydesk_wayland
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_keydesk_wayland.cpp
  LOCKS vok_port_3000
  DEPENDS keydesk)

_vok_keydesk_e2e_test(test_keydesk_desktop
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_keydesk_desktop.cpp
  LOCKS vok_port_3000
  DEPENDS keydesk keydesk-e2e
  DEFINITIONS
    VOK_KEYDESK_E2E_PROGRAM="${CMAKE_BINARY_DIR}/tests/keydesk-e2e")

# keydesk where things go wrong: a key folder that cannot be written (a dialog), the server
# stopped by SIGTERM, a killed web process and a page that never paints (a native message).
_vok_keydesk_e2e_test(test_keydesk_failures
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_keydesk_failures.cpp
  LOCKS vok_port_3000
  DEPENDS keydesk)
