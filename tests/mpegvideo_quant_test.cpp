// The plain quantiser against the rounding it stands for, computed with exact
// integer division level by level; the set-up's checks and warning; noise
// reduction; single-coefficient elimination.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/mpeg12_tables.h"
#include "tests/mpegvideo_quant_reference.h"
#include "util/cpu.h"
#include "util/error.h"
#include "util/log.h"

namespace {

using quant_ref::BlockSource;
using quant_ref::Quantiser;

// The level that rounding |c| / step + bias / 256 gives, with the step
// q * m (times the AAN scale for the fast DCT). The quantiser's reciprocals are
// truncated, so at an exact rounding boundary it may give one less:
// boundary_low tells whether the exact value lies that close above an integer.
struct ExactLevel {
    int level;
    bool boundary_low;
};

ExactLevel exact_level(int c, int qscale, int m, int bias, bool aan, int pos) {
    // The fast DCT's scale as the IJG table holds it, in 14 fraction bits.
    const double scale = aan ? std::round(16384 * quant_ref::aan_scale(pos)) / 16384 : 1.0;
    const double v = std::abs(c) / (double(qscale) * m * scale) + bias / 256.0;
    const int level = std::max(int(std::floor(v)), 0);
    const bool low = v - level < std::abs(c) / 4194304.0 + 1e-9;
    return {c < 0 ? -level : level, low};
}

struct Config {
    const char* what;
    int mpeg2, dct_algo, perm, ibias, pbias, dc;
    bool custom_matrices;
};

const Config configs[] = {
    {"mpeg1 islow", 0, 0, IDCT_PERM_NONE, QUANT_BIAS_DEFAULT, QUANT_BIAS_DEFAULT, 0, false},
    {"mpeg1 fastint libmpeg2 order", 0, 1, IDCT_PERM_LIBMPEG2, QUANT_BIAS_DEFAULT,
     QUANT_BIAS_DEFAULT, 0, false},
    {"mpeg2 faan biases", 1, 6, IDCT_PERM_NONE, 128, -64, 1, false},
    {"mpeg2 islow transposed dc 2", 1, 0, IDCT_PERM_TRANSPOSE, 40, 100, 2, true},
    {"mpeg2 fastint dc 3 custom", 1, 1, IDCT_PERM_PARTTRANS, QUANT_BIAS_DEFAULT,
     QUANT_BIAS_DEFAULT, 3, true},
};

// Small entries make large reciprocals: the products then exceed 32 bits.
void custom_matrix(uint16_t* m, int seed) {
    for (int i = 0; i < 64; i++)
        m[i] = uint16_t(1 + (i * 7 + seed) % 40);
}

TEST(MpegQuant, PlainQuantiserRoundsEachCoefficientAsTheBiasSays) {
    BlockSource src(7);
    uint16_t intra_m[64], inter_m[64];
    custom_matrix(intra_m, 3);
    custom_matrix(inter_m, 11);
    for (const Config& cfg : configs) {
        Quantiser qz;
        qz.set.mpeg2 = cfg.mpeg2;
        qz.set.ibias = cfg.ibias;
        qz.set.pbias = cfg.pbias;
        qz.set.intra_dc_precision = cfg.dc;
        if (cfg.custom_matrices) {
            qz.set.intra_matrix = intra_m;
            qz.set.inter_matrix = inter_m;
        }
        qz.use_dct(cfg.dct_algo);
        qz.use_permutation(cfg.perm);
        ASSERT_EQ(qz.init(), 0) << cfg.what;
        const int ibias = cfg.ibias == QUANT_BIAS_DEFAULT ? 96 : cfg.ibias;
        const int pbias = cfg.pbias == QUANT_BIAS_DEFAULT ? 0 : cfg.pbias;
        const int max_level = cfg.mpeg2 ? 2047 : 255;
        const bool aan = cfg.dct_algo == 1;
        int boundary_cases = 0, checked = 0;
        for (int b = 0; b < 24; b++) {
            for (int intra = 0; intra < 2; intra++) {
                int16_t pixels[64];
                src.make(pixels, b, !intra);
                alignas(16) int16_t coefs[64];
                std::memcpy(coefs, pixels, sizeof(coefs));
                qz.dsp.fdct(coefs);
                for (int qscale = 1; qscale <= 31; qscale++) {
                    alignas(16) int16_t block[64];
                    std::memcpy(block, pixels, sizeof(block));
                    int overflow = -1;
                    const int n = b % 6;
                    const int last = dct_quantize_c(&qz.t, block, n, qscale, intra, &overflow);
                    int levels[64];
                    quant_ref::natural_levels(block, qz.dsp.idct_permutation, levels);

                    int expect_last = intra ? 0 : -1, largest = 0;
                    for (int i = intra; i < 64; i++) {
                        const int pos = qz.q.intra_scan.scan[i];
                        const int m = cfg.custom_matrices ? (intra ? intra_m : inter_m)[pos]
                                      : intra ? tq_mpeg1_default_intra_matrix[pos]
                                              : 16;
                        const ExactLevel e =
                            exact_level(coefs[pos], qscale, m, intra ? ibias : pbias, aan, pos);
                        const int got = levels[pos];
                        const bool ok =
                            got == e.level ||
                            (e.boundary_low && got == e.level - (coefs[pos] < 0 ? -1 : 1));
                        ASSERT_TRUE(ok) << cfg.what << " block " << b << " intra " << intra
                                        << " q " << qscale << " scan " << i << ": got " << got
                                        << " for coefficient " << coefs[pos] << ", want "
                                        << e.level;
                        boundary_cases += got != e.level;
                        checked++;
                        if (got) {
                            expect_last = i;
                            largest = std::max(largest, std::abs(got));
                        }
                    }
                    if (intra) {
                        const int d = 64 >> cfg.dc;
                        ASSERT_EQ(levels[0], (coefs[0] + d / 2) / d) << cfg.what;
                    }
                    ASSERT_EQ(last, expect_last) << cfg.what << " block " << b << " q " << qscale;
                    ASSERT_EQ(overflow, largest > max_level) << cfg.what << " q " << qscale;
                }
            }
        }
        // The truncated reciprocals differ from exact rounding only at ties.
        EXPECT_LT(boundary_cases * 100, checked) << cfg.what;
    }
}

// An MPEG-1 intra block whose DC is 1023 at DC precision 0 codes (1023 + 32) / 64.
TEST(MpegQuant, IntraDcRoundsByItsPrecision) {
    const struct {
        int dc_sum, precision, want;
    } cases[] = {{1023, 0, 16}, {1056, 0, 17}, {1055, 0, 16}, {16320, 0, 255},
                 {1023, 1, 32}, {1023, 2, 64}, {1023, 3, 128}, {16320, 3, 2040}};
    for (const auto& c : cases) {
        Quantiser qz;
        qz.set.mpeg2 = c.precision > 0;
        qz.set.intra_dc_precision = c.precision;
        ASSERT_EQ(qz.init(), 0);
        // The sum of the samples is the accurate DCT's DC output.
        alignas(16) int16_t block[64];
        for (int i = 0; i < 64; i++)
            block[i] = int16_t(c.dc_sum / 64 + (i < c.dc_sum % 64));
        int overflow;
        dct_quantize_c(&qz.t, block, 4, 8, 1, &overflow);
        EXPECT_EQ(block[0], c.want) << c.dc_sum << " at precision " << c.precision;
    }
}

// Large reciprocals (matrix entries of 1, qscale 1, the fast DCT's scaled
// output) make coefficient x factor exceed 2^31: the levels stay exact.
TEST(MpegQuant, ProductsBeyond32BitsGiveExactLevels) {
    const struct {
        const char* what;
        int mpeg2, dct_algo, difference, want_dc_level;
        bool overflow;
    } cases[] = {
        // 64 x 31 = 1984 at a factor of 2^22: 8.3e9, far beyond 32 bits.
        {"mpeg2 islow", 1, 0, 31, 1984, false},
        {"mpeg2 islow negative", 1, 0, -31, -1984, false},
        {"mpeg1 islow", 0, 0, 31, 1984, true},
        {"mpeg2 fastint", 1, 1, 30, 1920, false},
        {"mpeg2 islow full range", 1, 0, 255, 16320, true},
    };
    uint16_t ones[64];
    std::fill(ones, ones + 64, uint16_t{1});
    for (const auto& c : cases) {
        Quantiser qz;
        qz.set.mpeg2 = c.mpeg2;
        qz.set.inter_matrix = ones;
        qz.use_dct(c.dct_algo);
        ASSERT_EQ(qz.init(), 0);
        alignas(16) int16_t block[64];
        std::fill(block, block + 64, int16_t(c.difference));
        alignas(16) int16_t coefs[64];
        std::memcpy(coefs, block, sizeof(coefs));
        qz.dsp.fdct(coefs);
        // The DC's product is one that 32-bit arithmetic gets wrong.
        ASSERT_GT(std::abs(int64_t{coefs[0]} * qz.q.inter_recip[1][0]), int64_t{INT32_MAX})
            << c.what;
        int overflow = -1;
        const int last = dct_quantize_c(&qz.t, block, 0, 1, 0, &overflow);
        EXPECT_EQ(block[0], c.want_dc_level) << c.what;
        EXPECT_EQ(last, 0) << c.what;
        EXPECT_EQ(overflow, c.overflow) << c.what;
        for (int i = 1; i < 64; i++)
            ASSERT_EQ(block[i], 0) << c.what << " at " << i;
    }
}

std::string g_log;
void capture_log(void*, int, const char* fmt, va_list vl) {
    char line[256];
    std::vsnprintf(line, sizeof(line), fmt, vl);
    g_log += line;
}

TEST(MpegQuant, SetUpWarnsWhen32BitProductsCouldOverflow) {
    uint16_t ones[64];
    std::fill(ones, ones + 64, uint16_t{1});
    const struct {
        int qmin;
        bool small_matrix;
        const char* want;
    } cases[] = {
        {2, false, ""},
        // 8191 x 2^22 needs 4 bits more than 2^31 allows: 22 - 4 = 18.
        {1, true, "Warning, QMAT_SHIFT is larger than 18, overflows possible\n"
                  "Warning, QMAT_SHIFT is larger than 18, overflows possible\n"},
        // The intra DC entry of 8 at qscale 1 is 1 bit too large.
        {1, false, "Warning, QMAT_SHIFT is larger than 21, overflows possible\n"},
    };
    for (const auto& c : cases) {
        Quantiser qz;
        qz.set.qmin = c.qmin;
        if (c.small_matrix)
            qz.set.intra_matrix = qz.set.inter_matrix = ones;
        g_log.clear();
        av_log_set_callback(capture_log);
        const int ret = qz.init();
        av_log_set_callback(av_log_default_callback);
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(g_log, c.want) << "qmin " << c.qmin;
    }
}

TEST(MpegQuant, SetUpRefusesSettingsOutOfRange) {
    uint16_t zero_entry[64], big_entry[64];
    std::fill(zero_entry, zero_entry + 64, uint16_t{16});
    std::fill(big_entry, big_entry + 64, uint16_t{16});
    zero_entry[5] = 0;
    big_entry[63] = 256;
    const struct {
        const char* what;
        int mpeg2, qmin, dc;
        const uint16_t* intra;
        const uint16_t* inter;
    } cases[] = {
        {"qmin 0", 1, 0, 0, nullptr, nullptr},
        {"qmin 32", 1, 32, 0, nullptr, nullptr},
        {"dc 4", 1, 2, 4, nullptr, nullptr},
        {"dc -1", 1, 2, -1, nullptr, nullptr},
        {"mpeg1 dc 1", 0, 2, 1, nullptr, nullptr},
        {"matrix entry 0", 1, 2, 0, zero_entry, nullptr},
        {"matrix entry 256", 1, 2, 0, nullptr, big_entry},
    };
    for (const auto& c : cases) {
        Quantiser qz;
        qz.set.mpeg2 = c.mpeg2;
        qz.set.qmin = c.qmin;
        qz.set.intra_dc_precision = c.dc;
        qz.set.intra_matrix = c.intra;
        qz.set.inter_matrix = c.inter;
        EXPECT_EQ(qz.init(), ERR_INVALID_DATA) << c.what;
    }
}

// Biases of a step or more would break the zero test: they are held below one
// step, where 255 / 256 rounds almost every non-zero coefficient up to +-1.
TEST(MpegQuant, BiasesStayBelowOneStep) {
    for (int pbias : {1 << 20, 256, -(1 << 20)}) {
        Quantiser qz;
        qz.set.mpeg2 = 1;
        qz.set.pbias = pbias;
        ASSERT_EQ(qz.init(), 0);
        const int held = pbias > 0 ? 255 : -255;
        BlockSource src(5);
        alignas(16) int16_t block[64], coefs[64];
        src.make(block, 0, true);
        std::memcpy(coefs, block, sizeof(block));
        qz.dsp.fdct(coefs);
        int overflow;
        dct_quantize_c(&qz.t, block, 0, 2, 0, &overflow);
        for (int i = 0; i < 64; i++) {
            const ExactLevel e = exact_level(coefs[i], 2, 16, held, false, i);
            ASSERT_TRUE(block[i] == e.level ||
                        (e.boundary_low && block[i] == e.level - (coefs[i] < 0 ? -1 : 1)))
                << "pbias " << pbias << " position " << i << ": " << block[i] << " for "
                << coefs[i];
        }
    }
}

// ---- noise reduction

TEST(MpegQuant, NoiseReductionShrinksTowardZeroAndSumsMagnitudes) {
    Quantiser qz;
    qz.set.nr = 200;
    ASSERT_EQ(qz.init(), 0);
    for (int i = 0; i < 64; i++) {
        qz.q.nr_offset[0][i] = uint16_t(i * 3);
        qz.q.nr_offset[1][i] = uint16_t(100 - i);
    }
    BlockSource src(3);
    int64_t want_sum[2][64] = {};
    for (int b = 0; b < 40; b++) {
        const int intra = b & 1;
        alignas(16) int16_t block[64], before[64];
        for (int i = 0; i < 64; i++)
            before[i] = block[i] = int16_t(src.range(-300, 300));
        denoise_dct_c(&qz.t, block, intra);
        for (int i = 0; i < 64; i++) {
            const int off = qz.q.nr_offset[intra ? 0 : 1][i];
            const int mag = std::max(std::abs(before[i]) - off, 0);
            ASSERT_EQ(std::abs(block[i]), mag) << "position " << i;
            ASSERT_TRUE(block[i] == 0 || (block[i] > 0) == (before[i] > 0)) << "sign flipped";
            want_sum[intra ? 0 : 1][i] += std::abs(before[i]);
        }
    }
    EXPECT_EQ(qz.t.nr_count[0], 20);
    EXPECT_EQ(qz.t.nr_count[1], 20);
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < 64; i++)
            ASSERT_EQ(qz.t.nr_error_sum[k][i], want_sum[k][i]);

    // After the picture the sums move to the encoder, and the offsets follow:
    // nr x count / mean magnitude, rounded.
    tq_quant_merge_thread(&qz.q, &qz.t);
    EXPECT_EQ(qz.t.nr_count[1], 0);
    EXPECT_EQ(qz.t.nr_error_sum[1][7], 0);
    tq_quant_update_noise_offsets(&qz.q);
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < 64; i++) {
            const int64_t s = want_sum[k][i];
            EXPECT_EQ(qz.q.nr_offset[k][i], (200 * 20 + s / 2) / (s + 1));
        }
}

TEST(MpegQuant, NoiseReductionAgesItsSumsPast65536Blocks) {
    Quantiser qz;
    qz.set.nr = 1000;
    ASSERT_EQ(qz.init(), 0);
    qz.q.nr_count[1] = 65537;
    qz.q.nr_error_sum[1][3] = 1000001;
    qz.q.nr_count[0] = 65536;  // not past yet
    qz.q.nr_error_sum[0][3] = 999;
    tq_quant_update_noise_offsets(&qz.q);
    EXPECT_EQ(qz.q.nr_count[1], 32768);
    EXPECT_EQ(qz.q.nr_error_sum[1][3], 500000);
    EXPECT_EQ(qz.q.nr_offset[1][3], (1000LL * 32768 + 250000) / 500001);
    EXPECT_EQ(qz.q.nr_count[0], 65536);
    // Offsets are 16-bit: a position that never saw a coefficient gets the largest.
    EXPECT_EQ(qz.q.nr_offset[0][0], 65535);
}

// With noise reduction the quantiser codes no level larger than without it.
TEST(MpegQuant, QuantiserAppliesNoiseReduction) {
    Quantiser plain, reduced;
    reduced.set.nr = 500;
    ASSERT_EQ(plain.init(), 0);
    ASSERT_EQ(reduced.init(), 0);
    std::fill(&reduced.q.nr_offset[1][0], &reduced.q.nr_offset[1][0] + 64, uint16_t{40});
    BlockSource src(9);
    int smaller = 0;
    for (int b = 0; b < 30; b++) {
        alignas(16) int16_t a[64], r[64];
        src.make(a, b, true);
        std::memcpy(r, a, sizeof(a));
        int o1, o2;
        dct_quantize_c(&plain.t, a, 0, 2, 0, &o1);
        dct_quantize_c(&reduced.t, r, 0, 2, 0, &o2);
        for (int i = 0; i < 64; i++) {
            ASSERT_LE(std::abs(r[i]), std::abs(a[i]));
            ASSERT_TRUE(r[i] == 0 || (r[i] > 0) == (a[i] > 0));
            smaller += std::abs(r[i]) < std::abs(a[i]);
        }
    }
    EXPECT_GT(smaller, 0);
    EXPECT_EQ(reduced.t.nr_count[1], 30);
}

// ---- single-coefficient elimination

TEST(MpegQuant, EliminationFollowsItsTable) {
    Quantiser qz;
    qz.use_permutation(IDCT_PERM_LIBMPEG2);
    ASSERT_EQ(qz.init(), 0);
    const uint8_t* scan = qz.q.inter_scan.permutated;
    struct Level {
        int index, level;
    };
    const struct {
        const char* what;
        std::vector<Level> levels;
        int last, threshold, want_last;
        bool cleared, dc_kept;
    } cases[] = {
        // A +-1 at index 0 is passed over with a positive threshold: score 1 < 3.
        {"lelim 3", {{0, 1}, {6, -1}}, 6, 3, 0, true, true},
        // Counted with a negative one: 3 + 1 = 4, not below 3.
        {"lelim -3", {{0, 1}, {6, -1}}, 6, -3, 6, false, true},
        {"lelim -5 clears index 0", {{0, 1}, {6, -1}}, 6, -5, -1, true, false},
        {"a level of 2 keeps the block", {{3, 2}, {40, 1}}, 40, 9, 40, false, false},
        {"close ones add up: 2 + 3 + 3", {{1, 1}, {2, 1}, {3, -1}}, 3, 8, 3, false, false},
        {"runs from 24 cost nothing", {{30, 1}, {60, 1}}, 60, 1, -1, true, false},
        {"a run of 23 costs 1", {{23, 1}}, 23, 1, 23, false, false},
        {"off", {{9, 1}}, 9, 0, 9, false, false},
        {"nothing to clear past index 0", {{0, 1}}, 0, 4, 0, false, true},
    };
    for (const auto& c : cases) {
        int16_t block[64] = {};
        for (const Level& l : c.levels)
            block[scan[l.index]] = int16_t(l.level);
        int16_t before[64];
        std::memcpy(before, block, sizeof(block));
        const int last = tq_dct_single_coeff_elimination(&qz.q, block, c.last, c.threshold);
        EXPECT_EQ(last, c.want_last) << c.what;
        for (const Level& l : c.levels) {
            const bool gone = block[scan[l.index]] == 0;
            const bool expect_gone = c.cleared && !(l.index == 0 && c.dc_kept);
            EXPECT_EQ(gone, expect_gone) << c.what << " index " << l.index;
        }
        if (!c.cleared) {
            EXPECT_EQ(std::memcmp(block, before, sizeof(block)), 0) << c.what;
        }
    }
}

}  // namespace

// The reconstruction the encoder models is the decoder's: MPEG-1 forces levels odd,
// but a product of zero (matrix entries below 8 at small quantisers) stays zero, in
// the model and in the encoder's dequantisers alike.
TEST(MpegQuant, Mpeg1ReconstructionKeepsZeroProductsAtZero) {
    struct Case {
        int alevel, qscale, m, intra, mpeg2, expected;
    } cases[] = {
        {1, 1, 4, 1, 0, 0},   // (1 * 1 * 4) >> 3 = 0
        {1, 1, 5, 0, 0, 0},   // (3 * 1 * 5) >> 4 = 0
        {1, 1, 8, 1, 0, 1},   // 1 is odd already
        {1, 2, 8, 1, 0, 1},   // 2 becomes 1
        {1, 1, 4, 1, 1, 0},   // MPEG-2 leaves it alone
        {3, 2, 16, 0, 0, 13}, // (7 * 2 * 16) >> 4 = 14, forced odd
    };
    for (const Case& c : cases)
        EXPECT_EQ(tq_quant_dequant_ac(c.alevel, c.qscale, c.m, c.intra, c.mpeg2), c.expected)
            << c.alevel << " " << c.qscale << " " << c.m << " " << c.intra << " " << c.mpeg2;
}

namespace {

// A transform that leaves the block as it is, so that the quantisers see chosen
// coefficients: every 16-bit value, -32768 included.
void no_transform(int16_t*) noexcept {}

void quiet_log(void*, int, const char*, va_list) {}

}  // namespace

// The processor-specific plain quantisers give dct_quantize_c's levels, last index and
// overflow flag: both level ranges, intra and inter, every qscale, the default matrices
// and small custom entries (products far beyond 32 bits), biases of either sign up to a
// step, each DC precision, IDCT orders, noise reduction; on transformed samples and
// differences and on raw coefficients.
TEST(MpegQuant, ProcessorQuantisersEqualThePortableOne) {
#if defined(__i386__) || defined(__x86_64__)
    struct Level {
        const char* name;
        unsigned need;
    } levels[] = {{"sse2", CPU_FLAG_SSE2}, {"avx2", CPU_FLAG_AVX2}};
    uint16_t small_m[64], mixed_m[64];
    for (int i = 0; i < 64; i++) {
        small_m[i] = uint16_t(1 + i % 3);
        mixed_m[i] = uint16_t(i % 5 == 0 ? 1 : 8 + (i * 37) % 248);
    }
    struct Case {
        const char* what;
        int mpeg2, dct_algo, perm, ibias, pbias, dc, nr;
        const uint16_t* intra_m;
        const uint16_t* inter_m;
    } cases[] = {
        {"mpeg1 defaults", 0, 0, IDCT_PERM_NONE, QUANT_BIAS_DEFAULT, QUANT_BIAS_DEFAULT, 0, 0,
         nullptr, nullptr},
        {"mpeg2 small matrices", 1, 0, IDCT_PERM_NONE, QUANT_BIAS_DEFAULT, QUANT_BIAS_DEFAULT, 1,
         0, small_m, small_m},
        {"mpeg2 biases at the step", 1, 0, IDCT_PERM_LIBMPEG2, 255, -255, 3, 0, mixed_m, mixed_m},
        {"mpeg1 negative intra bias", 0, 0, IDCT_PERM_TRANSPOSE, -255, 255, 0, 0, nullptr,
         mixed_m},
        {"mpeg2 fastint", 1, 1, IDCT_PERM_PARTTRANS, 40, -100, 2, 0, mixed_m, nullptr},
        {"mpeg2 faan noise reduction", 1, 6, IDCT_PERM_NONE, QUANT_BIAS_DEFAULT, 0, 0, 300,
         nullptr, small_m},
    };
    av_log_set_callback(quiet_log);  // the small matrices' set-up warnings
    BlockSource src(31);
    uint32_t rng = 5;
    auto next = [&] { return rng = rng * 1664525u + 1013904223u; };
    for (const Level& level : levels) {
        if ((tq_cpu_flags() & level.need) != level.need) {
            std::printf("skipped %s: processor lacks it\n", level.name);
            continue;
        }
        const MpegQuantiseFn simd = tq_quant_plain_x86(level.need);
        ASSERT_NE(simd, nullptr);
        for (const Case& c : cases) {
            for (int raw = 0; raw < 2; raw++) {
                Quantiser qz;
                qz.set.mpeg2 = c.mpeg2;
                qz.set.ibias = c.ibias;
                qz.set.pbias = c.pbias;
                qz.set.intra_dc_precision = c.dc;
                qz.set.intra_matrix = c.intra_m;
                qz.set.inter_matrix = c.inter_m;
                qz.set.nr = c.nr;
                qz.use_dct(c.dct_algo);
                if (raw)
                    qz.dsp.fdct = no_transform;
                qz.use_permutation(c.perm);
                ASSERT_EQ(qz.init(), 0) << c.what;
                // Noise reduction needs offsets: those of a few blocks.
                if (c.nr) {
                    for (int b = 0; b < 8; b++) {
                        alignas(16) int16_t block[64];
                        src.make(block, b, b & 1);
                        int overflow;
                        dct_quantize_c(&qz.t, block, 0, 4, b & 1, &overflow);
                    }
                    tq_quant_merge_thread(&qz.q, &qz.t);
                    tq_quant_update_noise_offsets(&qz.q);
                }
                for (int b = 0; b < 40; b++)
                    for (int intra = 0; intra < 2; intra++) {
                        alignas(16) int16_t in[64];
                        if (!raw) {
                            src.make(in, b, !intra);
                        } else {
                            // Coefficients of every size, the 16-bit extremes among them.
                            const int span = 1 << (b % 16);
                            for (int i = 0; i < 64; i++) {
                                const uint32_t r = next() >> 8;
                                in[i] = (b % 5 == 4) ? int16_t((r & 1) ? 32767 : -32768)
                                        : (r % 3 == 0)
                                            ? int16_t(int(r >> 2) % (2 * span + 1) - span)
                                            : 0;
                            }
                        }
                        for (int qscale = 1; qscale <= 31; qscale++) {
                            const int n = (b + qscale) % 6;
                            alignas(16) int16_t want[64], got[64];
                            std::memcpy(want, in, sizeof(in));
                            std::memcpy(got, in, sizeof(in));
                            int want_of = -1, got_of = -1;
                            MpegQuantThread t1 = qz.t, t2 = qz.t;
                            const int want_last =
                                dct_quantize_c(&t1, want, n, qscale, intra, &want_of);
                            const int got_last = simd(&t2, got, n, qscale, intra, &got_of);
                            SCOPED_TRACE(testing::Message()
                                         << level.name << " " << c.what << (raw ? " raw" : "")
                                         << " block " << b << " intra " << intra << " q "
                                         << qscale);
                            ASSERT_EQ(std::memcmp(want, got, sizeof(want)), 0);
                            ASSERT_EQ(want_last, got_last);
                            ASSERT_EQ(want_of, got_of);
                            ASSERT_EQ(std::memcmp(t1.nr_error_sum, t2.nr_error_sum,
                                                  sizeof(t1.nr_error_sum)),
                                      0);
                        }
                    }
            }
        }
    }
    // The set-up installs the processor's quantiser, and the portable one under a mask of 0.
    {
        Quantiser qz;
        ASSERT_EQ(qz.init(), 0);
        const MpegQuantiseFn best = tq_quant_plain_x86(tq_cpu_flags());
        EXPECT_EQ(qz.q.fast_quantise, best ? best : dct_quantize_c);
        tq_set_cpu_mask(0);
        Quantiser portable;
        ASSERT_EQ(portable.init(), 0);
        tq_set_cpu_mask(CPU_FLAG_ALL);
        EXPECT_EQ(portable.q.fast_quantise, dct_quantize_c);
        EXPECT_EQ(portable.q.quantise, dct_quantize_c);
    }
    av_log_set_callback(av_log_default_callback);
#else
    GTEST_SKIP() << "no processor-specific quantiser on this architecture";
#endif
}
