# The docs against the tree and the programs (label "docs"): docs/architecture.md's module map,
# arrows and paths and the README's layout against protocol/src; every example of the man pages and every sh block of
# the README and CONTRIBUTING.md run in a scratch HOME against the built programs, unless marked
# as not runnable here with its reason (scripts/docs_examples.py says how).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_docs_scripts ${CMAKE_CURRENT_LIST_DIR}/scripts)

add_test(NAME docs_module_map
         COMMAND Python3::Interpreter ${_docs_scripts}/docs_module_map.py ${CMAKE_SOURCE_DIR})
set_tests_properties(docs_module_map PROPERTIES LABELS docs)

# The examples run cmdgate's and the handler's test builds, which read the build's e2e-data
# folder, hence the lock.
if(TARGET cmdgate-e2e AND TARGET cmdgate-notify-e2e)
  set(_docs_world
      --source ${CMAKE_SOURCE_DIR} --bin-dir ${CMAKE_BINARY_DIR}/bin
      --cmdgate $<TARGET_FILE:cmdgate-e2e> --cmdgate-notify $<TARGET_FILE:cmdgate-notify-e2e>
      --data-dir ${CMAKE_BINARY_DIR}/e2e-data --standins ${CMAKE_CURRENT_LIST_DIR}/standins)
  add_test(NAME docs_man_examples
           COMMAND Python3::Interpreter ${_docs_scripts}/docs_examples.py man
                   --man-dir ${CMAKE_SOURCE_DIR}/docs/man ${_docs_world})
  set(_docs_optional)
  if(NOT VOK_BUILD_KEYDESK)
    set(_docs_optional --optional keydesk)
  endif()
  add_test(NAME docs_readme_examples
           COMMAND Python3::Interpreter ${_docs_scripts}/docs_examples.py markdown
                   ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/CONTRIBUTING.md
                   ${CMAKE_SOURCE_DIR}/docs/architecture.md
                   --bin-list ${CMAKE_SOURCE_DIR}/README.md ${_docs_optional} ${_docs_world})
  set_tests_properties(docs_man_examples docs_readme_examples PROPERTIES
                       LABELS docs RESOURCE_LOCK vok_e2e_data TIMEOUT 600)
endif()
