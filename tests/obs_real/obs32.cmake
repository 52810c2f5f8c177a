# Where OBS Studio 32 is for the real-OBS suites, for every folder whose tests
# run against it: obs32_root (empty when there is none), obs32_absent (why
# not), obs32_cards (the state folder of its two instances for the cards'
# suites, obs-locked/ and obs-open/), obs32_run (the run folder it sees
# read-only, where those tests make their own folders) and obs32_test_env
# (an ENVIRONMENT_MODIFICATION for such tests: TMPDIR, or the reason to skip).
# OBS 32 is Debian's own package in a root of Debian's newest suite that
# scripts/obs32 finds or makes; it runs through chroot in a private mount
# namespace, so it needs root.
set(VELGORA_OBS32_ROOT "" CACHE PATH "A Debian root holding OBS Studio 32, for the obs_real tests (else scripts/obs32 finds it)")
set(obs32_root "")
set(obs32_absent "")
set(obs32_cards ${CMAKE_BINARY_DIR}/tests/obs_real/obs32-cards)
set(obs32_run ${CMAKE_BINARY_DIR}/tests/obs_real/obs32-run)
execute_process(COMMAND id -u OUTPUT_VARIABLE velgora_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT velgora_uid STREQUAL "0")
  set(obs32_absent "OBS 32 runs from its Debian root through chroot and mount namespaces, which need root")
else()
  set(obs32_find_environment "")
  if(VELGORA_OBS32_ROOT)
    set(obs32_find_environment "VELGORA_OBS32_ROOT=${VELGORA_OBS32_ROOT}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${obs32_find_environment} bash ${PROJECT_SOURCE_DIR}/scripts/obs32 --find
                  OUTPUT_VARIABLE obs32_found OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE obs32_missing
                  ERROR_QUIET)
  if(obs32_missing EQUAL 0)
    set(obs32_root "${obs32_found}")
  else()
    set(obs32_absent "no OBS 32 root (scripts/obs32 --find found none); run scripts/obs32 to make it, then configure again")
  endif()
endif()
if(obs32_root)
  file(MAKE_DIRECTORY ${obs32_run})
  set(obs32_test_env "TMPDIR=set:${obs32_run}")
else()
  set(obs32_test_env "VELGORA_OBS_ABSENT=set:${obs32_absent}")
endif()
