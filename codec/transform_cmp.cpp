// codec/transform_cmp.cpp: the wavelet (w53, w97) and 4x4 integer-transform
// comparisons of the DSP table: a block difference is transformed and its
// coefficients summed in magnitude, so that errors which code cheaply weigh
// little.
#include <cstdint>
#include <cstdlib>

#include "codec/dsputil.h"

namespace {

constexpr int MAX_W = 16, MAX_H = 16;

// One level of the reversible 5/3 lifting wavelet over n samples (n even,
// mirrored at the ends): low half first, then high half.
void lift53(int* v, int n, int step) noexcept
{
    int tmp[MAX_W > MAX_H ? MAX_W : MAX_H];
    const int half = n / 2;
    for (int i = 0; i < half; i++) {
        const int right = 2 * i + 2 < n ? v[(2 * i + 2) * step] : v[(2 * i) * step];
        tmp[half + i] = v[(2 * i + 1) * step] - ((v[2 * i * step] + right) >> 1);
    }
    for (int i = 0; i < half; i++) {
        const int left = i > 0 ? tmp[half + i - 1] : tmp[half];
        tmp[i] = v[2 * i * step] + ((left + tmp[half + i] + 2) >> 2);
    }
    for (int i = 0; i < n; i++)
        v[i * step] = tmp[i];
}

// One level of the 9/7 wavelet, its four lifting steps in 12-bit fixed point
// (the samples carry 4 fraction bits).
void lift97(int* v, int n, int step) noexcept
{
    int x[MAX_W > MAX_H ? MAX_W : MAX_H] = {};
    for (int i = 0; i < n; i++)
        x[i] = v[i * step];
    auto at = [&](int i) -> int& { return x[i < 0 ? -i : (i >= n ? 2 * (n - 1) - i : i)]; };
    auto lift = [&](int first, int coef) {
        for (int i = first; i < n; i += 2)
            x[i] += int((int64_t(coef) * (at(i - 1) + at(i + 1)) + 2048) >> 12);
    };
    lift(1, -6497);  // alpha -1.586134342
    lift(0, -217);   // beta  -0.052980119
    lift(1, 3616);   // gamma  0.882911076
    lift(0, 1817);   // delta  0.443506852
    const int half = n / 2;
    for (int i = 0; i < half; i++) {
        v[i * step] = x[2 * i];
        v[(half + i) * step] = x[2 * i + 1];
    }
}

// The weighted coefficient magnitudes of a wavelet pyramid of the W x h
// difference: the details of level l (from the finest, 0) weigh 2^l, the
// remaining low band 2^levels, so that coarse errors count as much as the
// area they cover.
template <int W, bool Is97>
int wavelet_cmp(void*, const uint8_t* a, const uint8_t* b, int line_size, int h) noexcept
{
    if (h > MAX_H || h < 2)
        return 0;
    int t[MAX_H][MAX_W];
    for (int y = 0; y < h; y++)
        for (int x = 0; x < W; x++)
            t[y][x] = (a[y * line_size + x] - b[y * line_size + x]) * (Is97 ? 16 : 1);
    int w = W, hh = h, level = 0;
    int64_t sum = 0;
    while (w >= 4 && hh >= 4) {
        for (int y = 0; y < hh; y++)
            Is97 ? lift97(&t[y][0], w, 1) : lift53(&t[y][0], w, 1);
        for (int x = 0; x < w; x++)
            Is97 ? lift97(&t[0][x], hh, MAX_W) : lift53(&t[0][x], hh, MAX_W);
        for (int y = 0; y < hh; y++)
            for (int x = 0; x < w; x++)
                if (y >= hh / 2 || x >= w / 2)
                    sum += int64_t(std::abs(t[y][x])) << level;
        w /= 2;
        hh /= 2;
        level++;
    }
    for (int y = 0; y < hh; y++)
        for (int x = 0; x < w; x++)
            sum += int64_t(std::abs(t[y][x])) << level;
    return int(Is97 ? sum >> 4 : sum);
}

// The 4x4 integer core transform (rows [1 1 1 1], [2 1 -1 -2], [1 -1 -1 1],
// [1 -2 2 -1]) of each 4x4 tile of the difference, coefficients summed.
template <int W>
int transform4x4_cmp(void*, const uint8_t* a, const uint8_t* b, int line_size, int h) noexcept
{
    int sum = 0;
    for (int y0 = 0; y0 + 4 <= h; y0 += 4)
        for (int x0 = 0; x0 < W; x0 += 4) {
            int d[4][4];
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++) {
                    const int o = (y0 + y) * line_size + x0 + x;
                    d[y][x] = a[o] - b[o];
                }
            for (int pass = 0; pass < 2; pass++)
                for (int i = 0; i < 4; i++) {
                    int& p0 = pass ? d[0][i] : d[i][0];
                    int& p1 = pass ? d[1][i] : d[i][1];
                    int& p2 = pass ? d[2][i] : d[i][2];
                    int& p3 = pass ? d[3][i] : d[i][3];
                    const int s03 = p0 + p3, d03 = p0 - p3, s12 = p1 + p2, d12 = p1 - p2;
                    p0 = s03 + s12;
                    p1 = 2 * d03 + d12;
                    p2 = s03 - s12;
                    p3 = d03 - 2 * d12;
                }
            for (const auto& row : d)
                for (int v : row)
                    sum += std::abs(v);
        }
    return sum;
}

}  // namespace

void tq_dsputil_init_transform_cmp(DspTable* c) noexcept
{
    c->w53[0] = wavelet_cmp<16, false>;
    c->w53[1] = wavelet_cmp<8, false>;
    c->w97[0] = wavelet_cmp<16, true>;
    c->w97[1] = wavelet_cmp<8, true>;
    c->dct264_sad[0] = transform4x4_cmp<16>;
    c->dct264_sad[1] = transform4x4_cmp<8>;
}
