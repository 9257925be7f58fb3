// Opening and closing codec contexts, and the uniform encode and decode entry points.
#include <atomic>
#include <cstdint>

#include "codec/pixfmt.h"
#include "codec/sonvid.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Open and close are not reentrant; this only detects overlapping calls, it does not
// serialise them.
std::atomic<int> open_close_in_progress{0};

// Holds the in-progress count for one open or close, so every exit path gives it back.
class OpenCloseGuard {
public:
    // fetch_add returns the count from before the increment, so only the caller that raised it
    // from 0 finds itself alone. A refused caller has raised it too, which is why the destructor
    // lowers it unconditionally.
    OpenCloseGuard() noexcept : alone_(open_close_in_progress.fetch_add(1) == 0) {}
    ~OpenCloseGuard() { open_close_in_progress.fetch_sub(1); }
    OpenCloseGuard(const OpenCloseGuard&) = delete;
    OpenCloseGuard& operator=(const OpenCloseGuard&) = delete;

    // False (after logging) when another open or close is running.
    bool alone(SonvidContext* ctx) const noexcept {
        if (!alone_)
            av_log(ctx, AV_LOG_ERROR, "insufficient thread locking around sonvid_open/close()\n");
        return alone_;
    }

private:
    bool alone_;
};

// size / 2^lowres rounded up (towards +inf), for any int size and shift.
int lowres_scaled(int size, int lowres) {
    // Shifting an int64_t by a negative amount or by 64 and more is undefined, hence the clamp.
    const int shift = lowres < 0 ? 0 : lowres > 62 ? 62 : lowres;
    // A right shift rounds down, so negating before and after rounds up: 1081 with lowres 1 gives
    // -1081 >> 1 = -541, hence 541, not 540. Widening first keeps the negation of INT_MIN defined.
    return static_cast<int>(-((-int64_t{size}) >> shift));
}

// Dereferences ctx->codec, so callers test it for null first. The answer decides whether empty
// input still reaches the codec, to draw out what it holds back.
bool has_delay(const SonvidContext* ctx) { return ctx->codec->capabilities & CAP_DELAY; }

}  // namespace

// Keeps the full size in storage_* and derives width and height from it: 1920x1080 with lowres 2
// gives 480x270. lowres must be set before the call, since later changes to it are not picked up
// here.
void sonvid_set_dimensions(SonvidContext* ctx, int width, int height) {
    ctx->storage_width = width;
    ctx->storage_height = height;
    ctx->width = lowres_scaled(width, ctx->lowres);
    ctx->height = lowres_scaled(height, ctx->lowres);
}

// Allocates the private state, settles the dimensions and then runs the codec's init. Returns 0,
// -1 for a refusal here, or init's own negative code.
int sonvid_open(SonvidContext* ctx, const Sonvid* codec) {
    OpenCloseGuard guard;
    if (!guard.alone(ctx))
        return -1;
    // An open context has to be closed first; opening over it would overwrite priv_state and leak
    // the running codec's state.
    if (!codec || ctx->codec)
        return -1;

    if (codec->priv_size > 0) {
        ctx->priv_state = av_mallocz(static_cast<size_t>(codec->priv_size));
        if (!ctx->priv_state)
            return -1;
    } else {
        ctx->priv_state = nullptr;
    }

    // A complete storage size wins; otherwise the caller's width and height are taken as the full
    // size. Width 1920 with lowres 1 thus becomes storage_width 1920 and width 960.
    if (ctx->storage_width && ctx->storage_height)
        sonvid_set_dimensions(ctx, ctx->storage_width, ctx->storage_height);
    else if (ctx->width && ctx->height)
        sonvid_set_dimensions(ctx, ctx->width, ctx->height);

    // With both sides zero the check is skipped, so a context without a picture size can still
    // open.
    if ((ctx->storage_width || ctx->storage_height) &&
        sonvid_check_dimensions(ctx, ctx->storage_width, ctx->storage_height) < 0) {
        av_freep(&ctx->priv_state);
        return -1;
    }

    // Set before init runs, so that init already finds its codec, id and a zero frame count in the
    // context.
    ctx->codec = codec;
    ctx->frame_number = 0;
    ctx->codec_id = codec->id;
    if (codec->init) {
        const int ret = codec->init(ctx);
        // The codec's close is not called after a failed init, so init must itself release
        // whatever it acquired beyond priv_state. Clearing codec lets the context be opened again.
        if (ret < 0) {
            av_freep(&ctx->priv_state);
            ctx->codec = nullptr;
            return ret;
        }
    }
    return 0;
}

// Also works on a context without a codec, where just the codec's own close is skipped. When it
// returns -1 nothing has been released.
int sonvid_close(SonvidContext* ctx) {
    OpenCloseGuard guard;
    if (!guard.alone(ctx))
        return -1;
    // Workers may still reference the codec's state, so they stop before it is torn down.
    sonvid_thread_free(ctx);
    // The codec's close needs its private state, so it runs before priv_state is freed and codec
    // is cleared.
    if (ctx->codec && ctx->codec->close)
        ctx->codec->close(ctx);
    sonvid_default_free_buffers(ctx);
    av_freep(&ctx->priv_state);
    ctx->codec = nullptr;
    return 0;
}

void sonvid_flush_buffers(SonvidContext* ctx) {
    if (ctx->codec && ctx->codec->flush)
        ctx->codec->flush(ctx);
}

// A null pict asks for delayed output. It reaches only codecs with CAP_DELAY; for others the
// result is 0 bytes.
int sonvid_encode_video(SonvidContext* ctx, uint8_t* buf, int buf_size, const AVFrame* pict) {
    if (!ctx->codec || !ctx->codec->encode)
        return ERR_INVALID_DATA;
    if (buf_size < SONVID_MIN_BUFFER_SIZE) {
        av_log(ctx, AV_LOG_ERROR, "buffer smaller than minimum size\n");
        return -1;
    }
    if (sonvid_check_dimensions(ctx, ctx->width, ctx->height) < 0)
        return -1;
    if (!pict && !has_delay(ctx))
        return 0;
    // Video, audio and subtitle input share this one encode hook, whose data argument is not
    // const, hence the cast.
    const int ret = ctx->codec->encode(ctx, buf, buf_size, const_cast<AVFrame*>(pict));
    // Counts calls to the encoder, whatever it returned; the early exits above leave the number
    // alone.
    ctx->frame_number++;
    return ret;
}

int sonvid_encode_audio(SonvidContext* ctx, uint8_t* buf, int buf_size, const int16_t* samples) {
    if (!ctx->codec || !ctx->codec->encode)
        return ERR_INVALID_DATA;
    if (!samples && !has_delay(ctx))
        return 0;
    const int ret = ctx->codec->encode(ctx, buf, buf_size, const_cast<int16_t*>(samples));
    ctx->frame_number++;
    return ret;
}

int sonvid_encode_subtitle(SonvidContext* ctx, uint8_t* buf, int buf_size,
                           const AVSubtitle* sub) {
    if (!ctx->codec || !ctx->codec->encode)
        return ERR_INVALID_DATA;
    const int ret = ctx->codec->encode(ctx, buf, buf_size, const_cast<AVSubtitle*>(sub));
    ctx->frame_number++;
    return ret;
}

int sonvid_decode_video(SonvidContext* ctx, AVFrame* picture, int* got_picture,
                        const uint8_t* buf, int buf_size) {
    *got_picture = 0;
    if (!ctx->codec || !ctx->codec->decode || buf_size < 0)
        return ERR_INVALID_DATA;
    // Checked on every call, because the dimensions can change after the codec was opened.
    if ((ctx->storage_width || ctx->storage_height) &&
        sonvid_check_dimensions(ctx, ctx->storage_width, ctx->storage_height) < 0)
        return -1;
    if (buf_size == 0 && !has_delay(ctx))
        return 0;
    const int ret = ctx->codec->decode(ctx, picture, got_picture, buf, buf_size);
    // Only calls that delivered a picture count here, whereas audio decoding counts every call
    // that reaches the codec.
    if (*got_picture)
        ctx->frame_number++;
    return ret;
}

// samples_size carries the capacity of samples in bytes on entry and is handed to the codec to
// update. It becomes 0 for a missing decoder, a negative size or skipped empty input, but keeps
// its value when the buffer is refused as too small.
int sonvid_decode_audio2(SonvidContext* ctx, int16_t* samples, int* samples_size,
                         const uint8_t* buf, int buf_size) {
    if (!ctx->codec || !ctx->codec->decode || buf_size < 0) {
        *samples_size = 0;
        return ERR_INVALID_DATA;
    }
    if (buf_size == 0 && !has_delay(ctx)) {
        *samples_size = 0;
        return 0;
    }
    const int capacity = *samples_size;
    if (capacity < SONVID_MAX_AUDIO_FRAME_SIZE) {
        av_log(ctx, AV_LOG_ERROR, "buffer smaller than SONVID_MAX_AUDIO_FRAME_SIZE\n");
        return -1;
    }
    // 64-bit so that absurd frame sizes or channel counts cannot wrap below the capacity.
    const int64_t frame_bytes = int64_t{ctx->frame_size} * ctx->channels * 2;
    // Beyond the fixed minimum, one frame of 16-bit samples must fit: 1152 samples in stereo need
    // 1152 * 2 * 2 = 4608 bytes. The room must also be no less than the input size.
    if (capacity < frame_bytes || capacity < buf_size) {
        av_log(ctx, AV_LOG_ERROR, "buffer %d too small\n", capacity);
        return -1;
    }
    const int ret = ctx->codec->decode(ctx, samples, samples_size, buf, buf_size);
    ctx->frame_number++;
    return ret;
}

// The caller's value in samples_size is overwritten, so samples must really have room for
// SONVID_MAX_AUDIO_FRAME_SIZE bytes.
int sonvid_decode_audio(SonvidContext* ctx, int16_t* samples, int* samples_size,
                        const uint8_t* buf, int buf_size) {
    *samples_size = SONVID_MAX_AUDIO_FRAME_SIZE;
    return sonvid_decode_audio2(ctx, samples, samples_size, buf, buf_size);
}

int sonvid_decode_subtitle(SonvidContext* ctx, AVSubtitle* sub, int* got_subtitle,
                           const uint8_t* buf, int buf_size) {
    *got_subtitle = 0;
    if (!ctx->codec || !ctx->codec->decode || buf_size < 0)
        return ERR_INVALID_DATA;
    const int ret = ctx->codec->decode(ctx, sub, got_subtitle, buf, buf_size);
    if (*got_subtitle)
        ctx->frame_number++;
    return ret;
}

char av_get_pict_type_char(int pict_type) {
    switch (pict_type) {
    case PICT_TYPE_I: return 'I';
    case PICT_TYPE_P: return 'P';
    case PICT_TYPE_B: return 'B';
    case PICT_TYPE_S: return 'S';
    case PICT_TYPE_SI: return 'i';
    case PICT_TYPE_SP: return 'p';
    default: return '?';
    }
}

// Returns 0 for an id without an entry. sonvid_bit_rate multiplies by this result, so a PCM id
// missing here would be listed without a rate.
int av_get_bits_per_sample(CodecID codec_id) {
    switch (codec_id) {
    case CODEC_ID_PCM_S16LE:
    case CODEC_ID_PCM_S16BE:
    case CODEC_ID_PCM_U16LE:
    case CODEC_ID_PCM_U16BE: return 16;
    case CODEC_ID_PCM_S8:
    case CODEC_ID_PCM_U8:
    case CODEC_ID_PCM_MULAW:
    case CODEC_ID_PCM_ALAW: return 8;
    case CODEC_ID_PCM_S32LE:
    case CODEC_ID_PCM_S32BE:
    case CODEC_ID_PCM_U32LE:
    case CODEC_ID_PCM_U32BE:
    case CODEC_ID_PCM_F32BE:
    case CODEC_ID_PCM_F32LE: return 32;
    case CODEC_ID_PCM_F64BE:
    case CODEC_ID_PCM_F64LE: return 64;
    case CODEC_ID_PCM_S24LE:
    case CODEC_ID_PCM_S24BE:
    case CODEC_ID_PCM_U24LE:
    case CODEC_ID_PCM_U24BE:
    case CODEC_ID_PCM_S24DAUD: return 24;
    default: break;
    }
    // Two 4-bit ADPCM variants, then a 3-bit and a 2-bit one.
    switch (static_cast<int>(codec_id)) {
    case 0x1100C:
    case 0x1100F: return 4;
    case 0x11010: return 3;
    case 0x11011: return 2;
    default: return 0;
    }
}

// Writes value as a run of 255 bytes closed by one byte below 255, and returns the byte count. 600
// becomes 255, 255, 90 (3 bytes); 255 becomes 255, 0, since the closing byte is needed even when
// it is zero. s must have room for value / 255 + 1 bytes.
int av_xiphlacing(uint8_t* s, unsigned int value) {
    int n = 0;
    while (value >= 255) {
        *s++ = 255;
        value -= 255;
        n++;
    }
    *s = static_cast<uint8_t>(value);
    return n + 1;
}
