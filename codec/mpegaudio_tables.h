#pragma once
// Tables of MPEG audio (ISO/IEC 11172-3 and the half-rate extension of ISO/IEC 13818-3)
// shared by the layer II encoder and the layer I/II/III decoder.
#include <cstdint>

// Bytes of a frame header.
inline constexpr int TQ_MPA_HEADER_SIZE = 4;
// Largest coded frame the decoders buffer: an MPEG-1 frame is at most 1729 bytes (layer II,
// 384 kbit/s, 32 kHz, padded).
inline constexpr int TQ_MPA_MAX_CODED_FRAME_SIZE = 1792;
inline constexpr int TQ_MPA_MAX_CHANNELS = 2;
inline constexpr int TQ_MPA_SBLIMIT = 32;    // subbands of the polyphase filter bank

// Channel modes of the header.
inline constexpr int TQ_MPA_STEREO = 0;
inline constexpr int TQ_MPA_JSTEREO = 1;
inline constexpr int TQ_MPA_DUAL = 2;
inline constexpr int TQ_MPA_MONO = 3;

// Bit rate in kbit/s by [lsf][layer - 1][bit-rate index 0..14]; index 0 is free format.
extern const uint16_t tq_mpa_bitrate_tab[2][3][15];
// Sample rates of MPEG-1 by sample-rate index; half rate and MPEG 2.5 shift these right.
extern const uint16_t tq_mpa_freq_tab[3];
// The first 257 values of the synthesis window D multiplied by 65536. The rest follows by
// symmetry: D[512 - i] = -D[i], except at multiples of 64 where the sign is kept.
extern const int32_t tq_mpa_enwindow[257];

// Layer II bit allocation. Table n codes tq_mpa_sblimit_table[n] subbands; its bytes are,
// per subband, nbal (the width of the allocation field) followed by 2^nbal - 1 quantisation
// classes for allocations 1 .. 2^nbal - 1. The next subband starts 2^nbal bytes further.
// Tables 0..3 are those of ISO/IEC 11172-3 B.2a..B.2d, table 4 the half-rate one.
extern const int tq_mpa_sblimit_table[5];
extern const uint8_t* const tq_mpa_alloc_tables[5];

// Quantisation classes 0..16 of layers I/II: the number of steps, and the code width in
// bits; a negative width -g means three samples are grouped into one code of g bits.
inline constexpr int TQ_MPA_QUANT_CLASSES = 17;
extern const int tq_mpa_quant_steps[TQ_MPA_QUANT_CLASSES];
extern const int tq_mpa_quant_bits[TQ_MPA_QUANT_CLASSES];

// The layer II allocation table (0..4) for a bit rate in kbit/s (all channels together),
// a channel count, a sample rate in Hz and the half-rate flag.
int tq_mpa_l2_select_table(int bitrate, int nb_channels, int freq, int lsf);
