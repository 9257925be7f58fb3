#pragma once
// State shared by the MPEG-family video codecs: the per-instance record of what
// lasts a sequence or a picture, the picture pool with its reference rules, the
// per-macroblock arrays, scan orders and dequantisers. Slice-level work
// (macroblock reconstruction) is declared in codec/mpegvideo_slice.h.
#include <cstdint>
#include <type_traits>

#include "codec/dsputil.h"
#include "codec/parser.h"
#include "codec/scantable.h"
#include "codec/sonvid.h"

inline constexpr int PICTURE_POOL_SIZE = 32;
inline constexpr int MAX_SLICE_THREADS = 8;

// picture_structure
inline constexpr int PICT_TOP_FIELD = 1;
inline constexpr int PICT_BOTTOM_FIELD = 2;
inline constexpr int PICT_FRAME = 3;

// Macroblock type flags as stored in a picture's mb_type array.
inline constexpr uint32_t MB_FLAG_INTRA = 0x1;
inline constexpr uint32_t MB_FLAG_16x16 = 0x8;
inline constexpr uint32_t MB_FLAG_16x8 = 0x10;
inline constexpr uint32_t MB_FLAG_INTERLACED = 0x80;
inline constexpr uint32_t MB_FLAG_SKIP = 0x800;
inline constexpr uint32_t MB_FLAG_FORWARD = 0x3000;
inline constexpr uint32_t MB_FLAG_BACKWARD = 0xC000;
inline constexpr uint32_t MB_FLAG_BOTH = 0xF000;
inline constexpr uint32_t MB_FLAG_QUANT = 0x10000;
inline constexpr uint32_t MB_FLAG_CBP = 0x20000;
inline constexpr uint32_t MB_FLAG_NO_MC = 0x20000000;

// vector_layout
inline constexpr int MV_LAYOUT_16X16 = 0;
inline constexpr int MV_LAYOUT_8X8 = 1;
inline constexpr int MV_LAYOUT_16X8 = 2;
inline constexpr int MV_LAYOUT_FIELD = 3;
inline constexpr int MV_LAYOUT_DMV = 4;

// pred_dirs bits
inline constexpr int PRED_FORWARD = 1;
inline constexpr int PRED_BACKWARD = 2;
inline constexpr int PRED_DIRECT = 4;

// Error-concealment status bits of one macroblock.
inline constexpr uint8_t ER_AC_ERROR = 0x02;
inline constexpr uint8_t ER_DC_ERROR = 0x04;
inline constexpr uint8_t ER_MV_ERROR = 0x08;
inline constexpr uint8_t ER_AC_END = 0x10;
inline constexpr uint8_t ER_DC_END = 0x20;
inline constexpr uint8_t ER_MV_END = 0x40;
inline constexpr uint8_t ER_ALL_ERRORS = ER_AC_ERROR | ER_DC_ERROR | ER_MV_ERROR;
inline constexpr uint8_t ER_ALL_ENDS = ER_AC_END | ER_DC_END | ER_MV_END;

// A picture of the pool: an AVFrame plus the allocations behind its arrays.
struct MpegPicture : AVFrame {
    uint32_t* mb_type_base;   // allocation behind mb_type (one row and column in)
    int16_t (*motion_val_base[2])[2];
};

struct MpegSliceContext;
struct MpegEncoderState;  // the encoder's own state; defined by the encoder
using DequantiseFn = void (*)(const MpegSliceContext* sc, int16_t* block, int n,
                              int qscale) noexcept;

// The state of one MPEG-family codec instance that lasts a sequence or a picture.
// What a slice thread works on (the current macroblock, its blocks and buffers, its
// bit reader) is in that thread's MpegSliceContext, which points back here.
struct MpegVideoState {
    MpegVideoState() = default;
    MpegVideoState(const MpegVideoState&) = delete;
    MpegVideoState& operator=(const MpegVideoState&) = delete;

    // ---- owner and settings
    SonvidContext* avctx;
    int width, height;
    int codec_id;
    int is_encoder;
    int flags, flags2;

    // ---- geometry
    int mb_cols, mb_rows;
    int mb_row_stride;
    int blk_row_stride;
    int b4_stride;
    int mb_count;
    int readable_width, readable_height;
    int chroma_x_shift, chroma_y_shift;
    int linesize, uvlinesize;
    const uint8_t* y_dc_scale_table;
    const uint8_t* c_dc_scale_table;

    // ---- picture parameters
    int pict_type;
    int picture_structure;
    int is_first_field;
    int intra_dc_precision;
    int intra_dc_scale;  // DC scale of the picture's intra blocks, luma and chroma
    int q_scale_type;
    int alternate_scan;
    int progressive_sequence;
    int progressive_frame;
    int top_field_first;
    int repeat_first_field;
    int frame_pred_frame_dct;
    int concealment_motion_vectors;
    int intra_vlc_format;
    int chroma_420_type;
    int chroma_format;
    int low_delay;
    int discardable;
    int f_code_pairs[2][2];
    int full_pel[2];

    // ---- pictures
    MpegPicture pool[PICTURE_POOL_SIZE];
    MpegPicture current_picture, last_picture, next_ref_copy;
    MpegPicture* current_picture_ptr;
    MpegPicture* last_picture_entry;
    MpegPicture* next_ref_entry;
    int picture_number;
    int coded_index;
    uint8_t recent_pict_types[256];  // newest first
    int last_pict_type, last_non_b_pict_type;

    // ---- quantiser matrices, at permuted positions
    uint16_t intra_quantiser_matrix[64];
    uint16_t non_intra_quantiser_matrix[64];
    uint16_t chroma_intra_quantiser_matrix[64];
    uint16_t chroma_non_intra_quantiser_matrix[64];
    // Both non-intra matrices are all 16 (the default), so their products fold away.
    int non_intra_matrix_flat;

    ScanOrder intra_scan, inter_scan, intra_h_scan, intra_v_scan;

    DspTable dsp;
    DequantiseFn dequantise_mpeg1_intra, dequantise_mpeg1_inter;
    DequantiseFn dequantise_mpeg2_intra, dequantise_mpeg2_inter;
    DequantiseFn dequantise_intra_fn, dequantise_inter_fn;

    // ---- per-macroblock arrays
    int* mb_pos_table;          // mb_count + 1
    uint8_t* error_status_table;
    uint8_t* mb_skip_table;     // skip ages, mb_count + 2
    uint8_t* mbintra_table;
    int16_t* dc_val_base;
    int16_t (*er_mv)[2];        // forward vector of each macroblock, for concealment
    int error_count;
    int dc_only_idct;  // the IDCT in use is the simple one: DC-only blocks take a short cut
    int hurry_up;
    int error_recognition;

    // ---- slice threads: one context each, index 0 the main thread's
    MpegSliceContext* slices[MAX_SLICE_THREADS];
    int slice_context_count;
    int context_initialized;

    MpegEncoderState* enc;  // null in the decoder

    FrameJoin parse_context;  // truncated-input assembly
};
static_assert(std::is_trivially_default_constructible_v<MpegVideoState> &&
              std::is_trivially_destructible_v<MpegVideoState> &&
              !std::is_copy_constructible_v<MpegVideoState>);

void MPV_common_defaults(MpegVideoState* s);
void MPV_decode_defaults(MpegVideoState* s);
int MPV_common_init(MpegVideoState* s);
void MPV_common_end(MpegVideoState* s);
int MPV_frame_start(MpegVideoState* s, SonvidContext* avctx);
void MPV_frame_end(MpegVideoState* s);

int tq_find_unused_picture(MpegVideoState* s, int shared);
int alloc_picture(MpegVideoState* s, MpegPicture* pic, int shared);
void copy_picture(MpegPicture* dst, const MpegPicture* src);
void tq_emulated_edge_mc(uint8_t* buf, const uint8_t* src, int linesize, int block_w, int block_h,
                         int src_x, int src_y, int w, int h);
void tq_draw_horiz_band(const MpegVideoState* s, int y, int h);
void tq_mpeg_flush(SonvidContext* avctx) noexcept;
const uint8_t* tq_find_start_code(const uint8_t* p, const uint8_t* end, uint32_t* state);

// Error concealment over the current picture.
void tq_er_frame_start(MpegVideoState* s);
// Slice threads report the macroblocks of their own slices: the status table is written
// through the state's pointer, the state itself stays as it is.
void tq_er_add_slice(const MpegVideoState* s, int startx, int starty, int endx, int endy,
                     int status);
void tq_er_frame_end(MpegVideoState* s);

// The simple IDCT of a block whose only coefficient is the DC c (every sample the
// same), stored with clamping to 0..255. The added form and the blocks that also hold
// the mismatch bit are DSP table entries (idct_dc_add, idct_dc63_put, idct_dc63_add).
void tq_idct_dc_put(uint8_t* dst, int line_size, int c);

// Releases a pool picture's planes through the codec context.
void tq_release_picture(MpegVideoState* s, MpegPicture* pic);
