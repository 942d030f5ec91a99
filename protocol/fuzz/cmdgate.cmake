# cmdgate: the catalogue reader over arbitrary bytes, and plain-command dispatch with a
# recording stand-in for the shell.
vok_add_fuzzer(fuzz_catalogue SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_catalogue.cpp LIBS vok_request_catalogue)
# The catalogue that "maintenance" inputs load; the fuzzer checks that only its texts run.
set(_catalogue ${CMAKE_CURRENT_BINARY_DIR}/fuzz_dispatch_operation.yml)
file(WRITE ${_catalogue}
     "issues:\n  a: fix-a\n  b: fix-b --all\n  '': fix-empty\n  ' s ': fix-spaced\n  7: '8'\n")
vok_add_fuzzer(fuzz_dispatch SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_dispatch.cpp
               LIBS vok_request_exec vok_url)
target_compile_definitions(fuzz_dispatch PRIVATE VOK_FUZZ_CATALOGUE="${_catalogue}")
# cmdgate-notify's reading of any output and ending of cmdgate.
vok_add_fuzzer(fuzz_outcome SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_outcome.cpp LIBS vok_notify_notification)
# An earlier version's text record of handled links (imported into the database), from any bytes.
vok_add_fuzzer(fuzz_handled_record SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_handled_record.cpp LIBS vok_notify_handled)
# The filter of shown lines against ICU's Unicode properties (ICU linked here, loaded by the filter).
vok_add_fuzzer(fuzz_shown_line SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_shown_line.cpp
               LIBS vok_notify_notification ICU::uc)
