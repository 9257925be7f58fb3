// The portable entries of the video DSP table and the choice of transforms.
// These versions define the results; faster ones must match them exactly.
#include "codec/dsputil.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "codec/imgconvert.h"
#include "codec/pixfmt.h"
#include "codec/sonvid.h"
#include "util/cpu.h"
#include "util/log.h"

namespace {

// Option values of the transform choice.
constexpr int DCT_FASTINT = 1;
constexpr int DCT_FAAN = 6;
constexpr int IDCT_INT = 1;

// The argument is a full int so that callers can pass sums outside 0..255: -3 gives 0 and 300
// gives 255. Narrowing before the clamp would wrap instead.
inline uint8_t clip_u8(int v) noexcept
{
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The row number is widened before the multiplication, so the offset is formed at pointer width. A
// negative line_size walks upwards through memory, which a product taken as unsigned would break.
inline const uint8_t* row_at(const uint8_t* p, int line_size, int y) noexcept
{
    return p + static_cast<intptr_t>(y) * line_size;
}

inline uint8_t* row_at(uint8_t* p, int line_size, int y) noexcept
{
    return p + static_cast<intptr_t>(y) * line_size;
}

// ---- sample and block moves

void get_pixels_c(int16_t* block, const uint8_t* pixels, int line_size) noexcept
{
    for (int y = 0; y < 8; y++) {
        const uint8_t* p = row_at(pixels, line_size, y);
        for (int x = 0; x < 8; x++)
            block[8 * y + x] = p[x];
    }
}

// Each difference lies in -255..255, so the narrowing to 16 bits loses nothing. Both inputs share
// one stride.
void diff_pixels_c(int16_t* block, const uint8_t* s1, const uint8_t* s2, int stride) noexcept
{
    for (int y = 0; y < 8; y++) {
        const uint8_t* a = row_at(s1, stride, y);
        const uint8_t* b = row_at(s2, stride, y);
        for (int x = 0; x < 8; x++)
            block[8 * y + x] = static_cast<int16_t>(a[x] - b[x]);
    }
}

// The offset is added in int before the clamp, so -128 becomes 0, 0 becomes 128, and anything from
// 127 up becomes 255.
void put_signed_pixels_clamped_c(const int16_t* block, uint8_t* pixels, int line_size) noexcept
{
    for (int y = 0; y < 8; y++) {
        uint8_t* p = row_at(pixels, line_size, y);
        for (int x = 0; x < 8; x++)
            p[x] = clip_u8(block[8 * y + x] + 128);
    }
}

// The size is fixed at 6 * 64 * 2 = 768 bytes, so the six blocks must lie back to back; a caller
// with fewer blocks would have memory beyond them zeroed.
void clear_blocks_c(int16_t* blocks) noexcept
{
    std::memset(blocks, 0, sizeof(int16_t) * 64 * 6);
}

int pix_sum_c(const uint8_t* pix, int line_size) noexcept
{
    int s = 0;
    for (int y = 0; y < 16; y++) {
        const uint8_t* p = row_at(pix, line_size, y);
        for (int x = 0; x < 16; x++)
            s += p[x];
    }
    return s;
}

// The largest result is 256 * 255 * 255 = 16646400, well inside an int.
int pix_norm1_c(const uint8_t* pix, int line_size) noexcept
{
    int s = 0;
    for (int y = 0; y < 16; y++) {
        const uint8_t* p = row_at(pix, line_size, y);
        for (int x = 0; x < 16; x++)
            s += p[x] * p[x];
    }
    return s;
}

// ---- motion compensation

// The prediction sample at x of a row, for half-sample selector Sel.
template <int Sel, bool Rnd>
inline int interp(const uint8_t* s, int line_size, int x) noexcept
{
    // Selectors 1 and 3 read one sample to the right of x, and 2 and 3 read the line below. A
    // block of W x h therefore needs up to W + 1 readable columns and h + 1 readable lines in the
    // source.
    if constexpr (Sel == 0) {
        return s[x];
    } else if constexpr (Sel == 1) {
        // Samples 10 and 11 give (21 + 1) >> 1 = 11 with Rnd and 21 >> 1 = 10 without it.
        return (s[x] + s[x + 1] + (Rnd ? 1 : 0)) >> 1;
    } else if constexpr (Sel == 2) {
        return (s[x] + s[x + line_size] + (Rnd ? 1 : 0)) >> 1;
    } else {
        // The bias of 1 still rounds to nearest except at an exact half, which goes down: samples
        // 0, 0, 1, 1 sum to 2 and give 1 with Rnd but 0 without. A sum of 3 gives 1 either way.
        return (s[x] + s[x + 1] + s[x + line_size] + s[x + line_size + 1] + (Rnd ? 2 : 1)) >> 2;
    }
}

// Averaging into the destination always rounds up, as the bidirectional
// prediction of MPEG does; Rnd only selects the interpolation's rounding.
template <int W, int Sel, bool Rnd, bool Avg>
void pixels_op(uint8_t* dst, const uint8_t* src, int line_size, int h) noexcept
{
    for (int y = 0; y < h; y++) {
        // One stride serves both source and destination, so the two pictures must be laid out with
        // the same line size.
        const uint8_t* s = row_at(src, line_size, y);
        uint8_t* d = row_at(dst, line_size, y);
        for (int x = 0; x < W; x++) {
            const int v = interp<Sel, Rnd>(s, line_size, x);
            // With Avg the old destination sample is an input, so the destination must already
            // hold the first prediction. An old value of 10 and a new one of 11 give (10 + 11 + 1)
            // >> 1 = 11.
            d[x] = static_cast<uint8_t>(Avg ? (d[x] + v + 1) >> 1 : v);
        }
    }
}

// The first index picks the width and the second is the Sel argument of pixels_op. Both are
// template arguments, so each slot needs its own instantiation. Rnd has no effect on selector 0,
// where nothing is interpolated.
template <bool Rnd, bool Avg>
void fill_mc(OpPixelsFunc tab[2][4]) noexcept
{
    tab[0][0] = pixels_op<16, 0, Rnd, Avg>;
    tab[0][1] = pixels_op<16, 1, Rnd, Avg>;
    tab[0][2] = pixels_op<16, 2, Rnd, Avg>;
    tab[0][3] = pixels_op<16, 3, Rnd, Avg>;
    tab[1][0] = pixels_op<8, 0, Rnd, Avg>;
    tab[1][1] = pixels_op<8, 1, Rnd, Avg>;
    tab[1][2] = pixels_op<8, 2, Rnd, Avg>;
    tab[1][3] = pixels_op<8, 3, Rnd, Avg>;
}

// Rnd is fixed to true, so these calls equal two calls of the 8-wide entries in put_pixels_tab or
// avg_pixels_tab. They can't stand in for the no-rounding tables.
template <int Sel, bool Avg>
void chroma_pair_op(uint8_t* dst_cb, uint8_t* dst_cr, const uint8_t* src_cb, const uint8_t* src_cr,
                    int line_size, int h) noexcept
{
    pixels_op<8, Sel, true, Avg>(dst_cb, src_cb, line_size, h);
    pixels_op<8, Sel, true, Avg>(dst_cr, src_cr, line_size, h);
}

template <bool Avg>
void fill_chroma_pair(OpChromaPairFunc tab[4]) noexcept
{
    tab[0] = chroma_pair_op<0, Avg>;
    tab[1] = chroma_pair_op<1, Avg>;
    tab[2] = chroma_pair_op<2, Avg>;
    tab[3] = chroma_pair_op<3, Avg>;
}

// ---- comparisons

template <int W>
int sad_c(void*, const uint8_t* a, const uint8_t* b, int line_size, int h) noexcept
{
    int s = 0;
    for (int y = 0; y < h; y++) {
        const uint8_t* p = row_at(a, line_size, y);
        const uint8_t* q = row_at(b, line_size, y);
        for (int x = 0; x < W; x++)
            s += std::abs(p[x] - q[x]);
    }
    return s;
}

// SAD of a against the half-sample interpolation (rounding up) of b.
template <int W, int Sel>
int pix_abs_c(void*, const uint8_t* a, const uint8_t* b, int line_size, int h) noexcept
{
    // Only b is interpolated, so only b needs the extra column or line that interp reads. With Sel
    // 0 the result equals that of sad_c for the same width.
    int s = 0;
    for (int y = 0; y < h; y++) {
        const uint8_t* p = row_at(a, line_size, y);
        const uint8_t* q = row_at(b, line_size, y);
        for (int x = 0; x < W; x++)
            s += std::abs(p[x] - interp<Sel, true>(q, line_size, x));
    }
    return s;
}

// A squared difference is at most 65025, so a 16x16 block reaches at most 16646400 and the int sum
// can't overflow at that size.
template <int W>
int sse_c(void*, const uint8_t* a, const uint8_t* b, int line_size, int h) noexcept
{
    int s = 0;
    for (int y = 0; y < h; y++) {
        const uint8_t* p = row_at(a, line_size, y);
        const uint8_t* q = row_at(b, line_size, y);
        for (int x = 0; x < W; x++) {
            const int d = p[x] - q[x];
            s += d * d;
        }
    }
    return s;
}

// Difference of a and b at (x, y); a null b stands for zeros (the intra form
// used by the interlaced-DCT decision).
inline int diff_at(const uint8_t* a, const uint8_t* b, int line_size, int x, int y) noexcept
{
    const int v = row_at(a, line_size, y)[x];
    return b ? v - row_at(b, line_size, y)[x] : v;
}

// Measures how the difference changes from one line to the next, so a constant offset between the
// blocks costs nothing: if a is b + 10 everywhere, the score is 0. With a null b, a column of 10,
// 14, 9 adds 4 + 5 = 9.
template <int W>
int vsad_c(void*, const uint8_t* a, const uint8_t* b, int line_size, int h) noexcept
{
    int s = 0;
    for (int y = 1; y < h; y++)
        for (int x = 0; x < W; x++)
            s += std::abs(diff_at(a, b, line_size, x, y) - diff_at(a, b, line_size, x, y - 1));
    return s;
}

template <int W>
int vsse_c(void*, const uint8_t* a, const uint8_t* b, int line_size, int h) noexcept
{
    int s = 0;
    for (int y = 1; y < h; y++)
        for (int x = 0; x < W; x++) {
            // This change can reach 510 in magnitude, twice the range of a plain sample
            // difference, so its square can be 260100.
            const int d = diff_at(a, b, line_size, x, y) - diff_at(a, b, line_size, x, y - 1);
            s += d * d;
        }
    return s;
}

// Squared error plus the weighted difference in local texture (the 2x2
// second difference) of the two blocks.
template <int W>
int nsse_c(void* ctx, const uint8_t* a, const uint8_t* b, int line_size, int h) noexcept
{
    // tex is a signed total: extra texture in one part of a can cancel missing texture in another,
    // and only the final total is made absolute.
    int err = 0, tex = 0;
    for (int y = 0; y < h; y++) {
        const uint8_t* p = row_at(a, line_size, y);
        const uint8_t* q = row_at(b, line_size, y);
        for (int x = 0; x < W; x++) {
            const int d = p[x] - q[x];
            err += d * d;
        }
        // The second difference needs a right and a lower neighbour, so the last line and the last
        // column are left out. Samples 10, 20 above 30, 50 give |10 - 20 - 30 + 50| = 10, while an
        // even slope gives 0.
        if (y + 1 < h) {
            const uint8_t* p1 = p + line_size;
            const uint8_t* q1 = q + line_size;
            for (int x = 0; x + 1 < W; x++)
                tex += std::abs(p[x] - p[x + 1] - p1[x] + p1[x + 1]) -
                       std::abs(q[x] - q[x + 1] - q1[x] + q1[x + 1]);
        }
    }
    int weight = 8;
    // ctx is read as a pointer to a pointer, so passing a SonvidContext itself would misread its
    // first bytes as an address. The weight stays 8 if either pointer is null.
    if (ctx) {
        const SonvidContext* avctx = *static_cast<SonvidContext* const*>(ctx);
        if (avctx)
            weight = avctx->nssew;
    }
    // An err of 1000 with a tex of -50 and a weight of 8 gives 1000 + 400 = 1400; too much and too
    // little texture cost the same.
    return err + std::abs(tex) * weight;
}

// Unnormalised 8x8 Hadamard transform of the difference; the sum of the
// absolute results.
int hadamard8x8(const uint8_t* a, const uint8_t* b, int line_size) noexcept
{
    // The work array is int because the results outgrow the samples: each output can reach 64 *
    // 255 = 16320 in magnitude. A difference of 1 everywhere puts 64 in t[0] and zeros elsewhere,
    // so it scores 64.
    int t[64];
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            t[8 * y + x] = row_at(a, line_size, y)[x] - row_at(b, line_size, y)[x];
    for (int pass = 0; pass < 2; pass++) {
        const int step = pass ? 8 : 1;    // along rows, then along columns
        const int other = pass ? 1 : 8;
        for (int line = 0; line < 8; line++) {
            int* v = t + line * other;
            // Three rounds of sums and differences at distances 1, 2 and 4 transform one line of
            // eight in place. The outputs aren't in frequency order, which doesn't matter to a sum
            // of absolute values.
            for (int span = 1; span < 8; span <<= 1)
                for (int i = 0; i < 8; i += 2 * span)
                    for (int j = i; j < i + span; j++) {
                        // Both inputs are read before either is written, since the outputs go back
                        // into the same two places.
                        const int p = v[j * step], q = v[(j + span) * step];
                        v[j * step] = p + q;
                        v[(j + span) * step] = p - q;
                    }
        }
    }
    int s = 0;
    for (int i = 0; i < 64; i++)
        s += std::abs(t[i]);
    return s;
}

// The forward DCT of the comparisons; the table being filled is not passed
// to them, so they use the accurate integer DCT whatever the codec's choice.
void dct_of_diff(int16_t out[64], const uint8_t* a, const uint8_t* b, int line_size) noexcept
{
    // The difference is written to out and then transformed there, so out serves as both input and
    // result and needs no clearing first.
    diff_pixels_c(out, a, b, line_size);
    tq_jpeg_fdct_islow(out);
}

int dct_sad8x8(const uint8_t* a, const uint8_t* b, int line_size) noexcept
{
    // The block is aligned to 16 bytes because that is what the table's transforms and block moves
    // are promised.
    alignas(16) int16_t t[64];
    dct_of_diff(t, a, b, line_size);
    int s = 0;
    for (int i = 0; i < 64; i++)
        s += std::abs(t[i]);
    return s;
}

int dct_max8x8(const uint8_t* a, const uint8_t* b, int line_size) noexcept
{
    alignas(16) int16_t t[64];
    dct_of_diff(t, a, b, line_size);
    // Starting from 0 makes identical blocks score 0, as every coefficient is then zero.
    int m = 0;
    for (int i = 0; i < 64; i++)
        m = std::max(m, std::abs(static_cast<int>(t[i])));
    return m;
}

// An 8x8 measure applied over a W-wide block of h lines in 8x8 tiles.
template <int (*F)(const uint8_t*, const uint8_t*, int), int W, bool Max>
int tiled(void*, const uint8_t* a, const uint8_t* b, int line_size, int h) noexcept
{
    int s = 0;
    for (int y = 0; y + 8 <= h; y += 8)
        for (int x = 0; x < W; x += 8) {
            const int v = F(row_at(a, line_size, y) + x, row_at(b, line_size, y) + x, line_size);
            // Tile scores of 10, 40, 5 and 20 give 40 with Max and 75 without.
            s = Max ? std::max(s, v) : s + v;
        }
    return s;
}

// ---- quantiser noise shaping: residuals with 6 fraction bits against a
// basis with 14, weights up to 63.
constexpr int BASIS_SHIFT = 16;
constexpr int RECON_SHIFT = 6;

// Scores the residual as it would be after adding scale times the basis, without changing rem. The
// product is rounded from 16 down to 6 fraction bits by adding 512 and shifting by 10: a basis
// value of 16384 with scale 4 gives (65536 + 512) >> 10 = 64.
int try_8x8basis_c(const int16_t rem[64], const int16_t weight[64], const int16_t basis[64],
                   int scale) noexcept
{
    int64_t sum = 0;
    for (int i = 0; i < 64; i++) {
        int64_t b = rem[i] + ((int64_t{basis[i]} * scale +
                               (int64_t{1} << (BASIS_SHIFT - RECON_SHIFT - 1))) >>
                              (BASIS_SHIFT - RECON_SHIFT));
        // Drops the 6 fraction bits by rounding down, not towards zero: 63 becomes 0 but -1
        // becomes -1.
        b >>= RECON_SHIFT;
        // A weighted value of 2^19 alone takes the result past INT32_MAX, so capping it
        // there changes no result and keeps the square inside 64 bits for any scale.
        const int64_t wb = std::min<int64_t>(std::abs(weight[i] * b), int64_t{1} << 19);
        // The square is divided by 16 here and the total by 4 below. A single weighted value of
        // 100 gives 10000 >> 4 = 625, then 625 >> 2 = 156.
        sum += (wb * wb) >> 4;
    }
    sum >>= 2;
    return sum > INT32_MAX ? INT32_MAX : static_cast<int>(sum);
}

// The scaling and rounding must stay the same as in try_8x8basis_c, or the score would describe a
// different residual. A negated scale doesn't always undo an addition: a basis value of 512 adds 1
// with scale 1 but 0 with scale -1.
void add_8x8basis_c(int16_t rem[64], const int16_t basis[64], int scale) noexcept
{
    for (int i = 0; i < 64; i++) {
        const int64_t v = rem[i] + ((int64_t{basis[i]} * scale +
                                     (int64_t{1} << (BASIS_SHIFT - RECON_SHIFT - 1))) >>
                                    (BASIS_SHIFT - RECON_SHIFT));
        // Saturates instead of wrapping, so a residual of 32760 plus 64 stays at 32767 and doesn't
        // turn negative.
        rem[i] = static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
    }
}

// ---- reduced-resolution IDCTs (lowres 1..3): the N x N low frequencies
// give an N x N picture. Per dimension x[n] = 1/2 sum c(k) X[k]
// cos((2n + 1) k pi / 2N), c(0) = sqrt(1/2), so a DC of 8 is 1 at every size.
template <int N>
struct LowresBasis {
    int32_t m[N][N];  // [n][k], 2^12 fraction bits
    LowresBasis() noexcept
    {
        for (int n = 0; n < N; n++)
            for (int k = 0; k < N; k++) {
                const double c = k ? 1.0 : std::sqrt(0.5);
                // For N = 1 the only entry is 4096 * 0.5 * 0.7071, rounded to 1448. Two passes
                // over a DC of 8 give 1448 * 1448 * 8 = 16773632, which the final rounding shift
                // by 24 turns into 1.
                m[n][k] = static_cast<int32_t>(
                    std::lround(4096.0 * 0.5 * c * std::cos((2 * n + 1) * k * M_PI / (2 * N))));
            }
    }
};

template <int N>
void lowres_idct(const int16_t* block, int32_t out[N][N]) noexcept
{
    // Built on the first call for each N and shared by later calls; the language guarantees that
    // concurrent first calls initialise it once.
    static const LowresBasis<N> basis;
    int64_t tmp[N][N];  // rows transformed
    for (int r = 0; r < N; r++)
        for (int n = 0; n < N; n++) {
            int64_t s = 0;
            for (int k = 0; k < N; k++)
                s += int64_t{basis.m[n][k]} * block[8 * r + k];
            tmp[r][n] = s;
        }
    for (int c = 0; c < N; c++)
        for (int n = 0; n < N; n++) {
            int64_t s = 0;
            // The row results still carry 12 fraction bits, so this second product needs 64 bits.
            for (int k = 0; k < N; k++)
                s += basis.m[n][k] * tmp[k][c];
            // Each pass added 12 fraction bits, so 24 are removed at once at the end, with half a
            // unit added first. Rounding between the passes would change the results.
            s = (s + (int64_t{1} << 23)) >> 24;
            out[n][c] = static_cast<int32_t>(s < -32768 ? -32768 : s > 32767 ? 32767 : s);
        }
}

// Writes the samples back at a line length of 8, in the top left N x N corner; the rest of the
// block keeps its old coefficients.
template <int N>
void lowres_idct_inplace(int16_t* block) noexcept
{
    int32_t out[N][N];
    lowres_idct<N>(block, out);
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
            block[8 * y + x] = static_cast<int16_t>(out[y][x]);
}

template <int N>
void lowres_idct_put(uint8_t* dst, int line_size, int16_t* block) noexcept
{
    int32_t out[N][N];
    lowres_idct<N>(block, out);
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
            row_at(dst, line_size, y)[x] = clip_u8(out[y][x]);
}

// Only N x N samples of dst change. The sum is formed in int and then clamped, so 250 plus 10 is
// stored as 255.
template <int N>
void lowres_idct_add(uint8_t* dst, int line_size, int16_t* block) noexcept
{
    int32_t out[N][N];
    lowres_idct<N>(block, out);
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++) {
            uint8_t* p = row_at(dst, line_size, y) + x;
            *p = clip_u8(*p + out[y][x]);
        }
}

// Fills only the 16-wide and 8-wide slots; the three smaller ones keep the null that the reset in
// dsputil_init gave them.
void fill_cmp_sizes(MeCmpFunc* tab, MeCmpFunc f16, MeCmpFunc f8) noexcept
{
    tab[0] = f16;
    tab[1] = f8;
}

}  // namespace

void tq_put_pixels_clamped_c(const int16_t* block, uint8_t* pixels, int line_size) noexcept
{
    for (int y = 0; y < 8; y++) {
        uint8_t* p = row_at(pixels, line_size, y);
        for (int x = 0; x < 8; x++)
            p[x] = clip_u8(block[8 * y + x]);
    }
}

// Adds a decoded residual to the prediction already in pixels, so the prediction must be written
// first. The clamp comes after the sum: 5 plus -9 gives 0.
void tq_add_pixels_clamped_c(const int16_t* block, uint8_t* pixels, int line_size) noexcept
{
    for (int y = 0; y < 8; y++) {
        uint8_t* p = row_at(pixels, line_size, y);
        for (int x = 0; x < 8; x++)
            p[x] = clip_u8(p[x] + block[8 * y + x]);
    }
}

int tq_try_8x8basis_c(const int16_t rem[64], const int16_t weight[64], const int16_t basis[64],
                      int scale) noexcept
{
    return try_8x8basis_c(rem, weight, basis, scale);
}

void tq_add_8x8basis_c(int16_t rem[64], const int16_t basis[64], int scale) noexcept
{
    add_8x8basis_c(rem, basis, scale);
}

// The result is indexed by natural position, with the row in bits 3 to 5 and the column in bits 0
// to 2. Coefficients must be stored through this table before the matching IDCT runs.
void tq_idct_permutation(uint8_t permutation[64], int type) noexcept
{
    for (int i = 0; i < 64; i++) {
        int p = i;
        switch (type) {
        case IDCT_PERM_LIBMPEG2:
            // The row stays and the column bits rotate: columns 0, 2, 4, 6 move to 0, 1, 2, 3 and
            // columns 1, 3, 5, 7 to 4, 5, 6, 7. Position 10 (row 1, column 2) goes to 9.
            p = (i & 0x38) | ((i & 6) >> 1) | ((i & 1) << 2);
            break;
        case IDCT_PERM_TRANSPOSE:
            // Swaps row and column: position 10, row 1 and column 2, goes to 17, row 2 and column
            // 1.
            p = ((i & 7) << 3) | (i >> 3);
            break;
        case IDCT_PERM_PARTTRANS:
            // Bits 2 and 5 stay and the two low bits of row and column change places, which
            // transposes inside each 4x4 quarter without moving the quarters. Position 12 (row 1,
            // column 4) goes to 5.
            p = (i & 0x24) | ((i & 3) << 3) | ((i >> 3) & 3);
            break;
        case IDCT_PERM_NONE:
        // Our processor-specific simple IDCT reorders inside and takes the
        // natural order, so its permutation is the identity.
        case IDCT_PERM_SIMPLE:
            break;
        default:
            // The message is logged for the first entry only, not 64 times. The table still gets
            // the identity, since p keeps its starting value.
            if (i == 0)
                av_log(nullptr, AV_LOG_ERROR, "Internal error, IDCT permutation not set\n");
            break;
        }
        permutation[i] = static_cast<uint8_t>(p);
    }
}

// The order matters: the table is reset, the portable entries are set, the processor-specific ones
// may replace them, and the permutation is computed last. The reset also discards entries
// installed earlier, so a caller's own additions must come after this call.
void dsputil_init(DspTable* c, SonvidContext* ctx) noexcept
{
    *c = DspTable{};
    const int dct = ctx ? ctx->dct : 0;
    const int idct = ctx ? ctx->idct : 0;
    const int lowres = ctx ? ctx->lowres : 0;

    // Any value other than the two named ones selects the accurate integer DCT, including the 0
    // used for a null ctx.
    c->fdct = dct == DCT_FASTINT ? tq_fdct_ifast
              : dct == DCT_FAAN  ? tq_faan_fdct
                                 : tq_jpeg_fdct_islow;
    // A lowres of 1 to 3 takes precedence over the idct option. The transform size is 8 >> lowres,
    // so 4, 2 and 1; any other lowres value falls through to a full-size IDCT.
    if (lowres == 1) {
        c->idct = lowres_idct_inplace<4>;
        tq_set_idct_put_add<lowres_idct_put<4>, lowres_idct_add<4>>(c);
        c->idct_permutation_type = IDCT_PERM_NONE;
    } else if (lowres == 2) {
        c->idct = lowres_idct_inplace<2>;
        tq_set_idct_put_add<lowres_idct_put<2>, lowres_idct_add<2>>(c);
        c->idct_permutation_type = IDCT_PERM_NONE;
    } else if (lowres == 3) {
        c->idct = lowres_idct_inplace<1>;
        tq_set_idct_put_add<lowres_idct_put<1>, lowres_idct_add<1>>(c);
        c->idct_permutation_type = IDCT_PERM_NONE;
    } else if (idct == IDCT_INT) {
        c->idct = tq_jref_idct;
        tq_set_idct_put_add<tq_jref_idct_put, tq_jref_idct_add>(c);
        // The type must change together with the IDCT: with the natural order this transform would
        // take coefficients from the wrong columns.
        c->idct_permutation_type = IDCT_PERM_LIBMPEG2;
    } else {
        // The VP3 IDCT (12) belongs to codecs we do not have; it gets the
        // simple IDCT like every other value.
        c->idct = tq_simple_idct;
        tq_set_idct_put_add<tq_simple_idct_put, tq_simple_idct_add>(c);
        c->idct_permutation_type = IDCT_PERM_NONE;
    }

    c->idct_dc_add = tq_simple_idct_dc_add_c;
    c->idct_dc63_put = tq_simple_idct_dc63_put_c;
    c->idct_dc63_add = tq_simple_idct_dc63_add_c;

    c->get_pixels = get_pixels_c;
    c->diff_pixels = diff_pixels_c;
    c->put_pixels_clamped = tq_put_pixels_clamped_c;
    c->put_signed_pixels_clamped = put_signed_pixels_clamped_c;
    c->add_pixels_clamped = tq_add_pixels_clamped_c;
    c->clear_blocks = clear_blocks_c;
    c->pix_sum = pix_sum_c;
    c->pix_norm1 = pix_norm1_c;

    fill_mc<true, false>(c->put_pixels_tab);
    fill_mc<true, true>(c->avg_pixels_tab);
    fill_mc<false, false>(c->put_no_rnd_pixels_tab);
    // Avg rounds up even here: neighbours 10 and 11 interpolate to 10, and averaging that with an
    // old value of 11 gives 11.
    fill_mc<false, true>(c->avg_no_rnd_pixels_tab);
    fill_chroma_pair<false>(c->put_chroma_pair_tab);
    fill_chroma_pair<true>(c->avg_chroma_pair_tab);

    fill_cmp_sizes(c->sad, sad_c<16>, sad_c<8>);
    fill_cmp_sizes(c->sse, sse_c<16>, sse_c<8>);
    fill_cmp_sizes(c->hadamard8_diff, tiled<hadamard8x8, 16, false>,
                      tiled<hadamard8x8, 8, false>);
    fill_cmp_sizes(c->dct_sad, tiled<dct_sad8x8, 16, false>, tiled<dct_sad8x8, 8, false>);
    // The last argument makes a 16-wide block score the largest coefficient of all its tiles,
    // where dct_sad adds the tiles up.
    fill_cmp_sizes(c->dct_max, tiled<dct_max8x8, 16, true>, tiled<dct_max8x8, 8, true>);
    fill_cmp_sizes(c->vsad, vsad_c<16>, vsad_c<8>);
    fill_cmp_sizes(c->vsse, vsse_c<16>, vsse_c<8>);
    fill_cmp_sizes(c->nsse, nsse_c<16>, nsse_c<8>);
    tq_dsputil_init_transform_cmp(c);

    c->pix_abs[0][0] = pix_abs_c<16, 0>;
    c->pix_abs[0][1] = pix_abs_c<16, 1>;
    c->pix_abs[0][2] = pix_abs_c<16, 2>;
    c->pix_abs[0][3] = pix_abs_c<16, 3>;
    c->pix_abs[1][0] = pix_abs_c<8, 0>;
    c->pix_abs[1][1] = pix_abs_c<8, 1>;
    c->pix_abs[1][2] = pix_abs_c<8, 2>;
    c->pix_abs[1][3] = pix_abs_c<8, 3>;

    c->try_8x8basis = try_8x8basis_c;
    c->add_8x8basis = add_8x8basis_c;

    c->shrink[0] = tq_img_copy_plane;
    // For these shrinks width and height count destination samples: tq_shrink22 asked for 8x8
    // reads 16x16 from the source, and tq_shrink88 reads 64x64.
    c->shrink[1] = tq_shrink22;
    c->shrink[2] = tq_shrink44;
    c->shrink[3] = tq_shrink88;

#if defined(__i386__) || defined(__x86_64__)
    // Runs after every portable entry is set, so that its replacements aren't overwritten and
    // entries it leaves alone still work.
    dsputil_init_x86(c, ctx);
#endif

    // Must follow the processor-specific step, which may install another IDCT with another
    // permutation type; a table computed earlier would then not match the transform in use.
    tq_idct_permutation(c->idct_permutation, c->idct_permutation_type);

    char names[64];
    av_log(ctx, AV_LOG_DEBUG, "video DSP table for cpu flags: %s\n",
           tq_cpu_flag_names(tq_cpu_flags(), names, sizeof(names)));
}
