# keydesk's local server against nginx with wrk: a script, since both peers are programs.
if(VOK_BUILD_KEYDESK AND VOK_BUILD_TESTS)
  set(VOK_BENCH_ASSET_SERVER "${CMAKE_BINARY_DIR}/tests/asset_server")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/server_vs_nginx.sh.in ${CMAKE_BINARY_DIR}/bench/server_vs_nginx
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                 WORLD_READ WORLD_EXECUTE)
endif()
