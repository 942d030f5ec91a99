# The private key reader and command decryption, and keydesk's user key files.
find_package(nlohmann_json 3.11 REQUIRED)
vok_add_unit_test(test_rsa_sec
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_rsa_sec.cpp
  LIBS vok_rsa_sec nlohmann_json::nlohmann_json OpenSSL::Crypto)
vok_add_unit_test(test_user_keys
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_user_keys.cpp
  LIBS vok_keydesk_keys vok_rsa_sec OpenSSL::Crypto)
