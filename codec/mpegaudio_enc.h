#pragma once
// MPEG audio layer II encoder (MPEG-1 at 32, 44.1 and 48 kHz; the half-rate
// MPEG-2 variant at 16, 22.05 and 24 kHz), constant bit rate, mono or stereo.
#include <cstdint>

#include "codec/mpegaudio_tables.h"
#include "codec/sonvid.h"

// The "mp2" encoder. init fails with -1 (and a logged message) for a channel
// count other than 1 or 2, a sample rate outside the six above, or a bit rate
// that is not in the layer II table for the rate, is free format (below 1000
// bit/s) or is not allowed for the channel mode. Each encode call takes 1152
// samples per channel and writes one frame; the buffer must hold
// TQ_MPA_MAX_CODED_FRAME_SIZE (1792) bytes.
extern constinit Sonvid mp2_encoder;

// ---- analysis filter bank (used by the encoder, exposed for its tests) ----------------------

// Per-channel input history: 4096 samples, newest at the lowest position.
inline constexpr int MPA_HISTORY_SIZE = 4096;

// Runs one granule: stores the next 32 samples of a channel (read at in[0],
// in[stride], ...) in history at *pos and writes the 32 subband samples, with
// 20 fractional bits when the input sample 32768 stands for 1.0.
void tq_mpa_analysis_granule(int16_t* history, int32_t* pos, const int16_t* in, int stride,
                             int32_t out[32]);

// The windowing step alone: t[i] = sum over j of x[i + 64j] * window[i + 64j],
// for the 512 samples at x. The portable version, and the fastest this
// processor supports (the same results).
void tq_mpa_window_c(const int16_t* x, int32_t t[64]);
using MpaWindowFn = void (*)(const int16_t* x, int32_t t[64]);
MpaWindowFn tq_mpa_window_best();
// The processor-specific window for the flags cpu, or null.
MpaWindowFn tq_mpa_window_x86(unsigned cpu);

// The fold and the 32-point transform: the subband samples of one window output.
void tq_mpa_matrix(const int32_t t[64], int32_t out[32]);
