// Audio bit rates chosen for the user: the common rates of MPEG audio layer II and AC-3 by
// channel layout, each one that the codec's bit-rate table holds at its sample rate.
#include "frontend/audio_bit_rate.h"

#include <initializer_list>

namespace {

bool is_pcm(CodecID codec) {
    return codec >= CODEC_ID_PCM_S16LE && codec < CODEC_ID_FIRST_ADPCM;
}

int mp2_bit_rate(int sample_rate, int channels) {
    if (channels < 1 || channels > 2)
        return 0;
    switch (sample_rate) {
    case 32000:
    case 44100:
    case 48000:
        return channels == 2 ? 192000 : 128000;
    case 16000:
    case 22050:
    case 24000:
        // The half-rate table tops out at 160k.
        return channels == 2 ? 128000 : 64000;
    default:
        return 0;
    }
}

int ac3_bit_rate(int sample_rate, int channels) {
    // The AC-3 encoder puts six channels as 5.1 and fewer as full-bandwidth channels.
    static constexpr int BY_CHANNELS[6] = {96000, 192000, 320000, 384000, 384000, 448000};
    if (channels < 1 || channels > 6)
        return 0;
    // Below 32 kHz the frames carry the same samples over a longer time: the rate table
    // shrinks by the same factor, and so does the choice.
    for (int shift = 0; shift < 3; shift++) {
        for (int base : {48000, 44100, 32000}) {
            if ((base >> shift) == sample_rate)
                return BY_CHANNELS[channels - 1] >> shift;
        }
    }
    return 0;
}

}  // namespace

int default_audio_bit_rate(CodecID codec, int sample_rate, int channels) {
    switch (codec) {
    case CODEC_ID_MP2:
        return mp2_bit_rate(sample_rate, channels);
    case CODEC_ID_AC3:
        return ac3_bit_rate(sample_rate, channels);
    default:
        return 0;
    }
}

bool audio_bit_rate_looks_like_kbits(CodecID codec, int bit_rate) {
    return !is_pcm(codec) && bit_rate > 0 && bit_rate < 1000;
}
