// The start-code prefix search with SSE2. Picture data is scanned at every byte, so zero
// bytes are looked for many at a time and only they are examined further.
#if defined(__i386__) || defined(__x86_64__)

#include <emmintrin.h>

#include "codec/start_code.h"
#include "util/cpu.h"

namespace {

// The larger byte of each pair (q[i], q[i + 1]): 0 exactly where both are 00.
[[gnu::target("sse2"), gnu::always_inline]] inline __m128i pairs(const uint8_t* q) {
    return _mm_max_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1)));
}

[[gnu::target("sse2"), gnu::always_inline]] inline uint64_t zeros(__m128i v) {
    return uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()))));
}

[[gnu::target("sse2")]] const uint8_t* find_prefix_sse2(const uint8_t* z, const uint8_t* end) {
    if (end - z < 4)
        return nullptr;
    const uint8_t* const last = end - 4;
    // A byte pair is 00 00 where the larger of its two bytes is 0. Pairs are rare outside
    // start codes, so a block of 64 positions is mostly let through by one test.
    const __m128i zero = _mm_setzero_si128();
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
}

}  // namespace

StartPrefixFn tq_start_prefix_x86(unsigned cpu) noexcept
{
    return cpu & CPU_FLAG_SSE2 ? find_prefix_sse2 : nullptr;
}

#endif
