# Installing and packaging: `cmake --install` lays out the program as a desktop program
# (bin/pellix, the launcher entry named after the application id, the icon in the hicolor
# theme at the usual sizes), and CPack turns that layout into a .deb whose Depends come from
# the libraries the binary links (dpkg-shlibdeps). The program reads nothing else at run time:
# its pages, window icon and tray icon are compiled in.
include(GNUInstallDirs)

set(PELLIX_APP_ID "com.pellix.io")
set(PELLIX_ICON_SIZES 16 22 24 32 48 64 128 256 512)

if(TARGET pellix)
  install(TARGETS pellix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/desktop/linux/${PELLIX_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size IN LISTS PELLIX_ICON_SIZES)
  install(FILES ${PROJECT_SOURCE_DIR}/desktop/icons/hicolor/${size}x${size}/apps/${PELLIX_APP_ID}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

set(PELLIX_PACKAGE_MAINTAINER "Pellix <desktop@pellix.io>" CACHE STRING
  "Maintainer field of the .deb")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellix)
set(CPACK_PACKAGE_VENDOR Pellix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "Desktop companion of the Pellix meeting-notes service. It lives in the system tray, shows\n"
  "the service in a window, records meetings from the microphone and the system audio and\n"
  "streams them to the service for transcription.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${PELLIX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the binary needs beyond its libraries: a sound server for recording, the icon theme its
# icon goes into, and an area-selection tool for screenshots.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, hicolor-icon-theme")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "maim | gnome-screenshot | scrot")
# `cpack` installs what is built; it does not build every target (tests and benchmarks) first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
