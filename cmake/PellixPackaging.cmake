# Installing and packaging: `cmake --install` lays out the program as a desktop program
# (bin/pellix, the launcher entry named after the application id, the icon in the hicolor
# theme at the usual sizes), and CPack turns that layout into a .deb whose Depends come from
# the libraries the binary links (dpkg-shlibdeps). The program reads nothing else at run time:
# its pages, window icon and tray icon are compiled in. Beside it: the manual page, the AppStream
# metainfo that software centres list, and the copyright file and changelog a package carries.
# Built from one commit (SOURCE_DATE_EPOCH set, as scripts/package does) the .deb is the same
# bytes each time: fixed modes, gzip without names or dates, CPack's dates from that variable.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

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
install(FILES ${PROJECT_SOURCE_DIR}/desktop/linux/${PELLIX_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The compressed manual page and changelog, and the copyright file with the licences of the
# front end's packages (from web/node_modules, so only where this tree builds the pages).
find_program(PELLIX_GZIP gzip REQUIRED)
set(doc_out ${CMAKE_BINARY_DIR}/package-files)
set(package_files)
foreach(name pellix.1 changelog)
  add_custom_command(OUTPUT ${doc_out}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/desktop/linux/${name} ${doc_out}/${name}
    COMMAND ${PELLIX_GZIP} -9nf ${doc_out}/${name}
    DEPENDS ${PROJECT_SOURCE_DIR}/desktop/linux/${name}
    VERBATIM)
  list(APPEND package_files ${doc_out}/${name}.gz)
endforeach()
install(FILES ${doc_out}/pellix.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${doc_out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(NOT "web" IN_LIST PELLIX_SKIP_COMPONENTS)
  find_program(PELLIX_NODE node REQUIRED)
  set(web_lock ${PROJECT_SOURCE_DIR}/web/package-lock.json)
  add_custom_command(OUTPUT ${doc_out}/copyright
    COMMAND ${PELLIX_NODE} ${PROJECT_SOURCE_DIR}/desktop/linux/copyright.mjs
      ${PROJECT_SOURCE_DIR}/web ${doc_out}/copyright
    DEPENDS ${PROJECT_SOURCE_DIR}/desktop/linux/copyright.mjs ${web_lock}
    COMMENT "Listing the licences of the front end's packages"
    VERBATIM)
  list(APPEND package_files ${doc_out}/copyright)
  install(FILES ${doc_out}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
add_custom_target(pellix_package_files ALL DEPENDS ${package_files})

set(PELLIX_PACKAGE_MAINTAINER "Pellix <desktop@pellix.io>" CACHE STRING
  "Maintainer field of the .deb")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellix)
set(CPACK_PACKAGE_VENDOR Pellix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "Desktop companion of the Pellix meeting-notes service. It lives in the\n"
  "system tray, shows the service in a window, records meetings from the\n"
  "microphone and the system audio and streams them to the service for\n"
  "transcription.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${PELLIX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://pellix.io")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the binary needs beyond its libraries: a sound server for recording, the icon theme its
# icon goes into, and an area-selection tool for screenshots.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, hicolor-icon-theme")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "maim | gnome-screenshot | scrot")
# `cpack` installs what is built; it does not build every target (tests and benchmarks) first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
