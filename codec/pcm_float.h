#pragma once
// Floating-point PCM (IEEE 754 single and double precision, either byte order): decoders
// that turn full-scale +-1.0 samples into the internal signed 16-bit samples.
#include "codec/sonvid.h"

extern constinit Sonvid pcm_f32be_decoder, pcm_f32le_decoder;
extern constinit Sonvid pcm_f64be_decoder, pcm_f64le_decoder;

// The four decoders in registration order, ended by null.
extern Sonvid* const tq_pcm_float_codecs[];

// Bytes one coded sample occupies for a floating-point PCM identity; 0 for any other codec.
int tq_pcm_float_width(CodecID id);

// One sample scaled to 16 bits: rounded to nearest (halves upwards), clipped to
// -32768..32767; NaN gives 0.
int16_t tq_float_to_s16(double v);
