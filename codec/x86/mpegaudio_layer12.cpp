// The dequantisation of layers I and II with AVX2, lane for lane the portable arithmetic.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "codec/mpegaudio_layer12.h"
#include "util/cpu.h"

namespace {

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i ld(const void* p) {
    return _mm256_load_si256(static_cast<const __m256i*>(p));
}

[[gnu::target("avx2")]] void dequant_rows_avx2(int32_t (*row)[32], const RowQuant* q,
                                               int rows) {
    // The tables keep the factors of the even values of a group first and those of the odd values
    // four entries later. Loading them outside the row loop lets one load serve every row.
    for (int g = 0; g < 4; g++) {
        const __m256i me = ld(q->mult + 8 * g), mo = ld(q->mult + 8 * g + 4);
        const __m256i ae = ld(q->add + 8 * g), ao = ld(q->add + 8 * g + 4);
        const __m256i se = ld(q->shift + 8 * g), so = ld(q->shift + 8 * g + 4);
        const __m256i ue = ld(q->sub + 8 * g), uo = ld(q->sub + 8 * g + 4);
        for (int r = 0; r < rows; r++) {
            __m256i* p = reinterpret_cast<__m256i*>(row[r] + 8 * g);
            const __m256i v = _mm256_loadu_si256(p);
            const __m256i pe = _mm256_add_epi64(_mm256_mul_epi32(v, me), ae);
            // The multiply reads only the low half of each 64-bit lane, so the odd values are
            // moved down first.
            const __m256i po =
                _mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(v, 32), mo), ao);
            // A logical shift suffices even for negative sums: for shifts up to 32 it differs from
            // an arithmetic one only in the high half, which the blend below drops.
            const __m256i re = _mm256_sub_epi64(_mm256_srlv_epi64(pe, se), ue);
            const __m256i ro = _mm256_sub_epi64(_mm256_srlv_epi64(po, so), uo);
            _mm256_storeu_si256(p, _mm256_blend_epi32(re, _mm256_slli_epi64(ro, 32), 0xAA));
        }
    }
}

}  // namespace

DequantRowsFn tq_mpa_dequant_rows_x86(unsigned cpu) {
    constexpr unsigned need = CPU_FLAG_AVX2 | CPU_FLAG_FMA3;
    return (cpu & need) == need ? dequant_rows_avx2 : nullptr;
}

#endif
