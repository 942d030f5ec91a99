# The URL parser against the Web Platform Tests data, and form-urlencoded pairs.
find_package(nlohmann_json 3.11 REQUIRED)
vok_add_unit_test(test_url SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_url.cpp
                  LIBS vok_url nlohmann_json::nlohmann_json)
# Its own program, so that nothing else in it links ICU.
vok_add_unit_test(test_url_icu_loading SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_url_icu_loading.cpp LIBS vok_url)
