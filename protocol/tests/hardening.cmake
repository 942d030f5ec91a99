# The programs as built carry the build's hardening (see the top-level CMakeLists.txt): checked on
# the ELF files with readelf and on every compile in compile_commands.json.
if(NOT VOK_SANITIZE)
  find_program(VOK_READELF readelf REQUIRED)
  find_program(VOK_HARDENING_CHECK hardening-check)
  set(_programs $<TARGET_FILE:cmdgate> $<TARGET_FILE:cmdmint>)
  if(VOK_BUILD_KEYDESK)
    list(APPEND _programs $<TARGET_FILE:keydesk>)
  endif()
  list(JOIN _programs "$<SEMICOLON>" _programs)
  add_test(NAME hardening
    COMMAND ${CMAKE_COMMAND} "-DPROGRAMS=${_programs}" -DCOMPILE_COMMANDS=${CMAKE_BINARY_DIR}/compile_commands.json
            -DFORTIFY=${VOK_FORTIFY} -DREADELF=${VOK_READELF} -DHARDENING_CHECK=${VOK_HARDENING_CHECK}
            -P ${CMAKE_CURRENT_LIST_DIR}/scripts/hardening_check.cmake)
  set_tests_properties(hardening PROPERTIES LABELS e2e)
endif()
