#pragma once
// The utility library's version. The build reads the three numbers for the shared library's
// name (libplinth.so.MAJOR) and its pkg-config and CMake package files, so they stay plain
// defines, each on its own line.
#define PLINTH_VERSION_MAJOR 49
#define PLINTH_VERSION_MINOR 4
#define PLINTH_VERSION_MICRO 1

inline constexpr unsigned PLINTH_VERSION_INT =
    (PLINTH_VERSION_MAJOR << 16) | (PLINTH_VERSION_MINOR << 8) | PLINTH_VERSION_MICRO;
static_assert(PLINTH_VERSION_INT == 3212289);

// The version of the library the program runs with, as major*65536 + minor*256 + micro.
unsigned plinth_version();
