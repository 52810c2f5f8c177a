# The desktop's conventions on Linux: the menu entry (with an action that
# opens the operator's guide), the icon in the hicolor theme at the usual
# sizes and as SVG, and the AppStream metainfo that software centres read.
# The entry's and the metainfo's name is the component id; the window's class
# (StartupWMClass) is the program's name, which the program sets itself.
set(VELGORA_DESKTOP_ID invalid.velgora.cards)
# The date of the release named in the metainfo; moves with PROJECT_VERSION.
set(VELGORA_RELEASE_DATE 2027-01-03)
set(velgora_linux ${PROJECT_SOURCE_DIR}/src/app/linux)
set(velgora_icons ${PROJECT_SOURCE_DIR}/src/shell/icons)

configure_file(${velgora_linux}/${VELGORA_DESKTOP_ID}.metainfo.xml.in
               ${CMAKE_CURRENT_BINARY_DIR}/${VELGORA_DESKTOP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${VELGORA_DESKTOP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

foreach(size 16 22 24 32 48 64 128 256)
  install(FILES ${velgora_icons}/velgora-cards-${size}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME velgora-cards.png)
endforeach()
install(FILES ${velgora_icons}/velgora-cards.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The entry's guide action needs the guide's absolute path, known only at
# install time (a package installs under /usr, a test under its own folder).
install(CODE "
  file(READ [[${velgora_linux}/${VELGORA_DESKTOP_ID}.desktop.in]] entry)
  string(REPLACE \"@VELGORA_GUIDE@\" \"\${CMAKE_INSTALL_PREFIX}/${VELGORA_DOC_DIR}/operator-guide.html\" entry \"\${entry}\")
  file(WRITE [[${CMAKE_CURRENT_BINARY_DIR}/${VELGORA_DESKTOP_ID}.desktop]] \"\${entry}\")
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${VELGORA_DESKTOP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
