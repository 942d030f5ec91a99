# The local server's request path: parser, routing and handler over raw bytes.
if(VOK_BUILD_KEYDESK)
  vok_add_fuzzer(fuzz_request_path SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_request_path.cpp LIBS vok_keydesk_server)
endif()
