#pragma once
// Quantisation of the MPEG-1/2 video encoder: the forward transform of a block
// with the plain or the rate-distortion (trellis) quantiser, noise reduction of
// transform coefficients, quantiser noise shaping against a visual weighting,
// and the elimination of blocks holding only a few isolated +-1 coefficients.
//
// Three records hold what these stages read and write:
// - MpegQuantiser, one per encoder: tables built at open (reciprocals, matrices,
//   scan orders, cost tables) and the noise-reduction state that the encoder
//   updates between pictures. Read-only while a picture is being coded.
// - MpegQuantThread, one per slice thread, written by that thread only: the
//   current macroblock's lambda2, the trellis's coded scores and the
//   noise-reduction sums of the picture, merged by the encoder after the jobs.
// - the block: 64 coefficients, samples or prediction differences on entry,
//   levels in the IDCT's coefficient order on return.
#include <cstdint>

#include "codec/dsputil.h"
#include "codec/scantable.h"

inline constexpr int QMAT_SHIFT = 22;        // fraction bits of the reciprocal factors
inline constexpr int QUANT_BIAS_SHIFT = 8;   // biases count 1/256 of a quantiser step
inline constexpr int QUANT_QSCALE_MAX = 31;
// The ibias / pbias value that keeps the codec's own rounding bias.
inline constexpr int QUANT_BIAS_DEFAULT = 999999;
// The codec's own biases: intra rounds at 3/8 of a step, inter truncates.
inline constexpr int QUANT_INTRA_BIAS_MPEG = 96;
inline constexpr int QUANT_INTER_BIAS_MPEG = 0;

// The encoder options the quantiser depends on, copied at open.
struct MpegQuantSettings {
    int mpeg2;               // 0: MPEG-1 levels -255..255; 1: MPEG-2 levels -2047..2047
    int dct_algo;            // the `dct` option (1 = fast integer DCT with AAN-scaled output)
    int qmin;                // lowest quantiser the tables are built for, 1..31
    int intra_dc_precision;  // 0..3 (0 for MPEG-1)
    int intra_vlc_format;    // intra AC codes from Table B.15
    int alternate_scan;      // both scans are the alternate vertical one
    int ibias, pbias;        // 1/256 of a step; QUANT_BIAS_DEFAULT = the codec's own
    int trellis;             // quantise with dct_quantize_trellis_c
    int nr;                  // noise reduction strength (0 or below: off)
    int qns;                 // noise shaping level 0..3, for tq_dct_quantize_refine
    // Custom matrices of 64 entries 1..255 in natural order, or null for the
    // defaults (the standard intra matrix, a flat 16 for non-intra).
    const uint16_t* intra_matrix;
    const uint16_t* inter_matrix;
    void* log_ctx;  // source of the warnings logged at open, may be null
};

struct MpegQuantThread;
// A quantiser: the block n (0..3 luma, then chroma) of the current macroblock
// at qscale (qmin..31) → the last non-zero scan index (-1 if none; at least 0
// for intra, the DC). *overflow is set when a level exceeds max_level.
using MpegQuantiseFn = int (*)(MpegQuantThread* t, int16_t* block, int n, int qscale, int intra,
                               int* overflow) noexcept;

struct MpegQuantiser {
    const DspTable* dsp;     // FDCT, IDCT permutation and noise-shaping basis operations
    MpegQuantiseFn quantise;       // plain or trellis, by the settings
    MpegQuantiseFn fast_quantise;  // always the plain one
    int mpeg2;
    int qmin;
    int nr, qns;
    int min_level, max_level;
    int intra_bias, inter_bias;  // in 1/256 of a step, within -255..255
    int dc_scale[2];             // DC multiplier of luma and chroma blocks (8 >> precision)
    int aan_scaled;              // the FDCT's outputs carry the AAN scale factors
    ScanOrder intra_scan, inter_scan;
    // 1 + the scan index of each natural coefficient position (intra, inter): the last
    // index of a block is the largest rank among its non-zero levels, less one.
    int16_t scan_rank[2][64];
    const uint8_t* intra_ac_len;  // Mpeg12EncTables::ac_len rows for the intra and inter codes
    const uint8_t* inter_ac_len;
    uint16_t intra_matrix[64];  // at the IDCT-permuted positions
    uint16_t inter_matrix[64];
    // Reciprocals 2^22 / (q * m) (with the AAN scale divided out for the fast
    // DCT) for q = qmin..31, in natural coefficient order like the FDCT output.
    int32_t intra_recip[QUANT_QSCALE_MAX + 1][64];
    int32_t inter_recip[QUANT_QSCALE_MAX + 1][64];
    // 2^26 / AAN scale, which brings a fast-DCT output back to the plain scale.
    int32_t aan_unscale[64];
    // Noise reduction (intra = 0, inter = 1): block counts and error sums of the
    // pictures coded so far, and the offsets that the current picture applies.
    int64_t nr_count[2];
    int64_t nr_error_sum[2][64];
    uint16_t nr_offset[2][64];
};

struct MpegQuantThread {
    const MpegQuantiser* q;
    int lambda2;           // of the current macroblock (lambda^2 >> 7, lambda 118 = qscale 1)
    int coded_score[12];   // trellis: rate-distortion score of each block against coding none
    int64_t nr_count[2];   // noise reduction sums of this thread's blocks since the last merge
    int64_t nr_error_sum[2][64];
};

// Builds the quantiser for an encoder whose DSP table is dsp (which must outlive
// it): tables for qmin..31, biases, level range, scans and cost tables.
// Logs "Warning, QMAT_SHIFT is larger than %d, overflows possible\n" when a
// coefficient times a reciprocal may not fit 32 bits (the portable quantisers
// multiply in 64 bits; processor-specific ones need to know).
// Returns 0, ERR_INVALID_DATA for settings out of range (qmin, DC precision, a
// matrix entry outside 1..255) or ERR_NO_MEMORY when the cost tables cannot be
// built; the encoder's open then fails.
int tq_quant_init(MpegQuantiser* q, const MpegQuantSettings* settings, const DspTable* dsp) noexcept;

// A thread's record for the quantiser q, zeroed.
void tq_quant_thread_init(MpegQuantThread* t, const MpegQuantiser* q) noexcept;

// The plain quantiser: FDCT, noise reduction when on, intra DC by its
// precision, AC levels by the reciprocals and biases; levels in IDCT order.
int dct_quantize_c(MpegQuantThread* t, int16_t* block, int n, int qscale, int intra,
                   int* overflow) noexcept;

// The plain quantiser with the best instruction set in cpu (x86 only), or null: the same
// levels, last index and overflow flag as dct_quantize_c for every block and setting.
MpegQuantiseFn tq_quant_plain_x86(unsigned cpu) noexcept;

// The trellis quantiser: the same contract, levels chosen for the lowest
// distortion + lambda2 / 2 * bits, never beyond the level range (so *overflow
// is always 0). Keeps the block's score in t->coded_score[n].
int dct_quantize_trellis_c(MpegQuantThread* t, int16_t* block, int n, int qscale, int intra,
                           int* overflow) noexcept;

// Noise reduction of a transformed block (natural order): each coefficient
// shrinks toward 0 by its position's offset, and its magnitude is summed.
void denoise_dct_c(MpegQuantThread* t, int16_t* block, int intra) noexcept;

// Between pictures: adds a thread's noise-reduction sums into the encoder's
// and clears them.
void tq_quant_merge_thread(MpegQuantiser* q, MpegQuantThread* t) noexcept;

// At picture start: ages the sums (halved once a kind has seen 2^16 blocks)
// and recomputes the offsets from them.
void tq_quant_update_noise_offsets(MpegQuantiser* q) noexcept;

// Single-coefficient elimination of a non-intra block (levels in IDCT order):
// a block of only +-1 levels whose isolation score is below |threshold| is
// cleared, from scan index 0 when threshold < 0, else from index 1. Returns
// the new last index (last_index itself when nothing changed).
int tq_dct_single_coeff_elimination(const MpegQuantiser* q, int16_t* block, int last_index,
                                    int threshold) noexcept;

// Moves the levels at scan indices 0..last from their natural positions to the
// IDCT's positions.
void tq_block_permute(int16_t* block, const uint8_t* permutation, const uint8_t* scan,
                      int last) noexcept;

// The reconstruction of an AC level (|level| >= 1) that the decoder makes, with
// the matrix entry m: MPEG-1 forces it odd (a product of 0, possible with matrix
// entries below 8, stays 0 as the decoder keeps it), MPEG-2 leaves that to the
// mismatch control of the whole block.
inline int tq_quant_dequant_ac(int alevel, int qscale, int m, int intra, int mpeg2) {
    int x = intra ? (alevel * qscale * m) >> 3 : ((2 * alevel + 1) * qscale * m) >> 4;
    if (!mpeg2 && x)
        x = (x - 1) | 1;
    return x;
}

// ---- quantiser noise shaping (qns 1..3)

// The visual weight of each sample of the 8x8 block at src: the spread of its
// 3x3 neighbourhood within the block, larger where the picture is busy.
void tq_qns_visual_weights(int16_t weight[64], const uint8_t* src, int stride) noexcept;

// Refines the quantised block (levels in IDCT order, last index last_index) one
// level step at a time while that lowers the weighted distortion against orig
// (the untransformed samples or differences, natural order) plus the rate at
// the current lambda2. Returns the new last index.
int tq_dct_quantize_refine(MpegQuantThread* t, int16_t* block, const int16_t weight[64],
                           const int16_t orig[64], int n, int qscale, int intra,
                           int last_index) noexcept;
