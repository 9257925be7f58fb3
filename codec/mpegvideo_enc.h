#pragma once
// The MPEG-1/2 video encoder core: the checks at open, the input queue and the
// choice of picture types, the picture pass (motion estimation, quantiser, f_code,
// headers), the macroblock loop with its mode decisions, and the buffer follow-up
// (re-encoding a picture too large for the VBV, stuffing, the vbv_delay patch).
//
// The state is split the way the decoder's is:
// - MpegEncoderState, the codec's private state: the shared MpegVideoState (first,
//   so that the common code and the comparison functions see it), what lasts the
//   sequence (settings, the writer's, quantiser's, motion search's and rate
//   control's records, the per-macroblock analysis arrays) and what lasts a picture
//   (type, f_code, quantiser, lambda, the source picture). The picture decisions run
//   on the calling thread only.
// - MpegSliceEncoder, one per slice thread, never copied: that thread's bit writer
//   on its own part of the output buffer, its motion-search state, its quantiser
//   record, its error sums. The picture pass merges them after the jobs.
#include <cstdint>
#include <type_traits>

#include "codec/motion_est.h"
#include "codec/mpeg12enc.h"
#include "codec/mpegvideo.h"
#include "codec/mpegvideo_quant.h"
#include "codec/mpegvideo_slice.h"
#include "codec/ratecontrol.h"
#include "codec/sonvid.h"

// Room kept free in a thread's output for the macroblock being coded.
inline constexpr int MB_RESERVE_BYTES = 3000;
// Pictures the input queue holds.
inline constexpr int ENC_QUEUE_SIZE = 32;
// Lambda 118 is quantiser 1; lambda2 = lambda^2 >> LAMBDA_SHIFT.
inline constexpr int LAMBDA_PER_QP = 118;
inline constexpr int LAMBDA_SHIFT = 7;
// The tallest picture the writer's slice start codes can address (174 rows).
inline constexpr int ENC_MAX_HEIGHT = 2800;

struct MpegEncoderState;

struct MpegSliceEncoder {
    MpegEncoderState* e;  // the owner (picture state, read-only during the jobs)
    MpegSliceContext* sc; // the thread's slice context (current macroblock, blocks)
    Mpeg12SliceWriter w;  // the thread's writer, on its part of the output buffer
    uint8_t* out;         // that part
    int64_t out_size;
    MotionEstState me;
    MpegQuantThread qt;
    // Two trial writers for the mode decisions; the winner's bits are copied.
    uint8_t* trial_buf[2];
    int64_t slice_start_bits;  // where the current slice began (packet size)
    uint64_t error_sum[3];     // squared errors of this thread's macroblocks (psnr)
    int field_dct_mbs, field_pred_mbs;  // macroblocks coded with field DCT, field vectors
    int result;                // of the thread's last job
};
static_assert(std::is_trivially_default_constructible_v<MpegSliceEncoder> &&
              std::is_trivially_destructible_v<MpegSliceEncoder>);

struct MpegEncoderState {
    MpegVideoState s;  // first: the flush code and the comparisons see the state as this

    // ---- settings fixed at open
    int mpeg2;
    int gop_size;
    int intra_only;
    int max_b_frames;
    int fixed_qscale;    // qscale flag: every picture's lambda is its quality
    int adaptive_quant;  // masking or qprd, without a fixed quantiser
    int mbd;
    int qprd, skiprd;
    int lelim, celim;
    int psnr;
    int gray;
    int qmin, qmax;           // quantisers
    int lmin, lmax;           // lambdas, for the buffer follow-up
    int packet_size;          // ps: bytes per slice, 0 for slices by row
    int error_rate;           // simulated transmission errors, 0..100
    int me_method, preme;
    int sc_threshold;
    int skip_threshold, skip_factor, skip_exp;
    MeCmpFunc skip_cmp[5];
    int buffer_model;         // rate control keeps a VBV model (bufsize and maxrate)
    int cbr_vbv_delay;        // constant rate: the vbv_delay field is patched
    int intra_dc_precision;
    int non_linear_q;

    // ---- the stages' records
    Mpeg12EncContext wr;
    Mpeg12PictureSettings pic;
    MpegQuantiser quant;
    MotionEstSettings me_set;
    MotionEstPicture me_pic;
    RateControlState rc;
    MpegSliceEncoder slice_enc[MAX_SLICE_THREADS];
    int threads;

    // ---- per-macroblock analysis of the picture being coded (mb_row_stride layout)
    uint16_t* mb_type;   // CANDIDATE_* bits
    uint16_t* mb_var;
    uint16_t* mc_mb_var;
    uint8_t* mb_mean;
    int* lambda_table;
    // Vector tables, each pointing one row and one column into its allocation: this P
    // picture's, the previous P picture's (the temporal predictors) and the pre-pass's.
    int16_t (*p_mv_table)[2];
    int16_t (*p_mv_prev)[2];
    int16_t (*pre_mv_table)[2];
    int16_t (*mv_alloc[3])[2];
    int have_prev_mvs;   // p_mv_prev holds a coded P picture's vectors

    // ---- queues and counters
    MpegPicture* input_queue[ENC_QUEUE_SIZE];  // newest at max_b_frames
    MpegPicture* source;   // the picture being coded (its planes are the source samples)
    int pictures_since_gop_start;
    int input_picture_number;
    int coded_picture_number;
    int64_t last_user_pts;
    int have_user_pts;
    // The sequence end code closes the stream once, after its last picture; a drain call
    // that gives the end code alone shows the caller this record.
    int end_code_written;
    AVFrame end_code_frame;

    // ---- the picture being coded
    int pict_type;
    int f_code, b_code;
    int qscale;
    int lambda, lambda2;
    int last_lambda_by_type[5];
    int forced_lambda;
    int64_t var_sum, mc_var_sum, scene_change_score;
    int64_t header_bits;
    int64_t total_bits;  // of the stream so far
    char stats_line[RC_STATS_LINE_SIZE];

    // ---- B-pictures
    int b_strategy, b_sensitivity, brd_scale;
    int closed_gop, strict_gop;
    // The next picture to code, then the B-pictures before it in display order.
    MpegPicture* reorder_queue[ENC_QUEUE_SIZE];
    // b_strategy 1: 1 + the intra-looking macroblocks of each input against the
    // one before it, 0 while not scored; kept in step with input_queue.
    int b_frame_score[ENC_QUEUE_SIZE];
    // A B-picture's reconstruction, kept for the caller until the next call.
    MpegPicture* shown_b;
    int next_ref_has_mvs;  // p_mv_prev holds the vectors of the future reference
    int b_pictures_coded;  // last_lambda_by_type[B] is a coded picture's
    int16_t (*b_forw_mv_table)[2];
    int16_t (*b_back_mv_table)[2];
    int16_t (*b_bidir_forw_mv_table)[2];
    int16_t (*b_bidir_back_mv_table)[2];
    int16_t (*b_mv_alloc[4])[2];

    // ---- interlaced coding
    int ildct, ilme, alternate_scan;
    MeCmpFunc ildct_cmp[5];
    int ildct_cmp_type;
    // Field vectors: [field][reference field] of P-pictures, [direction][field][reference
    // field] of B-pictures, and the reference field each macroblock's field chose.
    int16_t (*p_field_mv_table[2][2])[2];
    uint8_t* p_field_select_table[2];
    int16_t (*b_field_mv_table[2][2][2])[2];
    uint8_t* b_field_select_table[2][2];
    int16_t (*field_mv_alloc[12])[2];
    uint8_t* field_select_alloc[6];
    // Of the last picture coded: macroblocks with field DCT, with field prediction.
    int field_dct_mbs, field_pred_mbs;
};
static_assert(std::is_trivially_default_constructible_v<MpegEncoderState> &&
              std::is_trivially_destructible_v<MpegEncoderState>);

extern constinit Sonvid mpeg1video_encoder;
extern constinit Sonvid mpeg2video_encoder;

// The encoder operations. MPV_encode_init: 0, or -1 after a message (nothing stays
// allocated). MPV_encode_picture: bytes written (0 while nothing is ready or when a
// picture was skipped), or -1 after a message (invalid time stamp, rate control
// failure, output too small, stuffing too large); the queue up to then is kept. The last
// call of a drain may give the 4-byte sequence end code alone: last_coded_picture then
// holds its time stamp and quality but no planes.
int MPV_encode_init(SonvidContext* avctx) noexcept;
int MPV_encode_picture(SonvidContext* avctx, uint8_t* buf, int buf_size, void* data) noexcept;
int MPV_encode_end(SonvidContext* avctx) noexcept;

// ---- shared between the encoder's files

// The quantiser of a lambda: (lambda * 139 + 8192) >> 14 within [qmin, qmax].
int tq_enc_qscale_from_lambda(const MpegEncoderState* e, int lambda);
// Sets e->qscale and e->lambda2 from e->lambda.
void tq_enc_update_qscale(MpegEncoderState* e);

// The macroblock loop of one thread over its rows (a slice-thread job): 0, or -1
// after "encoded frame too large\n".
int tq_enc_encode_rows(MpegSliceEncoder* se);
// The next picture to code (e->source, e->pict_type) from the input queue, with the
// B-pictures before it in display order reordered behind it: 1 when there is one,
// 0 when there is none yet (or the input was skipped), -1 after a message.
int tq_enc_select_picture(MpegEncoderState* e);
// Moves the input queue down by one and puts `in` (may be null) at its end.
void tq_enc_push_input(MpegEncoderState* e, MpegPicture* in);
// Motion estimation of a B-picture over the threads' rows, the f_code and b_code,
// and the vectors too long for them truncated. 0 or -1 after a message.
int tq_enc_estimate_b_motion(MpegEncoderState* e);
// Interlaced coding: the field vector tables, allocated at open with ilme and freed at
// close, and the field search's tables in a picture's motion-search view.
bool tq_enc_alloc_field_tables(MpegEncoderState* e);
void tq_enc_free_field_tables(MpegEncoderState* e);
void tq_enc_field_tables_to_view(const MpegEncoderState* e, MotionEstPicture* mp);
// After a P- or B-picture's search: f_code (and b_code) widened to the field vectors
// that motion estimation kept as candidates, then the field vectors too long for them
// truncated (B) or their macroblocks' field candidates dropped (P).
void tq_enc_field_fcodes(MpegEncoderState* e);
// 1 when the macroblock at src (luma, line stride ls) is better transformed by
// fields: by its own vertical activity (pred null, intra) or its difference from pred.
int tq_enc_field_dct(const MpegEncoderState* e, const uint8_t* src, const uint8_t* pred, int ls);
// The B-picture vector tables: allocated at open, freed at close.
bool tq_enc_alloc_b_tables(MpegEncoderState* e);
void tq_enc_free_b_tables(MpegEncoderState* e);
// Gives a pool picture back.
void tq_enc_release_picture(MpegEncoderState* e, MpegPicture* p);
// Runs job once per slice thread, each on its own MpegSliceEncoder: the first
// negative result, or 0.
int tq_enc_run_threads(MpegEncoderState* e, SonvidJob job);
// How much an input differs from the last reference, for frame skipping.
double tq_enc_skip_score(const MpegEncoderState* e, const MpegPicture* in,
                         const MpegPicture* ref);
// b_strategy 2: the B-picture count whose trial encode of shrunk copies of the
// queued inputs costs least. -1 after a message.
int tq_enc_b_count_by_trial(MpegEncoderState* e);

// Puts the comparisons that code the difference block with the encoder's quantiser
// (psnr, bit and rd, 16 and 8 wide) into the encoder's DSP table. Their context is
// the encoder's MpegVideoState; they score at the picture's quantiser (e->qscale,
// within qmin..31) with the non-intra matrix and code lengths, and a block that
// quantises to nothing costs no bits (the coded block pattern leaves it out).
void tq_enc_install_coding_cmp(DspTable* dsp) noexcept;

// Source statistics of the thread's rows of an I-picture: variance and mean per
// macroblock, summed into the thread's motion-search context.
void tq_enc_intra_variance_rows(MpegSliceEncoder* se);
