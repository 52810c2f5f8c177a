# Cross-build for 64-bit Windows with MinGW-w64 (POSIX threads flavour, so
# std::thread and std::mutex work). The C++ runtime is the compiler's DLLs
# (libstdc++-6, libgcc_s_seh-1, libwinpthread-1), the one the Qt DLLs use, so
# a process has one runtime; the package ships them beside the program and
# the tests find them through WINEPATH (wine-run.sh).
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

# Qt 6 for Windows (Core, Gui, Widgets, Test as DLLs; VELGORA_QT_MINGW, a
# cache setting or an environment variable): the window and its tests build
# only with it. Its moc, rcc and uic are the build machine's own Qt of the
# same version.
if(NOT VELGORA_QT_MINGW AND DEFINED ENV{VELGORA_QT_MINGW})
  set(VELGORA_QT_MINGW "$ENV{VELGORA_QT_MINGW}")
endif()
# Without one at the named place, the one scripts/qt-mingw built into the
# machine's cache, if any.
if(NOT (VELGORA_QT_MINGW AND EXISTS "${VELGORA_QT_MINGW}/lib/cmake/Qt6/Qt6Config.cmake"))
  execute_process(COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../../scripts/qt-mingw" --find
                  OUTPUT_VARIABLE velgora_qt_found OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE velgora_qt_status)
  if(velgora_qt_status EQUAL 0 AND velgora_qt_found)
    set(VELGORA_QT_MINGW "${velgora_qt_found}")
  endif()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELGORA_QT_MINGW)

# Libraries and headers of the target come only from the compiler's own
# sysroot, the deps prefix and Qt; programs run during the build are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${VELGORA_MINGW_TRIPLET})
if(VELGORA_MINGW_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VELGORA_MINGW_DEPS})
  list(APPEND CMAKE_PREFIX_PATH ${VELGORA_MINGW_DEPS})
  set(ENV{PKG_CONFIG_LIBDIR} "${VELGORA_MINGW_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
if(VELGORA_QT_MINGW AND EXISTS "${VELGORA_QT_MINGW}/lib/cmake/Qt6/Qt6Config.cmake")
  # A path with ".." in it would not be re-rooted below the find root.
  file(REAL_PATH "${VELGORA_QT_MINGW}" VELGORA_QT_MINGW)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VELGORA_QT_MINGW})
  list(APPEND CMAKE_PREFIX_PATH ${VELGORA_QT_MINGW})
  set(QT_HOST_PATH /usr CACHE PATH "")
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives of the deps only (Qt's CMake packages name their import
# libraries themselves): a DLL of zlib, libzip or libcurl is never shipped.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Test programs run under Wine, found with the test discovery at test time
# (the build itself needs no Wine).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
