# verify_certificate beside libsecp256k1's and OpenSSL's own secp256k1 verify; SHA-256 beside OpenSSL's.
vok_add_bench(bench_bip32_sec SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_bip32_sec.cpp
              LIBS vok_bip32_sec vok_bip32_sec_maker PkgConfig::SECP256K1 OpenSSL::Crypto)
