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
include(${CMAKE_CURRENT_LIST_DIR}/case_table.cmake)
file(REMOVE_RECURSE "${SCRATCH}")
foreach(case IN LISTS cases)
  velgora_case_fields("${case}" value release unsigned expected)
  string(REPLACE "," ";" value "${value}")
  velgora_run_case("${SCRATCH}/keys_case.cmake"
    "cmake_minimum_required(VERSION 3.25)\nset(CMAKE_BINARY_DIR \"${SCRATCH}/build\")\nset(VELGORA_RELEASE_PACKAGE ${release})\nset(VELGORA_DESIGN_UNSIGNED ${unsigned})\nset(VELGORA_DESIGN_KEYS \"${value}\")\ninclude(\"${KEYS}\")\nmessage(STATUS \"resolved=\${VELGORA_DESIGN_KEYS_RESOLVED}\")\n")
  if(NOT got STREQUAL expected)
    velgora_case_failure("'${value}' (release package ${release}, unsigned ${unsigned}): expected ${expected}, got ${got}")
  endif()
  if(value STREQUAL "generate" AND got STREQUAL "accept")
    string(REGEX MATCH "resolved=([0-9a-f]*)" found "${out}")
    set(key "${CMAKE_MATCH_1}")
    string(LENGTH "${key}" length)
    if(NOT length EQUAL 64)
      velgora_case_failure("generate gave no key: ${out}")
    elseif(DEFINED generated AND NOT key STREQUAL generated)
      velgora_case_failure("generate gave another key on the second configure of the same folder")
    endif()
    set(generated "${key}")
  endif()
endforeach()
velgora_cases_done("design key")
