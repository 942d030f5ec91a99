# A line of the maker's user list and the public key body in it, checked against OpenSSL.
vok_add_fuzzer(fuzz_user_list SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_user_list.cpp LIBS vok_cmdmint OpenSSL::Crypto)
# The maker's private key DER as cmdmint reads it by hand, checked against OpenSSL's decoder.
vok_add_fuzzer(fuzz_maker_private_key SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_maker_private_key.cpp
               LIBS vok_bip32_sec_maker OpenSSL::Crypto)
# What a PKCS#11 token gives cmdmint: its public key point and its signatures.
vok_add_fuzzer(fuzz_token_key SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_token_key.cpp
               LIBS vok_cmdmint PkgConfig::SECP256K1)
# The encrypted maker key's DER as cmdmint reads it (PBES2 and its limits), against OpenSSL's decoder.
vok_add_fuzzer(fuzz_sealed_key SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_sealed_key.cpp
               LIBS vok_bip32_sec_maker OpenSSL::Crypto)
