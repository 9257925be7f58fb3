# The manual page and the bash completion, written at build time by a small program from the
# option table, the help groups and the codec and container option tables, so that they
# list what the program takes.
if(NOT TAVRIN_FUZZ)
    add_executable(tavrin_make_docs ${CMAKE_SOURCE_DIR}/doc/make_docs.cpp)
    target_link_libraries(tavrin_make_docs PRIVATE tavrin_frontend)

    set(TAVRIN_MAN_SOURCE ${CMAKE_BINARY_DIR}/doc/tavrin.1)
    set(TAVRIN_MAN_PAGE ${CMAKE_BINARY_DIR}/doc/tavrin.1.gz)
    set(TAVRIN_COMPLETION ${CMAKE_BINARY_DIR}/doc/tavrin.bash)
    add_custom_command(
        OUTPUT ${TAVRIN_MAN_SOURCE} ${TAVRIN_COMPLETION}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
        COMMAND tavrin_make_docs ${CMAKE_SOURCE_DIR}/doc/tavrin.1.in
                ${CMAKE_SOURCE_DIR}/doc/tavrin.bash.in ${TAVRIN_MAN_SOURCE} ${TAVRIN_COMPLETION}
                ${PROJECT_VERSION}
        DEPENDS tavrin_make_docs ${CMAKE_SOURCE_DIR}/doc/tavrin.1.in
                ${CMAKE_SOURCE_DIR}/doc/tavrin.bash.in
        COMMENT "Writing the manual page and the bash completion")
    # Compressed as Debian installs manual pages; -n leaves the time out, so that the same
    # page gives the same bytes.
    add_custom_command(
        OUTPUT ${TAVRIN_MAN_PAGE}
        COMMAND gzip -9 -n -f -k ${TAVRIN_MAN_SOURCE}
        DEPENDS ${TAVRIN_MAN_SOURCE}
        VERBATIM)
    add_custom_target(tavrin_docs ALL DEPENDS ${TAVRIN_MAN_PAGE} ${TAVRIN_COMPLETION})
endif()
