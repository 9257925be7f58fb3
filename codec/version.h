#pragma once
// The codec library's version. The build reads the three numbers for the shared library's
// name (libsonvid.so.MAJOR) and its pkg-config and CMake package files, so they stay plain
// defines, each on its own line.
#define SONVID_VERSION_MAJOR 51
#define SONVID_VERSION_MINOR 40
#define SONVID_VERSION_MICRO 4

// major*65536 + minor*256 + micro.
inline constexpr unsigned SONVID_VERSION_INT =
    (SONVID_VERSION_MAJOR << 16) | (SONVID_VERSION_MINOR << 8) | SONVID_VERSION_MICRO;
static_assert(SONVID_VERSION_INT == 3352580);
