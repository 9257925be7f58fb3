# What `cmake --install` puts where: the program, its manual page and completion, the three
# libraries (static and shared) with their public headers under include/tavrin, and the
# pkg-config and CMake package files that let other programs build against them.
include(CMakePackageConfigHelpers)

set(TAVRIN_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/tavrin)
set(TAVRIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavrin)

# The public headers are each library's HEADERS file set, installed under include/tavrin with
# their folders (codec/sonvid.h), so that programs include them as the libraries' own code does.
# The install tests check the installed headers against this list, one path a line.
set(public_headers)
foreach(lib plinth sonvid conmux)
    get_target_property(files ${lib} HEADER_SET)
    foreach(file ${files})
        file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${file})
        list(APPEND public_headers ${relative})
    endforeach()
endforeach()
list(SORT public_headers)
list(JOIN public_headers "\n" public_headers)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/public_headers.txt CONTENT "${public_headers}\n")

install(TARGETS tavrin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The static libraries are exported as tavrin::plinth_static and so on, the shared ones as
# tavrin::plinth.
foreach(lib plinth sonvid conmux)
    set_target_properties(${lib} PROPERTIES EXPORT_NAME ${lib}_static)
    target_include_directories(${lib} INTERFACE $<INSTALL_INTERFACE:${TAVRIN_INCLUDE_DIR}>)
endforeach()
set(installed_libraries plinth sonvid conmux)
if(TARGET plinth_shared)
    list(APPEND installed_libraries plinth_shared sonvid_shared conmux_shared)
    foreach(lib plinth sonvid conmux)
        target_include_directories(${lib}_shared INTERFACE
                                   $<INSTALL_INTERFACE:${TAVRIN_INCLUDE_DIR}>)
    endforeach()
endif()
install(TARGETS ${installed_libraries} EXPORT tavrinTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        FILE_SET HEADERS DESTINATION ${TAVRIN_INCLUDE_DIR})
install(EXPORT tavrinTargets NAMESPACE tavrin:: DESTINATION ${TAVRIN_CMAKE_DIR})

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/tavrinConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/tavrinConfig.cmake
                              INSTALL_DESTINATION ${TAVRIN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/tavrinConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/tavrinConfig.cmake ${CMAKE_BINARY_DIR}/tavrinConfigVersion.cmake
        DESTINATION ${TAVRIN_CMAKE_DIR})

# pkg-config files name the prefix they are installed under, which is known only at install
# time (cmake --install --prefix, or the package's /usr): the build fills in the rest.
set(TAVRIN_DL_LIBS)
foreach(lib ${CMAKE_DL_LIBS})
    string(APPEND TAVRIN_DL_LIBS " -l${lib}")
endforeach()
string(STRIP "${TAVRIN_DL_LIBS}" TAVRIN_DL_LIBS)
foreach(pc libplinth libsonvid libconmux)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc.in
                   @ONLY)
    install(CODE "
        file(READ ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc.in text)
        string(REPLACE %PREFIX% \"\${CMAKE_INSTALL_PREFIX}\" text \"\${text}\")
        file(WRITE ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc \"\${text}\")")
    install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

if(TARGET tavrin_docs)
    install(FILES ${TAVRIN_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${TAVRIN_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
            RENAME tavrin)
endif()
