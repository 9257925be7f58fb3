// codec/imgconvert_rgb.cpp: the converters between the RGB formats, the
// palette, gray, and the 4:2:0 and 4:4:4 planar YUV formats of both ranges.
//
// One family of loops: every RGB-side format is a small reader or writer of
// (R, G, B) at a pixel address, and the loops are templates over them, so a
// format pair selects one specialised loop with no per-pixel format test.
// All arithmetic is fixed point with 10 fraction bits.
#include <cstddef>
#include <cstring>

#include "codec/imgconvert.h"
#include "codec/imgconvert_rgb.h"
#include "util/cpu.h"

namespace {

// Limits -384..639 to 0..255; the fixed-point results always land in that span.
constexpr int CROP_OFFSET = 384;
// Entry i holds the clamped value of i - CROP_OFFSET, which turns clamping into a single load.
struct CropTable {
    uint8_t v[1024];
};
// Index 0 stands for -384 and gives 0, index 484 stands for 100 and gives 100, and index 700
// stands for 316 and gives 255.
constexpr CropTable make_crop_table() {
    CropTable t{};
    for (int i = 0; i < 1024; i++) {
        const int x = i - CROP_OFFSET;
        t.v[i] = static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x);
    }
    return t;
}
constexpr CropTable CROP = make_crop_table();

// There is no range test here: a value outside -384..639 would read beyond the table, so new
// coefficients must keep their results in that span.
inline uint8_t crop(int v) {
    return CROP.v[v + CROP_OFFSET];
}

// The row number is widened before the multiplication, so a large picture does not overflow int,
// and a negative stride steps backwards from base.
inline uint8_t* row_at(uint8_t* base, int stride, int y) {
    return base + static_cast<ptrdiff_t>(y) * stride;
}

// Going through memcpy allows a pixel at any address, aligned or not, and keeps the host's byte
// order.
inline uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void store16(uint8_t* p, unsigned v) {
    const uint16_t w = static_cast<uint16_t>(v);
    std::memcpy(p, &w, 2);
}
inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

// ---- Pixel readers and writers --------------------------------------------

struct Rgb24 {
    static constexpr int BPP = 3;
    // Writers expect components already in 0..255; the casts would wrap a larger value instead of
    // clamping it.
    static void put(uint8_t* p, int r, int g, int b) {
        p[0] = static_cast<uint8_t>(r);
        p[1] = static_cast<uint8_t>(g);
        p[2] = static_cast<uint8_t>(b);
    }
    // Not static, unlike put, so that the loops can call readers that carry state, such as Pal8,
    // in the same way.
    void get(const uint8_t* p, int& r, int& g, int& b) const {
        r = p[0];
        g = p[1];
        b = p[2];
    }
};

struct Bgr24 {
    static constexpr int BPP = 3;
    static void put(uint8_t* p, int r, int g, int b) {
        p[0] = static_cast<uint8_t>(b);
        p[1] = static_cast<uint8_t>(g);
        p[2] = static_cast<uint8_t>(r);
    }
    void get(const uint8_t* p, int& r, int& g, int& b) const {
        r = p[2];
        g = p[1];
        b = p[0];
    }
};

// Host-order 0xAARRGGBB; written opaque, alpha ignored when read.
struct Rgb32 {
    static constexpr int BPP = 4;
    static void put(uint8_t* p, int r, int g, int b) {
        store32(p, 0xFF000000u | static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 |
                       static_cast<uint32_t>(b));
    }
    void get(const uint8_t* p, int& r, int& g, int& b) const {
        const uint32_t v = load32(p);
        r = v >> 16 & 0xFF;
        g = v >> 8 & 0xFF;
        b = v & 0xFF;
    }
};

// Reading widens each component and fills the low bits from the lowest kept
// bit, so full white stays 255 and black stays 0.
struct Rgb565 {
    static constexpr int BPP = 2;
    // The low bits are cut off, not rounded: red 200 is stored as 25, and so is anything from 200
    // to 207.
    static void put(uint8_t* p, int r, int g, int b) {
        store16(p, static_cast<unsigned>((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3)));
    }
    // A red field of 25 widens to 200, and because its lowest bit is set the low three bits are
    // filled, giving 207. A field of 24 has that bit clear and stays 192. Green keeps six bits, so
    // its fill is 3.
    void get(const uint8_t* p, int& r, int& g, int& b) const {
        const unsigned v = load16(p);
        r = (v >> 8 & 0xF8) + ((v & 0x800) ? 7 : 0);
        g = (v >> 3 & 0xFC) + ((v & 0x20) ? 3 : 0);
        b = (v << 3 & 0xF8) + ((v & 0x1) ? 7 : 0);
    }
};

struct Rgb555 {
    static constexpr int BPP = 2;
    // Green loses three bits like the others, and bit 15 is written as 0 and ignored when read.
    static void put(uint8_t* p, int r, int g, int b) {
        store16(p, static_cast<unsigned>((r >> 3) << 10 | (g >> 3) << 5 | (b >> 3)));
    }
    void get(const uint8_t* p, int& r, int& g, int& b) const {
        const unsigned v = load16(p);
        r = (v >> 7 & 0xF8) + ((v & 0x400) ? 7 : 0);
        g = (v >> 2 & 0xF8) + ((v & 0x20) ? 7 : 0);
        b = (v << 3 & 0xF8) + ((v & 0x1) ? 7 : 0);
    }
};

// A reader with state: the pixel is an index into a table of 4-byte host-order words. It has no
// put, so it can serve as a source but not as the Out of a loop.
struct Pal8 {
    static constexpr int BPP = 1;
    const uint8_t* palette;
    void get(const uint8_t* p, int& r, int& g, int& b) const {
        const uint32_t v = load32(palette + 4 * p[0]);
        r = v >> 16 & 0xFF;
        g = v >> 8 & 0xFF;
        b = v & 0xFF;
    }
};

template <class In>
In make_reader(const PicturePlanes*) {
    // The other readers hold no data, so the picture is not needed to build one.
    return In{};
}
template <>
Pal8 make_reader<Pal8>(const PicturePlanes* src) {
    // For a palette picture the second plane pointer is the palette, not a plane of samples.
    return Pal8{src->data[1]};
}

// ---- RGB family to RGB family ---------------------------------------------

template <class In, class Out>
void rgb_to_rgb(PicturePlanes* dst, const PicturePlanes* src, int width, int height) noexcept {
    // Built once per picture. Every pair meets in the middle as three ints of 0..255, so a new
    // format needs just a reader and a writer to join this loop.
    const In in = make_reader<In>(src);
    for (int y = 0; y < height; y++) {
        const uint8_t* s = row_at(src->data[0], src->linesize[0], y);
        uint8_t* d = row_at(dst->data[0], dst->linesize[0], y);
        for (int x = 0; x < width; x++) {
            int r, g, b;
            in.get(s + x * In::BPP, r, g, b);
            Out::put(d + x * Out::BPP, r, g, b);
        }
    }
}

// A palette entry already is an rgb32 word, alpha included.
void pal8_to_rgb32(PicturePlanes* dst, const PicturePlanes* src, int width, int height) noexcept {
    // Copying the whole entry is what keeps alpha; the general loop with Pal8 and Rgb32 would
    // force each pixel opaque.
    const uint8_t* palette = src->data[1];
    for (int y = 0; y < height; y++) {
        const uint8_t* s = row_at(src->data[0], src->linesize[0], y);
        uint8_t* d = row_at(dst->data[0], dst->linesize[0], y);
        for (int x = 0; x < width; x++)
            std::memcpy(d + 4 * x, palette + 4 * s[x], 4);
    }
}

// ---- Gray -----------------------------------------------------------------

template <class In>
void rgb_to_gray(PicturePlanes* dst, const PicturePlanes* src, int width, int height) noexcept {
    const In in = make_reader<In>(src);
    for (int y = 0; y < height; y++) {
        const uint8_t* s = row_at(src->data[0], src->linesize[0], y);
        uint8_t* d = row_at(dst->data[0], dst->linesize[0], y);
        for (int x = 0; x < width; x++) {
            int r, g, b;
            in.get(s + x * In::BPP, r, g, b);
            // The weights sum to 1024, so a pixel with three equal components keeps its value:
            // white gives (255 * 1024 + 512) >> 10 = 255.
            d[x] = static_cast<uint8_t>((306 * r + 601 * g + 117 * b + 512) >> 10);
        }
    }
}

template <class Out>
void gray_to_rgb(PicturePlanes* dst, const PicturePlanes* src, int width, int height) noexcept {
    // The gray value is repeated in the three components, so no weighting is needed; 565 and 555
    // still drop its low bits.
    for (int y = 0; y < height; y++) {
        const uint8_t* s = row_at(src->data[0], src->linesize[0], y);
        uint8_t* d = row_at(dst->data[0], dst->linesize[0], y);
        for (int x = 0; x < width; x++)
            Out::put(d + x * Out::BPP, s[x], s[x], s[x]);
    }
}

// ---- Palette quantiser ----------------------------------------------------

// The fixed 6x6x6 colour cube; entries 216..255 are opaque black, except 216
// itself when a transparent pixel needs it.
template <class In, bool WITH_ALPHA>
void rgb_to_pal8(PicturePlanes* dst, const PicturePlanes* src, int width, int height) noexcept {
    const In in = make_reader<In>(src);
    bool transparent = false;
    for (int y = 0; y < height; y++) {
        const uint8_t* s = row_at(src->data[0], src->linesize[0], y);
        uint8_t* d = row_at(dst->data[0], dst->linesize[0], y);
        for (int x = 0; x < width; x++) {
            const uint8_t* p = s + x * In::BPP;
            if constexpr (WITH_ALPHA) {
                // Alpha below 128 counts as fully transparent and anything else as opaque. The
                // 4-byte load means that WITH_ALPHA may be set only for a reader whose pixels are
                // 32-bit words with alpha on top.
                if ((load32(p) >> 24) < 128) {
                    d[x] = 216;
                    transparent = true;
                    continue;
                }
            }
            int r, g, b;
            in.get(p, r, g, b);
            // Dividing by 47 maps 0..255 to the levels 0..5, so the largest index is 215. The
            // colour (200, 100, 50) gives levels 4, 2 and 1, index 144 + 12 + 1 = 157, whose entry
            // is (204, 102, 51).
            d[x] = static_cast<uint8_t>((r / 47) * 36 + (g / 47) * 6 + b / 47);
        }
    }
    static constexpr uint32_t LEVEL[6] = {0, 51, 102, 153, 204, 255};
    uint8_t* palette = dst->data[1];
    int i = 0;
    // Red varies slowest and blue fastest, matching the weights 36, 6 and 1 of the index above;
    // changing one without the other would scramble the colours.
    for (int r = 0; r < 6; r++)
        for (int g = 0; g < 6; g++)
            for (int b = 0; b < 6; b++)
                store32(palette + 4 * i++,
                        0xFF000000u | LEVEL[r] << 16 | LEVEL[g] << 8 | LEVEL[b]);
    // This waits until the pixels are done, since only then is it known whether index 216 was used
    // as transparent. All 256 entries get written, so the palette plane must hold 1024 bytes.
    for (; i < 256; i++)
        store32(palette + 4 * i, (i == 216 && transparent) ? 0 : 0xFF000000u);
}

// ---- YUV to RGB -----------------------------------------------------------


// SHIFT is the chroma sub-sampling in both directions: 1 for 4:2:0, 0 for
// 4:4:4. Each pixel takes the chroma sample of its block, without
// interpolation; an odd last column or row has a chroma sample of its own.
// Starting at column `x`, which is a multiple of 2^SHIFT.
template <class Out, bool FULL, int SHIFT>
void yuv_to_rgb_span(uint8_t* d, const uint8_t* ys, const uint8_t* us, const uint8_t* vs, int x,
                     int width) {
    constexpr YuvToRgbCoeffs K = FULL ? FULL_TO_RGB : VIDEO_TO_RGB;
    constexpr int STEP = 1 << SHIFT;
    // The columns of one chroma sample share its three terms.
    for (; x < width; x += STEP) {
        const int cb = us[x >> SHIFT] - 128;
        const int cr = vs[x >> SHIFT] - 128;
        // The rounding term 512 is folded into the shared chroma terms, so the inner loop adds
        // just the luma and shifts.
        const int r_add = K.r_v * cr + 512;
        const int g_add = -K.g_u * cb - K.g_v * cr + 512;
        const int b_add = K.b_u * cb + 512;
        // With width 5 and STEP 2 the last pass starts at column 4 and covers one pixel, so ys[5]
        // is not read.
        const int n = width - x < STEP ? 1 : STEP;
        for (int i = 0; i < n; i++) {
            const int l = K.y_mul * (ys[x + i] - K.y_off);
            // Luma and chroma can combine to a colour outside 0..255, which the plain cast in a
            // writer would wrap, so each sum is clamped first.
            Out::put(d + (x + i) * Out::BPP, crop((l + r_add) >> 10), crop((l + g_add) >> 10),
                     crop((l + b_add) >> 10));
        }
    }
}

template <class Out, bool FULL, int SHIFT>
void yuv_to_rgb(PicturePlanes* dst, const PicturePlanes* src, int width, int height) noexcept {
    // Null means that no faster row loop applies; x then stays 0 and yuv_to_rgb_span handles the
    // full row.
    YuvRowFn fast_row = nullptr;
#if defined(__x86_64__) || defined(__i386__)
    fast_row = tq_yuv_row_x86(tq_cpu_flags(), FULL, SHIFT);
#endif
    for (int y = 0; y < height; y++) {
        const uint8_t* ys = row_at(src->data[0], src->linesize[0], y);
        // In 4:2:0, rows 0 and 1 both use chroma row 0; with SHIFT 0 each luma row has its own.
        const uint8_t* us = row_at(src->data[1], src->linesize[1], y >> SHIFT);
        const uint8_t* vs = row_at(src->data[2], src->linesize[2], y >> SHIFT);
        uint8_t* d = row_at(dst->data[0], dst->linesize[0], y);
        int x = 0;
        if (fast_row) {
            // The row function delivers separate r, g and b arrays, so one function serves every
            // output format and Out::put does the packing. Fixed chunks keep those arrays small
            // and on the stack, whatever the width.
            constexpr int CHUNK = 256;
            alignas(16) uint8_t r[CHUNK], g[CHUNK], b[CHUNK];
            // A width of 350 gives 336 here: one chunk of 256, one of 80, and 14 columns left for
            // the portable loop. Chunk starts are multiples of 16, so the halved chroma offset is
            // exact.
            const int whole = width & ~15;
            while (x < whole) {
                const int n = whole - x < CHUNK ? whole - x : CHUNK;
                fast_row(ys + x, us + (x >> SHIFT), vs + (x >> SHIFT), n, r, g, b);
                for (int i = 0; i < n; i++)
                    Out::put(d + (x + i) * Out::BPP, r[i], g[i], b[i]);
                x += n;
            }
        }
        // Finishes the columns that do not fill a group of 16. Here x is 0 or a multiple of 16,
        // which meets the span's alignment rule.
        yuv_to_rgb_span<Out, FULL, SHIFT>(d, ys, us, vs, x, width);
    }
}

// ---- RGB to YUV -----------------------------------------------------------

struct RgbToYuvCoeffs {
    // y_round holds both the rounding half and the luma offset, so the luma sum needs a single
    // addition before the shift.
    int yr, yg, yb, y_round;
    int ur, ug, ub;
    int vr, vg, vb;
};
// For video range, 16896 is 16 * 1024 + 512: black gives 16 and white gives (879 * 255 + 16896) >>
// 10 = 235. In both sets the three weights of each chroma component sum to zero, so any gray gives
// exactly 128.
constexpr RgbToYuvCoeffs RGB_TO_VIDEO = {263, 516, 100, 16896, -152, -298, 450, 450, -377, -73};
constexpr RgbToYuvCoeffs RGB_TO_FULL = {306, 601, 117, 512, -173, -339, 512, 512, -429, -83};

// The chroma of a block of n = 2^log2n pixels is computed from the sums of
// their components.
template <bool FULL>
inline void put_chroma(uint8_t* u, uint8_t* v, int sr, int sg, int sb, int log2n) {
    constexpr RgbToYuvCoeffs K = FULL ? RGB_TO_FULL : RGB_TO_VIDEO;
    // One less than half keeps full-range chroma inside a byte. Pure blue gives (512 * 255 + 511)
    // >> 10 = 127, so u is 255; adding a full 512 would give 128 and u would wrap from 256 to 0.
    const int round = (512 << log2n) - 1;
    // The shift removes the 10 fraction bits and divides by the pixel count in one step, so the
    // sums are not rounded to a mean beforehand.
    const int shift = 10 + log2n;
    *u = static_cast<uint8_t>(((K.ur * sr + K.ug * sg + K.ub * sb + round) >> shift) + 128);
    *v = static_cast<uint8_t>(((K.vr * sr + K.vg * sg + K.vb * sb + round) >> shift) + 128);
}

template <class In, bool FULL, int SHIFT>
void rgb_to_yuv(PicturePlanes* dst, const PicturePlanes* src, int width, int height) noexcept {
    constexpr RgbToYuvCoeffs K = FULL ? RGB_TO_FULL : RGB_TO_VIDEO;
    constexpr int BLOCK = 1 << SHIFT;
    const In in = make_reader<In>(src);
    // Testing the block's first row rounds the number of chroma rows up: height 5 in 4:2:0 runs cy
    // = 0, 1, 2, the last with a single row.
    for (int cy = 0; cy * BLOCK < height; cy++) {
        const int rows = (height - cy * BLOCK) < BLOCK ? 1 : BLOCK;
        uint8_t* u = row_at(dst->data[1], dst->linesize[1], cy);
        uint8_t* v = row_at(dst->data[2], dst->linesize[2], cy);
        for (int cx = 0; cx * BLOCK < width; cx++) {
            const int cols = (width - cx * BLOCK) < BLOCK ? 1 : BLOCK;
            int sr = 0, sg = 0, sb = 0;
            for (int j = 0; j < rows; j++) {
                const int y = cy * BLOCK + j;
                const uint8_t* s = row_at(src->data[0], src->linesize[0], y);
                uint8_t* d = row_at(dst->data[0], dst->linesize[0], y);
                for (int i = 0; i < cols; i++) {
                    const int x = cx * BLOCK + i;
                    int r, g, b;
                    in.get(s + x * In::BPP, r, g, b);
                    // Luma is written while the block's components are summed, so each source
                    // pixel is unpacked once for all three planes.
                    d[x] = static_cast<uint8_t>((K.yr * r + K.yg * g + K.yb * b + K.y_round) >>
                                                10);
                    sr += r;
                    sg += g;
                    sb += b;
                }
            }
            // A full 2x2 block gives 2, a block cut at one edge gives 1, and a single corner pixel
            // gives 0. With SHIFT 0 both counts are 1, so the result is 0 throughout.
            const int log2n = (rows == 2) + (cols == 2);
            put_chroma<FULL>(u + cx, v + cx, sr, sg, sb, log2n);
        }
    }
}

// ---- The table --------------------------------------------------------------

struct Route {
    // Format numbers are held in a signed byte. One that does not fit is a narrowing error in the
    // braces of the constexpr table, so it shows up at build time.
    int8_t src, dst;
    ImgConvertFunc func;
};

// A direct loop exists just for the pairs listed. BGR24 to RGB565 is absent, for example, although
// rgb_to_rgb could be instantiated for it. The template arguments must agree with the formats on
// the same line, as nothing else checks them.
constexpr Route ROUTES[] = {
    {PIX_FMT_YUV420P, PIX_FMT_RGB24, yuv_to_rgb<Rgb24, false, 1>},
    {PIX_FMT_YUV420P, PIX_FMT_BGR24, yuv_to_rgb<Bgr24, false, 1>},
    {PIX_FMT_YUV420P, PIX_FMT_RGB32, yuv_to_rgb<Rgb32, false, 1>},
    {PIX_FMT_YUV420P, PIX_FMT_RGB565, yuv_to_rgb<Rgb565, false, 1>},
    {PIX_FMT_YUV420P, PIX_FMT_RGB555, yuv_to_rgb<Rgb555, false, 1>},
    {PIX_FMT_YUVJ420P, PIX_FMT_RGB24, yuv_to_rgb<Rgb24, true, 1>},
    {PIX_FMT_YUVJ420P, PIX_FMT_BGR24, yuv_to_rgb<Bgr24, true, 1>},
    {PIX_FMT_YUVJ420P, PIX_FMT_RGB32, yuv_to_rgb<Rgb32, true, 1>},
    {PIX_FMT_YUVJ420P, PIX_FMT_RGB565, yuv_to_rgb<Rgb565, true, 1>},
    {PIX_FMT_YUVJ420P, PIX_FMT_RGB555, yuv_to_rgb<Rgb555, true, 1>},
    {PIX_FMT_YUV444P, PIX_FMT_RGB24, yuv_to_rgb<Rgb24, false, 0>},
    {PIX_FMT_YUVJ444P, PIX_FMT_RGB24, yuv_to_rgb<Rgb24, true, 0>},

    {PIX_FMT_RGB24, PIX_FMT_YUV420P, rgb_to_yuv<Rgb24, false, 1>},
    {PIX_FMT_RGB24, PIX_FMT_BGR24, rgb_to_rgb<Rgb24, Bgr24>},
    {PIX_FMT_RGB24, PIX_FMT_YUV444P, rgb_to_yuv<Rgb24, false, 0>},
    {PIX_FMT_RGB24, PIX_FMT_RGB32, rgb_to_rgb<Rgb24, Rgb32>},
    {PIX_FMT_RGB24, PIX_FMT_RGB565, rgb_to_rgb<Rgb24, Rgb565>},
    {PIX_FMT_RGB24, PIX_FMT_RGB555, rgb_to_rgb<Rgb24, Rgb555>},
    {PIX_FMT_RGB24, PIX_FMT_GRAY, rgb_to_gray<Rgb24>},
    {PIX_FMT_RGB24, PIX_FMT_PAL8, rgb_to_pal8<Rgb24, false>},
    {PIX_FMT_RGB24, PIX_FMT_YUVJ420P, rgb_to_yuv<Rgb24, true, 1>},
    {PIX_FMT_RGB24, PIX_FMT_YUVJ444P, rgb_to_yuv<Rgb24, true, 0>},

    {PIX_FMT_BGR24, PIX_FMT_YUV420P, rgb_to_yuv<Bgr24, false, 1>},
    {PIX_FMT_BGR24, PIX_FMT_RGB24, rgb_to_rgb<Bgr24, Rgb24>},
    {PIX_FMT_BGR24, PIX_FMT_RGB32, rgb_to_rgb<Bgr24, Rgb32>},
    {PIX_FMT_BGR24, PIX_FMT_GRAY, rgb_to_gray<Bgr24>},

    {PIX_FMT_RGB32, PIX_FMT_YUV420P, rgb_to_yuv<Rgb32, false, 1>},
    {PIX_FMT_RGB32, PIX_FMT_RGB24, rgb_to_rgb<Rgb32, Rgb24>},
    {PIX_FMT_RGB32, PIX_FMT_BGR24, rgb_to_rgb<Rgb32, Bgr24>},
    {PIX_FMT_RGB32, PIX_FMT_RGB565, rgb_to_rgb<Rgb32, Rgb565>},
    {PIX_FMT_RGB32, PIX_FMT_RGB555, rgb_to_rgb<Rgb32, Rgb555>},
    {PIX_FMT_RGB32, PIX_FMT_GRAY, rgb_to_gray<Rgb32>},
    {PIX_FMT_RGB32, PIX_FMT_PAL8, rgb_to_pal8<Rgb32, true>},

    {PIX_FMT_RGB565, PIX_FMT_YUV420P, rgb_to_yuv<Rgb565, false, 1>},
    {PIX_FMT_RGB565, PIX_FMT_RGB24, rgb_to_rgb<Rgb565, Rgb24>},
    {PIX_FMT_RGB565, PIX_FMT_RGB32, rgb_to_rgb<Rgb565, Rgb32>},
    {PIX_FMT_RGB565, PIX_FMT_GRAY, rgb_to_gray<Rgb565>},
    {PIX_FMT_RGB555, PIX_FMT_YUV420P, rgb_to_yuv<Rgb555, false, 1>},
    {PIX_FMT_RGB555, PIX_FMT_RGB24, rgb_to_rgb<Rgb555, Rgb24>},
    {PIX_FMT_RGB555, PIX_FMT_RGB32, rgb_to_rgb<Rgb555, Rgb32>},
    {PIX_FMT_RGB555, PIX_FMT_GRAY, rgb_to_gray<Rgb555>},

    {PIX_FMT_GRAY, PIX_FMT_RGB24, gray_to_rgb<Rgb24>},
    {PIX_FMT_GRAY, PIX_FMT_BGR24, gray_to_rgb<Bgr24>},
    {PIX_FMT_GRAY, PIX_FMT_RGB32, gray_to_rgb<Rgb32>},
    {PIX_FMT_GRAY, PIX_FMT_RGB565, gray_to_rgb<Rgb565>},
    {PIX_FMT_GRAY, PIX_FMT_RGB555, gray_to_rgb<Rgb555>},

    {PIX_FMT_PAL8, PIX_FMT_RGB24, rgb_to_rgb<Pal8, Rgb24>},
    {PIX_FMT_PAL8, PIX_FMT_BGR24, rgb_to_rgb<Pal8, Bgr24>},
    {PIX_FMT_PAL8, PIX_FMT_RGB32, pal8_to_rgb32},
    {PIX_FMT_PAL8, PIX_FMT_RGB565, rgb_to_rgb<Pal8, Rgb565>},
    {PIX_FMT_PAL8, PIX_FMT_RGB555, rgb_to_rgb<Pal8, Rgb555>},
};

}  // namespace


// A linear search by exact pair, meant to run once per picture and not per row or pixel. The
// caller must test for null before calling the result.
ImgConvertFunc tq_find_rgb_converter(int src_pix_fmt, int dst_pix_fmt) noexcept {
    for (const Route& r : ROUTES)
        if (r.src == src_pix_fmt && r.dst == dst_pix_fmt)
            return r.func;
    return nullptr;
}
