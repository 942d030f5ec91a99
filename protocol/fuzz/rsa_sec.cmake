vok_add_fuzzer(fuzz_private_key
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_private_key.cpp
  LIBS vok_rsa_sec)
# The constant-time derivation and the decryption against OpenSSL's BN and OAEP routines.
vok_add_fuzzer(fuzz_ct_arith
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ct_arith.cpp
  LIBS vok_rsa_sec OpenSSL::Crypto)
target_include_directories(fuzz_ct_arith PRIVATE ${CMAKE_SOURCE_DIR}/protocol/tests)
