// The wavelet and 4x4 integer-transform comparisons of the DSP table: zero for
// equal blocks, the 4x4 transform against a matrix product, and the wavelets
// weighing a smooth difference below a noisy one of the same size.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "codec/dsputil.h"

namespace {

const DspTable& dsp()
{
    static const DspTable t = [] {
        DspTable d;
        dsputil_init(&d, nullptr);
        return d;
    }();
    return t;
}

constexpr int STRIDE = 24;

struct Blocks {
    std::vector<uint8_t> a, b;
    Blocks() : a(STRIDE * 16, 0), b(STRIDE * 16, 0) {}
};

TEST(TransformCmp, EqualBlocksScoreZero)
{
    Blocks k;
    std::mt19937 rng(1);
    for (auto& v : k.a)
        v = uint8_t(rng());
    k.b = k.a;
    for (const MeCmpFunc* f : {dsp().w53, dsp().w97, dsp().dct264_sad})
        for (int size = 0; size < 2; size++)
            for (int h : {8, 16}) {
                ASSERT_NE(f[size], nullptr);
                EXPECT_EQ(f[size](nullptr, k.a.data(), k.b.data(), STRIDE, h), 0);
            }
}

TEST(TransformCmp, FourByFourTransformMatchesTheMatrixProduct)
{
    static const int C[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
    std::mt19937 rng(2);
    for (int trial = 0; trial < 50; trial++) {
        Blocks k;
        for (size_t i = 0; i < k.a.size(); i++) {
            k.a[i] = uint8_t(rng());
            k.b[i] = uint8_t(rng());
        }
        for (int size = 0; size < 2; size++) {
            const int w = size ? 8 : 16;
            for (int h : {8, 16}) {
                int expected = 0;
                for (int y0 = 0; y0 < h; y0 += 4)
                    for (int x0 = 0; x0 < w; x0 += 4) {
                        int d[4][4], t[4][4];
                        for (int y = 0; y < 4; y++)
                            for (int x = 0; x < 4; x++)
                                d[y][x] = k.a[(y0 + y) * STRIDE + x0 + x] -
                                          k.b[(y0 + y) * STRIDE + x0 + x];
                        for (int i = 0; i < 4; i++)  // t = C d
                            for (int j = 0; j < 4; j++) {
                                t[i][j] = 0;
                                for (int m = 0; m < 4; m++)
                                    t[i][j] += C[i][m] * d[m][j];
                            }
                        for (int i = 0; i < 4; i++)  // C d C^T
                            for (int j = 0; j < 4; j++) {
                                int v = 0;
                                for (int m = 0; m < 4; m++)
                                    v += t[i][m] * C[j][m];
                                expected += std::abs(v);
                            }
                    }
                EXPECT_EQ(dsp().dct264_sad[size](nullptr, k.a.data(), k.b.data(), STRIDE, h),
                          expected);
            }
        }
    }
}

TEST(TransformCmp, WaveletsWeighSmoothDifferencesBelowNoise)
{
    // The same SAD (16 x 16 x 8): a constant difference against alternating +-8.
    Blocks smooth, noise;  // the picture content is a ramp in both
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            smooth.a[y * STRIDE + x] = uint8_t(100 + x + y);
            smooth.b[y * STRIDE + x] = uint8_t(92 + x + y);
            noise.a[y * STRIDE + x] = 100;
            noise.b[y * STRIDE + x] = uint8_t(((x + y) & 1) ? 108 : 92);
        }
    for (const MeCmpFunc* f : {dsp().w53, dsp().w97}) {
        const int s = f[0](nullptr, smooth.a.data(), smooth.b.data(), STRIDE, 16);
        const int n = f[0](nullptr, noise.a.data(), noise.b.data(), STRIDE, 16);
        EXPECT_GT(s, 0);
        EXPECT_LT(s, n);
    }
    // A constant difference d ends in the low band alone: 2 x 2 values of d,
    // weighed 2^3 after three levels.
    EXPECT_EQ(dsp().w53[0](nullptr, smooth.a.data(), smooth.b.data(), STRIDE, 16), 4 * 8 * 8);
}

}  // namespace
