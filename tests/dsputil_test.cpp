// The video DSP table: the transforms against double-precision references
// (the IEEE 1180 accuracy procedure for the inverse ones), the pixel
// operations against straightforward re-implementations, and every faster
// entry against the portable one it replaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/dsputil.h"
#include "codec/imgconvert.h"
#include "codec/pixfmt.h"
#include "codec/sonvid.h"
#include "util/cpu.h"
#include "util/log.h"

namespace {

// Shared by the callback and the tests. It is emptied when a LogCapture is constructed, not when
// one ends, so its text is only meaningful inside the scope of a live capture.
std::string g_log;
// Appends the formatted text of a message to g_log, without adding a newline or separator. Several
// messages therefore run together, and a test that compares g_log exactly also pins how many
// messages were logged.
void capture_log(void*, int level, const char* fmt, va_list vl)
{
    // Messages with a positive level are dropped, so extra chatter at those levels cannot upset an
    // exact comparison of g_log. Level 0 and negative levels are kept.
    if (level > 0)
        return;
    // A message longer than 511 characters is cut, because vsnprintf writes at most the buffer
    // size including the terminating zero. An expected text must stay below that length.
    char line[512];
    std::vsnprintf(line, sizeof(line), fmt, vl);
    g_log += line;
}
// Redirects the library's log for one scope. Captures must not be nested: the inner destructor
// installs the default callback, not the outer capture, and the inner constructor has already
// emptied g_log.
struct LogCapture {
    LogCapture()
    {
        // Emptied before the callback is installed, so that text from an earlier capture cannot be
        // taken for output of the code under test.
        g_log.clear();
        av_log_set_callback(capture_log);
    }
    ~LogCapture() { av_log_set_callback(av_log_default_callback); }
};

// Owns one codec context for the length of a test. Do not copy it: both copies would hand the same
// pointer to sonvid_free_context.
struct ContextPtr {
    SonvidContext* p = sonvid_alloc_context();
    ~ContextPtr() { sonvid_free_context(p); }
};

// The faster entries come in three levels: SSE2 alone, everything up to SSE4.2 (the SSSE3
// and SSE4.1 kernels), and everything the processor has (AVX2 where it exists).
constexpr unsigned SSE2_LEVEL = CPU_FLAG_SSE2;
// The flags are cumulative, and cpu_has asks for all five. A processor that lacks one of them
// skips this level instead of running it with part of the kernels.
constexpr unsigned SSE4_LEVEL =
    CPU_FLAG_SSE2 | CPU_FLAG_SSE3 | CPU_FLAG_SSSE3 | CPU_FLAG_SSE4_1 | CPU_FLAG_SSE4_2;
constexpr unsigned AVX2_LEVEL = CPU_FLAG_ALL;

// Builds a table as a processor with only the given features would get it. The mask is global, so
// it is set just before dsputil_init and put back to all features right after. Leaving it narrowed
// would affect whatever asks for the processor's features next. The table keeps the entries chosen
// during the call, so tables of different levels can be used side by side.
DspTable make_table(unsigned cpu_mask, SonvidContext* ctx = nullptr)
{
    DspTable t;
    tq_set_cpu_mask(cpu_mask);
    dsputil_init(&t, ctx);
    tq_set_cpu_mask(CPU_FLAG_ALL);
    return t;
}

// Shorthand for the two ends: false gives the portable table, true the one with all features
// allowed. The overloads are told apart by argument type, so a level has to be passed as unsigned;
// a plain int would convert equally well to bool and be ambiguous.
DspTable make_table(bool simd, SonvidContext* ctx = nullptr)
{
    return make_table(simd ? CPU_FLAG_ALL : 0u, ctx);
}

// Tells whether the processor can run a level. All needed bits must be present, hence the
// comparison with need rather than a test for non-zero, which a processor with SSE2 alone would
// pass for SSE4_LEVEL.
bool cpu_has(unsigned level)
{
    // AVX2_LEVEL is the mask of all features, which is an upper limit and not a requirement. Only
    // the AVX2 bit decides whether that level is worth testing.
    const unsigned need = level == AVX2_LEVEL ? CPU_FLAG_AVX2 : level;
    return (tq_cpu_flags() & need) == need;
}

// ---- double-precision references

struct CosTable {
    double c[8][8];  // c[n][k] = C(k)/2 cos((2n + 1) k pi / 16)
    CosTable()
    {
        // The factor sqrt(1/8) for k = 0 and 1/2 for the others makes the matrix orthonormal, so
        // its transpose is its inverse. In two dimensions a flat block of ones gets a DC of 64 / 8
        // = 8, the scale the DC tests below rely on.
        for (int n = 0; n < 8; n++)
            for (int k = 0; k < 8; k++)
                c[n][k] = (k ? 0.5 : std::sqrt(0.125)) * std::cos((2 * n + 1) * k * M_PI / 16);
    }
};
// The table is built on the first call and shared afterwards, so the references can ask for it
// once per block without computing 64 cosines again.
const CosTable& cos_table()
{
    static const CosTable t;
    return t;
}

// Orthonormal 2-D DCT and inverse; index 8 * row + column, u = vertical.
void ref_fdct(const double in[64], double out[64])
{
    const auto& c = cos_table().c;
    double tmp[64];
    // The transform is separable. This pass turns row i of samples into its eight horizontal
    // frequencies, kept in tmp at 8 * i + v, and the next pass runs down the columns of tmp. That
    // takes 2 * 512 multiplications instead of 4096 per block.
    for (int i = 0; i < 8; i++)
        for (int v = 0; v < 8; v++) {
            double s = 0;
            for (int j = 0; j < 8; j++)
                s += c[j][v] * in[8 * i + j];
            tmp[8 * i + v] = s;
        }
    // The vertical pass reads tmp only after all of it is written, since an output coefficient
    // depends on all eight rows.
    for (int u = 0; u < 8; u++)
        for (int v = 0; v < 8; v++) {
            double s = 0;
            for (int i = 0; i < 8; i++)
                s += c[i][u] * tmp[8 * i + v];
            out[8 * u + v] = s;
        }
}

void ref_idct(const double in[64], double out[64])
{
    const auto& c = cos_table().c;
    double tmp[64];
    // The same cosine table as in ref_fdct, but summed over the frequency index instead of the
    // sample index, which is the transposed and therefore inverse matrix. Horizontal frequencies
    // are resolved first, then vertical ones. Nothing is rounded here; the callers round where
    // integers are needed.
    for (int u = 0; u < 8; u++)
        for (int j = 0; j < 8; j++) {
            double s = 0;
            for (int v = 0; v < 8; v++)
                s += c[j][v] * in[8 * u + v];
            tmp[8 * u + j] = s;
        }
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++) {
            double s = 0;
            for (int u = 0; u < 8; u++)
                s += c[i][u] * tmp[8 * u + j];
            out[8 * i + j] = s;
        }
}

// ---- IEEE 1180-1990

// The standard's uniform generator over [-lo, hi], 32-bit arithmetic.
struct IeeeRandom {
    // The seed is fixed, so a fresh generator repeats the same sequence. Runs of ieee1180 are
    // reproducible, and different transforms are measured on identical blocks.
    uint32_t x = 1;
    int next(int lo, int hi)
    {
        // Unsigned arithmetic makes the wrap at 32 bits well defined; with a signed state the same
        // product would be an undefined overflow.
        x = x * 1103515245u + 12345u;
        // The mask clears the sign bit and the lowest bit, so i lies in 0..0x7ffffffe and the
        // quotient below stays under 1. For lo = 256 and hi = 255 the product is in [0, 512),
        // truncation gives 0..511, and subtracting lo gives -256..255.
        const int32_t i = static_cast<int32_t>(x & 0x7ffffffe);
        double d = i / static_cast<double>(0x7fffffff);
        d *= lo + hi + 1;
        return static_cast<int>(d) - lo;
    }
};

// Errors of one transform over a whole run. The worst_ values are the largest among the 64 sample
// positions, so an error that sits at one position is not diluted; the overall_ values average
// over all positions and blocks.
struct AccuracyResult {
    int peak = 0;
    double worst_coef_mse = 0, overall_mse = 0, worst_coef_mean = 0, overall_mean = 0;
};

using IdctFunc = void (*)(int16_t*) noexcept;

// Measures an inverse transform on random blocks. Random samples go through the exact forward DCT,
// the coefficients are rounded and clamped to integers, and both the exact inverse and the
// transform under test start from those same integers. The differences are gathered per sample
// position and turned into means at the end. perm must be the coefficient order that idct expects.
AccuracyResult ieee1180(IdctFunc idct, const uint8_t perm[64], int lo, int hi, int sign)
{
    IeeeRandom rng;
    constexpr int BLOCKS = 10000;
    int64_t err_sum[64] = {}, err_sq[64] = {};
    AccuracyResult r;
    for (int b = 0; b < BLOCKS; b++) {
        double pix[64], coef[64], ref[64];
        for (int i = 0; i < 64; i++)
            pix[i] = sign * rng.next(lo, hi);
        ref_fdct(pix, coef);
        alignas(16) int16_t block[64];
        double icoef[64];
        for (int i = 0; i < 64; i++) {
            // Coefficients are brought to the 12-bit range -2048..2047 before either inverse sees
            // them. The rounding loss is then common to both sides and is not charged to the
            // transform under test.
            const double v = std::clamp(std::nearbyint(coef[i]), -2048.0, 2047.0);
            icoef[i] = v;
            // Only the block for the tested transform is permuted; the reference reads natural
            // order. Both deliver samples in natural order, so they can be compared index by
            // index.
            block[perm[i]] = static_cast<int16_t>(v);
        }
        ref_idct(icoef, ref);
        idct(block);
        for (int i = 0; i < 64; i++) {
            // The reference is rounded to an integer and both results are limited to -256..255,
            // the range of a sample difference. Overshoot beyond it counts as no error when both
            // sides overshoot in the same direction.
            const int want = static_cast<int>(std::clamp(std::nearbyint(ref[i]), -256.0, 255.0));
            const int got = std::clamp(static_cast<int>(block[i]), -256, 255);
            const int e = got - want;
            r.peak = std::max(r.peak, std::abs(e));
            // The signed sum exposes a bias while the squared sum exposes noise. Errors of +1 and
            // -1 at one position cancel in err_sum but add 2 to err_sq.
            err_sum[i] += e;
            err_sq[i] += e * e;
        }
    }
    double tsum = 0, tsq = 0;
    for (int i = 0; i < 64; i++) {
        r.worst_coef_mse = std::max(r.worst_coef_mse, double(err_sq[i]) / BLOCKS);
        r.worst_coef_mean = std::max(r.worst_coef_mean, std::fabs(double(err_sum[i])) / BLOCKS);
        tsum += err_sum[i];
        tsq += err_sq[i];
    }
    r.overall_mse = tsq / (64.0 * BLOCKS);
    // The absolute value is taken after adding all positions, so biases of opposite sign at
    // different positions cancel here. worst_coef_mean takes it per position and still catches
    // them.
    r.overall_mean = std::fabs(tsum) / (64.0 * BLOCKS);
    return r;
}

// One transform and the coefficient order it wants. The two belong together: with the wrong
// perm_type the coefficients land at other frequencies and the accuracy limits fail.
struct IdctCase {
    const char* name;
    IdctFunc idct;
    int perm_type;
};

class Ieee1180Test : public ::testing::TestWithParam<IdctCase> {};

// Runs the accuracy measurement for three sample ranges and both signs, six runs per transform,
// then checks that a zero block stays zero.
TEST_P(Ieee1180Test, MeetsAccuracyForAllRangesAndSigns)
{
    const IdctCase& c = GetParam();
    uint8_t perm[64];
    tq_idct_permutation(perm, c.perm_type);
    const struct {
        int lo, hi;
    } ranges[] = {{256, 255}, {5, 5}, {300, 300}};
    // ieee1180 restarts its generator, so sign -1 replays the same samples negated: -256..255
    // becomes -255..256. A transform that rounds in a lopsided way shows a different bias in the
    // two runs.
    for (const auto& rg : ranges)
        for (int sign : {1, -1}) {
            SCOPED_TRACE(testing::Message() << c.name << " range -" << rg.lo << ".." << rg.hi
                                            << " sign " << sign);
            const AccuracyResult r = ieee1180(c.idct, perm, rg.lo, rg.hi, sign);
            std::printf("%s -%d..%d sign %+d: peak %d, worst mse %.4f, mse %.5f, worst mean "
                        "%.4f, mean %.5f\n",
                        c.name, rg.lo, rg.hi, sign, r.peak, r.worst_coef_mse, r.overall_mse,
                        r.worst_coef_mean, r.overall_mean);
            // With 10000 blocks and a peak error of 1, these limits are counts of samples off by
            // one. A position may be wrong in at most 600 blocks (0.06) with a net bias of 150
            // (0.015), and the whole run of 640000 samples may have 12800 wrong (0.02) with a net
            // bias of 960 (0.0015).
            EXPECT_LE(r.peak, 1);
            EXPECT_LE(r.worst_coef_mse, 0.06);
            EXPECT_LE(r.overall_mse, 0.02);
            EXPECT_LE(r.worst_coef_mean, 0.015);
            EXPECT_LE(r.overall_mean, 0.0015);
        }
    // A zero block must come out exactly zero. The limits above would tolerate a small constant
    // offset in some samples; here a single stray rounding bit fails.
    alignas(16) int16_t zero[64] = {};
    c.idct(zero);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(zero[i], 0) << i;
}

// IdctFunc is a plain function pointer without room for a table, so this wrapper keeps the SSE2
// table in a static and forwards to its in-place transform. The table is built on the first call
// and reused for the many thousand blocks that follow.
void sse2_simple_idct(int16_t* b) noexcept
{
    static const DspTable t = make_table(SSE2_LEVEL);
    t.idct(b);
}

// The same wrapper with all processor features allowed, so it runs whichever in-place transform
// the fullest table holds.
void avx2_simple_idct(int16_t* b) noexcept
{
    static const DspTable t = make_table(AVX2_LEVEL);
    t.idct(b);
}

INSTANTIATE_TEST_SUITE_P(Idcts, Ieee1180Test,
                         ::testing::Values(IdctCase{"simple", tq_simple_idct, IDCT_PERM_NONE},
                                           IdctCase{"jref", tq_jref_idct, IDCT_PERM_LIBMPEG2},
                                           IdctCase{"simple_sse2", sse2_simple_idct,
                                                    IDCT_PERM_NONE},
                                           IdctCase{"simple_avx2", avx2_simple_idct,
                                                    IDCT_PERM_NONE}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- simple IDCT specifics

TEST(SimpleIdct, DcOfEightGivesOneEverywhere)
{
    // In the orthonormal scale a DC of 8 adds 8 / 8 = 1 to each sample, so the result shows the
    // transform's overall scale without any rounding in play.
    alignas(16) int16_t b[64] = {};
    b[0] = 8;
    tq_simple_idct(b);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(b[i], 1) << i;

    // A fresh block is needed because the in-place call has overwritten b with samples.
    alignas(16) int16_t c[64] = {};
    c[0] = 8;
    uint8_t pix[8 * 12];
    // Lines are 12 bytes apart but the block is 8 wide. The four spare bytes of a line keep the
    // value 7 unless the put entry writes too far.
    std::memset(pix, 7, sizeof(pix));
    tq_simple_idct_put(pix, 12, c);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 12; x++)
            EXPECT_EQ(pix[12 * y + x], x < 8 ? 1 : 7) << x << "," << y;
}

// Overflowing rows saturate rather than wrap: a huge positive DC must give
// white, not the dark result a 16-bit wrap of 8 * DC would.
TEST(SimpleIdct, ExtremeCoefficientsSaturate)
{
    struct {
        int16_t dc, ac1;
        int want;  // every output sample of put
    } cases[] = {{32767, 0, 255}, {-32768, 0, 0}, {4096, 0, 255}, {-4097, 0, 0}};
    // Only the DC is set, so all 64 samples share one value. 4096 / 8 = 512 lies above 255 and
    // must give white; -4097 / 8 is about -512 and must give black. These two are just outside the
    // 12-bit range, the others are the ends of int16_t.
    for (const auto& c : cases) {
        alignas(16) int16_t b[64] = {};
        b[0] = c.dc;
        uint8_t pix[64];
        tq_simple_idct_put(pix, 8, b);
        for (int i = 0; i < 64; i++)
            ASSERT_EQ(pix[i], c.want) << "dc " << c.dc << " at " << i;
    }
    // All coefficients at the extremes: must stay defined (UBSan) and the
    // in-place result is within the 12-bit range of the column pass.
    for (int16_t v : {int16_t(32767), int16_t(-32768)}) {
        // Every third coefficient gets the opposite extreme of the rest. Writing it as -v - 1 maps
        // 32767 to -32768 and back; plain negation of -32768 would not fit in 16 bits.
        alignas(16) int16_t b[64];
        for (int i = 0; i < 64; i++)
            b[i] = (i * 7 % 3) ? v : int16_t(-v - 1);
        tq_simple_idct(b);
        for (int i = 0; i < 64; i++)
            ASSERT_LE(std::abs(b[i]), 2048);
    }
}

// Ties the add entry to the in-place transform: adding the transformed block to the samples and
// clamping by hand must give the same bytes. The in-place transform is judged by the accuracy
// tests, so idct_add inherits that judgement.
TEST(SimpleIdct, AddMatchesInPlacePlusClamp)
{
    std::mt19937 rng(5);
    for (int n = 0; n < 200; n++) {
        alignas(16) int16_t b[64], c[64];
        // About a quarter of the coefficients are non-zero, in -512..511. That leaves some rows
        // partly empty and pushes many sums past 0 or 255, so the clamp is exercised too.
        for (int i = 0; i < 64; i++)
            b[i] = (rng() % 4 == 0) ? int16_t(int(rng() % 1024) - 512) : 0;
        // Both transforms start from the same coefficients, and the in-place one destroys its
        // input, so it works on a copy.
        std::memcpy(c, b, sizeof(b));
        uint8_t pix[64], want[64];
        for (int i = 0; i < 64; i++)
            pix[i] = uint8_t(rng());
        tq_simple_idct(c);
        for (int i = 0; i < 64; i++)
            want[i] = uint8_t(std::clamp(pix[i] + c[i], 0, 255));
        tq_simple_idct_add(pix, 8, b);
        ASSERT_EQ(0, std::memcmp(pix, want, 64)) << n;
    }
}

// ---- forward DCTs

struct FdctCase {
    // One forward transform with its error bounds. Errors are in output units, which are eight
    // times the orthonormal coefficients: a bound of 2.0 allows a quarter of an orthonormal unit.
    const char* name;
    void (*fdct)(int16_t*) noexcept;
    // Set when the output still carries the per-frequency factors of the AAN algorithm. The
    // reference is then multiplied by the same factors before the comparison.
    bool aan_scaled;
    double max_err;   // largest error in output units
    double mean_abs;  // mean absolute error bound
};

class FdctTest : public ::testing::TestWithParam<FdctCase> {};

// Compares a forward DCT with the exact one over 4000 blocks in four kinds. The largest and the
// mean error are bounded separately, so one bad coefficient and a general loss of precision both
// fail.
TEST_P(FdctTest, MatchesDoubleReference)
{
    const FdctCase& c = GetParam();
    // The AAN factors are 1 for k = 0 and sqrt(2) * cos(k * pi / 16) otherwise, about 1.387 for k
    // = 1 and exactly 1 for k = 4. A coefficient carries the product of its row's and its column's
    // factor.
    double aan[8];
    aan[0] = 1;
    for (int k = 1; k < 8; k++)
        aan[k] = std::sqrt(2.0) * std::cos(k * M_PI / 16);
    std::mt19937 rng(11);
    double worst = 0, sum_abs = 0;
    int count = 0;
    for (int n = 0; n < 4000; n++) {
        // Samples, differences and the full-swing extremes.
        const int mode = n % 4;
        double pix[64], ref[64];
        alignas(16) int16_t b[64];
        for (int i = 0; i < 64; i++) {
            // Mode 3 uses values of -5..5, where the coefficients are small and rounding makes up
            // most of the error. Mode 2 is the opposite case, with each sample at 255 or -255.
            int v = mode == 0   ? int(rng() % 256)
                    : mode == 1 ? int(rng() % 511) - 255
                    : mode == 2 ? ((rng() & 1) ? 255 : -255)
                                : int(rng() % 11) - 5;
            pix[i] = v;
            b[i] = int16_t(v);
        }
        ref_fdct(pix, ref);
        c.fdct(b);
        for (int i = 0; i < 64; i++) {
            // The fast DCT is judged on its own, AAN-scaled output.
            const double scale = c.aan_scaled ? aan[i >> 3] * aan[i & 7] : 1.0;
            // The integer transforms deliver eight times the orthonormal value. A flat block of
            // 255 has an orthonormal DC of 2040 and comes out as 16320, which still fits in 16
            // bits.
            const double e = std::fabs(b[i] - 8 * ref[i] * scale);
            worst = std::max(worst, e);
            sum_abs += e;
            count++;
        }
    }
    std::printf("%s: worst %.3f, mean abs %.4f\n", c.name, worst, sum_abs / count);
    EXPECT_LE(worst, c.max_err);
    EXPECT_LE(sum_abs / count, c.mean_abs);
}

INSTANTIATE_TEST_SUITE_P(
    Fdcts, FdctTest,
    ::testing::Values(FdctCase{"islow", tq_jpeg_fdct_islow, false, 2.0, 0.3},
                      FdctCase{"faan", tq_faan_fdct, false, 0.51, 0.26},
                      FdctCase{"ifast", tq_fdct_ifast, true, 32.0, 2.5}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- choice of transforms and permutations

TEST(DspInit, OptionsSelectTransforms)
{
    ContextPtr ctx;
    ASSERT_NE(ctx.p, nullptr);
    // Option values with the transforms they must select. The rows with dct 4 and with idct 2 and
    // 12 expect the same functions as value 0, so those numbers are accepted and do not leave an
    // entry unset.
    struct {
        int dct, idct;
        void (*fdct)(int16_t*) noexcept;
        void (*idct_fn)(int16_t*) noexcept;
        int perm;
    } cases[] = {
        {0, 0, tq_jpeg_fdct_islow, tq_simple_idct, IDCT_PERM_NONE},
        {1, 1, tq_fdct_ifast, tq_jref_idct, IDCT_PERM_LIBMPEG2},
        {6, 2, tq_faan_fdct, tq_simple_idct, IDCT_PERM_NONE},
        {4, 12, tq_jpeg_fdct_islow, tq_simple_idct, IDCT_PERM_NONE},
    };
    for (const auto& c : cases) {
        ctx.p->dct = c.dct;
        ctx.p->idct = c.idct;
        // The portable table is asked for because the expected values are portable functions; a
        // faster entry would differ in address and fail the comparison.
        const DspTable t = make_table(false, ctx.p);
        EXPECT_EQ(t.fdct, c.fdct) << c.dct;
        EXPECT_EQ(t.idct, c.idct_fn) << c.idct;
        EXPECT_EQ(t.idct_permutation_type, c.perm) << c.idct;
        // The type and the 64-entry array must agree. Code that stores coefficients goes by the
        // array, so a mismatch would feed the chosen transform scrambled frequencies.
        uint8_t want[64];
        tq_idct_permutation(want, c.perm);
        EXPECT_EQ(0, std::memcmp(want, t.idct_permutation, 64));
    }
    // Without a context the defaults apply, and they are the same transforms that dct 0 and idct 0
    // select.
    const DspTable d = make_table(false);
    EXPECT_EQ(d.idct, tq_simple_idct);
    EXPECT_EQ(d.fdct, tq_jpeg_fdct_islow);
    EXPECT_EQ(d.shrink[0], tq_img_copy_plane);
    EXPECT_EQ(d.shrink[1], tq_shrink22);
    EXPECT_EQ(d.shrink[2], tq_shrink44);
    EXPECT_EQ(d.shrink[3], tq_shrink88);
}

// The reduced IDCTs give the N x N picture of the low frequencies: a DC of 8
// is 1 everywhere, and a first horizontal AC makes the left half brighter.
TEST(DspInit, LowresIdcts)
{
    ContextPtr ctx;
    for (int lowres = 1; lowres <= 3; lowres++) {
        ctx.p->lowres = lowres;
        const DspTable t = make_table(false, ctx.p);
        // lowres 1, 2 and 3 give pictures of 4 x 4, 2 x 2 and 1 x 1 samples from one 8 x 8
        // coefficient block.
        const int n = 8 >> lowres;
        EXPECT_EQ(t.idct_permutation_type, IDCT_PERM_NONE);
        alignas(16) int16_t b[64] = {};
        // A DC of 800 is a flat 100. The AC of 200 adds up to about 35 at the left edge and takes
        // as much away at the right, so all samples stay inside 0..255 and no clamp hides an
        // error. A 1 x 1 picture has no horizontal detail, so the AC is left out there.
        b[0] = 8 * 100;
        if (n > 1)
            b[1] = 200;
        // The buffer has room for a full 8 x 8 block and starts at zero, so that a reduced
        // transform writing outside its N x N corner is noticed below.
        uint8_t pix[64];
        std::memset(pix, 0, sizeof(pix));
        t.idct_put(pix, 8, b);
        // The same block through the full IDCT, box-averaged to N x N.
        double coef[64] = {}, full[64];
        coef[0] = 800;
        if (n > 1)
            coef[1] = 200;
        ref_idct(coef, full);
        // Each reduced sample stands for f x f full samples. For lowres 2 that is a 4 x 4 box, and
        // the averages expected here are about 122.6 on the left and 77.4 on the right. Dropping
        // frequencies and averaging boxes are not the same filter, hence the tolerance of 3.
        const int f = 8 / n;
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++) {
                double s = 0;
                for (int i = 0; i < f; i++)
                    for (int j = 0; j < f; j++)
                        s += full[8 * (y * f + i) + x * f + j];
                EXPECT_NEAR(pix[8 * y + x], s / (f * f), 3.0)
                    << "lowres " << lowres << " at " << x << "," << y;
            }
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) {
                if (x >= n || y >= n) {
                    EXPECT_EQ(pix[8 * y + x], 0) << "outside " << x << "," << y;
                }
            }
        // Adding a DC of 8 raises exactly the N x N samples by one.
        uint8_t before[64];
        // Saved because the add entry changes pix in place and the check needs the values from
        // before it.
        std::memcpy(before, pix, 64);
        alignas(16) int16_t dc[64] = {};
        dc[0] = 8;
        t.idct_add(pix, 8, dc);
        for (int i = 0; i < 64; i++)
            EXPECT_EQ(pix[i], before[i] + ((i % 8 < n && i / 8 < n) ? 1 : 0)) << i;
    }
}

TEST(Permutation, TypesAndUnknown)
{
    // True when p contains each of 0..63 once. The range is tested before p[i] is used as an index
    // into seen, so a bad table fails the test instead of reading outside the array.
    auto is_bijection = [](const uint8_t p[64]) {
        bool seen[64] = {};
        for (int i = 0; i < 64; i++) {
            if (p[i] >= 64 || seen[p[i]])
                return false;
            seen[p[i]] = true;
        }
        return true;
    };
    uint8_t p[64];
    tq_idct_permutation(p, IDCT_PERM_LIBMPEG2);
    ASSERT_TRUE(is_bijection(p));
    // Within a row, the even coefficients come first.
    const uint8_t row[8] = {0, 4, 1, 5, 2, 6, 3, 7};
    // The row bits stay and only the column is mapped. Coefficient 9 is row 1, column 1, so it
    // goes to 8 | 4 = 12.
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(p[i], (i & 0x38) | row[i & 7]) << i;
    tq_idct_permutation(p, IDCT_PERM_TRANSPOSE);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(p[i], 8 * (i % 8) + i / 8) << i;
    // A partial transpose moves some positions and keeps others. Coefficients 1 and 8 trade
    // places, while 4 and 0x24 (row 4, column 4) stay; a full transpose would move 4 to 32.
    tq_idct_permutation(p, IDCT_PERM_PARTTRANS);
    ASSERT_TRUE(is_bijection(p));
    EXPECT_EQ(p[1], 8);
    EXPECT_EQ(p[8], 1);
    EXPECT_EQ(p[4], 4);
    EXPECT_EQ(p[0x24], 0x24);
    for (int type : {IDCT_PERM_NONE, IDCT_PERM_SIMPLE}) {
        tq_idct_permutation(p, type);
        for (int i = 0; i < 64; i++)
            EXPECT_EQ(p[i], i);
    }
    // The capture has to exist before the call. Its constructor empties g_log, so the comparison
    // proves that an unknown type logs exactly this one message.
    LogCapture cap;
    tq_idct_permutation(p, 9);
    EXPECT_EQ(g_log, "Internal error, IDCT permutation not set\n");
}

// ---- pixel moves and motion compensation against plain re-implementations

std::vector<uint8_t> random_plane(std::mt19937& rng, size_t n, int mode)
{
    // Fills a plane by mode: 0 is random bytes, 1 is all 255, and any other value is a random mix
    // of 0 and 255. The last two push sums and averages to their limits, where narrow arithmetic
    // would overflow.
    std::vector<uint8_t> v(n);
    for (auto& x : v)
        x = mode == 0 ? uint8_t(rng()) : mode == 1 ? uint8_t(255) : uint8_t((rng() & 1) * 255);
    return v;
}

TEST(PixelMoves, ClampedMovesAndSums)
{
    const DspTable t = make_table(false);
    std::mt19937 rng(3);
    alignas(16) int16_t b[64];
    // Values of -600..599 reach past both ends of the sample range even after adding 128 or a base
    // sample, so both sides of each clamp are used.
    for (int i = 0; i < 64; i++)
        b[i] = int16_t(int(rng() % 1200) - 600);
    // Lines of 10 bytes hold blocks 8 wide, so an entry that ignores the stride or writes too wide
    // changes bytes the checks look at.
    uint8_t pix[8 * 10], base[8 * 10];
    for (auto& x : base)
        x = uint8_t(rng());
    std::memcpy(pix, base, sizeof(pix));
    t.put_pixels_clamped(b, pix, 10);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(pix[10 * (i / 8) + i % 8], std::clamp<int>(b[i], 0, 255));
    ASSERT_EQ(pix[8], base[8]);  // beyond the block
    t.put_signed_pixels_clamped(b, pix, 10);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(pix[10 * (i / 8) + i % 8], std::clamp<int>(b[i] + 128, 0, 255));
    // The add entry reads its destination, so the buffer must hold the known base samples again
    // and not the output of the previous call.
    std::memcpy(pix, base, sizeof(pix));
    t.add_pixels_clamped(b, pix, 10);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(pix[10 * (i / 8) + i % 8],
                  std::clamp<int>(base[10 * (i / 8) + i % 8] + b[i], 0, 255));

    // The second operand is the first shifted by one byte, so the expected difference is that of
    // two neighbouring samples. It also makes one of the two pointers odd.
    alignas(16) int16_t g[64];
    t.get_pixels(g, base, 10);
    t.diff_pixels(b, base, base + 1, 10);
    for (int i = 0; i < 64; i++) {
        ASSERT_EQ(g[i], base[10 * (i / 8) + i % 8]);
        ASSERT_EQ(b[i], base[10 * (i / 8) + i % 8] - base[10 * (i / 8) + i % 8 + 1]);
    }

    std::vector<uint8_t> mb = random_plane(rng, 16 * 20, 0);
    int sum = 0, sq = 0;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            sum += mb[20 * y + x];
            sq += mb[20 * y + x] * mb[20 * y + x];
        }
    EXPECT_EQ(t.pix_sum(mb.data(), 20), sum);
    EXPECT_EQ(t.pix_norm1(mb.data(), 20), sq);
    // The largest possible sum of squares: 256 * 255 * 255 = 16646400. An accumulator of 16 bits
    // would lose it.
    std::vector<uint8_t> white(16 * 16, 255);
    EXPECT_EQ(t.pix_norm1(white.data(), 16), 256 * 255 * 255);

    // Six blocks are to be cleared and the seventh is a guard. It must still hold 77 afterwards,
    // which catches an entry that clears too much.
    alignas(16) int16_t blocks[64 * 7];
    for (auto& x : blocks)
        x = 77;
    t.clear_blocks(blocks);
    for (int i = 0; i < 64 * 7; i++)
        ASSERT_EQ(blocks[i], i < 64 * 6 ? 0 : 77) << i;
}

// Prediction of one sample written from the definition: the mean of the 1, 2
// or 4 source samples, rounded half up (rnd) or half down (no rnd).
int ref_pred(const uint8_t* s, int stride, int sel, bool rnd)
{
    // sel is two bits: bit 0 brings in the sample to the right, bit 1 the one a line below, and
    // both together the diagonal one as well. Up to one extra column and one extra line of the
    // source are read, so callers must provide them.
    const int n = (sel == 0) ? 1 : (sel == 3) ? 4 : 2;
    int sum = s[0];
    if (sel == 1 || sel == 3)
        sum += s[1];
    if (sel == 2 || sel == 3)
        sum += s[stride];
    if (sel == 3)
        sum += s[stride + 1];
    const double mean = double(sum) / n;
    // The two roundings differ only when the mean ends in exactly one half. Samples 1 and 2 have
    // mean 1.5, giving floor(2.0) = 2 with rounding and ceil(1.0) = 1 without; a mean of 1.75
    // gives 2 both ways.
    return int(rnd ? std::floor(mean + 0.5) : std::ceil(mean - 0.5));
}

// Checks all combinations of block size, half-sample position, put or average, and rounding. The
// whole destination plane is compared, not just the block, so a write outside it fails as well.
TEST(MotionCompensation, MatchesDefinition)
{
    const DspTable t = make_table(false);
    std::mt19937 rng(9);
    const int stride = 40;
    for (int mode = 0; mode < 3; mode++) {
        const std::vector<uint8_t> src = random_plane(rng, stride * 20, mode);
        const std::vector<uint8_t> base = random_plane(rng, stride * 20, mode);
        for (int size = 0; size < 2; size++)
            for (int sel = 0; sel < 4; sel++)
                for (int kind = 0; kind < 4; kind++) {
                    // Bit 0 of kind picks averaging with the destination, bit 1 switches the
                    // rounding of the prediction off.
                    const bool avg = kind & 1, rnd = !(kind & 2);
                    const OpPixelsFunc f = avg ? (rnd ? t.avg_pixels_tab : t.avg_no_rnd_pixels_tab)[size][sel]
                                               : (rnd ? t.put_pixels_tab : t.put_no_rnd_pixels_tab)[size][sel];
                    const int w = size ? 8 : 16;
                    for (int h : {w, w / 2}) {
                        std::vector<uint8_t> dst = base;
                        // Odd offsets on both sides keep the pointers unaligned. Destination
                        // column x then belongs to source column x + 2, which is the shift used
                        // for the expected value below.
                        f(dst.data() + 1, src.data() + 3, stride, h);
                        for (int y = 0; y < 20; y++)
                            for (int x = 0; x < stride; x++) {
                                const int i = stride * y + x;
                                int want = base[i];
                                if (y < h && x >= 1 && x < 1 + w) {
                                    const int p = ref_pred(&src[stride * y + x + 2], stride, sel, rnd);
                                    // Averaging with the destination rounds up for both kinds:
                                    // base 10 and prediction 11 give 22 / 2 = 11. The rounding
                                    // choice affects only the interpolation inside p.
                                    want = avg ? (base[i] + p + 1) / 2 : p;
                                }
                                ASSERT_EQ(dst[i], want) << "size " << size << " sel " << sel
                                                        << " kind " << kind << " h " << h
                                                        << " at " << x << "," << y;
                            }
                    }
                }
    }
}

// ---- comparisons

int ref_sad(const uint8_t* a, const uint8_t* b, int stride, int w, int h, int sel)
{
    // Only b is interpolated, always with the rounding prediction, while a is taken as it stands.
    // sel 0 reduces this to the plain sum of absolute differences.
    int s = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            s += std::abs(a[stride * y + x] - ref_pred(b + stride * y + x, stride, sel, true));
    return s;
}

// Recomputes each comparison measure from its formula and checks the portable table against it.
// The faster entries are only compared with the portable ones, so their correctness rests on this
// test.
TEST(Comparisons, MatchDefinitions)
{
    ContextPtr ctx;
    const DspTable t = make_table(false);
    std::mt19937 rng(21);
    const int stride = 48;
    // The Sylvester Hadamard matrix: H[i][j] = (-1)^popcount(i & j).
    int had[8][8];
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++)
            had[i][j] = (__builtin_popcount(i & j) & 1) ? -1 : 1;
    for (int mode = 0; mode < 3; mode++) {
        const std::vector<uint8_t> a = random_plane(rng, stride * 18, mode);
        // When a is all white, b is random instead of white too; otherwise all differences would
        // be zero and the measures would agree trivially.
        const std::vector<uint8_t> b = random_plane(rng, stride * 18, mode == 1 ? 0 : mode);
        for (int size = 0; size < 2; size++) {
            const int w = size ? 8 : 16;
            for (int h : {w, 8}) {
                const uint8_t* pa = a.data() + 2;
                const uint8_t* pb = b.data() + 5;
                int sse = 0, vsad = 0, vsse = 0, vsad_intra = 0, had_sum = 0, dsad = 0, dmax = 0;
                int err = 0, tex = 0;
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++) {
                        const int d = pa[stride * y + x] - pb[stride * y + x];
                        sse += d * d;
                        // The vertical measures compare the difference of this line with that of
                        // the line above, so the first line contributes nothing.
                        if (y > 0) {
                            const int v = d - (pa[stride * (y - 1) + x] - pb[stride * (y - 1) + x]);
                            vsad += std::abs(v);
                            vsse += v * v;
                            vsad_intra += std::abs(pa[stride * y + x] - pa[stride * (y - 1) + x]);
                        }
                        // The texture term is the 2 x 2 cross difference p00 - p01 - p10 + p11,
                        // which needs a neighbour to the right and below. The sum is signed over
                        // the block, so more texture in a cancels less elsewhere; the absolute
                        // value is taken once, in the final check.
                        if (y + 1 < h && x + 1 < w) {
                            auto t2 = [&](const uint8_t* p) {
                                return std::abs(p[stride * y + x] - p[stride * y + x + 1] -
                                                p[stride * (y + 1) + x] + p[stride * (y + 1) + x + 1]);
                            };
                            tex += t2(pa) - t2(pb);
                        }
                    }
                err = sse;
                for (int by = 0; by < h; by += 8)
                    for (int bx = 0; bx < w; bx += 8) {
                        double diff[64], coef[64];
                        for (int i = 0; i < 8; i++)
                            for (int j = 0; j < 8; j++)
                                diff[8 * i + j] = pa[stride * (by + i) + bx + j] - pb[stride * (by + i) + bx + j];
                        for (int u = 0; u < 8; u++)
                            for (int v = 0; v < 8; v++) {
                                // The product H * diff * H without normalisation. A flat
                                // difference of 1 gives 64 at u = v = 0 and nothing elsewhere, so
                                // the DC is part of the sum.
                                int s = 0;
                                for (int i = 0; i < 8; i++)
                                    for (int j = 0; j < 8; j++)
                                        s += had[u][i] * int(diff[8 * i + j]) * had[j][v];
                                had_sum += std::abs(s);
                            }
                        ref_fdct(diff, coef);
                        alignas(16) int16_t blk[64];
                        for (int i = 0; i < 8; i++)
                            for (int j = 0; j < 8; j++)
                                blk[8 * i + j] = int16_t(diff[8 * i + j]);
                        // The expected DCT measures are built from the integer transform, because
                        // its rounding is part of the result and the exact DCT would give slightly
                        // different sums. The comparison with ref_fdct below ties that transform
                        // to the definition.
                        tq_jpeg_fdct_islow(blk);
                        for (int i = 0; i < 64; i++) {
                            dsad += std::abs(blk[i]);
                            dmax = std::max(dmax, int(std::abs(blk[i])));
                            // The DCT measures are of the 8x-orthonormal transform.
                            ASSERT_NEAR(blk[i], 8 * coef[i], 1.5);
                        }
                    }
                SCOPED_TRACE(testing::Message() << "mode " << mode << " w " << w << " h " << h);
                for (int sel = 0; sel < 4; sel++)
                    EXPECT_EQ(t.pix_abs[size][sel](nullptr, pa, pb, stride, h),
                              ref_sad(pa, pb, stride, w, h, sel)) << sel;
                EXPECT_EQ(t.sad[size](nullptr, pa, pb, stride, h), ref_sad(pa, pb, stride, w, h, 0));
                EXPECT_EQ(t.sse[size](nullptr, pa, pb, stride, h), sse);
                EXPECT_EQ(t.vsad[size](nullptr, pa, pb, stride, h), vsad);
                // A null second block asks for the measure of the first block alone, that is the
                // roughness between its own lines.
                EXPECT_EQ(t.vsad[size](nullptr, pa, nullptr, stride, h), vsad_intra);
                EXPECT_EQ(t.vsse[size](nullptr, pa, pb, stride, h), vsse);
                EXPECT_EQ(t.hadamard8_diff[size](nullptr, pa, pb, stride, h), had_sum);
                EXPECT_EQ(t.dct_sad[size](nullptr, pa, pb, stride, h), dsad);
                EXPECT_EQ(t.dct_max[size](nullptr, pa, pb, stride, h), dmax);
                // Without a codec state the noise-preserving measure weighs the texture term by 8.
                // It is the squared error plus that weight times the absolute texture difference.
                EXPECT_EQ(t.nsse[size](nullptr, pa, pb, stride, h), err + 8 * std::abs(tex));
                // With a codec state, the weight comes from its context.
                struct {
                    // The context pointer is the only member, so it sits at the very start of the
                    // object. This is all that nsse gets to look at here, and it is enough to find
                    // nssew.
                    SonvidContext* avctx;
                } state{ctx.p};
                ctx.p->nssew = 3;
                EXPECT_EQ(t.nsse[size](&state, pa, pb, stride, h), err + 3 * std::abs(tex));
            }
        }
    }
}

// A trial of a basis change must predict the distortion after the change is
// applied: the quantiser's search relies on it.
TEST(Basis, TrialPredictsAppliedChange)
{
    const DspTable t = make_table(false);
    std::mt19937 rng(4);
    for (int n = 0; n < 500; n++) {
        alignas(16) int16_t rem[64], weight[64], basis[64];
        for (int i = 0; i < 64; i++) {
            // Residuals of -4000..4000, weights of 16..63, patterns of -16384..16384 and scales of
            // -1000..1000 keep all intermediate values in range, so the trial and the applied
            // change can agree exactly.
            rem[i] = int16_t(int(rng() % 8001) - 4000);
            weight[i] = int16_t(16 + rng() % 48);
            basis[i] = int16_t(int(rng() % 32769) - 16384);
        }
        const int scale = int(rng() % 2001) - 1000;
        // The trial has to come first, because add_8x8basis changes rem. The later call with scale
        // 0 then scores the changed residual as it stands.
        const int predicted = t.try_8x8basis(rem, weight, basis, scale);
        t.add_8x8basis(rem, basis, scale);
        ASSERT_EQ(predicted, t.try_8x8basis(rem, weight, basis, 0)) << n;
    }
    // A hand-worked sample: rem 64 (1.0), basis 1024 x scale 64 adds 64, so
    // ((16 * 2)^2 >> 4) = 64 per sample, 64 samples, >> 2.
    alignas(16) int16_t rem[64], weight[64], basis[64];
    for (int i = 0; i < 64; i++) {
        rem[i] = 64;
        weight[i] = 16;
        basis[i] = 1024;
    }
    EXPECT_EQ(t.try_8x8basis(rem, weight, basis, 64), 64 * 64 >> 2);
    t.add_8x8basis(rem, basis, 64);
    // The product 1024 * 64 = 65536 is shifted down by 10, which adds 64 to the residual of 64.
    EXPECT_EQ(rem[17], 128);
}

// Scales far beyond what the refinement tries still give a defined score: the largest.
TEST(Basis, HugeScalesSaturate)
{
    const DspTable t = make_table(false);
    alignas(16) int16_t rem[64], weight[64], basis[64];
    for (int i = 0; i < 64; i++) {
        rem[i] = int16_t(i * 37 - 1000);
        weight[i] = 63;
        // The pattern alternates between its two extremes. Even the smallest scale used below,
        // 2^20 in size, gives products of 2^34 with it, more than 32 bits can hold.
        basis[i] = int16_t(i % 2 ? 16384 : -16384);
    }
    for (int scale : {INT32_MAX, INT32_MIN, 1 << 24, -(1 << 20)})
        EXPECT_EQ(t.try_8x8basis(rem, weight, basis, scale), INT32_MAX) << scale;
}

// ---- faster entries against the portable ones

// The portable table and the one of a processor level under test.
struct TablePair {
    // The portable table is built first and the level's table after it. That is harmless because
    // make_table restores the mask, and a table does not change once it is filled.
    DspTable c = make_table(false);
    DspTable s;
    explicit TablePair(unsigned level) : s(make_table(level)) {}
};

class Simd : public ::testing::TestWithParam<unsigned> {
protected:
    // Skipping in SetUp also keeps the test body from running, so no test builds or calls a table
    // for instructions the processor lacks.
    void SetUp() override
    {
        if (!cpu_has(GetParam()))
            GTEST_SKIP() << "processor lacks this instruction set";
    }
};

// Coefficient blocks: sparse, dense, DC-only rows, and the 16-bit extremes.
void fill_coefs(std::mt19937& rng, int16_t b[64], int mode)
{
    for (int i = 0; i < 64; i++) {
        // The value pattern repeats after 6 modes and the emptied rows below after 7, so 42
        // consecutive modes cover all combinations. Mode 6, for example, is the sparse pattern
        // with the AC coefficients of even rows removed. Cases 2 to 4 go far beyond 12 bits, where
        // the versions must still saturate alike.
        switch (mode % 6) {
        case 0: b[i] = (rng() % 5 == 0) ? int16_t(int(rng() % 4096) - 2048) : 0; break;
        case 1: b[i] = int16_t(int(rng() % 4096) - 2048); break;
        case 2: b[i] = (i % 8 == 0) ? int16_t(int(rng() % 65536) - 32768) : 0; break;
        case 3: b[i] = int16_t(rng()); break;
        case 4: b[i] = (rng() & 1) ? 32767 : -32768; break;
        default: b[i] = (rng() % 3 == 0) ? ((rng() & 1) ? 2048 : -2048) : int16_t(int(rng() % 64) - 32);
        }
    }
    if (mode % 7 == 6) {  // DC-only rows mixed with full ones
        for (int r = 0; r < 8; r += 2)
            for (int k = 1; k < 8; k++)
                b[8 * r + k] = 0;
    }
}

// Runs the in-place, put and add transforms of both tables on identical blocks and demands equal
// bits, not just similar accuracy. Encoder and decoder pictures would otherwise depend on the
// processor.
TEST_P(Simd, IdctMatchesPortable)
{
    TablePair t(GetParam());
    // Otherwise these tests would compare the portable entries with themselves.
    EXPECT_NE(t.s.idct_put, t.c.idct_put);
    EXPECT_NE(t.s.put_pixels_tab[0][3], t.c.put_pixels_tab[0][3]);
    // The AVX2 table must not simply repeat the SSE2 transform, or this level would pass without
    // testing anything new.
    if (GetParam() == AVX2_LEVEL) {
        const DspTable sse2 = make_table(SSE2_LEVEL);
        EXPECT_NE(t.s.idct_put, sse2.idct_put);
    }
    std::mt19937 rng(77);
    for (int n = 0; n < 6000; n++) {
        alignas(16) int16_t b[64], c1[64], c2[64];
        fill_coefs(rng, b, n);
        if (n % 4 == 3) {
            // Nothing below row 3 but perhaps coefficient 63: the mismatch-bit
            // blocks a transform may take a short cut for (and values it may not).
            static const int16_t c63[] = {0, 1, -1, 2, -2, 128, -384, 32767, -32768};
            for (int i = 32; i < 64; i++)
                b[i] = 0;
            // n / 4 counts the blocks of this kind, so all nine values of coefficient 63 are used
            // in turn. shape changes after nine such blocks, because 36 is 4 * 9, so each value
            // meets each shape.
            b[63] = c63[(n / 4) % 9];
            // ... and with the right half of rows 0-3 empty too, or rows 2-3 as well.
            const int shape = (n / 36) % 3;
            // Shape 0 leaves the upper rows as they are, shape 1 clears columns 4 to 7 of rows 0
            // to 3, and shape 2 clears rows 2 and 3 completely as well.
            for (int r = 0; r < 4 && shape; r++)
                for (int k = shape == 2 && r >= 2 ? 0 : 4; k < 8; k++)
                    b[8 * r + k] = 0;
        }
        std::memcpy(c1, b, sizeof(b));
        std::memcpy(c2, b, sizeof(b));
        t.c.idct(c1);
        t.s.idct(c2);
        ASSERT_EQ(0, std::memcmp(c1, c2, sizeof(c1))) << "idct block " << n;

        // Strides are 8, 16 or 24, with 3 added half of the time, so lines are aligned in some
        // blocks and not in others.
        const int stride = 8 + int(rng() % 3) * 8 + int(rng() % 2) * 3;
        std::vector<uint8_t> base = random_plane(rng, size_t(stride) * 8 + 16, n % 3);
        std::vector<uint8_t> d1 = base, d2 = base;
        const int off = int(rng() % 16);
        // The coefficients are copied again before each call, since a transform may use the block
        // as its working space.
        std::memcpy(c1, b, sizeof(b));
        std::memcpy(c2, b, sizeof(b));
        t.c.idct_put(d1.data() + off, stride, c1);
        t.s.idct_put(d2.data() + off, stride, c2);
        // The whole buffers are compared, including the bytes before, between and after the lines
        // of the block.
        ASSERT_EQ(d1, d2) << "put block " << n;
        d1 = base;
        d2 = base;
        std::memcpy(c1, b, sizeof(b));
        std::memcpy(c2, b, sizeof(b));
        t.c.idct_add(d1.data() + off, stride, c1);
        t.s.idct_add(d2.data() + off, stride, c2);
        ASSERT_EQ(d1, d2) << "add block " << n;
    }
}

TEST_P(Simd, BlockMovesMatchPortable)
{
    TablePair t(GetParam());
    std::mt19937 rng(78);
    for (int n = 0; n < 600; n++) {
        alignas(16) int16_t b[64];
        fill_coefs(rng, b, n);
        // Odd blocks are folded into -299..299, close enough to the sample range that many values
        // are not clamped. Even blocks keep the extremes, where most are.
        if (n % 2)
            for (auto& v : b)
                v = int16_t(v % 300);
        const int stride = 8 + int(rng() % 40);
        const int off = int(rng() % 16);
        std::vector<uint8_t> base = random_plane(rng, size_t(stride) * 8 + 16, n % 3);
        std::vector<uint8_t> d1 = base, d2 = base;
        t.c.put_pixels_clamped(b, d1.data() + off, stride);
        t.s.put_pixels_clamped(b, d2.data() + off, stride);
        ASSERT_EQ(d1, d2) << n;
        // Both destinations start from the same base again, so a difference found below belongs to
        // the entry just called.
        d1 = d2 = base;
        t.c.add_pixels_clamped(b, d1.data() + off, stride);
        t.s.add_pixels_clamped(b, d2.data() + off, stride);
        ASSERT_EQ(d1, d2) << n;
        d1 = d2 = base;
        t.c.put_signed_pixels_clamped(b, d1.data() + off, stride);
        t.s.put_signed_pixels_clamped(b, d2.data() + off, stride);
        ASSERT_EQ(d1, d2) << n;
        alignas(16) int16_t g1[64], g2[64];
        t.c.get_pixels(g1, base.data() + off, stride);
        t.s.get_pixels(g2, base.data() + off, stride);
        ASSERT_EQ(0, std::memcmp(g1, g2, sizeof(g1)));
        t.c.diff_pixels(g1, base.data() + off, base.data() + 1, stride);
        t.s.diff_pixels(g2, base.data() + off, base.data() + 1, stride);
        ASSERT_EQ(0, std::memcmp(g1, g2, sizeof(g1)));
    }
    // All bits are set beforehand, so any byte that the faster clear leaves out shows up as
    // non-zero.
    alignas(16) int16_t blocks[64 * 6];
    for (auto& x : blocks)
        x = -1;
    t.s.clear_blocks(blocks);
    for (int16_t x : blocks)
        ASSERT_EQ(x, 0);
    std::vector<uint8_t> mb = random_plane(rng, 16 * 37, 0);
    EXPECT_EQ(t.c.pix_sum(mb.data() + 3, 37), t.s.pix_sum(mb.data() + 3, 37));
    EXPECT_EQ(t.c.pix_norm1(mb.data() + 3, 37), t.s.pix_norm1(mb.data() + 3, 37));
}

// Compares the prediction and difference entries over the 16 destination offsets, with aligned,
// odd and negative strides. Heights include odd ones, which a kernel working on two or more lines
// at a time has to finish separately.
TEST_P(Simd, MotionCompensationAndSadMatchPortable)
{
    TablePair t(GetParam());
    std::mt19937 rng(79);
    for (int mode = 0; mode < 3; mode++)
        for (int stride : {16, 24, 33, 64, -48})
            for (int off = 0; off < 16; off++) {
                // Buffers are sized by the absolute stride. Nineteen lines cover the largest
                // height of 16 plus the extra line a vertical half-sample position reads.
                const int as = std::abs(stride);
                std::vector<uint8_t> src = random_plane(rng, size_t(as) * 19 + 32, mode);
                std::vector<uint8_t> base = random_plane(rng, size_t(as) * 19 + 32, mode);
                // With a negative stride the block starts on the last line.
                const size_t org = stride < 0 ? size_t(as) * 18 : 0;
                for (int size = 0; size < 2; size++)
                    for (int sel = 0; sel < 4; sel++) {
                        // This list and the next one must keep the same order of kinds, as k
                        // indexes both and the pairs are compared with each other.
                        const OpPixelsFunc* pc[4] = {t.c.put_pixels_tab[size], t.c.avg_pixels_tab[size],
                                                     t.c.put_no_rnd_pixels_tab[size],
                                                     t.c.avg_no_rnd_pixels_tab[size]};
                        const OpPixelsFunc* ps[4] = {t.s.put_pixels_tab[size], t.s.avg_pixels_tab[size],
                                                     t.s.put_no_rnd_pixels_tab[size],
                                                     t.s.avg_no_rnd_pixels_tab[size]};
                        const int w = size ? 8 : 16;
                        for (int k = 0; k < 4; k++)
                            for (int h : {w, w / 2, 1 + int(rng() % 16)}) {
                                std::vector<uint8_t> d1 = base, d2 = base;
                                // Because 7 is odd, (off * 7) % 16 goes through all 16 source
                                // offsets as off goes through the destination offsets, so the two
                                // alignments vary independently of being equal.
                                pc[k][sel](d1.data() + org + off, src.data() + org + (off * 7) % 16, stride, h);
                                ps[k][sel](d2.data() + org + off, src.data() + org + (off * 7) % 16, stride, h);
                                ASSERT_EQ(d1, d2) << "size " << size << " sel " << sel << " kind " << k
                                                  << " stride " << stride << " off " << off << " h " << h;
                            }
                        for (int h : {w, w / 2}) {
                            const uint8_t* a = base.data() + org + off;
                            const uint8_t* b = src.data() + org + (off * 5) % 16;
                            ASSERT_EQ(t.c.pix_abs[size][sel](nullptr, a, b, stride, h),
                                      t.s.pix_abs[size][sel](nullptr, a, b, stride, h))
                                << "pix_abs size " << size << " sel " << sel << " stride " << stride;
                            if (sel == 0) {
                                ASSERT_EQ(t.c.sad[size](nullptr, a, b, stride, h),
                                          t.s.sad[size](nullptr, a, b, stride, h))
                                    << "sad size " << size << " stride " << stride;
                            }
                        }
                    }
            }
}

// The chroma pair entries are the 8-wide rounding entries applied to each
// plane; the planes are separate buffers, so an entry mixing them up shows.
TEST_P(Simd, ChromaPairMatchesTwoEightWideCalls)
{
    TablePair t(GetParam());
    EXPECT_NE(t.s.put_chroma_pair_tab[3], t.c.put_chroma_pair_tab[3]);
    std::mt19937 rng(80);
    for (int mode = 0; mode < 3; mode++)
        for (int stride : {8, 24, 37, -40})
            for (int off = 0; off < 8; off++) {
                const int as = std::abs(stride);
                // Eleven lines are the largest height of 10 plus the line below that a vertical
                // half-sample position reads.
                const size_t n = size_t(as) * 11 + 16;
                // With a negative stride the blocks start on the last line.
                const size_t d_at = (stride < 0 ? size_t(as) * 10 : 0) + off;
                // Relative to the starting line the destination is at off and the source at 7 -
                // off: 0 and 7 at first, 7 and 0 at the end. Source and destination therefore
                // never share the same offset.
                const size_t s_at = d_at + 7 - 2 * off;
                const std::vector<uint8_t> scb = random_plane(rng, n, mode);
                const std::vector<uint8_t> scr = random_plane(rng, n, mode);
                const std::vector<uint8_t> bcb = random_plane(rng, n, mode);
                const std::vector<uint8_t> bcr = random_plane(rng, n, mode);
                for (int sel = 0; sel < 4; sel++)
                    for (int avg = 0; avg < 2; avg++)
                        for (int h : {8, 4, 1 + int(rng() % 10)}) {
                            // Index 1 selects the 8-wide entries. The portable single call is the
                            // yardstick for both tables.
                            const OpPixelsFunc one =
                                (avg ? t.c.avg_pixels_tab : t.c.put_pixels_tab)[1][sel];
                            std::vector<uint8_t> want_cb = bcb, want_cr = bcr;
                            one(want_cb.data() + d_at, scb.data() + s_at, stride, h);
                            one(want_cr.data() + d_at, scr.data() + s_at, stride, h);
                            // The portable pair entry is checked as well as the faster one, since
                            // nothing else compares it with the single calls.
                            for (const DspTable* d : {&t.c, &t.s}) {
                                const OpChromaPairFunc f =
                                    (avg ? d->avg_chroma_pair_tab : d->put_chroma_pair_tab)[sel];
                                std::vector<uint8_t> cb = bcb, cr = bcr;
                                f(cb.data() + d_at, cr.data() + d_at, scb.data() + s_at,
                                  scr.data() + s_at, stride, h);
                                const char* which = d == &t.c ? "portable" : "simd";
                                ASSERT_EQ(cb, want_cb) << which << " sel " << sel << " avg " << avg
                                                       << " stride " << stride << " h " << h;
                                ASSERT_EQ(cr, want_cr) << which << " sel " << sel << " avg " << avg
                                                       << " stride " << stride << " h " << h;
                            }
                        }
            }
}

// The two-block entries are the one-block entries at dst and dst + 8 (or at
// two separate places). Each
// block of a pair gets its own shape (sparse with or without rows 2-3, the
// mismatch-bit pattern, dense, extremes), so pairs whose blocks would take
// different short cuts are covered as well as matching ones.
TEST_P(Simd, IdctPairMatchesTwoSingleCalls)
{
    TablePair t(GetParam());
    if (GetParam() == AVX2_LEVEL) {
        const DspTable sse2 = make_table(SSE2_LEVEL);
        EXPECT_NE(t.s.idct_add2, sse2.idct_add2);
        EXPECT_NE(t.s.idct_put2_apart, sse2.idct_put2_apart);
    }
    std::mt19937 rng(81);
    // The pattern follows n % 3: 0 keeps what fill_coefs made, 1 clears rows 4 to 7 except for
    // coefficient 63, and 2 clears rows 2 and 3 too.
    auto fill = [&](int16_t* b, int n) {
        fill_coefs(rng, b, n);
        if (n % 3 != 0) {
            static const int16_t c63[] = {0, 1, -1, 2, -2, 128, -384, 32767, -32768};
            for (int i = 32; i < 64; i++)
                b[i] = 0;
            b[63] = c63[rng() % 9];
            if (n % 3 == 2)  // rows 2-3 empty too
                for (int i = 16; i < 32; i++)
                    b[i] = 0;
        }
    };
    for (int n = 0; n < 6000; n++) {
        alignas(16) int16_t b[128], c1[128], c2[128];
        fill(b, n);
        // The second block draws its own mode from 0..41, the full cycle of patterns in
        // fill_coefs, so its shape does not follow that of the first.
        fill(b + 64, int(rng() % 42));
        // The second block of a pair starts 8 bytes after the first, so the stride has to be at
        // least 16 in size or the two blocks would overlap.
        for (const int stride : {16, 24, 37, -40}) {
            const int as = std::abs(stride);
            const size_t at = (stride < 0 ? size_t(as) * 7 : 0) + rng() % 8;
            const std::vector<uint8_t> base = random_plane(rng, size_t(as) * 8 + 24, n % 3);
            const std::vector<uint8_t> base_b = random_plane(rng, base.size(), n % 3);
            for (int add = 0; add < 2; add++) {
                std::vector<uint8_t> want = base, want_b = base_b;
                std::memcpy(c1, b, sizeof(b));
                const auto one = add ? t.c.idct_add : t.c.idct_put;
                // The expected picture comes from two single calls, each given its own half of the
                // 128 coefficients. The same two calls are then repeated with separate planes for
                // the apart entries.
                one(want.data() + at, stride, c1);
                one(want.data() + at + 8, stride, c1 + 64);
                std::vector<uint8_t> want_apart = base;
                std::memcpy(c1, b, sizeof(b));
                one(want_apart.data() + at, stride, c1);
                one(want_b.data() + at, stride, c1 + 64);
                for (const DspTable* d : {&t.c, &t.s}) {
                    const char* which = d == &t.c ? "portable" : "simd";
                    std::vector<uint8_t> got = base;
                    std::memcpy(c2, b, sizeof(b));
                    (add ? d->idct_add2 : d->idct_put2)(got.data() + at, stride, c2);
                    ASSERT_EQ(got, want) << which << " pair " << n << " add " << add
                                         << " stride " << stride;
                    // Apart: the second block goes to its own plane.
                    std::vector<uint8_t> got_a = base, got_b = base_b;
                    std::memcpy(c2, b, sizeof(b));
                    (add ? d->idct_add2_apart : d->idct_put2_apart)(
                        got_a.data() + at, got_b.data() + at, stride, c2);
                    ASSERT_EQ(got_a, want_apart) << which << " apart " << n << " add " << add
                                                 << " stride " << stride;
                    ASSERT_EQ(got_b, want_b) << which << " apart " << n << " add " << add
                                             << " stride " << stride;
                }
            }
        }
    }
}

// The short cuts of the simple IDCT against the portable ones, over every DC a stream can
// carry and both signs of the mismatch bit (Mpeg12Idct compares them with the IDCT itself).
TEST_P(Simd, IdctShortCutsMatchPortable)
{
    TablePair t(GetParam());
    std::mt19937 rng(83);
    for (int dc = -2048; dc <= 2047; dc++) {
        const int stride = 8 + int(rng() % 24);
        // The low two bits of the DC choose the plane: random, white, or black and white for 2 and
        // 3. On the extreme planes most additions run into the clamp.
        const std::vector<uint8_t> base = random_plane(rng, size_t(stride) * 8, dc & 3);
        std::vector<uint8_t> d1 = base, d2 = base;
        t.c.idct_dc_add(d1.data(), stride, dc);
        t.s.idct_dc_add(d2.data(), stride, dc);
        ASSERT_EQ(d1, d2) << "dc add " << dc;
        // These entries take the DC and coefficient 63 as numbers instead of a block, so they can
        // be run over their whole input range: 4096 DC values with both signs.
        for (int c63 : {1, -1}) {
            d1 = d2 = base;
            t.c.idct_dc63_put(d1.data(), stride, dc, c63);
            t.s.idct_dc63_put(d2.data(), stride, dc, c63);
            ASSERT_EQ(d1, d2) << "dc63 put " << dc << " " << c63;
            d1 = d2 = base;
            t.c.idct_dc63_add(d1.data(), stride, dc, c63);
            t.s.idct_dc63_add(d2.data(), stride, dc, c63);
            ASSERT_EQ(d1, d2) << "dc63 add " << dc << " " << c63;
        }
    }
}

// The forward DCT on sample blocks, prediction differences, every 16-bit value (the
// transform clamps its input) and, for each coefficient, the clamped input that drives
// it furthest either way: the sign pattern of its basis at -1024 and 1023, where the
// 32-bit sums of a faster transform come closest to overflowing.
TEST_P(Simd, ForwardDctMatchesPortable)
{
    TablePair t(GetParam());
    EXPECT_NE(t.s.fdct, t.c.fdct);
    std::mt19937 rng(84);
    std::vector<std::vector<int16_t>> blocks;
    for (int n = 0; n < 3000; n++) {
        std::vector<int16_t> b(64);
        switch (n % 4) {
        case 0: for (auto& v : b) v = int16_t(rng() % 256); break;
        case 1: for (auto& v : b) v = int16_t(int(rng() % 511) - 255); break;
        case 2: for (auto& v : b) v = int16_t(rng()); break;
        // n / 4 counts upwards by one for this kind of block, so fill_coefs goes through all its
        // patterns; passing n would reach only some of them.
        default: fill_coefs(rng, b.data(), n / 4);
        }
        blocks.push_back(b);
    }
    const CosTable& cos = cos_table();
    for (int u = 0; u < 8; u++)
        for (int v = 0; v < 8; v++)
            for (int sign : {1, -1}) {
                std::vector<int16_t> b(64);
                for (int i = 0; i < 64; i++) {
                    // w is the weight of sample i in coefficient (u, v). Giving each sample the
                    // sign of its weight at full size makes all products add up in one direction,
                    // and sign -1 drives the same coefficient the other way. This adds 64 * 2 =
                    // 128 blocks.
                    const double w = cos.c[i / 8][u] * cos.c[i % 8][v] * sign;
                    b[i] = w >= 0 ? 1023 : -1024;
                }
                blocks.push_back(b);
            }
    for (size_t n = 0; n < blocks.size(); n++) {
        alignas(16) int16_t c1[64], c2[64];
        std::memcpy(c1, blocks[n].data(), sizeof(c1));
        std::memcpy(c2, blocks[n].data(), sizeof(c2));
        t.c.fdct(c1);
        t.s.fdct(c2);
        ASSERT_EQ(0, std::memcmp(c1, c2, sizeof(c1))) << "block " << n;
    }
}

// The encoder's comparisons and sums at both block sizes, over line strides of either
// sign and odd offsets, on random, flat white and black-and-white samples.
TEST_P(Simd, EncoderComparisonsMatchPortable)
{
    TablePair t(GetParam());
    EXPECT_NE(t.s.sse[0], t.c.sse[0]);
    EXPECT_NE(t.s.hadamard8_diff[1], t.c.hadamard8_diff[1]);
    // Levels above SSE2 must bring their own Hadamard entry; without this check they could pass by
    // running the SSE2 one again.
    if (GetParam() != SSE2_LEVEL) {
        const DspTable sse2 = make_table(SSE2_LEVEL);
        EXPECT_NE(t.s.hadamard8_diff[1], sse2.hadamard8_diff[1]);
    }
    std::mt19937 rng(85);
    // Pairs the portable and the faster entries of one measure. The pointers lead to the two-size
    // arrays inside t, so the list is valid only as long as t is.
    struct Entry {
        const char* name;
        const MeCmpFunc* c;
        const MeCmpFunc* s;
        bool null_b;  // also compares a alone
    };
    const Entry entries[] = {
        {"sse", t.c.sse, t.s.sse, false},
        {"hadamard8_diff", t.c.hadamard8_diff, t.s.hadamard8_diff, false},
        {"dct_sad", t.c.dct_sad, t.s.dct_sad, false},
        {"dct_max", t.c.dct_max, t.s.dct_max, false},
        {"vsad", t.c.vsad, t.s.vsad, true},
        {"vsse", t.c.vsse, t.s.vsse, true},
    };
    for (int mode = 0; mode < 4; mode++)
        for (int stride : {16, 24, 33, 64, -48})
            for (int off = 0; off < 16; off += 3) {
                const int as = std::abs(stride);
                // Mode 3: b is the inverse of a, the largest differences there are.
                std::vector<uint8_t> a = random_plane(rng, size_t(as) * 19 + 32, mode % 3);
                std::vector<uint8_t> b = random_plane(rng, a.size(), mode == 1 ? 0 : mode % 3);
                if (mode == 3)
                    for (size_t i = 0; i < a.size(); i++)
                        b[i] = uint8_t(255 - a[i]);
                const size_t org = stride < 0 ? size_t(as) * 18 : 0;
                const uint8_t* pa = a.data() + org + off;
                const uint8_t* pb = b.data() + org + (off * 5) % 16;
                ASSERT_EQ(t.c.pix_sum(pa, stride), t.s.pix_sum(pa, stride)) << stride;
                ASSERT_EQ(t.c.pix_norm1(pa, stride), t.s.pix_norm1(pa, stride)) << stride;
                for (const Entry& e : entries)
                    for (int size = 0; size < 2; size++) {
                        const int w = size ? 8 : 16;
                        // The heights include arbitrary ones that are no multiple of 8 and also 0,
                        // where a loop that tests its count only at the end would read lines it
                        // should not.
                        for (int h : {w, w / 2, 1 + int(rng() % 16), 0}) {
                            ASSERT_EQ(e.c[size](nullptr, pa, pb, stride, h),
                                      e.s[size](nullptr, pa, pb, stride, h))
                                << e.name << " size " << size << " mode " << mode << " stride "
                                << stride << " h " << h;
                            if (e.null_b) {
                                ASSERT_EQ(e.c[size](nullptr, pa, nullptr, stride, h),
                                          e.s[size](nullptr, pa, nullptr, stride, h))
                                    << e.name << " alone, size " << size << " h " << h;
                            }
                        }
                    }
                alignas(16) int16_t g1[64], g2[64];
                t.c.get_pixels(g1, pa, stride);
                t.s.get_pixels(g2, pa, stride);
                ASSERT_EQ(0, std::memcmp(g1, g2, sizeof(g1)));
                t.c.diff_pixels(g1, pa, pb, stride);
                t.s.diff_pixels(g2, pa, pb, stride);
                ASSERT_EQ(0, std::memcmp(g1, g2, sizeof(g1)));
            }
}

// The noise-shaping basis operations over the whole 16-bit range of residuals, weights
// and patterns, with the scales the refinement tries, those at the edges of 16 bits and
// beyond them (where a faster version has to give way), and sums past 32 bits.
TEST_P(Simd, BasisOperationsMatchPortable)
{
    TablePair t(GetParam());
    EXPECT_NE(t.s.try_8x8basis, t.c.try_8x8basis);
    std::mt19937 rng(86);
    // The list surrounds the limits of a signed 16-bit factor: 32767 and -32768 still fit, 32768
    // and -32769 do not. A faster version that multiplies in 16 bits must notice the difference.
    const int edge_scales[] = {0,     1,      -1,          32767,     -32768,    32768,
                               -32769, 65535, 1 << 20,     -(1 << 24), INT32_MAX, INT32_MIN + 1};
    for (int n = 0; n < 4000; n++) {
        alignas(16) int16_t rem[64], weight[64], basis[64];
        const bool wide = n % 3 == 0;  // any 16-bit values, else those of real blocks
        for (int i = 0; i < 64; i++) {
            rem[i] = wide ? int16_t(rng()) : int16_t(int(rng() % 32641) - 16320);
            weight[i] = wide ? int16_t(rng()) : int16_t(16 + rng() % 48);
            basis[i] = wide ? int16_t(rng()) : int16_t(int(rng() % 32769) - 16384);
        }
        // Every seventh block has only extreme values. As 7 and 12 share no factor, each edge
        // scale meets such a block within the first 84 rounds.
        if (n % 7 == 0)
            for (int i = 0; i < 64; i++) {
                rem[i] = (rng() & 1) ? 32767 : -32768;
                basis[i] = (rng() & 1) ? 32767 : -32768;
                weight[i] = (rng() & 1) ? 32767 : -32768;
            }
        // The first 144 blocks go through the twelve edge scales twelve times; the remaining ones
        // use scales of -4095..4095.
        const int scale = n < 12 * 12 ? edge_scales[n % 12] : int(rng() % 8191) - 4095;
        ASSERT_EQ(t.c.try_8x8basis(rem, weight, basis, scale),
                  t.s.try_8x8basis(rem, weight, basis, scale))
            << "block " << n << " scale " << scale;
        alignas(16) int16_t r1[64], r2[64];
        // Each table changes its own copy, so both start from the same residual.
        std::memcpy(r1, rem, sizeof(rem));
        std::memcpy(r2, rem, sizeof(rem));
        t.c.add_8x8basis(r1, basis, scale);
        t.s.add_8x8basis(r2, basis, scale);
        ASSERT_EQ(0, std::memcmp(r1, r2, sizeof(r1))) << "block " << n << " scale " << scale;
    }
}

// Every entry that the processor mask changes is one that the tests above compare with
// its portable version: a new faster entry without an equality test fails here.
TEST_P(Simd, EveryReplacedEntryIsCompared)
{
    TablePair t(GetParam());
    // The byte range one member occupies in DspTable, with its name for reference.
    struct Slot {
        const char* name;
        size_t offset, size;
    };
// Takes the whole member, so an array of entries such as put_pixels_tab counts as covered in all
// its sizes and positions. List a member here only when a test compares all of it.
#define SLOT(m) Slot{#m, offsetof(DspTable, m), sizeof(DspTable::m)}
    const Slot compared[] = {
        SLOT(idct), SLOT(idct_put), SLOT(idct_add), SLOT(idct_put2), SLOT(idct_add2),
        SLOT(idct_put2_apart), SLOT(idct_add2_apart), SLOT(idct_dc_add), SLOT(idct_dc63_put),
        SLOT(idct_dc63_add), SLOT(get_pixels), SLOT(diff_pixels), SLOT(put_pixels_clamped),
        SLOT(put_signed_pixels_clamped), SLOT(add_pixels_clamped), SLOT(clear_blocks),
        SLOT(pix_sum), SLOT(pix_norm1), SLOT(put_pixels_tab), SLOT(avg_pixels_tab),
        SLOT(put_no_rnd_pixels_tab), SLOT(avg_no_rnd_pixels_tab), SLOT(put_chroma_pair_tab),
        SLOT(avg_chroma_pair_tab), SLOT(pix_abs), SLOT(fdct), SLOT(sse), SLOT(hadamard8_diff),
        SLOT(dct_sad), SLOT(dct_max), SLOT(vsad), SLOT(vsse), SLOT(try_8x8basis),
        SLOT(add_8x8basis),
    };
#undef SLOT
    // sad[0] and sad[1] are the sizes the motion-compensation test compares.
    const size_t sad_compared = offsetof(DspTable, sad) + 2 * sizeof(MeCmpFunc);
    const auto* c = reinterpret_cast<const unsigned char*>(&t.c);
    const auto* f = reinterpret_cast<const unsigned char*>(&t.s);
    int replaced = 0;
    // Walks both tables in steps of one pointer. Function pointers are aligned to their size, so
    // each step sees exactly one entry. Data that does not depend on the processor, such as the
    // permutation, is equal in both tables and passes as not replaced.
    for (size_t at = 0; at + sizeof(void*) <= sizeof(DspTable); at += sizeof(void*)) {
        if (std::memcmp(c + at, f + at, sizeof(void*)) == 0)
            continue;
        replaced++;
        // sad is handled apart from the list because only its first two entries are compared; a
        // faster version in a later one must still fail here.
        bool covered = at >= offsetof(DspTable, sad) && at < sad_compared;
        for (const Slot& s : compared)
            covered = covered || (at >= s.offset && at < s.offset + s.size);
        EXPECT_TRUE(covered) << "the entry at byte " << at << " of DspTable differs from the "
                             << "portable one but no test compares it";
    }
    // If nothing was replaced, the loop above has checked nothing and the tests of this level have
    // compared the portable entries with themselves.
    EXPECT_GT(replaced, 0);
}

// Runs all Simd tests once per level. The name generator must return a different name for each
// value, as GoogleTest does not accept duplicate test names.
INSTANTIATE_TEST_SUITE_P(Levels, Simd, ::testing::Values(SSE2_LEVEL, SSE4_LEVEL, AVX2_LEVEL),
                         [](const auto& info) {
                             return std::string(info.param == SSE2_LEVEL   ? "sse2"
                                                : info.param == SSE4_LEVEL ? "sse4"
                                                                           : "avx2");
                         });

}  // namespace
