# cmdgate's tests: the catalogue and dispatch as units, the real program end to end.
vok_add_unit_test(test_catalogue SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_catalogue.cpp
                  LIBS vok_cmdgate_catalogue)

if(TARGET vok_cmdgate_exec)
  vok_add_unit_test(test_execution SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_execution.cpp
                    LIBS vok_cmdgate_exec)
endif()

# End to end: the test build of the real program (cmdgate-e2e, see src/bin/cmdgate) against a
# temporary HOME, cmdmint's keys and requests, and the stand-ins in standins/ first on PATH.
# Every case writes pub.key and operation.yml into the build's e2e-data folder, hence the lock.
if(TARGET cmdgate-e2e AND TARGET cmdmint AND TARGET vok_keydesk_keys)
  # The stand-ins' folder: konsole, pkexec and standins/package-tool under the program name of
  # every package tool in src/bin/cmdgate/package_tools.h.
  set(_standins_src ${CMAKE_CURRENT_LIST_DIR}/standins)
  set(_standins ${CMAKE_BINARY_DIR}/tests/standins)
  add_executable(make_standins ${_standins_src}/make_standins.cpp)
  target_include_directories(make_standins PRIVATE ${CMAKE_SOURCE_DIR}/protocol/src)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/tests/standins.stamp
    COMMAND make_standins ${_standins_src} ${_standins}
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/tests/standins.stamp
    DEPENDS make_standins ${_standins_src}/konsole ${_standins_src}/pkexec ${_standins_src}/package-tool
    COMMENT "Stand-ins for the package tools")
  add_custom_target(cmdgate_standins DEPENDS ${CMAKE_BINARY_DIR}/tests/standins.stamp)

  add_executable(test_cmdgate_e2e ${CMAKE_CURRENT_LIST_DIR}/test_cmdgate_e2e.cpp)
  target_link_libraries(test_cmdgate_e2e PRIVATE vok_keydesk_keys vok_common GTest::gtest GTest::gtest_main)
  target_compile_definitions(test_cmdgate_e2e PRIVATE
    VOK_TESTDATA_DIR="${VOK_TESTDATA_DIR}"
    VOK_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    VOK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VOK_E2E_DATA_DIR="${CMAKE_BINARY_DIR}/e2e-data"
    VOK_CMDGATE_E2E="$<TARGET_FILE:cmdgate-e2e>")
  set_target_properties(test_cmdgate_e2e PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(test_cmdgate_e2e cmdgate-e2e cmdmint)
  target_compile_definitions(test_cmdgate_e2e PRIVATE VOK_STANDINS_DIR="${_standins}")
  add_dependencies(test_cmdgate_e2e cmdgate_standins)
  gtest_discover_tests(test_cmdgate_e2e DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS e2e RESOURCE_LOCK vok_e2e_data)
endif()
