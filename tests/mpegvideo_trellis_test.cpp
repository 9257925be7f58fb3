// The trellis quantiser against the plain one: on every block its
// rate-distortion cost, measured with a bit counter that writes the standard's
// codes and with the distortion of the decoder's reconstruction, is never
// higher; its blocks are legal; escapes are priced at their real length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "codec/mpeg12_tables.h"
#include "tests/mpegvideo_quant_reference.h"
#include "util/log.h"

namespace {

using quant_ref::BlockSource;
using quant_ref::Quantiser;

void silent_log(void*, int, const char*, va_list) {}

struct Config {
    const char* what;
    int mpeg2, intra_vlc_format, dct_algo, perm;
    bool custom_matrices;
};

const Config configs[] = {
    {"mpeg1", 0, 0, 0, IDCT_PERM_NONE, false},
    {"mpeg2 B.14 libmpeg2 order", 1, 0, 0, IDCT_PERM_LIBMPEG2, false},
    {"mpeg2 B.15 custom matrices", 1, 1, 0, IDCT_PERM_NONE, true},
    {"mpeg1 fastint", 0, 0, 1, IDCT_PERM_NONE, false},
    {"mpeg2 faan transposed", 1, 1, 6, IDCT_PERM_TRANSPOSE, false},
};

void custom_matrix(uint16_t* m, int seed) {
    for (int i = 0; i < 64; i++)
        m[i] = uint16_t(8 + (i * 5 + seed) % 60);
}

int lambda2_of(int qscale, double factor) {
    const int lambda = int(qscale * 118 * factor);
    return (lambda * lambda + 64) >> 7;
}

// What the measurement of one quantised block needs.
struct Measure {
    const Quantiser& qz;
    const uint16_t* intra_m;
    const uint16_t* inter_m;
    int intra, qscale, n;

    // Coefficient values of the reconstruction, in natural order.
    void recon(const int16_t* block, double out[64]) const {
        int levels[64];
        quant_ref::natural_levels(block, qz.dsp.idct_permutation, levels);
        const uint16_t* m = intra ? intra_m : inter_m;
        quant_ref::dequantise(levels, out, qscale, m, intra, qz.set.mpeg2,
                              8 >> qz.set.intra_dc_precision);
    }
    int bits(const int16_t* block) const {
        int levels[64];
        quant_ref::natural_levels(block, qz.dsp.idct_permutation, levels);
        return quant_ref::count_ac_bits(levels, qz.q.intra_scan.scan, intra, qz.set.mpeg2,
                                        qz.set.intra_vlc_format, true);
    }
};

struct Outcome {
    int last;
    int16_t block[64];
};

Outcome run(MpegQuantiseFn f, Quantiser& qz, const int16_t* pixels, int n, int qscale,
            int intra) {
    Outcome o;
    std::memcpy(o.block, pixels, sizeof(o.block));
    alignas(16) int16_t b[64];
    std::memcpy(b, pixels, sizeof(b));
    int overflow = 0;
    o.last = f(&qz.t, b, n, qscale, intra, &overflow);
    // The encoder clips the levels of a block that overflowed.
    if (overflow)
        for (int i = intra; i < 64; i++) {
            int16_t& l = b[qz.q.intra_scan.permutated[i]];
            l = int16_t(std::clamp<int>(l, qz.q.min_level, qz.q.max_level));
        }
    std::memcpy(o.block, b, sizeof(b));
    return o;
}

// Levels within the bitstream's range, the last index on the last non-zero
// level of the scan, and nothing coded beyond it.
void expect_legal(const Outcome& o, const Quantiser& qz, int intra, const char* what) {
    const uint8_t* scan = qz.q.intra_scan.permutated;
    int last = intra ? 0 : -1;
    for (int i = intra; i < 64; i++) {
        const int l = o.block[scan[i]];
        ASSERT_GE(l, qz.q.min_level) << what;
        ASSERT_LE(l, qz.q.max_level) << what;
        if (l)
            last = i;
    }
    ASSERT_EQ(o.last, last) << what;
}

TEST(MpegTrellis, NeverCostsMoreThanThePlainQuantiser) {
    av_log_set_callback(silent_log);
    uint16_t intra_m[64], inter_m[64];
    custom_matrix(intra_m, 1);
    custom_matrix(inter_m, 17);
    for (const Config& cfg : configs) {
        Quantiser qz;
        qz.set.mpeg2 = cfg.mpeg2;
        qz.set.intra_vlc_format = cfg.intra_vlc_format;
        qz.set.trellis = 1;
        if (cfg.custom_matrices) {
            qz.set.intra_matrix = intra_m;
            qz.set.inter_matrix = inter_m;
        }
        qz.use_dct(cfg.dct_algo);
        qz.use_permutation(cfg.perm);
        ASSERT_EQ(qz.init(), 0);
        ASSERT_EQ(qz.q.quantise, dct_quantize_trellis_c);
        const uint16_t* im = cfg.custom_matrices ? intra_m : tq_mpeg1_default_intra_matrix;
        const uint16_t* pm = cfg.custom_matrices ? inter_m : tq_mpeg1_default_non_intra_matrix;
        BlockSource src(11);
        double total_plain = 0, total_trellis = 0;
        int blocks = 0, better = 0, worse = 0;
        for (int b = 0; b < 36; b++) {
            for (int intra = 0; intra < 2; intra++) {
                int16_t pixels[64];
                src.make(pixels, b, !intra);
                // The exact transform, to bound the effect of the integer one's rounding.
                double px[64], exact[64];
                for (int i = 0; i < 64; i++)
                    px[i] = pixels[i];
                quant_ref::dct(px, exact);
                alignas(16) int16_t coefs[64];
                std::memcpy(coefs, pixels, sizeof(coefs));
                qz.dsp.fdct(coefs);
                for (int qscale : {1, 2, 3, 5, 8, 13, 20, 31}) {
                    for (double lf : {0.6, 1.0, 1.7}) {
                        const int n = b % 6;
                        qz.t.lambda2 = lambda2_of(qscale, lf);
                        const double lambda = qz.t.lambda2 >> 1;
                        const Measure m{qz, im, pm, intra, qscale, n};
                        const Outcome p = run(dct_quantize_c, qz, pixels, n, qscale, intra);
                        const Outcome t = run(dct_quantize_trellis_c, qz, pixels, n, qscale, intra);
                        char what[160];
                        std::snprintf(what, sizeof(what), "%s block %d intra %d q %d lambda x%.1f",
                                      cfg.what, b, intra, qscale, lf);
                        expect_legal(t, qz, intra, what);
                        if (HasFatalFailure())
                            return;
                        if (intra) {
                            ASSERT_EQ(t.block[0], p.block[0]) << what;
                        }

                        double rp[64], rt[64];
                        m.recon(p.block, rp);
                        m.recon(t.block, rt);
                        // Distortion in the transform's units (8 x the coefficients).
                        const double dp = 64 * quant_ref::pixel_sse(rp, pixels);
                        const double dt = 64 * quant_ref::pixel_sse(rt, pixels);
                        const double jp = dp + lambda * m.bits(p.block);
                        const double jt = dt + lambda * m.bits(t.block);
                        // Both quantisers see the integer transform c instead of the
                        // exact 8X: their distortions differ from what they saw by
                        // 2 <8X - c, 8 (rp - rt)>; and the MPEG-2 mismatch control
                        // moves coefficient 63 by one, which neither models.
                        double slack = 0;
                        for (int i = 0; i < 64; i++) {
                            const double c = qz.set.dct_algo == 1
                                                 ? coefs[i] / quant_ref::aan_scale(i)
                                                 : coefs[i];
                            slack += 2 * (8 * exact[i] - c) * 8 * (rp[i] - rt[i]);
                        }
                        slack = std::abs(slack);
                        if (qz.set.mpeg2)
                            slack += 16 * (std::abs(8 * exact[63] - 8 * rt[63]) +
                                           std::abs(8 * exact[63] - 8 * rp[63])) + 128;
                        EXPECT_LE(jt, jp + slack + 1e-6) << what << ": trellis " << jt
                                                          << " plain " << jp;
                        total_plain += jp;
                        total_trellis += jt;
                        blocks++;
                        better += jt < jp;
                        worse += jt > jp;
                    }
                }
            }
        }
        // Over all blocks the trellis gains clearly.
        EXPECT_LT(total_trellis, total_plain * 0.97) << cfg.what;
        EXPECT_GT(better * 4, blocks) << cfg.what;
        std::printf("%s: trellis/plain cost %.4f, better on %d of %d blocks, worse within the "
                    "transforms' rounding on %d\n",
                    cfg.what, total_trellis / total_plain, better, blocks, worse);
    }
    av_log_set_callback(av_log_default_callback);
}

void identity_fdct(int16_t*) noexcept {}

// MPEG-1 escapes cost 20 bits up to a level of 127 and 28 beyond: a
// coefficient at 127.8 steps codes 127 when 8 bits cost more than the
// distortion saved, though rounding says 128.
TEST(MpegTrellis, PricesEscapesAtTheirRealLength) {
    Quantiser qz;
    qz.set.trellis = 1;
    qz.set.qmin = 2;
    ASSERT_EQ(qz.init(), 0);
    qz.dsp.fdct = identity_fdct;  // the block holds coefficients already
    const struct {
        int lambda2, coefficient, want;
    } cases[] = {
        // Intra at qscale 2, entry 16 at position 1: a level is 32 in transform
        // units, reconstructed odd: 128 as 8 x 511 = 4088, 127 as 8 x 507 = 4056.
        // At 4090, 128 saves 1156 - 4 = 1152 of distortion and costs 8 bits more.
        {400, 4090, 127},  // 8 x 200 > 1152
        {40, 4090, 128},   // 8 x 20 < 1152
        {300, 4095, 128},  // saves 1521 - 49 = 1472 > 8 x 150
        {400, 4095, 127},
    };
    for (const auto& c : cases) {
        alignas(16) int16_t block[64] = {};
        block[0] = 1024;
        block[1] = int16_t(c.coefficient);
        qz.t.lambda2 = c.lambda2;
        int overflow;
        const int last = dct_quantize_trellis_c(&qz.t, block, 0, 2, 1, &overflow);
        EXPECT_EQ(last, 1);
        EXPECT_EQ(block[1], c.want) << "lambda2 " << c.lambda2 << " coefficient " << c.coefficient;
        EXPECT_EQ(overflow, 0);
    }
}

// Levels the bitstream cannot carry are never chosen: an MPEG-1 block whose
// coefficients round far beyond 255 gets 255.
TEST(MpegTrellis, KeepsLevelsWithinTheBitstreamRange) {
    uint16_t ones[64];
    std::fill(ones, ones + 64, uint16_t{1});
    for (int mpeg2 = 0; mpeg2 < 2; mpeg2++) {
        Quantiser qz;
        qz.set.mpeg2 = mpeg2;
        qz.set.trellis = 1;
        qz.set.inter_matrix = ones;
        av_log_set_callback(silent_log);
        ASSERT_EQ(qz.init(), 0);
        av_log_set_callback(av_log_default_callback);
        BlockSource src(2);
        for (int b = 0; b < 12; b++) {
            int16_t pixels[64];
            src.make(pixels, b, true);
            qz.t.lambda2 = lambda2_of(1, 1.0);
            const Outcome o = run(dct_quantize_trellis_c, qz, pixels, 0, 1, 0);
            expect_legal(o, qz, 0, mpeg2 ? "mpeg2" : "mpeg1");
        }
    }
}

// An inter block whose only worthwhile coefficient gains less than its code
// and the end of block stays empty.
TEST(MpegTrellis, EmptiesABlockNotWorthItsCodes) {
    Quantiser qz;
    qz.set.trellis = 1;
    ASSERT_EQ(qz.init(), 0);
    qz.dsp.fdct = identity_fdct;
    const struct {
        int index, coefficient, lambda2, want_last;
    } cases[] = {
        // A level of 1 at qscale 4 is reconstructed as (3 x 4 x 16 / 16 - 1) | 1
        // = 11, 88 in transform units: coding 100 gains 100^2 - 12^2 = 9856.
        {0, 100, 20000, -1},  // the first code '1s' and EOB: 4 x 10000 > 9856
        {0, 100, 4000, 0},    // 4 x 2000 < 9856
        {5, 100, 8000, -1},   // (5, 1) is 7 bits, with EOB 9 x 4000 > 9856
        {5, 100, 1000, 5},
        // 7 x 1250 < 9856 < 9 x 1250: the coefficient pays for its code but not
        // for the end of block as well.
        {5, 100, 2500, -1},
        {5, 100, 2000, 5},
    };
    for (const auto& c : cases) {
        alignas(16) int16_t block[64] = {};
        block[qz.q.inter_scan.scan[c.index]] = int16_t(c.coefficient);
        qz.t.lambda2 = c.lambda2;
        int overflow;
        const int last = dct_quantize_trellis_c(&qz.t, block, 0, 4, 0, &overflow);
        EXPECT_EQ(last, c.want_last) << "index " << c.index << " lambda2 " << c.lambda2;
    }
}

}  // namespace
