# A line of the maker's user list and the public key body in it, checked against OpenSSL.
vok_add_fuzzer(fuzz_user_list SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_user_list.cpp LIBS vok_cmdmint OpenSSL::Crypto)
