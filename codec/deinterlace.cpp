// codec/deinterlace.cpp: the line-doubling deinterlacer and the power-of-two
// box shrinks used by the encoder's motion search.
#include <cstddef>
#include <cstring>

#include "codec/imgconvert.h"
#include "util/mem.h"

namespace {

inline uint8_t clip8(int v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// One odd row from its five unfiltered neighbours: -1 4 2 4 -1, over 8.
void filter_row(uint8_t* d, const uint8_t* m2, const uint8_t* m1, const uint8_t* c,
                const uint8_t* p1, const uint8_t* p2, int width) {
    for (int x = 0; x < width; x++)
        d[x] = clip8((-m2[x] + 4 * m1[x] + 2 * c[x] + 4 * p1[x] - p2[x] + 4) >> 3);
}

// The last odd row has no row below it: -1 4 5, over 8.
void filter_last_row(uint8_t* d, const uint8_t* m2, const uint8_t* m1, const uint8_t* c,
                     int width) {
    for (int x = 0; x < width; x++)
        d[x] = clip8((-m2[x] + 4 * m1[x] + 5 * c[x] + 4) >> 3);
}

// height is even and at least 2. With dst == src, `saved` (width bytes) keeps
// the unfiltered odd row above the one being rebuilt.
void deinterlace_plane(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride,
                       int width, int height, uint8_t* saved) {
    auto s = [&](int y) {
        return src + static_cast<ptrdiff_t>(y < 0 ? 0 : y) * src_stride;
    };
    auto d = [&](int y) { return dst + static_cast<ptrdiff_t>(y) * dst_stride; };
    const bool in_place = saved != nullptr;
    // Row -1 stands for row 0.
    const uint8_t* above_odd = s(0);
    for (int y = 1; y < height; y += 2) {
        if (dst != src)
            std::memcpy(d(y - 1), s(y - 1), static_cast<size_t>(width));
        const uint8_t* prev_odd = above_odd;
        if (in_place) {
            // The current odd row is about to be overwritten; its original
            // is the "two above" row of the next odd row.
            if (y > 1) {
                std::memcpy(saved + width, saved, static_cast<size_t>(width));
                prev_odd = saved + width;
            }
            std::memcpy(saved, s(y), static_cast<size_t>(width));
            above_odd = saved;
        } else {
            above_odd = s(y);
        }
        if (y + 1 < height)
            filter_row(d(y), prev_odd, s(y - 1), s(y), s(y + 1), s(y + 2), width);
        else
            filter_last_row(d(y), prev_odd, s(y - 1), s(y), width);
    }
}

bool deinterlace_format(int pix_fmt) {
    return pix_fmt == PIX_FMT_YUV420P || pix_fmt == PIX_FMT_YUV422P ||
           pix_fmt == PIX_FMT_YUV444P || pix_fmt == PIX_FMT_YUV411P;
}

template <int LOG2>
void shrink(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int width,
            int height) {
    constexpr int N = 1 << LOG2;
    constexpr int ROUND = 1 << (2 * LOG2 - 1);
    if (!dst || !src || width < 1 || height < 1)
        return;
    for (int y = 0; y < height; y++) {
        const uint8_t* s = src + static_cast<ptrdiff_t>(y) * N * src_stride;
        uint8_t* d = dst + static_cast<ptrdiff_t>(y) * dst_stride;
        for (int x = 0; x < width; x++) {
            int sum = 0;
            for (int j = 0; j < N; j++) {
                const uint8_t* r = s + static_cast<ptrdiff_t>(j) * src_stride + x * N;
                for (int i = 0; i < N; i++)
                    sum += r[i];
            }
            d[x] = static_cast<uint8_t>((sum + ROUND) >> (2 * LOG2));
        }
    }
}

}  // namespace

int avpicture_deinterlace(PicturePlanes* dst, const PicturePlanes* src, int pix_fmt, int width,
                          int height) noexcept {
    if (!dst || !src || !deinterlace_format(pix_fmt))
        return -1;
    if (width < 4 || height < 4 || (width & 3) || (height & 3) ||
        !tq_picture_size_ok(width, height))
        return -1;
    const PixelFormatDescriptor& d = tq_pix_fmt_info[pix_fmt];
    for (int i = 0; i < 3; i++)
        if (!dst->data[i] || !src->data[i])
            return -1;

    // Two rows of scratch serve every in-place plane; the luma row is the widest.
    AvPtr<uint8_t> scratch;
    for (int i = 0; i < 3; i++) {
        if (dst->data[i] == src->data[i] && !scratch) {
            scratch.reset(static_cast<uint8_t*>(av_malloc(2 * static_cast<size_t>(width))));
            if (!scratch)
                return -1;
        }
    }
    for (int i = 0; i < 3; i++) {
        const int w = i ? width >> d.chroma_shift_x : width;
        const int h = i ? height >> d.chroma_shift_y : height;
        const bool in_place = dst->data[i] == src->data[i];
        deinterlace_plane(dst->data[i], dst->linesize[i], src->data[i], src->linesize[i], w, h,
                          in_place ? scratch.get() : nullptr);
    }
    return 0;
}

void tq_shrink22(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int width,
                 int height) noexcept {
    shrink<1>(dst, dst_stride, src, src_stride, width, height);
}

void tq_shrink44(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int width,
                 int height) noexcept {
    shrink<2>(dst, dst_stride, src, src_stride, width, height);
}

void tq_shrink88(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int width,
                 int height) noexcept {
    shrink<3>(dst, dst_stride, src, src_stride, width, height);
}
