# cmdgate's start-up and whole verified run as processes, linked statically and shared, in turns
# with /bin/true and one `openssl pkeyutl -decrypt` of the same ciphertext. Uses the test build's
# main.cpp (cmdgate-e2e-static, cmdgate-e2e-shared), so it writes
# pub.key into the build's e2e-data folder (do not run it while the end-to-end tests run).
vok_add_bench(bench_cmdgate SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_cmdgate.cpp
              LIBS vok_keydesk_keys vok_common)
target_compile_definitions(bench_cmdgate PRIVATE
  VOK_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
  VOK_E2E_DATA_DIR="${CMAKE_BINARY_DIR}/e2e-data"
  VOK_CMDGATE_E2E_STATIC="$<TARGET_FILE:cmdgate-e2e-static>"
  VOK_CMDGATE_E2E_SHARED="$<TARGET_FILE:cmdgate-e2e-shared>")
add_dependencies(bench_cmdgate cmdgate-e2e-static cmdgate-e2e-shared cmdmint)
