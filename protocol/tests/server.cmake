# keydesk's local server over loopback; asset_server (the server as a program of its own, see
# src/bin/keydesk/server.cmake) takes the signals.
if(VOK_BUILD_KEYDESK)
  vok_add_unit_test(test_server SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_server.cpp LIBS vok_keydesk_server)
  target_compile_definitions(test_server PRIVATE
    VOK_WEB_BUILD_DIR="${VOK_WEB_BUILD_DIR}"
    VOK_ASSET_SERVER="$<TARGET_FILE:asset_server>")
  add_dependencies(test_server asset_server)
endif()
