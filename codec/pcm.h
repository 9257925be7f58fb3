#pragma once
// Uncompressed audio: seventeen sample layouts, each an encoder and a decoder converting
// to and from the internal signed 16-bit interleaved samples.
#include "codec/sonvid.h"

// Registration order: each layout's encoder, then its decoder, in CodecID order.
extern constinit Sonvid pcm_s16le_encoder, pcm_s16le_decoder;
extern constinit Sonvid pcm_s16be_encoder, pcm_s16be_decoder;
extern constinit Sonvid pcm_u16le_encoder, pcm_u16le_decoder;
extern constinit Sonvid pcm_u16be_encoder, pcm_u16be_decoder;
extern constinit Sonvid pcm_s8_encoder, pcm_s8_decoder;
extern constinit Sonvid pcm_u8_encoder, pcm_u8_decoder;
extern constinit Sonvid pcm_mulaw_encoder, pcm_mulaw_decoder;
extern constinit Sonvid pcm_alaw_encoder, pcm_alaw_decoder;
extern constinit Sonvid pcm_s32le_encoder, pcm_s32le_decoder;
extern constinit Sonvid pcm_s32be_encoder, pcm_s32be_decoder;
extern constinit Sonvid pcm_u32le_encoder, pcm_u32le_decoder;
extern constinit Sonvid pcm_u32be_encoder, pcm_u32be_decoder;
extern constinit Sonvid pcm_s24le_encoder, pcm_s24le_decoder;
extern constinit Sonvid pcm_s24be_encoder, pcm_s24be_decoder;
extern constinit Sonvid pcm_u24le_encoder, pcm_u24le_decoder;
extern constinit Sonvid pcm_u24be_encoder, pcm_u24be_decoder;
extern constinit Sonvid pcm_s24daud_encoder, pcm_s24daud_decoder;

// The whole family in registration order (encoder, decoder, encoder, ...), ended by null.
extern Sonvid* const tq_pcm_codecs[];

// Bytes one coded sample occupies for a PCM identity; 0 for any other codec.
int tq_pcm_sample_width(CodecID id);
