# The installable package: a .tar.gz and a .deb with the installed layout
# (bin/velgora-cards; the built-in design as share/velgora-cards/renderer; Qt's
# Russian texts in share/velgora-cards/translations). scripts/package builds a
# release package with it; a development build packages its loopback origins.
set(CPACK_PACKAGE_NAME "velgora-cards")
set(CPACK_PACKAGE_VENDOR "Velgora")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Player cards of a hosted party game in a running OBS Studio")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "velgora-cards")
set(CPACK_GENERATOR "TGZ;DEB")
# Without the debug information of the build.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Velgora <operators@velgora.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION "video")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The shared libraries the program links (Qt, libcurl, libzip, libsecret,
# OpenSSL) become the package's dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Secret Service that keeps the device token, and Qt's platform plugin.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, qt6-qpa-plugins")
include(CPack)
