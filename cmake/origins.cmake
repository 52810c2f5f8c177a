# The two origins the program talks to are settings of the build, checked here
# so that a mistyped one fails the configure step, not an operator's evening.
# An origin is a scheme and a host with an optional port: no path, no trailing
# slash. Plain http is for a loopback host (the local simulator) and only in a
# development build; a release package needs real https origins.
option(VELGORA_RELEASE_PACKAGE "Build for a release package (requires real https origins)" OFF)
set(VELGORA_BACKEND "http://127.0.0.1:47800" CACHE STRING
    "Game service origin (https, or http on a loopback host in a development build)")
set(VELGORA_DESIGN_ORIGIN "http://127.0.0.1:47800" CACHE STRING
    "Design publication origin (https, or http on a loopback host in a development build)")

function(velgora_check_origin variable)
  set(value "${${variable}}")
  set(host_port "([A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?|\\[[0-9A-Fa-f:.]+\\])(:[0-9]+)?")
  if(value MATCHES "^https://${host_port}$")
    return()
  endif()
  if(value MATCHES "^http://(127\\.0\\.0\\.1|localhost|\\[::1\\])(:[0-9]+)?$")
    if(VELGORA_RELEASE_PACKAGE)
      message(FATAL_ERROR "${variable}: a release package needs the real https origin, not ${value}")
    endif()
    return()
  endif()
  message(FATAL_ERROR "${variable} must be an https origin without a path or a trailing slash "
                      "(or http on a loopback host in a development build), not '${value}'")
endfunction()

velgora_check_origin(VELGORA_BACKEND)
velgora_check_origin(VELGORA_DESIGN_ORIGIN)
