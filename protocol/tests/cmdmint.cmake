# The maker's tool as a program: maker keys, requests that cmdgate's readers accept, the
# catalogue check.
vok_add_e2e_test(test_cmdmint SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cmdmint.cpp
                 LIBS vok_bip32_sec vok_cmdgate_catalogue vok_common OpenSSL::Crypto)
add_dependencies(test_cmdmint cmdmint)
