# Installation of the program and its desktop files, and the Debian package.
#   cmake --install <build> --prefix <dir>      installs into <dir>
#   cpack -G DEB --config <build>/CPackConfig.cmake   builds the .deb
include(GNUInstallDirs)

# One reverse-DNS id names the menu entry, the icon and the AppStream component,
# so that desktops can tie the three (and the running window) together.
set(VANTREL_APP_ID "io.github.vantrel.Vantrel")
set(desktop_dir "${PROJECT_SOURCE_DIR}/resources/desktop")

install(TARGETS vantrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The program proper, the command line alone and the decoding process, which
# only the launcher and the program start
# (shell/launcher.cpp, picture/decoder_process.h).
install(TARGETS vantrel-app vantrel-cli vantrel-decode RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vantrel)
install(FILES "${desktop_dir}/${VANTREL_APP_ID}.desktop"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES "${desktop_dir}/${VANTREL_APP_ID}.metainfo.xml"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES "${desktop_dir}/${VANTREL_APP_ID}.svg"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size IN ITEMS 16 32 48 64 128 256)
  install(FILES "${desktop_dir}/icons/${size}.png"
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${VANTREL_APP_ID}.png)
endforeach()

# The Debian package. dpkg-shlibdeps finds the libraries the program links
# against; what Qt loads at run time as plugins, and the data the windows need,
# it cannot see, so those are named here: the image-format plugins (GIF, JPEG,
# TIFF, ICO... decoding), the platform plugins (X11/Wayland), Qt's Chinese
# texts for the file and colour dialogs, and a font with Chinese glyphs; and
# the libraries the SVG, AVIF, HEIC and JPEG XL readers load when a picture
# of theirs is first read (librsvg, libavif, libheif, libjxl).
set(CPACK_PACKAGE_NAME "vantrel")
set(CPACK_PACKAGE_VENDOR "The Vantrel developers")
set(CPACK_PACKAGE_CONTACT "The Vantrel developers <vantrel@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Windows icon maker")
set(CPACK_PACKAGE_DESCRIPTION
    "Vantrel turns pictures (BMP, JPEG, GIF, TIFF, PCX, ICO, CUR, PNG, WebP,
AVIF, HEIC, JPEG XL, SVG) into
Windows icon files of one 16x16 image, one 32x32 image or both, and
retouches them cell by cell: painting cells or making them transparent.
Its windows are in Chinese.")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "vantrel")
set(CPACK_GENERATOR "DEB")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qt6-image-formats-plugins, qt6-qpa-plugins, qt6-translations-l10n, fonts-wqy-microhei | fonts-noto-cjk, librsvg2-2, libavif15, libheif1, libjxl0.7")
include(CPack)
