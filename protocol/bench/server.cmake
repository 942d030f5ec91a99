# keydesk's local server against nginx with wrk, the cost of a body by the page-cache layout
# of the program file, and keydesk's start-up under Xvfb: the real programs as processes.
if(VOK_BUILD_KEYDESK AND VOK_BUILD_TESTS)
  set(VOK_BENCH_ASSET_SERVER "${CMAKE_BINARY_DIR}/tests/asset_server")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/server_vs_nginx.sh.in ${CMAKE_BINARY_DIR}/bench/bench_server_vs_nginx
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                 WORLD_READ WORLD_EXECUTE)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/server_body_layout.sh.in ${CMAKE_BINARY_DIR}/bench/bench_server_body_layout
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                 WORLD_READ WORLD_EXECUTE)

  add_executable(bench_keydesk_startup ${CMAKE_CURRENT_LIST_DIR}/bench_keydesk_startup.cpp)
  target_link_libraries(bench_keydesk_startup PRIVATE vok_keydesk_x11_support)
  target_compile_definitions(bench_keydesk_startup PRIVATE VOK_KEYDESK="$<TARGET_FILE:keydesk>"
                             VOK_ASSET_SERVER="$<TARGET_FILE:asset_server>")
  set_target_properties(bench_keydesk_startup PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(bench_keydesk_startup keydesk asset_server)
  # keydesk with one web engine lever turned the other way each, measured beside keydesk itself.
  set(_vok_levers
    "compositing|.compositing = true"
    "browser-cache|.document_viewer_cache = false"
    "page-cache|.page_cache = true"
    "sandbox|.sandbox = true"
    "dmabuf|.dmabuf_renderer = true")
  set(_vok_lever_programs)
  foreach(lever IN LISTS _vok_levers)
    string(REPLACE "|" ";" lever "${lever}")
    list(GET lever 0 lever_name)
    list(GET lever 1 lever_tuning)
    add_executable(keydesk-lever-${lever_name} ${CMAKE_SOURCE_DIR}/protocol/src/bin/keydesk/main.cpp)
    target_link_libraries(keydesk-lever-${lever_name} PRIVATE vok_keydesk_window vok_config)
    target_compile_definitions(keydesk-lever-${lever_name} PRIVATE "VOK_BENCH_WEB_TUNING=${lever_tuning}")
    set_target_properties(keydesk-lever-${lever_name} PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench/keydesk-levers)
    add_dependencies(bench_keydesk_startup keydesk-lever-${lever_name})
    list(APPEND _vok_lever_programs "${lever_name}=$<TARGET_FILE:keydesk-lever-${lever_name}>")
  endforeach()
  list(JOIN _vok_lever_programs ":" _vok_lever_list)
  target_compile_definitions(bench_keydesk_startup PRIVATE VOK_KEYDESK_LEVERS="${_vok_lever_list}")
endif()
