#pragma once
// The codec library's frame: codec registration records, the per-instance codec
// context, the picture record, codec identities, the codec registry and the
// bitstream-filter registry.
#include <cstdint>
#include <type_traits>

#include "codec/version.h"
#include "util/log.h"
#include "util/rational.h"

struct SonvidContext;
struct AVFrame;
struct AVParserState;

// Largest decoded audio frame in bytes: one second of 48 kHz stereo 16-bit.
inline constexpr int SONVID_MAX_AUDIO_FRAME_SIZE = 192000;
// Smallest output buffer a video encoder is handed.
inline constexpr int SONVID_MIN_BUFFER_SIZE = 16384;
// Zero bytes behind every coded buffer the codec library allocates, for bit readers.
inline constexpr int SONVID_INPUT_PADDING_SIZE = 8;

// ---- picture types (AVFrame::pict_type) ----------------------------------------------------
inline constexpr int PICT_TYPE_I = 1, PICT_TYPE_P = 2, PICT_TYPE_B = 3, PICT_TYPE_S = 4,
                     PICT_TYPE_SI = 5, PICT_TYPE_SP = 6;

// ---- picture buffer types (AVFrame::type) and usage hints (AVFrame::buffer_usage) ------------
inline constexpr int BUFFER_TYPE_INTERNAL = 1;    // planes from the default pool
inline constexpr int BUFFER_TYPE_SHARED = 4;      // the caller's planes, referenced
inline constexpr int BUFFER_TYPE_COPY = 8;        // a working copy that owns nothing
inline constexpr int BUFFER_HINT_READABLE = 2;    // the content must stay readable

// Width of the border around every pool picture plane (unless emu_edge is set).
inline constexpr int SONVID_EDGE_WIDTH = 16;
// Entries of the default picture pool.
inline constexpr int SONVID_BUFFER_POOL_SIZE = 32;

// ---- media types ---------------------------------------------------------------------------
inline constexpr int CODEC_TYPE_VIDEO = 0;
inline constexpr int CODEC_TYPE_AUDIO = 1;
inline constexpr int CODEC_TYPE_DATA = 2;
inline constexpr int CODEC_TYPE_SUBTITLE = 3;

// ---- codec identities ----------------------------------------------------------------------
// Numbered in blocks; only the identities this program names are listed. Any other
// codec's identity is the `id` of its registration record.
enum CodecID : int {
    CODEC_ID_NONE = 0,

    CODEC_ID_MPEG1VIDEO = 1,
    CODEC_ID_MPEG2VIDEO = 2,
    CODEC_ID_MPEG4 = 13,
    CODEC_ID_RAWVIDEO = 14,
    CODEC_ID_SVQ1 = 23,
    CODEC_ID_H264 = 28,
    CODEC_ID_RPZA = 43,
    CODEC_ID_SMC = 50,
    CODEC_ID_MSZH = 54,
    CODEC_ID_ZLIB = 55,
    CODEC_ID_PGMYUV = 68,
    CODEC_ID_VC1 = 73,
    CODEC_ID_CAVS = 90,

    CODEC_ID_PCM_S16LE = 0x10000,
    CODEC_ID_PCM_S16BE = 0x10001,
    CODEC_ID_PCM_U16LE = 0x10002,
    CODEC_ID_PCM_U16BE = 0x10003,
    CODEC_ID_PCM_S8 = 0x10004,
    CODEC_ID_PCM_U8 = 0x10005,
    CODEC_ID_PCM_MULAW = 0x10006,
    CODEC_ID_PCM_ALAW = 0x10007,
    CODEC_ID_PCM_S32LE = 0x10008,
    CODEC_ID_PCM_S32BE = 0x10009,
    CODEC_ID_PCM_U32LE = 0x1000A,
    CODEC_ID_PCM_U32BE = 0x1000B,
    CODEC_ID_PCM_S24LE = 0x1000C,
    CODEC_ID_PCM_S24BE = 0x1000D,
    CODEC_ID_PCM_U24LE = 0x1000E,
    CODEC_ID_PCM_U24BE = 0x1000F,
    CODEC_ID_PCM_S24DAUD = 0x10010,
    CODEC_ID_PCM_F32BE = 0x10011,      // IEEE 754 floating point, decoders only
    CODEC_ID_PCM_F32LE = 0x10012,
    CODEC_ID_PCM_F64BE = 0x10013,
    CODEC_ID_PCM_F64LE = 0x10014,

    CODEC_ID_FIRST_ADPCM = 0x11000,    // start of the ADPCM block
    CODEC_ID_FIRST_REALAUDIO = 0x13000,
    CODEC_ID_FIRST_DPCM = 0x14000,

    CODEC_ID_MP2 = 0x15000,
    CODEC_ID_MP3 = 0x15001,
    CODEC_ID_AAC = 0x15002,
    CODEC_ID_AC3 = 0x15004,
    CODEC_ID_DTS = 0x15005,
    CODEC_ID_MP3ADU = 0x15010,
    CODEC_ID_MP3ON4 = 0x15011,
    CODEC_ID_MLP = 0x15020,

    CODEC_ID_DVD_SUBTITLE = 0x17000,
    CODEC_ID_DVB_SUBTITLE = 0x17001,

    CODEC_ID_MPEG2TS = 0x20000,    // pseudo-codec for raw transport streams
};

// ---- codec capabilities (Sonvid::capabilities) -----------------------------------------------
inline constexpr int CAP_DRAW_HORIZ_BAND = 0x01;     // hands finished slices to slice_ready
inline constexpr int CAP_DIRECT_BUFFERS = 0x02;      // takes its pictures from get_buffer
inline constexpr int CAP_PARSE_ONLY = 0x04;          // honours the context's parse_only
inline constexpr int CAP_TRUNCATED = 0x08;           // accepts input cut at arbitrary points
inline constexpr int CAP_DELAY = 0x20;               // has frames in flight: drain with empty input
inline constexpr int CAP_SMALL_LAST_FRAME = 0x40;    // accepts a short final audio frame

// ---- values of the `flags` setting ---------------------------------------------------------
inline constexpr int CODEC_FLAG_OBMC = 0x00000001;
inline constexpr int CODEC_FLAG_QSCALE = 0x00000002;
inline constexpr int CODEC_FLAG_MV4 = 0x00000004;
inline constexpr int CODEC_FLAG_AIV = 0x00000008;
inline constexpr int CODEC_FLAG_QPEL = 0x00000010;
inline constexpr int CODEC_FLAG_GMC = 0x00000020;
inline constexpr int CODEC_FLAG_MV0 = 0x00000040;
inline constexpr int CODEC_FLAG_PART = 0x00000080;
inline constexpr int CODEC_FLAG_INPUT_PRESERVED = 0x00000100;
inline constexpr int CODEC_FLAG_PASS1 = 0x00000200;
inline constexpr int CODEC_FLAG_PASS2 = 0x00000400;
inline constexpr int CODEC_FLAG_LOOP = 0x00000800;
inline constexpr int CODEC_FLAG_EXTERN_HUFF = 0x00001000;
inline constexpr int CODEC_FLAG_GRAY = 0x00002000;
inline constexpr int CODEC_FLAG_EMU_EDGE = 0x00004000;
inline constexpr int CODEC_FLAG_PSNR = 0x00008000;
inline constexpr int CODEC_FLAG_TRUNCATED = 0x00010000;
inline constexpr int CODEC_FLAG_NAQ = 0x00020000;
inline constexpr int CODEC_FLAG_ILDCT = 0x00040000;
inline constexpr int CODEC_FLAG_LOW_DELAY = 0x00080000;
inline constexpr int CODEC_FLAG_ALT = 0x00100000;
inline constexpr int CODEC_FLAG_TRELL = 0x00200000;
inline constexpr int CODEC_FLAG_GLOBAL_HEADER = 0x00400000;
inline constexpr int CODEC_FLAG_BITEXACT = 0x00800000;
inline constexpr int CODEC_FLAG_AIC = 0x01000000;
inline constexpr int CODEC_FLAG_UMV = 0x02000000;
inline constexpr int CODEC_FLAG_CBP = 0x04000000;
inline constexpr int CODEC_FLAG_QPRD = 0x08000000;
inline constexpr int CODEC_FLAG_SLICE = 0x10000000;
inline constexpr int CODEC_FLAG_ILME = 0x20000000;
inline constexpr int CODEC_FLAG_SCAN_OFFSET = 0x40000000;
inline constexpr int CODEC_FLAG_CGOP = INT32_MIN;    // bit 31

// ---- values of the `flags2` setting --------------------------------------------------------
inline constexpr int CODEC_FLAG2_FAST = 0x00000001;
inline constexpr int CODEC_FLAG2_SGOP = 0x00000002;
inline constexpr int CODEC_FLAG2_NOOUT = 0x00000004;
inline constexpr int CODEC_FLAG2_LOCAL_HEADER = 0x00000008;
inline constexpr int CODEC_FLAG2_BPYRAMID = 0x00000010;
inline constexpr int CODEC_FLAG2_WPRED = 0x00000020;
inline constexpr int CODEC_FLAG2_MIXED_REFS = 0x00000040;
inline constexpr int CODEC_FLAG2_DCT8X8 = 0x00000080;
inline constexpr int CODEC_FLAG2_FASTPSKIP = 0x00000100;
inline constexpr int CODEC_FLAG2_AUD = 0x00000200;
inline constexpr int CODEC_FLAG2_BRDO = 0x00000400;
inline constexpr int CODEC_FLAG2_IVLC = 0x00000800;
inline constexpr int CODEC_FLAG2_DROP_FRAME_TIMECODE = 0x00002000;
inline constexpr int CODEC_FLAG2_SKIPRD = 0x00004000;
inline constexpr int CODEC_FLAG2_NON_LINEAR_Q = 0x00010000;

// ---- values of other settings (the option table names them too) --------------------------
// me_method
inline constexpr int ME_ZERO = 1, ME_FULL = 2, ME_LOG = 3, ME_PHODS = 4, ME_EPZS = 5, ME_X1 = 6,
                     ME_HEX = 7, ME_UMH = 8, ME_ITER = 9;
// cmp, subcmp, mbcmp, ildctcmp, precmp, skipcmp: low 8 bits select, CMP_CHROMA adds chroma
inline constexpr int CMP_SAD = 0, CMP_SSE = 1, CMP_SATD = 2, CMP_DCT = 3, CMP_PSNR = 4,
                     CMP_BIT = 5, CMP_RD = 6, CMP_ZERO = 7, CMP_VSAD = 8, CMP_VSSE = 9,
                     CMP_NSSE = 10, CMP_W53 = 11, CMP_W97 = 12, CMP_DCTMAX = 13,
                     CMP_CHROMA = 256;
// strict_std_compliance
inline constexpr int STRICT_VERY = 2, STRICT_STRICT = 1, STRICT_NORMAL = 0,
                     STRICT_INOFFICIAL = -1, STRICT_EXPERIMENTAL = -2;
// er (error resilience)
inline constexpr int ER_CAREFUL = 1, ER_COMPLIANT = 2, ER_AGGRESSIVE = 3,
                     ER_VERY_AGGRESSIVE = 4;
// ec (error concealment)
inline constexpr int EC_GUESS_MVS = 1, EC_DEBLOCK = 2;
// mbd (macroblock decision)
inline constexpr int MBD_SIMPLE = 0, MBD_BITS = 1, MBD_RD = 2;
// debug
inline constexpr int DEBUG_PICT_INFO = 1, DEBUG_RC = 2, DEBUG_BITSTREAM = 4, DEBUG_MB_TYPE = 8,
                     DEBUG_QP = 16, DEBUG_MV = 32, DEBUG_DCT_COEFF = 64, DEBUG_SKIP = 128,
                     DEBUG_STARTCODE = 256, DEBUG_PTS = 512, DEBUG_ER = 1024,
                     DEBUG_MMCO = 2048, DEBUG_BUGS = 4096, DEBUG_VIS_QP = 8192,
                     DEBUG_VIS_MB_TYPE = 16384;
// bug
inline constexpr int BUG_AUTODETECT = 1;
// profile, level
inline constexpr int PROFILE_UNKNOWN = -99, LEVEL_UNKNOWN = -99;

// ---- operation slots -----------------------------------------------------------------------
using SonvidJob = int (*)(SonvidContext* ctx, void* arg) noexcept;
using SonvidSliceReadyFn = void (*)(SonvidContext* ctx, const AVFrame* src, int offset[4], int y,
                                    int type, int height) noexcept;
using SonvidSpareCallbackFn = void (*)(SonvidContext* ctx, void* data, int size,
                                       int count) noexcept;
using SonvidGetBufferFn = int (*)(SonvidContext* ctx, AVFrame* pic) noexcept;
using SonvidReleaseBufferFn = void (*)(SonvidContext* ctx, AVFrame* pic) noexcept;
using SonvidChooseFormatFn = int (*)(SonvidContext* ctx, const int* formats) noexcept;
using SonvidRunJobsFn = int (*)(SonvidContext* ctx, SonvidJob job, void** args, int* results,
                                int count) noexcept;

// ---- codec registration record -------------------------------------------------------------
// One static record per encoder or decoder, `constinit` because registration links `next`.
struct Sonvid {
    const char* name;    // as used by -vcodec/-acodec and listings
    int type;            // CODEC_TYPE_*
    CodecID id;
    int priv_size;       // bytes of zeroed private state allocated at open
    int (*init)(SonvidContext* ctx) noexcept;
    // Bytes written or negative; null for a decoder. Video input is an AVFrame, audio a
    // block of frame_size interleaved signed 16-bit samples per channel.
    int (*encode)(SonvidContext* ctx, uint8_t* buf, int buf_size, void* data) noexcept;
    int (*close)(SonvidContext* ctx) noexcept;
    // Bytes consumed or negative; null for an encoder. outdata_size is the output size
    // (audio) or the got-picture flag (video).
    int (*decode)(SonvidContext* ctx, void* outdata, int* outdata_size, const uint8_t* buf,
                  int buf_size) noexcept;
    int capabilities;    // CAP_*
    Sonvid* next;        // registry link
    void (*flush)(SonvidContext* ctx) noexcept;    // may be null
    const AVRatio* frame_rates;    // ended by 0/0, or null for any rate
    const int* pixel_formats;      // ended by -1, or null
};

// ---- picture -------------------------------------------------------------------------------
// Always created by sonvid_alloc_frame or reset by sonvid_get_frame_defaults. Begins with
// the same four plane pointers and strides as PicturePlanes.
struct AVFrame {
    uint8_t* data[4];
    int linesize[4];
    uint8_t* base[4];          // start of each plane's allocation (plane plus edge)
    int is_keyframe;
    int pict_type;             // 1 I, 2 P, 3 B, 4 S, 5 SI, 6 SP
    int64_t pts;               // in the context's time_base
    int coded_index;
    int display_index;
    int quality;               // quantizer * 118 (the lambda scale)
    int age;                   // pictures since this buffer last held a picture
    int reference;
    int8_t* mb_qscale;
    int mb_qscale_stride;
    uint8_t* mb_skip_flags;
    int16_t (*motion_val[2])[2];
    uint32_t* mb_type;
    uint8_t motion_subsample_log2;
    void* opaque;              // the user's
    uint64_t error[4];         // squared error sums of this picture per plane (psnr flag)
    int type;                  // 1 internal (default pool), 4 shared, 8 copy
    int repeat_fields;
    int qscale_kind;
    int is_interlaced;
    int top_field_first;
    void* pan_scan;
    int palette_changed;
    int buffer_usage;          // bit 2: the content must stay readable
    int16_t* dct_coeff;
    int8_t* ref_index[2];
};

// A decoded or to-be-encoded subtitle. The subtitle codecs define what the rectangles hold.
struct AVSubtitle {
    uint16_t format;                // 0 graphics
    uint32_t start_display_time;    // milliseconds after the packet's timestamp
    uint32_t end_display_time;
    uint32_t num_rects;
    void* rects;
};

// One user rate-control override: a frame range with a fixed quantizer (qscale > 0) or a
// factor applied to the planned bits.
struct RcOverride {
    int start_frame;
    int end_frame;
    int qscale;            // 0 when quality_factor applies
    float quality_factor;
};

// ---- picture scan and chroma siting (SonvidContext::field_order, chroma_siting) -------------
inline constexpr int FIELD_ORDER_PROGRESSIVE = 1, FIELD_ORDER_TOP_FIRST = 2,
                     FIELD_ORDER_BOTTOM_FIRST = 3;
// Centre: between the luma samples (MPEG-1, JPEG); left: cosited with the left luma sample
// and between the lines (MPEG-2); PAL DV: cosited, Cb and Cr on alternate lines.
inline constexpr int CHROMA_SITING_CENTRE = 1, CHROMA_SITING_LEFT = 2, CHROMA_SITING_PALDV = 3;

// ---- codec context -------------------------------------------------------------------------
// A plain record: created by sonvid_alloc_context2 (or reset by sonvid_get_context_defaults2)
// and released by sonvid_free_context. Text settings (stats_out, stats_in, rc_eq) are owned
// av_malloc copies, freed by sonvid_free_context / av_opt_free_strings; extradata,
// rc_override and the matrices belong to the context's user.
struct SonvidContext {
    const AVClassInfo* class_info;   // the "SonvidContext" descriptor
    int bit_rate;                    // b (video), ab (audio)
    int rate_tolerance;              // bt
    int flags;                       // CODEC_FLAG_*
    int sub_id;
    int me_method;                   // me_method, me
    uint8_t* extradata;              // codec-global header bytes, owned by the user
    int extradata_size;
    AVRatio time_base;
    int width;                       // after lowres scaling
    int height;
    int gop_length;                  // g; 0 = intra only
    int pix_fmt;                     // -1 none
    int rate_emu;
    SonvidSliceReadyFn slice_ready;
    int sample_rate;                 // ar
    int channels;                    // ac
    int sample_format;               // 1 = signed 16-bit
    int frame_size;
    int frame_number;
    int real_pict_num;
    int delay;
    float qcomp;
    float qblur;
    int qmin;
    int qmax;
    int qdiff;
    int bf;                          // B frames between references
    float b_qfactor;
    int rc_strategy;
    int b_strategy;
    int hurry_up;
    const Sonvid* codec;             // the open codec, null when closed
    void* priv_state;                // the codec's private state
    int rtp_mode;
    int ps;                          // rtp payload size in bits
    SonvidSpareCallbackFn spare_callback;
    int mv_bits;
    int header_bits;
    int i_tex_bits;
    int p_tex_bits;
    int i_count;
    int p_count;
    int skip_count;
    int misc_bits;
    int frame_bits;
    void* spare_pointer;
    char codec_label[32];            // shown when no registered codec matches
    int codec_type;                  // CODEC_TYPE_*
    CodecID codec_id;
    uint32_t codec_tag;              // four-character code, first character lowest
    int bug;
    int lelim;
    int celim;
    int strict_std_compliance;       // strict
    float b_qoffset;
    int er;
    SonvidGetBufferFn get_buffer;
    SonvidReleaseBufferFn release_buffer;
    int has_b_frames;
    int block_align;
    int parse_only;
    int mpeg_quant;
    char* stats_out;
    char* stats_in;
    float qsquish;
    float rc_qmod_amp;
    int rc_qmod_freq;
    RcOverride* rc_override;         // owned by the user
    int rc_override_count;
    char* rc_eq;
    int maxrate;
    int minrate;
    int bufsize;
    float rc_buf_aggressivity;
    float i_qfactor;
    float i_qoffset;
    float rc_init_cplx;
    int dct;
    float lumi_mask;
    float tcplx_mask;
    float scplx_mask;
    float p_mask;
    float dark_mask;
    int unused;
    int idct;
    int slice_count;
    int* slice_positions;
    int ec;
    int spare_word;
    int bits_per_sample;
    int pred;
    AVRatio sample_aspect_ratio;     // aspect; 0/1 = not known
    AVFrame* last_coded_picture;
    int debug;
    int vismv;
    // Squared error sums per plane over the whole run (psnr flag). The `error` setting,
    // a simulated transmission error rate, lives in error_rate below.
    uint64_t error[4];
    int mb_qmin;
    int mb_qmax;
    int cmp;
    int subcmp;
    int mbcmp;
    int ildctcmp;
    int dia_size;
    int last_pred;
    int preme;
    int precmp;
    int pre_dia_size;
    int subq;
    SonvidChooseFormatFn choose_format;
    int dtg_active_format;
    int me_range;
    int ibias;
    int pbias;
    int color_table_id;
    int internal_buffer_count;
    void* buffer_pool;               // picture buffer pool, allocated on first use
    int global_quality;
    int coder;
    int context;
    int slice_flags;
    int xvmc_acceleration;
    int mbd;
    uint16_t* intra_matrix;          // 64 entries or null, owned by the user
    uint16_t* inter_matrix;
    int stream_codec_tag;
    int sc_threshold;
    int lmin;
    int lmax;
    void* palette_control;
    int nr;
    SonvidGetBufferFn reget_buffer;
    int rc_init_occupancy;
    int inter_threshold;
    int flags2;                      // CODEC_FLAG2_*
    int error_rate;                  // the `error` setting
    int antialias;
    int qns;
    int threads;
    SonvidRunJobsFn run_jobs;
    void* thread_state;              // worker pool, null without threads
    int me_threshold;
    int mb_threshold;
    int dc;
    int nssew;
    int skip_top;
    int skip_bottom;
    int profile;
    int level;
    int lowres;
    int storage_width;               // before lowres scaling
    int storage_height;
    int skip_threshold;
    int skip_factor;
    int skip_exp;
    int skipcmp;
    float border_mask;
    int mblmin;
    int mblmax;
    int mepc;
    int skip_filter_level;
    int skip_transform_level;
    int skip_level;                  // decoder discard level for whole pictures
    int bidir_refine;
    int brd_scale;
    float crf;
    int cqp;
    int keyint_min;
    int refs;
    int chromaoffset;
    int bframebias;
    int trellis;
    float complexityblur;
    int deblockalpha;
    int deblockbeta;
    int partitions;
    int directpred;
    int cutoff;
    int sc_factor;
    int mv0_threshold;
    int b_sensitivity;
    int compression_level;
    int use_lpc;
    int lpc_coeff_precision;
    int min_prediction_order;
    int max_prediction_order;
    int prediction_order_method;
    int min_partition_order;
    int max_partition_order;
    // Set through a 32-bit integer option that writes the low half (the field's first four
    // bytes on little-endian x86); the high half stays 0 because the option's range is
    // 0 to INT_MAX.
    int64_t timecode_frame_start;
    // How the decoded pictures are scanned and where their 4:2:0 chroma samples sit, for
    // outputs that state it (YUV4MPEG2 headers); 0 when not known.
    int field_order;                 // FIELD_ORDER_*
    int chroma_siting;               // CHROMA_SITING_*
};
static_assert(std::is_trivially_copyable_v<SonvidContext> &&
              std::is_trivially_default_constructible_v<SonvidContext>);
static_assert(std::is_trivially_copyable_v<AVFrame>);

// The class descriptor of every codec context ("SonvidContext") and its option table.
extern const AVClassInfo sonvid_context_class;
extern const AVOption sonvid_options[];

// ---- start-up ------------------------------------------------------------------------------
// Both run once per process; later calls return at once.
void sonvid_init();
void sonvid_register_all();
// Registers the codecs of the build in their fixed order (allcodecs.cpp).
void tq_register_codecs();

// ---- codec registry ------------------------------------------------------------------------
extern Sonvid* first_sonvid;
// Appends the record at the tail (list order is registration order). A record already in
// the list is left where it is.
void register_sonvid(Sonvid* codec);
// First codec in list order with that identity (name) and an encode (decode) operation.
Sonvid* sonvid_find_encoder(CodecID id);
Sonvid* sonvid_find_decoder(CodecID id);
Sonvid* sonvid_find_encoder_by_name(const char* name);
Sonvid* sonvid_find_decoder_by_name(const char* name);
unsigned sonvid_version();
unsigned sonvid_build();

// ---- context and picture life cycle --------------------------------------------------------
// A context with the option defaults of one media type (CODEC_TYPE_*); null when out of
// memory. sonvid_alloc_context applies every option's default (as for CODEC_TYPE_DATA).
SonvidContext* sonvid_alloc_context2(int codec_type);
SonvidContext* sonvid_alloc_context();
// Reset a record to the defaults. The record is overwritten without freeing anything:
// pass fresh memory, or call av_opt_free_strings first. On allocation failure rc_eq is null.
void sonvid_get_context_defaults2(SonvidContext* ctx, int codec_type);
void sonvid_get_context_defaults(SonvidContext* ctx);
// Releases what a context still holds (closing it first when a codec is open, then its
// worker pool and picture pool), frees its text settings, then the context. Null is accepted.
void sonvid_free_context(SonvidContext* ctx);

AVFrame* sonvid_alloc_frame();
void sonvid_get_frame_defaults(AVFrame* pic);

// Default operations installed by the context defaults.
int sonvid_default_get_format(SonvidContext* ctx, const int* formats) noexcept;
int sonvid_default_execute(SonvidContext* ctx, SonvidJob job, void** args, int* results,
                           int count) noexcept;

// ---- open, close and the entry points ------------------------------------------------------
// Opens ctx with codec. -1 when another open or close is in progress (logged), when ctx
// already has a codec (not logged), when the private state cannot be allocated, or when
// the picture size is invalid (logged); a failing init's own negative code otherwise.
// On failure ctx is left closed.
int sonvid_open(SonvidContext* ctx, const Sonvid* codec);
// Stops the worker pool, closes the codec, frees the picture pool and the private state.
// -1 when another open or close is in progress (nothing is done then); 0 otherwise, also
// for a context that is not open.
int sonvid_close(SonvidContext* ctx);
// Calls the codec's flush, if it has one.
void sonvid_flush_buffers(SonvidContext* ctx);

// The entry points return the codec's result (bytes written or consumed), 0 when there was
// nothing to do, -1 on a size check (logged), or ERR_INVALID_DATA when ctx has no open codec
// with the needed operation or a size is negative.
// Video: buf_size must be at least SONVID_MIN_BUFFER_SIZE. A null pict flushes codecs with
// CAP_DELAY and returns 0 for the others.
int sonvid_encode_video(SonvidContext* ctx, uint8_t* buf, int buf_size, const AVFrame* pict);
// Audio: frame_size samples per channel, interleaved; null flushes as for video.
int sonvid_encode_audio(SonvidContext* ctx, uint8_t* buf, int buf_size, const int16_t* samples);
int sonvid_encode_subtitle(SonvidContext* ctx, uint8_t* buf, int buf_size,
                           const AVSubtitle* sub);
// *got_picture is set when a picture came out; an empty input drains CAP_DELAY codecs.
int sonvid_decode_video(SonvidContext* ctx, AVFrame* picture, int* got_picture,
                        const uint8_t* buf, int buf_size);
// *samples_size is the capacity in bytes on entry (at least SONVID_MAX_AUDIO_FRAME_SIZE,
// frame_size * channels * 2 and buf_size) and the bytes of samples produced on return.
int sonvid_decode_audio2(SonvidContext* ctx, int16_t* samples, int* samples_size,
                         const uint8_t* buf, int buf_size);
// The same with a capacity of SONVID_MAX_AUDIO_FRAME_SIZE bytes assumed.
int sonvid_decode_audio(SonvidContext* ctx, int16_t* samples, int* samples_size,
                        const uint8_t* buf, int buf_size);
int sonvid_decode_subtitle(SonvidContext* ctx, AVSubtitle* sub, int* got_subtitle,
                           const uint8_t* buf, int buf_size);

// ---- picture pool --------------------------------------------------------------------------
// Gives pic planes from the context's pool (16-pixel edges unless emu_edge, 16-byte aligned,
// strides a multiple of 8 << chroma shift). -1 (logged) when pic->data[0] is already set,
// when all SONVID_BUFFER_POOL_SIZE entries are in use, for an invalid picture size, or when
// the format cannot be laid out or memory runs out (nothing is handed out then).
int sonvid_default_get_buffer(SonvidContext* ctx, AVFrame* pic) noexcept;
// Takes the planes back into the pool (they stay allocated for reuse) and clears pic's
// plane pointers. A picture that is not from the pool is only cleared.
void sonvid_default_release_buffer(SonvidContext* ctx, AVFrame* pic) noexcept;
// Makes sure pic has planes from get_buffer holding its current content: a pool picture
// keeps its planes, a picture without planes gets new ones, any other picture is copied into
// new ones and its old planes released. -1 when get_buffer fails (pic is then unchanged).
int sonvid_default_reget_buffer(SonvidContext* ctx, AVFrame* pic) noexcept;
// Frees every plane of the pool and the pool itself; the in-use count drops to 0.
void sonvid_default_free_buffers(SonvidContext* ctx);
// Rounds *width and *height up to the alignment the pixel format and codec need.
void sonvid_align_dimensions(SonvidContext* ctx, int* width, int* height);
// Stores the size as storage_width/storage_height and sets width/height to it divided by
// 2^lowres, rounded up.
void sonvid_set_dimensions(SonvidContext* ctx, int width, int height);

// ---- slice threads -------------------------------------------------------------------------
// Starts count workers for ctx and installs sonvid_thread_execute as run_jobs. An existing
// pool is stopped first. -1 for a count below 1 or when memory or a thread start fails
// (the workers already started are stopped again).
int sonvid_thread_init(SonvidContext* ctx, int count);
// Runs job(ctx, args[i]) for i in 0..count-1 on the workers and returns 0 when every job has
// finished; results[i], when results is given, receives job i's result. Without a pool the
// jobs run in order on the calling thread.
int sonvid_thread_execute(SonvidContext* ctx, SonvidJob job, void** args, int* results,
                          int count) noexcept;
// Starts the jobs as sonvid_thread_execute does but returns at once; args and results must
// stay valid until sonvid_thread_wait has returned. A call that finds jobs still running
// from an earlier start waits for them first. Without a pool the jobs run at once, in order.
int sonvid_thread_start(SonvidContext* ctx, SonvidJob job, void** args, int* results,
                        int count) noexcept;
// Returns when every job started so far has finished; at once when none is running.
void sonvid_thread_wait(SonvidContext* ctx) noexcept;
// Stops and joins the workers, frees the pool and restores the default run_jobs.
void sonvid_thread_free(SonvidContext* ctx);

// ---- helpers -------------------------------------------------------------------------------
// The one-line description of the stream ("Video: ...", "Audio: ..."), always terminated
// when buf_size > 0, truncated to fit.
void sonvid_string(char* buf, int buf_size, const SonvidContext* ctx, int encode);
// The codec's name as that description gives it ("mp2" for a layer II stream, the tag when
// no codec is registered), always terminated when buf_size > 0.
void sonvid_codec_name(char* buf, int buf_size, const SonvidContext* ctx, int encode);
// The bit rate that description gives: the one PCM's layout fixes, else the context's.
int64_t sonvid_bit_rate(const SonvidContext* ctx);
// 'I', 'P', 'B', 'S', 'i', 'p', or '?' for any other picture type.
char av_get_pict_type_char(int pict_type);
// Bits per sample of PCM and a few ADPCM identities; 0 for any other codec.
int av_get_bits_per_sample(CodecID codec_id);
// Writes value as value / 255 bytes of 255 and one byte value % 255; returns the bytes
// written.
int av_xiphlacing(uint8_t* s, unsigned int value);

// ---- bitstream filters ---------------------------------------------------------------------
struct AVBitFilterContext;
// Negative on error, 0 when the output is the input itself (*out = in, *out_size = in_size
// on entry), positive when *out is a new av_malloc buffer that the caller frees.
using AVBitFilterFn = int (*)(AVBitFilterContext* bsf, SonvidContext* avctx, const char* args,
                              uint8_t** out, int* out_size, const uint8_t* in, int in_size,
                              int is_key_frame) noexcept;
struct AVBitFilterDef {
    const char* name;
    int priv_size;
    AVBitFilterFn filter;
    AVBitFilterDef* next;
};
struct AVBitFilterContext {
    void* priv_data;
    AVBitFilterDef* filter;
    AVParserState* parser;         // used by some filters, created on demand
    AVBitFilterContext* next;      // the next filter of the same stream
};

extern AVBitFilterDef* first_bitstream_filter;
// Inserts at the head of the list. A definition already in the list is left where it is.
void av_register_bitstream_filter(AVBitFilterDef* def);
// A zeroed instance of the filter with that exact name, with zeroed private data; null when
// no filter has that name or memory runs out.
AVBitFilterContext* av_bitstream_filter_init(const char* name);
// Runs the filter over one packet: *out and *out_size are set to the input first. Negative
// on error (the output is then the input), 0 when the output is the input or a part of it,
// positive when *out is a new av_malloc buffer (with SONVID_INPUT_PADDING_SIZE zero bytes
// behind it) that the caller frees. ERR_INVALID_DATA for a null instance.
int av_bitstream_filter_filter(AVBitFilterContext* bsf, SonvidContext* avctx, const char* args,
                               uint8_t** out, int* out_size, const uint8_t* in, int in_size,
                               int is_key_frame);
// Frees the private data, closes the parser and frees the instance. Null is accepted.
void av_bitstream_filter_close(AVBitFilterContext* bsf);

// The built-in filters, registered by sonvid_register_all.
extern AVBitFilterDef dump_extradata_bsf;
extern AVBitFilterDef remove_extradata_bsf;
extern AVBitFilterDef noise_bsf;
extern AVBitFilterDef mp3comp_bsf;
extern AVBitFilterDef mp3decomp_bsf;
extern AVBitFilterDef mjpegadump_bsf;
extern AVBitFilterDef imxdump_bsf;
