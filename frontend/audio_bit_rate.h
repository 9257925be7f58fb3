#pragma once
// The audio bit rate an encode gets when the command line gives none, and the check that
// catches a rate given in kbit/s where the option takes bit/s.
#include "codec/sonvid.h"

// The rate, in bit/s, that a user of the codec would pick for this sample rate and channel
// count: MP2 192k stereo and 128k mono at 32-48 kHz, 128k and 64k at 16-24 kHz; AC-3 by
// full-bandwidth channels (96k, 192k, 320k, 384k for four or five, 448k for 5.1), scaled
// with the sample rate below 32 kHz. 0 when the codec has no such choice or cannot encode
// that layout (the encoder then refuses it with its own message).
int default_audio_bit_rate(CodecID codec, int sample_rate, int channels);

// True for a bit rate no compressed audio codec can have, which is what a rate given in
// kbit/s ("192" for 192k) looks like.
bool audio_bit_rate_looks_like_kbits(CodecID codec, int bit_rate);
