#pragma once
// The MPEG-1/2 video bitstream writer: sequence, GOP, picture and slice headers and
// macroblocks, written from the decisions of the encoder core.
//
// Three records hold what the writer reads and writes:
// - Mpeg12EncContext, one per encoder: the sequence settings fixed at open, the
//   per-instance choices (level range, cost-table rows, scans) and the two things a
//   picture header leaves behind (the GOP's first picture number and where the VBV
//   delay sits). Read-only while slices are written.
// - Mpeg12PictureSettings, one per picture: what the picture header says and what
//   the macroblocks of the picture follow (type, f_codes, DC precision, VLC and scan
//   choices, frame or field DCT).
// - Mpeg12SliceWriter, one per slice thread and written by it only: the BitWriter,
//   the current macroblock position and quantiser, the DC and vector predictors, the
//   skip run and the bit counters that rate control reads.
// The core fills an Mpeg12MbDecision per macroblock and hands it to mpeg1_encode_mb.
#include <cstdint>

#include "codec/bitwriter.h"
#include "codec/mpeg12enc_tables.h"
#include "codec/scantable.h"
#include "util/rational.h"

struct SonvidContext;

inline constexpr int MPEG12_PICT_I = 1;
inline constexpr int MPEG12_PICT_P = 2;
inline constexpr int MPEG12_PICT_B = 3;

// Directions of a macroblock's prediction.
inline constexpr int MPEG12_DIR_FORWARD = 1;
inline constexpr int MPEG12_DIR_BACKWARD = 2;

// The profile written through the escape bit of the sequence extension (4:2:2).
inline constexpr int MPEG12_PROFILE_422 = 0;
inline constexpr int MPEG12_PROFILE_HIGH = 1;
inline constexpr int MPEG12_PROFILE_MAIN = 4;
inline constexpr int MPEG12_LEVEL_HIGH = 4;
inline constexpr int MPEG12_LEVEL_HIGH_1440 = 6;
inline constexpr int MPEG12_LEVEL_MAIN = 8;

// The 18-bit bit_rate value that means "no rate given" (and the MPEG-1 ceiling).
inline constexpr int MPEG12_BIT_RATE_VBR = 0x3FFFF;

// What the sequence header, its extension and the GOP header carry; fixed at open.
struct Mpeg12SequenceSettings {
    int mpeg2;
    int width, height;
    int chroma_format;     // 1 = 4:2:0, 2 = 4:2:2
    int aspect_index;      // MPEG-1 pel aspect or MPEG-2 display aspect code
    int frame_rate_index;  // 1..13
    int bit_rate_value;    // units of 400 bit/s (30 bits: the MPEG-2 extension holds bits 18..29)
    int vbv_size_units;    // units of 16384 bits (18 bits with the MPEG-2 extension)
    int constrained;       // MPEG-1 constrained_parameters_flag
    int profile, level;    // MPEG-2 sequence extension
    int progressive_sequence;
    int low_delay;
    int drop_frame;  // drop_frame_flag of the GOP time code
    int closed_gop;
    int scan_offset;  // reserve scan-offset user data after each picture header
    int64_t timecode_frame_start;
    int has_intra_matrix, has_inter_matrix;
    uint16_t intra_matrix[64];  // custom matrices in natural order, 1..255
    uint16_t inter_matrix[64];
};

struct Mpeg12EncContext {
    Mpeg12SequenceSettings seq;
    void* log_ctx;  // source of the messages of the checks
    int mb_cols, mb_rows;
    // Per-instance choices for the other stages.
    int min_level, max_level;     // coefficient range: MPEG-1 -255..255, MPEG-2 -2047..2047
    const uint8_t* intra_ac_len;  // Mpeg12EncTables::ac_len rows pricing intra and inter AC codes
    const uint8_t* inter_ac_len;
    const uint8_t (*mv_cost)[MV_TABLE_SIZE];   // Mpeg12EncTables::mv_cost, for the motion search
    const uint8_t* fcode_for_vector;           // Mpeg12EncTables::fcode_for_vector
    const uint32_t (*dc_code)[DC_TABLE_SIZE];  // Mpeg12EncTables::dc_code
    // The two scans through the IDCT's coefficient permutation.
    ScanOrder zigzag_scan, alternate_scan;
    // Left by the last picture header: the coded number of the picture that began the
    // current GOP (temporal references count from it) and the byte offset of the
    // picture's VBV delay field from the start of the header's writer.
    int gop_picture_number;
    int64_t vbv_delay_offset;
};

struct Mpeg12PictureSettings {
    int pict_type;           // MPEG12_PICT_*
    int key_frame;           // writes the sequence header group before the picture
    int picture_number;      // display number: the temporal reference counts it
    int coded_number;        // coded picture number: a GOP header starts counting here
    int f_code, b_code;      // 1..7 (MPEG-1) or 1..9 (MPEG-2); forward for P and B, backward for B
    int intra_dc_precision;  // 0..3 (MPEG-2; 0 for MPEG-1)
    int top_field_first;
    int frame_pred_frame_dct;        // 1: no motion or DCT type bits (MPEG-1 always)
    int concealment_motion_vectors;  // intra macroblocks carry a forward vector
    int q_scale_type;                // non-linear quantiser codes
    int intra_vlc_format;            // intra AC codes from Table B.15
    int alternate_scan;
    int repeat_first_field;
    int progressive_frame;
};

// One macroblock as the core decided it. Blocks hold quantised levels at the IDCT's
// permuted positions; last_index[i] is the scan index of block i's last non-zero
// level, -1 when the block is empty (an intra block always has its DC).
struct Mpeg12MbDecision {
    int intra;
    int pred_dirs;  // MPEG12_DIR_* (non-intra; forward only in P-pictures)
    int field;  // 0: one 16x16 vector per direction; 1: two field vectors (frame_pred_frame_dct 0)
    // mv[direction][vector][x, y] in half samples; field vectors have y in field lines.
    // For an intra macroblock with concealment vectors, mv[0][0] is the concealment vector.
    int mv[2][2][2];
    int field_select[2][2];       // [direction][vector]: 0 top field, 1 bottom field
    int dquant;                   // quantiser change of this macroblock, 0 if none
    int dct_type;                 // field DCT (frame_pred_frame_dct 0 only)
    const int16_t (*blocks)[64];  // 6 (4:2:0) or 8 (4:2:2) blocks
    int last_index[8];
};

struct Mpeg12SliceWriter {
    const Mpeg12EncContext* enc;
    const Mpeg12PictureSettings* pic;
    BitWriter pb;
    int mb_x, mb_y;
    int resync_mb_x, resync_mb_y;  // first macroblock of the current slice
    int qscale;                    // 1..31; the decoder's quantiser_scale is 2 * qscale
    int dc_pred[3];
    int mv_pred[2][2][2];  // [direction][field][x, y]
    int prev_pred_dirs;    // directions of the previous macroblock, 0 after intra
    int skip_run;
    // Bit counts for rate control, summed over the picture's macroblocks.
    int64_t mv_bits, misc_bits, i_tex_bits, p_tex_bits;
    int i_count, f_count, b_count, skip_count;
    int64_t last_bits;  // put_bits_count at the last count
};

// ---- checks at open (messages through av_log on log_ctx)

// The frame rate code for a codec time base: the nearest of codes 1..13 (1..8 when
// strict >= 0). Returns the code, or -1 after "MPEG1/2 does not support %d/%d fps\n"
// when the rate is not exact and strict > -2; with strict <= -2 an inexact rate only
// logs the "there may be AV sync issues" variant and the nearest code is used.
int tq_mpeg12_find_frame_rate_index(void* log_ctx, AVRatio time_base, int strict) noexcept;

// Fills an unset profile or level (PROFILE_UNKNOWN / LEVEL_UNKNOWN) from the chroma
// format and picture size. Returns 0, or -1 after "Set profile and level\n" (a level
// without a profile) or "Only High(1) and 4:2:2(0) profiles support 4:2:2 color
// sampling\n".
int tq_mpeg12_choose_profile_level(void* log_ctx, int chroma_format, int width, int height,
                                   int* profile, int* level) noexcept;

// Drop-frame time code needs 30000/1001 (code 4). 0, or -1 after "Drop frame time
// code only allowed with 1001/30000 fps\n".
int tq_mpeg12_check_drop_frame(void* log_ctx, int drop_frame, int frame_rate_index) noexcept;

// The aspect ratio code nearest to a sample aspect ratio (0/x counts as 1).
int tq_mpeg12_aspect_index(int mpeg2, AVRatio sample_aspect, int width, int height) noexcept;

// The bit_rate value (units of 400 bit/s) that the sequence header writes for maxrate.
int tq_mpeg12_bit_rate_value(int mpeg2, int maxrate) noexcept;

// The VBV buffer size in units of 16384 bits: bufsize (bits), or when 0 the default
// derived from bit_rate.
int tq_mpeg12_vbv_size_units(int bufsize, int bit_rate) noexcept;

// The per-instance set-up: sequence settings from the codec context, coefficient
// range, cost-table rows and the scans through permutation (the IDCT's coefficient
// permutation, 64 entries). The frame rate, profile and level come from
// tq_mpeg12_encode_check, which runs after it. 0, ERR_NO_MEMORY when the code tables
// cannot be built, or ERR_INVALID_DATA for a pixel format that is neither 4:2:0 nor
// 4:2:2 planar or a custom matrix entry outside 1..255.
int tq_mpeg1_encode_init(Mpeg12EncContext* enc, const SonvidContext* avctx, int mpeg2,
                         const uint8_t* permutation) noexcept;

// The open-time checks of the MPEG-1/2 encoders: frame rate code, profile and level,
// the drop-frame rule; fills the sequence settings that depend on them (frame rate
// code, profile, level, constrained parameters). 0 or -1 (the message is logged).
int tq_mpeg12_encode_check(Mpeg12EncContext* enc, const SonvidContext* avctx) noexcept;

// ---- headers

// Picture settings with the defaults the sequence implies (frame prediction and
// progressive frame from progressive_sequence, f_codes 1, everything else 0).
void tq_mpeg12_picture_defaults(Mpeg12PictureSettings* pic, const Mpeg12EncContext* enc,
                                int pict_type, int picture_number, int coded_number) noexcept;

// Writes the sequence header group (key pictures: sequence header, MPEG-2 sequence
// extension, GOP header), the picture header with its VBV delay at 0xFFFF, the
// MPEG-2 picture coding extension, the scan-offset user data and the first slice
// header (row 0 at qscale). Remembers the GOP's first picture number and the VBV
// delay's offset in enc.
void mpeg1_encode_picture_header(Mpeg12EncContext* enc, BitWriter* pb,
                                 const Mpeg12PictureSettings* pic, int qscale) noexcept;

// Writes a quantiser matrix (natural order) as a load flag and 64 values in zigzag
// order, or only a 0 flag when matrix is null.
void tq_write_quant_matrix(BitWriter* pb, const uint16_t* matrix) noexcept;

// Patches the 16-bit VBV delay into a finished picture whose header the writer of
// buf made: offset is enc->vbv_delay_offset of that picture. The field straddles
// three bytes. 0, or ERR_INVALID_DATA when the field is not within size bytes.
int tq_mpeg12_patch_vbv_delay(uint8_t* buf, int64_t size, int64_t offset, int vbv_delay) noexcept;

// The quantiser_scale_code of qscale (1..31): qscale itself, or with the non-linear
// table the code of 2 * qscale (exact for 1..12; larger ones take the next code up).
int tq_mpeg12_qscale_code(int qscale, int q_scale_type) noexcept;

// ---- slices and macroblocks

// Starts a thread's writer for a picture: output buffer, position (0, first_row),
// qscale, predictors reset and counters cleared.
void tq_mpeg12_slice_writer_init(Mpeg12SliceWriter* w, const Mpeg12EncContext* enc,
                                 const Mpeg12PictureSettings* pic, uint8_t* buf, int64_t size,
                                 int first_row, int qscale) noexcept;

// What a slice start does to the predictors: DC predictors to 128 << precision, vector
// predictors to 0, no previous directions, no skip run, the slice begins at the
// current macroblock.
void tq_mpeg12_slice_writer_reset(Mpeg12SliceWriter* w) noexcept;

// Writes a slice header at w->mb_y with w->qscale (the caller aligns and starts the
// slice at a byte boundary) and resets the predictors for the slice.
void tq_mpeg1_encode_slice_header(Mpeg12SliceWriter* w) noexcept;

// Writes the macroblock at (w->mb_x, w->mb_y), or counts it as skipped when the rules
// allow (no coefficients, not the first of its slice, nor the last of an MPEG-2 row or
// an MPEG-1 picture, and a zero vector in P or the previous directions with predicted
// vectors in B). Updates the quantiser (when the macroblock carries dquant), the
// predictors and the bit counters; does not advance mb_x. Returns 1 when skipped, 0
// when written, ERR_INVALID_DATA (nothing written) for a decision the picture cannot
// carry: a non-intra macroblock in an I-picture or without a direction in a B-picture,
// a backward direction in a P-picture, or a field layout with frame prediction.
int mpeg1_encode_mb(Mpeg12SliceWriter* w, const Mpeg12MbDecision* d) noexcept;

// The bits mpeg1_encode_mb would write for d in w's present state (0 when it would
// skip), without writing or changing anything. ERR_INVALID_DATA as above.
int tq_mpeg12_mb_bits(const Mpeg12SliceWriter* w, const Mpeg12MbDecision* d) noexcept;
