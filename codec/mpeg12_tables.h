#pragma once
// The code tables and constants of MPEG-1 and MPEG-2 video (ISO/IEC 11172-2
// and 13818-2 Annex B), shared by the decoder and the encoder.
#include <cstdint>

#include "codec/vlc.h"
#include "util/rational.h"

// ---- Scan orders and quantiser defaults (natural order positions)
extern const uint8_t tq_zigzag_direct[64];
extern const uint8_t tq_alternate_horizontal_scan[64];
extern const uint8_t tq_alternate_vertical_scan[64];
// The default intra matrix; the default non-intra matrix is all 16.
extern const uint16_t tq_mpeg1_default_intra_matrix[64];
extern const uint16_t tq_mpeg1_default_non_intra_matrix[64];
// DC scale by intra_dc_precision: 8, 4, 2, 1 (128 entries each, indexed by qscale).
extern const uint8_t tq_mpeg1_dc_scale_table[128];
extern const uint8_t tq_mpeg2_dc_scale_table1[128];
extern const uint8_t tq_mpeg2_dc_scale_table2[128];
extern const uint8_t tq_mpeg2_dc_scale_table3[128];
extern const uint8_t* const tq_mpeg2_dc_scale_table[4];
// quantiser_scale_code -> quantiser for q_scale_type 1 (index 0 unused).
extern const uint8_t tq_mpeg2_non_linear_qscale[32];

// ---- Sequence constants
// index -> frames per second as num/den; 0 and 14 are 0/0.
extern const AVRatio tq_frame_rate_tab[15];
// MPEG-1 pel aspect (height / width of a pel), index 0..15.
extern const float tq_mpeg1_aspect[16];
// MPEG-2 display aspect, index 0..15.
extern const AVRatio tq_mpeg2_aspect[16];

// ---- Variable-length codes: {code, length} pairs
// Table B.1: symbols 0..32 = increments 1..33, 33 = escape, 34 = stuffing,
// 35 = eight zero bits (start of the next start code).
extern const uint8_t tq_mpeg12_mbAddrIncrTable[36][2];
// Table B.9: symbol = coded_block_pattern 0..63.
extern const uint8_t tq_mpeg12_mbPatTable[64][2];
// Table B.10: |motion_code| 0..16 (a sign bit follows every code but 0).
extern const uint8_t tq_mpeg12_mbMotionVectorTable[17][2];
// Tables B.12 and B.13: dct_dc_size 0..11.
extern const uint16_t tq_mpeg12_vlc_dc_lum_code[12];
extern const uint8_t tq_mpeg12_vlc_dc_lum_bits[12];
extern const uint16_t tq_mpeg12_vlc_dc_chroma_code[12];
extern const uint8_t tq_mpeg12_vlc_dc_chroma_bits[12];

// Macroblock types (Tables B.2 to B.4 and their MPEG-2 forms B.2 to B.4):
// flag bits of a decoded macroblock_type.
inline constexpr int MB_TYPE_QUANT = 0x01;
inline constexpr int MB_TYPE_MOTION_FORWARD = 0x02;
inline constexpr int MB_TYPE_MOTION_BACKWARD = 0x04;
inline constexpr int MB_TYPE_PATTERN = 0x08;
inline constexpr int MB_TYPE_INTRA = 0x10;
// I pictures: {code, length, flags}; P: 7 codes; B: 11 codes. The flags are
// the standard's macroblock_type bits: a P macroblock with PATTERN but no
// MOTION_FORWARD is "No MC" (forward prediction with a zero vector).
struct MbTypeCode {
    uint8_t code;
    uint8_t len;
    uint8_t flags;
};
extern const MbTypeCode tq_mpeg12_mb_type_i[2];
extern const MbTypeCode tq_mpeg12_mb_type_p[7];
extern const MbTypeCode tq_mpeg12_mb_type_b[11];

// ---- DCT coefficient tables (B.14 and B.15) as run-level tables
// Code lengths exclude the sign bit that follows every code but escape and
// end of block (the longest code is 16 bits + sign). Codes are ordered by run,
// then by level, so the code of (run, level) in a half is
// index_run[half][run] + level - 1 when level <= max_level[half][run].
// Both tables have no last-coefficient codes: last == n.
//
// Escape (6 bits) is followed by run (6 bits) and a level: MPEG-1 8 bits
// signed (-128: 8 more bits - 256; 0: 8 more bits), MPEG-2 12 bits signed.
//
// First coefficient of a non-intra block (Table B.14 only): the code '1s'
// means run 0, level 1 with sign s. The table itself holds '11s' for run 0
// level 1 and '10' for end of block, which apply from the second coefficient
// on. A decoder therefore tests the first coefficient before the table: when
// the next bit is 1, consume 2 bits, level = s ? -1 : 1, run 0 (the code
// cannot be end of block, a coded block has a coefficient); otherwise decode
// through rl_vlc as usual. Intra blocks and Table B.15 have no such case (the
// intra DC is coded apart).

// Decoding: idx = show_bits(9); e = rl_vlc[idx]; while e.len < 0: skip 9 (or the
// previous level's bits), idx = e.level + show_bits(-e.len), e = rl_vlc[idx];
// skip e.len bits. len 0 is an invalid code (run 65, level 64).
struct RunLevelVlcEntry {
    int16_t len;    // code length (sign excluded), or minus the sub-table's index bits
    int8_t run;     // run + 1 (65 = escape or invalid); 0 with level 127 = end of block
    int16_t level;  // level (64 = invalid code, 0 = escape), or sub-table offset
};

struct RunLevelTable {
    int n;                          // codes, escape and end of block excluded
    int last;                       // index of the first code of the last-coefficient half
    const uint16_t (*table_vlc)[2]; // n + 2 {code, length}: the codes, escape, end of block
    const int8_t* table_run;        // run of each code
    const int8_t* table_level;      // level of each code
    // Built by init_rl, per half (0 = not last, 1 = last):
    uint8_t* index_run[2];          // 65 entries: first code index of a run, n if none
    int8_t* max_level[2];           // 65 entries: largest level per run
    int8_t* max_run[2];             // 65 entries: largest run per level
    RunLevelVlcEntry* rl_vlc;       // decoding table, 9 index bits first level
    int rl_vlc_size;
};

extern RunLevelTable tq_rl_mpeg1;  // Table B.14 (MPEG-1, and MPEG-2 with intra_vlc_format 0)
extern RunLevelTable tq_rl_mpeg2;  // Table B.15 (MPEG-2 intra with intra_vlc_format 1)

// Storage for init_rl's derived tables of one RunLevelTable, so a static
// table needs no allocation.
struct RunLevelStaticStore {
    uint8_t index_run[2][65];
    int8_t max_level[2][65];
    int8_t max_run[2][65];
};

// Fills the derived tables of rl for both halves, in static_store when given
// (a second call with a filled table then does nothing), else in av_malloc'd
// memory. 0, or -1 when memory runs out.
int init_rl(RunLevelTable* rl, RunLevelStaticStore* static_store) noexcept;

// Builds rl->rl_vlc (9 index bits) from the table's codes, once per table.
// 0 or -1.
int tq_init_rl_vlc(RunLevelTable* rl) noexcept;

// The decoder's run-level table: a 10-bit first level, so every code of up to 10
// bits with its sign (nearly all of them in practice) resolves in one lookup, and
// 4-byte entries. A wider first level resolves a few more codes at once but spends
// more of the data cache than it saves.
// Same meaning as RunLevelVlcEntry (len < 0 is a sub-table at `level` with -len index
// bits; len 0 is invalid: run 65, level 64; level 0 with run 65 is escape), except that
// the length of a coefficient's code counts the sign bit after it, so the reader moves
// past both with one shift, and end of block (level 127) has run RL_WIDE_EOB_RUN, so
// that every entry that is not a coefficient carries a run past 64. Built by
// tq_mpeg12_init_vlcs.
inline constexpr int RL_WIDE_BITS = 10;
inline constexpr int RL_WIDE_EOB_RUN = 65;
inline constexpr int RL_WIDE_EOB_LEVEL = 127;
struct RunLevelWideEntry {
    int8_t len;
    uint8_t run;
    int16_t level;
};
static_assert(sizeof(RunLevelWideEntry) == 4);
extern const RunLevelWideEntry* tq_rl_mpeg1_wide;  // Table B.14
extern const RunLevelWideEntry* tq_rl_mpeg2_wide;  // Table B.15
extern int tq_rl_mpeg1_wide_size, tq_rl_mpeg2_wide_size;

// Builds, once per process and safely under threads, every VLC table above
// and the run-level decoding tables. 0, or -1 when a table could not be
// built. The built tables:
extern VlcTable tq_mpeg12_dc_lum_vlc;     // 9 bits
extern VlcTable tq_mpeg12_dc_chroma_vlc;  // 9 bits
extern VlcTable tq_mpeg12_mv_vlc;         // 9 bits
extern VlcTable tq_mpeg12_mbincr_vlc;     // 9 bits
extern VlcTable tq_mpeg12_mb_pat_vlc;     // 9 bits
extern VlcTable tq_mpeg12_mb_ptype_vlc;   // 6 bits, symbol = flags
extern VlcTable tq_mpeg12_mb_btype_vlc;   // 6 bits, symbol = flags
int tq_mpeg12_init_vlcs() noexcept;
