#pragma once
// Slow, plain references for the quantiser tests: a double-precision DCT and
// inverse DCT, the decoder's dequantisation as ISO/IEC 11172-2 and 13818-2 give
// it, and a block writer that codes the levels with the standard's run-level
// codes and escapes and counts the bits.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/bitwriter.h"
#include "codec/dsputil.h"
#include "codec/mpeg12_tables.h"
#include "codec/mpegvideo_quant.h"

namespace quant_ref {

// Orthonormal 2-D DCT of an 8x8 block (natural order) and its inverse.
inline void dct(const double in[64], double out[64]) {
    for (int u = 0; u < 8; u++)
        for (int v = 0; v < 8; v++) {
            double s = 0;
            for (int x = 0; x < 8; x++)
                for (int y = 0; y < 8; y++)
                    s += in[8 * x + y] * std::cos((2 * x + 1) * u * M_PI / 16) *
                         std::cos((2 * y + 1) * v * M_PI / 16);
            const double cu = u ? 1 : std::sqrt(0.5), cv = v ? 1 : std::sqrt(0.5);
            out[8 * u + v] = s * cu * cv / 4;
        }
}

inline void idct(const double in[64], double out[64]) {
    for (int x = 0; x < 8; x++)
        for (int y = 0; y < 8; y++) {
            double s = 0;
            for (int u = 0; u < 8; u++)
                for (int v = 0; v < 8; v++) {
                    const double cu = u ? 1 : std::sqrt(0.5), cv = v ? 1 : std::sqrt(0.5);
                    s += cu * cv * in[8 * u + v] * std::cos((2 * x + 1) * u * M_PI / 16) *
                         std::cos((2 * y + 1) * v * M_PI / 16);
                }
            out[8 * x + y] = s / 4;
        }
}

// The AAN scale of coefficient (u, v) that the fast integer DCT leaves in its output.
inline double aan_scale(int pos) {
    auto a = [](int k) { return k ? std::sqrt(2.0) * std::cos(k * M_PI / 16) : 1.0; };
    return a(pos >> 3) * a(pos & 7);
}

// A quantiser built for a test: the DSP table it points at lives beside it.
struct Quantiser {
    DspTable dsp{};
    MpegQuantiser q{};
    MpegQuantThread t{};
    MpegQuantSettings set{};

    Quantiser() {
        dsputil_init(&dsp, nullptr);
        set.qmin = 1;
        set.ibias = set.pbias = QUANT_BIAS_DEFAULT;
    }
    // The transform chosen by the `dct` option value, and an IDCT permutation.
    void use_dct(int dct_algo) {
        set.dct_algo = dct_algo;
        dsp.fdct = dct_algo == 1 ? tq_fdct_ifast : dct_algo == 6 ? tq_faan_fdct : tq_jpeg_fdct_islow;
    }
    void use_permutation(int type) {
        dsp.idct_permutation_type = type;
        tq_idct_permutation(dsp.idct_permutation, type);
    }
    int init() {
        const int ret = tq_quant_init(&q, &set, &dsp);
        tq_quant_thread_init(&t, &q);
        return ret;
    }
};

// The decoder's reconstruction of a block of levels in natural order (Part of
// the standards' inverse quantisation): intra DC by its multiplier, AC by the
// matrix; MPEG-1 forces each value odd, MPEG-2 applies the mismatch control to
// the sum of the block. Matrices in natural order.
inline void dequantise(const int levels[64], double out[64], int qscale, const uint16_t* matrix,
                       int intra, int mpeg2, int dc_mult) {
    int f[64];
    int sum = 0;
    for (int i = 0; i < 64; i++) {
        const int l = levels[i];
        int v = 0;
        if (intra && i == 0) {
            v = l * dc_mult;
        } else if (l) {
            const int a = std::abs(l);
            v = intra ? (a * qscale * matrix[i] * 2) / 16 : ((2 * a + 1) * qscale * matrix[i]) / 16;
            if (!mpeg2 && !(v & 1))
                v -= 1;  // odd toward zero (for a value of 0 as the decoders do: -1)
            v = std::min(v, 2047);
            if (l < 0)
                v = -v;
        }
        f[i] = std::max(-2048, std::min(2047, v));
        sum += f[i];
    }
    if (mpeg2 && !(sum & 1))
        f[63] ^= 1;
    for (int i = 0; i < 64; i++)
        out[i] = f[i];
}

// Squared error of a reconstruction (natural-order coefficients) against the
// source samples or differences.
inline double pixel_sse(const double coefs[64], const int16_t source[64]) {
    double pix[64];
    idct(coefs, pix);
    double e = 0;
    for (int i = 0; i < 64; i++)
        e += (pix[i] - source[i]) * (pix[i] - source[i]);
    return e;
}

// Codes the AC levels of a block (natural order) along a scan as the bitstream
// writer does, from the first AC index (1 for intra, 0 otherwise), and returns
// the bits: run-level codes with their sign, escapes (6-bit code, 6-bit run,
// then 8 or 16 bits in MPEG-1, 12 bits in MPEG-2), the special first code of a
// non-intra block, and the end of block when with_eob is set.
inline int count_ac_bits(const int levels[64], const uint8_t* scan, int intra, int mpeg2,
                         int intra_vlc_format, bool with_eob) {
    const RunLevelTable& rl = (intra && intra_vlc_format) ? tq_rl_mpeg2 : tq_rl_mpeg1;
    uint8_t buf[512];
    BitWriter pb;
    init_put_bits(&pb, buf, sizeof(buf));
    int run = 0;
    bool any = false;
    for (int i = intra ? 1 : 0; i < 64; i++) {
        const int l = levels[scan[i]];
        if (!l) {
            run++;
            continue;
        }
        any = true;
        const int a = std::abs(l);
        if (!intra && i == 0 && a == 1) {
            write_bits(&pb, 2, 2 | (l < 0));  // '1s'
            continue;
        }
        int code = -1;
        for (int k = 0; k < rl.n; k++)
            if (rl.table_run[k] == run && rl.table_level[k] == a)
                code = k;
        if (code >= 0) {
            write_bits(&pb, rl.table_vlc[code][1], rl.table_vlc[code][0]);
            write_bits(&pb, 1, l < 0);
        } else {
            write_bits(&pb, rl.table_vlc[rl.n][1], rl.table_vlc[rl.n][0]);
            write_bits(&pb, 6, run);
            if (mpeg2)
                write_bits(&pb, 12, uint32_t(l) & 0xFFF);
            else if (a <= 127)
                write_bits(&pb, 8, uint32_t(l) & 0xFF);
            else
                write_bits(&pb, 16, l > 0 ? uint32_t(l) : 0x8000u | uint32_t(l + 256));
        }
        run = 0;
    }
    if (with_eob && (intra || any))
        write_bits(&pb, rl.table_vlc[rl.n + 1][1], rl.table_vlc[rl.n + 1][0]);
    return int(put_bits_count(&pb));
}

// Levels of a quantised block back in natural order (the quantisers return them
// at the IDCT's positions).
inline void natural_levels(const int16_t* block, const uint8_t* permutation, int out[64]) {
    for (int i = 0; i < 64; i++)
        out[i] = block[permutation[i]];
}

// Deterministic blocks: natural-looking texture (a gradient, an edge and
// noise), flat ones, extremes and pure noise; samples 0..255 or, for inter,
// differences -255..255.
struct BlockSource {
    uint32_t state;
    explicit BlockSource(uint32_t seed) : state(seed) {}
    uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    int range(int lo, int hi) { return lo + int(next() % uint32_t(hi - lo + 1)); }

    void make(int16_t out[64], int kind, bool inter) {
        const int lo = inter ? -255 : 0;
        for (int i = 0; i < 64; i++) {
            const int x = i & 7, y = i >> 3;
            int v;
            switch (kind % 6) {
            case 0: v = range(lo, 255); break;                                    // noise
            case 1: v = inter ? range(-8, 8) : 128 + range(-3, 3); break;        // nearly flat
            case 2: v = (x + y) * 16 + range(-10, 10) + (inter ? -112 : 0); break;  // ramp
            case 3: v = (x > 3 ? 200 : 30) + range(-6, 6) - (inter ? 115 : 0); break;  // edge
            case 4: v = ((x ^ y) & 1) ? 255 : lo; break;                          // checkerboard
            default: v = int(96 * std::sin(x * 0.9 + y * 0.4)) + (inter ? 0 : 128) + range(-20, 20);
            }
            out[i] = int16_t(std::max(lo, std::min(255, v)));
        }
    }
};

}  // namespace quant_ref
