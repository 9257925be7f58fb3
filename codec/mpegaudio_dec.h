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
// Of the 64 values V a block adds to the filter's history, the window reads V[0..15] from
// blocks at even distances and V[32..47] from blocks at odd ones (the rest mirror these:
// V[32 - j] = -V[j], V[64 - j] = V[32 + j]), and V[48] for output 16. A channel's buffer
// holds 16 such blocks of TQ_MPA_SYNTH_BLOCK entries (V[0..15], V[32..47], V[48], padding),
// written twice (at the offset and 16 blocks further) so that windowing never wraps. The
// values are 32-bit integers held as doubles: the SIMD kernel sums the products with fused
// multiply-adds, exact because every product is below 2^48 and every sum below 2^53.
inline constexpr int TQ_MPA_SYNTH_BLOCK = 36;
inline constexpr int TQ_MPA_SYNTH_BUF_SIZE = 32 * TQ_MPA_SYNTH_BLOCK;

// The window D over its 512 taps, and for the SIMD kernel the taps that it reads as
// doubles: lo[n][j] = D[32n + j] (block distance n, j = 0..15) and mid[k] = D[32n + 16] for
// the odd n = 2k + 1.
struct TqMpaSynthWindow {
    int32_t d[512];
    alignas(32) double lo[16][16];
    alignas(32) double mid[16];
};

// Fills the window from tq_mpa_enwindow.
void tq_mpa_synth_init(TqMpaSynthWindow* window);
// Turns 32 subband samples (23 fractional bits) into 32 PCM samples written at
// out[0], out[stride], ...; synth_buf / synth_offset / remainder are the channel's state
// (zero-initialised before the first call).
void tq_mpa_synth_filter(double* synth_buf, int* synth_offset, const TqMpaSynthWindow* window,
                         int* remainder, int16_t* out, int stride, const int32_t* sb_samples);
// tq_mpa_synth_filter over nblocks blocks of subband samples; block b's samples go to
// out[32 * b * stride], out[(32 * b + 1) * stride], ...
void tq_mpa_synth_blocks(double* synth_buf, int* synth_offset, const TqMpaSynthWindow* window,
                         int* remainder, int16_t* out, int stride,
                         const int32_t (*sb_samples)[32], int nblocks);
// tq_mpa_synth_blocks for the two channels of a stereo frame (arrays of two buffers,
// offsets, remainders and sample arrays), the samples interleaved into out.
void tq_mpa_synth_stereo(double* const* synth_buf, int* synth_offset,
                         const TqMpaSynthWindow* window, int* remainder, int16_t* out,
                         const int32_t (*const* sb_samples)[32], int nblocks);
// The 32-point DCT of the synthesis, x[i] = sum_k s[k] cos((2k + 1) i pi / 64). Exposed for
// tests; inputs are limited to +-2^25.
void tq_mpa_dct32(int32_t* x, const int32_t* s);

// Whether the SIMD kernels are in use: tq_cpu_flags() has AVX2 and FMA. Each call reads the
// flags afresh, so tests can switch between the kernels with tq_set_cpu_mask.
bool tq_mpa_simd_active();

// Layout of the IMDCT matrices: m[k * stride + r] is the entry of input k and output r, with
// stride = rows rounded up to a multiple of 4 (the padding zero) and every entry within int32.
inline constexpr int tq_mpa_matvec_stride(int rows) { return (rows + 3) & ~3; }
// The long-block IMDCT of one subband with its window, overlap-add and frequency inversion.
// u[r] = round(sum_k x[k] * m[k * 20 + r] / 2^30) for the 18 unique outputs (0..8 and 18..26
// of the 36; the sums must fit 63 bits); each u[r] gives two windowed outputs, round(u[r] * w1[r] / 2^30)
// and round(u[r] * w2[r] / 2^30) (the window rearranged by r, with the sign of the mirrored
// outputs folded in; 20 entries, the last two zero). out[t] = overlap[t] + y[t] for t < 18,
// with the odd t negated when odd is set, and overlap[t] = y[18 + t].
using TqMpaImdct36Fn = void (*)(int32_t* out, int32_t* overlap, const int32_t* x,
                                const int64_t* m, const int64_t* w1, const int64_t* w2,
                                int odd);
TqMpaImdct36Fn tq_mpa_imdct36();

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

    alignas(32) double synth_buf[TQ_MPA_MAX_CHANNELS][TQ_MPA_SYNTH_BUF_SIZE];
    int synth_offset[TQ_MPA_MAX_CHANNELS];
    int synth_rem[TQ_MPA_MAX_CHANNELS];
    alignas(32) int32_t sb_samples[TQ_MPA_MAX_CHANNELS][36][TQ_MPA_SBLIMIT];
    alignas(32) int32_t overlap[TQ_MPA_MAX_CHANNELS][TQ_MPA_SBLIMIT * 18];
    MpaGranule granules[2][TQ_MPA_MAX_CHANNELS];
    int use_float_antialias;
    int is_adu;
    SonvidContext* avctx;

    // Gapless decoding after an info frame: of the decoded samples of the first
    // counted_frames frames only [trim_start, trim_end) are given out (the encoder's delay
    // and the decoder's at the start, the padding at the end); frames beyond the count, as
    // in files joined later, pass whole. counted_frames 0: no trimming.
    int first_checked;        // the first frame was looked at for an info frame
    int64_t frames_seen;      // audio frames decoded (or failed) since the start
    int64_t counted_frames;
    int64_t trim_start;
    int64_t trim_end;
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
