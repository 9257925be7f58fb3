#pragma once
// Layer III tables of ISO/IEC 11172-3 and 13818-3.
#include <cstdint>

// One big-value Huffman table: codes and lengths of the pairs (x, y), x * size + y,
// for 0 <= x, y < size. Value 15 in a 16 x 16 table is followed by linbits.
struct TqMpaHuffCodes {
    int number;              // the lowest table number using these codes
    int size;                // 2, 3, 4, 6, 8 or 16
    const uint16_t* codes;
    const uint8_t* bits;
};
inline constexpr int TQ_MPA_HUFF_DISTINCT = 15;
extern const TqMpaHuffCodes tq_mpa_huff_codes[TQ_MPA_HUFF_DISTINCT];

// Table number 0..31 of the side information: which code table (-1: none, the values are
// zero) and how many linbits follow a 15.
struct TqMpaHuffSelect {
    int8_t codes;
    int8_t linbits;
};
extern const TqMpaHuffSelect tq_mpa_huff_select[32];

// Count1 table A, indexed by v * 8 + w * 4 + x * 2 + y; table B is the 4-bit code 15 - index.
extern const uint8_t tq_mpa_quad_codes[16];
extern const uint8_t tq_mpa_quad_bits[16];

// Scale-factor band widths for the 9 sample-rate indices (44.1, 48, 32 kHz, their halves
// and their quarters): 22 long bands of a granule, 13 short bands of a window.
extern const uint8_t tq_mpa_band_size_long[9][22];
extern const uint8_t tq_mpa_band_size_short[9][13];
extern const uint8_t tq_mpa_pretab[22];

// MPEG-1 scalefac_compress to (slen1, slen2).
extern const uint8_t tq_mpa_slen[2][16];
// Half rate: scale factors per band group by [compression class][block kind][group];
// block kind 0 long, 1 short, 2 mixed.
extern const uint8_t tq_mpa_lsf_nsf[6][3][4];

// Alias-reduction coefficients c_i.
extern const double tq_mpa_alias_ci[8];
