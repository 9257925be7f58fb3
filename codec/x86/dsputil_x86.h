#pragma once
// What the processor-specific parts of the video DSP table share: the per-function
// target attributes and each file's initialisation, which dsputil_init_x86 calls.
#include <cstdint>

#include "codec/dsputil.h"

#define TQ_SSE2 gnu::target("sse2")
#define TQ_SSSE3 gnu::target("ssse3")
#define TQ_AVX2 gnu::target("avx2")
#define TQ_INLINE gnu::always_inline

// Byte offset of line y.
inline intptr_t tq_line_offset(int line_size, int y)
{
    return static_cast<intptr_t>(line_size) * y;
}

// The SSE2 and AVX2 simple IDCT with its two-block forms and short cuts; only where the
// table holds the portable simple IDCT.
void tq_simple_idct_init_x86(DspTable* c, unsigned cpu) noexcept;

// The accurate integer forward DCT (tq_jpeg_fdct_islow) with SSE2 and with AVX2.
void tq_fdct_islow_sse2(int16_t* block) noexcept;
void tq_fdct_islow_avx2(int16_t* block) noexcept;

// The encoder's entries (variance sums, block fetches, comparisons, the noise-shaping
// basis operations) with SSE2, SSSE3 and AVX2.
void tq_dsputil_enc_init_x86(DspTable* c, unsigned cpu) noexcept;
