#pragma once
// Motion estimation of the MPEG-1/2 video encoder: for every macroblock of a P-
// or B-picture, the motion vectors and the set of candidate macroblock types the
// macroblock loop then decides between, plus the per-macroblock source
// statistics (mean, variance, motion-compensated variance) and the picture's
// scene-change score that rate control and the picture-type decision use.
//
// The stage is independent of the encoder's own state. The encoder fills three
// records: the settings once at open (MotionEstSettings), a read-only view of
// the picture being coded (MotionEstPicture), and one MotionEstState per slice
// thread, which only that thread touches. Each thread writes the per-macroblock
// arrays of its own rows only; the caller merges the thread sums afterwards.
//
// Units: vectors in the tables are half samples; the search area (xmin..ymax) is
// in full samples relative to the macroblock's position. Per-macroblock arrays
// are indexed mb_y * mb_row_stride + mb_x, with mb_row_stride = mb_cols + 1;
// vector tables point at the entry of macroblock (0, 0) of an allocation of
// mb_row_stride * (mb_rows + 2) + 1 pairs that starts one row and one column
// before it, so the neighbours of the first row and column exist.
#include <cstdint>

#include "codec/dsputil.h"

struct Mpeg12EncTables;

// Candidate macroblock types, one 16-bit mask per macroblock.
inline constexpr uint16_t CANDIDATE_INTRA = 0x1;
inline constexpr uint16_t CANDIDATE_INTER = 0x2;       // forward 16x16 in a P-picture
inline constexpr uint16_t CANDIDATE_INTER4V = 0x4;
inline constexpr uint16_t CANDIDATE_SKIPPED = 0x8;     // to be tried with vector (0, 0)
inline constexpr uint16_t CANDIDATE_DIRECT = 0x10;
inline constexpr uint16_t CANDIDATE_FORWARD = 0x20;
inline constexpr uint16_t CANDIDATE_BACKWARD = 0x40;
inline constexpr uint16_t CANDIDATE_BIDIR = 0x80;
inline constexpr uint16_t CANDIDATE_INTER_I = 0x100;   // field vectors, P-picture
inline constexpr uint16_t CANDIDATE_FORWARD_I = 0x200;
inline constexpr uint16_t CANDIDATE_BACKWARD_I = 0x400;
inline constexpr uint16_t CANDIDATE_BIDIR_I = 0x800;

// The score map caches the comparison of every vector tried for a macroblock.
inline constexpr int ME_MAP_SIZE = 64;
inline constexpr int ME_MAP_SHIFT = 3;
inline constexpr int ME_MAP_MV_BITS = 11;

// The longest vector component an MPEG-1/2 stream can code (f_code 7) in full
// samples; the search never leaves this range, whatever the picture size.
inline constexpr int ME_MAX_FULL_VECTOR = 511;

// Picture coding types as the encoder numbers them.
inline constexpr int ME_PICT_P = 2;
inline constexpr int ME_PICT_B = 3;

// Settings copied from the codec context at open (option names in comments).
struct MotionEstSettings {
    int mpeg2;           // 0 for MPEG-1, 1 for MPEG-2 (vector range rules)
    int me_method;       // me_method: 5 epzs and 6 x1 search, others give (0, 0)
    int dia_size;        // dia_size: pattern search shape and size
    int pre_dia_size;    // pre_dia_size: the same for the pre-pass
    int cmp, subcmp, mbcmp, precmp;  // comparison types, CMP_CHROMA adds chroma
    int last_pred;       // last_pred: previous-picture predictors per direction
    int me_range;        // me_range: vector limit in half samples, 0 = none
    int mv0_threshold;   // mv0_threshold: early stop on (0, 0)
    int flags;           // CODEC_FLAG_MV0, CODEC_FLAG_ILME are read
    int mbd;             // mbd: 0 decides here, 1 and 2 leave candidates
    int strict;          // strict: MPEG-2 at >= 0 keeps vectors within 256
    int mepc;            // mepc: lambda scale of the search, 256 = 1.0
    int bidir_refine;    // bidir_refine: 0..4
    int me_threshold;    // me_threshold: supplied vectors below it are used
};

// Macroblock information supplied with an input picture (me_threshold): a
// candidate mask and the vectors that go with it, in half samples. A supplied
// 16x16 vector whose motion-compensated variance is below me_threshold is
// taken as it is, with its type; field and four-vector types cannot be
// supplied, and types that do not fit the picture are reported and searched.
struct MotionEstInput {
    const uint16_t* mb_type;          // CANDIDATE_* bits per macroblock
    const int16_t (*mv[2])[2];        // forward and backward vector per macroblock
};

// A read-only view of the picture being estimated. The three planes of each
// picture share the strides and cover 16 * mb_cols by 16 * mb_rows luma samples
// (and the matching chroma), so every vector in the search area can be read.
struct MotionEstPicture {
    const uint8_t* src[3];     // the picture being coded
    const uint8_t* last[3];    // past reference (P and B forward)
    const uint8_t* next[3];    // future reference (B backward); may be null for P
    int linesize, uvlinesize;
    int chroma_v_shift;        // 1 for 4:2:0, 0 for 4:2:2
    int mb_cols, mb_rows, mb_row_stride;

    int pict_type;             // ME_PICT_P or ME_PICT_B
    int f_code, b_code;        // vector cost rows of the search (1..7)
    int lambda, lambda2;       // the picture's, before the mepc scale
    int qscale;                // the picture's quantiser (candidate rules of mbd >= 1)
    int pb_time, pp_time;      // B: past reference to this picture, and between references

    // P: this picture's vectors (written), the temporal predictors (the previous
    // P-picture's vectors, or the pre-pass result; may be null) and the table
    // the pre-pass writes. The three must be distinct. In a B-picture the
    // temporal predictors are the vectors of the future reference P-picture,
    // which span pp_time.
    int16_t (*p_mv_table)[2];
    const int16_t (*ref_mv_table)[2];
    int16_t (*pre_mv_table)[2];
    // B: forward, backward and the two bidirectional vectors (written).
    int16_t (*b_forw_mv_table)[2];
    int16_t (*b_back_mv_table)[2];
    int16_t (*b_bidir_forw_mv_table)[2];
    int16_t (*b_bidir_back_mv_table)[2];
    // Field vectors with ilme (written): [field][reference field] in P, and
    // [direction][field][reference field] in B, with the chosen reference field.
    int16_t (*p_field_mv_table[2][2])[2];
    uint8_t* p_field_select_table[2];
    int16_t (*b_field_mv_table[2][2][2])[2];
    uint8_t* b_field_select_table[2][2];

    uint16_t* mb_type;         // candidate types (written)
    uint16_t* mb_var;          // source variance (written in P-pictures)
    uint16_t* mc_mb_var;       // motion-compensated variance (written)
    uint8_t* mb_mean;          // source mean (written in P-pictures)

    MotionEstInput input;      // with me_threshold; fields may be null
};

// Per-slice-thread context: written by its own thread only, never copied.
struct MotionEstState {
    // ---- set at open by tq_me_context_init
    MotionEstSettings set;
    const DspTable* dsp;
    void* cmp_ctx;             // passed to the comparisons (see MeCmpFunc)
    void* log_ctx;             // source of the stage's messages
    const Mpeg12EncTables* tables;
    MeCmpFunc pre_cmp[5], me_cmp[5], sub_cmp[5], mb_cmp[5];
    int pre_flags, cmp_flags, sub_flags, mb_flags;  // ME_FLAG_* per comparison use
    int general_subpel;        // 0: the SAD-only half-sample refinement suffices
    int map_size_warned;

    // ---- per picture (tq_init_me)
    const MotionEstPicture* pic;
    int first_row, end_row;    // this thread's macroblock rows
    int lambda, lambda2;       // scaled by mepc
    int pre_penalty_factor, penalty_factor, sub_penalty_factor, mb_penalty_factor;
    int stride, uvstride;
    // Scratch blocks at the picture's strides: a luma block of 16 lines and the
    // two chroma blocks of a macroblock (16 lines each), twice (the
    // bidirectional average needs two).
    uint8_t* scratch;          // av_malloc; the first luma block
    uint8_t* scratch_chroma;
    uint8_t* scratch2;
    uint8_t* scratch2_chroma;
    int64_t scratch_size;
    int64_t var_sum_acc, mc_var_sum_acc, scene_change_score;

    // ---- per macroblock
    int mb_x, mb_y;
    int xmin, xmax, ymin, ymax;
    int pred_x, pred_y;        // half samples, the vector costs count from here
    const uint8_t* mv_penalty; // cost row of the f_code in use, centred on 0
    int in_pre_pass, stopped_early, dia_size;
    // The active comparison of the full-sample search.
    const MeCmpFunc* search_cmp;
    int search_flags, search_penalty_factor;
    // Block origins of the current macroblock, per plane: src[0] its first line
    // (the frame, and its top field), src[1] its second line (the bottom field);
    // ref[0] and ref[1] the same in the past reference, ref[2] and ref[3] in the
    // future one. The frame searches use stride = linesize, the field searches
    // twice that.
    const uint8_t* src[2][3];
    const uint8_t* ref[4][3];

    // ---- the score map
    uint32_t map_generation;
    uint32_t map[ME_MAP_SIZE];
    int32_t score_map[ME_MAP_SIZE];
};

// Comparison flags.
inline constexpr int ME_FLAG_QPEL = 1;
inline constexpr int ME_FLAG_CHROMA = 2;

// Predictors of a search, in half samples.
enum { PRED_LEFT = 0, PRED_TOP = 1, PRED_TOPRIGHT = 2, PRED_MEDIAN = 3 };
struct MvPredictors {
    int v[4][2];
};

// ---- set-up

// Chooses the five block sizes of comparison `type` (low 8 bits; CMP_CHROMA is
// ignored here) from the DSP table. A type outside 0..14, or one the table has
// no function for, logs "internal error in cmp function selection\n" once per
// block size, leaves SAD in place so that nothing calls a null function, and
// returns -22: the encoder refuses to open.
int tq_set_cmp(const DspTable* dsp, MeCmpFunc cmp[5], int type, void* log_ctx) noexcept;

// The lambda weight of the vector bits for a comparison type (shift 7).
int tq_get_penalty_factor(int lambda, int lambda2, int type) noexcept;

// Prepares a thread's context at open: copies the settings and selects the
// comparisons. Returns 0, -22 for an invalid comparison type (logged) or -12.
int tq_me_context_init(MotionEstState* c, const MotionEstSettings* set, const DspTable* dsp,
                       void* cmp_ctx, void* log_ctx) noexcept;
// Frees what the context allocated; the context may then be initialised again.
void tq_me_context_free(MotionEstState* c) noexcept;

// Once per picture and thread: the picture view (which must outlive the
// thread's estimation of it), the thread's rows [first_row, end_row), the
// penalty factors and the scratch area. Clears the thread's sums. Returns 0, or
// -12 when the scratch area cannot be allocated, or -22 for an unusable view.
int tq_init_me(MotionEstState* c, const MotionEstPicture* pic, int first_row,
               int end_row) noexcept;

// The lambdas the search uses: the picture's scaled by mepc / 256, rounded.
void tq_me_scale_lambda(int mepc, int* lambda, int* lambda2) noexcept;

// ---- per macroblock

// P-picture macroblock: vector into p_mv_table, candidates into mb_type, the
// statistics into mb_mean, mb_var and mc_mb_var, sums into the context.
void tq_estimate_p_frame_motion(MotionEstState* c, int mb_x, int mb_y) noexcept;
// The pre-pass, run from the thread's last macroblock backward: a first vector
// into pre_mv_table, which the main pass then takes as its temporal predictors.
void tq_pre_estimate_p_frame_motion(MotionEstState* c, int mb_x, int mb_y) noexcept;
// B-picture macroblock: forward, backward and bidirectional vectors.
void tq_estimate_b_frame_motion(MotionEstState* c, int mb_x, int mb_y) noexcept;

// The EPZS search of the block at src[src_index] against ref[ref_index]: the
// best full-sample vector into *mx, *my and its score (comparison plus vector
// cost). last_mv (may be null) holds the previous picture's vectors, scaled by
// ref_mv_scale / 65536 into full samples. size 0 = 16 wide, h lines.
int tq_epzs_motion_search(MotionEstState* c, int* mx, int* my, const MvPredictors& P,
                          int src_index, int ref_index, const int16_t (*last_mv)[2],
                          int ref_mv_scale, int size, int h) noexcept;
// Half-sample refinement of the full-sample vector (*mx, *my) whose score is
// dmin: the half-sample vector into *mx, *my and its score.
int tq_hpel_motion_search(MotionEstState* c, int* mx, int* my, int dmin, int src_index,
                          int ref_index, int size, int h) noexcept;
// The mbcmp score of the half-sample vector (mx, my), with its vector cost when
// add_rate is set (never for (0, 0) of a 16x16 block).
int tq_get_mb_score(MotionEstState* c, int mx, int my, int src_index, int ref_index, int size,
                    int h, int add_rate) noexcept;

// ---- per picture, after all threads

// The f_code that fits most of the table's vectors of macroblocks with the
// candidate bit `type` (1 unless me_method >= 5).
int tq_get_best_fcode(const MotionEstState* c, const int16_t (*mv_table)[2], int type) noexcept;
// Vectors longer than the f_code allows: clipped (truncate) or their macroblock
// loses `type` and becomes intra with vector (0, 0). With a field-select table,
// only the macroblocks whose select equals field_select, at half the vertical
// range.
void tq_fix_long_mvs(const MotionEstState* c, const uint8_t* field_select_table,
                     int field_select, int16_t (*mv_table)[2], int f_code, int type,
                     int truncate) noexcept;
// The four-vector variant: MPEG-1/2 has no four-vector macroblocks, so this
// leaves everything as it is.
void tq_fix_long_p_mvs(const MotionEstState* c) noexcept;
