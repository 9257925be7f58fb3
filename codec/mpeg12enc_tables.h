#pragma once
// Cost tables of the MPEG-1/2 video encoder: the bit lengths that rate-distortion
// decisions, trellis quantisation, noise shaping and motion search price their
// choices with, and the code tables the bitstream writer emits. None of them is
// written into a stream as such; they are derived once from the standard's code
// tables (ISO/IEC 13818-2 Annex B) and shared by every encoder of the process.
#include <cstdint>

// AC coefficient code lengths, indexed by run (0..63) and level (-64..63).
inline constexpr int AC_LEN_RUNS = 64;
inline constexpr int AC_LEN_LEVELS = 128;
inline constexpr int ac_len_index(int run, int level) {
    return run * AC_LEN_LEVELS + level + 64;
}

// Which code table and escape format a length table prices.
enum AcLenTable : int {
    AC_LEN_MPEG1 = 0,        // Table B.14 with MPEG-1 escapes (6 + 6 + 8 bits)
    AC_LEN_MPEG2_B14 = 1,    // Table B.14 with MPEG-2 escapes (6 + 6 + 12 bits)
    AC_LEN_MPEG2_B15 = 2,    // Table B.15 (intra_vlc_format) with MPEG-2 escapes
};

// The length of an escaped coefficient (escape code, run and level) in bits: MPEG-2
// always 24; MPEG-1 20 for |level| <= 127, else 28.
inline int tq_mpeg12_escape_len(int mpeg2, int level) {
    if (mpeg2)
        return 24;
    return (level >= -127 && level <= 127) ? 20 : 28;
}

// Motion vector differences and vectors index these tables from -MV_TABLE_RANGE.
inline constexpr int MV_TABLE_RANGE = 2048;
inline constexpr int MV_TABLE_SIZE = 2 * MV_TABLE_RANGE;
inline constexpr int MV_MAX_FCODE = 7;

// Intra DC differences -255..255 index these tables from -DC_TABLE_RANGE. Each
// entry holds the code length (size code and size bits) in its low 8 bits and
// the code itself above them.
inline constexpr int DC_TABLE_RANGE = 255;
inline constexpr int DC_TABLE_SIZE = 2 * DC_TABLE_RANGE + 1;

struct Mpeg12EncTables {
    // Code length of (run, level) with its sign bit, or the escape's length when
    // the table has no code for it (also for level 0, which is never coded).
    uint8_t ac_len[3][AC_LEN_RUNS * AC_LEN_LEVELS];
    // mv_cost[f_code][difference + MV_TABLE_RANGE]: bits of a vector difference
    // coded with that f_code (row 0 unused). A difference the f_code cannot reach
    // costs f_code + 11, which keeps the motion search away from it.
    uint8_t mv_cost[MV_MAX_FCODE + 1][MV_TABLE_SIZE];
    // fcode_for_vector[v + MV_TABLE_RANGE]: the smallest f_code whose range holds
    // the vector component v (half samples), 0 when none does.
    uint8_t fcode_for_vector[MV_TABLE_SIZE];
    // dc_code[component != 0][difference + DC_TABLE_RANGE], see DC_TABLE_RANGE.
    uint32_t dc_code[2][DC_TABLE_SIZE];
};

// Builds the tables once per process, safely under threads. Null when the
// standard's tables could not be set up (out of memory); the result sticks.
const Mpeg12EncTables* tq_mpeg12_enc_tables() noexcept;

// Length in bits of an intra DC difference of any size (component 0 luma).
int tq_mpeg12_dc_len(int component, int difference) noexcept;
