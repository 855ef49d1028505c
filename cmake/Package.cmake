# The Debian package, made by CPack from this build tree (scripts/package.sh): the two
# executables, the desktop entry that registers both URL schemes, the icon, and the website
# service (morvane-site) with its systemd unit, configuration and the built editor. Its library
# dependencies are read from the executables by dpkg-shlibdeps: all of them Debian 12's own.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvane-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Morvane")
set(CPACK_PACKAGE_CONTACT "Morvane Desktop maintainers <desktop@morvane.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Your day as a live desktop poster")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Morvane Desktop draws the day planned in the Morvane schedule editor full-screen\n"
    "behind the desktop icons on every display, highlighting the item in progress.\n"
    "It lives in the tray with one small control window.")
string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts make the service's account.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# The maintainer scripts refresh the MIME cache of the applications folder with
# desktop-file-utils, which is what makes the desktop entry the handler of the two URL
# schemes; the Chinese labels and posters need a CJK font.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "desktop-file-utils, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/debian/postinst;${PROJECT_SOURCE_DIR}/packaging/debian/prerm"
    "${PROJECT_SOURCE_DIR}/packaging/debian/postrm;${PROJECT_SOURCE_DIR}/packaging/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
