# Installs keydesk's component into a staging folder through DESTDIR and checks that the
# program and the window icon land at the installation's own paths beneath it, with the
# program's desktop files. Arguments: BUILD_DIR, PREFIX (the build's install prefix), ICON_PATH
# (the build's icon path), ICON_SOURCE (the web app's icon).
set(stage ${BUILD_DIR}/keydesk-install-stage)
file(REMOVE_RECURSE ${stage})
set(ENV{DESTDIR} ${stage})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component keydesk
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()
set(expected_files ${stage}${PREFIX}/bin/keydesk ${stage}${ICON_PATH}
  ${stage}${PREFIX}/share/applications/org.norvak.vok.desktop
  ${stage}${PREFIX}/share/metainfo/org.norvak.vok.metainfo.xml
  ${stage}${PREFIX}/share/icons/hicolor/scalable/apps/org.norvak.vok.svg
  ${stage}${PREFIX}/share/man/man1/keydesk.1.gz)
foreach(expected ${expected_files})
  if(NOT EXISTS ${expected})
    message(FATAL_ERROR "not installed: ${expected}\n${output}")
  endif()
endforeach()
file(GLOB_RECURSE installed RELATIVE ${stage} ${stage}/*)
list(LENGTH installed count)
list(LENGTH expected_files expected_count)
if(NOT count EQUAL expected_count)
  message(FATAL_ERROR "expected only keydesk, its icons, desktop entry, metainfo and man page, got: ${installed}")
endif()
file(REMOVE_RECURSE ${stage})
