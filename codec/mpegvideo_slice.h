#pragma once
// What one slice thread of an MPEG-family video codec owns: the macroblock it is
// working on, its coefficient blocks and scratch buffers, its bit reader and the
// slices it has been handed. A slice context is never copied; it sees the shared
// sequence and picture state through a read-only pointer. The per-macroblock arrays
// and picture planes that the thread fills for its own macroblocks are reached
// through the pointers the shared state holds (constness does not pass through a
// pointer), which is how threads write disjoint rows of one picture.
#include <cstdint>
#include <type_traits>

#include "codec/bitreader.h"

struct MpegVideoState;
struct MpegSliceEncoder;  // the encoder's per-thread state (bit writer, motion search,
                          // bit counts, error sums); defined by the encoder

struct MpegSliceContext {
    MpegSliceContext() = default;
    MpegSliceContext(const MpegSliceContext&) = delete;
    MpegSliceContext& operator=(const MpegSliceContext&) = delete;

    const MpegVideoState* s;  // shared sequence and picture state
    int thread_index;         // 0 is the main thread's context
    MpegSliceEncoder* enc;    // null in the decoder

    // ---- current macroblock
    int mb_x, mb_y;
    int qscale, chroma_qscale;
    int y_dc_scale, c_dc_scale;
    int16_t (*block)[64];     // the 12 blocks in use
    int last_coef_pos[12];    // -1: block empty
    int pred_dirs;            // PRED_* bits
    int vector_layout;        // MV_LAYOUT_*
    int mb_vectors[2][4][2];  // per direction, up to four vectors of x, y
    int motion_vertical_field_select[2][2];
    int is_intra_mb;
    int mb_was_skipped;
    int dct_type;
    int dc_pred[3];           // DC predictors of Y, Cb, Cr
    int mv_pred[2][2][2];     // vector predictors per direction and field
    int mb_skip_run;
    uint8_t* dest[3];         // destination of the current macroblock

    // ---- buffers, sized for the picture width at init
    int16_t (*blocks)[12][64];  // two sets
    uint8_t* edge_emu_buffer;   // (width + 64) * 2 * 21 * 2 bytes
    uint8_t* scratchpad;        // (width + 64) * 4 * 16 * 2 bytes

    // ---- rows of macroblocks this thread codes
    int start_mb_y, end_mb_y;

    // ---- slice decoding
    BitReader gb;
    int resync_mb_x, resync_mb_y;  // first macroblock of the slice being decoded
    int job_end_mb;  // row * mb_cols + column of the next job's first macroblock: this job
                     // decodes and marks nothing from there on (INT_MAX: no next job)
};
static_assert(std::is_trivially_default_constructible_v<MpegSliceContext> &&
              std::is_trivially_destructible_v<MpegSliceContext> &&
              !std::is_copy_constructible_v<MpegSliceContext>);

// Readies a zeroed context for pictures `width` luma samples wide: allocates its
// blocks and buffers and points it at the shared state s (which may still be
// unset: nothing here needs a decoder). 0, or ERR_NO_MEMORY with nothing left
// allocated. The row range covers no rows until the owner sets it.
int tq_slice_context_init(MpegSliceContext* sc, const MpegVideoState* s, int width);
// Frees the buffers and zeroes the context; safe on a zeroed or freed one.
void tq_slice_context_free(MpegSliceContext* sc);

// The first macroblock row of thread i of `threads` over `mb_rows` rows; thread i
// codes [tq_slice_first_row(i), tq_slice_first_row(i + 1)).
inline int tq_slice_first_row(int i, int threads, int mb_rows) {
    return (i * mb_rows + threads / 2) / threads;
}

// Reconstructs the current macroblock into the current picture.
void MPV_decode_mb(MpegSliceContext* sc, int16_t block[12][64]);
// Sets the destinations of the current macroblock's row, one macroblock left of
// mb_x (the caller advances them before each macroblock).
void tq_init_block_index(MpegSliceContext* sc);
