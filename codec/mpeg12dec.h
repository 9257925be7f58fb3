#pragma once
// MPEG-1/2 video decoder (ISO/IEC 11172-2 and 13818-2 elementary streams).
#include <cstdint>

#include "codec/mpegvideo.h"
#include "codec/mpegvideo_slice.h"
#include "codec/sonvid.h"

extern constinit Sonvid mpeg1video_decoder;
extern constinit Sonvid mpeg2video_decoder;
extern constinit Sonvid mpegvideo_decoder;

// Slice start codes give vertical positions 0..174: no picture has more rows of slices.
inline constexpr int MAX_SLICE_JOBS = 175;

// The slices of one row (and of the rows after it in which no slice starts): from the
// first slice's start code on, up to the next job's first macroblock.
struct MpegSliceJob {
    const uint8_t* start;  // just past the first slice's start code
    int first_row;         // its vertical position
    int end_row;           // slices from this row on belong to the next job
    int end_mb;            // row * mb_cols + column of the next job's first macroblock
};

// Private state of the decoder: the shared MPEG video state plus what only the
// decoder's header parsing needs.
struct MpegDecoderState {
    MpegVideoState s;  // first: the flush and common code see the private state as this
    int context_ready;
    int init_width, init_height, init_aspect_index;
    int init_coded_width, init_coded_height;
    int init_chroma_format;
    int init_low_delay;      // the sequence in force shows its references at once
    int slice_count;
    int display_horizontal_size, display_vertical_size;
    int frame_rate_extension_n, frame_rate_extension_d;
    int16_t pan_scan[3][2];
    int awaiting_first_slice;

    // From the sequence header and its extensions (applied at the next picture).
    int seq_width, seq_height;
    int aspect_index;
    int frame_rate_index;
    int seq_bit_rate;
    int seq_bit_rate_base, seq_vbv_base;  // the sequence header's own values
    int have_sequence;
    int closed_gop;          // the last GOP header said its B pictures need no earlier GOP
    int picture_header_ok;   // the last picture header was accepted
    int picture_in_progress; // slices of the current picture (or field) were decoded
    int rejected_sequence_reported;  // a refused sequence header was logged once
    // Matrices in natural order, kept across re-initialisation.
    uint16_t intra_matrix[64], inter_matrix[64], chroma_intra_matrix[64],
        chroma_inter_matrix[64];

    // Slice threads: one job per row in which a slice starts. Thread k takes the jobs of
    // band k first, then those left in the other bands; each runs on its own slice context.
    MpegSliceJob jobs[MAX_SLICE_JOBS];
    int job_bands;
    int band_next[MAX_SLICE_THREADS];  // next job not yet taken; atomic while jobs run
    int band_end[MAX_SLICE_THREADS];
    void* worker_args[MAX_SLICE_THREADS];
    const uint8_t* job_buf_end;
    // The slices of a reference picture may still run when the decode call that handed
    // them out has returned (it showed an earlier picture): the next call, flush or close
    // waits for them and ends that picture's concealment first.
    int jobs_pending;
    // Those slices' bytes: the caller's buffer is only the decoder's during the call.
    uint8_t* job_bytes;
    unsigned int job_bytes_size;
};

// ---- shared between the decoder files
// Decodes, on the slice context sc, one slice whose start code (vertical position v)
// ends at buf. Returns 0 when the slice ended properly, negative on damage. *resume is
// where the search for the next start code may continue.
int tq_mpeg12_decode_slice(MpegSliceContext* sc, int v, const uint8_t* buf, const uint8_t* end,
                           const uint8_t** resume);
// The column of the first macroblock of the slice whose start code ends at buf, or
// ERR_INVALID_DATA when its header is damaged.
int tq_mpeg12_slice_start_column(const uint8_t* buf, const uint8_t* end);
// DC predictors and motion vector predictors reset.
void tq_mpeg1_clean_buffers(MpegSliceContext* sc);
// Rows of macroblocks in the current picture (half the frame's for a field).
int tq_mpeg12_picture_rows(const MpegVideoState* s);
