// The start-code prefix search with SSE2. Picture data is scanned at every byte, so zero
// bytes are looked for many at a time and only they are examined further.
#if defined(__i386__) || defined(__x86_64__)

#include <immintrin.h>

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

// The same test on 32-byte registers: one block of 128 positions per step.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i pairs_avx2(const uint8_t* q) {
    return _mm256_max_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 1)));
}

[[gnu::target("avx2"), gnu::always_inline]] inline uint64_t zeros_avx2(__m256i v) {
    return uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256()))));
}

// The first 00 00 01 among the 32 positions q..q + 31 (reads q[0] to q[33]) at or after
// from; null when there is none.
[[gnu::target("avx2"), gnu::always_inline]] inline const uint8_t* prefix_in_32(
    const uint8_t* q, const uint8_t* from) {
    uint64_t m = zeros_avx2(pairs_avx2(q)) >> (from - q);
    for (; m; m &= m - 1) {
        const uint8_t* c = from + __builtin_ctzll(m);
        if (c[2] == 1)
            return c;
    }
    return nullptr;
}

[[gnu::target("avx2")]] const uint8_t* find_prefix_avx2(const uint8_t* z, const uint8_t* end) {
    if (end - z < 4)
        return nullptr;
    const uint8_t* const first = z;
    const uint8_t* const last = end - 4;
    const __m256i zero = _mm256_setzero_si256();
    while (last - z >= 128) {  // reads z[0] to z[128]
        const __m256i v0 = pairs_avx2(z), v1 = pairs_avx2(z + 32), v2 = pairs_avx2(z + 64),
                      v3 = pairs_avx2(z + 96);
        const __m256i low = _mm256_min_epu8(_mm256_min_epu8(v0, v1), _mm256_min_epu8(v2, v3));
        const __m256i hit = _mm256_cmpeq_epi8(low, zero);
        if (!_mm256_testz_si256(hit, hit)) {
            for (int half = 0; half < 2; half++) {
                uint64_t m = half == 0 ? zeros_avx2(v0) | zeros_avx2(v1) << 32
                                       : zeros_avx2(v2) | zeros_avx2(v3) << 32;
                for (; m; m &= m - 1) {
                    const uint8_t* c = z + 64 * half + __builtin_ctzll(m);  // c + 3 < end
                    if (c[2] == 1)
                        return c;
                }
            }
        }
        z += 128;
    }
    for (; last - z >= 32; z += 32)  // reads z[0] to z[32]
        if (const uint8_t* c = prefix_in_32(z, z))
            return c;
    if (z > last)
        return nullptr;
    // Fewer than 32 positions are left: one more block that ends at the last position and
    // begins inside the input, with the positions already searched masked off.
    if (last - first >= 31)
        return prefix_in_32(last - 31, z);
    for (; z <= last; z++)
        if (z[0] == 0 && z[1] == 0 && z[2] == 1)
            return z;
    return nullptr;
}

}  // namespace

StartPrefixFn tq_start_prefix_x86(unsigned cpu) noexcept
{
    if (cpu & CPU_FLAG_AVX2)
        return find_prefix_avx2;
    return cpu & CPU_FLAG_SSE2 ? find_prefix_sse2 : nullptr;
}

#endif
