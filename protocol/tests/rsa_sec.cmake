# The private key reader and command decryption.
find_package(nlohmann_json 3.11 REQUIRED)
vok_add_unit_test(test_rsa_sec
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_rsa_sec.cpp ${CMAKE_CURRENT_LIST_DIR}/freed_blocks.cpp
  LIBS vok_rsa_sec nlohmann_json::nlohmann_json OpenSSL::Crypto)

# Constant-time evidence: ctime_rsa_sec runs the decryption under valgrind (memcheck with the
# secrets marked undefined, callgrind counting instructions); the test drives and judges it.
# Built with debug information and without sanitizers, so valgrind can name its functions.
if(NOT VOK_SANITIZE)
  add_executable(ctime_rsa_sec ${CMAKE_CURRENT_LIST_DIR}/ctime_rsa_sec.cpp)
  target_link_libraries(ctime_rsa_sec PRIVATE vok_rsa_sec)
  target_compile_options(ctime_rsa_sec PRIVATE -g)
  set_target_properties(ctime_rsa_sec PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  vok_add_e2e_test(test_rsa_sec_ctime
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_rsa_sec_ctime.cpp
    LIBS OpenSSL::Crypto)
  target_compile_definitions(test_rsa_sec_ctime PRIVATE CTIME_DRIVER="$<TARGET_FILE:ctime_rsa_sec>")
  add_dependencies(test_rsa_sec_ctime ctime_rsa_sec)
endif()
