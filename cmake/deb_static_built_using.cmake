# CPack post-build script (CPACK_POST_BUILD_SCRIPTS): adds Static-Built-Using to each .deb made,
# from the static cmdgate's link map (packaging/deb-static-built-using.sh).
foreach(_deb IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND bash ${CPACK_VOK_STATIC_BUILT_USING} ${_deb} ${CPACK_VOK_CMDGATE_LINK_MAP}
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "Static-Built-Using could not be added to ${_deb}")
  endif()
endforeach()
