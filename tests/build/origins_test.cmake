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
include(${CMAKE_CURRENT_LIST_DIR}/case_table.cmake)
foreach(case IN LISTS cases)
  velgora_case_fields("${case}" value release expected)
  velgora_run_case("${CMAKE_CURRENT_BINARY_DIR}/origins_case.cmake"
    "cmake_minimum_required(VERSION 3.25)\nset(VELGORA_RELEASE_PACKAGE ${release})\nset(VELGORA_BACKEND \"https://game.example.org\")\nset(VELGORA_DESIGN_ORIGIN \"${value}\")\ninclude(\"${ORIGINS}\")\n")
  if(NOT got STREQUAL expected)
    velgora_case_failure("'${value}' (release package ${release}): expected ${expected}, got ${got}")
  endif()
endforeach()
velgora_cases_done(origin)
