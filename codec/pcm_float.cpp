// Floating-point PCM decoders. A sample of 1.0 is full scale (32768 in 16 bits); louder
// samples are clipped rather than wrapped, as float sources routinely overshoot.
#include "codec/pcm_float.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "util/error.h"
#include "util/log.h"

namespace {

CodecID codec_id_of(const SonvidContext* ctx) {
    return ctx->codec ? ctx->codec->id : ctx->codec_id;
}

uint64_t load(const uint8_t* p, int width, bool big_endian) {
    uint64_t v = 0;
    for (int i = 0; i < width; i++)
        v |= uint64_t{p[big_endian ? i : width - 1 - i]} << (8 * (width - 1 - i));
    return v;
}

double sample_at(const uint8_t* p, int width, bool big_endian) {
    const uint64_t bits = load(p, width, big_endian);
    if (width == 4) {
        const uint32_t b32 = static_cast<uint32_t>(bits);
        float f;
        std::memcpy(&f, &b32, sizeof(f));
        return f;
    }
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    return d;
}

int pcm_float_init(SonvidContext* ctx) noexcept {
    return tq_pcm_float_width(codec_id_of(ctx)) ? 0 : -1;
}

// Like the integer layouts: half the output capacity bounds the input examined, and a packet
// must hold whole samples.
int pcm_float_decode(SonvidContext* ctx, void* outdata, int* outdata_size, const uint8_t* buf,
                     int buf_size) noexcept {
    const CodecID id = codec_id_of(ctx);
    const int width = tq_pcm_float_width(id);
    if (!outdata_size)
        return ERR_INVALID_DATA;
    const int capacity = *outdata_size;
    *outdata_size = 0;
    if (!width)
        return -1;
    if (buf_size < 0 || buf_size % width) {
        av_log(ctx, AV_LOG_ERROR, "invalid PCM packet\n");
        return -1;
    }
    const int room = capacity > 0 ? capacity / 2 : 0;
    const int n = buf_size / width < room ? buf_size / width : room;
    if (n && (!buf || !outdata))
        return ERR_INVALID_DATA;
    const bool big_endian = id == CODEC_ID_PCM_F32BE || id == CODEC_ID_PCM_F64BE;
    int16_t* out = static_cast<int16_t*>(outdata);
    for (int i = 0; i < n; i++)
        out[i] = tq_float_to_s16(sample_at(buf + int64_t{i} * width, width, big_endian));
    *outdata_size = 2 * n;
    return n * width;
}

}  // namespace

int tq_pcm_float_width(CodecID id) {
    switch (id) {
    case CODEC_ID_PCM_F32BE:
    case CODEC_ID_PCM_F32LE: return 4;
    case CODEC_ID_PCM_F64BE:
    case CODEC_ID_PCM_F64LE: return 8;
    default: return 0;
    }
}

int16_t tq_float_to_s16(double v) {
    v *= 32768.0;
    if (v >= 32767.0)
        return 32767;
    if (v <= -32768.0)
        return -32768;
    if (std::isnan(v))
        return 0;
    return static_cast<int16_t>(std::floor(v + 0.5));
}

#define PCM_FLOAT_DECODER(id_, name_)                                                        \
    constinit Sonvid name_##_decoder = {                                                     \
        .name = #name_,                                                                      \
        .type = CODEC_TYPE_AUDIO,                                                            \
        .id = id_,                                                                           \
        .priv_size = 0,                                                                      \
        .init = pcm_float_init,                                                              \
        .decode = pcm_float_decode,                                                          \
    };

PCM_FLOAT_DECODER(CODEC_ID_PCM_F32BE, pcm_f32be)
PCM_FLOAT_DECODER(CODEC_ID_PCM_F32LE, pcm_f32le)
PCM_FLOAT_DECODER(CODEC_ID_PCM_F64BE, pcm_f64be)
PCM_FLOAT_DECODER(CODEC_ID_PCM_F64LE, pcm_f64le)

#undef PCM_FLOAT_DECODER

Sonvid* const tq_pcm_float_codecs[] = {
    &pcm_f32be_decoder, &pcm_f32le_decoder, &pcm_f64be_decoder, &pcm_f64le_decoder, nullptr,
};
