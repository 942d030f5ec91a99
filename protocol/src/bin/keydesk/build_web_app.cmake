# Builds the web app in GUI_DIR with npm: `npm ci` when node_modules is missing or older than the
# lock file, then `npm run build`.
#   cmake -DGUI_DIR=<gui> -DNPM=<npm> -DOUTPUT=<a file the web build writes> -DSOURCES_FILE=<list> -P build_web_app.cmake
# Several build folders share the one gui/ folder, so the build holds a lock meanwhile, and it
# is skipped when another build folder brought OUTPUT up to date while this one waited.
cmake_minimum_required(VERSION 3.25)

foreach(_var GUI_DIR NPM OUTPUT SOURCES_FILE)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "build_web_app: ${_var} is required")
  endif()
endforeach()

# The lock sits beside the web build's own output folder, gui/build, which every build folder
# shares; inside it Vite would delete it, and the system's temporary folder would keep it forever.
file(LOCK "${GUI_DIR}/build.lock" GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE _locked)
if(NOT _locked STREQUAL "0")
  message(FATAL_ERROR "build_web_app: cannot lock the web build: ${_locked}")
endif()

set(_needed FALSE)
if(NOT EXISTS "${OUTPUT}")
  set(_needed TRUE)
else()
  file(STRINGS "${SOURCES_FILE}" _sources)
  foreach(_source IN LISTS _sources)
    if(EXISTS "${_source}" AND "${_source}" IS_NEWER_THAN "${OUTPUT}")
      set(_needed TRUE)
      break()
    endif()
  endforeach()
endif()
if(NOT _needed)
  return()
endif()

set(_installed "${GUI_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${_installed}" OR "${GUI_DIR}/package-lock.json" IS_NEWER_THAN "${_installed}")
  message(STATUS "web app: npm ci")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
    WORKING_DIRECTORY "${GUI_DIR}" RESULT_VARIABLE _rc)
  if(NOT _rc STREQUAL "0")
    message(FATAL_ERROR "build_web_app: npm ci failed (${_rc})")
  endif()
endif()

message(STATUS "web app: npm run build")
execute_process(COMMAND "${NPM}" run build
  WORKING_DIRECTORY "${GUI_DIR}" RESULT_VARIABLE _rc)
if(NOT _rc STREQUAL "0")
  message(FATAL_ERROR "build_web_app: npm run build failed (${_rc})")
endif()
if(NOT EXISTS "${OUTPUT}")
  message(FATAL_ERROR "build_web_app: the web build wrote no ${OUTPUT}")
endif()
# The output must end up newer than every source, also when the tool kept an unchanged file.
file(TOUCH "${OUTPUT}")
