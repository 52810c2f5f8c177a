# What the Windows program needs beside itself, and nothing more: Qt's three
# DLLs, the real Windows platform plugin and the Windows style, and the
# compiler's C++ runtime that the program and Qt share.
install(FILES $<TARGET_FILE:Qt6::Core> $<TARGET_FILE:Qt6::Gui> $<TARGET_FILE:Qt6::Widgets> DESTINATION .)
set(velgora_qt_plugins ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS})
install(FILES ${velgora_qt_plugins}/platforms/qwindows.dll DESTINATION platforms)
install(FILES ${velgora_qt_plugins}/styles/qwindowsvistastyle.dll DESTINATION styles)

foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll} OUTPUT_VARIABLE found
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${found}")
    message(FATAL_ERROR "The compiler's ${dll} is missing")
  endif()
  # Debian ships them with their debug information (libstdc++ 24 MB): the
  # package takes stripped copies.
  set(stripped ${CMAKE_BINARY_DIR}/windows-runtime/${dll})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/windows-runtime)
  execute_process(COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${stripped} ${found} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Could not strip ${found}")
  endif()
  install(FILES ${stripped} DESTINATION .)
endforeach()
