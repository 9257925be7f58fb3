// The AC-3 decoding bridge: frame assembly around liba52, and its blocks turned into samples.
#include "codec/liba52_decoder.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
// liba52's header uses the fixed-width types without including them, and is plain C.
extern "C" {
#include <a52dec/a52.h>
}

#include "codec/ac3_tables.h"
#include "codec/liba52_convert.h"
#include "util/cpu.h"
#include "util/error.h"
#include "util/log.h"

namespace {

constexpr int HEADER_BYTES = 7;
constexpr int BLOCKS_PER_FRAME = 6;
constexpr int SAMPLES_PER_BLOCK = A52_BLOCK_SAMPLES;
static_assert(std::is_same_v<sample_t, float>, "the conversion reads liba52's floats");

// liba52 reads a damaged frame as far as its fields say, which can be well past the frame's
// own length and past frame_buf: six blocks of at most about 4.2 KB of fields each (exponents,
// bit allocation, skipped bytes and 16-bit mantissas for five channels, coupling and LFE).
// The zeros behind the frame buffer keep those reads inside the state, where they read the
// same in every decoder, rather than in whatever the heap holds next.
constexpr int A52_READ_MARGIN = 32768;

struct LibA52State {
    uint8_t frame_buf[4096];
    uint8_t read_margin[A52_READ_MARGIN];   // never written: zero since the state was allocated
    uint8_t* frame_fill;     // next free byte of frame_buf
    int frame_len;           // 0 while searching for a header
    int stream_flags;
    int stream_channels;
    a52_state_t* handle;
    sample_t* samples;       // 6 blocks of 256 samples per channel, one channel after another
    a52_state_t* (*init)(uint32_t mm_accel);
    sample_t* (*get_samples)(a52_state_t* state);
    int (*syncinfo)(uint8_t* buf, int* flags, int* sample_rate, int* bit_rate);
    int (*frame)(a52_state_t* state, uint8_t* buf, int* flags, sample_t* level, sample_t bias);
    int (*block)(a52_state_t* state);
    void (*free)(a52_state_t* state);
    A52BlockToS16Fn to_s16;
};
static_assert(std::is_trivially_default_constructible_v<LibA52State> &&
              std::is_trivially_destructible_v<LibA52State>);
// The library reads whole aligned words from the frame's first byte on.
static_assert(offsetof(LibA52State, frame_buf) == 0);

// The A52 layout (flags & 7) is the audio coding mode.
int channels_of(int flags) {
    return tq_ac3_channels[flags & 7] + ((flags & A52_LFE) ? 1 : 0);
}

void reset_search(LibA52State* st) {
    st->frame_fill = st->frame_buf;
    st->frame_len = 0;
}

int liba52_init(SonvidContext* ctx) noexcept {
    auto* st = static_cast<LibA52State*>(ctx->priv_state);
    if (!st)
        return ERR_INVALID_DATA;
    st->init = a52_init;
    st->get_samples = a52_samples;
    st->syncinfo = a52_syncinfo;
    st->frame = a52_frame;
    st->block = a52_block;
    st->free = a52_free;
    st->handle = st->init(0);
    if (!st->handle)
        return ERR_NO_MEMORY;
    st->samples = st->get_samples(st->handle);
    st->to_s16 = tq_a52_block_to_s16(tq_cpu_flags());
    reset_search(st);
    return 0;
}

int liba52_close(SonvidContext* ctx) noexcept {
    auto* st = static_cast<LibA52State*>(ctx->priv_state);
    if (st && st->handle) {
        st->free(st->handle);
        st->handle = nullptr;
    }
    return 0;
}

// A seek makes the bytes gathered so far belong to another place in the stream.
void liba52_flush(SonvidContext* ctx) noexcept {
    if (auto* st = static_cast<LibA52State*>(ctx->priv_state))
        reset_search(st);
}

// Decodes the gathered frame into out. False when the library rejects it.
bool decode_frame(SonvidContext* ctx, LibA52State* st, int16_t* out) {
    const int n = ctx->channels;
    int flags = n == 1 ? A52_MONO : n == 2 ? A52_STEREO : st->stream_flags | A52_ADJUST_LEVEL;
    sample_t level = 1;
    if (st->frame(st->handle, st->frame_buf, &flags, &level, 384))
        return false;
    // Channels the library did not produce come out silent rather than stale.
    const int produced = channels_of(flags);
    for (int b = 0; b < BLOCKS_PER_FRAME; b++) {
        if (st->block(st->handle))
            return false;
        st->to_s16(out + b * SAMPLES_PER_BLOCK * n, st->samples, n, produced);
    }
    return true;
}

int liba52_decode(SonvidContext* ctx, void* outdata, int* outdata_size, const uint8_t* buf,
                  int buf_size) noexcept {
    if (!outdata_size)
        return ERR_INVALID_DATA;
    const int capacity = *outdata_size;
    *outdata_size = 0;
    auto* st = static_cast<LibA52State*>(ctx->priv_state);
    if (!st || !st->handle || !outdata || buf_size < 0 || (!buf && buf_size > 0))
        return ERR_INVALID_DATA;
    if (capacity < LIBA52_MIN_OUTPUT_BYTES) {
        av_log(ctx, AV_LOG_ERROR, "output buffer of %d bytes too small for an AC-3 frame\n",
               capacity);
        return ERR_INVALID_DATA;
    }

    const uint8_t* p = buf;
    int left = buf_size;
    while (left > 0) {
        int fill = static_cast<int>(st->frame_fill - st->frame_buf);
        if (st->frame_len == 0) {
            const int take = HEADER_BYTES - fill < left ? HEADER_BYTES - fill : left;
            std::memcpy(st->frame_fill, p, static_cast<size_t>(take));
            st->frame_fill += take;
            p += take;
            left -= take;
            if (fill + take < HEADER_BYTES)
                break;
            int flags = 0, sample_rate = 0, bit_rate = 0;
            const int len = st->syncinfo(st->frame_buf, &flags, &sample_rate, &bit_rate);
            if (len <= HEADER_BYTES || len > int(sizeof st->frame_buf)) {
                // No header here: move on by one byte.
                std::memmove(st->frame_buf, st->frame_buf + 1, HEADER_BYTES - 1);
                st->frame_fill--;
                continue;
            }
            st->frame_len = len;
            st->stream_flags = flags;
            ctx->sample_rate = sample_rate;
            ctx->bit_rate = bit_rate;
            st->stream_channels = channels_of(flags);
            if (ctx->channels <= 0) {
                ctx->channels = st->stream_channels;
            } else if (ctx->channels > st->stream_channels) {
                av_log(ctx, AV_LOG_ERROR,
                       "ac3dec: AC3 Source channels are less than specified: output to %d "
                       "channels.. (frmsize: %d)\n",
                       st->stream_channels, len);
                ctx->channels = st->stream_channels;
            }
            continue;
        }
        if (fill < st->frame_len) {
            const int take = st->frame_len - fill < left ? st->frame_len - fill : left;
            std::memcpy(st->frame_fill, p, static_cast<size_t>(take));
            st->frame_fill += take;
            p += take;
            left -= take;
            fill += take;
        }
        if (fill < st->frame_len)
            break;
        // A whole frame: decode it now, so the call delivering its last byte returns it.
        if (ctx->channels > st->stream_channels || ctx->channels <= 0)
            ctx->channels = st->stream_channels;
        const bool ok = decode_frame(ctx, st, static_cast<int16_t*>(outdata));
        reset_search(st);
        if (!ok) {
            av_log(ctx, AV_LOG_ERROR, "Error decoding frame\n");
            continue;
        }
        *outdata_size = ctx->channels * BLOCKS_PER_FRAME * SAMPLES_PER_BLOCK * 2;
        return buf_size - left;
    }
    return buf_size;
}

}  // namespace

constinit Sonvid liba52_decoder = {
    .name = "liba52",
    .type = CODEC_TYPE_AUDIO,
    .id = CODEC_ID_AC3,
    .priv_size = sizeof(LibA52State),
    .init = liba52_init,
    .close = liba52_close,
    .decode = liba52_decode,
    .flush = liba52_flush,
};
