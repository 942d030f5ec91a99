# keydesk's user key files (no GTK, so built and tested without the window): written, then read
# back by rsa_sec's reader; no freed block keeps key material.
vok_add_unit_test(test_user_keys
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_user_keys.cpp ${CMAKE_CURRENT_LIST_DIR}/freed_blocks.cpp
  LIBS vok_keydesk_keys vok_rsa_sec OpenSSL::Crypto)

# Every replaced pair kept in previous/, and START killed at random points (many times) leaving
# the old pair or the new one.
vok_add_unit_test(test_keydesk_key_files
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_keydesk_key_files.cpp
  LIBS vok_keydesk_keys vok_rsa_sec)
