# keydesk's local HTTP server and the web app it serves, compiled into the program.
# Boost's own CMake package (Boost 1.70 on), not CMake's FindBoost, which CMake 3.30 dropped.
if(POLICY CMP0167)
  cmake_policy(SET CMP0167 NEW)
endif()
find_package(Boost 1.81 REQUIRED)

set(VOK_WEB_BUILD_DIR "${CMAKE_SOURCE_DIR}/gui/build" CACHE PATH
  "The web app's build output, embedded into keydesk")
option(VOK_BUILD_WEB_APP "Build the web app with npm before embedding VOK_WEB_BUILD_DIR" ON)

set(_vok_gui_dir "${CMAKE_SOURCE_DIR}/gui")
set(_vok_assets_cpp "${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets_table.cpp")
set(_vok_embed_script "${CMAKE_CURRENT_LIST_DIR}/embed_web_assets.cmake")

if(VOK_BUILD_WEB_APP)
  find_program(VOK_NPM npm REQUIRED)
  file(GLOB_RECURSE _vok_gui_sources CONFIGURE_DEPENDS
    "${_vok_gui_dir}/src/*" "${_vok_gui_dir}/public/*" "${_vok_gui_dir}/vite-plugins/*")
  file(GLOB _vok_gui_files CONFIGURE_DEPENDS
    "${_vok_gui_dir}/index.html" "${_vok_gui_dir}/package.json" "${_vok_gui_dir}/package-lock.json"
    "${_vok_gui_dir}/vite.config.*" "${_vok_gui_dir}/tailwind.config.*" "${_vok_gui_dir}/postcss.config.*")
  list(APPEND _vok_gui_sources ${_vok_gui_files})
  # The list goes through a file: the build step compares it with its output once it holds the lock.
  list(JOIN _vok_gui_sources "\n" _vok_gui_sources_text)
  set(_vok_gui_sources_file "${CMAKE_CURRENT_BINARY_DIR}/generated/web_app_sources.txt")
  file(CONFIGURE OUTPUT "${_vok_gui_sources_file}" CONTENT "${_vok_gui_sources_text}\n")

  # index.html is the one file every web build writes; it stands for the whole build folder,
  # so a build folder other than this one that already built the web app skips it here.
  set(_vok_web_output "${VOK_WEB_BUILD_DIR}/index.html")
  add_custom_command(OUTPUT "${_vok_web_output}"
    COMMAND ${CMAKE_COMMAND} -DGUI_DIR=${_vok_gui_dir} -DNPM=${VOK_NPM} -DOUTPUT=${_vok_web_output}
            -DSOURCES_FILE=${_vok_gui_sources_file} -P ${CMAKE_CURRENT_LIST_DIR}/build_web_app.cmake
    DEPENDS ${_vok_gui_sources} ${CMAKE_CURRENT_LIST_DIR}/build_web_app.cmake
    COMMENT "Building the web app in gui/"
    VERBATIM)
  set(_vok_web_depends "${_vok_web_output}")
else()
  # An existing folder is embedded as it is; new, removed and changed files all trigger a new table.
  file(GLOB_RECURSE _vok_web_depends CONFIGURE_DEPENDS "${VOK_WEB_BUILD_DIR}/*")
endif()

add_custom_command(OUTPUT "${_vok_assets_cpp}"
  COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${VOK_WEB_BUILD_DIR} -DOUTPUT=${_vok_assets_cpp} -P ${_vok_embed_script}
  DEPENDS ${_vok_web_depends} ${_vok_embed_script}
  COMMENT "Embedding the web app's files"
  VERBATIM)
add_custom_target(vok_keydesk_web_assets DEPENDS "${_vok_assets_cpp}")

add_library(vok_keydesk_server STATIC
  ${CMAKE_CURRENT_LIST_DIR}/local_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/body_sender.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_date.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parse_error_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/embedded_assets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_handler.cpp
  ${_vok_assets_cpp})
add_dependencies(vok_keydesk_server vok_keydesk_web_assets)
target_include_directories(vok_keydesk_server PUBLIC ${CMAKE_SOURCE_DIR}/protocol/src)
target_link_libraries(vok_keydesk_server PUBLIC Boost::headers Threads::Threads vok_common)

