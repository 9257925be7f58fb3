// codec/mpegvideo_enc_cmp.cpp: the comparisons that score a difference block by
// coding it with the encoder's own quantiser: the quantisation error (psnr), the
// bits of its coefficient codes (bit) and the rate-distortion score of both (rd).
// They need the encoder's matrices, reciprocals and code lengths, so the encoder
// installs them in its own DSP table at open; the comparison context is then the
// encoder's MpegVideoState, whose owner's private state is the MpegEncoderState.
//
// A block is coded as a non-intra block at the picture's quantiser (clamped to
// the range the reciprocals were built for): plain quantisation without noise
// reduction (whose sums belong to the coded blocks only), levels clipped to the
// stream's range, reconstruction as the decoder makes it. Everything lives on the
// caller's stack, so slice threads may compare at the same time.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/mpeg12enc_tables.h"
#include "codec/mpegvideo_enc.h"
#include "codec/mpegvideo_quant.h"

namespace {

// The non-zero coefficient codes are followed by the end-of-block code "10".
constexpr int EOB_BITS = 2;

struct BlockCost {
    int distortion;  // sum of squared reconstruction errors (when asked for)
    int bits;
};

const MpegEncoderState* encoder_of(void* ctx) noexcept {
    const auto* s = static_cast<const MpegVideoState*>(ctx);
    return static_cast<const MpegEncoderState*>(s->avctx->priv_state);
}

int picture_qscale(const MpegEncoderState* e) noexcept {
    return std::clamp(e->qscale, e->quant.qmin, QUANT_QSCALE_MAX);
}

// The 8x8 difference a - b of rows [y0, y0 + 8) at column x0; rows at or beyond h
// (a block shorter than 8 lines) count as no difference.
void difference(int16_t* d, const uint8_t* a, const uint8_t* b, int line_size, int x0, int y0,
                int h) noexcept {
    for (int y = 0; y < 8; y++) {
        if (y0 + y >= h) {
            std::memset(d + 8 * y, 0, 8 * sizeof(*d));
            continue;
        }
        const std::ptrdiff_t off = std::ptrdiff_t(y0 + y) * line_size + x0;
        for (int x = 0; x < 8; x++)
            d[8 * y + x] = int16_t(a[off + x] - b[off + x]);
    }
}

// Quantises the difference d (natural order) into levels at natural positions
// (clipped to the stream's range) and returns the last non-zero scan index, -1 if none.
int quantise(const MpegQuantiser& q, int qscale, const int16_t* d, int16_t* levels) noexcept {
    alignas(16) int16_t coef[64];
    std::memcpy(coef, d, sizeof(coef));
    q.dsp->fdct(coef);
    const int32_t* qmat = q.inter_recip[qscale];
    const int64_t bias = int64_t{q.inter_bias} << (QMAT_SHIFT - QUANT_BIAS_SHIFT);
    int last = -1;
    for (int i = 0; i < 64; i++) {
        const int j = q.inter_scan.scan[i];
        const int c = coef[j];
        const int64_t scaled = int64_t{c < 0 ? -c : c} * qmat[j];
        const int mag = int(std::clamp<int64_t>((bias + scaled) >> QMAT_SHIFT, 0, q.max_level));
        levels[j] = int16_t(c < 0 ? -mag : mag);
        if (mag)
            last = i;
    }
    return last;
}

// Bits of the run/level codes of the levels up to scan index last, and the
// end-of-block code; an empty block costs nothing, the coded block pattern leaves it
// out.
int code_bits(const MpegQuantiser& q, const int16_t* levels, int last) noexcept {
    if (last < 0)
        return 0;
    int bits = EOB_BITS;
    int run = 0;
    bool first = true;
    for (int i = 0; i <= last; i++) {
        const int level = levels[q.inter_scan.scan[i]];
        if (!level) {
            run++;
            continue;
        }
        if (level >= -64 && level < 64)
            bits += q.inter_ac_len[ac_len_index(run, level)];
        else
            bits += tq_mpeg12_escape_len(q.mpeg2, level);
        // A non-intra block's first coefficient codes run 0, level +-1 as "1s".
        if (first && run == 0 && (level == 1 || level == -1))
            bits -= 1;
        first = false;
        run = 0;
    }
    return bits;
}

// The squared error of the decoder's reconstruction of levels (natural positions)
// against the difference d.
int reconstruction_error(const MpegQuantiser& q, int qscale, const int16_t* levels,
                         const int16_t* d) noexcept {
    const DspTable& dsp = *q.dsp;
    alignas(16) int16_t block[64] = {};
    int sum = 0;
    for (int j = 0; j < 64; j++) {
        const int level = levels[j];
        if (!level)
            continue;
        const int p = dsp.idct_permutation[j];
        const int v = tq_quant_dequant_ac(std::abs(level), qscale, q.inter_matrix[p], 0, q.mpeg2);
        const int c = std::clamp(level < 0 ? -v : v, -2048, 2047);
        block[p] = int16_t(c);
        sum += c;
    }
    // MPEG-2 mismatch control: an even sum toggles the last coefficient's low bit.
    if (q.mpeg2 && !(sum & 1))
        block[dsp.idct_permutation[63]] ^= 1;
    dsp.idct(block);
    int error = 0;
    for (int i = 0; i < 64; i++) {
        const int e = block[i] - d[i];
        error += e * e;
    }
    return error;
}

template <bool Distortion, bool Bits>
BlockCost code_blocks(void* ctx, const uint8_t* a, const uint8_t* b, int line_size, int width,
                      int h) noexcept {
    const MpegEncoderState* e = encoder_of(ctx);
    const MpegQuantiser& q = e->quant;
    const int qscale = picture_qscale(e);
    BlockCost cost{0, 0};
    for (int y0 = 0; y0 < h; y0 += 8)
        for (int x0 = 0; x0 < width; x0 += 8) {
            alignas(16) int16_t d[64];
            alignas(16) int16_t levels[64];
            difference(d, a, b, line_size, x0, y0, h);
            const int last = quantise(q, qscale, d, levels);
            if (Bits)
                cost.bits += code_bits(q, levels, last);
            if (Distortion)
                cost.distortion += reconstruction_error(q, qscale, levels, d);
        }
    return cost;
}

template <int Width>
int quant_psnr(void* ctx, const uint8_t* a, const uint8_t* b, int line_size, int h) noexcept {
    return code_blocks<true, false>(ctx, a, b, line_size, Width, h).distortion;
}

template <int Width>
int bit(void* ctx, const uint8_t* a, const uint8_t* b, int line_size, int h) noexcept {
    return code_blocks<false, true>(ctx, a, b, line_size, Width, h).bits;
}

template <int Width>
int rd(void* ctx, const uint8_t* a, const uint8_t* b, int line_size, int h) noexcept {
    const BlockCost c = code_blocks<true, true>(ctx, a, b, line_size, Width, h);
    const int qscale = picture_qscale(encoder_of(ctx));
    return c.distortion + int((int64_t{c.bits} * qscale * qscale * 109 + 64) >> 7);
}

}  // namespace

void tq_enc_install_coding_cmp(DspTable* dsp) noexcept {
    dsp->quant_psnr[0] = quant_psnr<16>;
    dsp->quant_psnr[1] = quant_psnr<8>;
    dsp->bit[0] = bit<16>;
    dsp->bit[1] = bit<8>;
    dsp->rd[0] = rd<16>;
    dsp->rd[1] = rd<8>;
}
