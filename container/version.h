#pragma once
// The container library's version. The build reads the three numbers for the shared
// library's name (libconmux.so.MAJOR) and its pkg-config and CMake package files, so they
// stay plain defines, each on its own line.
#define CONMUX_VERSION_MAJOR 51
#define CONMUX_VERSION_MINOR 12
#define CONMUX_VERSION_MICRO 1

inline constexpr unsigned CONMUX_VERSION_INT =
    (CONMUX_VERSION_MAJOR << 16) | (CONMUX_VERSION_MINOR << 8) | CONMUX_VERSION_MICRO;
static_assert(CONMUX_VERSION_INT == 3345409);

// The version of the library the program runs with, as major*65536 + minor*256 + micro.
unsigned conmux_version();
