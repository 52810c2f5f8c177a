# The runner of the configure-time checks' tables: each case is a small CMake
# script run in its own CMake process, so that a refusal (a fatal error) is
# observed, not fatal here. Included by the *_test.cmake scripts beside it.

# Splits the case `row` ("a|b|c") into the variables named after it.
function(velgora_case_fields row)
  string(REPLACE "|" ";" parts "${row}")
  set(index 0)
  foreach(name ${ARGN})
    list(GET parts ${index} field)
    set(${name} "${field}" PARENT_SCOPE)
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()

# Writes `content` to `script` and runs it: sets `got` to accept (it ended
# well) or refuse, and `out` to what it printed.
function(velgora_run_case script content)
  file(WRITE "${script}" "${content}")
  execute_process(COMMAND ${CMAKE_COMMAND} -P "${script}" RESULT_VARIABLE status OUTPUT_VARIABLE printed ERROR_QUIET)
  if(status EQUAL 0)
    set(got accept PARENT_SCOPE)
  else()
    set(got refuse PARENT_SCOPE)
  endif()
  set(out "${printed}" PARENT_SCOPE)
endfunction()

# Counts a wrong case, saying what was wrong.
set(failures 0)
function(velgora_case_failure text)
  message(SEND_ERROR "${text}")
  math(EXPR counted "${failures} + 1")
  set(failures ${counted} PARENT_SCOPE)
endfunction()

# Fails the run when a case was wrong; `what` names the cases.
function(velgora_cases_done what)
  if(failures GREATER 0)
    message(FATAL_ERROR "${failures} ${what} case(s) wrong")
  endif()
endfunction()
