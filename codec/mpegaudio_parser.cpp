// MPEG audio parser (layers I to III, MPEG-1, MPEG-2 and the 2.5 extension):
// frames are found by their 32-bit headers; a header is only trusted once the
// frames after it keep the same fixed fields.
#include <cstring>
#include <type_traits>

#include "codec/parser.h"

namespace {

constexpr int MPA_MAX_CODED_FRAME_SIZE = 1792;
// Sync, version, layer and sample rate: the fields every frame of a stream shares.
constexpr uint32_t SAME_HEADER_MASK = 0xFFFE0C00;

struct MpegAudioParseState {
    uint8_t frame_buf[MPA_MAX_CODED_FRAME_SIZE];
    uint8_t* frame_buf_end;  // end of the bytes held (null until first use)
    int32_t frame_size;      // 0 while looking for a header
    int32_t free_format_frame_size;
    int32_t free_format_next_header;
    uint32_t header;  // last valid header
    int32_t header_run;
};
static_assert(std::is_trivially_default_constructible_v<MpegAudioParseState>);

// kbit/s by [lsf][layer - 1][bitrate index] (ISO/IEC 11172-3, 13818-3).
constexpr uint16_t MPA_BITRATE_TAB[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};
constexpr int MPA_FREQ_TAB[3] = {44100, 48000, 32000};

int mpegaudio_parse(AVParserState* s1, SonvidContext* avctx, uint8_t** out_data, int* out_size,
                    const uint8_t* in_data, int in_size) noexcept {
    auto* s = static_cast<MpegAudioParseState*>(s1->priv);
    if (!s->frame_buf_end)
        s->frame_buf_end = s->frame_buf;
    const uint8_t* p = in_data;
    int left = in_size;
    *out_data = nullptr;
    *out_size = 0;
    while (left > 0) {
        const int held = int(s->frame_buf_end - s->frame_buf);
        if (s->frame_size == 0) {
            // Looking for a header: top the buffer up to 4 bytes.
            int n = 4 - held;
            if (n > left)
                n = left;
            std::memcpy(s->frame_buf_end, p, size_t(n));
            s->frame_buf_end += n;
            p += n;
            left -= n;
            if (s->frame_buf_end - s->frame_buf >= 4) {
                const uint32_t header = uint32_t(s->frame_buf[0]) << 24 | s->frame_buf[1] << 16 |
                                        s->frame_buf[2] << 8 | s->frame_buf[3];
                int sample_rate = 0;
                const int size = tq_mpa_decode_header(avctx, header, &sample_rate);
                if (size < 0) {
                    s->header_run = -2;
                    std::memmove(s->frame_buf, s->frame_buf + 1, 3);
                    s->frame_buf_end--;
                } else {
                    if (s->header && (header & SAME_HEADER_MASK) != (s->header & SAME_HEADER_MASK))
                        s->header_run = -3;
                    s->header = header;
                    s->header_run++;
                    s->frame_size =
                        size < MPA_MAX_CODED_FRAME_SIZE ? size : MPA_MAX_CODED_FRAME_SIZE;
                    // Known from the first frame that is output on, so that its duration
                    // (and every timestamp derived from it) is right even when nothing
                    // re-reads the stream later, as on a pipe.
                    if (s->header_run > 0)
                        avctx->sample_rate = sample_rate;
                }
            }
            continue;
        }
        // A frame wholly inside this input, whose header bytes came from it too,
        // is output in place.
        const int taken = int(p - in_data);
        if (taken == held && left + taken >= s->frame_size) {
            if (s->header_run > 0) {
                *out_data = const_cast<uint8_t*>(in_data);
                *out_size = s->frame_size;
            }
            p = in_data + s->frame_size;
            s->frame_buf_end = s->frame_buf;
            s->frame_size = 0;
            break;
        }
        int n = s->frame_size - held;
        if (n > left)
            n = left;
        std::memcpy(s->frame_buf_end, p, size_t(n));
        s->frame_buf_end += n;
        p += n;
        left -= n;
        if (s->frame_buf_end - s->frame_buf >= s->frame_size) {
            if (s->header_run > 0) {
                *out_data = s->frame_buf;
                *out_size = s->frame_size;
            }
            s->frame_buf_end = s->frame_buf;
            s->frame_size = 0;
            break;
        }
    }
    return int(p - in_data);
}

}  // namespace

int tq_mpa_decode_header(SonvidContext* avctx, uint32_t header, int* sample_rate) {
    const int layer_bits = (header >> 17) & 3;
    const int bitrate_index = (header >> 12) & 15;
    const int sr_index = (header >> 10) & 3;
    if ((header & 0xFFE00000) != 0xFFE00000 || layer_bits == 0 || bitrate_index == 15 ||
        sr_index == 3)
        return -1;
    if (bitrate_index == 0)
        return -1;  // free format is not supported
    int lsf, mpeg25;
    if (header & (1 << 20)) {
        lsf = (header & (1 << 19)) ? 0 : 1;
        mpeg25 = 0;
    } else {
        lsf = 1;
        mpeg25 = 1;
    }
    const int layer = 4 - layer_bits;
    const int rate = MPA_FREQ_TAB[sr_index] >> (lsf + mpeg25);
    const int padding = (header >> 9) & 1;
    const int mode = (header >> 6) & 3;
    const int kbps = MPA_BITRATE_TAB[lsf][layer - 1][bitrate_index];
    int frame_size;
    switch (layer) {
    case 1:
        frame_size = (kbps * 12000 / rate + padding) * 4;
        avctx->frame_size = 384;
        break;
    case 2:
        frame_size = kbps * 144000 / rate + padding;
        avctx->frame_size = 1152;
        break;
    default:
        frame_size = kbps * 144000 / (rate << lsf) + padding;
        avctx->frame_size = lsf ? 576 : 1152;
        break;
    }
    avctx->channels = mode == 3 ? 1 : 2;
    avctx->bit_rate = kbps * 1000;
    avctx->sub_id = layer;
    *sample_rate = rate;
    return frame_size;
}

constinit AVParser mpegaudio_parser = {
    .codec_ids = {CODEC_ID_MP2, CODEC_ID_MP3},
    .priv_size = sizeof(MpegAudioParseState),
    .init = nullptr,
    .parse = mpegaudio_parse,
    .close = nullptr,
    .split = nullptr,
    .next = nullptr,
};
