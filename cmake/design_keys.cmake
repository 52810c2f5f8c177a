# The public keys design releases must be signed with, a setting of the build
# like the two origins: empty (no signature asked for), one key, or two while
# the club rotates. A key is 64 lower-case hex digits (what
# velgora-design-sign keygen prints); two are separated by ";".
#
# "generate" (the development default) makes a key pair for this build folder
# at configure time, in design-key/ (private to the owner); the local
# simulator signs its releases with it; a release package refuses it. A
# release package pins the club's key, or is told with VELGORA_DESIGN_UNSIGNED
# (and empty keys) that the club publishes unsigned designs.
set(VELGORA_DESIGN_KEYS "generate" CACHE STRING
    "Ed25519 public keys of design releases: 'generate', empty, or one or two 64-hex keys separated by ';'")
option(VELGORA_DESIGN_UNSIGNED "A release package whose club publishes unsigned designs (no key)" OFF)

# Makes (once per build folder) a key pair in `folder`: secret.key holds the
# 64-hex seed, public.key the 64-hex public key. Sets `out` to the public key,
# or to empty when no openssl command is at hand.
function(velgora_generated_design_key folder out)
  if(EXISTS "${folder}/public.key" AND EXISTS "${folder}/secret.key")
    file(READ "${folder}/public.key" public)
    string(STRIP "${public}" public)
    set(${out} "${public}" PARENT_SCOPE)
    return()
  endif()
  find_program(VELGORA_OPENSSL_PROGRAM openssl)
  if(NOT VELGORA_OPENSSL_PROGRAM)
    message(WARNING "VELGORA_DESIGN_KEYS=generate: no openssl command to make a key; this build asks for no signature")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  # The folder is the owner's alone before the secret is written into it.
  file(MAKE_DIRECTORY "${folder}")
  file(CHMOD "${folder}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  execute_process(COMMAND ${VELGORA_OPENSSL_PROGRAM} genpkey -algorithm ed25519 -outform DER -out "${folder}/key.der"
                  RESULT_VARIABLE generated OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND ${VELGORA_OPENSSL_PROGRAM} pkey -inform DER -in "${folder}/key.der" -pubout -outform DER
                          -out "${folder}/public.der" RESULT_VARIABLE derived OUTPUT_QUIET ERROR_QUIET)
  if(NOT generated EQUAL 0 OR NOT derived EQUAL 0)
    message(FATAL_ERROR "VELGORA_DESIGN_KEYS=generate: openssl could not make an Ed25519 key")
  endif()
  # PKCS #8 and SubjectPublicKeyInfo of Ed25519 end with the 32-byte seed and
  # the 32-byte public key.
  file(READ "${folder}/key.der" secret_hex HEX)
  file(READ "${folder}/public.der" public_hex HEX)
  file(REMOVE "${folder}/key.der" "${folder}/public.der")
  string(LENGTH "${secret_hex}" secret_length)
  string(LENGTH "${public_hex}" public_length)
  if(NOT secret_length EQUAL 96 OR NOT public_length EQUAL 88)
    message(FATAL_ERROR "VELGORA_DESIGN_KEYS=generate: unexpected key encoding from openssl")
  endif()
  string(SUBSTRING "${secret_hex}" 32 64 seed)
  string(SUBSTRING "${public_hex}" 24 64 public)
  string(TOLOWER "${seed}" seed)
  string(TOLOWER "${public}" public)
  file(WRITE "${folder}/secret.key" "${seed}\n")
  file(CHMOD "${folder}/secret.key" PERMISSIONS OWNER_READ OWNER_WRITE)
  file(WRITE "${folder}/public.key" "${public}\n")
  set(${out} "${public}" PARENT_SCOPE)
endfunction()

function(velgora_resolve_design_keys)
  set(VELGORA_DESIGN_SECRET_KEY "" PARENT_SCOPE)
  set(keys "${VELGORA_DESIGN_KEYS}")
  if(keys STREQUAL "generate")
    # A key made here signs nothing the club publishes: a release package
    # pinning it would refuse every real design without a word.
    if(VELGORA_RELEASE_PACKAGE)
      message(FATAL_ERROR "A release package needs VELGORA_DESIGN_KEYS (the club's design key), or "
                          "VELGORA_DESIGN_UNSIGNED=ON with empty keys when the club publishes unsigned designs")
    endif()
    set(folder "${CMAKE_BINARY_DIR}/design-key")
    velgora_generated_design_key("${folder}" keys)
    if(NOT keys STREQUAL "")
      set(VELGORA_DESIGN_SECRET_KEY "${folder}/secret.key" PARENT_SCOPE)
    endif()
  else()
    list(LENGTH keys count)
    if(count GREATER 2)
      message(FATAL_ERROR "VELGORA_DESIGN_KEYS holds at most two keys (the current and the next one)")
    endif()
    foreach(key IN LISTS keys)
      if(NOT key MATCHES "^[0-9a-f]+$")
        message(FATAL_ERROR "VELGORA_DESIGN_KEYS: '${key}' is not a key of 64 lower-case hex digits")
      endif()
      string(LENGTH "${key}" length)
      if(NOT length EQUAL 64)
        message(FATAL_ERROR "VELGORA_DESIGN_KEYS: '${key}' is not a key of 64 lower-case hex digits")
      endif()
    endforeach()
  endif()
  if(VELGORA_DESIGN_UNSIGNED AND NOT keys STREQUAL "")
    message(FATAL_ERROR "VELGORA_DESIGN_UNSIGNED=ON with design keys: give one or the other")
  endif()
  if(VELGORA_RELEASE_PACKAGE AND keys STREQUAL "" AND NOT VELGORA_DESIGN_UNSIGNED)
    message(FATAL_ERROR "A release package needs VELGORA_DESIGN_KEYS (the club's design key), or "
                        "VELGORA_DESIGN_UNSIGNED=ON when the club publishes unsigned designs")
  endif()
  set(VELGORA_DESIGN_KEYS_RESOLVED "${keys}" PARENT_SCOPE)
endfunction()

velgora_resolve_design_keys()
