# keydesk's window, script bridge and entry point, linked with the local server and the key files.
# WebKitGTK comes in two APIs with the same calls: 4.1 (libsoup 3), the one current distributions
# ship, and 4.0 (libsoup 2.4). One process can load only one libsoup, so WebKit and its
# JavaScriptCore always come from the same API.
pkg_check_modules(_VOK_WEBKIT_41 QUIET webkit2gtk-4.1)
if(_VOK_WEBKIT_41_FOUND)
  set(_vok_webkit_default 4.1)
else()
  set(_vok_webkit_default 4.0)
endif()
set(VOK_WEBKITGTK_API ${_vok_webkit_default} CACHE STRING "WebKitGTK API keydesk links (4.1 or 4.0)")
set_property(CACHE VOK_WEBKITGTK_API PROPERTY STRINGS 4.1 4.0)
if(NOT VOK_WEBKITGTK_API MATCHES "^4\\.[01]$")
  message(FATAL_ERROR "VOK_WEBKITGTK_API is ${VOK_WEBKITGTK_API}; it must be 4.1 or 4.0")
endif()
message(STATUS "keydesk links WebKitGTK ${VOK_WEBKITGTK_API}")
pkg_check_modules(KEYDESK_GUI REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-${VOK_WEBKITGTK_API})
pkg_check_modules(KEYDESK_JSC REQUIRED IMPORTED_TARGET javascriptcoregtk-${VOK_WEBKITGTK_API})

# Reading page messages and making the page script: JavaScriptCore only, testable without a window.
add_library(vok_keydesk_script_message STATIC ${CMAKE_CURRENT_LIST_DIR}/script_message.cpp)
target_include_directories(vok_keydesk_script_message PUBLIC ${CMAKE_SOURCE_DIR}/protocol/src)
target_link_libraries(vok_keydesk_script_message PUBLIC PkgConfig::KEYDESK_JSC vok_common)
if(VOK_SANITIZE)
  # JavaScriptCore is built without RTTI and calls back into our inline copies of library code
  # (std::shared_ptr's release), where UBSan's vptr check then misfires.
  target_compile_options(vok_keydesk_script_message PUBLIC -fno-sanitize=vptr)
endif()

# Everything but the entry point, which alone reads the installation's fixed locations.
add_library(vok_keydesk_window STATIC
  ${CMAKE_CURRENT_LIST_DIR}/window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/single_instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/failure_dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/page_watch.cpp)
target_include_directories(vok_keydesk_window PUBLIC ${CMAKE_SOURCE_DIR}/protocol/src)
target_link_libraries(vok_keydesk_window PUBLIC
  PkgConfig::KEYDESK_GUI vok_keydesk_script_message vok_keydesk_server vok_keydesk_keys vok_common Threads::Threads)

add_executable(keydesk ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(keydesk PRIVATE vok_keydesk_window vok_config)

# The window icon goes to the absolute path keydesk was built with (DESTDIR is put in front).
install(TARGETS keydesk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT keydesk)
get_filename_component(_vok_icon_dir "${VOK_ICON_PATH}" DIRECTORY)
get_filename_component(_vok_icon_name "${VOK_ICON_PATH}" NAME)
install(FILES ${CMAKE_SOURCE_DIR}/gui/public/vok.svg
  DESTINATION ${_vok_icon_dir} RENAME ${_vok_icon_name} COMPONENT keydesk)
