# The web app's own tests: its components under jsdom, and the built app in Chromium served by
# keydesk's embedded asset server. Both need the web app's npm dependencies (scripts/setup).
if(VOK_BUILD_KEYDESK)
  find_program(VOK_NPM npm)
  find_program(VOK_NODE node)
  if(VOK_NPM)
    add_test(NAME gui_components COMMAND ${VOK_NPM} test WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/gui)
    set_tests_properties(gui_components PROPERTIES LABELS gui)
  endif()

  # asset_server embeds the web build, so building it brings the build up to date first.
  if(VOK_NODE)
    add_test(NAME gui_browser
      COMMAND ${VOK_NODE} ${CMAKE_SOURCE_DIR}/gui/e2e/browser.test.mjs
              $<TARGET_FILE:asset_server> ${CMAKE_BINARY_DIR}/artifacts
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/gui)
    set_tests_properties(gui_browser PROPERTIES LABELS gui TIMEOUT 300)
    # Every control reachable by wheel and mouse at common window sizes; axe-core and the
    # accessibility tree of every state.
    foreach(_check reach a11y)
      add_test(NAME gui_${_check}
        COMMAND ${VOK_NODE} ${CMAKE_SOURCE_DIR}/gui/e2e/${_check}.test.mjs
                $<TARGET_FILE:asset_server> ${CMAKE_BINARY_DIR}/artifacts
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/gui)
      set_tests_properties(gui_${_check} PROPERTIES LABELS gui TIMEOUT 300)
    endforeach()

    # The dev loop: `npm run dev`'s page in Chromium, with Fast Refresh and the stand-in handler.
    add_test(NAME gui_dev_server COMMAND ${VOK_NODE} ${CMAKE_SOURCE_DIR}/gui/e2e/dev-server.test.mjs
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/gui)
    set_tests_properties(gui_dev_server PROPERTIES LABELS gui TIMEOUT 120)

    # The web build keydesk embeds keeps the bytes of the committed list gui/build.sha256.
    if(VOK_BUILD_WEB_APP)
      add_test(NAME gui_build_checksums
        COMMAND ${VOK_NODE} ${CMAKE_SOURCE_DIR}/gui/tools/build-checksums.mjs ${VOK_WEB_BUILD_DIR})
      set_tests_properties(gui_build_checksums PROPERTIES LABELS gui)
    endif()
  endif()
endif()
