vok_add_unit_test(test_common SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_common.cpp LIBS vok_common)
vok_add_unit_test(test_der SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_der.cpp LIBS vok_common)
vok_add_unit_test(test_result SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_result.cpp LIBS vok_common)
# freed_blocks.cpp replaces operator new and delete, to see what the holders give back.
vok_add_unit_test(test_secure SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_secure.cpp ${CMAKE_CURRENT_LIST_DIR}/freed_blocks.cpp
                  LIBS vok_common)
