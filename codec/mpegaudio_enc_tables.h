#pragma once
// Tables of the MPEG audio layer II encoder only. The tables the decoder shares
// (bit rates, allocation tables, quantiser classes, the window) are in
// codec/mpegaudio_tables.h.
#include <cstdint>

#include "codec/mpegaudio_tables.h"

// Signal-to-mask ratio assumed for each subband, in tenths of a dB. The encoder
// has no psychoacoustic model: this curve stands in for one.
extern const int16_t tq_mpa_enc_fixed_smr[32];
// Signal-to-noise ratio each quantiser class reaches, in tenths of a dB.
extern const int16_t tq_mpa_enc_quant_snr[TQ_MPA_QUANT_CLASSES];
// Scale factors sent for each scale-factor selection code 0..3.
extern const uint8_t tq_mpa_enc_nb_scale_factors[4];

// Tables derived once per process from the standard ones.
struct MpaEncTables {
    // Analysis window, 14 fractional bits, laid out for x[i + 64j] * window[i + 64j].
    int16_t window[512];
    // Scale factor i as 2^((3 - i) / 3) with 20 fractional bits (at least 1).
    int32_t sf_value[64];
    // A sample divided by scale factor i, in 15 fractional bits, is
    // ((sample >> sf_shift[i]) * sf_mult[i]) >> 15 (a negative shift shifts left).
    int8_t sf_shift[64];
    uint16_t sf_mult[64];
    // Class of the difference of two neighbouring scale-factor indices, at d + 63.
    uint8_t scale_diff_class[127];
    // Bits that one subband of one channel costs for its 36 samples, per class.
    int16_t class_bits[TQ_MPA_QUANT_CLASSES];
    // The window regrouped for the vector kernel: for each block of 8 outputs and
    // each pair of taps (j, j + 1), the 8 coefficients of tap j interleaved with
    // those of tap j + 1.
    alignas(16) int16_t window_pairs[512];
};

// Builds the tables on first use (thread-safe) and returns them.
const MpaEncTables& tq_mpa_enc_tables();
