// Accurate integer inverse DCT after Loeffler, Ligtenberg and Moschytz: 12
// multiplications per 8-point pass, 13-bit constants, two extra fraction bits
// between the passes. Meets IEEE 1180 accuracy. Coefficients arrive in the
// libmpeg2 order, where each row holds its even coefficients first.
#include <cstdint>

#include "codec/dct_constants.h"
#include "codec/dsputil.h"

namespace {

using namespace islow_consts;

inline int64_t descale(int64_t x, int n) noexcept
{
    return (x + (int64_t{1} << (n - 1))) >> n;
}

// One 8-point inverse transform, in[k] = coefficient of frequency k; the
// result is sqrt(8) times the orthonormal one, times 2^13.
inline void idct8(const int64_t in[8], int64_t out[8]) noexcept
{
    // Even part: a rotation of (2, 6) and the sum and difference of (0, 4).
    const int64_t z1 = (in[2] + in[6]) * FIX_0_541196100;
    const int64_t t2 = z1 - in[6] * FIX_1_847759065;
    const int64_t t3 = z1 + in[2] * FIX_0_765366865;
    const int64_t t0 = (in[0] + in[4]) * (int64_t{1} << CONST_BITS);
    const int64_t t1 = (in[0] - in[4]) * (int64_t{1} << CONST_BITS);
    const int64_t e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;

    // Odd part.
    int64_t o0 = in[7], o1 = in[5], o2 = in[3], o3 = in[1];
    int64_t q1 = o0 + o3, q2 = o1 + o2, q3 = o0 + o2, q4 = o1 + o3;
    const int64_t q5 = (q3 + q4) * FIX_1_175875602;
    o0 *= FIX_0_298631336;
    o1 *= FIX_2_053119869;
    o2 *= FIX_3_072711026;
    o3 *= FIX_1_501321110;
    q1 *= -FIX_0_899976223;
    q2 *= -FIX_2_562915447;
    q3 = q3 * -FIX_1_961570560 + q5;
    q4 = q4 * -FIX_0_390180644 + q5;
    o0 += q1 + q3;
    o1 += q2 + q4;
    o2 += q2 + q3;
    o3 += q1 + q4;

    out[0] = e10 + o3;
    out[7] = e10 - o3;
    out[1] = e11 + o2;
    out[6] = e11 - o2;
    out[2] = e12 + o1;
    out[5] = e12 - o1;
    out[3] = e13 + o0;
    out[4] = e13 - o0;
}

// Position of row coefficient k in the libmpeg2 order.
constexpr int col_pos(int k)
{
    return (k >> 1) | ((k & 1) << 2);
}

// The full transform into 64 results in natural order (unclamped).
void jref(const int16_t* block, int32_t res[64]) noexcept
{
    int64_t ws[64];
    for (int r = 0; r < 8; r++) {
        int64_t in[8], out[8];
        for (int k = 0; k < 8; k++)
            in[k] = block[8 * r + col_pos(k)];
        idct8(in, out);
        for (int n = 0; n < 8; n++)
            ws[8 * r + n] = descale(out[n], CONST_BITS - PASS1_BITS);
    }
    for (int c = 0; c < 8; c++) {
        int64_t in[8], out[8];
        for (int k = 0; k < 8; k++)
            in[k] = ws[8 * k + c];
        idct8(in, out);
        for (int n = 0; n < 8; n++) {
            int64_t v = descale(out[n], CONST_BITS + PASS1_BITS + 3);
            // Only absurd coefficient blocks leave this range.
            v = v < -32768 ? -32768 : v > 32767 ? 32767 : v;
            res[8 * n + c] = static_cast<int32_t>(v);
        }
    }
}

inline uint8_t clip_u8(int32_t v) noexcept
{
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace

void tq_jref_idct(int16_t* block) noexcept
{
    int32_t res[64];
    jref(block, res);
    for (int i = 0; i < 64; i++)
        block[i] = static_cast<int16_t>(res[i]);
}

void tq_jref_idct_put(uint8_t* dst, int line_size, int16_t* block) noexcept
{
    int32_t res[64];
    jref(block, res);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            dst[static_cast<intptr_t>(y) * line_size + x] = clip_u8(res[8 * y + x]);
}

void tq_jref_idct_add(uint8_t* dst, int line_size, int16_t* block) noexcept
{
    int32_t res[64];
    jref(block, res);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            uint8_t* p = dst + static_cast<intptr_t>(y) * line_size + x;
            *p = clip_u8(*p + res[8 * y + x]);
        }
}
