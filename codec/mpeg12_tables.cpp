// Code tables and constants of MPEG-1 and MPEG-2 video (ISO/IEC 11172-2,
// 13818-2 Annex B), and the builders of their decoding tables.
#include "codec/mpeg12_tables.h"

#include <mutex>

#include "util/error.h"
#include "util/mem.h"

// ---- Scans and quantiser defaults

const uint8_t tq_zigzag_direct[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// The transpose of the vertical scan, for codecs that scan rows first.
const uint8_t tq_alternate_horizontal_scan[64] = {
    0,  1,  2,  3,  8,  9,  16, 17, 10, 11, 4,  5,  6,  7,  15, 14,
    13, 12, 19, 18, 24, 25, 32, 33, 26, 27, 20, 21, 22, 23, 28, 29,
    30, 31, 34, 35, 40, 41, 48, 49, 42, 43, 36, 37, 38, 39, 44, 45,
    46, 47, 50, 51, 56, 57, 58, 59, 52, 53, 54, 55, 60, 61, 62, 63,
};

// alternate_scan = 1 of 13818-2, for interlaced material.
const uint8_t tq_alternate_vertical_scan[64] = {
    0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49,
    41, 33, 26, 18, 3,  11, 4,  12, 19, 27, 34, 42, 50, 58, 35, 43,
    51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44, 52, 60, 37, 45,
    53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63,
};

// Stored in natural (row by row) order, not in scan order. The matrix is not symmetric: entry 4
// (first row) is 26 but entry 32 (first column) is 22, so code that works on transposed blocks
// must transpose this as well.
const uint16_t tq_mpeg1_default_intra_matrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34,  //
    16, 16, 22, 24, 27, 29, 34, 37,  //
    19, 22, 26, 27, 29, 34, 34, 38,  //
    22, 22, 26, 27, 29, 34, 37, 40,  //
    22, 26, 27, 29, 32, 35, 40, 48,  //
    26, 27, 29, 32, 35, 40, 48, 58,  //
    26, 27, 29, 34, 38, 46, 56, 69,  //
    27, 29, 35, 38, 46, 56, 69, 83,  //
};

// The MPEG-1 default; MPEG-2 uses it too.
const uint16_t tq_mpeg1_default_non_intra_matrix[64] = {
    16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16,
};

// Intra DC scale by intra_dc_precision 0..3, indexed by qscale.
const uint8_t tq_mpeg1_dc_scale_table[128] = {
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
};
// intra_dc_precision 1: 8 >> 1 = 4, the same at each qscale.
const uint8_t tq_mpeg2_dc_scale_table1[128] = {
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
};
// intra_dc_precision 2: 8 >> 2 = 2.
const uint8_t tq_mpeg2_dc_scale_table2[128] = {
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
};
// intra_dc_precision 3: 8 >> 3 = 1, so the coded DC is used unscaled.
const uint8_t tq_mpeg2_dc_scale_table3[128] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
};
// First index is intra_dc_precision, second is qscale 0..127. Entry 0 is the MPEG-1 table, as
// precision 0 has the same DC scale of 8.
const uint8_t* const tq_mpeg2_dc_scale_table[4] = {
    tq_mpeg1_dc_scale_table,
    tq_mpeg2_dc_scale_table1,
    tq_mpeg2_dc_scale_table2,
    tq_mpeg2_dc_scale_table3,
};

// 13818-2 Table 7-6, q_scale_type 1.
const uint8_t tq_mpeg2_non_linear_qscale[32] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16,  18,  20, 22,
    24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112,
};

// ---- Sequence constants

// 9..13 are not in the standards but occur in streams of some encoders.
const AVRatio tq_frame_rate_tab[15] = {
    {0, 0},  {24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1}, {50, 1}, {60000, 1001},
    {60, 1}, {15, 1},       {5, 1},  {10, 1}, {12, 1},       {15, 1}, {0, 0},
};

// Entries 0 and 15 are 0, so test for them before dividing. Display aspect is width / (height *
// entry): 352x288 at index 8 gives 352 / (288 * 0.9157), about 1.335, that is 4:3.
const float tq_mpeg1_aspect[16] = {
    0.0000f, 1.0000f, 0.6735f, 0.7031f, 0.7615f, 0.8055f, 0.8437f, 0.8935f,
    0.9157f, 0.9815f, 1.0255f, 1.0695f, 1.0950f, 1.1575f, 1.2015f, 0.0000f,
};

// Index 1 means square samples, so its 1/1 is the shape of a pel, while 2..4 give the shape of the
// whole picture. Indices without a ratio hold 0/1, not 0/0 as in tq_frame_rate_tab, so the
// denominator is never zero but the numerator must be tested.
const AVRatio tq_mpeg2_aspect[16] = {
    {0, 1},   {1, 1}, {4, 3}, {16, 9}, {221, 100}, {0, 1}, {0, 1}, {0, 1},
    {0, 1},   {0, 1}, {0, 1}, {0, 1},  {0, 1},     {0, 1}, {0, 1}, {0, 1},
};

// ---- Variable-length codes

// Table B.1.
const uint8_t tq_mpeg12_mbAddrIncrTable[36][2] = {
    {0x1, 1},  {0x3, 3},  {0x2, 3},  {0x3, 4},  {0x2, 4},  {0x3, 5},  {0x2, 5},
    {0x7, 7},  {0x6, 7},  {0xb, 8},  {0xa, 8},  {0x9, 8},  {0x8, 8},  {0x7, 8},
    {0x6, 8},  {0x17, 10}, {0x16, 10}, {0x15, 10}, {0x14, 10}, {0x13, 10}, {0x12, 10},
    {0x23, 11}, {0x22, 11}, {0x21, 11}, {0x20, 11}, {0x1f, 11}, {0x1e, 11}, {0x1d, 11},
    {0x1c, 11}, {0x1b, 11}, {0x1a, 11}, {0x19, 11}, {0x18, 11},
    {0x8, 11},  // escape
    {0xf, 11},  // stuffing (MPEG-1)
    {0x0, 8},   // eight zero bits: a start code follows
};

// Table B.9, indexed by coded_block_pattern (0 is MPEG-2 only).
const uint8_t tq_mpeg12_mbPatTable[64][2] = {
    {0x01, 9}, {0x0b, 5}, {0x09, 5}, {0x0d, 6}, {0x0d, 4}, {0x17, 7}, {0x13, 7}, {0x1f, 8},
    {0x0c, 4}, {0x16, 7}, {0x12, 7}, {0x1e, 8}, {0x13, 5}, {0x1b, 8}, {0x17, 8}, {0x13, 8},
    {0x0b, 4}, {0x15, 7}, {0x11, 7}, {0x1d, 8}, {0x11, 5}, {0x19, 8}, {0x15, 8}, {0x11, 8},
    {0x0f, 6}, {0x0f, 8}, {0x0d, 8}, {0x03, 9}, {0x0f, 5}, {0x0b, 8}, {0x07, 8}, {0x07, 9},
    {0x0a, 4}, {0x14, 7}, {0x10, 7}, {0x1c, 8}, {0x0e, 6}, {0x0e, 8}, {0x0c, 8}, {0x02, 9},
    {0x10, 5}, {0x18, 8}, {0x14, 8}, {0x10, 8}, {0x0e, 5}, {0x0a, 8}, {0x06, 8}, {0x06, 9},
    {0x12, 5}, {0x1a, 8}, {0x16, 8}, {0x12, 8}, {0x0d, 5}, {0x09, 8}, {0x05, 8}, {0x05, 9},
    {0x0c, 5}, {0x08, 8}, {0x04, 8}, {0x04, 9}, {0x07, 3}, {0x0a, 5}, {0x08, 5}, {0x0c, 6},
};

// Table B.10 without the sign bit.
const uint8_t tq_mpeg12_mbMotionVectorTable[17][2] = {
    {0x1, 1},  {0x1, 2},  {0x1, 3},  {0x1, 4},  {0x3, 6},  {0x5, 7},  {0x4, 7},
    {0x3, 7},  {0xb, 9},  {0xa, 9},  {0x9, 9},  {0x11, 10}, {0x10, 10}, {0xf, 10},
    {0xe, 10}, {0xd, 10}, {0xc, 10},
};

// Tables B.12 and B.13 (sizes above 8 are MPEG-2 only).
const uint16_t tq_mpeg12_vlc_dc_lum_code[12] = {
    0x4, 0x0, 0x1, 0x5, 0x6, 0xe, 0x1e, 0x3e, 0x7e, 0xfe, 0x1fe, 0x1ff,
};
// Paired by index with the code array. Codes are right-aligned, so the length supplies the leading
// zeros: size 1 is code 0x0 in 2 bits, '00', and size 0 is 0x4 in 3 bits, '100'.
const uint8_t tq_mpeg12_vlc_dc_lum_bits[12] = {
    3, 2, 2, 3, 3, 4, 5, 6, 7, 8, 9, 9,
};
// 16-bit elements, as sizes 9 to 11 need more than 8 bits. build_all passes element size 2 for the
// codes and 1 for the lengths.
const uint16_t tq_mpeg12_vlc_dc_chroma_code[12] = {
    0x0, 0x1, 0x2, 0x6, 0xe, 0x1e, 0x3e, 0x7e, 0xfe, 0x1fe, 0x3fe, 0x3ff,
};
// Sizes 10 and 11 take 10 bits and differ only in the last one, so a table with a 9-bit first
// level needs a second lookup for them. The luma codes stop at 9 bits.
const uint8_t tq_mpeg12_vlc_dc_chroma_bits[12] = {
    2, 2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10,
};

// Tables B.2 to B.4. "No MC, coded" in P pictures is PATTERN without FORWARD.
const MbTypeCode tq_mpeg12_mb_type_i[2] = {
    {0x1, 1, MB_TYPE_INTRA},
    {0x1, 2, MB_TYPE_QUANT | MB_TYPE_INTRA},
};

// A code value means nothing without its length: 0x01 occurs here with lengths 1, 2, 3, 5 and 6.
// Six zero bits match no entry. An entry with QUANT also has INTRA or PATTERN, since a new
// quantiser is of use only with coefficients.
const MbTypeCode tq_mpeg12_mb_type_p[7] = {
    {0x03, 5, MB_TYPE_INTRA},
    {0x01, 2, MB_TYPE_PATTERN},
    {0x01, 3, MB_TYPE_MOTION_FORWARD},
    {0x01, 1, MB_TYPE_MOTION_FORWARD | MB_TYPE_PATTERN},
    {0x01, 6, MB_TYPE_QUANT | MB_TYPE_INTRA},
    {0x01, 5, MB_TYPE_QUANT | MB_TYPE_PATTERN},
    {0x02, 5, MB_TYPE_QUANT | MB_TYPE_MOTION_FORWARD | MB_TYPE_PATTERN},
};

// Among the entries without QUANT or INTRA, the last bit of the code is the PATTERN flag: '10' is
// both directions without coefficients, '11' the same with them. Each entry but the two intra ones
// has a motion flag, so B pictures have no "No MC" type.
const MbTypeCode tq_mpeg12_mb_type_b[11] = {
    {0x03, 5, MB_TYPE_INTRA},
    {0x02, 3, MB_TYPE_MOTION_BACKWARD},
    {0x03, 3, MB_TYPE_MOTION_BACKWARD | MB_TYPE_PATTERN},
    {0x02, 4, MB_TYPE_MOTION_FORWARD},
    {0x03, 4, MB_TYPE_MOTION_FORWARD | MB_TYPE_PATTERN},
    {0x02, 2, MB_TYPE_MOTION_FORWARD | MB_TYPE_MOTION_BACKWARD},
    {0x03, 2, MB_TYPE_MOTION_FORWARD | MB_TYPE_MOTION_BACKWARD | MB_TYPE_PATTERN},
    {0x01, 6, MB_TYPE_QUANT | MB_TYPE_INTRA},
    {0x02, 6, MB_TYPE_QUANT | MB_TYPE_MOTION_BACKWARD | MB_TYPE_PATTERN},
    {0x03, 6, MB_TYPE_QUANT | MB_TYPE_MOTION_FORWARD | MB_TYPE_PATTERN},
    {0x02, 5,
     MB_TYPE_QUANT | MB_TYPE_MOTION_FORWARD | MB_TYPE_MOTION_BACKWARD | MB_TYPE_PATTERN},
};

// ---- DCT coefficients

namespace {

// 40 codes of run 0, 18 of run 1, 18 of runs 2..6, 20 of runs 7..16 and 15 of runs 17..31. Escape
// is then symbol 111 and end of block symbol 112, the two extra rows of the code tables.
constexpr int RL_CODES = 111;

// Table B.14 (dct_coeff_next form: run 0 level 1 is '11s'), by run then level.
const uint16_t mpeg1_vlc[RL_CODES + 2][2] = {
    // run 0, levels 1..40
    {0x3, 2}, {0x4, 4}, {0x5, 5}, {0x6, 7}, {0x26, 8}, {0x21, 8}, {0xa, 10}, {0x1d, 12},
    {0x18, 12}, {0x13, 12}, {0x10, 12}, {0x1a, 13}, {0x19, 13}, {0x18, 13}, {0x17, 13},
    {0x1f, 14}, {0x1e, 14}, {0x1d, 14}, {0x1c, 14}, {0x1b, 14}, {0x1a, 14}, {0x19, 14},
    {0x18, 14}, {0x17, 14}, {0x16, 14}, {0x15, 14}, {0x14, 14}, {0x13, 14}, {0x12, 14},
    {0x11, 14}, {0x10, 14}, {0x18, 15}, {0x17, 15}, {0x16, 15}, {0x15, 15}, {0x14, 15},
    {0x13, 15}, {0x12, 15}, {0x11, 15}, {0x10, 15},
    // run 1, levels 1..18
    {0x3, 3}, {0x6, 6}, {0x25, 8}, {0xc, 10}, {0x1b, 12}, {0x16, 13}, {0x15, 13}, {0x1f, 15},
    {0x1e, 15}, {0x1d, 15}, {0x1c, 15}, {0x1b, 15}, {0x1a, 15}, {0x19, 15}, {0x13, 16},
    {0x12, 16}, {0x11, 16}, {0x10, 16},
    // runs 2..6
    {0x5, 4}, {0x4, 7}, {0xb, 10}, {0x14, 12}, {0x14, 13},
    {0x7, 5}, {0x24, 8}, {0x1c, 12}, {0x13, 13},
    {0x6, 5}, {0xf, 10}, {0x12, 12},
    {0x7, 6}, {0x9, 10}, {0x12, 13},
    {0x5, 6}, {0x1e, 12}, {0x14, 16},
    // runs 7..16, levels 1 and 2
    {0x4, 6}, {0x15, 12}, {0x7, 7}, {0x11, 12}, {0x5, 7}, {0x11, 13}, {0x27, 8}, {0x10, 13},
    {0x23, 8}, {0x1a, 16}, {0x22, 8}, {0x19, 16}, {0x20, 8}, {0x18, 16}, {0xe, 10}, {0x17, 16},
    {0xd, 10}, {0x16, 16}, {0x8, 10}, {0x15, 16},
    // runs 17..31, level 1
    {0x1f, 12}, {0x1a, 12}, {0x19, 12}, {0x17, 12}, {0x16, 12},
    {0x1f, 13}, {0x1e, 13}, {0x1d, 13}, {0x1c, 13}, {0x1b, 13},
    {0x1f, 16}, {0x1e, 16}, {0x1d, 16}, {0x1c, 16}, {0x1b, 16},
    {0x1, 6},  // escape
    {0x2, 2},  // end of block
};

// Table B.15, same order.
const uint16_t mpeg2_vlc[RL_CODES + 2][2] = {
    // run 0, levels 1..40
    {0x2, 2}, {0x6, 3}, {0x7, 4}, {0x1c, 5}, {0x1d, 5}, {0x5, 6}, {0x4, 6}, {0x7b, 7},
    {0x7c, 7}, {0x23, 8}, {0x22, 8}, {0xfa, 8}, {0xfb, 8}, {0xfe, 8}, {0xff, 8},
    {0x1f, 14}, {0x1e, 14}, {0x1d, 14}, {0x1c, 14}, {0x1b, 14}, {0x1a, 14}, {0x19, 14},
    {0x18, 14}, {0x17, 14}, {0x16, 14}, {0x15, 14}, {0x14, 14}, {0x13, 14}, {0x12, 14},
    {0x11, 14}, {0x10, 14}, {0x18, 15}, {0x17, 15}, {0x16, 15}, {0x15, 15}, {0x14, 15},
    {0x13, 15}, {0x12, 15}, {0x11, 15}, {0x10, 15},
    // run 1, levels 1..18
    {0x2, 3}, {0x6, 5}, {0x79, 7}, {0x27, 8}, {0x20, 8}, {0x16, 13}, {0x15, 13}, {0x1f, 15},
    {0x1e, 15}, {0x1d, 15}, {0x1c, 15}, {0x1b, 15}, {0x1a, 15}, {0x19, 15}, {0x13, 16},
    {0x12, 16}, {0x11, 16}, {0x10, 16},
    // runs 2..6
    {0x5, 5}, {0x7, 7}, {0xfc, 8}, {0xc, 10}, {0x14, 13},
    {0x7, 5}, {0x26, 8}, {0x1c, 12}, {0x13, 13},
    {0x6, 6}, {0xfd, 8}, {0x12, 12},
    {0x7, 6}, {0x4, 9}, {0x12, 13},
    {0x6, 7}, {0x1e, 12}, {0x14, 16},
    // runs 7..16, levels 1 and 2
    {0x4, 7}, {0x15, 12}, {0x5, 7}, {0x11, 12}, {0x78, 7}, {0x11, 13}, {0x7a, 7}, {0x10, 13},
    {0x21, 8}, {0x1a, 16}, {0x25, 8}, {0x19, 16}, {0x24, 8}, {0x18, 16}, {0x5, 9}, {0x17, 16},
    {0x7, 9}, {0x16, 16}, {0xd, 10}, {0x15, 16},
    // runs 17..31, level 1
    {0x1f, 12}, {0x1a, 12}, {0x19, 12}, {0x17, 12}, {0x16, 12},
    {0x1f, 13}, {0x1e, 13}, {0x1d, 13}, {0x1c, 13}, {0x1b, 13},
    {0x1f, 16}, {0x1e, 16}, {0x1d, 16}, {0x1c, 16}, {0x1b, 16},
    {0x1, 6},  // escape
    {0x6, 4},  // end of block
};

// Shared by both tables: the codes are in the same (run, level) order.
const int8_t rl_run[RL_CODES] = {
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
    1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,
    2,  2,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,  5,  5,  5,  6,  6,  6,
    7,  7,  8,  8,  9,  9,  10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16,
    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
};

// Magnitudes; the sign is a separate bit in the stream. Index i must describe the same code here,
// in rl_run and in both code tables: index 58 is run 2, level 1, which is {0x5, 4} in mpeg1_vlc.
// Within a run the levels must go up from 1 without gaps, or index_run[run] + level - 1 finds the
// wrong code.
const int8_t rl_level[RL_CODES] = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
    21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40,
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
    1,  2,  3,  4,  5,  1,  2,  3,  4,  1,  2,  3,  1,  2,  3,  1,  2,  3,
    1,  2,  1,  2,  1,  2,  1,  2,  1,  2,  1,  2,  1,  2,  1,  2,  1,  2,  1,  2,
    1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,
};

// An inclusive bound: the tables by run or level have 64 + 1 = 65 entries, the size declared in
// RunLevelStaticStore.
constexpr int RL_MAX_RUN = 64;
// Also the mark of an invalid code. The largest level in the tables is 40, so 64 cannot be
// mistaken for a real one.
constexpr int RL_MAX_LEVEL = 64;
// Entries store run + 1, at most 32 for a real code, so 65 is free. Escape and invalid share it
// and differ by level, 0 against 64.
constexpr int RL_ESCAPE_RUN = 65;
// The narrow and wide tables mark end of block with the same level, 127.
constexpr int RL_EOB_LEVEL = RL_WIDE_EOB_LEVEL;
// Readers of rl_vlc index it with 9 bits, so this cannot change without them.
constexpr int RL_VLC_BITS = 9;

// init_rl and tq_init_rl_vlc fill shared tables; several codecs may open at
// once on different threads.
std::mutex rl_mutex;

// tq_rl_mpeg1 and tq_rl_mpeg2 point into these once init_rl has run, so they must live as long as
// the process.
RunLevelStaticStore rl_mpeg1_store;
RunLevelStaticStore rl_mpeg2_store;

// Derives the lookup tables of one half in a single pass over its codes. Codes must be sorted by
// run, then level, runs and levels must be within 0..64 as they index the arrays, and n must fit
// in 8 bits.
void fill_rl_half(const RunLevelTable* rl, int last, uint8_t* index_run, int8_t* max_level,
                  int8_t* max_run) {
    // The halves are [0, last) and [last, n). With last == n == 111 the first holds all codes and
    // the second is empty, so it keeps the defaults set below.
    const int start = last ? rl->last : 0;
    const int end = last ? rl->n : rl->last;
    for (int i = 0; i <= RL_MAX_RUN; i++) {
        // n, one past the last code, marks a run without codes. Index 0 would not do, as it is the
        // code of run 0, level 1.
        index_run[i] = uint8_t(rl->n);
        max_level[i] = 0;
        max_run[i] = 0;
    }
    for (int i = start; i < end; i++) {
        const int run = rl->table_run[i];
        const int level = rl->table_level[i];
        // Only the first code of a run is recorded. Run 1 gets 40, so run 1, level 3 is found at
        // 40 + 3 - 1 = 42, {0x25, 8} in mpeg1_vlc.
        if (index_run[run] == rl->n)
            index_run[run] = uint8_t(i);
        if (level > max_level[run])
            max_level[run] = int8_t(level);
        // Level 1 ends at 31, level 2 at 16 and level 3 at 6. Level 40 ends at 0, the same as a
        // level with no code, so 0 here does not prove that run 0 has the level; max_level does.
        if (run > max_run[level])
            max_run[level] = int8_t(run);
    }
}

}  // namespace

// Setting last to n leaves the last-coefficient half empty. The null pointers matter: init_rl and
// tq_init_rl_vlc take a null max_level[0] and a null rl_vlc to mean "not built yet".
RunLevelTable tq_rl_mpeg1 = {
    RL_CODES, RL_CODES, mpeg1_vlc, rl_run, rl_level, {}, {}, {}, nullptr, 0,
};

// Only the codes differ from tq_rl_mpeg1; runs and levels are shared, so init_rl derives equal
// values for both.
RunLevelTable tq_rl_mpeg2 = {
    RL_CODES, RL_CODES, mpeg2_vlc, rl_run, rl_level, {}, {}, {}, nullptr, 0,
};

// Picks the storage, either the caller's store or one allocated block, then fills each half and
// hooks it into rl. On failure rl is unchanged, so the call can be repeated.
int init_rl(RunLevelTable* rl, RunLevelStaticStore* static_store) noexcept {
    std::lock_guard<std::mutex> lock(rl_mutex);
    // The test is made under the lock, so a second thread waits until both halves are complete.
    // Once filled, a different static_store passed later is ignored.
    if (rl->max_level[0])
        return 0;  // already filled
    uint8_t* index_run[2];
    int8_t* max_level[2];
    int8_t* max_run[2];
    if (static_store) {
        for (int last = 0; last < 2; last++) {
            index_run[last] = static_store->index_run[last];
            max_level[last] = static_store->max_level[last];
            max_run[last] = static_store->max_run[last];
        }
    } else {
        // One block for all six tables; max_level[0] owns it.
        constexpr int T = RL_MAX_RUN + 1;
        // 6 * 65 = 390 bytes. All six tables have one-byte elements, so they can be packed without
        // regard to alignment.
        auto* p = static_cast<uint8_t*>(av_malloc(6 * T));
        if (!p)
            return ERR_NO_MEMORY;
        for (int last = 0; last < 2; last++) {
            // Offsets are 0 and 65 for max_level, 130 and 195 for max_run, 260 and 325 for
            // index_run. max_level[0] must stay at offset 0, as it is the pointer to free.
            max_level[last] = reinterpret_cast<int8_t*>(p + (0 + last) * T);
            max_run[last] = reinterpret_cast<int8_t*>(p + (2 + last) * T);
            index_run[last] = p + (4 + last) * T;
        }
    }
    for (int last = 0; last < 2; last++) {
        // Nothing from here on can fail, so a non-null max_level[0] never stands for a table left
        // half built.
        fill_rl_half(rl, last, index_run[last], max_level[last], max_run[last]);
        rl->index_run[last] = index_run[last];
        rl->max_level[last] = max_level[last];
        rl->max_run[last] = max_run[last];
    }
    return 0;
}

namespace {

// The decoder entries of a run-level table built as vlc (see RunLevelVlcEntry). Wide
// entries count the sign bit in a coefficient's length and give end of block a run past
// 64 (see RunLevelWideEntry). nullptr when out of memory.
template <class Entry, bool Wide>
Entry* rl_entries(const RunLevelTable* rl, const VlcTable& vlc) {
    // One entry for each VLC entry, at the same index, so sub-table offsets carry over unchanged.
    // The caller owns the block.
    auto* out = static_cast<Entry*>(av_malloc(size_t(vlc.table_size) * sizeof(Entry)));
    if (!out)
        return nullptr;
    for (int i = 0; i < vlc.table_size; i++) {
        // sym is a code index 0..n + 1, or the offset of a sub-table when len is negative.
        const int code = vlc.table[i].sym;
        const int len = vlc.table[i].len;
        Entry& e = out[i];
        e.len = static_cast<decltype(e.len)>(len);
        // Length 0 moves a reader nowhere, so it has to recognise this entry and stop rather than
        // go on decoding.
        if (len == 0) {  // no code starts here
            e.run = RL_ESCAPE_RUN;
            e.level = RL_MAX_LEVEL;
        } else if (len < 0) {  // sub-table
            // Run is 0 here in the wide form too, so a reader must test len < 0 before it looks at
            // run. The offset has to fit in 16 signed bits.
            e.run = 0;
            e.level = int16_t(code);
        } else if (code == rl->n) {
            // Symbol n is the escape row. Its length stays at 6 in both forms, because run and
            // level bits follow it, not a sign bit.
            e.run = RL_ESCAPE_RUN;
            e.level = 0;
        } else if (code == rl->n + 1) {
            // In the wide form, adding 65 to the position passes the end of a 64-entry block, so
            // one range test catches end of block along with escape and invalid codes.
            e.run = Wide ? RL_WIDE_EOB_RUN : 0;
            e.level = RL_EOB_LEVEL;
        } else {
            // Run 0, level 1 of Table B.14 is '11', length 2; the wide entry says 3, so the sign
            // is skipped together with the code.
            if (Wide)
                e.len = static_cast<decltype(e.len)>(len + 1);  // with the sign bit
            // The extra 1 steps onto the coefficient itself: from position 5, run 2 is stored as 3
            // and leads to position 8, with 6 and 7 left zero.
            e.run = static_cast<decltype(e.run)>(rl->table_run[code] + 1);
            e.level = rl->table_level[code];
        }
    }
    return out;
}

}  // namespace

// Builds a temporary VLC, translates it into entries that hold run and level directly, and frees
// it. It reads just the codes, runs and levels, so it does not depend on init_rl.
int tq_init_rl_vlc(RunLevelTable* rl) noexcept {
    std::lock_guard<std::mutex> lock(rl_mutex);
    if (rl->rl_vlc)
        return 0;
    VlcTable vlc = {};
    // Lengths come from column 1 and codes from column 0 of the same array: 4 bytes from row to
    // row, 2 bytes per value. No symbols are passed, so the row index is the symbol, and n + 2
    // takes in the escape and end of block rows.
    if (init_vlc(&vlc, RL_VLC_BITS, rl->n + 2, &rl->table_vlc[0][1], 4, 2, &rl->table_vlc[0][0],
                 4, 2, 0) < 0)
        return -1;
    RunLevelVlcEntry* out = rl_entries<RunLevelVlcEntry, false>(rl, vlc);
    if (!out) {
        free_vlc(&vlc);
        return ERR_NO_MEMORY;
    }
    // Set after the last step that can fail, so rl_vlc is non-null only for a finished table and a
    // failed call can be repeated.
    rl->rl_vlc_size = vlc.table_size;
    rl->rl_vlc = out;
    free_vlc(&vlc);
    return 0;
}

// Null until build_all sets them; use them after tq_mpeg12_init_vlcs has returned 0.
const RunLevelWideEntry* tq_rl_mpeg1_wide;
const RunLevelWideEntry* tq_rl_mpeg2_wide;
// Counted in entries, not bytes, and sub-tables are included.
int tq_rl_mpeg1_wide_size, tq_rl_mpeg2_wide_size;

VlcTable tq_mpeg12_dc_lum_vlc;
VlcTable tq_mpeg12_dc_chroma_vlc;
// The symbol is the magnitude; the reader takes the sign bit itself. Codes reach 10 bits, so the
// largest magnitudes need a second lookup.
VlcTable tq_mpeg12_mv_vlc;
// The symbol is one less than the increment. Codes of 10 and 11 bits, escape among them, go
// through a second level.
VlcTable tq_mpeg12_mbincr_vlc;
// The longest code has 9 bits, so one lookup is enough.
VlcTable tq_mpeg12_mb_pat_vlc;
VlcTable tq_mpeg12_mb_ptype_vlc;
VlcTable tq_mpeg12_mb_btype_vlc;

namespace {

// The longest P and B type codes have 6 bits, so one lookup gives the flags.
constexpr int MB_TYPE_VLC_BITS = 6;
constexpr int VLC_BITS = 9;

// Called once from build_all; the table lives for the process.
int build_rl_wide(const RunLevelTable* rl, const RunLevelWideEntry** out_table, int* out_size) {
    // Same steps as tq_init_rl_vlc, but with a 10-bit first level and sign bits counted in. It
    // takes no lock and has no "already built" test, so a second call would allocate again and
    // lose the first table.
    VlcTable vlc = {};
    if (init_vlc(&vlc, RL_WIDE_BITS, rl->n + 2, &rl->table_vlc[0][1], 4, 2, &rl->table_vlc[0][0],
                 4, 2, 0) < 0)
        return -1;
    const RunLevelWideEntry* out = rl_entries<RunLevelWideEntry, true>(rl, vlc);
    if (!out) {
        free_vlc(&vlc);
        return ERR_NO_MEMORY;
    }
    *out_size = vlc.table_size;
    *out_table = out;
    free_vlc(&vlc);
    return 0;
}

// The stride of sizeof(MbTypeCode) walks one field through the array of structs. Passing the flags
// as symbols makes a lookup return the MB_TYPE_ bits, not a row index.
int build_mb_type_vlc(VlcTable* vlc, const MbTypeCode* t, int n) {
    return init_vlc_sparse(vlc, MB_TYPE_VLC_BITS, n, &t[0].len, sizeof(MbTypeCode), 1, &t[0].code,
                           sizeof(MbTypeCode), 1, &t[0].flags, sizeof(MbTypeCode), 1,
                           VLC_FLAG_STATIC);
}

int build_all() {
    const int f = VLC_FLAG_STATIC;
    // The symbol counts (12, 12, 17, 36, 64) must match the array sizes. The two DC tables keep
    // lengths and codes in separate arrays, while the others step 2 bytes through {code, length}
    // pairs.
    if (init_vlc(&tq_mpeg12_dc_lum_vlc, VLC_BITS, 12, tq_mpeg12_vlc_dc_lum_bits, 1, 1,
                 tq_mpeg12_vlc_dc_lum_code, 2, 2, f) < 0 ||
        init_vlc(&tq_mpeg12_dc_chroma_vlc, VLC_BITS, 12, tq_mpeg12_vlc_dc_chroma_bits, 1, 1,
                 tq_mpeg12_vlc_dc_chroma_code, 2, 2, f) < 0 ||
        init_vlc(&tq_mpeg12_mv_vlc, VLC_BITS, 17, &tq_mpeg12_mbMotionVectorTable[0][1], 2, 1,
                 &tq_mpeg12_mbMotionVectorTable[0][0], 2, 1, f) < 0 ||
        init_vlc(&tq_mpeg12_mbincr_vlc, VLC_BITS, 36, &tq_mpeg12_mbAddrIncrTable[0][1], 2, 1,
                 &tq_mpeg12_mbAddrIncrTable[0][0], 2, 1, f) < 0 ||
        init_vlc(&tq_mpeg12_mb_pat_vlc, VLC_BITS, 64, &tq_mpeg12_mbPatTable[0][1], 2, 1,
                 &tq_mpeg12_mbPatTable[0][0], 2, 1, f) < 0 ||
        build_mb_type_vlc(&tq_mpeg12_mb_ptype_vlc, tq_mpeg12_mb_type_p, 7) < 0 ||
        build_mb_type_vlc(&tq_mpeg12_mb_btype_vlc, tq_mpeg12_mb_type_b, 11) < 0)
        return -1;
    // With a static store init_rl allocates nothing; the rl_vlc and wide tables do come from
    // av_malloc.
    if (init_rl(&tq_rl_mpeg1, &rl_mpeg1_store) < 0 || init_rl(&tq_rl_mpeg2, &rl_mpeg2_store) < 0 ||
        tq_init_rl_vlc(&tq_rl_mpeg1) < 0 || tq_init_rl_vlc(&tq_rl_mpeg2) < 0 ||
        build_rl_wide(&tq_rl_mpeg1, &tq_rl_mpeg1_wide, &tq_rl_mpeg1_wide_size) < 0 ||
        build_rl_wide(&tq_rl_mpeg2, &tq_rl_mpeg2_wide, &tq_rl_mpeg2_wide_size) < 0)
        return -1;
    return 0;
}

}  // namespace

// The decoding tables are empty before this call, so it has to come first and its result be
// checked. Threads that arrive during the build wait for it, and later calls just return the
// stored result.
int tq_mpeg12_init_vlcs() noexcept {
    // Once per process, safely under threads; a failure (out of memory) sticks.
    static const int result = build_all();
    return result;
}
