// The audio bit rates chosen when the command line gives none: every choice must be one the
// encoder accepts for its sample rate and channel layout, and every layout the encoder can
// take at all gets a choice.
#include "frontend/audio_bit_rate.h"

#include <gtest/gtest.h>

#include "codec/ac3enc.h"
#include "codec/mpegaudio_enc.h"
#include "codec/sonvid.h"
#include "util/log.h"

namespace {

// Opens the encoder once and reports whether it took the parameters.
bool encoder_accepts(Sonvid* codec, int sample_rate, int channels, int bit_rate) {
    SonvidContext* ctx = sonvid_alloc_context2(CODEC_TYPE_AUDIO);
    ctx->sample_rate = sample_rate;
    ctx->channels = channels;
    ctx->bit_rate = bit_rate;
    const bool ok = sonvid_open(ctx, codec) >= 0;
    if (ok)
        sonvid_close(ctx);
    sonvid_free_context(ctx);
    return ok;
}

// Some rate of the codec's table that the encoder takes, 0 when the layout cannot be encoded.
int any_accepted_rate(Sonvid* codec, int sample_rate, int channels) {
    for (int kbps = 8; kbps <= 640; kbps += 8)
        if (encoder_accepts(codec, sample_rate, channels, kbps * 1000))
            return kbps * 1000;
    return 0;
}

TEST(DefaultAudioBitRate, EveryChoiceOpensTheEncoder) {
    register_sonvid(&mp2_encoder);
    register_sonvid(&ac3_encoder);
    av_log_set_level(-1);   // the probing opens fail loudly by design
    const int rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
    for (Sonvid* codec : {&mp2_encoder, &ac3_encoder}) {
        for (int rate : rates) {
            for (int channels = 1; channels <= 8; channels++) {
                SCOPED_TRACE(std::string(codec->name) + " " + std::to_string(rate) + " Hz " +
                             std::to_string(channels) + " channels");
                const int chosen = default_audio_bit_rate(codec->id, rate, channels);
                if (chosen > 0)
                    EXPECT_TRUE(encoder_accepts(codec, rate, channels, chosen)) << chosen;
                else
                    EXPECT_EQ(any_accepted_rate(codec, rate, channels), 0);
            }
        }
    }
    av_log_set_level(AV_LOG_INFO);
}

TEST(DefaultAudioBitRate, UsualRatesForTheLayout) {
    struct Case {
        CodecID codec;
        int rate, channels, want;
    } const cases[] = {
        {CODEC_ID_MP2, 48000, 2, 192000}, {CODEC_ID_MP2, 44100, 1, 128000},
        {CODEC_ID_MP2, 32000, 2, 192000}, {CODEC_ID_MP2, 24000, 2, 128000},
        {CODEC_ID_MP2, 22050, 1, 64000},  {CODEC_ID_AC3, 48000, 1, 96000},
        {CODEC_ID_AC3, 48000, 2, 192000}, {CODEC_ID_AC3, 48000, 3, 320000},
        {CODEC_ID_AC3, 44100, 4, 384000}, {CODEC_ID_AC3, 48000, 5, 384000},
        {CODEC_ID_AC3, 48000, 6, 448000}, {CODEC_ID_AC3, 24000, 6, 224000},
        {CODEC_ID_AC3, 11025, 2, 48000},  {CODEC_ID_PCM_S16LE, 48000, 2, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(default_audio_bit_rate(c.codec, c.rate, c.channels), c.want)
            << c.codec << " " << c.rate << " " << c.channels;
}

TEST(DefaultAudioBitRate, KbitsWithoutTheK) {
    EXPECT_TRUE(audio_bit_rate_looks_like_kbits(CODEC_ID_MP2, 192));
    EXPECT_TRUE(audio_bit_rate_looks_like_kbits(CODEC_ID_AC3, 999));
    EXPECT_FALSE(audio_bit_rate_looks_like_kbits(CODEC_ID_AC3, 1000));
    EXPECT_FALSE(audio_bit_rate_looks_like_kbits(CODEC_ID_MP2, 0));
    EXPECT_FALSE(audio_bit_rate_looks_like_kbits(CODEC_ID_PCM_S16LE, 192));   // PCM ignores it
}

}  // namespace
