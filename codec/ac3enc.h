#pragma once
// The AC-3 (ATSC A/52) encoder: the codec record, its private state, the fixed-point
// transform and the parametric bit allocation.
#include <cstdint>
#include <type_traits>

#include "codec/ac3_tables.h"
#include "codec/sonvid.h"

// Registered after the other audio encoders.
extern Sonvid ac3_encoder;

// ---- transform ---------------------------------------------------------------------------
struct Ac3Complex {
    int32_t re, im;
};
// Builds the twiddle and permutation tables; idempotent and thread-safe. init calls it.
void tq_ac3_mdct_init();
// Multiplies the 512 samples by the analysis window (15 fractional bits) in place and
// returns the bitwise OR of the magnitudes of the results.
uint32_t tq_ac3_window_block(int16_t* x);
// 128-point complex FFT in place, each of the seven radix-2 stages halving its outputs, so
// the result is the DFT divided by 128. Inputs must stay within 16-bit range.
void tq_ac3_fft128(Ac3Complex* z);
// 512-point MDCT of a windowed, normalised block (every |in[n]| < 2^15): 256 coefficients,
// the A/52 forward transform scaled by 2^15 (sign included).
void tq_ac3_mdct512(int32_t* out, const int16_t* in);

// ---- bit allocation ----------------------------------------------------------------------
struct Ac3BitAllocParams {
    int fscod;
    int halfratecod;
    int sdecay;    // slow decay, already shifted by halfratecod
    int fdecay;    // fast decay, already shifted by halfratecod
    int sgain;
    int dbknee;
    int floor;
};
// Maps exponents exp[start..end) to the power spectral density psd[] of those bins and
// integrates it per band into bndpsd[] (indexed by band).
void tq_ac3_bit_alloc_calc_psd(const uint8_t* exp, int start, int end, int16_t* psd,
                               int16_t* bndpsd);
// Excitation and masking curve mask[] (indexed by band) from the band densities. is_lfe
// selects the LFE channel's shortened low-frequency compensation. No delta bit allocation.
void tq_ac3_bit_alloc_calc_mask(const Ac3BitAllocParams* p, const int16_t* bndpsd, int start,
                                int end, int fgain, int is_lfe, int16_t* mask);
// Allocation pointers bap[start..end) from psd and the masking curve, lowered by snr_offset.
void tq_ac3_bit_alloc_calc_bap(const int16_t* mask, const int16_t* psd, int start, int end,
                               int snr_offset, int floor, uint8_t* bap);
// The three steps in a row, as a decoder runs them.
void ac3_parametric_bit_allocation(const Ac3BitAllocParams* p, uint8_t* bap, const uint8_t* exp,
                                   int start, int end, int snr_offset, int fgain, int is_lfe);
// Mantissa bits of one block: hist[bap] counts the mantissas of every channel of the block
// (grouped mantissas share their groups across channels).
int tq_ac3_mantissa_bits(const int* hist);

// ---- encoder state -----------------------------------------------------------------------
inline constexpr int AC3_EXP_REUSE = 0, AC3_EXP_D15 = 1, AC3_EXP_D25 = 2, AC3_EXP_D45 = 3;

struct Ac3EncoderState {
    int nb_channels;       // full-bandwidth channels
    int total_channels;    // including the LFE
    int acmod;
    int lfe;
    int lfe_index;    // 5 when the LFE is present, else -1
    int bit_rate;     // kbit/s
    int sample_rate;
    int bsid;
    int fscod;
    int halfratecod;
    int frmsizecod;
    int min_frame_size;    // 16-bit words
    int frame_size;
    int64_t bit_count;    // the padding accumulators (64-bit: their products overflow 32)
    int64_t sample_count;
    int bsmod;
    int sdcycod, fdcycod, sgaincod, dbkneecod, floorcod;
    Ac3BitAllocParams bit_alloc;
    int chbwcod[AC3_MAX_CHANNELS];
    int coef_count[AC3_MAX_CHANNELS];
    int fgaincod[AC3_MAX_CHANNELS];
    int csnroffst;
    int fsnroffst[AC3_MAX_CHANNELS];
    int16_t last_samples[AC3_MAX_CHANNELS][AC3_BLOCK_SIZE];

    // Work areas of one frame, indexed [block][channel]: kept here so that encode needs no
    // large stack frame.
    int32_t coefs[AC3_BLOCKS_PER_FRAME][AC3_MAX_CHANNELS][AC3_BLOCK_SIZE];
    int8_t exp_shift[AC3_BLOCKS_PER_FRAME][AC3_MAX_CHANNELS];
    uint8_t exp[AC3_BLOCKS_PER_FRAME][AC3_MAX_CHANNELS][AC3_BLOCK_SIZE];
    uint8_t exp_strategy[AC3_BLOCKS_PER_FRAME][AC3_MAX_CHANNELS];
    int16_t psd[AC3_BLOCKS_PER_FRAME][AC3_MAX_CHANNELS][AC3_BLOCK_SIZE];
    int16_t mask[AC3_BLOCKS_PER_FRAME][AC3_MAX_CHANNELS][AC3_BANDS];
    uint8_t bap[AC3_BLOCKS_PER_FRAME][AC3_MAX_CHANNELS][AC3_BLOCK_SIZE];
    int16_t qmant[AC3_MAX_CHANNELS][AC3_BLOCK_SIZE];
    uint8_t qbits[AC3_MAX_CHANNELS][AC3_BLOCK_SIZE];
};
static_assert(std::is_trivially_default_constructible_v<Ac3EncoderState> &&
              std::is_trivially_destructible_v<Ac3EncoderState>);
