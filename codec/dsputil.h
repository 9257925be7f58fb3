#pragma once
// The table of pixel and transform primitives shared by the block-DCT video
// codecs. Every entry has a portable version that defines its result;
// processor-specific versions (chosen once by dsputil_init from the CPU's
// features) may replace entries with faster code giving identical results.
//
// Blocks are 64 signed 16-bit coefficients or samples, 16-byte aligned.
// Pixel pointers address 8-bit samples with a line stride in bytes (which may
// be negative for field access tricks; never zero).
#include <cstdint>

struct SonvidContext;

// Motion compensation: copies (put) or averages into (avg) a block of h lines
// from src to dst, with the half-sample interpolation the table index selects.
using OpPixelsFunc = void (*)(uint8_t* dst, const uint8_t* src, int line_size, int h) noexcept;

// Both chroma blocks of a 4:2:0 macroblock in one call: the 8-wide operation
// of the same selector applied to (dst_cb, src_cb) and to (dst_cr, src_cr),
// which share the line stride.
using OpChromaPairFunc = void (*)(uint8_t* dst_cb, uint8_t* dst_cr, const uint8_t* src_cb,
                                  const uint8_t* src_cr, int line_size, int h) noexcept;

// A block comparison: a score (lower = more alike) of the w x h block at a
// against the one at b, where w is fixed by the table slot (16 or 8) and h is
// given. ctx is the owning codec state, or null (only rd-style scores and nsse
// use it; nsse reads its weight `nssew` through the state's first member,
// which must be the owning SonvidContext*, and weighs 8 when ctx is null).
// vsad and vsse also accept a null b: the vertical differences of a alone.
using MeCmpFunc = int (*)(void* ctx, const uint8_t* a, const uint8_t* b, int line_size,
                          int h) noexcept;

// Box shrink of one plane by 2^n in both directions (n = table index).
using ShrinkFunc = void (*)(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride,
                            int width, int height) noexcept;

// Coefficient permutation types of the IDCT in use.
inline constexpr int IDCT_PERM_NONE = 1;
inline constexpr int IDCT_PERM_LIBMPEG2 = 2;
inline constexpr int IDCT_PERM_SIMPLE = 3;
inline constexpr int IDCT_PERM_TRANSPOSE = 4;
inline constexpr int IDCT_PERM_PARTTRANS = 5;

// Comparison types (the low 8 bits of the cmp options); with FF_CMP_CHROMA the
// chroma planes are compared too.
inline constexpr int FF_CMP_SAD = 0;
inline constexpr int FF_CMP_SSE = 1;
inline constexpr int FF_CMP_SATD = 2;
inline constexpr int FF_CMP_DCT = 3;
inline constexpr int FF_CMP_PSNR = 4;
inline constexpr int FF_CMP_BIT = 5;
inline constexpr int FF_CMP_RD = 6;
inline constexpr int FF_CMP_ZERO = 7;
inline constexpr int FF_CMP_VSAD = 8;
inline constexpr int FF_CMP_VSSE = 9;
inline constexpr int FF_CMP_NSSE = 10;
inline constexpr int FF_CMP_W53 = 11;
inline constexpr int FF_CMP_W97 = 12;
inline constexpr int FF_CMP_DCTMAX = 13;
inline constexpr int FF_CMP_DCT264 = 14;
inline constexpr int FF_CMP_CHROMA = 256;

struct DspTable {
    // ---- transforms
    // Forward DCT in place (natural-order samples in, coefficients out).
    void (*fdct)(int16_t* block) noexcept;
    // Inverse DCT in place, coefficients in idct_permutation order.
    void (*idct)(int16_t* block) noexcept;
    // Inverse DCT of block, clamped to 0..255 and stored at dst (idct_write),
    // or added to dst with clamping (idct_add_to). block is left undefined.
    void (*idct_put)(uint8_t* dst, int line_size, int16_t* block) noexcept;
    void (*idct_add)(uint8_t* dst, int line_size, int16_t* block) noexcept;
    int idct_permutation_type;
    // idct_permutation[natural position] = position the IDCT expects it at.
    uint8_t idct_permutation[64];

    // ---- sample and block moves
    // 8x8 samples to a block (get_pixels) or the difference s1 - s2 (diff_pixels).
    void (*get_pixels)(int16_t* block, const uint8_t* pixels, int line_size) noexcept;
    void (*diff_pixels)(int16_t* block, const uint8_t* s1, const uint8_t* s2,
                        int stride) noexcept;
    // An 8x8 block to samples: clamped to 0..255 (put), offset by 128 and
    // clamped (put_signed), or added to the samples and clamped (add).
    void (*put_pixels_clamped)(const int16_t* block, uint8_t* pixels, int line_size) noexcept;
    void (*put_signed_pixels_clamped)(const int16_t* block, uint8_t* pixels,
                                      int line_size) noexcept;
    void (*add_pixels_clamped)(const int16_t* block, uint8_t* pixels, int line_size) noexcept;
    // Zeroes 6 consecutive blocks (one 4:2:0 macroblock).
    void (*clear_blocks)(int16_t* blocks) noexcept;
    // Sum of the 16x16 samples, and the sum of their squares.
    int (*pix_sum)(const uint8_t* pix, int line_size) noexcept;
    int (*pix_norm1)(const uint8_t* pix, int line_size) noexcept;

    // ---- motion compensation
    // [0] = 16 wide, [1] = 8 wide; second index = half-sample selector
    // (0 full, 1 horizontal half, 2 vertical half, 3 both), rounding up.
    OpPixelsFunc put_pixels_tab[2][4];
    OpPixelsFunc avg_pixels_tab[2][4];
    // The same interpolations rounding down (the encoder's no-rounding mode).
    OpPixelsFunc put_no_rnd_pixels_tab[2][4];
    OpPixelsFunc avg_no_rnd_pixels_tab[2][4];

    // ---- comparisons (block sizes: [0] 16x16, [1] 8x8, [2..4] smaller)
    MeCmpFunc sad[5];
    MeCmpFunc sse[5];
    MeCmpFunc hadamard8_diff[5];
    MeCmpFunc dct_sad[5];
    // Left empty here: they code the difference with a quantiser, so the video
    // encoder installs them in its own table, and they need its state as ctx.
    MeCmpFunc quant_psnr[5];
    MeCmpFunc bit[5];
    MeCmpFunc rd[5];
    MeCmpFunc vsad[5];
    MeCmpFunc vsse[5];
    MeCmpFunc nsse[5];
    MeCmpFunc w53[5];
    MeCmpFunc w97[5];
    MeCmpFunc dct_max[5];
    MeCmpFunc dct264_sad[5];
    // Half-sample SAD variants for motion search: [size][selector] as above.
    MeCmpFunc pix_abs[2][4];

    // ---- encoder helpers
    // Residual basis operations of the trellis/noise-shaping quantiser.
    int (*try_8x8basis)(const int16_t rem[64], const int16_t weight[64], const int16_t basis[64],
                        int scale) noexcept;
    void (*add_8x8basis)(int16_t rem[64], const int16_t basis[64], int scale) noexcept;

    // ---- scaling
    ShrinkFunc shrink[4];

    // ---- motion compensation of both chroma planes (rounding up; index as in
    // put_pixels_tab[1]): put_pixels_tab[1][i] and avg_pixels_tab[1][i] twice.
    OpChromaPairFunc put_chroma_pair_tab[4];
    OpChromaPairFunc avg_chroma_pair_tab[4];

    // ---- inverse DCT of two horizontally adjacent blocks (blocks 0 and 1, 2
    // and 3 of a macroblock): idct_put (idct_add) of blocks[0..63] at dst and
    // of blocks[64..127] at dst + 8. blocks is left undefined.
    void (*idct_put2)(uint8_t* dst, int line_size, int16_t* blocks) noexcept;
    void (*idct_add2)(uint8_t* dst, int line_size, int16_t* blocks) noexcept;
    // The same with the second block at dst_b (the two chroma blocks of a
    // 4:2:0 macroblock, which share the line stride).
    void (*idct_put2_apart)(uint8_t* dst_a, uint8_t* dst_b, int line_size,
                            int16_t* blocks) noexcept;
    void (*idct_add2_apart)(uint8_t* dst_a, uint8_t* dst_b, int line_size,
                            int16_t* blocks) noexcept;

    // ---- short cuts of the simple IDCT, giving what idct_add and idct_put give: a block
    // whose only coefficient is the DC dc, added to dst (idct_dc_add), and one whose only
    // coefficients are the DC and coefficient 63 = c63, +1 or -1 (the MPEG-2 mismatch
    // bit), put or added. Set whatever the IDCT; only meaningful with the simple one.
    void (*idct_dc_add)(uint8_t* dst, int line_size, int dc) noexcept;
    void (*idct_dc63_put)(uint8_t* dst, int line_size, int dc, int c63) noexcept;
    void (*idct_dc63_add)(uint8_t* dst, int line_size, int dc, int c63) noexcept;
};

// The two-block transforms made of a one-block entry called twice.
template <void (*F)(uint8_t*, int, int16_t*) noexcept>
void tq_idct_pair(uint8_t* dst, int line_size, int16_t* blocks) noexcept {
    F(dst, line_size, blocks);
    F(dst + 8, line_size, blocks + 64);
}
template <void (*F)(uint8_t*, int, int16_t*) noexcept>
void tq_idct_apart(uint8_t* dst_a, uint8_t* dst_b, int line_size, int16_t* blocks) noexcept {
    F(dst_a, line_size, blocks);
    F(dst_b, line_size, blocks + 64);
}

// Sets the one-block put and add transforms and the two-block ones made of them.
template <void (*Put)(uint8_t*, int, int16_t*) noexcept,
          void (*Add)(uint8_t*, int, int16_t*) noexcept>
void tq_set_idct_put_add(DspTable* c) noexcept {
    c->idct_put = Put;
    c->idct_add = Add;
    c->idct_put2 = tq_idct_pair<Put>;
    c->idct_add2 = tq_idct_pair<Add>;
    c->idct_put2_apart = tq_idct_apart<Put>;
    c->idct_add2_apart = tq_idct_apart<Add>;
}

// Fills every entry for the codec context's dct, idct and lowres options
// (ctx may be null: the defaults), then lets the processor-specific
// initialisation replace entries. Logs "Internal error, IDCT permutation not
// set\n" for an unknown permutation type.
void dsputil_init(DspTable* c, SonvidContext* ctx) noexcept;

// Fills the wavelet (w53, w97) and 4x4 integer-transform comparisons (16 and
// 8 wide); dsputil_init calls it with the other portable entries.
void tq_dsputil_init_transform_cmp(DspTable* c) noexcept;

// Processor-specific initialisation: replaces entries of c with faster
// versions where tq_cpu_flags() has the features. Called by dsputil_init after
// the portable entries are in place.
void dsputil_init_x86(DspTable* c, SonvidContext* ctx) noexcept;

// Fills permutation[64] for a permutation type (see IDCT_PERM_*).
void tq_idct_permutation(uint8_t permutation[64], int type) noexcept;

// ---- The portable transforms (also the references of the faster ones)
// Simple IDCT: separable 8x8 integer IDCT, rows then columns, no permutation.
void tq_simple_idct(int16_t* block) noexcept;
void tq_simple_idct_put(uint8_t* dst, int line_size, int16_t* block) noexcept;
void tq_simple_idct_add(uint8_t* dst, int line_size, int16_t* block) noexcept;
void tq_simple_idct_dc_add_c(uint8_t* dst, int line_size, int dc) noexcept;
void tq_simple_idct_dc63_put_c(uint8_t* dst, int line_size, int dc, int c63) noexcept;
void tq_simple_idct_dc63_add_c(uint8_t* dst, int line_size, int dc, int c63) noexcept;
// IJG accurate integer IDCT (libmpeg2 coefficient order) and forward DCTs.
void tq_jref_idct(int16_t* block) noexcept;
void tq_jref_idct_put(uint8_t* dst, int line_size, int16_t* block) noexcept;
void tq_jref_idct_add(uint8_t* dst, int line_size, int16_t* block) noexcept;
void tq_jpeg_fdct_islow(int16_t* block) noexcept;
void tq_fdct_ifast(int16_t* block) noexcept;
void tq_faan_fdct(int16_t* block) noexcept;

// The portable clamped moves, for the equality tests of the faster ones.
void tq_put_pixels_clamped_c(const int16_t* block, uint8_t* pixels, int line_size) noexcept;
void tq_add_pixels_clamped_c(const int16_t* block, uint8_t* pixels, int line_size) noexcept;
int tq_try_8x8basis_c(const int16_t rem[64], const int16_t weight[64], const int16_t basis[64],
                      int scale) noexcept;
void tq_add_8x8basis_c(int16_t rem[64], const int16_t basis[64], int scale) noexcept;
