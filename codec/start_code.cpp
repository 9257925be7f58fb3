// The MPEG start-code scanner shared by the video parser and the video decoder: it finds
// 00 00 01 xx, also when the four bytes are split between inputs.
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/mpegvideo.h"

namespace {

// The first z in [z, end - 4] where 00 00 01 begins (so that the code's byte after it is in
// the input too); null when there is none. Picture data is scanned at every byte, so zero
// bytes are looked for many at a time and only they are examined further.
const uint8_t* find_prefix(const uint8_t* z, const uint8_t* end) {
    if (end - z < 4)
        return nullptr;
    const uint8_t* const last = end - 4;
#if defined(__SSE2__)
    // A byte pair is 00 00 where the larger of its two bytes is 0. Pairs are rare outside
    // start codes, so a block of 64 positions is mostly let through by one test.
    const __m128i zero = _mm_setzero_si128();
    const auto pairs = [](const uint8_t* q) {
        return _mm_max_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1)));
    };
    const auto zeros = [&zero](__m128i v) {
        return uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))));
    };
    while (last - z >= 64) {   // reads z[0] to z[64]
        const __m128i v0 = pairs(z), v1 = pairs(z + 16), v2 = pairs(z + 32), v3 = pairs(z + 48);
        const __m128i low = _mm_min_epu8(_mm_min_epu8(v0, v1), _mm_min_epu8(v2, v3));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(low, zero)) != 0) {
            uint64_t m = zeros(v0) | zeros(v1) << 16 | zeros(v2) << 32 | zeros(v3) << 48;
            for (; m; m &= m - 1) {
                const uint8_t* c = z + __builtin_ctzll(m);   // c + 3 < end
                if (c[2] == 1)
                    return c;
            }
        }
        z += 64;
    }
    for (; z <= last; z++)
        if (z[0] == 0 && z[1] == 0 && z[2] == 1)
            return z;
    return nullptr;
#else
    // Look for the 01 and check the two bytes in front of it.
    for (const uint8_t* p = z + 2; p <= last + 2;) {
        const auto* one = static_cast<const uint8_t*>(std::memchr(p, 1, size_t(last + 3 - p)));
        if (!one)
            break;
        if (one[-1] == 0 && one[-2] == 0)
            return one - 2;
        p = one + 1;
    }
    return nullptr;
#endif
}

}  // namespace

// Returns the position just past the next 00 00 01 xx, carrying the last four
// bytes seen in *state across calls; end when there is none.
const uint8_t* tq_find_start_code(const uint8_t* p, const uint8_t* end, uint32_t* state) {
    const uint8_t* const start = p;
    uint32_t st = *state;
    // The first three bytes may complete a code begun in the previous input.
    for (int k = 0; k < 3 && p < end; k++) {
        st = (st << 8) | *p++;
        if ((st & 0xFFFFFF00) == 0x100) {
            *state = st;
            return p;
        }
    }
    // From here both zero bytes of a code lie in this input.
    if (p < end) {
        if (const uint8_t* z = find_prefix(p - 3, end)) {
            *state = 0x100 | z[3];
            return z + 4;
        }
    }
    const int64_t n = end - start;
    if (n >= 4)
        st = uint32_t(end[-4]) << 24 | uint32_t(end[-3]) << 16 | uint32_t(end[-2]) << 8 | end[-1];
    *state = st;
    return end;
}

