# cmdgate's tests: the catalogue and dispatch as units, the real program end to end.
vok_add_unit_test(test_catalogue SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_catalogue.cpp
                  LIBS vok_cmdgate_catalogue)

vok_add_unit_test(test_execution SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_execution.cpp
                  LIBS vok_cmdgate_exec)

# What a request came to: record, transcript, notification, and the handler's record of links.
vok_add_unit_test(test_cmdgate_outcome SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cmdgate_outcome.cpp
                  LIBS vok_cmdgate_outcome vok_cmdgate_handled)

# End to end: the test build of the real program (cmdgate-e2e, see src/bin/cmdgate) against a
# temporary HOME, cmdmint's keys and requests, and the stand-ins in standins/ first on PATH.
# Every case writes pub.key and operation.yml into the build's e2e-data folder, hence the lock.
add_executable(test_cmdgate_e2e ${CMAKE_CURRENT_LIST_DIR}/test_cmdgate_e2e.cpp)
target_link_libraries(test_cmdgate_e2e PRIVATE vok_keydesk_keys vok_cmdgate_request_url vok_common GTest::gtest
                      GTest::gtest_main)
vok_test_definitions(test_cmdgate_e2e
  VOK_E2E_DATA_DIR="${CMAKE_BINARY_DIR}/e2e-data"
  VOK_CMDGATE_E2E="$<TARGET_FILE:cmdgate-e2e>")
set_target_properties(test_cmdgate_e2e PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(test_cmdgate_e2e cmdgate-e2e cmdmint)
gtest_discover_tests(test_cmdgate_e2e DISCOVERY_MODE PRE_TEST
                     PROPERTIES LABELS e2e RESOURCE_LOCK vok_e2e_data)
