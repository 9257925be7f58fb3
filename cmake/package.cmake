# The Debian package, made with CPack from the install rules (cpack -G DEB in the build
# folder): everything cmake --install puts under /usr, with the shared libraries' shlibs and
# ldconfig trigger, and the dependencies dpkg-shlibdeps finds in the binaries.
set(TAVRIN_MAINTAINER "tavrin developers <tavrin@example.org>")

# The documentation every Debian package carries; the changelog compressed, as Debian keeps
# it, without a time stamp so that the same text gives the same bytes.
set(TAVRIN_CHANGELOG ${CMAKE_BINARY_DIR}/doc/changelog.gz)
add_custom_command(
    OUTPUT ${TAVRIN_CHANGELOG}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/doc/changelog ${CMAKE_BINARY_DIR}/doc/changelog
    COMMAND gzip -9 -n -f ${CMAKE_BINARY_DIR}/doc/changelog
    DEPENDS ${CMAKE_SOURCE_DIR}/doc/changelog)
add_custom_target(tavrin_changelog ALL DEPENDS ${TAVRIN_CHANGELOG})
install(FILES ${CMAKE_SOURCE_DIR}/doc/copyright ${TAVRIN_CHANGELOG}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tavrin developers")
set(CPACK_PACKAGE_CONTACT ${TAVRIN_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shared libraries' shlibs entries (what other packages built against them depend on),
# and the trigger that runs ldconfig once dpkg has unpacked them. (CPack also writes
# maintainer scripts that call ldconfig, which lintian only warns about.)
set(TAVRIN_DEB_CONTROL ${CMAKE_BINARY_DIR}/deb-control)
file(CONFIGURE OUTPUT ${TAVRIN_DEB_CONTROL}/shlibs CONTENT
"libplinth ${TAVRIN_PLINTH_VERSION_MAJOR} tavrin (>= ${PROJECT_VERSION})
libsonvid ${TAVRIN_SONVID_VERSION_MAJOR} tavrin (>= ${PROJECT_VERSION})
libconmux ${TAVRIN_CONMUX_VERSION_MAJOR} tavrin (>= ${PROJECT_VERSION})
")
file(CONFIGURE OUTPUT ${TAVRIN_DEB_CONTROL}/triggers CONTENT "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${TAVRIN_DEB_CONTROL}/shlibs ${TAVRIN_DEB_CONTROL}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "audio and video converter for recorder and disc formats")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"tavrin reads WAV files and MPEG program streams, decodes MPEG-1/2 video,
MPEG audio and AC-3, converts pictures and sound, encodes MPEG audio layer
II and AC-3, and writes WAV, MPEG program streams for VCD, SVCD and DVD, and
TY recordings for TiVo video recorders.

The package also holds the libraries behind the program (libplinth,
libsonvid and libconmux), static and shared, with their headers, pkg-config
and CMake package files.")
include(CPack)
