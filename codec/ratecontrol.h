#pragma once
// Rate control of the MPEG video encoder. Before each picture it chooses the
// picture's lambda (quantiser x 118) so that the stream meets its bit rate within
// the tolerance and, with a rate-control buffer, keeps the video buffer verifier
// from underflowing or overflowing; with adaptive quantisation it also spreads the
// lambda over the macroblocks. One pass predicts each picture's size from the
// pictures before it; a second pass reads the first pass's statistics lines, fits a
// quantiser curve to the whole sequence and follows it. The shape of the allocation
// is the user's rate-control equation (`rc_eq`, "tex^qComp" by default).
//
// The encoder core owns one RateControlState inside its private state, which is
// zeroed memory: nothing here has a constructor or a destructor. Call order:
//   tq_rate_control_init                     at open
//   per picture: tq_rate_estimate_qscale     (a dry run first, if wanted)
//                ... code the picture ...
//                tq_vbv_update               after every coded picture, with or without
//                                            a buffer: it also hands the picture's size
//                                            to the size predictor
//                tq_write_pass1_stats        in a first pass
//   tq_rate_control_uninit                   at close (also after a failed init)
// All of it runs on the encoder's calling thread.
#include <cstddef>
#include <cstdint>

#include "util/rational.h"

struct SonvidContext;
struct RcOverride;
struct TqExpr;

inline constexpr int RC_LAMBDA_PER_QP = 118;      // lambda of quantiser 1
inline constexpr int RC_LAMBDA_MAX = 32767;       // largest lambda rate control plans
inline constexpr int RC_STATS_LINE_SIZE = 256;    // the statistics line's buffer, with its NUL
inline constexpr int RC_MAX_FCODE = 7;            // largest f_code or b_code a record may hold
// Most second-pass records (log lines plus the B-picture look-ahead) a log may ask for.
inline constexpr int RC_MAX_PASS2_RECORDS = 31580640;
// The shortest line the second pass accepts: every label, one digit per value and
// the ';', with no white space ("in:0out:0type:1q:0itex:0...hbits:0;"). A log of n
// bytes therefore holds at most n / RC_MIN_STATS_LINE_BYTES records.
inline constexpr int RC_MIN_STATS_LINE_BYTES = 94;

// One picture as rate control models it: measured (first-pass log) or predicted
// (one pass). Quantisers are in lambda units.
struct RcFrameStats {
    int pict_type;    // 1 I, 2 P, 3 B
    float qscale;
    int mv_bits;
    int i_tex_bits;
    int p_tex_bits;
    int misc_bits;
    int header_bits;
    int64_t expected_bits;    // second pass: bits planned for the pictures before this one
    int new_pict_type;
    float new_qscale;    // second pass: the planned quantiser
    int mc_mb_var_sum;
    int mb_var_sum;
    int i_count;
    int skip_count;
    int f_code;
    int b_code;
};

// Size model of one picture type: bits ~ coeff / count * sqrt(variance) / quantiser.
struct RcPredictor {
    double coeff;
    double count;
    double decay;
};

// What the encoder tells rate control at open, besides its codec context's settings.
struct RcSetup {
    int mb_cols;
    int mb_rows;
    int mb_count;    // macroblocks per picture
    int gop_size;    // after the open-time adjustments (12 for intra-only streams)
    int intra_only;
    int max_b_frames;      // bf
    AVRatio frame_rate;    // pictures per second, for example 30000/1001
};

// One picture about to be coded, filled by the encoder core before each estimate.
// The per-macroblock arrays are indexed mb_y * (mb_cols + 1) + mb_x and are needed
// only with adaptive quantisation, which writes lambda_table.
struct RcPicture {
    int pict_type;
    int display_number;       // from 0 in display order; indexes the second-pass records
    int coded_number;         // from 0 in coded order
    int64_t mb_var_sum;       // spatial variance summed over the macroblocks
    int64_t mc_mb_var_sum;    // motion-compensated variance summed likewise
    int f_code;
    int b_code;
    int64_t total_bits;    // bits of the stream before this picture
    const uint16_t* mb_var;
    const uint16_t* mc_mb_var;
    const uint8_t* mb_mean;
    const uint16_t* mb_type;    // candidate macroblock types (bit 0x1: intra)
    int* lambda_table;
};

// What a coded picture came to, for its statistics line.
struct RcCodedPicture {
    int quality;    // the lambda it was coded with
    int header_bits;
    int mv_bits;
    int misc_bits;
    int i_tex_bits;
    int p_tex_bits;
    int i_count;
    int skip_count;
};

struct RateControlState {
    // Settings, copied from the codec context at open.
    void* log_ctx;    // the codec context, for messages
    int flags;
    int debug;
    int bit_rate;
    int rate_tolerance;
    double fps;
    float qcomp, qblur;
    int qmin, qmax, qdiff;    // qmin and qmax are quantisers, not lambdas
    float b_qfactor, b_qoffset, i_qfactor, i_qoffset;
    float rc_buf_aggressivity, rc_init_cplx, qsquish, rc_qmod_amp;
    int rc_qmod_freq;
    int maxrate, minrate, bufsize, rc_init_occupancy;
    int rc_strategy;
    int lmin, lmax, mblmin, mblmax;
    float lumi_mask, dark_mask, tcplx_mask, scplx_mask, p_mask, border_mask;
    int adaptive_quant;
    int mb_cols, mb_rows, mb_count, gop_size, intra_only, max_b_frames;
    char* rc_eq;    // the equation's text, for messages
    TqExpr* rc_eq_eval;
    RcOverride* overrides;    // a copy of the user's list
    int override_count;

    // Second pass: the records of the first pass (log lines plus max_b_frames more).
    int num_entries;
    RcFrameStats* entry;

    // The model.
    double buffer_index;    // VBV fullness in bits
    RcPredictor pred[5];    // by picture type
    double short_term_qsum, short_term_qcount;
    double pass1_rc_eq_output_sum, pass1_wanted_bits;
    double last_qscale;
    double last_qscale_for[5];
    int last_non_b_pict_type;
    int last_pict_type;
    int64_t last_mc_mb_var_sum, last_mb_var_sum;
    int64_t i_cplx_sum[5], p_cplx_sum[5], mv_bits_sum[5], qscale_sum[5], frame_count[5];
    // The size of the last estimated picture, learnt in tq_vbv_update.
    int awaiting_size;
    int64_t last_frame_bits;

    double* aq_cplx;    // adaptive quantisation scratch, mb_count each
    double* aq_bits;
};

// Copies the settings, parses rc_eq and sets up the model; in a second pass (flag
// pass2) reads ctx->stats_in and fits the quantiser curve. rc must be zeroed (or
// uninitialised by tq_rate_control_uninit). 0, or -1 after a message: an equation
// that does not parse, lmin > lmax, qmin > qmax, mblmin > mblmax, qblur > 1 in one
// pass, a damaged or too short statistics text (the message names the line), a bit
// rate the curve cannot meet, or no memory. On failure nothing stays allocated.
int tq_rate_control_init(RateControlState* rc, const SonvidContext* ctx, const RcSetup& setup);

// The lambda for the picture (rounded to an integer unless adaptive quantisation,
// which also fills pic.lambda_table). A dry run leaves the size predictor and the
// last quantiser alone. -1 after a message: rc_eq gave a value that is not a finite
// number, a second-pass picture has no record or not the planned type, or the
// picture type is not I, P or B. The caller fails the picture.
float tq_rate_estimate_qscale(RateControlState* rc, const RcPicture& pic, int dry_run);

// Takes a coded picture's bits out of the VBV model and adds one picture period of
// refill; returns the zero bytes to append so that the model does not overflow
// (always 0 without a buffer). A buffer that runs dry logs "rc buffer underflow".
int tq_vbv_update(RateControlState* rc, int frame_bits);

// Writes the picture's statistics line ("in:%d out:%d type:%d ... hbits:%d;\n") into
// out, which holds size bytes (RC_STATS_LINE_SIZE is enough for any line). 0, or
// ERR_INVALID_DATA with a message and out emptied when the line would not fit.
int tq_write_pass1_stats(RateControlState* rc, const RcPicture& pic, const RcCodedPicture& coded,
                         char* out, size_t size);

// Second pass: the f_code and b_code the first pass used for a picture, and the type
// it planned for it. ERR_INVALID_DATA (and type 0) when the picture has no record.
int tq_get_2pass_fcode(const RateControlState* rc, int display_number, int* f_code, int* b_code);
int tq_rate_pass2_picture_type(const RateControlState* rc, int display_number);

// Frees the parsed equation, the records and the scratch tables. Safe on a zeroed
// state and twice.
void tq_rate_control_uninit(RateControlState* rc);
