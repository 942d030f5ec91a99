# cmdgate's tests: the request URL, the catalogue and dispatch as units, the real program end to
# end; request intake, its record and transcript, and the notification as units, and the
# installed URL handler.
find_package(nlohmann_json 3.11 REQUIRED)
vok_add_unit_test(test_request_url SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_request_url.cpp
                  LIBS vok_request_url vok_url vok_common)

vok_add_unit_test(test_catalogue SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_catalogue.cpp
                  LIBS vok_request_catalogue)

vok_add_unit_test(test_execution SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_execution.cpp
                  LIBS vok_request_exec)

# Request intake against real key files, signed and encrypted by the maker's own code.
vok_add_unit_test(test_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_request.cpp
                  LIBS vok_request vok_request_url vok_bip32_sec_maker vok_rsa_maker vok_keydesk_keys)

# The typed record a request's steps add up to, and the transcript cmdgate prints from them.
vok_add_unit_test(test_outcome SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_outcome.cpp LIBS vok_request_outcome)
vok_add_unit_test(test_transcript SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_transcript.cpp
                  LIBS vok_request_outcome vok_rsa_sec vok_bip32_sec)

# The handler's notifications: every outcome, the question before the terminal, the shown lines.
vok_add_unit_test(test_notification SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_notification.cpp
                  LIBS vok_notify_notification vok_request_exec)

# The filter of shown lines against ICU's Unicode properties over every code point.
vok_add_unit_test(test_shown_line SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_shown_line.cpp
                  LIBS vok_notify_notification ICU::uc)

# The handler's record of handled links (SQLite) on real files.
vok_add_unit_test(test_handled SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_handled.cpp
                  LIBS vok_notify_handled PkgConfig::SQLITE3)

# End to end: the test build of the real program (cmdgate-e2e, see src/bin/cmdgate) against a
# temporary HOME, cmdmint's keys and requests, and the stand-ins in standins/ first on PATH.
# Every case writes pub.key and operation.yml into the build's e2e-data folder, hence the lock.
add_executable(test_cmdgate_e2e ${CMAKE_CURRENT_LIST_DIR}/test_cmdgate_e2e.cpp)
target_link_libraries(test_cmdgate_e2e PRIVATE vok_keydesk_keys vok_request_url vok_common GTest::gtest
                      GTest::gtest_main)
vok_test_definitions(test_cmdgate_e2e
  VOK_E2E_DATA_DIR="${CMAKE_BINARY_DIR}/e2e-data"
  VOK_CMDGATE_E2E="$<TARGET_FILE:cmdgate-e2e>")
set_target_properties(test_cmdgate_e2e PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(test_cmdgate_e2e cmdgate-e2e cmdmint)
gtest_discover_tests(test_cmdgate_e2e DISCOVERY_MODE PRE_TEST
                     PROPERTIES LABELS e2e RESOURCE_LOCK vok_e2e_data)

# The installed handler registered in scratch XDG folders, opened with xdg-open under Xvfb, its
# notifications read back from dunst. It needs keydesk_window.cmake's X11 helpers and the
# installed tree (packaging.cmake), so it is there only with keydesk.
if(TARGET cmdgate-notify-e2e AND VOK_BUILD_KEYDESK)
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
  target_compile_definitions(test_url_handler PRIVATE VOK_NOTIFY_E2E="$<TARGET_FILE:cmdgate-notify-e2e>")
  set_target_properties(test_url_handler PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(test_url_handler cmdgate-e2e cmdmint cmdgate-notify cmdgate-notify-e2e)
  # One scenario with one desktop (display, bus, daemon, installed tree): the program runs whole.
  add_test(NAME test_url_handler COMMAND test_url_handler)
  set_tests_properties(test_url_handler PROPERTIES LABELS e2e RESOURCE_LOCK "vok_e2e_data;vok_install_manifest" TIMEOUT 300)
endif()

# The handler's record of handled links under faults: the handler's test build as processes,
# many at once, killed at random points, on a full or read-only file system (a private mount
# namespace, as root), with its record replaced while a link runs; and without a session bus.
# Every case writes pub.key and operation.yml into the build's e2e-data folder, hence the lock.
if(TARGET cmdgate-notify-e2e)
  add_executable(test_handled_faults ${CMAKE_CURRENT_LIST_DIR}/test_handled_faults.cpp)
  target_link_libraries(test_handled_faults PRIVATE vok_keydesk_keys vok_common PkgConfig::SQLITE3 GTest::gtest
                        GTest::gtest_main)
  vok_test_definitions(test_handled_faults
    VOK_E2E_DATA_DIR="${CMAKE_BINARY_DIR}/e2e-data"
    VOK_NOTIFY_E2E="$<TARGET_FILE:cmdgate-notify-e2e>")
  set_target_properties(test_handled_faults PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(test_handled_faults cmdgate-notify-e2e cmdmint)
  gtest_discover_tests(test_handled_faults DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS e2e RESOURCE_LOCK vok_e2e_data TIMEOUT 300)
endif()
