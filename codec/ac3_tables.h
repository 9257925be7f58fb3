#pragma once
// Tables of ATSC A/52 (AC-3) shared by the parser, the encoder, the decoding bridge and
// their tests.
#include <cstdint>

inline constexpr int AC3_MAX_CHANNELS = 6;    // five full-bandwidth channels and the LFE
inline constexpr int AC3_BLOCK_SIZE = 256;    // new samples per audio block
inline constexpr int AC3_BLOCKS_PER_FRAME = 6;
inline constexpr int AC3_FRAME_SAMPLES = AC3_BLOCK_SIZE * AC3_BLOCKS_PER_FRAME;
inline constexpr int AC3_MDCT_SIZE = 2 * AC3_BLOCK_SIZE;    // window length
inline constexpr int AC3_BANDS = 50;                        // bit-allocation bands
inline constexpr int AC3_MAX_FRAME_WORDS = 1920;            // 640 kbit/s at 32 kHz

// 16-bit words per frame by frame-size code (0..37) and sample-rate code (48, 44.1, 32 kHz).
extern const uint16_t tq_ac3_frame_sizes[38][3];
// Nominal bit rates in kbit/s by frame-size code / 2.
extern const uint16_t tq_ac3_bitratetab[19];
// Sample rates by sample-rate code.
extern const int tq_ac3_sample_rates[3];
// Full-bandwidth channels by audio coding mode (acmod), without the LFE channel.
extern const uint8_t tq_ac3_channels[8];
// Rising half of the 512-point Kaiser-Bessel-derived window (alpha 5), 15 fractional bits.
extern const int16_t tq_ac3_window[256];
// Log-addition table of the power spectral density integration.
extern const uint8_t tq_ac3_latab[256];
// Hearing threshold by band and sample-rate code.
extern const uint16_t tq_ac3_hth[AC3_BANDS][3];
// Bit-allocation pointer by (psd - mask) >> 5.
extern const uint8_t tq_ac3_baptab[64];
// Width in bins of each bit-allocation band.
extern const uint8_t tq_ac3_bndsz[AC3_BANDS];

// Bit-allocation parameters, indexed by their codes in the bit stream.
extern const uint8_t tq_sdecaytab[4];
extern const uint8_t tq_fdecaytab[4];
extern const uint16_t tq_sgaintab[4];
extern const uint16_t tq_dbkneetab[4];
extern const int16_t tq_floortab[8];
extern const uint16_t tq_fgaintab[8];

// Derived by ac3_common_init: the first bin of each band (plus the end, 253) and the band
// of each bin.
extern uint8_t tq_ac3_bndtab[AC3_BANDS + 1];
extern uint8_t tq_ac3_masktab[256];
// Fills the derived tables; cheap and idempotent.
void ac3_common_init();
