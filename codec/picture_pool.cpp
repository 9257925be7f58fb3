// The default picture pool: planes handed to decoders through get_buffer and kept for reuse.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "codec/pixfmt.h"
#include "codec/sonvid.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Strides are multiples of this many bytes times the horizontal chroma subsampling.
constexpr int STRIDE_ALIGN = 8;
// Marks an entry whose planes were just allocated and never held an earlier picture.
constexpr int FRESH_PIC_NUM = -(1 << 30);
// Age given to newly allocated planes, far larger than an ordinary reuse, whose age counts the
// pictures handed out since.
constexpr int FRESH_AGE = 1 << 30;

// One slot of the pool. A null base[0] means it holds no planes, so the next request that lands on
// it allocates them.
struct PoolEntry {
    int last_pic_num;    // picture counter when the entry was last handed out
    // The allocations themselves, which are what gets freed; data points at the first picture
    // sample inside them.
    uint8_t* base[4];
    uint8_t* data[4];
    int linesize[4];
    // What the planes were laid out for; a different request gets new planes.
    int width, height, pix_fmt, emu_edge, codec_id;
};

// The context's internal_buffer_count splits the entries: those below it are in use, those from it
// on are free but may still own planes for reuse.
struct BufferPool {
    PoolEntry entry[SONVID_BUFFER_POOL_SIZE];
    int picture_count;    // pictures handed out so far
};
// The pool is made by zeroing raw memory and dropped by freeing it, so no constructor or
// destructor ever runs for it.
static_assert(std::is_trivially_default_constructible_v<BufferPool> &&
              std::is_trivially_destructible_v<BufferPool>);

BufferPool* pool_of(const SonvidContext* ctx) { return static_cast<BufferPool*>(ctx->buffer_pool); }

// Rounds up in 64 bits, so 1080 with alignment 16 gives 1088. A result too large for an int
// returns the value unrounded.
int align_up(int value, int alignment) {
    const int64_t v = (int64_t{value} + alignment - 1) / alignment * alignment;
    return v > INT32_MAX ? value : static_cast<int>(v);
}

void free_entry_planes(PoolEntry* e) {
    for (int i = 0; i < 4; i++) {
        av_freep(&e->base[i]);
        e->data[i] = nullptr;
        e->linesize[i] = 0;
    }
}

// Allocates the planes of e for the context's current size and format.
bool allocate_planes(SonvidContext* ctx, PoolEntry* e) {
    // Without this flag the planes carry a border of SONVID_EDGE_WIDTH on every side, which is
    // added before the strides are computed.
    const bool emu_edge = ctx->flags & CODEC_FLAG_EMU_EDGE;
    int w = ctx->width;
    int h = ctx->height;
    sonvid_align_dimensions(ctx, &w, &h);
    if (!emu_edge) {
        w += 2 * SONVID_EDGE_WIDTH;
        h += 2 * SONVID_EDGE_WIDTH;
        // Adding the border can break the alignment, so the dimensions are rounded a second time.
        sonvid_align_dimensions(ctx, &w, &h);
    }

    int shift_x = 0, shift_y = 0;
    sonvid_get_chroma_sub_sample(ctx->pix_fmt, &shift_x, &shift_y);

    // A null buffer makes this a dry run that yields only the strides, from which the bits per
    // pixel follow.
    PicturePlanes layout{};
    if (avpicture_fill(&layout, nullptr, ctx->pix_fmt, w, h) < 0 || layout.linesize[0] <= 0)
        return false;
    const int bits_per_pixel = static_cast<int>(int64_t{layout.linesize[0]} * 8 / w);
    // The value is a divisor further down, so zero must not get through.
    if (bits_per_pixel <= 0)
        return false;
    // Widen the picture until every stride is a multiple of STRIDE_ALIGN << shift_x.
    const int unit = STRIDE_ALIGN << shift_x;
    // A 24-bit stride is three times the width, so the pixel count itself is rounded: 10 becomes
    // 16, a stride of 48. Rounding the bits would give 256 / 24 = 10 again, with a stride of 30.
    if (bits_per_pixel == 24) {
        w = align_up(w, unit);
    } else {
        // Example: yuv420p at width 100 has been aligned to 112. That is 896 bits, the step is 8 *
        // 16 = 128 bits, and 896 is already a multiple, so the width stays 112.
        const int64_t bits = int64_t{w} * bits_per_pixel;
        const int64_t step = int64_t{8} * unit;
        w = static_cast<int>((bits + step - 1) / step * step / bits_per_pixel);
    }

    // The widened picture is laid out again because the strides and the total have changed.
    const int total = avpicture_fill(&layout, nullptr, ctx->pix_fmt, w, h);
    if (total < 0)
        return false;
    int64_t size[3] = {int64_t{layout.linesize[0]} * h, 0, 0};
    const bool has_third_plane = layout.linesize[2] != 0;
    // All bytes after the first plane, shared equally when there is a third. For yuv420p at 112x64
    // the total is 10752: 7168 for luma, then 3584 split into 1792 for each chroma plane.
    size[1] = total - size[0];
    if (has_third_plane)
        size[2] = size[1] = size[1] / 2;

    e->last_pic_num = FRESH_PIC_NUM;
    for (int i = 0; i < 3; i++) {
        // Planes the format lacks keep their null pointers, which relies on the entry having
        // arrived without planes.
        if (size[i] <= 0)
            continue;
        e->base[i] = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(size[i]) + 16));
        if (!e->base[i]) {
            // Frees the planes already obtained, so a failed entry has a null base[0] again and
            // can be retried later.
            free_entry_planes(e);
            return false;
        }
        // Gives new planes defined contents; 128 is the neutral value for 8-bit chroma.
        std::memset(e->base[i], 128, static_cast<size_t>(size[i]));
        e->linesize[i] = layout.linesize[i];
        // Packed and palette formats get no border: their planes start at the allocation.
        if (emu_edge || ctx->pix_fmt == PIX_FMT_PAL8 || !has_third_plane) {
            e->data[i] = e->base[i];
        } else {
            const int sx = i ? shift_x : 0;
            const int sy = i ? shift_y : 0;
            // Skips the top border rows and then the left border columns, both reduced by the
            // subsampling for chroma. The sum is rounded up to STRIDE_ALIGN so that data stays as
            // aligned as base.
            const int64_t offset = (int64_t{layout.linesize[i]} * SONVID_EDGE_WIDTH >> sy) +
                                   (SONVID_EDGE_WIDTH >> sx);
            e->data[i] = e->base[i] + (offset + STRIDE_ALIGN - 1) / STRIDE_ALIGN * STRIDE_ALIGN;
        }
    }
    // Stores the size as requested, not the padded one, because planes_fit compares it with the
    // context's fields.
    e->width = ctx->width;
    e->height = ctx->height;
    e->pix_fmt = ctx->pix_fmt;
    e->emu_edge = emu_edge;
    e->codec_id = ctx->codec_id;
    return true;
}

// The codec id takes part because sonvid_align_dimensions pads some formats differently per codec.
// The flag is reduced to 0 or 1 to match the stored value.
bool planes_fit(const SonvidContext* ctx, const PoolEntry* e) {
    return e->width == ctx->width && e->height == ctx->height && e->pix_fmt == ctx->pix_fmt &&
           e->emu_edge == ((ctx->flags & CODEC_FLAG_EMU_EDGE) != 0) &&
           e->codec_id == ctx->codec_id;
}

}  // namespace

// Rounds the dimensions up in place to what the format and codec need; formats not listed keep
// their size.
void sonvid_align_dimensions(SonvidContext* ctx, int* width, int* height) {
    int w_align = 1, h_align = 1;
    const int id = ctx->codec_id;
    switch (ctx->pix_fmt) {
    case PIX_FMT_YUV420P:
    case PIX_FMT_YUYV422:
    case PIX_FMT_YUV422P:
    case PIX_FMT_YUV444P:
    case PIX_FMT_GRAY:
    case PIX_FMT_YUVJ420P:
    case PIX_FMT_YUVJ422P:
    case PIX_FMT_YUVJ444P:
    case PIX_FMT_UYVY422:
    case PIX_FMT_GRAY16BE:
    case PIX_FMT_GRAY16LE:
        w_align = h_align = 16;
        break;
    case PIX_FMT_YUV411P:
    case PIX_FMT_UYYVYY411:
        w_align = 32;
        h_align = 8;
        break;
    case PIX_FMT_YUV410P:
        if (id == CODEC_ID_SVQ1)
            w_align = h_align = 64;
        // Falling through is harmless: each later case tests for a different codec id, so at most
        // one of the assignments takes effect.
        [[fallthrough]];
    case PIX_FMT_RGB555:
        if (id == CODEC_ID_RPZA)
            w_align = h_align = 4;
        [[fallthrough]];
    case PIX_FMT_PAL8:
        if (id == CODEC_ID_SMC)
            w_align = h_align = 4;
        break;
    case PIX_FMT_BGR24:
        if (id == CODEC_ID_MSZH || id == CODEC_ID_ZLIB)
            w_align = h_align = 4;
        break;
    default: break;
    }
    *width = align_up(*width, w_align);
    *height = align_up(*height, h_align);
}

// Hands out the first free entry, reusing its planes when they still fit. On failure the count is
// not advanced and the picture's plane pointers are left alone.
int sonvid_default_get_buffer(SonvidContext* ctx, AVFrame* pic) noexcept {
    // A picture that still has planes would lose its only reference to them.
    if (pic->data[0]) {
        av_log(ctx, AV_LOG_ERROR, "pic->data[0]!=NULL in sonvid_default_get_buffer\n");
        return -1;
    }
    if (ctx->internal_buffer_count >= SONVID_BUFFER_POOL_SIZE) {
        av_log(ctx, AV_LOG_ERROR, "internal_buffer_count overflow (missing release_buffer?)\n");
        return -1;
    }
    if (sonvid_check_dimensions(ctx, ctx->width, ctx->height) < 0)
        return -1;
    // A negative count would index before the pool; only a corrupted context has one.
    if (ctx->internal_buffer_count < 0)
        return -1;

    if (!ctx->buffer_pool) {
        // Zeroed memory matters: null base pointers mark every entry as having no planes.
        ctx->buffer_pool = av_mallocz(sizeof(BufferPool));
        if (!ctx->buffer_pool)
            return -1;
    }
    BufferPool* pool = pool_of(ctx);
    PoolEntry* e = &pool->entry[ctx->internal_buffer_count];
    // Counted before the age is computed, so planes last handed out as picture 5 and reused as
    // picture 8 get age 3.
    pool->picture_count++;

    // Planes laid out for another size or format would be too small or mis-strided.
    if (e->base[0] && !planes_fit(ctx, e))
        free_entry_planes(e);
    if (e->base[0]) {
        pic->age = pool->picture_count - e->last_pic_num;
        e->last_pic_num = pool->picture_count;
    } else {
        if (!allocate_planes(ctx, e))
            return -1;
        pic->age = FRESH_AGE;
    }

    pic->type = BUFFER_TYPE_INTERNAL;
    for (int i = 0; i < 4; i++) {
        pic->base[i] = e->base[i];
        pic->data[i] = e->data[i];
        pic->linesize[i] = e->linesize[i];
    }
    // Advanced only once the picture is filled in, which moves the entry into the in-use range.
    ctx->internal_buffer_count++;
    return 0;
}

// Finds the entry by its first plane pointer. A picture that is not from the pool leaves the pool
// unchanged, but its data pointers are cleared all the same.
void sonvid_default_release_buffer(SonvidContext* ctx, AVFrame* pic) noexcept {
    BufferPool* pool = pool_of(ctx);
    const int count = ctx->internal_buffer_count;
    if (pool && pic->data[0] && count > 0 && count <= SONVID_BUFFER_POOL_SIZE) {
        for (int i = 0; i < count; i++) {
            if (pool->entry[i].data[0] != pic->data[0])
                continue;
            // Keep the entries in use at the front; the released planes stay for reuse.
            const int last = count - 1;
            // With A, B, C in use, releasing A gives C, B, A and a count of 2, so the next request
            // is offered A's planes first.
            if (i != last) {
                const PoolEntry tmp = pool->entry[i];
                pool->entry[i] = pool->entry[last];
                pool->entry[last] = tmp;
            }
            ctx->internal_buffer_count = last;
            break;
        }
    }
    for (uint8_t*& plane : pic->data)
        plane = nullptr;
}

// Gives the caller a writable picture that keeps its earlier contents, going through the context's
// callbacks so that custom buffer functions work too.
int sonvid_default_reget_buffer(SonvidContext* ctx, AVFrame* pic) noexcept {
    if (!pic->data[0]) {
        pic->buffer_usage |= BUFFER_HINT_READABLE;
        return ctx->get_buffer(ctx, pic);
    }
    // Pool planes can be written again in place, so nothing has to be copied.
    if (pic->type == BUFFER_TYPE_INTERNAL)
        return 0;

    // Kept both to restore the picture on failure and as the source of the copy.
    const AVFrame old = *pic;
    for (int i = 0; i < 4; i++)
        pic->data[i] = pic->base[i] = nullptr;
    pic->opaque = nullptr;
    // The pointers had to be cleared first, since the default get_buffer refuses a picture that
    // has planes.
    if (ctx->get_buffer(ctx, pic) < 0) {
        *pic = old;
        return -1;
    }
    PicturePlanes dst{}, src{};
    for (int i = 0; i < 4; i++) {
        dst.data[i] = pic->data[i];
        dst.linesize[i] = pic->linesize[i];
        src.data[i] = old.data[i];
        src.linesize[i] = old.linesize[i];
    }
    av_picture_copy(&dst, &src, ctx->pix_fmt, ctx->width, ctx->height);
    // The release works on a copy because it may clear the frame it is given. It comes after the
    // copying, which still reads the old planes.
    AVFrame released = old;
    ctx->release_buffer(ctx, &released);
    return 0;
}

// Frees the planes of every entry, including those in use, so pictures still pointing at them must
// not be touched afterwards. A later get_buffer starts a new pool.
void sonvid_default_free_buffers(SonvidContext* ctx) {
    BufferPool* pool = pool_of(ctx);
    if (pool) {
        for (PoolEntry& e : pool->entry)
            free_entry_planes(&e);
    }
    av_freep(&ctx->buffer_pool);
    ctx->internal_buffer_count = 0;
}
