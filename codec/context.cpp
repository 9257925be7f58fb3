// Codec context and picture life cycle: defaults, allocation and release.
#include <cstring>

#include "codec/opt.h"
#include "codec/sonvid.h"
#include "util/mem.h"

namespace {

const char* context_instance_name(void* record) {
    const SonvidContext* ctx = static_cast<const SonvidContext*>(record);
    return ctx->codec && ctx->codec->name ? ctx->codec->name : "NULL";
}

// The option-flag bit of a media type; 0 (every option's default) for data and any other.
int media_type_bit(int codec_type) {
    switch (codec_type) {
    case CODEC_TYPE_VIDEO: return PARAM_VIDEO;
    case CODEC_TYPE_AUDIO: return PARAM_AUDIO;
    case CODEC_TYPE_SUBTITLE: return PARAM_SUBTITLE;
    default: return 0;
    }
}

}  // namespace

constinit const AVClassInfo sonvid_context_class = {
    "SonvidContext",
    context_instance_name,
    sonvid_options,
};

int sonvid_default_get_format(SonvidContext*, const int* formats) noexcept {
    return formats ? formats[0] : -1;
}

int sonvid_default_execute(SonvidContext* ctx, SonvidJob job, void** args, int* results,
                           int count) noexcept {
    for (int i = 0; i < count; i++) {
        const int r = job(ctx, args ? args[i] : nullptr);
        if (results)
            results[i] = r;
    }
    return 0;
}

void sonvid_get_context_defaults2(SonvidContext* ctx, int codec_type) {
    std::memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
    ctx->class_info = &sonvid_context_class;
    const int bit = media_type_bit(codec_type);
    av_opt_set_defaults2(ctx, bit, bit);

    // A context owns all its text settings, the equation included.
    ctx->rc_eq = av_strdup("tex^qComp");
    ctx->time_base = AVRatio{0, 1};
    ctx->get_buffer = sonvid_default_get_buffer;
    ctx->release_buffer = sonvid_default_release_buffer;
    ctx->reget_buffer = sonvid_default_reget_buffer;
    ctx->choose_format = sonvid_default_get_format;
    ctx->run_jobs = sonvid_default_execute;
    ctx->sample_aspect_ratio = AVRatio{0, 1};
    ctx->pix_fmt = -1;
    ctx->sample_format = 1;
    ctx->palette_control = nullptr;
}

void sonvid_get_context_defaults(SonvidContext* ctx) {
    sonvid_get_context_defaults2(ctx, CODEC_TYPE_DATA);
}

SonvidContext* sonvid_alloc_context2(int codec_type) {
    SonvidContext* ctx = static_cast<SonvidContext*>(av_malloc(sizeof(SonvidContext)));
    if (!ctx)
        return nullptr;
    sonvid_get_context_defaults2(ctx, codec_type);
    if (!ctx->rc_eq) {
        av_free(ctx);
        return nullptr;
    }
    return ctx;
}

SonvidContext* sonvid_alloc_context() { return sonvid_alloc_context2(CODEC_TYPE_DATA); }

void sonvid_free_context(SonvidContext* ctx) {
    if (!ctx)
        return;
    // A context its user never closed still owns its codec state, workers and pictures.
    if (ctx->codec && sonvid_close(ctx) < 0) {
        // An overlapping open or close refused the close; free what is ours regardless.
        av_freep(&ctx->priv_state);
        ctx->codec = nullptr;
    }
    sonvid_thread_free(ctx);
    sonvid_default_free_buffers(ctx);
    av_opt_free_strings(ctx);
    av_free(ctx);
}

void sonvid_get_frame_defaults(AVFrame* pic) {
    std::memset(static_cast<void*>(pic), 0, sizeof(*pic));
    pic->pts = NO_TIMESTAMP;
    pic->is_keyframe = 1;
}

AVFrame* sonvid_alloc_frame() {
    AVFrame* pic = static_cast<AVFrame*>(av_malloc(sizeof(AVFrame)));
    if (pic)
        sonvid_get_frame_defaults(pic);
    return pic;
}
