// The codecs of the build in their fixed registration order: video codecs, audio
// codecs, PCM, ADPCM and the rest (external libraries), subtitle codecs last; each
// group in alphabetical order of record name, an encoder before its decoder.
// Adding a codec means one line here.
#include "codec/ac3enc.h"
#include "codec/liba52_decoder.h"
#include "codec/mpeg12dec.h"
#include "codec/mpegaudio_dec.h"
#include "codec/mpegaudio_enc.h"
#include "codec/mpegvideo_enc.h"
#include "codec/pcm.h"
#include "codec/pcm_float.h"
#include "codec/rawvideo.h"
#include "codec/sonvid.h"

namespace {
Sonvid* const video_codecs[] = {
    &mpeg1video_encoder,
    &mpeg1video_decoder,
    &mpeg2video_encoder,
    &mpeg2video_decoder,
    &mpegvideo_decoder,
    &rawvideo_encoder,
    &rawvideo_decoder,
};

Sonvid* const audio_codecs[] = {
    &ac3_encoder,
    &mp2_encoder,
    &mp2_decoder,
    &mp3_decoder,
    &mp3adu_decoder,
    &mp3on4_decoder,
};

Sonvid* const pcm_codecs[] = {
    &pcm_alaw_encoder,    &pcm_alaw_decoder,    &pcm_f32be_decoder,   &pcm_f32le_decoder,
    &pcm_f64be_decoder,   &pcm_f64le_decoder,   &pcm_mulaw_encoder,   &pcm_mulaw_decoder,
    &pcm_s16be_encoder,   &pcm_s16be_decoder,   &pcm_s16le_encoder,   &pcm_s16le_decoder,
    &pcm_s24be_encoder,   &pcm_s24be_decoder,   &pcm_s24daud_encoder, &pcm_s24daud_decoder,
    &pcm_s24le_encoder,   &pcm_s24le_decoder,   &pcm_s32be_encoder,   &pcm_s32be_decoder,
    &pcm_s32le_encoder,   &pcm_s32le_decoder,   &pcm_s8_encoder,      &pcm_s8_decoder,
    &pcm_u16be_encoder,   &pcm_u16be_decoder,   &pcm_u16le_encoder,   &pcm_u16le_decoder,
    &pcm_u24be_encoder,   &pcm_u24be_decoder,   &pcm_u24le_encoder,   &pcm_u24le_decoder,
    &pcm_u32be_encoder,   &pcm_u32be_decoder,   &pcm_u32le_encoder,   &pcm_u32le_decoder,
    &pcm_u8_encoder,      &pcm_u8_decoder,
};

// Decoders that call an external library.
Sonvid* const external_codecs[] = {
    &liba52_decoder,
};
}  // namespace

void tq_register_codecs() {
    for (Sonvid* c : video_codecs)
        register_sonvid(c);
    for (Sonvid* c : audio_codecs)
        register_sonvid(c);
    for (Sonvid* c : pcm_codecs)
        register_sonvid(c);
    for (Sonvid* c : external_codecs)
        register_sonvid(c);
}
