# Runs the configure-time origin check on a table of values, each in its own
# CMake process so that a refusal (a fatal error) is observed, not fatal here.
#   cmake -DORIGINS=<cmake/origins.cmake> -P origins_test.cmake
cmake_minimum_required(VERSION 3.25)
set(cases
  "https://design.example.org|OFF|accept"
  "https://design.example.org:8443|ON|accept"
  "https://[::1]:8443|ON|accept"
  "http://127.0.0.1:47800|OFF|accept"
  "http://localhost|OFF|accept"
  "http://[::1]:9|OFF|accept"
  "http://127.0.0.1:47800|ON|refuse"
  "https://design.example.org/|OFF|refuse"
  "https://design.example.org/broadcast|OFF|refuse"
  "https://design.example.org?x=1|OFF|refuse"
  "https://user@design.example.org|OFF|refuse"
  "http://design.example.org|OFF|refuse"
  "http://127.0.0.2|OFF|refuse"
  "ftp://design.example.org|OFF|refuse"
  "design.example.org|OFF|refuse"
  "|OFF|refuse"
)
set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 value)
  list(GET parts 1 release)
  list(GET parts 2 expected)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/origins_case.cmake")
  file(WRITE "${script}" "cmake_minimum_required(VERSION 3.25)\nset(VELGORA_RELEASE_PACKAGE ${release})\nset(VELGORA_BACKEND \"https://game.example.org\")\nset(VELGORA_DESIGN_ORIGIN \"${value}\")\ninclude(\"${ORIGINS}\")\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P "${script}" RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(status EQUAL 0)
    set(got accept)
  else()
    set(got refuse)
  endif()
  if(NOT got STREQUAL expected)
    message(SEND_ERROR "'${value}' (release package ${release}): expected ${expected}, got ${got}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} origin case(s) wrong")
endif()
