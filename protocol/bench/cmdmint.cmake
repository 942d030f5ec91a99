# cmdmint minting for a list of 10^5 distinct users at 1 job and at all CPUs, beside N separate
# --jobs 1 processes on N slices and the bare primitives on as many threads (and, with
# --baseline PROGRAM, an earlier cmdmint); the user keys are made once and kept in the build folder.
vok_add_bench(bench_cmdmint_fleet SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_cmdmint_fleet.cpp
              LIBS vok_bip32_sec_maker vok_rsa_maker vok_request_url vok_common OpenSSL::Crypto
                   PkgConfig::SECP256K1 Threads::Threads)
target_compile_definitions(bench_cmdmint_fleet PRIVATE
  VOK_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
  VOK_BENCH_CACHE_DIR="${CMAKE_BINARY_DIR}/bench-cache")
add_dependencies(bench_cmdmint_fleet cmdmint)
