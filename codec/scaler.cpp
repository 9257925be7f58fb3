// codec/scaler.cpp: the scaler context around the resampler and img_convert.
#include "codec/scaler.h"

#include "codec/imgconvert.h"
#include "util/mem.h"

namespace {

// Formats index a table of PIX_FMT_NB entries, so the upper bound is exclusive; a "no format"
// value of -1 fails the lower one.
bool valid_format(int f) {
    return f >= 0 && f < PIX_FMT_NB;
}

// Selects the path in sws_scale and the matching release in sws_freeContext, so the four sizes
// must stay as sws_getContext set them.
bool same_size(const PictureResampleState* r) {
    return r->in_width == r->out_width && r->in_height == r->out_height;
}

// Copies pointers and strides, not pixels. All four entries of both arrays are read, even for a
// format with fewer planes.
PicturePlanes planes_of(const uint8_t* const data[], const int stride[]) {
    PicturePlanes p{};
    for (int i = 0; i < 4; i++) {
        // The converters never write through a source picture.
        p.data[i] = const_cast<uint8_t*>(data[i]);
        p.linesize[i] = stride[i];
    }
    return p;
}

// Frees a picture of avpicture_alloc when the scope ends.
struct TempPicture {
    PicturePlanes pic{};
    // Set only after a successful allocation, so the destructor leaves an unused or failed picture
    // alone.
    bool owned = false;
    ~TempPicture() {
        if (owned)
            avpicture_free(&pic);
    }
    // Call at most once per object: a second success would overwrite pic and lose the first
    // planes.
    int alloc(int pix_fmt, int width, int height) {
        if (avpicture_alloc(&pic, pix_fmt, width, height) < 0)
            return -1;
        owned = true;
        return 0;
    }
};

}  // namespace

ScalerContext* sws_getContext(int src_w, int src_h, int src_format, int dst_w, int dst_h,
                              int dst_format, int /*flags*/, SwsFilter* /*src_filter*/,
                              SwsFilter* /*dst_filter*/, double* /*param*/) noexcept {
    if (!valid_format(src_format) || !valid_format(dst_format) ||
        sonvid_check_dimensions(nullptr, src_w, src_h) < 0 ||
        sonvid_check_dimensions(nullptr, dst_w, dst_h) < 0)
        return nullptr;
    auto* c = static_cast<ScalerContext*>(av_mallocz(sizeof(ScalerContext)));
    AVClassInfo* cls = static_cast<AVClassInfo*>(av_mallocz(sizeof(AVClassInfo)));
    // Either pointer may be null here, so this path relies on av_free accepting null.
    if (!c || !cls) {
        av_free(c);
        av_free(cls);
        av_log(nullptr, AV_LOG_ERROR, "Cannot allocate a resampling context!\n");
        return nullptr;
    }
    c->class_info = cls;
    c->src_pix_fmt = src_format;
    c->dst_pix_fmt = dst_format;
    // One differing dimension is enough: 640x480 to 640x360 gets a real resampler.
    if (src_w != dst_w || src_h != dst_h) {
        // Output size goes first here, the reverse of this function's own parameter order.
        c->resampling_ctx = img_resample_init(dst_w, dst_h, src_w, src_h);
        if (c->resampling_ctx && (src_format != PIX_FMT_YUV420P || dst_format != PIX_FMT_YUV420P))
            av_log(nullptr, AV_LOG_INFO,
                   "PIX_FMT_YUV420P will be used as an intermediate format for rescaling\n");
    } else {
        // Equal sizes need no filter, so this state is a zeroed record with only the sizes filled
        // in. It must not reach img_resample.
        c->resampling_ctx =
            static_cast<PictureResampleState*>(av_mallocz(sizeof(PictureResampleState)));
        if (c->resampling_ctx) {
            c->resampling_ctx->in_width = c->resampling_ctx->out_width = src_w;
            c->resampling_ctx->in_height = c->resampling_ctx->out_height = src_h;
        }
    }
    if (!c->resampling_ctx) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot allocate a resampling context!\n");
        av_free(cls);
        av_free(c);
        return nullptr;
    }
    return c;
}

ScalerContext* sws_getCachedContext(ScalerContext* context, int src_w, int src_h, int src_format,
                                    int dst_w, int dst_h, int dst_format, int flags,
                                    SwsFilter* src_filter, SwsFilter* dst_filter,
                                    double* param) noexcept {
    if (context) {
        const PictureResampleState* r = context->resampling_ctx;
        // The ignored arguments (flags, filters, param) take no part in the match.
        if (r->in_width == src_w && r->in_height == src_h && r->out_width == dst_w &&
            r->out_height == dst_h && context->src_pix_fmt == src_format &&
            context->dst_pix_fmt == dst_format)
            return context;
        // The old context goes before the new one is made, so after a null return the caller's old
        // pointer is dead too.
        sws_freeContext(context);
    }
    return sws_getContext(src_w, src_h, src_format, dst_w, dst_h, dst_format, flags, src_filter,
                          dst_filter, param);
}

int sws_scale(ScalerContext* c, const uint8_t* const src[], const int src_stride[],
              int /*slice_y*/, int /*slice_h*/, uint8_t* const dst[],
              const int dst_stride[]) noexcept {
    if (!c || !src || !src_stride || !dst || !dst_stride)
        return -1;
    const PictureResampleState* r = c->resampling_ctx;
    const PicturePlanes source = planes_of(src, src_stride);
    PicturePlanes dest = planes_of(dst, dst_stride);
    // Declared at function scope because current may point into them until the last step; their
    // destructors cover every return.
    TempPicture src_420, dst_420;

    // current and current_fmt together describe the newest picture; each stage that produces one
    // moves them on.
    const PicturePlanes* current = &source;
    int current_fmt = c->src_pix_fmt;
    // The output size also suits the final step when nothing was resampled, as input and output
    // sizes are then equal.
    const int w = r->out_width, h = r->out_height;
    if (!same_size(r)) {
        // This conversion runs at the input size, before resampling; the one at the end runs at
        // the output size.
        if (c->src_pix_fmt != PIX_FMT_YUV420P) {
            if (src_420.alloc(PIX_FMT_YUV420P, r->in_width, r->in_height) < 0)
                return -1;
            if (img_convert(&src_420.pic, PIX_FMT_YUV420P, &source, c->src_pix_fmt,
                            r->in_width, r->in_height) < 0) {
                av_log(nullptr, AV_LOG_ERROR, "pixel format conversion not handled\n");
                return -1;
            }
            current = &src_420.pic;
        }
        // For a yuv420p target the resampler writes straight into the caller's planes, current
        // becomes &dest, and both final branches are skipped.
        PicturePlanes* out = &dest;
        if (c->dst_pix_fmt != PIX_FMT_YUV420P) {
            if (dst_420.alloc(PIX_FMT_YUV420P, w, h) < 0)
                return -1;
            out = &dst_420.pic;
        }
        img_resample(c->resampling_ctx, out, current);
        current = out;
        current_fmt = PIX_FMT_YUV420P;
    }
    if (current_fmt != c->dst_pix_fmt) {
        if (img_convert(&dest, c->dst_pix_fmt, current, current_fmt, w, h) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "pixel format conversion not handled\n");
            return -1;
        }
    } else if (current != &dest) {
        // Reached only when size and format both match, since the source has not been touched by
        // any stage.
        av_picture_copy(&dest, current, current_fmt, w, h);
    }
    return 0;
}

void sws_freeContext(ScalerContext* c) noexcept {
    if (!c)
        return;
    if (c->resampling_ctx) {
        // Must mirror the branch taken in sws_getContext: the plain record was never set up by
        // img_resample_init.
        if (same_size(c->resampling_ctx))
            av_free(c->resampling_ctx);  // sizes only, no line buffer
        else
            img_resample_close(c->resampling_ctx);
    }
    // The field is const for its readers, but the context owns the allocation.
    av_free(const_cast<AVClassInfo*>(c->class_info));
    av_free(c);
}
