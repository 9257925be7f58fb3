#pragma once
// Adler-32 checksum (RFC 1950): two 16-bit sums modulo 65521.
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t ADLER32_INIT = 1;

// Continues the checksum `adler` over len bytes; start with ADLER32_INIT. A null buf with
// len 0 returns adler unchanged.
uint32_t av_adler32_update(uint32_t adler, const uint8_t* buf, size_t len);
