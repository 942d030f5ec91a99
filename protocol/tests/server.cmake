# keydesk's local server over loopback. asset_server is the server alone as a program of its
# own: test_server sends it the signals, and the browser test and the server bench use it.
if(VOK_BUILD_KEYDESK)
  add_executable(asset_server ${CMAKE_CURRENT_LIST_DIR}/asset_server.cpp)
  target_link_libraries(asset_server PRIVATE vok_keydesk_server)
  set_target_properties(asset_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

  vok_add_unit_test(test_server SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_server.cpp LIBS vok_keydesk_server)
  target_compile_definitions(test_server PRIVATE
    VOK_WEB_BUILD_DIR="${VOK_WEB_BUILD_DIR}"
    VOK_ASSET_SERVER="$<TARGET_FILE:asset_server>")
  add_dependencies(test_server asset_server)
endif()
