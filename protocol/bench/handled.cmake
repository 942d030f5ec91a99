# The handler's record of handled links at 10^3 to 10^6 entries: the SQLite record against the
# text record it replaced (text_record.cpp, that code kept for this peer), in-process and as the
# whole handler (cmdgate-notify-e2e; the text record's from build_old_handler.sh, --old-handler).
# It writes pub.key into the build's e2e-data folder (do not run it while the end-to-end tests run).
if(TARGET cmdgate-notify-e2e)
  vok_add_bench(bench_handled SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_handled.cpp
                ${CMAKE_CURRENT_LIST_DIR}/text_record.cpp
                LIBS vok_notify_handled vok_keydesk_keys vok_common PkgConfig::SQLITE3)
  target_include_directories(bench_handled PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(bench_handled PRIVATE
    VOK_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    VOK_E2E_DATA_DIR="${CMAKE_BINARY_DIR}/e2e-data"
    VOK_NOTIFY_E2E="$<TARGET_FILE:cmdgate-notify-e2e>")
  add_dependencies(bench_handled cmdgate-notify-e2e cmdmint)
endif()
