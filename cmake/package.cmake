# The installable package: a .tar.gz and a .deb with the installed layout
# (bin/velgora-cards; the built-in design as share/velgora-cards/renderer; Qt's
# Russian texts in share/velgora-cards/translations). scripts/package builds a
# release package with it; a development build packages its loopback origins.
set(CPACK_PACKAGE_NAME "velgora-cards")
set(CPACK_PACKAGE_VENDOR "Velgora")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Player cards of a hosted party game in a running OBS Studio")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "velgora-cards")
# Without the debug information of the build.
set(CPACK_STRIP_FILES ON)
if(WIN32)
  # An installer (NSIS, made with Debian's makensis) and a ZIP of the same
  # one-folder layout. The installer puts the program under Program Files with
  # a Start-menu entry and an uninstaller; neither touches the operator's
  # storage root under LOCALAPPDATA, so the pairing, the design cache and the
  # journal survive an uninstall and an install over an older version.
  set(CPACK_GENERATOR "NSIS;ZIP")
  set(CPACK_PACKAGE_INSTALL_DIRECTORY "Velgora")
  set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Velgora cards")
  # A 64-bit installer into the 64-bit Program Files (the program is 64-bit;
  # a 32-bit installer would also need the 32-bit subsystem to run at all).
  set(CPACK_NSIS_DEFINES "Target amd64-unicode")
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_NSIS_PACKAGE_NAME "Velgora")
  set(CPACK_NSIS_DISPLAY_NAME "Velgora")
  set(CPACK_NSIS_INSTALLED_ICON_NAME "velgora-cards.exe")
  set(CPACK_NSIS_MUI_ICON "${PROJECT_SOURCE_DIR}/src/app/windows/velgora.ico")
  set(CPACK_NSIS_MUI_UNIICON "${PROJECT_SOURCE_DIR}/src/app/windows/velgora.ico")
  set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
  set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
  set(CPACK_PACKAGE_EXECUTABLES "velgora-cards" "Velgora")
  # Files sit at the top of the installation folder, beside the program.
  set(CPACK_NSIS_EXECUTABLES_DIRECTORY ".")
  # The operator's guide beside the program's entry in the Start menu.
  set(CPACK_NSIS_MENU_LINKS "doc/operator-guide.html" "Руководство оператора")
  set(CPACK_PACKAGE_FILE_NAME "velgora-cards-${PROJECT_VERSION}-windows-x64")
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  include(CPack)
  return()
endif()
set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Velgora <operators@velgora.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION "video")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The shared libraries the program links (Qt, libcurl, libzip, libsecret,
# OpenSSL) become the package's dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What `apt show` says: the summary above is the synopsis, this the body.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The operator tool of a club that streams its hosted party game. It pairs the
computer with one game of the club's game service by a short code entered in
the club's web cabinet, shows the players' cards in OBS Studio as a Browser
Source served from this computer only, and can mute one microphone and cover
or grey one camera at night, by hand or following the game. New overlay
designs are fetched, verified and applied in a pause. The window and all its
messages are in Russian.

It needs OBS Studio 28 or newer with its obs-websocket 5 server turned on, on
the same computer. The pairing with the game is kept in the desktop's Secret
Service (gnome-keyring, or another implementation on the session bus), whose
keyring must be unlocked; nothing secret is written to a file.")
# Qt's X11 platform plugin comes with libqt6gui6, so the shared libraries
# above are all the program needs to run. The Secret Service is recommended,
# not required: a desktop may run another one. OBS Studio may come from
# elsewhere (a Flatpak, its own build), so Debian's is only suggested.
# xdg-open opens the operator's guide from the menu entry's action.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "obs-studio (>= 28)")
include(CPack)
