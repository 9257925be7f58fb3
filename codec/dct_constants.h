#pragma once
// The fixed-point constants of the integer DCTs, written once for the portable
// transforms and their processor-specific versions, which must agree bit for bit.
#include <cstdint>

// The accurate integer forward and inverse DCT (the Loeffler-Ligtenberg-Moschytz flow
// graph): round(x * 2^13) of its rotation constants, and two extra fraction bits between
// the passes.
namespace islow_consts {
inline constexpr int CONST_BITS = 13;
inline constexpr int PASS1_BITS = 2;
inline constexpr int64_t FIX_0_298631336 = 2446;
inline constexpr int64_t FIX_0_390180644 = 3196;
inline constexpr int64_t FIX_0_541196100 = 4433;
inline constexpr int64_t FIX_0_765366865 = 6270;
inline constexpr int64_t FIX_0_899976223 = 7373;
inline constexpr int64_t FIX_1_175875602 = 9633;
inline constexpr int64_t FIX_1_501321110 = 12299;
inline constexpr int64_t FIX_1_847759065 = 15137;
inline constexpr int64_t FIX_1_961570560 = 16069;
inline constexpr int64_t FIX_2_053119869 = 16819;
inline constexpr int64_t FIX_2_562915447 = 20995;
inline constexpr int64_t FIX_3_072711026 = 25172;
}  // namespace islow_consts

// The simple IDCT: round(cos(k pi / 16) * sqrt(2) * 2^14), with W4 one below 2^14; the
// row pass rounds and shifts by 11, the column pass by 20 with the bias W4 * 32 in its DC
// product.
namespace simple_idct_consts {
inline constexpr int W1 = 22725;
inline constexpr int W2 = 21407;
inline constexpr int W3 = 19266;
inline constexpr int W4 = 16383;
inline constexpr int W5 = 12873;
inline constexpr int W6 = 8867;
inline constexpr int W7 = 4520;
inline constexpr int ROW_SHIFT = 11;
inline constexpr int COL_SHIFT = 20;
inline constexpr int ROW_ROUND = 1 << (ROW_SHIFT - 1);
inline constexpr int COL_BIAS = W4 * ((1 << (COL_SHIFT - 1)) / W4);
static_assert(COL_BIAS == 524256);

// Every sample of a block whose only coefficient is the DC c.
inline constexpr int dc_value(int c) { return (W4 * 8 * c + COL_BIAS) >> COL_SHIFT; }

// A DC plus coefficient 63 = +1 (the MPEG-2 mismatch bit): the row pass turns row 7 into
// fixed small values, and the column pass then adds K[r][c] to the DC term
// a = W4 * 8 * dc + COL_BIAS before its shift. K for coefficient 63 = -1 is -K.
struct Dc63Table {
    int k[64];
    constexpr explicit Dc63Table(int sign) : k() {
        const int w[4] = {W7, -W5, W3, -W1};
        int row7[8] = {};
        for (int i = 0; i < 4; i++) {
            row7[i] = (ROW_ROUND + w[i]) >> ROW_SHIFT;
            row7[7 - i] = (ROW_ROUND - w[i]) >> ROW_SHIFT;
        }
        for (int c = 0; c < 8; c++)
            for (int i = 0; i < 4; i++) {
                k[8 * i + c] = sign * w[i] * row7[c];
                k[8 * (7 - i) + c] = -sign * w[i] * row7[c];
            }
    }
    constexpr int min() const {
        int m = 0;
        for (int v : k)
            m = v < m ? v : m;
        return m;
    }
    constexpr int max() const {
        int m = 0;
        for (int v : k)
            m = v > m ? v : m;
        return m;
    }
};
inline constexpr Dc63Table DC63_POS{1};
inline constexpr Dc63Table DC63_NEG{-1};

inline constexpr int dc63_term(int dc) { return W4 * 8 * dc + COL_BIAS; }
// When no K moves the DC term across a multiple of 2^20, every sample is dc_value(dc).
inline constexpr int DC63_MIN = DC63_POS.min();
inline constexpr int DC63_MAX = DC63_POS.max();
inline constexpr bool dc63_is_flat(int a, int c63) {
    const int frac = a & ((1 << COL_SHIFT) - 1);
    const int lo = c63 > 0 ? DC63_MIN : -DC63_MAX, hi = c63 > 0 ? DC63_MAX : -DC63_MIN;
    return frac + lo >= 0 && frac + hi < (1 << COL_SHIFT);
}
// The table of coefficient 63 = c63.
inline constexpr const int* dc63_table(int c63) { return c63 > 0 ? DC63_POS.k : DC63_NEG.k; }
}  // namespace simple_idct_consts
