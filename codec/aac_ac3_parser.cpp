// Frame assembly for the AC-3 and AAC parsers.
#include "codec/aac_ac3_parser.h"

#include <cstring>

int tq_aac_ac3_parse(AVParserState* s1, SonvidContext* avctx, uint8_t** out_data, int* out_size,
                     const uint8_t* in_data, int in_size) noexcept {
    auto* s = static_cast<AacAc3ParseState*>(s1->priv);
    if (!s->frame_buf_end)
        s->frame_buf_end = s->frame_buf;
    const uint8_t* p = in_data;
    int left = in_size;
    *out_data = nullptr;
    *out_size = 0;
    while (left > 0) {
        const int held = int(s->frame_buf_end - s->frame_buf);
        const int needed = s->frame_size ? s->frame_size : s->header_bytes;
        int n = needed - held;
        if (n > left)
            n = left;
        std::memcpy(s->frame_buf_end, p, size_t(n));
        s->frame_buf_end += n;
        p += n;
        left -= n;
        const int now = held + n;
        if (s->frame_size == 0) {
            if (now != s->header_bytes)
                continue;
            int channels = 0, sample_rate = 0, bit_rate = 0, samples = 0;
            const int size = s->sync(s->frame_buf, &channels, &sample_rate, &bit_rate, &samples);
            // A length shorter than its own header, or longer than the buffer,
            // cannot be a frame: treat it as no header.
            if (size < s->header_bytes || size > AAC_AC3_FRAME_BUF_SIZE) {
                std::memmove(s->frame_buf, s->frame_buf + 1, size_t(s->header_bytes - 1));
                s->frame_buf_end--;
                continue;
            }
            s->frame_size = size;
            avctx->sample_rate = sample_rate;
            avctx->bit_rate = bit_rate;
            avctx->frame_size = samples;
            // A context opened for mono or stereo AC-3 asked for a downmix.
            if (!(avctx->codec_id == CODEC_ID_AC3 &&
                  (avctx->channels == 1 || avctx->channels == 2)))
                avctx->channels = channels;
        }
        if (s->frame_size && s->frame_buf_end - s->frame_buf >= s->frame_size) {
            *out_data = s->frame_buf;
            *out_size = s->frame_size;
            s->frame_buf_end = s->frame_buf;
            s->frame_size = 0;
            break;
        }
    }
    return int(p - in_data);
}
