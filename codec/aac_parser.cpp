// AAC parser for ADTS streams (ISO/IEC 13818-7 adts_fixed_header and
// adts_variable_header).
#include "codec/aac_ac3_parser.h"
#include "codec/bitreader.h"

namespace {

// Recognises a 7-byte ADTS header and reads the frame length and stream parameters from it.
// aac_parse_init installs aac_sync in the shared state, and tq_aac_ac3_parse calls it whenever it
// holds a full header without a known frame size. A 0 in either table marks an index that aac_sync
// rejects.
constexpr int AAC_SAMPLE_RATES[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                      16000, 12000, 11025, 8000,  7350,  0,     0,     0};
constexpr int AAC_CHANNELS[8] = {0, 1, 2, 3, 4, 5, 6, 8};

int aac_sync(const uint8_t* header, int* channels, int* sample_rate, int* bit_rate,
             int* samples) noexcept {
    BitReader gb;
    init_get_bits8(&gb, header, AAC_AC3_HEADER_BYTES);
    if (get_bits(&gb, 12) != 0xFFF)
        return 0;
    skip_bits(&gb, 1);  // id
    skip_bits(&gb, 2);  // layer
    skip_bits(&gb, 1);  // protection_absent
    skip_bits(&gb, 2);  // profile
    const int rate = AAC_SAMPLE_RATES[get_bits(&gb, 4)];
    if (!rate)
        return 0;
    skip_bits(&gb, 1);  // private_bit
    const int ch = AAC_CHANNELS[get_bits(&gb, 3)];
    if (!ch)
        return 0;
    skip_bits(&gb, 1);  // original_copy
    skip_bits(&gb, 1);  // home
    skip_bits(&gb, 1);  // copyright_identification_bit
    skip_bits(&gb, 1);  // copyright_identification_start
    // Thirteen bits give at most 8191, which fits the 8192-byte frame buffer. The caller rejects
    // lengths below the header size.
    const int length = int(get_bits(&gb, 13));
    skip_bits(&gb, 11);                        // adts_buffer_fullness
    // The field stores the block count minus one. With 0 here, 371 bytes at 44100 Hz give 1024
    // samples and 371 * 8 * 44100 / 1024 = 127821 bit/s; the product can exceed 32 bits, hence
    // int64_t.
    const int blocks = int(get_bits(&gb, 2));  // number_of_raw_data_blocks_in_frame
    *channels = ch;
    *sample_rate = rate;
    *samples = (blocks + 1) * 1024;
    *bit_rate = int(int64_t(length) * 8 * rate / *samples);
    return length;
}

int aac_parse_init(AVParserState* s) noexcept {
    auto* st = static_cast<AacAc3ParseState*>(s->priv);
    st->header_bytes = AAC_AC3_HEADER_BYTES;
    st->sync = aac_sync;
    st->frame_buf_end = st->frame_buf;
    return 0;
}

}  // namespace

constinit AVParser aac_parser = {
    .codec_ids = {CODEC_ID_AAC},
    .priv_size = sizeof(AacAc3ParseState),
    .init = aac_parse_init,
    .parse = tq_aac_ac3_parse,
    .close = nullptr,
    .split = nullptr,
    .next = nullptr,
};
