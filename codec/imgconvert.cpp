// codec/imgconvert.cpp: img_convert, its routing, the range tables, the
// chroma resamplers between planar YUV formats, and the converters of the
// packed YUV, monochrome and 16-bit gray formats.
//
// A pair without a direct loop goes through an intermediate format chosen so
// that each step moves closer to a pair that has one; a choice that would
// repeat one of its own ends means no route exists.
#include "codec/imgconvert.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "util/mem.h"

namespace {

// Wrapping the array lets a constexpr function return it by value.
struct RangeTable {
    uint8_t v[256];
};

constexpr int clamp255(int v) {
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Built at compile time, so concurrent first conversions share finished tables.
constexpr RangeTable make_range_table(int which) {
    // Video range puts luma at 16 to 235 and chroma at 16 to 240; full range uses 0 to 255. The
    // factors are scaled by 1024 and the offsets include the rounding term.
    RangeTable t{};
    for (int v = 0; v < 256; v++) {
        int r = 0;
        switch (which) {
        // Luma 16 gives 512 >> 10 = 0 and 235 gives 261560 >> 10 = 255. Inputs outside that range
        // need the clamp: 0 would give -19 and wrap when stored in a byte.
        case 0: r = clamp255((1192 * v - 18560) >> 10); break;
        // 0 gives 16 and 255 gives 241041 >> 10 = 235, so no clamp is needed.
        case 1: r = (879 * v + 16896) >> 10; break;
        // Chroma is scaled about its neutral value: 128 gives 131584 >> 10 = 128, and 240 gives
        // 255.
        case 2: r = clamp255((1161 * v - 17024) >> 10); break;
        // 0 gives 16000 >> 10 = 15, just under the video range, hence the lower bound of 16.
        // Neutral 128 stays 128 and 255 gives 240.
        default: r = std::max(16, (903 * v + 16000) >> 10); break;
        }
        t.v[v] = static_cast<uint8_t>(r);
    }
    return t;
}

constexpr RangeTable Y_VIDEO_TO_FULL = make_range_table(0);
constexpr RangeTable Y_FULL_TO_VIDEO = make_range_table(1);
constexpr RangeTable C_VIDEO_TO_FULL = make_range_table(2);
constexpr RangeTable C_FULL_TO_VIDEO = make_range_table(3);

// The row offset is computed as ptrdiff_t, so a tall plane with a wide stride does not overflow
// int, and a negative stride walks upwards.
inline uint8_t* row_at(uint8_t* base, int stride, int y) {
    return base + static_cast<ptrdiff_t>(y) * stride;
}
inline const uint8_t* row_at(const uint8_t* base, int stride, int y) {
    return base + static_cast<ptrdiff_t>(y) * stride;
}

// Samples of a plane of `size` luma samples sub-sampled by 2^shift, rounded up
// as the layout rounds them.
inline int sub_size(int size, int shift) {
    // A width of 5 gives 3 samples at shift 1 and 2 at shift 2. Rounding down would leave the last
    // pixels without chroma.
    return static_cast<int>((int64_t{size} + (int64_t{1} << shift) - 1) >> shift);
}

// The index is not checked here. img_convert refuses ids outside the table before anything reaches
// this, and intermediate formats are named constants.
const PixelFormatDescriptor& info(int pix_fmt) {
    return tq_pix_fmt_info[pix_fmt];
}

// The channel test leaves out single-channel formats, which have no chroma planes to resample or
// fill.
bool is_planar_yuv(int pix_fmt) {
    const PixelFormatDescriptor& d = info(pix_fmt);
    return d.storage == PIX_STORAGE_PLANAR && d.nb_channels >= 2 &&
           (d.colour_family == PIX_COLOUR_YUV || d.colour_family == PIX_COLOUR_YUV_FULL);
}

bool is_full_range(int pix_fmt) {
    return info(pix_fmt).colour_family == PIX_COLOUR_YUV_FULL;
}

bool is_nv(int pix_fmt) {
    return pix_fmt == PIX_FMT_NV12 || pix_fmt == PIX_FMT_NV21;
}

// Works in place, and touches just the samples inside width, not the padding at the end of a row.
void map_plane(uint8_t* p, int stride, int width, int height, const uint8_t* table) {
    for (int y = 0; y < height; y++) {
        uint8_t* r = row_at(p, stride, y);
        for (int x = 0; x < width; x++)
            r[x] = table[r[x]];
    }
}

void map_plane_from(uint8_t* d, int dstride, const uint8_t* s, int sstride, int width, int height,
                    const uint8_t* table) {
    for (int y = 0; y < height; y++) {
        const uint8_t* sr = row_at(s, sstride, y);
        uint8_t* dr = row_at(d, dstride, y);
        for (int x = 0; x < width; x++)
            dr[x] = table[sr[x]];
    }
}

// ---- Packed 4:2:2 and 4:1:1 ------------------------------------------------

// Byte positions of Y0, U, Y1, V in a packed 4:2:2 pixel pair.
struct PairOrder {
    int y0, u, y1, v;
};
// The initialisers follow the field order y0, u, y1, v, not the byte order: UYVY has Y0 at byte 1,
// U at 0, Y1 at 3 and V at 2.
constexpr PairOrder YUYV = {0, 1, 2, 3};
constexpr PairOrder UYVY = {1, 0, 3, 2};

// An odd last pixel keeps its luma and U, the layout's row being one pair short of V.
template <const PairOrder& O>
void pack_pairs(uint8_t* d, const uint8_t* ys, const uint8_t* us, const uint8_t* vs, int width) {
    int x = 0;
    for (; x + 1 < width; x += 2) {
        uint8_t* p = d + 2 * x;
        p[O.y0] = ys[x];
        p[O.u] = us[x >> 1];
        p[O.y1] = ys[x + 1];
        p[O.v] = vs[x >> 1];
    }
    // At width 5 the loop packs pixels 0 to 3 and this writes bytes 8 and 9 from luma 4 and chroma
    // 2. Storing a whole pair would run two bytes past the row.
    if (x < width) {
        uint8_t* p = d + 2 * x;
        if (O.y0 == 0) {
            p[0] = ys[x];
            p[1] = us[x >> 1];
        } else {
            p[0] = us[x >> 1];
            p[1] = ys[x];
        }
    }
}

// us and vs are either both set or both null; null means that this row's chroma is not wanted and
// luma alone is stored.
template <const PairOrder& O>
void unpack_pairs(const uint8_t* s, uint8_t* ys, uint8_t* us, uint8_t* vs, int width) {
    int x = 0;
    for (; x + 1 < width; x += 2) {
        const uint8_t* p = s + 2 * x;
        ys[x] = p[O.y0];
        ys[x + 1] = p[O.y1];
        if (us) {
            us[x >> 1] = p[O.u];
            vs[x >> 1] = p[O.v];
        }
    }
    if (x < width) {
        const uint8_t* p = s + 2 * x;
        ys[x] = O.y0 == 0 ? p[0] : p[1];
        if (us) {
            us[x >> 1] = O.y0 == 0 ? p[1] : p[0];
            vs[x >> 1] = 128;  // not stored for a lone last pixel
        }
    }
}

// CHROMA_SHIFT_Y: 1 when one chroma row of the planar source serves two rows.
template <const PairOrder& O, int CHROMA_SHIFT_Y>
void planar_to_packed422(PicturePlanes* dst, const PicturePlanes* src, int width,
                         int height) noexcept {
    // With a shift of 1, rows 0 and 1 both read chroma row 0, so 4:2:0 chroma is repeated
    // vertically without interpolation.
    for (int y = 0; y < height; y++)
        pack_pairs<O>(row_at(dst->data[0], dst->linesize[0], y),
                      row_at(src->data[0], src->linesize[0], y),
                      row_at(src->data[1], src->linesize[1], y >> CHROMA_SHIFT_Y),
                      row_at(src->data[2], src->linesize[2], y >> CHROMA_SHIFT_Y), width);
}

// Into 4:2:0 the chroma of the even rows is kept.
template <const PairOrder& O, int CHROMA_SHIFT_Y>
void packed422_to_planar(PicturePlanes* dst, const PicturePlanes* src, int width,
                         int height) noexcept {
    for (int y = 0; y < height; y++) {
        // With a shift of 1 the mask is 1, so odd rows pass null and their chroma is dropped. At
        // height 5, rows 0, 2 and 4 fill chroma rows 0, 1 and 2, which is all of the rounded-up
        // plane.
        const bool chroma_row = (y & ((1 << CHROMA_SHIFT_Y) - 1)) == 0;
        const int cy = y >> CHROMA_SHIFT_Y;
        unpack_pairs<O>(row_at(src->data[0], src->linesize[0], y),
                        row_at(dst->data[0], dst->linesize[0], y),
                        chroma_row ? row_at(dst->data[1], dst->linesize[1], cy) : nullptr,
                        chroma_row ? row_at(dst->data[2], dst->linesize[2], cy) : nullptr, width);
    }
}

// U Y0 Y1 V Y2 Y3 per four pixels. A last partial group holds as many of those
// bytes as its pixels need (1.5 bytes each, rounded up); a V it lacks is neutral.
void uyyvyy411_to_yuv411p(PicturePlanes* dst, const PicturePlanes* src, int width,
                          int height) noexcept {
    for (int y = 0; y < height; y++) {
        const uint8_t* s = row_at(src->data[0], src->linesize[0], y);
        uint8_t* ys = row_at(dst->data[0], dst->linesize[0], y);
        uint8_t* us = row_at(dst->data[1], dst->linesize[1], y);
        uint8_t* vs = row_at(dst->data[2], dst->linesize[2], y);
        int x = 0;
        for (; x + 3 < width; x += 4, s += 6) {
            us[x >> 2] = s[0];
            ys[x] = s[1];
            ys[x + 1] = s[2];
            vs[x >> 2] = s[3];
            ys[x + 2] = s[4];
            ys[x + 3] = s[5];
        }
        // From 0 to 3 pixels remain. At width 7 the rest is 3, and the bytes U Y0 Y1 V Y2 are
        // read: 5, which is 4.5 rounded up. With a rest of 1 or 2 the row ends before V, so s[3]
        // must not be read.
        const int rest = width - x;
        if (rest > 0) {
            us[x >> 2] = s[0];
            ys[x] = s[1];
            if (rest > 1)
                ys[x + 1] = s[2];
            vs[x >> 2] = rest > 2 ? s[3] : 128;
            if (rest > 2)
                ys[x + 2] = s[4];
        }
    }
}

// ---- Monochrome and 16-bit gray ---------------------------------------------

template <bool WHITE_IS_ONE>
void gray_to_mono(PicturePlanes* dst, const PicturePlanes* src, int width, int height) noexcept {
    // Bits are gathered with white as 1 and flipped as a whole byte where white is 0.
    const uint8_t invert = WHITE_IS_ONE ? 0x00 : 0xFF;
    for (int y = 0; y < height; y++) {
        const uint8_t* s = row_at(src->data[0], src->linesize[0], y);
        uint8_t* d = row_at(dst->data[0], dst->linesize[0], y);
        for (int x = 0; x < width; x += 8) {
            unsigned bits = 0;
            const int n = std::min(8, width - x);
            // The top bit of the sample is the threshold, so 128 and above count as white, and the
            // leftmost pixel goes to bit 7. Pixels 200 and 50 at width 2 give 0x80, or 0x7F when
            // inverted. The unused low bits stand for black in both forms.
            for (int i = 0; i < n; i++)
                bits |= static_cast<unsigned>(s[x + i] >> 7) << (7 - i);
            d[x >> 3] = static_cast<uint8_t>(bits ^ invert);
        }
    }
}

// Pixel 10 is bit 5 of byte 1, as bit 7 holds the leftmost pixel of a byte. The result is 0 or
// 255, so converting it back with gray_to_mono restores the same bits.
template <bool WHITE_IS_ONE>
void mono_to_gray(PicturePlanes* dst, const PicturePlanes* src, int width, int height) noexcept {
    const uint8_t one = WHITE_IS_ONE ? 255 : 0;
    for (int y = 0; y < height; y++) {
        const uint8_t* s = row_at(src->data[0], src->linesize[0], y);
        uint8_t* d = row_at(dst->data[0], dst->linesize[0], y);
        for (int x = 0; x < width; x++)
            d[x] = (s[x >> 3] >> (7 - (x & 7)) & 1) ? one : static_cast<uint8_t>(255 - one);
    }
}

// Writing the byte twice multiplies the sample by 257, which takes 255 to 65535. Both bytes are
// equal, so the same function serves big and little endian.
void gray_to_gray16(PicturePlanes* dst, const PicturePlanes* src, int width, int height) noexcept {
    for (int y = 0; y < height; y++) {
        const uint8_t* s = row_at(src->data[0], src->linesize[0], y);
        uint8_t* d = row_at(dst->data[0], dst->linesize[0], y);
        for (int x = 0; x < width; x++)
            d[2 * x] = d[2 * x + 1] = s[x];
    }
}

// HIGH: the byte offset of the most significant byte of a sample.
template <int HIGH>
void gray16_to_gray(PicturePlanes* dst, const PicturePlanes* src, int width, int height) noexcept {
    // The low byte is dropped without rounding, which restores exactly what gray_to_gray16 wrote.
    for (int y = 0; y < height; y++) {
        const uint8_t* s = row_at(src->data[0], src->linesize[0], y);
        uint8_t* d = row_at(dst->data[0], dst->linesize[0], y);
        for (int x = 0; x < width; x++)
            d[x] = s[2 * x + HIGH];
    }
}

void gray16_swap(PicturePlanes* dst, const PicturePlanes* src, int width, int height) noexcept {
    for (int y = 0; y < height; y++) {
        const uint8_t* s = row_at(src->data[0], src->linesize[0], y);
        uint8_t* d = row_at(dst->data[0], dst->linesize[0], y);
        for (int x = 0; x < width; x++) {
            // Both bytes are read before either is written, so the swap also works when source and
            // destination are the same picture.
            const uint8_t a = s[2 * x], b = s[2 * x + 1];
            d[2 * x] = b;
            d[2 * x + 1] = a;
        }
    }
}

// ---- NV12 and NV21 ------------------------------------------------------------

// Interleaves (or splits) the chroma of a 4:2:0 picture; V_FIRST for nv21.
template <bool V_FIRST>
void yuv420p_to_nv(PicturePlanes* dst, const PicturePlanes* src, int width, int height) noexcept {
    tq_img_copy_plane(dst->data[0], dst->linesize[0], src->data[0], src->linesize[0], width,
                      height);
    const int cw = sub_size(width, 1), ch = sub_size(height, 1);
    for (int y = 0; y < ch; y++) {
        const uint8_t* u = row_at(src->data[1], src->linesize[1], y);
        const uint8_t* v = row_at(src->data[2], src->linesize[2], y);
        uint8_t* d = row_at(dst->data[1], dst->linesize[1], y);
        for (int x = 0; x < cw; x++) {
            // The bool counts as 0 or 1: for nv12 U goes to even bytes and V to odd ones, and for
            // nv21 the other way round. At width 5 there are 3 chroma pairs, so 6 bytes are
            // written per row.
            d[2 * x + V_FIRST] = u[x];
            d[2 * x + !V_FIRST] = v[x];
        }
    }
}

// Uses the same byte offsets as yuv420p_to_nv with reads and writes exchanged, so going there and
// back returns the same samples. The two must change together.
template <bool V_FIRST>
void nv_to_yuv420p(PicturePlanes* dst, const PicturePlanes* src, int width, int height) noexcept {
    tq_img_copy_plane(dst->data[0], dst->linesize[0], src->data[0], src->linesize[0], width,
                      height);
    const int cw = sub_size(width, 1), ch = sub_size(height, 1);
    for (int y = 0; y < ch; y++) {
        const uint8_t* s = row_at(src->data[1], src->linesize[1], y);
        uint8_t* u = row_at(dst->data[1], dst->linesize[1], y);
        uint8_t* v = row_at(dst->data[2], dst->linesize[2], y);
        for (int x = 0; x < cw; x++) {
            u[x] = s[2 * x + V_FIRST];
            v[x] = s[2 * x + !V_FIRST];
        }
    }
}

// Luma is the same in both formats, and exchanging the bytes of each chroma pair works in either
// direction, so one function serves both routes.
void nv_swap(PicturePlanes* dst, const PicturePlanes* src, int width, int height) noexcept {
    tq_img_copy_plane(dst->data[0], dst->linesize[0], src->data[0], src->linesize[0], width,
                      height);
    const int cw = sub_size(width, 1), ch = sub_size(height, 1);
    for (int y = 0; y < ch; y++) {
        const uint8_t* s = row_at(src->data[1], src->linesize[1], y);
        uint8_t* d = row_at(dst->data[1], dst->linesize[1], y);
        for (int x = 0; x < cw; x++) {
            const uint8_t a = s[2 * x], b = s[2 * x + 1];
            d[2 * x] = b;
            d[2 * x + 1] = a;
        }
    }
}

// Formats are held as int8_t, so an id has to fit in that range to be listed.
struct Route {
    int8_t src, dst;
    ImgConvertFunc func;
};

// Each entry converts in one pass without a temporary picture. Whatever is not listed here, and
// has no RGB converter or planar path, is built by convert from several steps.
constexpr Route ROUTES[] = {
    {PIX_FMT_YUV420P, PIX_FMT_YUYV422, planar_to_packed422<YUYV, 1>},
    {PIX_FMT_YUV420P, PIX_FMT_UYVY422, planar_to_packed422<UYVY, 1>},
    {PIX_FMT_YUV422P, PIX_FMT_YUYV422, planar_to_packed422<YUYV, 0>},
    {PIX_FMT_YUV422P, PIX_FMT_UYVY422, planar_to_packed422<UYVY, 0>},
    {PIX_FMT_YUYV422, PIX_FMT_YUV420P, packed422_to_planar<YUYV, 1>},
    {PIX_FMT_YUYV422, PIX_FMT_YUV422P, packed422_to_planar<YUYV, 0>},
    {PIX_FMT_UYVY422, PIX_FMT_YUV420P, packed422_to_planar<UYVY, 1>},
    {PIX_FMT_UYVY422, PIX_FMT_YUV422P, packed422_to_planar<UYVY, 0>},
    {PIX_FMT_UYYVYY411, PIX_FMT_YUV411P, uyyvyy411_to_yuv411p},
    {PIX_FMT_GRAY, PIX_FMT_MONOW, gray_to_mono<false>},
    {PIX_FMT_GRAY, PIX_FMT_MONOB, gray_to_mono<true>},
    {PIX_FMT_MONOW, PIX_FMT_GRAY, mono_to_gray<false>},
    {PIX_FMT_MONOB, PIX_FMT_GRAY, mono_to_gray<true>},
    {PIX_FMT_GRAY, PIX_FMT_GRAY16BE, gray_to_gray16},
    {PIX_FMT_GRAY, PIX_FMT_GRAY16LE, gray_to_gray16},
    {PIX_FMT_GRAY16BE, PIX_FMT_GRAY, gray16_to_gray<0>},
    {PIX_FMT_GRAY16LE, PIX_FMT_GRAY, gray16_to_gray<1>},
    {PIX_FMT_GRAY16BE, PIX_FMT_GRAY16LE, gray16_swap},
    {PIX_FMT_GRAY16LE, PIX_FMT_GRAY16BE, gray16_swap},
    // The two-plane formats meet the others only through yuv420p.
    {PIX_FMT_YUV420P, PIX_FMT_NV12, yuv420p_to_nv<false>},
    {PIX_FMT_YUV420P, PIX_FMT_NV21, yuv420p_to_nv<true>},
    {PIX_FMT_NV12, PIX_FMT_YUV420P, nv_to_yuv420p<false>},
    {PIX_FMT_NV21, PIX_FMT_YUV420P, nv_to_yuv420p<true>},
    {PIX_FMT_NV12, PIX_FMT_NV21, nv_swap},
    {PIX_FMT_NV21, PIX_FMT_NV12, nv_swap},
};

// This table is searched before the RGB converters. convert takes a null result to mean that there
// is no direct loop and goes on to its other paths.
ImgConvertFunc find_converter(int src_pix_fmt, int dst_pix_fmt) {
    for (const Route& r : ROUTES)
        if (r.src == src_pix_fmt && r.dst == dst_pix_fmt)
            return r.func;
    return tq_find_rgb_converter(src_pix_fmt, dst_pix_fmt);
}

// ---- Chroma resampling between planar YUV formats --------------------------

// The sub-sampling differences (destination shift minus source shift) that
// have a resampler; each axis shrinks by averaging or grows by repetition.
bool has_chroma_resampler(int key) {
    // The high hex digit is the horizontal difference and the low one the vertical, each modulo
    // 16, so F means -1 and E means -2. 0x11 halves both axes, as from 4:4:4 to 4:2:0; 0xF1
    // doubles columns and halves rows, as from 4:1:1 to 4:2:0. The reverse of that, 0x1F, is not
    // listed and goes through 4:4:4.
    switch (key) {
    case 0x00: case 0x01: case 0x10: case 0x11: case 0x20: case 0x22:
    case 0xE0: case 0xEE: case 0xF0: case 0xF1: case 0xFF:
        return true;
    default:
        return false;
    }
}

// dx, dy: log2 of the shrink factor (negative: growth). A plain halving
// truncates; averages of four or more samples round to nearest. Reads past
// the last source column or row repeat it, so a destination of odd size is
// written whole.
void resample_chroma(uint8_t* dst, int dst_stride, int dw, int dh, const uint8_t* src,
                     int src_stride, int sw, int sh, int dx, int dy) {
    // An axis that grows or stays contributes one sample, so nx * ny is the number averaged and
    // log2n its logarithm.
    const int nx = dx > 0 ? 1 << dx : 1;
    const int ny = dy > 0 ? 1 << dy : 1;
    const int log2n = std::max(dx, 0) + std::max(dy, 0);
    // Samples 10, 11, 11 and 11 give (43 + 2) >> 2 = 11, while a plain halving of 10 and 11 gives
    // 21 >> 1 = 10.
    const int round = log2n >= 2 ? 1 << (log2n - 1) : 0;
    if (dx == 0 && dy == 0) {
        tq_img_copy_plane(dst, dst_stride, src, src_stride, dw, dh);
        return;
    }
    // Four rows are enough because the largest vertical shrink among the accepted keys is 2, which
    // means four source rows.
    const uint8_t* rows[4];
    for (int y = 0; y < dh; y++) {
        for (int j = 0; j < ny; j++) {
            // When shrinking, row y gathers the ny rows from y << dy on; when growing, -dy of 1
            // makes rows 0 and 1 read source row 0. The bound matters for odd sizes: shrinking 5
            // rows to 3, the last one asks for rows 4 and 5 and gets row 4 twice.
            const int sy = dy >= 0 ? std::min((y << dy) + j, sh - 1) : std::min(y >> -dy, sh - 1);
            rows[j] = row_at(src, src_stride, sy);
        }
        uint8_t* d = row_at(dst, dst_stride, y);
        // Growing columns is kept apart because x has to be shifted right by -dx; a shift by a
        // negative count is undefined. Rows may still be averaged here, as with key 0xF1.
        if (dx < 0) {
            for (int x = 0; x < dw; x++) {
                const int sx = std::min(x >> -dx, sw - 1);
                int sum = 0;
                for (int j = 0; j < ny; j++)
                    sum += rows[j][sx];
                d[x] = static_cast<uint8_t>((sum + round) >> log2n);
            }
        } else {
            for (int x = 0; x < dw; x++) {
                int sum = 0;
                for (int j = 0; j < ny; j++)
                    for (int i = 0; i < nx; i++)
                        sum += rows[j][std::min((x << dx) + i, sw - 1)];
                d[x] = static_cast<uint8_t>((sum + round) >> log2n);
            }
        }
    }
}

// Undoes the modulo 16 of the key: 15 becomes -1, 14 becomes -2, and 0 to 7 stay as they are.
int signed_nibble(int v) {
    return v >= 8 ? v - 16 : v;
}

// Returns 0 when done and 1 when the pair has no resampler. That is decided before any sample is
// written, so the caller can still pick another route.
int planar_yuv_to_planar_yuv(PicturePlanes* dst, int dst_fmt, const PicturePlanes* src,
                             int src_fmt, int width, int height) {
    const PixelFormatDescriptor& s = info(src_fmt);
    const PixelFormatDescriptor& d = info(dst_fmt);
    const int key = ((d.chroma_shift_x - s.chroma_shift_x) & 15) << 4 |
                    ((d.chroma_shift_y - s.chroma_shift_y) & 15);
    if (!has_chroma_resampler(key))
        return 1;  // not handled here
    const int dx = signed_nibble(key >> 4), dy = signed_nibble(key & 15);
    const int dw = sub_size(width, d.chroma_shift_x), dh = sub_size(height, d.chroma_shift_y);
    const int sw = sub_size(width, s.chroma_shift_x), sh = sub_size(height, s.chroma_shift_y);
    // The tables are needed when just one side is full range. Their direction follows the
    // destination and has no effect when remap is false.
    const bool remap = is_full_range(src_fmt) != is_full_range(dst_fmt);
    const uint8_t* y_table = is_full_range(dst_fmt) ? Y_VIDEO_TO_FULL.v : Y_FULL_TO_VIDEO.v;
    const uint8_t* c_table = is_full_range(dst_fmt) ? C_VIDEO_TO_FULL.v : C_FULL_TO_VIDEO.v;

    if (remap)
        map_plane_from(dst->data[0], dst->linesize[0], src->data[0], src->linesize[0], width,
                       height, y_table);
    else
        tq_img_copy_plane(dst->data[0], dst->linesize[0], src->data[0], src->linesize[0], width,
                          height);
    for (int i = 1; i <= 2; i++) {
        // Chroma is resampled first and then mapped in place in the destination. The source is
        // const and stays unchanged, and the mapping covers just the samples the destination
        // keeps.
        resample_chroma(dst->data[i], dst->linesize[i], dw, dh, src->data[i], src->linesize[i],
                        sw, sh, dx, dy);
        if (remap)
            map_plane(dst->data[i], dst->linesize[i], dw, dh, c_table);
    }
    return 0;
}

// ---- Routing ------------------------------------------------------------------

int choose_intermediate(int src_fmt, int dst_fmt) {
    auto either = [&](int f) { return src_fmt == f || dst_fmt == f; };
    auto gray_family_not_gray = [](int f) {
        return info(f).colour_family == PIX_COLOUR_GRAY && f != PIX_FMT_GRAY;
    };
    auto planar_yuv_not_444 = [](int f) {
        return is_planar_yuv(f) && f != PIX_FMT_YUV444P && f != PIX_FMT_YUVJ444P;
    };
    if (either(PIX_FMT_YUYV422) || either(PIX_FMT_UYVY422))
        return PIX_FMT_YUV422P;
    if (either(PIX_FMT_UYYVYY411))
        return PIX_FMT_YUV411P;
    if (gray_family_not_gray(src_fmt) || gray_family_not_gray(dst_fmt))
        return PIX_FMT_GRAY;
    // The source goes up to 4:4:4 in its own range before any colour conversion, so this step
    // neither loses chroma nor remaps levels.
    if (planar_yuv_not_444(src_fmt))
        return is_full_range(src_fmt) ? PIX_FMT_YUVJ444P : PIX_FMT_YUV444P;
    if (planar_yuv_not_444(dst_fmt))
        return is_full_range(dst_fmt) ? PIX_FMT_YUVJ444P : PIX_FMT_YUV444P;
    // The 32-bit format is chosen when both ends carry alpha, because passing through RGB24 would
    // lose it.
    if (info(src_fmt).is_alpha && info(dst_fmt).is_alpha)
        return PIX_FMT_RGB32;
    return PIX_FMT_RGB24;
}

// Every plane the format lays out must be there (the palette of pal8 too).
bool planes_present(const PicturePlanes* p, int pix_fmt) {
    PicturePlanes layout{};
    // Laying out a 1x1 picture over a null base costs no memory and still gives a non-zero line
    // size for each plane the format uses. That, and not the null pointers, tells which planes to
    // demand.
    if (avpicture_fill(&layout, nullptr, pix_fmt, 1, 1) < 0)
        return true;  // no layout: the routing refuses the format itself
    for (int i = 0; i < 4; i++)
        if (layout.linesize[i] && !p->data[i])
            return false;
    return true;
}

// The deepest route nests three intermediate steps; the bound only guards
// against a routing mistake turning into unbounded recursion.
constexpr int MAX_DEPTH = 6;

// Declared ahead because via and convert call each other.
int convert(PicturePlanes* dst, int dst_fmt, const PicturePlanes* src, int src_fmt, int width,
            int height, int depth);

// Converts in two steps through a temporary picture of the full size. The first step writes to the
// temporary alone, so if it fails dst is untouched. Both outcomes pass through the single
// avpicture_free below.
int via(PicturePlanes* dst, int dst_fmt, const PicturePlanes* src, int src_fmt, int mid_fmt,
        int width, int height, int depth) {
    PicturePlanes tmp;
    if (avpicture_alloc(&tmp, mid_fmt, width, height) < 0)
        return -1;
    int ret = convert(&tmp, mid_fmt, src, src_fmt, width, height, depth + 1);
    if (ret >= 0)
        ret = convert(dst, dst_fmt, &tmp, mid_fmt, width, height, depth + 1);
    avpicture_free(&tmp);
    return ret < 0 ? -1 : 0;
}

// The tests run from the cheapest path to the costliest: plain copy, direct loop, gray and planar
// shortcuts, then a detour. depth counts the nested detours, and each level holds a temporary
// picture of its own.
int convert(PicturePlanes* dst, int dst_fmt, const PicturePlanes* src, int src_fmt, int width,
            int height, int depth) {
    if (depth > MAX_DEPTH)
        return -1;
    if (src_fmt == dst_fmt) {
        // Formats without a layout (the hardware surfaces) hold nothing to copy.
        if (avpicture_get_size(src_fmt, width, height) < 0)
            return -1;
        av_picture_copy(dst, src, src_fmt, width, height);
        return 0;
    }
    if (ImgConvertFunc f = find_converter(src_fmt, dst_fmt)) {
        f(dst, src, width, height);
        return 0;
    }
    // The two-plane formats have a real loop only to and from yuv420p.
    if (is_nv(src_fmt) || is_nv(dst_fmt)) {
        // A pair with yuv420p that found no loop must stop here: the detour would ask for the same
        // pair again until the depth limit was reached. Other pairs, such as nv12 to RGB24, are
        // split at yuv420p.
        if (src_fmt == PIX_FMT_YUV420P || dst_fmt == PIX_FMT_YUV420P)
            return -1;
        return via(dst, dst_fmt, src, src_fmt, PIX_FMT_YUV420P, width, height, depth);
    }

    const PixelFormatDescriptor& d = info(dst_fmt);
    if (is_planar_yuv(dst_fmt) && src_fmt == PIX_FMT_GRAY) {
        // Gray uses the full 0 to 255 range, so it is copied into full-range luma and compressed
        // for video range, where white becomes 235. Chroma is set to 128, the neutral value.
        if (is_full_range(dst_fmt))
            tq_img_copy_plane(dst->data[0], dst->linesize[0], src->data[0], src->linesize[0],
                              width, height);
        else
            map_plane_from(dst->data[0], dst->linesize[0], src->data[0], src->linesize[0], width,
                           height, Y_FULL_TO_VIDEO.v);
        const int cw = sub_size(width, d.chroma_shift_x), ch = sub_size(height, d.chroma_shift_y);
        for (int i = 1; i <= 2; i++)
            for (int y = 0; y < ch; y++)
                std::memset(row_at(dst->data[i], dst->linesize[i], y), 128,
                            static_cast<size_t>(cw));
        return 0;
    }
    if (is_planar_yuv(src_fmt) && dst_fmt == PIX_FMT_GRAY) {
        // The luma plane is the gray picture once its range is right: video range is stretched so
        // that 16 becomes 0 and 235 becomes 255. Chroma is ignored.
        if (is_full_range(src_fmt))
            tq_img_copy_plane(dst->data[0], dst->linesize[0], src->data[0], src->linesize[0],
                              width, height);
        else
            map_plane_from(dst->data[0], dst->linesize[0], src->data[0], src->linesize[0], width,
                           height, Y_VIDEO_TO_FULL.v);
        return 0;
    }
    if (is_planar_yuv(src_fmt) && is_planar_yuv(dst_fmt)) {
        const int ret = planar_yuv_to_planar_yuv(dst, dst_fmt, src, src_fmt, width, height);
        // A result of 1 means no resampler for this pair, so control falls through to the detour
        // below with dst still unwritten.
        if (ret <= 0)
            return ret;
    }
    const int mid = choose_intermediate(src_fmt, dst_fmt);
    // A detour equal to one end would repeat the present request one level deeper without
    // progress, so the pair is refused.
    if (mid == src_fmt || mid == dst_fmt)
        return -1;
    return via(dst, dst_fmt, src, src_fmt, mid, width, height, depth);
}

}  // namespace

int img_convert(PicturePlanes* dst, int dst_pix_fmt, const PicturePlanes* src, int src_pix_fmt,
                int width, int height) noexcept {
    // Has to come first, since the format ids index the descriptor table without further checks.
    if (src_pix_fmt < 0 || src_pix_fmt >= PIX_FMT_NB || dst_pix_fmt < 0 ||
        dst_pix_fmt >= PIX_FMT_NB)
        return -1;
    // An empty picture counts as success, even with null pictures, because this comes before the
    // pointer tests. A bad format id still fails.
    if (width <= 0 || height <= 0)
        return 0;
    // The null tests stand before planes_present because it reads through the pointers. Both
    // pictures are checked before any conversion starts, so a missing plane leaves dst unwritten.
    if (!dst || !src || !tq_picture_size_ok(width, height) || !planes_present(src, src_pix_fmt) ||
        !planes_present(dst, dst_pix_fmt))
        return -1;
    return convert(dst, dst_pix_fmt, src, src_pix_fmt, width, height, 0);
}
