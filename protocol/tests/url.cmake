# The URL parser against the Web Platform Tests data, and form-urlencoded pairs.
find_package(nlohmann_json 3.11 REQUIRED)
vok_add_unit_test(test_url SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_url.cpp
                  LIBS vok_url ICU::uc nlohmann_json::nlohmann_json)
# Its own program, so that nothing else in it links ICU.
vok_add_unit_test(test_url_icu_loading SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_url_icu_loading.cpp LIBS vok_url)

# The differential test against whatwg-url (protocol/tests/differential): url_peer answers for
# our parser, the Node script generates the inputs and compares. Short here; `make differential`
# runs a million inputs.
add_executable(url_peer ${CMAKE_CURRENT_LIST_DIR}/differential/url_peer.cpp)
target_link_libraries(url_peer PRIVATE vok_url nlohmann_json::nlohmann_json ICU::uc)
set_target_properties(url_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
find_program(VOK_NODE node REQUIRED)
add_test(NAME url_differential
  COMMAND ${VOK_NODE} ${CMAKE_CURRENT_LIST_DIR}/differential/url_differential.mjs
          --peer $<TARGET_FILE:url_peer> --wpt ${VOK_TESTDATA_DIR}/wpt/urltestdata.json --count 10000 --seed 18)
set_tests_properties(url_differential PROPERTIES LABELS e2e)
