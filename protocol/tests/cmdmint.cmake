# The maker's tool as a program: maker keys, requests that cmdgate's readers accept, the
# catalogue check.
vok_add_e2e_test(test_cmdmint SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cmdmint.cpp
                 LIBS vok_bip32_sec vok_request_catalogue vok_common OpenSSL::Crypto)
add_dependencies(test_cmdmint cmdmint)

# cmdmint: the list and key readers and the protected maker key as units (the freed-block check
# included); minting for many users and the passphrase as processes, each URL carried out by
# the real cmdgate (its test build, reading the build's e2e-data folder, hence the lock).
vok_add_unit_test(test_cmdmint_units
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cmdmint_units.cpp ${CMAKE_CURRENT_LIST_DIR}/freed_blocks.cpp
  LIBS vok_cmdmint OpenSSL::Crypto)

add_executable(test_cmdmint_fleet ${CMAKE_CURRENT_LIST_DIR}/test_cmdmint_fleet.cpp)
target_link_libraries(test_cmdmint_fleet PRIVATE vok_keydesk_keys vok_bip32_sec vok_common util GTest::gtest
                      GTest::gtest_main)
target_include_directories(test_cmdmint_fleet PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
vok_test_definitions(test_cmdmint_fleet
  VOK_E2E_DATA_DIR="${CMAKE_BINARY_DIR}/e2e-data"
  VOK_CMDGATE_E2E="$<TARGET_FILE:cmdgate-e2e>")
set_target_properties(test_cmdmint_fleet PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(test_cmdmint_fleet cmdgate-e2e cmdmint)
gtest_discover_tests(test_cmdmint_fleet DISCOVERY_MODE PRE_TEST
                     PROPERTIES LABELS e2e RESOURCE_LOCK vok_e2e_data)

# cmdmint with its maker key in a PKCS#11 token: SoftHSM2's module, a token in the test's own
# folder (SOFTHSM2_CONF), found through p11-kit's registered modules and by module-path; each
# URL carried out by the real cmdgate, as for a key file.
find_library(VOK_SOFTHSM2_MODULE NAMES libsofthsm2.so PATHS /usr/lib/softhsm /usr/lib/x86_64-linux-gnu/softhsm
             NO_DEFAULT_PATH REQUIRED)
find_program(VOK_SOFTHSM2_UTIL softhsm2-util REQUIRED)
add_executable(test_cmdmint_token ${CMAKE_CURRENT_LIST_DIR}/test_cmdmint_token.cpp)
target_link_libraries(test_cmdmint_token PRIVATE vok_keydesk_keys vok_bip32_sec vok_request_url vok_common util
                      PkgConfig::P11KIT GTest::gtest GTest::gtest_main)
target_include_directories(test_cmdmint_token PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
vok_test_definitions(test_cmdmint_token
  VOK_E2E_DATA_DIR="${CMAKE_BINARY_DIR}/e2e-data"
  VOK_CMDGATE_E2E="$<TARGET_FILE:cmdgate-e2e>"
  VOK_SOFTHSM2_MODULE="${VOK_SOFTHSM2_MODULE}"
  VOK_SOFTHSM2_UTIL="${VOK_SOFTHSM2_UTIL}")
set_target_properties(test_cmdmint_token PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(test_cmdmint_token cmdgate-e2e cmdmint)
gtest_discover_tests(test_cmdmint_token DISCOVERY_MODE PRE_TEST
                     PROPERTIES LABELS e2e RESOURCE_LOCK vok_e2e_data)

# The pieces of a list run, each in a file named after it, and the run itself in this process.
foreach(piece batch batch_line_reader batch_names batch_progress batch_work_queue)
  vok_add_unit_test(test_${piece} SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_${piece}.cpp
                    LIBS vok_cmdmint vok_bip32_sec OpenSSL::Crypto Threads::Threads)
endforeach()

# The encrypted maker key file: PBES2 with scrypt or PBKDF2 within limits, damage told apart.
vok_add_unit_test(test_maker_key SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_maker_key.cpp
                  LIBS vok_bip32_sec_maker vok_common OpenSSL::Crypto)

# The passphrase: the prompt on a pseudo-terminal under each signal, and the line rules of files,
# standard input and descriptors against the real openssl command.
vok_add_e2e_test(test_passphrase SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_passphrase.cpp LIBS vok_cmdmint util)
add_dependencies(test_passphrase cmdmint)

# The maker-data install of a fresh configure: what cmdgate would not read never ships.
add_test(NAME maker_data
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/scripts/maker_data_check.sh ${CMAKE_SOURCE_DIR} $<TARGET_FILE:cmdmint>)
set_tests_properties(maker_data PROPERTIES LABELS e2e TIMEOUT 300)

# The plain-command check that cmdmint signs by, held to cmdgate's dispatch itself.
vok_add_unit_test(test_plain_command_check SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_plain_command_check.cpp
                  LIBS vok_request_exec vok_request_outcome vok_common)
