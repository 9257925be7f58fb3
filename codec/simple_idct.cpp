// The simple IDCT: a separable 8x8 integer inverse DCT, rows then columns, on
// coefficients in natural order.
//
// The arithmetic is fixed so that faster versions can match it bit for bit:
// products and sums are 32-bit and wrap (which only matters for blocks far
// outside anything a valid stream produces), the row results are saturated
// to 16 bits, and a row whose AC coefficients are all zero becomes eight
// copies of its DC times 8, also saturated.
#include <cstdint>

#include "codec/dct_constants.h"
#include "codec/dsputil.h"

namespace {

using namespace simple_idct_consts;

inline int16_t sat16(int32_t v) noexcept
{
    return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// Sign-extended 32-bit pattern of a coefficient, so that products wrap
// instead of overflowing.
inline uint32_t u32(int16_t v) noexcept
{
    return static_cast<uint32_t>(static_cast<int32_t>(v));
}

inline int32_t shr(uint32_t v, int n) noexcept
{
    return static_cast<int32_t>(v) >> n;
}

// Even and odd halves of one 8-point transform of x[0], x[s], ..., x[7s];
// bias goes into the DC term.
struct Halves {
    uint32_t a[4];
    uint32_t b[4];
};

inline Halves butterflies(const int16_t* x, int s, uint32_t bias) noexcept
{
    const uint32_t x0 = u32(x[0]), x1 = u32(x[s]), x2 = u32(x[2 * s]), x3 = u32(x[3 * s]);
    const uint32_t x4 = u32(x[4 * s]), x5 = u32(x[5 * s]), x6 = u32(x[6 * s]),
                   x7 = u32(x[7 * s]);
    Halves h;
    const uint32_t dc = W4 * x0 + bias;
    h.a[0] = dc + W2 * x2 + W4 * x4 + W6 * x6;
    h.a[1] = dc + W6 * x2 - W4 * x4 - W2 * x6;
    h.a[2] = dc - W6 * x2 - W4 * x4 + W2 * x6;
    h.a[3] = dc - W2 * x2 + W4 * x4 - W6 * x6;
    h.b[0] = W1 * x1 + W3 * x3 + W5 * x5 + W7 * x7;
    h.b[1] = W3 * x1 - W7 * x3 - W1 * x5 - W5 * x7;
    h.b[2] = W5 * x1 - W1 * x3 + W7 * x5 + W3 * x7;
    h.b[3] = W7 * x1 - W5 * x3 + W3 * x5 - W1 * x7;
    return h;
}

void idct_row(int16_t* row) noexcept
{
    if ((row[1] | row[2] | row[3] | row[4] | row[5] | row[6] | row[7]) == 0) {
        const int16_t v = sat16(row[0] * 8);
        for (int i = 0; i < 8; i++)
            row[i] = v;
        return;
    }
    const Halves h = butterflies(row, 1, uint32_t{ROW_ROUND});
    for (int i = 0; i < 4; i++) {
        const int16_t lo = sat16(shr(h.a[i] + h.b[i], ROW_SHIFT));
        const int16_t hi = sat16(shr(h.a[i] - h.b[i], ROW_SHIFT));
        row[i] = lo;
        row[7 - i] = hi;
    }
}

// Column i of the row-transformed block: out[r] for the eight rows r.
inline void idct_col(const int16_t* col, int32_t out[8]) noexcept
{
    const Halves h = butterflies(col, 8, uint32_t{COL_BIAS});
    for (int i = 0; i < 4; i++) {
        out[i] = shr(h.a[i] + h.b[i], COL_SHIFT);
        out[7 - i] = shr(h.a[i] - h.b[i], COL_SHIFT);
    }
}

}  // namespace

void tq_simple_idct(int16_t* block) noexcept
{
    for (int r = 0; r < 8; r++)
        idct_row(block + 8 * r);
    for (int c = 0; c < 8; c++) {
        int32_t out[8];
        idct_col(block + c, out);
        for (int r = 0; r < 8; r++)
            block[8 * r + c] = static_cast<int16_t>(out[r]);  // |out| < 2^12
    }
}

// The column results always fit 16 bits, so put and add are the in-place
// transform followed by the clamped moves (which vectorise far better than
// clamping inside the column loop).
void tq_simple_idct_put(uint8_t* dst, int line_size, int16_t* block) noexcept
{
    tq_simple_idct(block);
    tq_put_pixels_clamped_c(block, dst, line_size);
}

void tq_simple_idct_add(uint8_t* dst, int line_size, int16_t* block) noexcept
{
    tq_simple_idct(block);
    tq_add_pixels_clamped_c(block, dst, line_size);
}

// ---- the short cuts for the DC alone and the DC with the mismatch bit

namespace {

inline uint8_t clamp_pixel(int v) noexcept
{
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

template <bool Add>
void dc63_c(uint8_t* dst, int line_size, int dc, int c63) noexcept
{
    const int a = dc63_term(dc);
    const int* k = dc63_table(c63);
    for (int y = 0; y < 8; y++) {
        uint8_t* d = dst + static_cast<intptr_t>(y) * line_size;
        for (int x = 0; x < 8; x++) {
            const int v = (a + k[8 * y + x]) >> COL_SHIFT;
            d[x] = clamp_pixel(Add ? d[x] + v : v);
        }
    }
}

}  // namespace

void tq_simple_idct_dc_add_c(uint8_t* dst, int line_size, int dc) noexcept
{
    const int v = dc_value(dc);
    for (int y = 0; y < 8; y++) {
        uint8_t* d = dst + static_cast<intptr_t>(y) * line_size;
        for (int x = 0; x < 8; x++)
            d[x] = clamp_pixel(d[x] + v);
    }
}

void tq_simple_idct_dc63_put_c(uint8_t* dst, int line_size, int dc, int c63) noexcept
{
    dc63_c<false>(dst, line_size, dc, c63);
}

void tq_simple_idct_dc63_add_c(uint8_t* dst, int line_size, int dc, int c63) noexcept
{
    dc63_c<true>(dst, line_size, dc, c63);
}
