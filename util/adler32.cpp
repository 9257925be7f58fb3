// Adler-32, with the modulo taken once per block: 5552 bytes is the longest run for which
// the second sum cannot overflow 32 bits before it is reduced.
#include "util/adler32.h"

namespace {
constexpr uint32_t ADLER_BASE = 65521;
constexpr size_t ADLER_BLOCK = 5552;
}  // namespace

uint32_t av_adler32_update(uint32_t adler, const uint8_t* buf, size_t len) {
    uint32_t a = adler & 0xFFFF;
    uint32_t b = adler >> 16;
    while (len > 0) {
        const size_t n = len < ADLER_BLOCK ? len : ADLER_BLOCK;
        for (size_t i = 0; i < n; i++) {
            a += buf[i];
            b += a;
        }
        a %= ADLER_BASE;
        b %= ADLER_BASE;
        buf += n;
        len -= n;
    }
    return (b << 16) | a;
}
