#pragma once
// The channel adaptation that every resampler engine of the wrapper shares: from the input's
// interleaved layout to the one or two channels that are filtered, and from those to the
// output's layout.
#include <cstdint>

#include "codec/resample.h"

// Fills the filtered channels from nb_samples interleaved input samples: plane0, and plane1
// when two channels are filtered (else it is not used). 5.0 and 5.1 are mixed down, stereo
// to one channel is averaged.
void tq_resample_split(const AudioResampler* s, const int16_t* input, int nb_samples,
                       int16_t* plane0, int16_t* plane1);

// Interleaves the filtered channels (right is left again when only one is filtered) into
// the output's layout. Not for one output channel, which is plane0 itself.
void tq_resample_interleave(const AudioResampler* s, int16_t* output, const int16_t* left,
                            const int16_t* right, int n_out);
