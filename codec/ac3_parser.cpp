// AC-3 and Enhanced AC-3 parser (ATSC A/52 syncinfo and bsi, and Annex E).
#include "codec/aac_ac3_parser.h"
#include "codec/ac3_tables.h"
#include "codec/bitreader.h"

namespace {

// Called by tq_aac_ac3_parse once seven bytes are held; returning 0 makes it drop one byte and try
// again at the next. The outputs are written only when a frame size is returned.
int ac3_sync(const uint8_t* header, int* channels, int* sample_rate, int* bit_rate,
             int* samples) noexcept {
    Ac3HeaderInfo hdr;
    const int err = tq_ac3_parse_header(header, &hdr);
    // -2 only means bsid is above 10, and bsid is already stored by then, so the Enhanced AC-3
    // branch can still go on.
    if (err != 0 && err != -2)
        return 0;
    if (hdr.bsid <= 10) {
        *sample_rate = hdr.sample_rate;
        *bit_rate = hdr.bit_rate;
        *channels = hdr.channels;
        *samples = 1536;
        return hdr.frame_size;
    }
    if (hdr.bsid > 16)
        return 0;
    // Enhanced AC-3: only the independent substream 0 of a stream is a frame here.
    BitReader gb;
    // Starts behind the sync word, which tq_ac3_parse_header has already matched.
    init_get_bits8(&gb, header + 2, AAC_AC3_HEADER_BYTES - 2);
    const int stream_type = int(get_bits(&gb, 2));
    const int substream_id = int(get_bits(&gb, 3));
    if (stream_type != 0 || substream_id != 0)
        return 0;
    // The field holds the size in 16-bit words minus one, so 767 gives 768 words, or 1536 bytes;
    // the largest, 4096 bytes, fits the assembly buffer.
    const int words = int(get_bits(&gb, 11)) + 1;
    const int sr_code = int(get_bits(&gb, 2));
    int rate, blocks;
    if (sr_code == 3) {
        const int sr_code2 = int(get_bits(&gb, 2));
        // The rate table has three entries, so code 3 must not reach it.
        if (sr_code2 == 3)
            return 0;
        // These two bits replace the block count, which is then fixed at six; code 0 gives 48000 /
        // 2 = 24000 Hz.
        rate = tq_ac3_sample_rates[sr_code2] / 2;
        blocks = 6;
    } else {
        static constexpr int BLOCKS[4] = {1, 2, 3, 6};
        blocks = BLOCKS[get_bits(&gb, 2)];
        rate = tq_ac3_sample_rates[sr_code];
    }
    const int acmod = int(get_bits(&gb, 3));
    const int lfe = int(get_bits1(&gb));
    *sample_rate = rate;
    *channels = tq_ac3_channels[acmod] + lfe;
    *samples = blocks * 256;
    *bit_rate = int(int64_t(words) * rate * 16 / *samples);
    return words * 2;
}

int ac3_parse_init(AVParserState* s) noexcept {
    auto* st = static_cast<AacAc3ParseState*>(s->priv);
    st->header_bytes = AAC_AC3_HEADER_BYTES;
    st->sync = ac3_sync;
    st->frame_buf_end = st->frame_buf;
    return 0;
}

}  // namespace

// Reads exactly seven bytes and returns 0 or a negative code; the fields read before a failure
// stay set, and ac3_sync relies on this for bsid.
int tq_ac3_parse_header(const uint8_t* bytes, Ac3HeaderInfo* info) {
    *info = Ac3HeaderInfo{};
    BitReader gb;
    init_get_bits8(&gb, bytes, AAC_AC3_HEADER_BYTES);
    info->sync_word = uint16_t(get_bits(&gb, 16));
    if (info->sync_word != 0x0B77)
        return -1;
    // bsid sits behind fields whose layout differs in Enhanced AC-3, so it is
    // checked first.
    info->bsid = uint8_t((bytes[5] >> 3) & 31);
    if (info->bsid > 10)
        return -2;
    info->crc1 = uint16_t(get_bits(&gb, 16));
    info->sr_code = uint8_t(get_bits(&gb, 2));
    if (info->sr_code == 3)
        return -3;
    info->frame_size_code = uint8_t(get_bits(&gb, 6));
    if (info->frame_size_code > 37)
        return -4;
    skip_bits(&gb, 5);  // bsid
    info->bsmod = uint8_t(get_bits(&gb, 3));
    // Modes 5 and 7 carry both mix levels, which puts the LFE flag on the last of the 56 header
    // bits.
    info->channel_mode = uint8_t(get_bits(&gb, 3));
    if ((info->channel_mode & 1) && info->channel_mode != 1)
        info->center_mix_level = uint8_t(get_bits(&gb, 2));
    if (info->channel_mode & 4)
        info->surround_mix_level = uint8_t(get_bits(&gb, 2));
    if (info->channel_mode == 2)
        info->dolby_surround_mode = uint8_t(get_bits(&gb, 2));
    info->lfe_on = uint8_t(get_bits1(&gb));

    // bsid up to 8 gives 0, 9 gives 1 and 10 gives 2, so 48000 Hz becomes 24000 or 12000.
    info->sr_shift = uint8_t((info->bsid > 8 ? info->bsid : 8) - 8);
    info->sample_rate = tq_ac3_sample_rates[info->sr_code] >> info->sr_shift;
    info->bit_rate = (tq_ac3_bitratetab[info->frame_size_code >> 1] * 1000) >> info->sr_shift;
    info->channels = tq_ac3_channels[info->channel_mode] + info->lfe_on;
    // Not shifted: bit rate and sample rate halve together, so the bytes per frame stay the same.
    info->frame_size = tq_ac3_frame_sizes[info->frame_size_code][info->sr_code] * 2;
    return 0;
}

constinit AVParser ac3_parser = {
    .codec_ids = {CODEC_ID_AC3},
    .priv_size = sizeof(AacAc3ParseState),
    .init = ac3_parse_init,
    .parse = tq_aac_ac3_parse,
    .close = nullptr,
    .split = nullptr,
    .next = nullptr,
};
