# The programs as built carry the build's hardening (see the top-level CMakeLists.txt): checked on
# the ELF files with readelf and on every compile in compile_commands.json.
if(NOT VOK_SANITIZE)
  find_program(VOK_READELF readelf REQUIRED)
  find_program(VOK_HARDENING_CHECK hardening-check)
  # Every program the install tree or a component ships.
  set(_programs $<TARGET_FILE:cmdgate> $<TARGET_FILE:cmdmint>)
  if(TARGET cmdgate-notify)
    list(APPEND _programs $<TARGET_FILE:cmdgate-notify>)
  endif()
  if(VOK_BUILD_KEYDESK)
    list(APPEND _programs $<TARGET_FILE:keydesk>)
  endif()
  list(JOIN _programs "$<SEMICOLON>" _programs)
  # The C start files every program is linked with: the CET property of a program can only be
  # what they carry too (the linker keeps the property only when every input has it).
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=crt1.o OUTPUT_VARIABLE _crt1 OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=rcrt1.o OUTPUT_VARIABLE _rcrt1 OUTPUT_STRIP_TRAILING_WHITESPACE)
  add_test(NAME hardening
    COMMAND ${CMAKE_COMMAND} "-DPROGRAMS=${_programs}" -DCOMPILE_COMMANDS=${CMAKE_BINARY_DIR}/compile_commands.json
            -DFORTIFY=${VOK_FORTIFY} -DREADELF=${VOK_READELF} -DHARDENING_CHECK=${VOK_HARDENING_CHECK}
            "-DSTART_FILES=${_crt1}$<SEMICOLON>${_rcrt1}"
            -P ${CMAKE_CURRENT_LIST_DIR}/scripts/hardening_check.cmake)
  set_tests_properties(hardening PROPERTIES LABELS e2e)
endif()
