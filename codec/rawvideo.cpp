// Raw pictures in and out of the one-buffer picture layout. The decoder copies each packet
// into its own buffer so the picture it hands out outlives the packet.
#include "codec/rawvideo.h"

#include <cstring>
#include <type_traits>

#include "codec/pixfmt.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

struct RawDecodeState {   // zeroed at open, never constructed
    uint8_t* picture;     // the last picture, owned
    int size;             // bytes allocated for picture
};
// The state is raw zeroed memory of priv_size bytes that no constructor or destructor ever
// touches. A member with a non-trivial one would be used without being built and dropped without
// being destroyed, so this stops the build instead.
static_assert(std::is_trivially_default_constructible_v<RawDecodeState> &&
              std::is_trivially_destructible_v<RawDecodeState>);

// Gives the byte size of one picture or a negative error code. Both directions ask again for every
// picture, so a change of size or format in the context is checked before any buffer is touched.
int layout_size(SonvidContext* ctx) noexcept {
    if (sonvid_check_dimensions(ctx, ctx->width, ctx->height) < 0)
        return ERR_INVALID_DATA;
    const int size = avpicture_get_size(ctx->pix_fmt, ctx->width, ctx->height);
    if (size < 0) {
        av_log(ctx, AV_LOG_ERROR, "raw video: pixel format %s cannot be laid out\n",
               sonvid_get_pix_fmt_name(ctx->pix_fmt));
        return ERR_NOT_SUPPORTED;
    }
    return size;
}

int raw_encode_init(SonvidContext* ctx) noexcept {
    const int size = layout_size(ctx);
    if (size < 0)
        return size;
    // A frame left from an earlier init is reused rather than replaced, which would leak it.
    if (!ctx->last_coded_picture) {
        ctx->last_coded_picture = sonvid_alloc_frame();
        if (!ctx->last_coded_picture)
            return ERR_NO_MEMORY;
    }
    // Each raw picture stands alone, so these two hold for the whole stream and raw_encode only
    // updates the timestamp.
    ctx->last_coded_picture->is_keyframe = 1;
    ctx->last_coded_picture->pict_type = PICT_TYPE_I;
    return 0;
}

int raw_encode_close(SonvidContext* ctx) noexcept {
    av_freep(&ctx->last_coded_picture);
    return 0;
}

// Returns the bytes written. Without a picture it returns 0, as no picture is ever held back for
// later.
int raw_encode(SonvidContext* ctx, uint8_t* buf, int buf_size, void* data) noexcept {
    const auto* pic = static_cast<const AVFrame*>(data);
    if (!pic)
        return 0;
    const int size = layout_size(ctx);
    if (size < 0)
        return size;
    if (size > buf_size) {
        av_log(ctx, AV_LOG_ERROR, "raw video: output buffer of %d bytes is too small for %d\n",
               buf_size, size);
        return ERR_INVALID_DATA;
    }
    // AVFrame begins with the plane pointers and strides of PicturePlanes.
    PicturePlanes planes;
    // Only pointers and strides are copied here; the pixels move once, in avpicture_layout.
    for (int i = 0; i < 4; i++) {
        planes.data[i] = pic->data[i];
        planes.linesize[i] = pic->linesize[i];
    }
    if (avpicture_layout(&planes, ctx->pix_fmt, ctx->width, ctx->height, buf, buf_size) < 0)
        return ERR_INVALID_DATA;
    if (ctx->last_coded_picture)
        ctx->last_coded_picture->pts = pic->pts;
    return size;
}

int raw_decode_init(SonvidContext* ctx) noexcept {
    // The size may still be unknown at open; it is checked with every packet.
    if (ctx->width || ctx->height) {
        const int size = layout_size(ctx);
        // layout_size gives a byte count on success, while init reports success as 0.
        return size < 0 ? size : 0;
    }
    return 0;
}

int raw_decode_close(SonvidContext* ctx) noexcept {
    auto* st = static_cast<RawDecodeState*>(ctx->priv_state);
    if (st) {
        av_freep(&st->picture);
        st->size = 0;
    }
    return 0;
}

int raw_decode(SonvidContext* ctx, void* outdata, int* got_picture, const uint8_t* buf,
               int buf_size) noexcept {
    auto* st = static_cast<RawDecodeState*>(ctx->priv_state);
    auto* frame = static_cast<AVFrame*>(outdata);
    *got_picture = 0;
    const int size = layout_size(ctx);
    if (size < 0)
        return size;
    // The copy below reads exactly size bytes, so a shorter packet must stop here. A longer one is
    // accepted.
    if (buf_size < size) {
        av_log(ctx, AV_LOG_ERROR, "raw video: packet of %d bytes, a picture needs %d\n",
               buf_size, size);
        return ERR_INVALID_DATA;
    }
    // The buffer is kept while the size stays the same, so a frame's planes hold their picture
    // only until the next decode or close.
    if (st->size != size) {
        av_freep(&st->picture);
        // Clearing the size with the pointer means that a failed allocation cannot pass for a
        // usable buffer: the next packet sees a mismatch and allocates again.
        st->size = 0;
        st->picture = static_cast<uint8_t*>(av_malloc(size_t(size)));
        if (!st->picture)
            return ERR_NO_MEMORY;
        st->size = size;
    }
    std::memcpy(st->picture, buf, size_t(size));
    PicturePlanes planes;
    if (avpicture_fill(&planes, st->picture, ctx->pix_fmt, ctx->width, ctx->height) < 0)
        return ERR_INVALID_DATA;
    for (int i = 0; i < 4; i++) {
        // The frame borrows these planes; the decoder state still owns the memory.
        frame->data[i] = planes.data[i];
        frame->linesize[i] = planes.linesize[i];
    }
    frame->is_keyframe = 1;
    frame->pict_type = PICT_TYPE_I;
    *got_picture = 1;
    return buf_size;   // anything past one picture is not a picture of its own
}

}  // namespace

// Shares its name and id with the decoder. The registry's lookups tell them apart by which of
// encode and decode is set.
constinit Sonvid rawvideo_encoder = {
    .name = "rawvideo",
    .type = CODEC_TYPE_VIDEO,
    .id = CODEC_ID_RAWVIDEO,
    .priv_size = 0,
    .init = raw_encode_init,
    .encode = raw_encode,
    .close = raw_encode_close,
};

constinit Sonvid rawvideo_decoder = {
    .name = "rawvideo",
    .type = CODEC_TYPE_VIDEO,
    .id = CODEC_ID_RAWVIDEO,
    .priv_size = sizeof(RawDecodeState),
    .init = raw_decode_init,
    .encode = nullptr,
    .close = raw_decode_close,
    .decode = raw_decode,
};
