# scripts/setup started from the package manager's states: dpkg states of a listed package, dpkg's
# lock held by another program, the package lists' lock held at apt-get update. Needs root.
add_test(NAME setup_states COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/scripts/setup_check.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(setup_states PROPERTIES LABELS e2e SKIP_RETURN_CODE 77 TIMEOUT 120)
