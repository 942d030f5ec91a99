# Maker key text and certificates, both directions.
find_package(nlohmann_json 3.11 REQUIRED)
vok_add_unit_test(test_bip32_sec SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_bip32_sec.cpp
                  LIBS vok_bip32_sec vok_bip32_sec_maker PkgConfig::SECP256K1 OpenSSL::Crypto
                       nlohmann_json::nlohmann_json)
# The certificate check against OpenSSL's ECDSA verification (protocol/tests/differential):
# 5000 signatures here, VOK_CERT_DIFFERENTIAL_COUNT more in `make differential`.
vok_add_unit_test(test_certificate_differential
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/differential/test_certificate_differential.cpp
                  LIBS vok_bip32_sec vok_bip32_sec_maker OpenSSL::Crypto)
