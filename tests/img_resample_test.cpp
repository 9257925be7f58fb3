// The picture resampler and the scaler context.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/img_resample.h"
#include "codec/imgconvert.h"
#include "codec/pixfmt.h"
#include "codec/scaler.h"
#include "util/log.h"

namespace {

// Checks the resampler and the scaler by filling small or synthetic pictures, running them through
// and comparing output bytes, PSNR or log text. Pic owns the planes of one picture and gives
// access by plane, column and row; paint_scene draws the test image and psnr scores the result.
// Resampler tests create a state, may read its fields, run it and then close it. Scaler tests go
// through scale() with contexts mostly held by ScalerPtr. Tests that look at messages hold a
// LogCapture, which routes the log into the shared g_log for as long as it lives.
struct Pic {
    PicturePlanes p{};
    int fmt, w, h;
    Pic(int f, int width, int height) : fmt(f), w(width), h(height) {
        // A constructor cannot use the ASSERT macros, which return from the enclosing function, so
        // a failed allocation is only recorded and the test body still runs.
        EXPECT_EQ(avpicture_alloc(&p, f, w, h), 0);
    }
    ~Pic() { avpicture_free(&p); }
    // The destructor frees the planes, so a copy would free the same memory a second time.
    Pic(const Pic&) = delete;
    // Chroma sizes round up as 4:2:0 needs: a width of 7 has 4 chroma columns, the last covering a
    // single luma column.
    int plane_w(int i) const { return i ? (w + 1) / 2 : w; }
    int plane_h(int i) const { return i ? (h + 1) / 2 : h; }
    // x counts bytes, not pixels. The two agree for the planar pictures this is called on here,
    // but not for packed RGB.
    uint8_t& at(int i, int x, int y) { return p.data[i][y * p.linesize[i] + x]; }
    // One memset from data[0] covers the three planes, which relies on them lying back to back in
    // a single allocation.
    void fill(uint8_t v) { std::memset(p.data[0], v, static_cast<size_t>(size())); }
    int size() const { return avpicture_get_size(fmt, w, h); }
    std::vector<uint8_t> bytes() const { return {p.data[0], p.data[0] + size()}; }
};

// Smooth gradients with some texture and sharp edges, like a natural scene.
void paint_scene(Pic& pic) {
    // Works in fractions of each plane's size, so the same scene comes out whatever the picture's
    // dimensions. Plane 0 gets the detail, planes 1 and 2 only slow waves.
    for (int i = 0; i < 3; i++)
        for (int y = 0; y < pic.plane_h(i); y++)
            for (int x = 0; x < pic.plane_w(i); x++) {
                const double fx = static_cast<double>(x) / pic.plane_w(i);
                const double fy = static_cast<double>(y) / pic.plane_h(i);
                double v;
                if (i == 0) {
                    v = 40 + 150 * fx * (1 - 0.5 * fy) + 20 * std::sin(fx * 25) * std::cos(fy * 17);
                    const double dx = fx - 0.6, dy = fy - 0.4;
                    // The radius is sqrt(0.03), about 0.173 of the picture: at 720x576 the disc is
                    // some 125 columns by 100 rows from centre to edge.
                    if (dx * dx + dy * dy < 0.03)
                        v = 220 - 30 * fy;  // a bright disc with a hard edge
                    // In the bottom quarter, fx * 40 modulo 2 splits the width into 20 dark and 20
                    // plain stripes, each 18 pixels wide at 720.
                    if (fy > 0.75 && std::fmod(fx * 40, 2.0) < 1.0)
                        v -= 35;  // a band of stripes
                } else {
                    // Less than one full wave spans the plane, so scaling costs chroma very
                    // little; this is why the chroma limit further down can be so much stricter
                    // than the one for luma.
                    v = 128 + (i == 1 ? 50 : -40) * std::sin(fx * 3 + fy * 2 + i);
                }
                // Keeps samples in video range. The limit does bite: in the leftmost stripe luma
                // is 40 - 35 = 5 and becomes 16. The long literals match the return type of
                // lround, as std::clamp needs one common type.
                pic.at(i, x, y) = static_cast<uint8_t>(std::clamp(std::lround(v), 16L, 235L));
            }
}

// Pools the squared error over the given planes, so larger planes weigh more. Sizes come from a,
// so b must have the same dimensions. An error of exactly 1 on each sample gives 10 *
// log10(65025), about 48.1 dB; identical pictures give a fixed 99 instead of dividing by zero.
double psnr(Pic& a, Pic& b, int first_plane, int last_plane) {
    double se = 0;
    int64_t n = 0;
    for (int i = first_plane; i <= last_plane; i++)
        for (int y = 0; y < a.plane_h(i); y++)
            for (int x = 0; x < a.plane_w(i); x++) {
                const double d = a.at(i, x, y) - b.at(i, x, y);
                se += d * d;
                n++;
            }
    return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * n / se);
}

// Passes the whole picture as one slice, starting at row 0. The tests expect 0 on success and -1
// when the formats cannot be converted.
int scale(ScalerContext* c, Pic& in, Pic& out) {
    return sws_scale(c, in.p.data, in.p.linesize, 0, in.h, out.p.data, out.p.linesize);
}

// Frees the context when the test scope ends, also when a failed ASSERT returns early. It must not
// be copied, or the context would be freed twice.
struct ScalerPtr {
    ScalerContext* c;
    ~ScalerPtr() { sws_freeContext(c); }
};

// ---- the filter banks ---------------------------------------------------------------------

TEST(ImgResample, FilterBanksAreNormalisedAndCentred) {
    struct Case {
        int in, out;
    };
    // The pairs cover no change, an exact halving, an uneven shrink, a tenfold shrink and an
    // enlargement.
    for (const Case& c : {Case{16, 16}, Case{16, 8}, Case{720, 352}, Case{100, 10},
                          Case{10, 37}}) {
        // The output size comes first in the arguments. Both heights are 4, so only the horizontal
        // bank varies.
        PictureResampleState* s = img_resample_init(c.out, 4, c.in, 4);
        ASSERT_NE(s, nullptr);
        const auto& bank = s->h_filters;
        for (int ph = 0; ph < 16; ph++) {
            // The weights are in units of 1/256. A sum other than 256 would brighten or darken
            // flat areas, by an amount that changes with the phase and so shows as a pattern.
            const int sum = bank[ph][0] + bank[ph][1] + bank[ph][2] + bank[ph][3];
            EXPECT_EQ(sum, 256) << c.in << "->" << c.out << " phase " << ph;
        }
        // The kernel is symmetric: phase p mirrors phase 16 - p.
        for (int ph = 1; ph < 16; ph++)
            for (int k = 0; k < 4; k++)
                EXPECT_EQ(bank[ph][k], bank[16 - ph][3 - k]) << c.in << "->" << c.out;
        // Only 16->16 and 10->37 get here; the shrinking cases are not held to this kernel shape.
        if (c.out >= c.in) {
            // At phase 0 an unshrunk kernel passes the centre sample alone.
            EXPECT_EQ(bank[0][1], 256);
            // The fourth tap needs no check of its own: with 256, 0 and 0 in the others, the sum
            // tested above forces it to 0.
            EXPECT_EQ(bank[0][0], 0);
            EXPECT_EQ(bank[0][2], 0);
            // Phase 8 lies halfway between two input samples and is its own mirror, so the two
            // middle taps must weigh the same.
            EXPECT_EQ(bank[8][1], bank[8][2]);
            EXPECT_LT(bank[8][0], 0);  // the cubic's negative lobes sharpen
        }
        img_resample_close(s);
    }
}

// ---- the resampler ----------------------------------------------------------------------

TEST(ImgResample, ConstantPicturesStayConstantAndOddSizesAreWrittenWhole) {
    struct Case {
        int iw, ih, ow, oh;
    };
    // Each entry reads input size, then output size. Odd sizes and single pixels exercise the
    // rounded-up chroma planes, and 31x2 -> 3x17 shrinks one way while it grows the other.
    const Case cases[] = {{16, 16, 8, 8},   {8, 8, 16, 16},  {7, 5, 13, 9},   {13, 9, 7, 5},
                          {720, 576, 353, 289}, {1, 1, 5, 3},  {5, 3, 1, 1},   {31, 2, 3, 17}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.iw) + "x" + std::to_string(c.ih) + " -> " +
                     std::to_string(c.ow) + "x" + std::to_string(c.oh));
        PictureResampleState* s = img_resample_init(c.ow, c.oh, c.iw, c.ih);
        ASSERT_NE(s, nullptr);
        Pic in(PIX_FMT_YUV420P, c.iw, c.ih), a(PIX_FMT_YUV420P, c.ow, c.oh),
            b(PIX_FMT_YUV420P, c.ow, c.oh);
        // Luma takes iw * ih bytes with no row padding. The next memset starts at data[1] and
        // covers both chroma planes: for 7x5 the total is 35 + 12 + 12 = 59, which leaves 24.
        std::memset(in.p.data[0], 180, static_cast<size_t>(c.iw * c.ih));
        std::memset(in.p.data[1], 60, static_cast<size_t>(in.size() - c.iw * c.ih));
        // The two outputs start with opposite contents, so a byte the resampler skips stays 0x00
        // in one and 0xFF in the other and breaks the comparison below.
        a.fill(0x00);
        b.fill(0xFF);
        img_resample(s, &a.p, &in.p);
        img_resample(s, &b.p, &in.p);
        img_resample_close(s);
        EXPECT_EQ(a.bytes(), b.bytes()) << "unwritten output bytes";
        for (int i = 0; i < 3; i++)
            for (int y = 0; y < a.plane_h(i); y++)
                for (int x = 0; x < a.plane_w(i); x++)
                    ASSERT_EQ(a.at(i, x, y), i ? 60 : 180) << i << " " << x << "," << y;
    }
}

// A squeeze to one column steps by more than 2^31 per output sample.
TEST(ImgResample, ExtremeRatiosUseWideSteps) {
    for (bool wide : {true, false}) {
        // One run squeezes 40000 columns to 1 and the other 40000 rows to 1, so both the
        // horizontal and the vertical step are tested.
        const int iw = wide ? 40000 : 2, ih = wide ? 2 : 40000;
        const int ow = wide ? 1 : 2, oh = wide ? 2 : 1;
        PictureResampleState* s = img_resample_init(ow, oh, iw, ih);
        ASSERT_NE(s, nullptr);
        // Steps are 16.16 fixed point. 40000 << 16 is 2621440000, above the 2147483647 a signed
        // 32-bit value can hold, hence the 64-bit operand.
        EXPECT_EQ(wide ? s->h_step : s->v_step, int64_t{40000} << 16);
        Pic in(PIX_FMT_YUV420P, iw, ih), out(PIX_FMT_YUV420P, ow, oh);
        in.fill(200);
        // The first few samples along the long side decide the output; the rest are skipped.
        for (int k = 0; k < 3; k++)
            for (int j = 0; j < 2; j++)
                in.at(0, wide ? k : j, wide ? j : k) = 40;
        img_resample(s, &out.p, &in.p);
        img_resample_close(s);
        // A step that wrapped or a filter placed further along the long side would pick up the 200
        // of the remaining samples instead of 40.
        EXPECT_NEAR(out.at(0, 0, 0), 40, 2);
    }
}

TEST(ImgResample, BandsAreSkippedAndPadsLeftAlone) {
    // With these bands and pads a 32x24 area of the input is scaled into a 24x22 area of the
    // output. The values are even, so they halve exactly for 4:2:0 chroma.
    const int iw = 40, ih = 30, ow = 36, oh = 28;
    const int top = 4, bottom = 2, left = 6, right = 2;         // input bands
    const int ptop = 2, pbottom = 4, pleft = 4, pright = 8;     // output pads
    // Argument order is output size, input size, the input bands as top, bottom, left, right, and
    // then the output pads in the same order.
    PictureResampleState* s = img_resample_full_init(ow, oh, iw, ih, top, bottom, left, right,
                                                     ptop, pbottom, pleft, pright);
    ASSERT_NE(s, nullptr);
    Pic in(PIX_FMT_YUV420P, iw, ih), out(PIX_FMT_YUV420P, ow, oh);
    in.fill(255);  // the bands: must not leak into the output
    for (int i = 0; i < 3; i++) {
        const int sh = i ? 1 : 0;
        // For luma this paints rows 4 to 27 and columns 6 to 37; for chroma rows 2 to 13 and
        // columns 3 to 18.
        for (int y = top >> sh; y < (ih - bottom) >> sh; y++)
            for (int x = left >> sh; x < (iw - right) >> sh; x++)
                in.at(i, x, y) = 50;
    }
    // 0x77 is 119, which differs from both the picture's 50 and the bands' 255, so a touched pad
    // and a leaking band each show up.
    out.fill(0x77);
    img_resample(s, &out.p, &in.p);
    img_resample_close(s);
    for (int i = 0; i < 3; i++) {
        const int sh = i ? 1 : 0;
        for (int y = 0; y < out.plane_h(i); y++)
            for (int x = 0; x < out.plane_w(i); x++) {
                // The shifts bind tighter than the comparisons. Luma is inside at rows 2 to 23 and
                // columns 4 to 27, chroma at rows 1 to 11 and columns 2 to 13.
                const bool inner = y >= ptop >> sh && y < (oh - pbottom) >> sh &&
                                   x >= pleft >> sh && x < (ow - pright) >> sh;
                ASSERT_EQ(out.at(i, x, y), inner ? 50 : 0x77) << i << " " << x << "," << y;
            }
    }
}

TEST(ImgResample, RejectsImpossibleSetups) {
    EXPECT_EQ(img_resample_init(0, 10, 10, 10), nullptr);
    EXPECT_EQ(img_resample_init(10, 10, 10, 0), nullptr);
    EXPECT_EQ(img_resample_init(-4, 10, 10, 10), nullptr);
    EXPECT_EQ(img_resample_init(214748364, 1, 10, 10), nullptr);
    EXPECT_EQ(img_resample_init(10, 10, 30000, 30000), nullptr);  // fails the size check
    // Bands or pads that leave nothing inside.
    EXPECT_EQ(img_resample_full_init(10, 10, 10, 10, 5, 5, 0, 0, 0, 0, 0, 0), nullptr);
    // The left and right pads, 6 + 4, use up the whole output width of 10.
    EXPECT_EQ(img_resample_full_init(10, 10, 20, 20, 0, 0, 0, 0, 0, 0, 6, 4), nullptr);
    // A negative band would start reading above the first row of the picture.
    EXPECT_EQ(img_resample_full_init(10, 10, 20, 20, -2, 0, 0, 0, 0, 0, 0, 0), nullptr);
    img_resample_close(nullptr);
}

// The cubic reproduces a straight ramp, so an upscaled ramp sits on the line
// through the input samples at each output position; a filter off by a phase
// or a tap would leave it.
TEST(ImgResample, UpscaledRampFollowsTheLine) {
    // The height stays at 8, so only the horizontal filter shapes the result.
    const int iw = 64, ih = 8, ow = 150, oh = 8;
    PictureResampleState* s = img_resample_init(ow, oh, iw, ih);
    ASSERT_NE(s, nullptr);
    Pic in(PIX_FMT_YUV420P, iw, ih), out(PIX_FMT_YUV420P, ow, oh);
    in.fill(128);
    for (int y = 0; y < ih; y++)
        for (int x = 0; x < iw; x++)
            in.at(0, x, y) = static_cast<uint8_t>(20 + 3 * x);
    img_resample(s, &out.p, &in.p);
    // The step is copied out first because closing the state ends its lifetime.
    const int64_t step = s->h_step;
    img_resample_close(s);
    for (int x = 0; x < ow; x++) {
        const double pos = static_cast<double>(x * step) / 65536.0;
        // The four taps read from one sample before the position to two after it, so pos must be
        // at least 1 and at most 61 for the last tap to stay within column 63.
        if (pos < 1 || pos > iw - 3)
            continue;  // edge taps repeat the border
        // The ramp climbs 3 levels per input sample, so a result shifted by a whole tap misses the
        // line by 3, well past the tolerance of 1. At output column 75 the position is about 32
        // and the expected value about 116.
        EXPECT_NEAR(out.at(0, x, 3), 20 + 3 * pos, 1.0) << x;
    }
}

// ---- the scaler ----------------------------------------------------------------------------

TEST(Scaler, Pal720To352AndBackKeepsDetail) {
    Pic src(PIX_FMT_YUV420P, 720, 576), small(PIX_FMT_YUV420P, 352, 288),
        back(PIX_FMT_YUV420P, 720, 576);
    paint_scene(src);
    ScalerPtr down{sws_getContext(720, 576, PIX_FMT_YUV420P, 352, 288, PIX_FMT_YUV420P, 4,
                                  nullptr, nullptr, nullptr)};
    ScalerPtr up{sws_getContext(352, 288, PIX_FMT_YUV420P, 720, 576, PIX_FMT_YUV420P, 4, nullptr,
                                nullptr, nullptr)};
    ASSERT_NE(down.c, nullptr);
    ASSERT_NE(up.c, nullptr);
    ASSERT_EQ(scale(down.c, src, small), 0);
    ASSERT_EQ(scale(up.c, small, back), 0);
    // Luma is scored alone, while Cb and Cr share one figure.
    const double luma = psnr(src, back, 0, 0), chroma = psnr(src, back, 1, 2);
    std::printf("720x576 -> 352x288 -> 720x576: PSNR luma %.2f dB, chroma %.2f dB\n", luma,
                chroma);
    // Stores the figures in the test report, so a slow loss of quality can be seen before a limit
    // is crossed.
    RecordProperty("psnr_luma_db", std::to_string(luma));
    RecordProperty("psnr_chroma_db", std::to_string(chroma));
    // 37 dB allows a mean squared error of about 13 per sample; the 50 dB asked of chroma allows
    // only about 0.65.
    EXPECT_GT(luma, 37.0);
    EXPECT_GT(chroma, 50.0);
}

// The same shrink by an independent scaler: the two must agree closely on luma
// (chroma siting conventions differ between them, luma has none).
TEST(Scaler, AgreesWithPeerScaler) {
    if (std::system("command -v y4mscaler >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "y4mscaler is not installed";
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/img_resample_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string in_path = std::string(dir) + "/in.y4m", out_path = std::string(dir) + "/out.y4m";
    Pic src(PIX_FMT_YUV420P, 720, 576), ours(PIX_FMT_YUV420P, 352, 288),
        theirs(PIX_FMT_YUV420P, 352, 288);
    paint_scene(src);
    {
        FILE* f = std::fopen(in_path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // A Y4M stream is one header line, then a FRAME line before each picture's raw Y, Cb and
        // Cr planes. That is the order the Pic buffer already has, so it can be written in one
        // piece.
        std::fputs("YUV4MPEG2 W720 H576 F25:1 Ip A1:1 C420jpeg\nFRAME\n", f);
        std::fwrite(src.p.data[0], 1, static_cast<size_t>(src.size()), f);
        std::fclose(f);
    }
    const std::string cmd = "y4mscaler -v 0 -O size=352x288 < " + in_path + " > " + out_path;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    {
        FILE* f = std::fopen(out_path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        // Skips the stream header and the FRAME line, whatever the peer put in them. The count is
        // tested before the next read, so no picture byte is consumed after the second newline.
        int newlines = 0;
        for (int ch; newlines < 2 && (ch = std::fgetc(f)) != EOF;)
            newlines += ch == '\n';
        ASSERT_EQ(std::fread(theirs.p.data[0], 1, static_cast<size_t>(theirs.size()), f),
                  static_cast<size_t>(theirs.size()));
        std::fclose(f);
    }
    // Both files have to go first, since rmdir removes only an empty directory.
    std::remove(in_path.c_str());
    std::remove(out_path.c_str());
    rmdir(dir);
    ScalerPtr c{sws_getContext(720, 576, PIX_FMT_YUV420P, 352, 288, PIX_FMT_YUV420P, 0, nullptr,
                               nullptr, nullptr)};
    ASSERT_EQ(scale(c.c, src, ours), 0);
    const double luma = psnr(ours, theirs, 0, 0);
    std::printf("luma PSNR against y4mscaler: %.2f dB\n", luma);
    EXPECT_GT(luma, 38.0);
}

// The log callback is a plain function pointer and can carry no state of its own, so captured
// messages land in this global as "level:text".
std::vector<std::string> g_log;
void capture_log(void*, int level, const char* fmt, va_list vl) {
    // Longer messages are cut to 255 characters by vsnprintf.
    char buf[256];
    std::vsnprintf(buf, sizeof buf, fmt, vl);
    g_log.push_back(std::to_string(level) + ":" + buf);
}

// Starts each test with an empty log and puts the default callback back at the end, so later tests
// do not write into g_log.
struct LogCapture {
    LogCapture() {
        g_log.clear();
        av_log_set_callback(capture_log);
    }
    ~LogCapture() { av_log_set_callback(av_log_default_callback); }
};

TEST(Scaler, EqualSizesCopyOrConvertDirectly) {
    LogCapture log;
    std::mt19937 rng(2);
    Pic yuv(PIX_FMT_YUV420P, 9, 7), copy(PIX_FMT_YUV420P, 9, 7);
    // Random but repeatable samples between 16 and 215; the fixed seed makes a failure
    // reproducible.
    for (int i = 0; i < yuv.size(); i++)
        yuv.p.data[0][i] = static_cast<uint8_t>(16 + rng() % 200);
    ScalerPtr same{sws_getContext(9, 7, PIX_FMT_YUV420P, 9, 7, PIX_FMT_YUV420P, 0, nullptr,
                                  nullptr, nullptr)};
    ASSERT_EQ(scale(same.c, yuv, copy), 0);
    EXPECT_EQ(copy.bytes(), yuv.bytes());

    // rgb24 -> yuv444p at one size has a direct loop; a detour through 4:2:0 would blur chroma.
    Pic rgb(PIX_FMT_RGB24, 9, 7), direct(PIX_FMT_YUV444P, 9, 7), scaled(PIX_FMT_YUV444P, 9, 7);
    for (int i = 0; i < rgb.size(); i++)
        rgb.p.data[0][i] = static_cast<uint8_t>(rng());
    // The direct conversion is the reference: the scaler has to give the same bytes at equal
    // sizes.
    ASSERT_EQ(img_convert(&direct.p, PIX_FMT_YUV444P, &rgb.p, PIX_FMT_RGB24, 9, 7), 0);
    ScalerPtr conv{sws_getContext(9, 7, PIX_FMT_RGB24, 9, 7, PIX_FMT_YUV444P, 0, nullptr, nullptr,
                                  nullptr)};
    ASSERT_EQ(scale(conv.c, rgb, scaled), 0);
    EXPECT_EQ(scaled.bytes(), direct.bytes());
    // An empty log also shows that no intermediate format was announced for either context.
    EXPECT_TRUE(g_log.empty());
}

TEST(Scaler, OtherFormatsGoThroughYuv420p) {
    LogCapture log;
    ScalerPtr c{sws_getContext(16, 12, PIX_FMT_RGB24, 8, 6, PIX_FMT_RGB32, 0, nullptr, nullptr,
                               nullptr)};
    ASSERT_NE(c.c, nullptr);
    // The notice comes from creating the context, before a single picture has been scaled.
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0], "1:PIX_FMT_YUV420P will be used as an intermediate format for rescaling\n");
    Pic rgb(PIX_FMT_RGB24, 16, 12), out(PIX_FMT_RGB32, 8, 6);
    for (int i = 0; i < 16 * 12; i++) {
        rgb.p.data[0][3 * i] = 200;
        rgb.p.data[0][3 * i + 1] = 100;
        rgb.p.data[0][3 * i + 2] = 50;
    }
    ASSERT_EQ(scale(c.c, rgb, out), 0);
    for (int i = 0; i < 8 * 6; i++) {
        uint32_t v;
        // Reads the pixel as a native word, with alpha in the top byte and then red, green and
        // blue, whatever the machine's byte order.
        std::memcpy(&v, out.p.data[0] + 4 * i, 4);
        // The colour passes through YUV and back, and each conversion rounds, so a few levels of
        // drift are accepted.
        EXPECT_NEAR(static_cast<int>(v >> 16 & 0xFF), 200, 3);
        EXPECT_NEAR(static_cast<int>(v >> 8 & 0xFF), 100, 3);
        EXPECT_NEAR(static_cast<int>(v & 0xFF), 50, 3);
        // RGB24 has no alpha, so the output must come out fully opaque.
        EXPECT_EQ(v >> 24, 0xFFu);
    }
}

TEST(Scaler, UnroutableFormatsFailWithMessage) {
    LogCapture log;
    Pic yuv(PIX_FMT_YUV420P, 8, 8), out(PIX_FMT_BGR565, 4, 4), same(PIX_FMT_BGR565, 8, 8);
    yuv.fill(128);
    ScalerPtr scaled{sws_getContext(8, 8, PIX_FMT_YUV420P, 4, 4, PIX_FMT_BGR565, 0, nullptr,
                                    nullptr, nullptr)};
    // Both paths are covered: one context has to resize, the other only to convert. Each is
    // created without error, and the failure shows only when a picture is scaled.
    ScalerPtr plain{sws_getContext(8, 8, PIX_FMT_YUV420P, 8, 8, PIX_FMT_BGR565, 0, nullptr,
                                   nullptr, nullptr)};
    // Drops whatever was logged while the contexts were created, so the list below holds just the
    // two scaling failures.
    g_log.clear();
    EXPECT_EQ(scale(scaled.c, yuv, out), -1);
    EXPECT_EQ(scale(plain.c, yuv, same), -1);
    EXPECT_EQ(g_log, (std::vector<std::string>{"0:pixel format conversion not handled\n",
                                               "0:pixel format conversion not handled\n"}));
}

TEST(Scaler, CachedContextIsReusedOnlyForTheSameSetup) {
    LogCapture log;
    // With no context to reuse, the call creates one.
    ScalerContext* c = sws_getCachedContext(nullptr, 32, 32, PIX_FMT_YUV420P, 16, 16,
                                            PIX_FMT_YUV420P, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(sws_getCachedContext(c, 32, 32, PIX_FMT_YUV420P, 16, 16, PIX_FMT_YUV420P, 0,
                                   nullptr, nullptr, nullptr),
              c);
    // A change of any of the six settings gives a fresh context (the old one is freed).
    c = sws_getCachedContext(c, 32, 32, PIX_FMT_YUV420P, 16, 16, PIX_FMT_RGB24, 0, nullptr,
                             nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->dst_pix_fmt, PIX_FMT_RGB24);
    // Only the output size changes here, from 16x16 to 32x32. The resampling state must carry the
    // new width although input and output are now equally large.
    c = sws_getCachedContext(c, 32, 32, PIX_FMT_YUV420P, 32, 32, PIX_FMT_RGB24, 0, nullptr,
                             nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->resampling_ctx->out_width, 32);
    EXPECT_EQ(c->class_info->class_title, nullptr);
    EXPECT_EQ(c->class_info->option, nullptr);
    sws_freeContext(c);
    sws_freeContext(nullptr);
    EXPECT_EQ(sws_getContext(0, 32, PIX_FMT_YUV420P, 16, 16, PIX_FMT_YUV420P, 0, nullptr, nullptr,
                             nullptr),
              nullptr);
    // PIX_FMT_NB is the number of formats, so it is the first index past the valid ones.
    EXPECT_EQ(sws_getContext(32, 32, PIX_FMT_NB, 16, 16, PIX_FMT_YUV420P, 0, nullptr, nullptr,
                             nullptr),
              nullptr);
}

}  // namespace
