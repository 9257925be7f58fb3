// Pixel-format conversion, deinterlacing and the box shrinks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/imgconvert.h"
#include "codec/pixfmt.h"
#include "util/cpu.h"

namespace {

// ---- pictures with a guarded allocation per plane ---------------------------------------
//
// Every plane is its own heap block (so AddressSanitizer sees an overrun), its
// rows are separated by canary gaps and it is framed by canary zones, so a
// converter that writes one byte outside a row of its layout is caught even
// where the write would stay inside the block.

constexpr int GUARD = 32;  // canary bytes before and after each plane
// The gap also makes the stride differ from the row length, so code that steps by the row length
// instead of linesize drifts into the canaries.
constexpr int GAP = 8;     // canary bytes after each row

// The block is laid out as GUARD bytes, then rows * stride bytes, then GUARD bytes. data() skips
// the front guard, so offsets taken from it are negative in the front zone and rows * stride or
// more in the back zone.
struct GuardedPlane {
    std::vector<uint8_t> block;
    int row_bytes = 0, rows = 0, stride = 0;
    uint8_t* data() { return block.data() + GUARD; }
};

// `pic` holds raw pointers into the blocks owned by `plane`. A copied GuardedPicture would get new
// blocks but keep pointers into the old ones, so pass it by reference.
struct GuardedPicture {
    int fmt, w, h;
    GuardedPlane plane[3];
    PicturePlanes pic{};
    int planes = 0;

    GuardedPicture(int f, int width, int height) : fmt(f), w(width), h(height) {
        PicturePlanes layout{};
        // The null base address means only the line sizes of this layout are used. If the format
        // has no layout, `planes` stays 0: the loops below do nothing, canary_fault() returns ""
        // and samples() is empty, so the full matrix test can still build such a picture.
        if (avpicture_fill(&layout, nullptr, f, w, h) < 0)
            return;
        const PixelFormatDescriptor& d = tq_pix_fmt_info[f];
        // The loop stops at the first zero line size, so the planes in use are numbered from 0
        // without holes.
        for (int i = 0; i < 3 && layout.linesize[i]; i++) {
            GuardedPlane& p = plane[i];
            p.row_bytes = layout.linesize[i];
            p.rows = h;
            // For the palette, neither the line size nor the chroma rule gives the real extent, so
            // it is set by hand as one row of 256 * 4 bytes.
            if (f == PIX_FMT_PAL8 && i == 1) {
                p.row_bytes = 1024;  // the palette is read as 256 consecutive words
                p.rows = 1;
            } else if (i > 0) {
                // Rounds the chroma height up, so an odd last luma row still has its chroma row: h
                // = 5 with shift 1 gives (5 + 2 - 1) >> 1 = 3. The 64-bit sum keeps the addition
                // from overflowing.
                p.rows = static_cast<int>((int64_t{h} + (1 << d.chroma_shift_y) - 1) >>
                                          d.chroma_shift_y);
            }
            p.stride = p.row_bytes + GAP;
            // With 39 sample bytes and 3 rows, the stride is 47 and the block takes 64 + 141 = 205
            // bytes.
            p.block.assign(static_cast<size_t>(2 * GUARD + p.stride * p.rows), 0);
            pic.data[i] = p.data();
            // The palette has no second row to step to, so its line size is given as 4, the size
            // of one entry, and not as the guarded stride.
            pic.linesize[i] = i == 1 && f == PIX_FMT_PAL8 ? 4 : p.stride;
            planes = i + 1;
        }
    }

    // Samples get `fill`, canaries get `canary`.
    void paint(uint8_t fill, uint8_t canary) {
        // The whole block gets the canary first and the sample rows are then painted over it,
        // which leaves the canary in both guards and all row gaps.
        for (int i = 0; i < planes; i++) {
            GuardedPlane& p = plane[i];
            std::fill(p.block.begin(), p.block.end(), canary);
            for (int y = 0; y < p.rows; y++)
                std::memset(p.data() + y * p.stride, fill, static_cast<size_t>(p.row_bytes));
        }
    }

    // Overwrites the canaries too, so canary_fault() means nothing afterwards. Use it on source
    // pictures only; destinations need paint().
    void randomise(std::mt19937& rng) {
        for (int i = 0; i < planes; i++)
            for (uint8_t& b : plane[i].block)
                b = static_cast<uint8_t>(rng());
    }

    // Empty when every canary still holds `canary`, else where one does not.
    std::string canary_fault(uint8_t canary) {
        for (int i = 0; i < planes; i++) {
            GuardedPlane& p = plane[i];
            for (size_t k = 0; k < p.block.size(); k++) {
                // Offsets count from the first sample. With a stride of 47 and rows of 39 bytes, k
                // = 73 gives offset 41, which is past 39 and therefore a gap byte. The test for
                // off >= 0 must come first, because the remainder of a negative offset is not
                // positive and would pass as a sample.
                const int64_t off = static_cast<int64_t>(k) - GUARD;
                const bool inside = off >= 0 && off < int64_t{p.stride} * p.rows &&
                                    off % p.stride < p.row_bytes;
                if (!inside && p.block[k] != canary)
                    return "plane " + std::to_string(i) + " offset " + std::to_string(off);
            }
        }
        return {};
    }

    // Joins the sample rows without gaps or guards, so two pictures of the same format and size
    // compare equal even when their canaries differ.
    std::vector<uint8_t> samples() {
        std::vector<uint8_t> out;
        for (int i = 0; i < planes; i++)
            for (int y = 0; y < plane[i].rows; y++)
                out.insert(out.end(), plane[i].data() + y * plane[i].stride,
                           plane[i].data() + y * plane[i].stride + plane[i].row_bytes);
        return out;
    }
};

// States the expected outcome of img_convert() for a pair of formats, kept apart from the
// converter's own tables so that a route gained or lost there shows up as a test failure.
bool has_route(int src, int dst) {
    auto unreachable = [](int f) {
        switch (f) {
        case PIX_FMT_BGR32: case PIX_FMT_BGR565: case PIX_FMT_BGR555: case PIX_FMT_BGR8:
        case PIX_FMT_BGR4: case PIX_FMT_BGR4_BYTE: case PIX_FMT_RGB8: case PIX_FMT_RGB4:
        case PIX_FMT_RGB4_BYTE: case PIX_FMT_RGB32_1: case PIX_FMT_BGR32_1:
        case PIX_FMT_XVMCMC: case PIX_FMT_XVMCIDCT:
            return true;
        }
        return false;
    };
    // This must precede the reachability test: BGR565 to BGR565 is a plain copy and succeeds,
    // although BGR565 converts to nothing else. The two XVMC formats fail even as a copy.
    if (src == dst)
        return src != PIX_FMT_XVMCMC && src != PIX_FMT_XVMCIDCT;
    // UYYVYY411 is one-way: it can be read but not produced from another format.
    return !unreachable(src) && !unreachable(dst) && dst != PIX_FMT_UYYVYY411;
}

// Every pair converts or fails as the routing promises, writes inside its
// layout only, and writes every byte of it (the result does not depend on
// what the destination held before).
TEST(ImgConvert, FullFormatMatrixStaysInBoundsAndWritesEverything) {
    struct Size {
        int w, h;
    };
    // The sizes are small and mostly odd, so that partial chroma blocks, partial bytes of the
    // 1-bit formats and pictures smaller than one chroma block all occur.
    const Size sizes[] = {{1, 1}, {7, 5}, {8, 6}, {13, 3}, {2, 9}};
    std::mt19937 rng(1);
    for (const Size& sz : sizes) {
        for (int s = 0; s < PIX_FMT_NB; s++) {
            GuardedPicture src(s, sz.w, sz.h);
            for (int d = 0; d < PIX_FMT_NB; d++) {
                SCOPED_TRACE(std::string(sonvid_get_pix_fmt_name(s)) + " -> " +
                             sonvid_get_pix_fmt_name(d) + " at " + std::to_string(sz.w) + "x" +
                             std::to_string(sz.h));
                // Fresh noise for each destination; both conversions below read the same source,
                // so any difference between them comes from the destination.
                src.randomise(rng);
                GuardedPicture a(d, sz.w, sz.h), b(d, sz.w, sz.h);
                // The two destinations start with opposite bits. A byte, or even a single bit,
                // that the converter leaves alone stays 0 in one and 1 in the other, and the
                // samples() comparison finds it. The canaries differ as well, so a stray write
                // that happens to equal one canary cannot equal the other.
                a.paint(0x00, 0x5A);
                b.paint(0xFF, 0xA5);
                const int ra = img_convert(&a.pic, d, &src.pic, s, sz.w, sz.h);
                const int rb = img_convert(&b.pic, d, &src.pic, s, sz.w, sz.h);
                ASSERT_EQ(ra, rb);
                // The expected failures are checked as strictly as the successes: a pair without a
                // route must return -1, not merely leave the picture alone.
                ASSERT_EQ(ra, has_route(s, d) ? 0 : -1);
                // Checked before looking at the result, since a conversion that fails must not
                // write outside its rows either.
                ASSERT_EQ(a.canary_fault(0x5A), "");
                ASSERT_EQ(b.canary_fault(0xA5), "");
                if (ra == 0) {
                    ASSERT_EQ(a.samples(), b.samples()) << "some destination byte left unwritten";
                }
            }
        }
    }
}

TEST(ImgConvert, RejectsBadArguments) {
    GuardedPicture a(PIX_FMT_RGB24, 4, 4), b(PIX_FMT_YUV420P, 4, 4);
    EXPECT_EQ(img_convert(&a.pic, PIX_FMT_RGB24, &b.pic, -1, 4, 4), -1);
    // PIX_FMT_NB is the number of formats, so it is the first value past the valid range, as -1 is
    // the last one before it.
    EXPECT_EQ(img_convert(&a.pic, PIX_FMT_NB, &b.pic, PIX_FMT_YUV420P, 4, 4), -1);
    // Nothing to do is not an error.
    EXPECT_EQ(img_convert(&a.pic, PIX_FMT_RGB24, &b.pic, PIX_FMT_YUV420P, 0, 4), 0);
    // Negative sizes count as empty, just like zero, and also return 0.
    EXPECT_EQ(img_convert(&a.pic, PIX_FMT_RGB24, &b.pic, PIX_FMT_YUV420P, 4, -3), 0);
    // A plane the format needs is missing.
    PicturePlanes no_chroma = b.pic;
    // The struct copy shares the planes of `b`; only the pointer in the copy is cleared, so `b`
    // stays usable for the later checks.
    no_chroma.data[2] = nullptr;
    EXPECT_EQ(img_convert(&a.pic, PIX_FMT_RGB24, &no_chroma, PIX_FMT_YUV420P, 4, 4), -1);
    // The palette counts as a needed plane, although it holds no pixels.
    GuardedPicture pal(PIX_FMT_PAL8, 4, 4);
    PicturePlanes no_palette = pal.pic;
    no_palette.data[1] = nullptr;
    EXPECT_EQ(img_convert(&a.pic, PIX_FMT_RGB24, &no_palette, PIX_FMT_PAL8, 4, 4), -1);
    // A size no picture can have is refused before any loop runs.
    EXPECT_EQ(img_convert(&a.pic, PIX_FMT_RGB24, &b.pic, PIX_FMT_YUV420P, 1 << 20, 1 << 20), -1);
}

// ---- pictures filled by hand -----------------------------------------------------------

struct Pic {
    // Owns the planes from avpicture_alloc() and gives them back in the destructor, so it must not
    // be copied, or the same planes would be given back twice. A failed allocation is reported by
    // EXPECT, which does not end the test.
    PicturePlanes p{};
    Pic(int fmt, int w, int h) { EXPECT_EQ(avpicture_alloc(&p, fmt, w, h), 0); }
    ~Pic() { avpicture_free(&p); }
    // Here x counts bytes, not pixels: in RGB24 channel c of pixel x is at 3 * x + c, and in a
    // 16-bit format pixel x starts at 2 * x.
    uint8_t& at(int plane, int x, int y) { return p.data[plane][y * p.linesize[plane] + x]; }
    // The caller gives the rows of that plane, which for subsampled chroma are fewer than the
    // picture height: a 2x2 YUV420P picture has one chroma row.
    void fill_plane(int plane, int rows, uint8_t v) {
        std::memset(p.data[plane], v, static_cast<size_t>(rows * p.linesize[plane]));
    }
};

TEST(ImgConvert, KnownColours) {
    {
        Pic yuv(PIX_FMT_YUV420P, 2, 2), rgb(PIX_FMT_RGB24, 2, 2);
        // Video range puts black at luma 16 and white at 235, with 128 as neutral chroma. These
        // must become exactly 0 and 255 in all channels; the six bytes checked are one row of two
        // RGB pixels.
        yuv.fill_plane(0, 2, 16);
        yuv.fill_plane(1, 1, 128);
        yuv.fill_plane(2, 1, 128);
        ASSERT_EQ(img_convert(&rgb.p, PIX_FMT_RGB24, &yuv.p, PIX_FMT_YUV420P, 2, 2), 0);
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(rgb.at(0, i, 1), 0);
        yuv.fill_plane(0, 2, 235);
        ASSERT_EQ(img_convert(&rgb.p, PIX_FMT_RGB24, &yuv.p, PIX_FMT_YUV420P, 2, 2), 0);
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(rgb.at(0, i, 0), 255);
    }
    {
        Pic rgb(PIX_FMT_RGB24, 1, 1), yuv(PIX_FMT_YUV444P, 1, 1);
        // Pure red in video range: Y = 16 + 0.256788 * 255 = 81.5, stored as 81; Cb = 128 -
        // 0.148223 * 255 = 90.2; Cr = 128 + 0.439216 * 255 = 240, the top of the chroma range.
        rgb.at(0, 0, 0) = 255;
        rgb.at(0, 1, 0) = 0;
        rgb.at(0, 2, 0) = 0;
        ASSERT_EQ(img_convert(&yuv.p, PIX_FMT_YUV444P, &rgb.p, PIX_FMT_RGB24, 1, 1), 0);
        EXPECT_EQ(yuv.at(0, 0, 0), 81);
        EXPECT_EQ(yuv.at(1, 0, 0), 90);
        EXPECT_EQ(yuv.at(2, 0, 0), 240);
    }
    {
        Pic gray(PIX_FMT_GRAY, 3, 3), yuv(PIX_FMT_YUV420P, 3, 3);
        // Gray is full range and YUV420P is video range, so 200 becomes 16 + 200 * 219 / 255 =
        // 187.8, stored as 188.
        gray.fill_plane(0, 3, 200);
        ASSERT_EQ(img_convert(&yuv.p, PIX_FMT_YUV420P, &gray.p, PIX_FMT_GRAY, 3, 3), 0);
        EXPECT_EQ(yuv.at(0, 2, 2), 188);
        EXPECT_EQ(yuv.at(1, 1, 1), 128);  // the rounded-up chroma corner too
        EXPECT_EQ(yuv.at(2, 1, 1), 128);
    }
    {
        Pic rgb(PIX_FMT_RGB24, 1, 1), pal(PIX_FMT_PAL8, 1, 1);
        // The palette starts with a 6x6x6 colour cube in steps of 51. The nearest levels to 100,
        // 150 and 200 are 2, 3 and 4, so the index is 2 * 36 + 3 * 6 + 4 = 94 and the entry holds
        // 102, 153 and 204 with full alpha.
        rgb.at(0, 0, 0) = 100;
        rgb.at(0, 1, 0) = 150;
        rgb.at(0, 2, 0) = 200;
        ASSERT_EQ(img_convert(&pal.p, PIX_FMT_PAL8, &rgb.p, PIX_FMT_RGB24, 1, 1), 0);
        EXPECT_EQ(pal.at(0, 0, 0), 94);
        uint32_t entry;
        // Palette entries are 32-bit words in native byte order; memcpy reads one from the byte
        // plane without alignment or aliasing trouble.
        std::memcpy(&entry, pal.p.data[1] + 4 * 94, 4);
        EXPECT_EQ(entry, 0xFF000000u | 102u << 16 | 153u << 8 | 204u);
    }
    {
        Pic gray(PIX_FMT_GRAY, 10, 1), mono(PIX_FMT_MONOW, 10, 1);
        // In MONOW a set bit is black. Ten white pixels give 0x00 for the first byte, then two
        // clear bits and six padding bits set to black, which is 0x3F.
        gray.fill_plane(0, 1, 255);
        ASSERT_EQ(img_convert(&mono.p, PIX_FMT_MONOW, &gray.p, PIX_FMT_GRAY, 10, 1), 0);
        EXPECT_EQ(mono.at(0, 0, 0), 0x00);
        EXPECT_EQ(mono.at(0, 1, 0), 0x3F);
    }
}

// A pair with no route fails at once instead of bouncing between intermediates.
TEST(ImgConvert, NoRouteFails) {
    // BGR565 is tried both as destination and as source, because the converter has to notice a
    // dead end on either side.
    Pic yuv(PIX_FMT_YUV420P, 4, 4), out(PIX_FMT_BGR565, 4, 4);
    EXPECT_EQ(img_convert(&out.p, PIX_FMT_BGR565, &yuv.p, PIX_FMT_YUV420P, 4, 4), -1);
    EXPECT_EQ(img_convert(&yuv.p, PIX_FMT_YUV420P, &out.p, PIX_FMT_BGR565, 4, 4), -1);
}

// ---- against floating-point BT.601 --------------------------------------------------------

int round_clamp(double v) {
    // Rounds before clamping, so 255.4 gives 255 and -0.6 gives 0. The bounds are long because
    // lround() returns long and std::clamp needs one common type.
    return static_cast<int>(std::clamp(std::lround(v), 0L, 255L));
}

TEST(ImgConvert, YuvToRgbMatchesFloatingPoint) {
    // Every luma value against a grid of chroma pairs, as one 4:4:4 picture.
    constexpr int STEP = 5, N = 256 / STEP + 1;
    // N is 256 / 5 + 1 = 52, which covers the chroma values 0, 5, ... 255 with both ends. The
    // picture is 52 * 52 = 2704 wide, one column per chroma pair, and has one row per luma value.
    const int w = N * N, h = 256;
    for (bool full : {false, true}) {
        const int src_fmt = full ? PIX_FMT_YUVJ444P : PIX_FMT_YUV444P;
        Pic yuv(src_fmt, w, h), rgb(PIX_FMT_RGB24, w, h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                yuv.at(0, x, y) = static_cast<uint8_t>(y);
                // The column number packs both chroma indices: x = 157 is 3 * 52 + 1, so Cb is 15
                // and Cr is 5.
                yuv.at(1, x, y) = static_cast<uint8_t>(std::min(255, x / N * STEP));
                yuv.at(2, x, y) = static_cast<uint8_t>(std::min(255, x % N * STEP));
            }
        ASSERT_EQ(img_convert(&rgb.p, PIX_FMT_RGB24, &yuv.p, src_fmt, w, h), 0);
        // Only the worst error is kept, so a broken converter gives one failure per range instead
        // of one for each of some two million samples.
        int worst = 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                // Luma below 16 goes negative here and is left so; only the finished sum is
                // clamped, since chroma may bring it back into range.
                const double l = full ? yuv.at(0, x, y) : 1.164383 * (yuv.at(0, x, y) - 16);
                const double cb = yuv.at(1, x, y) - 128.0, cr = yuv.at(2, x, y) - 128.0;
                // The video-range factors are the full-range ones scaled by 255 / 224, the stretch
                // of the chroma span: 1.402 * 255 / 224 = 1.596027. Luma is stretched by 255 / 219
                // = 1.164383.
                const double k_rv = full ? 1.402 : 1.596027, k_gu = full ? 0.344136 : 0.391762;
                const double k_gv = full ? 0.714136 : 0.812968, k_bu = full ? 1.772 : 2.017232;
                const int ref[3] = {round_clamp(l + k_rv * cr),
                                    round_clamp(l - k_gu * cb - k_gv * cr),
                                    round_clamp(l + k_bu * cb)};
                for (int c = 0; c < 3; c++)
                    worst = std::max(worst, std::abs(rgb.at(0, 3 * x + c, y) - ref[c]));
            }
        // One step of error is allowed for integer arithmetic; a wrong coefficient or a mixed-up
        // range would exceed it somewhere on the grid.
        EXPECT_LE(worst, 1) << (full ? "full range" : "video range");
    }
}

TEST(ImgConvert, RgbToYuvMatchesFloatingPoint) {
    constexpr int STEP = 5, N = 256 / STEP + 1;
    // Here all three axes use the step of 5: red and green share the column number and blue is the
    // row, which gives 52 * 52 * 52 = 140608 colours.
    const int w = N * N, h = N;
    Pic rgb(PIX_FMT_RGB24, w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            rgb.at(0, 3 * x, y) = static_cast<uint8_t>(std::min(255, x / N * STEP));
            rgb.at(0, 3 * x + 1, y) = static_cast<uint8_t>(std::min(255, x % N * STEP));
            rgb.at(0, 3 * x + 2, y) = static_cast<uint8_t>(std::min(255, y * STEP));
        }
    // The RGB picture is only read, so it serves both ranges. The 4:4:4 targets keep one chroma
    // sample per pixel, so no averaging blurs the comparison.
    for (bool full : {false, true}) {
        const int dst_fmt = full ? PIX_FMT_YUVJ444P : PIX_FMT_YUV444P;
        Pic yuv(dst_fmt, w, h);
        ASSERT_EQ(img_convert(&yuv.p, dst_fmt, &rgb.p, PIX_FMT_RGB24, w, h), 0);
        int worst = 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const double r = rgb.at(0, 3 * x, y), g = rgb.at(0, 3 * x + 1, y),
                             b = rgb.at(0, 3 * x + 2, y);
                int ref[3];
                if (full) {
                    // The luma weights add up to 1 and each chroma row adds up to 0, so grays keep
                    // their value and get chroma 128.
                    ref[0] = round_clamp(0.299 * r + 0.587 * g + 0.114 * b);
                    ref[1] = round_clamp(128 - 0.168736 * r - 0.331264 * g + 0.5 * b);
                    ref[2] = round_clamp(128 + 0.5 * r - 0.418688 * g - 0.081312 * b);
                } else {
                    // The same matrix scaled to video range: the luma weights add up to 219 / 255,
                    // and the largest chroma weight is 0.5 * 224 / 255 = 0.439216.
                    ref[0] = round_clamp(16 + 0.256788 * r + 0.504129 * g + 0.097906 * b);
                    ref[1] = round_clamp(128 - 0.148223 * r - 0.290993 * g + 0.439216 * b);
                    ref[2] = round_clamp(128 + 0.439216 * r - 0.367788 * g - 0.071427 * b);
                }
                for (int c = 0; c < 3; c++)
                    worst = std::max(worst, std::abs(yuv.at(c, x, y) - ref[c]));
            }
        EXPECT_LE(worst, 1) << (full ? "full range" : "video range");
    }
}

// yuv420p -> rgb24 -> yuv420p. The colour conversions are linear and their
// chroma rows sum to zero, so a 2x2 block's chroma comes back from the sum of
// its four RGB pixels unchanged but for rounding: each RGB value is off by at
// most one half, which moves Y, Cb or Cr by less than one half more before
// their own rounding. The bound is therefore 1 on every sample, for pictures
// whose colours RGB can hold (clamping outside that gamut loses more).
TEST(ImgConvert, Yuv420RgbRoundTripWithinOne) {
    const int w = 67, h = 45;  // odd, so edge blocks of 1 and 2 pixels are covered
    Pic yuv(PIX_FMT_YUV420P, w, h), rgb(PIX_FMT_RGB24, w, h), back(PIX_FMT_YUV420P, w, h);
    std::mt19937 rng(7);
    // Accepts a colour only if its unrounded RGB stays between 1 and 254. The margin of one keeps
    // an integer result that is off by a step from being clamped, which would break the bound
    // stated above.
    auto in_gamut = [](int y, int u, int v) {
        const double l = 1.164383 * (y - 16), cb = u - 128.0, cr = v - 128.0;
        const double c[3] = {l + 1.596027 * cr, l - 0.391762 * cb - 0.812968 * cr,
                             l + 2.017232 * cb};
        return std::all_of(c, c + 3, [](double x) { return x >= 1.0 && x <= 254.0; });
    };
    for (int cy = 0; cy < (h + 1) / 2; cy++)
        for (int cx = 0; cx < (w + 1) / 2; cx++) {
            // Draws again until all four lumas of the block fit the gamut with the shared chroma.
            // Many random chroma pairs fit no luma at all, so the retry is the normal path here.
            for (;;) {
                const int u = 16 + static_cast<int>(rng() % 225);
                const int v = 16 + static_cast<int>(rng() % 225);
                // Base luma runs from 16 to 235, and the four pixels lie within 10 of it. Nearby
                // lumas make it likely that all four pass the gamut test together.
                const int base = 16 + static_cast<int>(rng() % 220);
                int ys[4];
                bool ok = true;
                for (int& y : ys) {
                    // The cast to int comes before the subtraction, because unsigned arithmetic
                    // would wrap for draws below 10.
                    y = std::clamp(base + static_cast<int>(rng() % 21) - 10, 16, 235);
                    ok = ok && in_gamut(y, u, v);
                }
                if (!ok)
                    continue;
                yuv.at(1, cx, cy) = static_cast<uint8_t>(u);
                yuv.at(2, cx, cy) = static_cast<uint8_t>(v);
                // Bit 0 of k picks the column and bit 1 the row within the 2x2 block, so k = 2 is
                // the lower left pixel. At the odd right and bottom edges the pixels outside the
                // picture are skipped.
                for (int k = 0; k < 4; k++) {
                    const int x = 2 * cx + (k & 1), y = 2 * cy + (k >> 1);
                    if (x < w && y < h)
                        yuv.at(0, x, y) = static_cast<uint8_t>(ys[k]);
                }
                break;
            }
        }
    ASSERT_EQ(img_convert(&rgb.p, PIX_FMT_RGB24, &yuv.p, PIX_FMT_YUV420P, w, h), 0);
    ASSERT_EQ(img_convert(&back.p, PIX_FMT_YUV420P, &rgb.p, PIX_FMT_RGB24, w, h), 0);
    int worst[3] = {0, 0, 0};
    for (int i = 0; i < 3; i++) {
        // Chroma planes round up: 67x45 luma comes with 34x23 chroma.
        const int pw = i ? (w + 1) / 2 : w, ph = i ? (h + 1) / 2 : h;
        for (int y = 0; y < ph; y++)
            for (int x = 0; x < pw; x++)
                worst[i] = std::max(worst[i], std::abs(back.at(i, x, y) - yuv.at(i, x, y)));
    }
    EXPECT_LE(worst[0], 1);
    EXPECT_LE(worst[1], 1);
    EXPECT_LE(worst[2], 1);
}

// The SSE2 loops match the portable ones exactly, over every yuv -> rgb route
// and at widths around the 16-pixel blocks and the 256-pixel chunks.
TEST(ImgConvert, SimdMatchesPortable) {
    struct Pair {
        int src, dst;
    };
    // The list covers both ranges, 24-, 32- and 16-bit output, and chroma both halved and at full
    // resolution.
    const Pair pairs[] = {
        {PIX_FMT_YUV420P, PIX_FMT_RGB24},  {PIX_FMT_YUV420P, PIX_FMT_BGR24},
        {PIX_FMT_YUV420P, PIX_FMT_RGB32},  {PIX_FMT_YUV420P, PIX_FMT_RGB565},
        {PIX_FMT_YUV420P, PIX_FMT_RGB555}, {PIX_FMT_YUVJ420P, PIX_FMT_RGB24},
        {PIX_FMT_YUVJ420P, PIX_FMT_RGB32}, {PIX_FMT_YUVJ420P, PIX_FMT_RGB565},
        {PIX_FMT_YUV444P, PIX_FMT_RGB24},  {PIX_FMT_YUVJ444P, PIX_FMT_RGB24},
    };
    std::mt19937 rng(17);
    for (const Pair& p : pairs)
        for (int w : {15, 16, 17, 33, 255, 256, 258, 529}) {
            SCOPED_TRACE(std::string(sonvid_get_pix_fmt_name(p.src)) + " -> " +
                         sonvid_get_pix_fmt_name(p.dst) + " width " + std::to_string(w));
            const int h = 3;
            // Three rows include a last one without a partner for 4:2:0 chroma. The random source
            // also holds colours outside the RGB gamut, so saturation has to agree between the two
            // versions as well.
            GuardedPicture src(p.src, w, h), portable(p.dst, w, h), fast(p.dst, w, h);
            src.randomise(rng);
            // The mask is cleared for the first call and set to all flags for the second; the
            // calls are otherwise alike. Ending on CPU_FLAG_ALL means later tests run with the
            // fast loops enabled.
            tq_set_cpu_mask(0);
            ASSERT_EQ(img_convert(&portable.pic, p.dst, &src.pic, p.src, w, h), 0);
            tq_set_cpu_mask(CPU_FLAG_ALL);
            ASSERT_EQ(img_convert(&fast.pic, p.dst, &src.pic, p.src, w, h), 0);
            EXPECT_EQ(fast.samples(), portable.samples());
        }
}

// ---- exact round trips ----------------------------------------------------------------------

TEST(ImgConvert, SixteenBitRgbRoundTripsExactly) {
    struct Case {
        int fmt;
        unsigned words;
    };
    // RGB555 uses 15 bits, so only words below 32768 are tried; the spare top bit is left out
    // because a trip through RGB24 has nowhere to keep it.
    for (const Case& c : {Case{PIX_FMT_RGB565, 65536}, Case{PIX_FMT_RGB555, 32768}}) {
        // The picture holds each word once, 256 to a row: 256 rows for RGB565 and 128 for RGB555.
        const int w = 256, h = static_cast<int>(c.words / 256);
        Pic in(c.fmt, w, h), rgb(PIX_FMT_RGB24, w, h), out(c.fmt, w, h);
        for (unsigned i = 0; i < c.words; i++) {
            const uint16_t v = static_cast<uint16_t>(i);
            // The words are stored in native byte order. The offset is 2 * (i % 256) because at()
            // counts bytes.
            std::memcpy(&in.at(0, 2 * (i % 256), i / 256), &v, 2);
        }
        ASSERT_EQ(img_convert(&rgb.p, PIX_FMT_RGB24, &in.p, c.fmt, w, h), 0);
        ASSERT_EQ(img_convert(&out.p, c.fmt, &rgb.p, PIX_FMT_RGB24, w, h), 0);
        for (int y = 0; y < h; y++)
            ASSERT_EQ(std::memcmp(&in.at(0, 0, y), &out.at(0, 0, y), 2 * w), 0) << "row " << y;
        // Full intensity widens to 255, not 248.
        EXPECT_EQ(rgb.at(0, 3 * 255, h - 1), 255);
        // The last word has all colour bits set and sits in column 255 of the last row; bytes 765
        // and 767 are its outer two channels.
        EXPECT_EQ(rgb.at(0, 3 * 255 + 2, h - 1), 255);
    }
}

// Growing chroma by repetition and shrinking it back by averaging is exact,
// also at odd sizes where the last chroma sample covers a partial block.
TEST(ImgConvert, PlanarChromaUpAndBackIsIdentity) {
    const int planar[] = {PIX_FMT_YUV420P, PIX_FMT_YUV422P, PIX_FMT_YUV444P,  PIX_FMT_YUV410P,
                          PIX_FMT_YUV411P, PIX_FMT_YUVJ420P, PIX_FMT_YUVJ422P, PIX_FMT_YUVJ444P};
    std::mt19937 rng(3);
    for (int a : planar)
        for (int b : planar) {
            const PixelFormatDescriptor &da = tq_pix_fmt_info[a], &db = tq_pix_fmt_info[b];
            // Keeps only the pairs where `b` has chroma at least as fine as `a` on both axes, as
            // averaging first would lose detail. YUV411P to YUV420P is skipped, for example,
            // because it gains columns but halves the rows. A format paired with itself stays in.
            if (da.colour_family != db.colour_family || db.chroma_shift_x > da.chroma_shift_x ||
                db.chroma_shift_y > da.chroma_shift_y)
                continue;
            for (int w : {9, 16})
                for (int h : {7, 8}) {
                    SCOPED_TRACE(std::string(da.name) + " -> " + db.name + " -> " + da.name +
                                 " at " + std::to_string(w) + "x" + std::to_string(h));
                    GuardedPicture src(a, w, h), mid(b, w, h), back(a, w, h);
                    src.randomise(rng);
                    ASSERT_EQ(img_convert(&mid.pic, b, &src.pic, a, w, h), 0);
                    ASSERT_EQ(img_convert(&back.pic, a, &mid.pic, b, w, h), 0);
                    // Exact equality holds because the average of equal copies is the value
                    // itself, provided a partial edge block is averaged over the right pixels.
                    EXPECT_EQ(back.samples(), src.samples());
                }
        }
}

TEST(ImgConvert, RangeChangeRoundTripsWithinOne) {
    const int w = 256, h = 1;
    Pic video(PIX_FMT_YUV444P, w, h), full(PIX_FMT_YUVJ444P, w, h), back(PIX_FMT_YUV444P, w, h);
    // All three planes get the same ramp, so one row tests each code as luma and as chroma.
    for (int x = 0; x < w; x++)
        for (int i = 0; i < 3; i++)
            video.at(i, x, 0) = static_cast<uint8_t>(x);
    ASSERT_EQ(img_convert(&full.p, PIX_FMT_YUVJ444P, &video.p, PIX_FMT_YUV444P, w, h), 0);
    ASSERT_EQ(img_convert(&back.p, PIX_FMT_YUV444P, &full.p, PIX_FMT_YUVJ444P, w, h), 0);
    // Luma 16 to 235 stretches to 0 to 255, while neutral chroma stays where it is.
    EXPECT_EQ(full.at(0, 16, 0), 0);
    EXPECT_EQ(full.at(0, 235, 0), 255);
    EXPECT_EQ(full.at(1, 128, 0), 128);
    // Codes outside 16 to 235 clamp on the way out and cannot return, so they are not compared.
    // Chroma has the wider span, 16 to 240, hence the second loop.
    for (int x = 16; x <= 235; x++)
        EXPECT_NEAR(back.at(0, x, 0), x, 1) << x;
    for (int x = 16; x <= 240; x++)
        EXPECT_NEAR(back.at(1, x, 0), x, 1) << x;
}

TEST(ImgConvert, PackedYuvRoundTrips) {
    std::mt19937 rng(5);
    for (int packed : {PIX_FMT_YUYV422, PIX_FMT_UYVY422})
        for (int w : {8, 7}) {
            // Widths 8 and 7 both have four chroma samples per row; at width 7 the last one
            // belongs to a single pixel.
            const int h = 3, cw = (w + 1) / 2;
            GuardedPicture src(PIX_FMT_YUV422P, w, h), mid(packed, w, h),
                back(PIX_FMT_YUV422P, w, h);
            src.randomise(rng);
            ASSERT_EQ(img_convert(&mid.pic, packed, &src.pic, PIX_FMT_YUV422P, w, h), 0);
            ASSERT_EQ(img_convert(&back.pic, PIX_FMT_YUV422P, &mid.pic, packed, w, h), 0);
            for (int y = 0; y < h; y++) {
                // Rows are compared one by one and only over their samples, since the source gaps
                // hold noise and the destination gaps do not.
                EXPECT_EQ(0, std::memcmp(back.pic.data[0] + y * back.pic.linesize[0],
                                         src.pic.data[0] + y * src.pic.linesize[0], w));
                EXPECT_EQ(0, std::memcmp(back.pic.data[1] + y * back.pic.linesize[1],
                                         src.pic.data[1] + y * src.pic.linesize[1], cw));
                // A lone last pixel stores no V: it comes back neutral.
                const int exact_v = w & 1 ? cw - 1 : cw;
                // At width 7 only the first three V samples can match; the fourth is checked for
                // 128 below.
                EXPECT_EQ(0, std::memcmp(back.pic.data[2] + y * back.pic.linesize[2],
                                         src.pic.data[2] + y * src.pic.linesize[2], exact_v));
                if (w & 1) {
                    EXPECT_EQ(back.pic.data[2][y * back.pic.linesize[2] + cw - 1], 128);
                }
            }
        }
    // The byte orders themselves.
    Pic p(PIX_FMT_YUV422P, 2, 1), yuyv(PIX_FMT_YUYV422, 2, 1), uyvy(PIX_FMT_UYVY422, 2, 1);
    // Four different values make each byte position recognisable: luma 1 and 2, U 3, V 4. YUYV
    // must therefore read 1 3 2 4, and UYVY 3 1 4 2.
    p.at(0, 0, 0) = 1;
    p.at(0, 1, 0) = 2;
    p.at(1, 0, 0) = 3;
    p.at(2, 0, 0) = 4;
    ASSERT_EQ(img_convert(&yuyv.p, PIX_FMT_YUYV422, &p.p, PIX_FMT_YUV422P, 2, 1), 0);
    ASSERT_EQ(img_convert(&uyvy.p, PIX_FMT_UYVY422, &p.p, PIX_FMT_YUV422P, 2, 1), 0);
    EXPECT_EQ(std::vector<uint8_t>(yuyv.p.data[0], yuyv.p.data[0] + 4),
              (std::vector<uint8_t>{1, 3, 2, 4}));
    EXPECT_EQ(std::vector<uint8_t>(uyvy.p.data[0], uyvy.p.data[0] + 4),
              (std::vector<uint8_t>{3, 1, 4, 2}));
}

TEST(ImgConvert, Uyyvyy411KeepsPartialGroups) {
    // Width 7: one whole group, then three pixels in five bytes.
    Pic packed(PIX_FMT_UYYVYY411, 7, 1), planar(PIX_FMT_YUV411P, 7, 1);
    // A group is U Y Y V Y Y, six bytes for four pixels. Luma is numbered 1 to 7 in reading order,
    // U is 10 and 30, V is 20 and 40, so a misplaced byte can be told from its value.
    const uint8_t row[11] = {10, 1, 2, 20, 3, 4, 30, 5, 6, 40, 7};
    std::memcpy(packed.p.data[0], row, sizeof row);
    ASSERT_EQ(img_convert(&planar.p, PIX_FMT_YUV411P, &packed.p, PIX_FMT_UYYVYY411, 7, 1), 0);
    EXPECT_EQ(std::vector<uint8_t>(planar.p.data[0], planar.p.data[0] + 7),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(planar.at(1, 0, 0), 10);
    EXPECT_EQ(planar.at(1, 1, 0), 30);
    EXPECT_EQ(planar.at(2, 0, 0), 20);
    EXPECT_EQ(planar.at(2, 1, 0), 40);
}

TEST(ImgConvert, TwoPlaneFormatsInterleaveChroma) {
    Pic yuv(PIX_FMT_YUV420P, 3, 3), nv12(PIX_FMT_NV12, 3, 3), nv21(PIX_FMT_NV21, 3, 3),
        back(PIX_FMT_YUV420P, 3, 3);
    // A 3x3 picture has 2x2 chroma. U counts from 100 and V from 200, so a value names both its
    // plane and its position.
    for (int i = 0; i < 9; i++)
        yuv.at(0, i % 3, i / 3) = static_cast<uint8_t>(i);
    for (int i = 0; i < 4; i++) {
        yuv.at(1, i % 2, i / 2) = static_cast<uint8_t>(100 + i);
        yuv.at(2, i % 2, i / 2) = static_cast<uint8_t>(200 + i);
    }
    ASSERT_EQ(img_convert(&nv12.p, PIX_FMT_NV12, &yuv.p, PIX_FMT_YUV420P, 3, 3), 0);
    ASSERT_EQ(img_convert(&nv21.p, PIX_FMT_NV21, &nv12.p, PIX_FMT_NV12, 3, 3), 0);
    // Interleaved chroma rows are four bytes long. In NV12 row 1 begins with U and V sample 2, 102
    // and 202; NV21 has V first, so its row 1 begins with 202, and byte 3 of row 0 is U sample 1,
    // 101.
    EXPECT_EQ(nv12.at(1, 0, 1), 102);
    EXPECT_EQ(nv12.at(1, 1, 1), 202);
    EXPECT_EQ(nv21.at(1, 0, 1), 202);
    EXPECT_EQ(nv21.at(1, 3, 0), 101);
    ASSERT_EQ(img_convert(&back.p, PIX_FMT_YUV420P, &nv21.p, PIX_FMT_NV21, 3, 3), 0);
    // 9 luma bytes and 2 * 4 chroma bytes make 17. The single memcmp below depends on this tight
    // layout, with the three planes one after another from data[0].
    EXPECT_EQ(avpicture_get_size(PIX_FMT_YUV420P, 3, 3), 17);
    EXPECT_EQ(0, std::memcmp(back.p.data[0], yuv.p.data[0], 17));
}

TEST(ImgConvert, GrayFamilies) {
    const int w = 11;
    Pic gray(PIX_FMT_GRAY, w, 1), out(PIX_FMT_GRAY, w, 1);
    // The samples run from 0 to 250 in steps of 25, which puts 125 and 150 on either side of the
    // black and white threshold of 128.
    for (int x = 0; x < w; x++)
        gray.at(0, x, 0) = static_cast<uint8_t>(x * 25);
    for (int mono : {PIX_FMT_MONOB, PIX_FMT_MONOW}) {
        Pic m(mono, w, 1);
        ASSERT_EQ(img_convert(&m.p, mono, &gray.p, PIX_FMT_GRAY, w, 1), 0);
        ASSERT_EQ(img_convert(&out.p, PIX_FMT_GRAY, &m.p, mono, w, 1), 0);
        for (int x = 0; x < w; x++)
            EXPECT_EQ(out.at(0, x, 0), x * 25 >= 128 ? 255 : 0) << x;
        // Padding bits of the last byte are black.
        EXPECT_EQ(m.at(0, 1, 0) & 0x1F, mono == PIX_FMT_MONOB ? 0x00 : 0x1F);
    }
    Pic be(PIX_FMT_GRAY16BE, w, 1), le(PIX_FMT_GRAY16LE, w, 1);
    ASSERT_EQ(img_convert(&le.p, PIX_FMT_GRAY16LE, &gray.p, PIX_FMT_GRAY, w, 1), 0);
    // Sample 3 is 75 in its high byte. Giving the low byte another known value shows that the
    // change of byte order moves both bytes, and that going back to 8 bits keeps the high one.
    le.at(0, 2 * 3, 0) = 0x77;  // low byte of sample 3
    ASSERT_EQ(img_convert(&be.p, PIX_FMT_GRAY16BE, &le.p, PIX_FMT_GRAY16LE, w, 1), 0);
    EXPECT_EQ(be.at(0, 2 * 3, 0), 75);
    EXPECT_EQ(be.at(0, 2 * 3 + 1, 0), 0x77);
    ASSERT_EQ(img_convert(&out.p, PIX_FMT_GRAY, &be.p, PIX_FMT_GRAY16BE, w, 1), 0);
    EXPECT_EQ(0, std::memcmp(out.p.data[0], gray.p.data[0], w));
    // Gray through planar YUV and back keeps every value within the range mapping.
    Pic yuv(PIX_FMT_YUV420P, w, 1);
    ASSERT_EQ(img_convert(&yuv.p, PIX_FMT_YUV420P, &gray.p, PIX_FMT_GRAY, w, 1), 0);
    ASSERT_EQ(img_convert(&out.p, PIX_FMT_GRAY, &yuv.p, PIX_FMT_YUV420P, w, 1), 0);
    for (int x = 0; x < w; x++)
        EXPECT_NEAR(out.at(0, x, 0), gray.at(0, x, 0), 1) << x;
}

TEST(ImgConvert, PaletteAlphaAndCube) {
    Pic rgba(PIX_FMT_RGB32, 2, 1), pal(PIX_FMT_PAL8, 2, 1), back(PIX_FMT_RGB32, 2, 1);
    // An alpha of 0x7F is treated as transparent, whatever the colour, and gets index 216, the
    // first one after the 6 * 6 * 6 cube. Opaque green is level 5 on the middle axis, so its index
    // is 5 * 6 = 30.
    const uint32_t px[2] = {0x7FFFFFFFu, 0xFF00FF00u};  // transparent white, opaque green
    std::memcpy(rgba.p.data[0], px, 8);
    ASSERT_EQ(img_convert(&pal.p, PIX_FMT_PAL8, &rgba.p, PIX_FMT_RGB32, 2, 1), 0);
    EXPECT_EQ(pal.at(0, 0, 0), 216);
    EXPECT_EQ(pal.at(0, 1, 0), 5 * 6);
    uint32_t palette[256];
    std::memcpy(palette, pal.p.data[1], sizeof palette);
    EXPECT_EQ(palette[216], 0u);
    // The entries after the transparent one are unused by the cube and are filled with opaque
    // black, so the palette has no undefined words.
    for (int i = 217; i < 256; i++)
        EXPECT_EQ(palette[i], 0xFF000000u) << i;
    // The last cube entry is 5 * 36 + 5 * 6 + 5 = 215, opaque white.
    EXPECT_EQ(palette[215], 0xFFFFFFFFu);
    // The palette word, alpha included, comes back.
    ASSERT_EQ(img_convert(&back.p, PIX_FMT_RGB32, &pal.p, PIX_FMT_PAL8, 2, 1), 0);
    uint32_t out[2];
    std::memcpy(out, back.p.data[0], 8);
    // The transparent pixel returns as the palette word 0, so its white colour and its exact alpha
    // are gone; green is a cube colour and returns unchanged.
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], 0xFF00FF00u);
}

// ---- deinterlacing and shrinking ------------------------------------------------------------

// The filter written out directly, one output row at a time.
std::vector<uint8_t> reference_deinterlace(const std::vector<uint8_t>& s, int w, int h) {
    // Even rows pass through from this copy. The filter reads only from `s`, so no output row
    // feeds into another. The height must be even: with an odd one, the last filtered row would
    // read at y + 2, past the end.
    std::vector<uint8_t> d(s);
    // Only the top edge needs clamping here: row 1 asks for row -1 and gets row 0.
    auto at = [&](int y, int x) { return int{s[static_cast<size_t>(std::max(y, 0) * w + x)]}; };
    for (int y = 1; y < h; y += 2)
        for (int x = 0; x < w; x++) {
            // Both sets of weights add up to 8, so + 4 and >> 3 give a rounded average and flat
            // areas keep their value: 8 * 10 + 4 = 84 gives 10. On the last row the two missing
            // rows below are replaced by the row itself, which turns its weight into 2 + 4 - 1 =
            // 5.
            const int v = y == h - 1
                              ? -at(y - 2, x) + 4 * at(y - 1, x) + 5 * at(y, x) + 4
                              : -at(y - 2, x) + 4 * at(y - 1, x) + 2 * at(y, x) +
                                    4 * at(y + 1, x) - at(y + 2, x) + 4;
            // The negative outer weights can push the result below 0 or above 255 at sharp edges,
            // so it is clamped after the shift.
            d[static_cast<size_t>(y * w + x)] = static_cast<uint8_t>(std::clamp(v >> 3, 0, 255));
        }
    return d;
}

TEST(Deinterlace, MatchesReferenceInPlaceAndNot) {
    std::mt19937 rng(11);
    for (int fmt : {PIX_FMT_YUV420P, PIX_FMT_YUV422P, PIX_FMT_YUV444P, PIX_FMT_YUV411P}) {
        SCOPED_TRACE(sonvid_get_pix_fmt_name(fmt));
        const int w = 16, h = 12;
        Pic src(fmt, w, h), dst(fmt, w, h), inplace(fmt, w, h);
        // The fill and the copies treat all planes as one run of bytes from data[0], which relies
        // on the packed layout of avpicture_alloc().
        const int size = avpicture_get_size(fmt, w, h);
        for (int i = 0; i < size; i++)
            src.p.data[0][i] = static_cast<uint8_t>(rng());
        std::memcpy(inplace.p.data[0], src.p.data[0], static_cast<size_t>(size));
        ASSERT_EQ(avpicture_deinterlace(&dst.p, &src.p, fmt, w, h), 0);
        // Working in place is the harder case: row 3 needs the original row 1, which has been
        // overwritten by then, so the filter has to keep the old line. A mistake there shows up as
        // a difference from `dst`.
        ASSERT_EQ(avpicture_deinterlace(&inplace.p, &inplace.p, fmt, w, h), 0);
        EXPECT_EQ(0, std::memcmp(dst.p.data[0], inplace.p.data[0], static_cast<size_t>(size)));
        int sx, sy;
        sonvid_get_chroma_sub_sample(fmt, &sx, &sy);
        for (int i = 0; i < 3; i++) {
            // 16 and 12 divide evenly by the subsampling factors used here, so a plain shift gives
            // the plane size. Each plane is filtered as a picture of its own.
            const int pw = i ? w >> sx : w, ph = i ? h >> sy : h;
            std::vector<uint8_t> plane(src.p.data[i], src.p.data[i] + pw * ph);
            std::vector<uint8_t> got(dst.p.data[i], dst.p.data[i] + pw * ph);
            EXPECT_EQ(got, reference_deinterlace(plane, pw, ph)) << "plane " << i;
        }
    }
}

TEST(Deinterlace, RefusesOtherFormatsAndSizes) {
    Pic a(PIX_FMT_YUV420P, 8, 4), b(PIX_FMT_YUV420P, 8, 4);
    // A known value in the destination shows that a refused call returns before writing anything.
    b.fill_plane(0, 4, 0x33);
    // Width 6 and, below, height 6 are refused because they are not multiples of 4; an empty
    // picture is refused too, unlike in img_convert().
    EXPECT_EQ(avpicture_deinterlace(&b.p, &a.p, PIX_FMT_YUV420P, 6, 4), -1);
    EXPECT_EQ(b.at(0, 0, 0), 0x33);  // untouched
    EXPECT_EQ(avpicture_deinterlace(&b.p, &a.p, PIX_FMT_YUV420P, 8, 6), -1);
    EXPECT_EQ(avpicture_deinterlace(&b.p, &a.p, PIX_FMT_YUV420P, 0, 0), -1);
    EXPECT_EQ(avpicture_deinterlace(&b.p, &a.p, PIX_FMT_YUVJ420P, 8, 4), -1);
    EXPECT_EQ(avpicture_deinterlace(&b.p, &a.p, PIX_FMT_YUV410P, 8, 4), -1);
    // The same two pictures succeed with valid arguments, so the refusals above came from the
    // arguments and not from the pictures.
    EXPECT_EQ(avpicture_deinterlace(&b.p, &a.p, PIX_FMT_YUV420P, 8, 4), 0);
}

TEST(Shrink, BoxAveragesRoundToNearest) {
    std::mt19937 rng(13);
    using Shrink = void (*)(uint8_t*, int, const uint8_t*, int, int, int) noexcept;
    // The order matters: entry k must shrink by 2 << k, that is by 2, 4 and 8.
    const Shrink fns[] = {tq_shrink22, tq_shrink44, tq_shrink88};
    for (int k = 0; k < 3; k++) {
        // The source stride has three spare bytes per row and the destination stride of 7 has two,
        // so mixing up width and stride gives wrong averages.
        const int f = 2 << k, w = 5, h = 3, sstride = w * f + 3;
        std::vector<uint8_t> src(static_cast<size_t>(sstride * h * f));
        for (uint8_t& b : src)
            b = static_cast<uint8_t>(rng());
        // 0xEE marks the spare destination bytes; the one right after each row is checked below
        // for an overrun.
        std::vector<uint8_t> dst(static_cast<size_t>(7 * h), 0xEE);
        fns[k](dst.data(), 7, src.data(), sstride, w, h);
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                double sum = 0;
                // Sums the f by f box in floating point as an independent reference. A 2x2 box
                // with sum 10 averages 2.5 and must give 3.
                for (int j = 0; j < f; j++)
                    for (int i = 0; i < f; i++)
                        sum += src[static_cast<size_t>((y * f + j) * sstride + x * f + i)];
                // Halves round up.
                EXPECT_EQ(dst[static_cast<size_t>(y * 7 + x)],
                          static_cast<int>(std::floor(sum / (f * f) + 0.5)));
            }
            EXPECT_EQ(dst[static_cast<size_t>(y * 7 + w)], 0xEE);
        }
    }
}

}  // namespace
