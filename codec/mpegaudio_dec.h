#pragma once
// MPEG audio decoder, layers I, II and III: the decoder records, the private state shared
// by the layer files, and the synthesis filter bank (also used by other decoders).
#include <cstdint>

#include "codec/bitreader.h"
#include "codec/mpegaudio_tables.h"
#include "codec/sonvid.h"

extern constinit Sonvid mp2_decoder;
extern constinit Sonvid mp3_decoder;
extern constinit Sonvid mp3adu_decoder;
extern constinit Sonvid mp3on4_decoder;

// ---- synthesis filter bank ----------------------------------------------------------------
// A channel's synthesis buffer holds 16 blocks of 64 values, written twice (at the offset
// and 1024 entries further) so that windowing never wraps.
inline constexpr int TQ_MPA_SYNTH_BUF_SIZE = 2048;
// The full 512-entry window D with the signs of the even/odd block halves folded in.
inline constexpr int TQ_MPA_SYNTH_WINDOW_SIZE = 512;

// Fills window (512 entries) from tq_mpa_enwindow.
void tq_mpa_synth_init(int32_t* window);
// Turns 32 subband samples (23 fractional bits) into 32 PCM samples written at
// out[0], out[stride], ...; synth_buf / synth_offset / remainder are the channel's state
// (zero-initialised before the first call).
void tq_mpa_synth_filter(int32_t* synth_buf, int* synth_offset, const int32_t* window,
                         int* remainder, int16_t* out, int stride, const int32_t* sb_samples);
// The 32-point DCT of the synthesis, x[i] = sum_k s[k] cos((2k + 1) i pi / 64). Exposed for
// tests; inputs are limited to +-2^25.
void tq_mpa_dct32(int32_t* x, const int32_t* s);

// Selects the portable (0) or the SIMD (1) kernels where the processor has them; returns the
// kind in use. For tests and benchmarks.
int tq_mpa_synth_select(int simd);

// Matrix product of the transforms: out[r] = round(sum_k in[k] * m[k * stride + r] / 2^30)
// for r < rows, with stride = rows rounded up to a multiple of 4 and every m entry within
// int32. rows <= 32; the sums must fit 63 bits.
using TqMpaMatvecFn = void (*)(int32_t* out, const int32_t* in, const int64_t* m, int rows,
                               int cols);
TqMpaMatvecFn tq_mpa_matvec();
inline constexpr int tq_mpa_matvec_stride(int rows) { return (rows + 3) & ~3; }
// Element-wise y[i] = round(x[i] * w[i] / 2^30), wrapped to 32 bits (y may be x).
using TqMpaMulQ30Fn = void (*)(int32_t* y, const int32_t* x, const int32_t* w, int n);
TqMpaMulQ30Fn tq_mpa_mul_q30();

// ---- decoder state ------------------------------------------------------------------------
inline constexpr int TQ_MPA_RESERVOIR_SIZE = 512;

struct MpaGranule {
    int part2_3_length;
    int big_values;
    int global_gain;
    int scalefac_compress;
    int block_type;      // 0 normal, 1 start, 2 short, 3 stop
    int switch_point;    // mixed block: two long subbands below the short ones
    int table_select[3];
    int subblock_gain[3];
    int region_size[3];  // samples in each big-value region
    int preflag;
    int scalefac_scale;
    int count1table_select;
    uint8_t scale_factors[40];
    uint8_t sf_slen[40];    // half rate: the width each scale factor was sent in
    int64_t start_bit;   // in the main data buffer
};

struct MpaDecoderState {
    // Header fields.
    int frame_size;
    int error_protection;
    int layer;
    int sample_rate;
    int rate_index;
    int bit_rate;
    int nb_channels;
    int mode;
    int mode_ext;
    int lsf;
    int mpeg25;
    int free_format;

    BitReader gb;
    // Main data of layer III: the kept reservoir followed by this frame's main data.
    uint8_t main_data[TQ_MPA_RESERVOIR_SIZE + TQ_MPA_MAX_CODED_FRAME_SIZE + 16];
    int reservoir_len;

    alignas(32) int32_t synth_buf[TQ_MPA_MAX_CHANNELS][TQ_MPA_SYNTH_BUF_SIZE];
    int synth_offset[TQ_MPA_MAX_CHANNELS];
    int synth_rem[TQ_MPA_MAX_CHANNELS];
    alignas(32) int32_t sb_samples[TQ_MPA_MAX_CHANNELS][36][TQ_MPA_SBLIMIT];
    alignas(32) int32_t overlap[TQ_MPA_MAX_CHANNELS][TQ_MPA_SBLIMIT * 18];
    MpaGranule granules[2][TQ_MPA_MAX_CHANNELS];
    int use_float_antialias;
    int is_adu;
    SonvidContext* avctx;
};

// Decodes a 32-bit header into s. 0, or 1 for free format (nothing after the bit rate set).
// The header must be valid (tq_mpa_header_valid).
int tq_mpegaudio_decode_header(MpaDecoderState* s, uint32_t header);
bool tq_mpa_header_valid(uint32_t header);

// Builds the process-wide tables of every layer (idempotent, thread-safe).
void tq_mpa_decoder_tables_init();

// Frame bodies: s->gb stands after the header and CRC. Each returns the number of 32-sample
// blocks written to s->sb_samples per channel, or a negative code.
int tq_mpa_decode_layer1(MpaDecoderState* s);
int tq_mpa_decode_layer2(MpaDecoderState* s);
// buf / size: the whole frame, header included.
int tq_mpa_decode_layer3(MpaDecoderState* s, const uint8_t* buf, int size);
void tq_mpa_layer12_tables_init();
void tq_mpa_layer3_tables_init();
