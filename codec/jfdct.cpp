// Forward 8x8 DCTs. Every output is 8 times the orthonormal DCT coefficient
// (the scale the MPEG quantiser tables assume), except the fast integer one,
// whose outputs also carry the AAN scale factors that the quantiser divides
// out: coefficient (u, v) there is 8 * aan(u) * aan(v) times the orthonormal
// value, aan(0) = 1, aan(k) = sqrt(2) cos(k pi / 16).
#include <cmath>
#include <cstdint>

#include "codec/dct_constants.h"
#include "codec/dsputil.h"

namespace {

// ---- Accurate integer DCT (Loeffler-Ligtenberg-Moschytz flow graph)

using namespace islow_consts;

// Divides by 2^n, rounding to nearest with halves going up: descale(6, 2) is 2 and descale(-6, 2)
// is -1. n must be at least 1, or the rounding term would shift by a negative count.
inline int64_t descale(int64_t x, int n) noexcept
{
    return (x + (int64_t{1} << (n - 1))) >> n;
}

// One pass over 8 values at stride s. Even outputs get the shift `even_shift`
// (negative = left shift), odd ones and the rotated even ones `rot`.
inline void islow_pass(int64_t* d, int s, int even_shift, int rot_shift) noexcept
{
    // All eight inputs are read before any output is stored, which lets the pass work in place.
    // Sums of mirrored inputs feed the even outputs, differences the odd ones.
    const int64_t t0 = d[0] + d[7 * s], t7 = d[0] - d[7 * s];
    const int64_t t1 = d[s] + d[6 * s], t6 = d[s] - d[6 * s];
    const int64_t t2 = d[2 * s] + d[5 * s], t5 = d[2 * s] - d[5 * s];
    const int64_t t3 = d[3 * s] + d[4 * s], t4 = d[3 * s] - d[4 * s];

    const int64_t e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;
    // These two sums carry no 13-bit constant, unlike the products below, so their shift is 13
    // smaller: -2 against 11 for rows, 2 against 15 for columns.
    if (even_shift < 0) {
        d[0] = (e10 + e11) * (int64_t{1} << -even_shift);
        d[4 * s] = (e10 - e11) * (int64_t{1} << -even_shift);
    } else {
        d[0] = descale(e10 + e11, even_shift);
        d[4 * s] = descale(e10 - e11, even_shift);
    }
    // Sharing z1 cuts the rotation to three multiplications: output 2 is 1.307 e13 + 0.541 e12,
    // output 6 is 0.541 e13 - 1.307 e12.
    const int64_t z1 = (e12 + e13) * FIX_0_541196100;
    d[2 * s] = descale(z1 + e13 * FIX_0_765366865, rot_shift);
    d[6 * s] = descale(z1 - e12 * FIX_1_847759065, rot_shift);

    int64_t q1 = t4 + t7, q2 = t5 + t6, q3 = t4 + t6, q4 = t5 + t7;
    const int64_t q5 = (q3 + q4) * FIX_1_175875602;
    const int64_t o4 = t4 * FIX_0_298631336, o5 = t5 * FIX_2_053119869;
    const int64_t o6 = t6 * FIX_3_072711026, o7 = t7 * FIX_1_501321110;
    q1 *= -FIX_0_899976223;
    q2 *= -FIX_2_562915447;
    q3 = q3 * -FIX_1_961570560 + q5;
    q4 = q4 * -FIX_0_390180644 + q5;
    d[7 * s] = descale(o4 + q1 + q3, rot_shift);
    d[5 * s] = descale(o5 + q2 + q4, rot_shift);
    d[3 * s] = descale(o6 + q2 + q3, rot_shift);
    d[s] = descale(o7 + q1 + q4, rot_shift);
}

// The input range is 9-bit samples or differences; larger inputs are
// clamped so that no 32-bit intermediate can overflow.
inline int32_t in_range(int16_t v) noexcept
{
    return v < -1024 ? -1024 : v > 1023 ? 1023 : v;
}

// Saturates because a flat block of 1023 has a DC of 64 * 1023 = 65472, which a plain cast would
// wrap to -64. A flat block of 255 gives 16320 and fits.
inline int16_t out16(int32_t v) noexcept
{
    return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// ---- Fast integer DCT (Arai-Agui-Nakajima, 8-bit constants, truncating)

constexpr int32_t FAST_0_382683433 = 98;
// round(x * 256): 0.541196100 * 256 = 138.5, stored as 139.
constexpr int32_t FAST_0_541196100 = 139;
constexpr int32_t FAST_0_707106781 = 181;
constexpr int32_t FAST_1_306562965 = 334;

// The shift rounds toward minus infinity: fmul(1, 181) is 0 but fmul(-1, 181) is -1.
inline int32_t fmul(int32_t v, int32_t c) noexcept
{
    return (v * c) >> 8;
}

// Needs only five multiplications because output k is left multiplied by aan(k) instead of being
// corrected here.
inline void ifast_pass(int32_t* d, int s) noexcept
{
    const int32_t t0 = d[0] + d[7 * s], t7 = d[0] - d[7 * s];
    const int32_t t1 = d[s] + d[6 * s], t6 = d[s] - d[6 * s];
    const int32_t t2 = d[2 * s] + d[5 * s], t5 = d[2 * s] - d[5 * s];
    const int32_t t3 = d[3 * s] + d[4 * s], t4 = d[3 * s] - d[4 * s];

    int32_t e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;
    d[0] = e10 + e11;
    d[4 * s] = e10 - e11;
    const int32_t z1 = fmul(e12 + e13, FAST_0_707106781);
    d[2 * s] = e13 + z1;
    d[6 * s] = e13 - z1;

    e10 = t4 + t5;
    e11 = t5 + t6;
    e12 = t6 + t7;
    // z5 is common to both terms of a rotation, giving z2 = 0.924 e10 - 0.383 e12 and z4 = 0.383
    // e10 + 0.924 e12 with three multiplications.
    const int32_t z5 = fmul(e10 - e12, FAST_0_382683433);
    const int32_t z2 = fmul(e10, FAST_0_541196100) + z5;
    const int32_t z4 = fmul(e12, FAST_1_306562965) + z5;
    const int32_t z3 = fmul(e11, FAST_0_707106781);
    const int32_t z11 = t7 + z3, z13 = t7 - z3;
    d[5 * s] = z13 + z2;
    d[3 * s] = z13 - z2;
    d[s] = z11 + z4;
    d[7 * s] = z11 - z4;
}

// ---- Floating-point AAN DCT

inline void faan_pass(float* d, int s) noexcept
{
    // Same flow graph as ifast_pass with unrounded multipliers, so the outputs carry the same
    // aan(k) factors.
    const float t0 = d[0] + d[7 * s], t7 = d[0] - d[7 * s];
    const float t1 = d[s] + d[6 * s], t6 = d[s] - d[6 * s];
    const float t2 = d[2 * s] + d[5 * s], t5 = d[2 * s] - d[5 * s];
    const float t3 = d[3 * s] + d[4 * s], t4 = d[3 * s] - d[4 * s];

    float e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;
    d[0] = e10 + e11;
    d[4 * s] = e10 - e11;
    const float z1 = (e12 + e13) * 0.707106781f;
    d[2 * s] = e13 + z1;
    d[6 * s] = e13 - z1;

    e10 = t4 + t5;
    e11 = t5 + t6;
    e12 = t6 + t7;
    const float z5 = (e10 - e12) * 0.382683433f;
    const float z2 = 0.541196100f * e10 + z5;
    const float z4 = 1.306562965f * e12 + z5;
    const float z3 = e11 * 0.707106781f;
    const float z11 = t7 + z3, z13 = t7 - z3;
    d[5 * s] = z13 + z2;
    d[3 * s] = z13 - z2;
    d[s] = z11 + z4;
    d[7 * s] = z11 - z4;
}

// 1 / (aan(u) * aan(v)): removes the AAN output scaling.
struct FaanPostscale {
    float v[64];
    FaanPostscale() noexcept
    {
        // Computed in double and narrowed once per entry. aan[1] is 1.387, so v[9] is 1 / 1.924 =
        // 0.520.
        double aan[8];
        aan[0] = 1.0;
        for (int k = 1; k < 8; k++)
            aan[k] = std::sqrt(2.0) * std::cos(k * M_PI / 16.0);
        for (int u = 0; u < 8; u++)
            for (int w = 0; w < 8; w++)
                v[8 * u + w] = static_cast<float>(1.0 / (aan[u] * aan[w]));
    }
};

}  // namespace

void tq_jpeg_fdct_islow(int16_t* block) noexcept
{
    int64_t d[64];
    for (int i = 0; i < 64; i++)
        d[i] = in_range(block[i]);
    // A row of 100s becomes 800 * 4 = 3200 in its first column.
    for (int r = 0; r < 8; r++)
        islow_pass(d + 8 * r, 1, -PASS1_BITS, CONST_BITS - PASS1_BITS);
    // Eight such rows sum to 25600, and the shift by 2 leaves 6400, 8 times the orthonormal DC of
    // 800. The shift arguments go with the order of the passes, not with the direction.
    for (int c = 0; c < 8; c++)
        islow_pass(d + c, 8, PASS1_BITS, CONST_BITS + PASS1_BITS);
    for (int i = 0; i < 64; i++)
        block[i] = out16(static_cast<int32_t>(d[i]));
}

void tq_fdct_ifast(int16_t* block) noexcept
{
    int32_t d[64];
    for (int i = 0; i < 64; i++)
        d[i] = in_range(block[i]);
    for (int r = 0; r < 8; r++)
        ifast_pass(d + 8 * r, 1);
    for (int c = 0; c < 8; c++)
        ifast_pass(d + c, 8);
    // No fraction bits were added, so no final shift is due. Entry 9 comes out about 1.92 times
    // the value from tq_jpeg_fdct_islow.
    for (int i = 0; i < 64; i++)
        block[i] = out16(d[i]);
}

void tq_faan_fdct(int16_t* block) noexcept
{
    // Built by the first call; the language makes that initialisation thread-safe, and later calls
    // only read it.
    static const FaanPostscale post;
    float d[64];
    for (int i = 0; i < 64; i++)
        d[i] = static_cast<float>(in_range(block[i]));
    for (int r = 0; r < 8; r++)
        faan_pass(d + 8 * r, 1);
    for (int c = 0; c < 8; c++)
        faan_pass(d + c, 8);
    // Scaling comes before rounding, so each coefficient is rounded to an integer only once.
    for (int i = 0; i < 64; i++)
        block[i] = out16(static_cast<int32_t>(std::lround(d[i] * post.v[i])));
}
