# Shared variants of the three libraries, linked from the static archives' own objects (every
# object is position-independent), so nothing is compiled twice. The program keeps linking
# the static archives. Each shared library is named after the version its library reports:
# libsonvid.so.51 for 51.40.4.

# Reads NAME_VERSION_MAJOR, _MINOR and _MICRO from a version header into out_var ("51.40.4").
function(tavrin_read_version header prefix out_var)
    file(STRINGS ${header} lines REGEX "^#define ${prefix}_VERSION_(MAJOR|MINOR|MICRO) [0-9]+$")
    set(parts)
    foreach(part MAJOR MINOR MICRO)
        set(value)
        foreach(line ${lines})
            if(line MATCHES "^#define ${prefix}_VERSION_${part} ([0-9]+)$")
                set(value ${CMAKE_MATCH_1})
            endif()
        endforeach()
        if(value STREQUAL "")
            message(FATAL_ERROR "${header} does not define ${prefix}_VERSION_${part}")
        endif()
        list(APPEND parts ${value})
    endforeach()
    list(JOIN parts "." version)
    set(${out_var} ${version} PARENT_SCOPE)
endfunction()

tavrin_read_version(${CMAKE_SOURCE_DIR}/util/version.h PLINTH TAVRIN_PLINTH_VERSION)
tavrin_read_version(${CMAKE_SOURCE_DIR}/codec/version.h SONVID TAVRIN_SONVID_VERSION)
tavrin_read_version(${CMAKE_SOURCE_DIR}/container/version.h CONMUX TAVRIN_CONMUX_VERSION)
foreach(lib PLINTH SONVID CONMUX)
    string(REGEX MATCH "^[0-9]+" TAVRIN_${lib}_VERSION_MAJOR ${TAVRIN_${lib}_VERSION})
endforeach()

# A shared library needs a source of its own; everything in it comes from the archive.
set(TAVRIN_SHARED_STUB ${CMAKE_BINARY_DIR}/shared_library_stub.cpp)
file(CONFIGURE OUTPUT ${TAVRIN_SHARED_STUB}
     CONTENT "// The code of the shared libraries comes from the static archives.\n")

# tavrin_shared_library(plinth 49.4.1 LINK libraries...): plinth_shared, file libplinth.so.49.4.1.
function(tavrin_shared_library name version)
    string(REGEX MATCH "^[0-9]+" major ${version})
    set(target ${name}_shared)
    add_library(${target} SHARED ${TAVRIN_SHARED_STUB})
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME ${name} VERSION ${version} SOVERSION ${major} EXPORT_NAME ${name}
        LINK_DEPENDS $<TARGET_FILE:${name}>)
    add_dependencies(${target} ${name})
    # Every object of the archive, and nothing left to resolve at run time that the named
    # libraries do not define.
    target_link_options(${target} PRIVATE
        LINKER:--whole-archive $<TARGET_FILE:${name}> LINKER:--no-whole-archive
        LINKER:--no-undefined)
    target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>)
    target_compile_features(${target} INTERFACE cxx_std_20)
    target_link_libraries(${target} ${ARGN})
endfunction()

# The fuzz build instruments for libFuzzer, whose runtime only programs link.
if(NOT TAVRIN_FUZZ)
    tavrin_shared_library(plinth ${TAVRIN_PLINTH_VERSION} PRIVATE m)
    tavrin_shared_library(sonvid ${TAVRIN_SONVID_VERSION}
        PUBLIC plinth_shared PRIVATE ${A52_LIBRARY} ${SOXR_LIBRARY} ZLIB::ZLIB Threads::Threads)
    tavrin_shared_library(conmux ${TAVRIN_CONMUX_VERSION}
        PUBLIC sonvid_shared plinth_shared PRIVATE ${CMAKE_DL_LIBS})
endif()
