# The desktop handler on the real parts: Debian's konsole under Xvfb, pkexec with polkitd on a
# private system bus, pacman on test folders with a local repository, dunst; in private mount and
# network namespaces (handler_system.sh says how). Needs root; skipped (77) otherwise.
if(TARGET cmdgate-notify-e2e)
  add_test(NAME handler_system
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/handler_system.sh $<TARGET_FILE:cmdgate-notify-e2e>
                   ${CMAKE_BINARY_DIR}/e2e-data $<TARGET_FILE:cmdmint> ${CMAKE_BINARY_DIR}/artifacts)
  set_tests_properties(handler_system PROPERTIES LABELS e2e SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
