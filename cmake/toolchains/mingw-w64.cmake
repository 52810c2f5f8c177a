# Cross-build for 64-bit Windows with MinGW-w64 (POSIX threads flavour, so
# std::thread and std::mutex work), linked statically so that a test program
# runs under Wine or on a Windows machine without the compiler's DLLs.
#
# The libraries built for Windows (zlib, libzip, libcurl with Schannel,
# GoogleTest) live in one prefix made by scripts/mingw-deps; it is named by
# VELGORA_MINGW_DEPS (a cache setting or an environment variable). Boost and
# nlohmann/json are header-only and come from the build machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELGORA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELGORA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELGORA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VELGORA_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${VELGORA_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELGORA_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT VELGORA_MINGW_DEPS AND DEFINED ENV{VELGORA_MINGW_DEPS})
  set(VELGORA_MINGW_DEPS "$ENV{VELGORA_MINGW_DEPS}")
endif()
if(NOT VELGORA_MINGW_DEPS AND CMAKE_BINARY_DIR)
  # Where scripts/mingw-deps puts its link by default: the build folder.
  set(VELGORA_MINGW_DEPS "${CMAKE_BINARY_DIR}/deps")
  if(NOT EXISTS "${VELGORA_MINGW_DEPS}/.complete")
    message(WARNING "No Windows libraries at ${VELGORA_MINGW_DEPS}: run scripts/mingw-deps ${VELGORA_MINGW_DEPS}")
  endif()
endif()
# try_compile projects read this file again; they need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELGORA_MINGW_DEPS)

# Windows 10 and newer; the Unicode forms of every Win32 call.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE")
# Boost.Asio needs Winsock with its Microsoft extensions (AcceptEx).
set(CMAKE_C_STANDARD_LIBRARIES "-lws2_32 -lmswsock -lkernel32 -luser32 -lgdi32 -ladvapi32 -lshell32 -lole32 -luuid")
set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_C_STANDARD_LIBRARIES}")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
endforeach()

# Libraries and headers of the target come only from the compiler's own
# sysroot and the deps prefix; programs run during the build are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${VELGORA_MINGW_TRIPLET})
if(VELGORA_MINGW_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VELGORA_MINGW_DEPS})
  list(APPEND CMAKE_PREFIX_PATH ${VELGORA_MINGW_DEPS})
  set(ENV{PKG_CONFIG_LIBDIR} "${VELGORA_MINGW_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: a DLL import library would make the tests need DLLs.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Test programs run under Wine, found with the test discovery at test time
# (the build itself needs no Wine).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
