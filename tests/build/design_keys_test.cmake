# Runs the configure-time resolution of the design keys on a table of values,
# each in its own CMake process so that a refusal (a fatal error) is observed,
# not fatal here. "generate" makes a key in a scratch build folder and must
# give the same key on a second configure.
#   cmake -DKEYS=<cmake/design_keys.cmake> -DSCRATCH=<folder> -P design_keys_test.cmake
cmake_minimum_required(VERSION 3.25)
set(a "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")
set(b "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210")
# keys (two separated by ",") | release package | unsigned | expected
set(cases
  "|OFF|OFF|accept"
  "|ON|OFF|refuse"
  "|ON|ON|accept"
  "${a}|ON|OFF|accept"
  "${a},${b}|ON|OFF|accept"
  "${a},${b},${a}|OFF|OFF|refuse"
  "${a}|ON|ON|refuse"
  "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef|OFF|OFF|refuse"
  "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde|OFF|OFF|refuse"
  "${a}0|OFF|OFF|refuse"
  "generate|OFF|OFF|accept"
  "generate|OFF|OFF|accept"
  "generate|ON|OFF|refuse"
)
set(failures 0)
file(REMOVE_RECURSE "${SCRATCH}")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 value)
  list(GET parts 1 release)
  list(GET parts 2 unsigned)
  list(GET parts 3 expected)
  string(REPLACE "," ";" value "${value}")
  set(script "${SCRATCH}/keys_case.cmake")
  file(WRITE "${script}" "cmake_minimum_required(VERSION 3.25)\nset(CMAKE_BINARY_DIR \"${SCRATCH}/build\")\n"
                         "set(VELGORA_RELEASE_PACKAGE ${release})\nset(VELGORA_DESIGN_UNSIGNED ${unsigned})\n"
                         "set(VELGORA_DESIGN_KEYS \"${value}\")\ninclude(\"${KEYS}\")\n"
                         "message(STATUS \"resolved=\${VELGORA_DESIGN_KEYS_RESOLVED}\")\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P "${script}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_QUIET)
  if(status EQUAL 0)
    set(got accept)
  else()
    set(got refuse)
  endif()
  if(NOT got STREQUAL expected)
    message(SEND_ERROR "'${value}' (release package ${release}, unsigned ${unsigned}): expected ${expected}, got ${got}")
    math(EXPR failures "${failures} + 1")
  endif()
  if(value STREQUAL "generate" AND got STREQUAL "accept")
    string(REGEX MATCH "resolved=([0-9a-f]*)" found "${out}")
    set(key "${CMAKE_MATCH_1}")
    string(LENGTH "${key}" length)
    if(NOT length EQUAL 64)
      message(SEND_ERROR "generate gave no key: ${out}")
      math(EXPR failures "${failures} + 1")
    elseif(DEFINED generated AND NOT key STREQUAL generated)
      message(SEND_ERROR "generate gave another key on the second configure of the same folder")
      math(EXPR failures "${failures} + 1")
    endif()
    set(generated "${key}")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} design key case(s) wrong")
endif()
