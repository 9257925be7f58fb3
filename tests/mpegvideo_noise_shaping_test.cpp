// Quantiser noise shaping: the visual weights against their definition, and the
// refinement lowering the weighted distortion of the decoder's reconstruction
// plus the rate of the standard's codes, which is what it optimises.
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

// Swallows every message. The refinement test installs it for its whole run and puts the default
// callback back at the end.
void silent_log(void*, int, const char*, va_list) {}

TEST(MpegNoiseShaping, VisualWeightsMeasureTheNeighbourhoodSpread) {
    // The plane is wider and taller than the block, so real samples surround the 8x8 area on every
    // side. A weight that took in a neighbour from outside the block would miss the expected
    // value.
    constexpr int STRIDE = 20;
    uint8_t plane[STRIDE * 10];
    BlockSource src(5);
    for (int round = 0; round < 4; round++) {
        // Round 0 is flat, round 1 alternates 0 and 255, and the rest are random. The stride is
        // even, so the odd indices of round 1 are whole columns and the pattern is vertical
        // stripes.
        for (int i = 0; i < STRIDE * 10; i++)
            plane[i] = uint8_t(round == 0 ? 77 : round == 1 ? ((i & 1) ? 255 : 0) : src.range(0, 255));
        const uint8_t* block = plane + STRIDE + 3;
        int16_t weight[64];
        tq_qns_visual_weights(weight, block, STRIDE);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) {
                // Over the neighbours inside the block: 36 x the integer square root of
                // n sum v^2 - (sum v)^2, divided by n.
                double s = 0, s2 = 0;
                // Ends up as 4 in a corner, 6 along an edge and 9 inside, because neighbours
                // beyond the block are skipped rather than replicated.
                int n = 0;
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++) {
                        const int xx = x + dx, yy = y + dy;
                        if (xx < 0 || yy < 0 || xx > 7 || yy > 7)
                            continue;
                        const double v = block[xx + yy * STRIDE];
                        s += v;
                        s2 += v * v;
                        n++;
                    }
                // The order of rounding matters: the root is floored, multiplied by 36, and only
                // then divided by n, truncating. The 1e-9 keeps a root that is a whole number from
                // falling just below it. In the striped round the top left corner sees two samples
                // of 255 and two of 0: 4 x 130050 - 510^2 = 260100, root 510, and 36 x 510 / 4 =
                // 4590.
                const int want = int(36 * std::floor(std::sqrt(n * s2 - s * s) + 1e-9)) / n;
                ASSERT_EQ(weight[x + 8 * y], want) << "round " << round << " at " << x << "," << y;
            }
        if (round == 0) {
            EXPECT_EQ(*std::max_element(weight, weight + 64), 0);
        }
    }
}

// The objective of the refinement measured independently: the rate of the
// block's run-level codes (the end of block, the same either way, left out) at
// lambda_q, plus the squared errors of the decoder's reconstructed samples
// weighted by the mapped visual weights w^2, in 1/64 units.
struct Objective {
    // Held by reference, like the source pointer below, so both must outlive the objective.
    const Quantiser& qz;
    int intra, qscale;
    const int16_t* orig;
    // Mapped weights, larger where the picture is flatter: a raw weight of 0 gives 15 + 6984 / 144
    // = 63, while very busy areas approach 15.
    int16_t w[64];
    double lambda_q;

    Objective(const Quantiser& q, int intra_, int qscale_, const int16_t* orig_,
              const int16_t* raw_weight, int lambda2)
        : qz(q), intra(intra_), qscale(qscale_), orig(orig_) {
        // 64 bits are needed: a flat block sums to 64 x 63^2 = 254016, and at qscale 28 lambda2 is
        // 85285, a product of about 2.2e10.
        int64_t sum = 0;
        for (int i = 0; i < 64; i++) {
            const int u = raw_weight[i] + 144;
            w[i] = int16_t(15 + (6912 + u / 2) / u);
            sum += w[i] * w[i];
        }
        // The shift drops the fraction before the conversion, so lambda_q is a whole number. For a
        // flat block at qscale 2, 254016 x 435 >> 19 gives 210.
        lambda_q = double((sum * lambda2) >> 19);
    }
    // Takes a block as the quantiser leaves it, with levels at the IDCT's positions, and brings it
    // back to natural order first, since the matrices, the inverse DCT and the plain scan all use
    // that order.
    double operator()(const int16_t* block, const uint16_t* im, const uint16_t* pm) const {
        int levels[64];
        quant_ref::natural_levels(block, qz.dsp.idct_permutation, levels);
        double coefs[64], pix[64];
        quant_ref::dequantise(levels, coefs, qscale, intra ? im : pm, intra, qz.set.mpeg2,
                              8 >> qz.set.intra_dc_precision);
        quant_ref::idct(coefs, pix);
        double d = 0;
        for (int i = 0; i < 64; i++) {
            // The decoder's samples are whole numbers.
            double r = std::round(pix[i]);
            // Only intra samples are clipped. An inter block reconstructs a difference, which may
            // rightly be negative.
            if (intra)
                r = std::clamp(r, 0.0, 255.0);
            const double e = r - orig[i];
            d += w[i] * w[i] * e * e / 64;
        }
        // The intra scan serves inter blocks too. The intra DC level is not counted, as the count
        // starts at index 1 for intra.
        const int bits = quant_ref::count_ac_bits(levels, qz.q.intra_scan.scan, intra,
                                                  qz.set.mpeg2, qz.set.intra_vlc_format, false);
        return d + lambda_q * bits;
    }
};

TEST(MpegNoiseShaping, RefinementLowersWeightedDistortionPlusRate) {
    av_log_set_callback(silent_log);
    const struct {
        const char* what;
        int mpeg2, intra_vlc_format, dc, perm;
    } configs[] = {
        {"mpeg1", 0, 0, 0, IDCT_PERM_NONE},
        {"mpeg2 B.15 dc 2 libmpeg2 order", 1, 1, 2, IDCT_PERM_LIBMPEG2},
    };
    constexpr int STRIDE = 16;
    for (const auto& cfg : configs) {
        for (int qns = 1; qns <= 3; qns++) {
            Quantiser qz;
            qz.set.mpeg2 = cfg.mpeg2;
            qz.set.intra_vlc_format = cfg.intra_vlc_format;
            qz.set.intra_dc_precision = cfg.dc;
            qz.set.qns = qns;
            qz.use_permutation(cfg.perm);
            ASSERT_EQ(qz.init(), 0);
            // Reseeded for each configuration and qns level, so all of them work on the same
            // blocks and their printed ratios can be compared.
            BlockSource src(21);
            double before_total = 0, after_total = 0;
            int changed = 0, worse = 0, blocks = 0;
            double worst = 0;
            for (int b = 0; b < 30; b++) {
                for (int intra = 0; intra < 2; intra++) {
                    // The source picture area and, for inter blocks, a prediction.
                    uint8_t picture[STRIDE * 8];
                    int16_t pixels[64], pred_diff[64];
                    src.make(pixels, b, false);
                    for (int i = 0; i < 64; i++)
                        picture[(i >> 3) * STRIDE + (i & 7)] = uint8_t(pixels[i]);
                    // The prediction is the source plus noise, clamped to a sample, so differences
                    // stay within -20..20. A sample of 250 with noise +20 is predicted as 255 and
                    // leaves -5.
                    for (int i = 0; i < 64; i++)
                        pred_diff[i] = int16_t(pixels[i] - std::clamp(pixels[i] + src.range(-20, 20), 0, 255));
                    const int16_t* orig = intra ? pixels : pred_diff;
                    int16_t raw_weight[64];
                    // The weights come from the picture itself even for inter blocks, not from the
                    // difference being coded.
                    tq_qns_visual_weights(raw_weight, picture, STRIDE);
                    for (int qscale : {2, 5, 12, 28}) {
                        const int n = b % 6;
                        const int lambda = qscale * 118;
                        // The square of lambda over 128, rounded: qscale 2 gives lambda 236 and
                        // lambda2 435. It has to be set before the refinement, and the objective
                        // below is given the same value.
                        qz.t.lambda2 = (lambda * lambda + 64) >> 7;
                        alignas(16) int16_t block[64];
                        // The quantiser transforms and quantises in place, so it works on a copy;
                        // the refinement and the objective still need the untouched source.
                        std::memcpy(block, orig, sizeof(block));
                        int overflow;
                        int last = dct_quantize_c(&qz.t, block, n, qscale, intra, &overflow);
                        ASSERT_EQ(overflow, 0);
                        int16_t before[64];
                        std::memcpy(before, block, sizeof(block));
                        last = tq_dct_quantize_refine(&qz.t, block, raw_weight, orig, n, qscale,
                                                      intra, last);
                        char what[128];
                        std::snprintf(what, sizeof(what), "%s qns %d block %d intra %d q %d",
                                      cfg.what, qns, b, intra, qscale);
                        // A legal block with its last index right.
                        const uint8_t* scan = qz.q.intra_scan.permutated;
                        // An intra block has at least its DC, so its last index never falls below
                        // 0, while an empty inter block reports -1.
                        int want_last = intra ? 0 : -1;
                        for (int i = intra; i < 64; i++) {
                            const int l = block[scan[i]];
                            ASSERT_LE(std::abs(l), qz.q.max_level) << what;
                            if (l)
                                want_last = i;
                            // qns 1 only moves levels toward 0.
                            if (qns == 1) {
                                // With the sign check below, this allows a level to shrink or
                                // vanish but not to grow or cross zero.
                                ASSERT_LE(std::abs(l), std::abs(before[scan[i]])) << what;
                                ASSERT_TRUE(l == 0 || (l > 0) == (before[scan[i]] > 0)) << what;
                            }
                        }
                        ASSERT_EQ(last, want_last) << what;

                        const Objective cost(qz, intra, qscale, orig, raw_weight, qz.t.lambda2);
                        const double jb = cost(before, tq_mpeg1_default_intra_matrix,
                                               tq_mpeg1_default_non_intra_matrix);
                        const double ja = cost(block, tq_mpeg1_default_intra_matrix,
                                               tq_mpeg1_default_non_intra_matrix);
                        // The refinement rounds each level's contribution to the
                        // samples to 1/64 before the samples are rounded, which can
                        // tip a sample's rounding the other way; it does not see the
                        // MPEG-2 mismatch control. 5% of slack for that.
                        EXPECT_LE(ja, jb * 1.05) << what << ": before " << jb << " after " << ja;
                        worst = std::max(worst, ja / jb);
                        before_total += jb;
                        after_total += ja;
                        changed += std::memcmp(before, block, sizeof(block)) != 0;
                        worse += ja > jb;
                        blocks++;
                    }
                }
            }
            // Single blocks may get slightly worse, so the gain is asked of the totals: more than
            // 1% over the 240 cases of each run.
            EXPECT_LT(after_total, before_total * 0.99) << cfg.what << " qns " << qns;
            // Guards against a refinement that hardly acts: at least 81 of the 240 blocks must
            // change.
            EXPECT_GT(changed * 3, blocks) << cfg.what << " qns " << qns;
            // At most 23 of the 240 may end up costlier, even within the 5% slack.
            EXPECT_LT(worse * 10, blocks) << cfg.what << " qns " << qns;
            std::printf("%s qns %d: objective after/before %.4f, %d of %d blocks changed, "
                        "%d worse by the model's rounding (at most x%.4f)\n",
                        cfg.what, qns, after_total / before_total, changed, blocks, worse, worst);
        }
    }
    av_log_set_callback(av_log_default_callback);
}

}  // namespace
