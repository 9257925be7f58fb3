#pragma once
// The wrapper's libsoxr engine: the same channel adaptation as the polyphase engine around
// libsoxr's resampler. Used through the audio_resample_* calls.
#include <cstdint>

#include "codec/resample.h"

// Sets up s->soxr for the rates (s's channel fields are set). 0, or a negative error with a
// logged message.
int tq_soxr_open(AudioResampler* s, int output_rate, int input_rate);
// As audio_resample.
int tq_soxr_resample(AudioResampler* s, int16_t* output, const int16_t* input, int nb_samples);
// As audio_resample_flush_size and audio_resample_flush.
int tq_soxr_flush_size(const AudioResampler* s);
int tq_soxr_flush(AudioResampler* s, int16_t* output);
// Frees s->soxr; nothing when it is null.
void tq_soxr_close(AudioResampler* s);
