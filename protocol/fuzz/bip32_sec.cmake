# The maker key text parser, the URL-safe base64 decoder of the request texts, and the
# request URL taken apart and composed.
vok_add_fuzzer(fuzz_maker_key SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_maker_key.cpp LIBS vok_bip32_sec vok_bip32_sec_maker)
vok_add_fuzzer(fuzz_base64_url SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_base64_url.cpp LIBS vok_common)
vok_add_fuzzer(fuzz_request_url SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_request_url.cpp
               LIBS vok_request_url vok_common)
