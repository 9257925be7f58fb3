// MPEG-1/2 video decoder: the start-code walk, sequence, GOP and picture
// headers with their extensions, picture start and end, output in display
// order and the slice jobs of slice threads.
#include "codec/mpeg12dec.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "codec/mpeg12_tables.h"
#include "codec/pixfmt.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/rational.h"

namespace {

// Codes are kept as the full 32-bit value, the 0x000001 prefix plus the code byte, which is the
// form st is compared in after tq_find_start_code. A slice code carries its macroblock row as code
// - 0x101, so 0x101 is row 0 and 0x1AF is row 174.
constexpr uint32_t PICTURE_START_CODE = 0x100;
constexpr uint32_t SLICE_MIN_START_CODE = 0x101;
constexpr uint32_t SLICE_MAX_START_CODE = 0x1AF;
constexpr uint32_t USER_START_CODE = 0x1B2;
constexpr uint32_t SEQ_START_CODE = 0x1B3;
constexpr uint32_t EXT_START_CODE = 0x1B5;
constexpr uint32_t SEQ_END_CODE = 0x1B7;
constexpr uint32_t GOP_START_CODE = 0x1B8;

// Bytes of the largest picture decoded: a 4:2:0 picture of 4096x4096. No MPEG-2 level comes
// near it (High level: 1920x1152, the 4:2:2 profile's 1920x1088); only damaged headers reach
// past it, asking for up to hundreds of megabytes a picture.
constexpr int64_t MAX_PICTURE_BYTES = int64_t{4096} * 4096 * 3 / 2;

// What became of a header. A damaged one leaves the state as it was (the parser has said
// why); an ignored one holds nothing for this decoder, or comes where it cannot apply.
enum class [[nodiscard]] HeaderStatus { used, ignored, damaged };

// The search state is seeded with ~0u, which fails this test. A search that ends without a code
// therefore reads as false, and that is what stops the loops in slice_job and mpeg_decode_frame.
bool is_start_code(uint32_t st) { return (st & 0xFFFFFF00u) == 0x100u; }
bool is_slice(uint32_t st) { return st >= SLICE_MIN_START_CODE && st <= SLICE_MAX_START_CODE; }

MpegDecoderState* priv(SonvidContext* avctx) {
    return static_cast<MpegDecoderState*>(avctx->priv_state);
}

// The matrices in d stay in natural order and are only permuted on the way into s, where weight i
// lands at perm[i]. That lets them be stored again after a context rebuild. Header parsers skip
// this call while no context exists, and init_context makes it for them.
void store_matrices(MpegDecoderState* d) {
    MpegVideoState* s = &d->s;
    const uint8_t* perm = s->dsp.idct_permutation;
    for (int i = 0; i < 64; i++) {
        s->intra_quantiser_matrix[perm[i]] = d->intra_matrix[i];
        s->non_intra_quantiser_matrix[perm[i]] = d->inter_matrix[i];
        s->chroma_intra_quantiser_matrix[perm[i]] = d->chroma_intra_matrix[i];
        s->chroma_non_intra_quantiser_matrix[perm[i]] = d->chroma_inter_matrix[i];
    }
    // True only when all 128 non-intra weights, luma and chroma, equal the default 16. One
    // differing weight in either matrix clears it, so it has to be recomputed whenever a matrix is
    // stored.
    s->non_intra_matrix_flat =
        std::all_of(d->inter_matrix, d->inter_matrix + 64, [](int v) { return v == 16; }) &&
        std::all_of(d->chroma_inter_matrix, d->chroma_inter_matrix + 64,
                    [](int v) { return v == 16; });
}

// Both scans depend on alternate_scan and on the IDCT permutation, so this must run again after
// either changes: at a sequence header, a picture coding extension and a context init.
void set_scans(MpegVideoState* s) {
    const uint8_t* scan = s->alternate_scan ? tq_alternate_vertical_scan : tq_zigzag_direct;
    tq_init_scantable(s->dsp.idct_permutation, &s->inter_scan, scan);
    tq_init_scantable(s->dsp.idct_permutation, &s->intra_scan, scan);
}

// Reads 64 matrix values in zigzag order into natural order; false on a zero.
bool load_matrix(BitReader* gb, uint16_t* out) {
    // Values are collected in a local array and copied out at the end, so a zero found halfway
    // leaves the caller's matrix as it was.
    uint16_t m[64];
    for (int i = 0; i < 64; i++) {
        const int v = int(get_bits(gb, 8));
        if (v == 0)
            return false;
        // The i-th value in the stream belongs at natural position tq_zigzag_direct[i]. The third
        // one read (i = 2), for example, goes to position 8, the start of the second row.
        m[tq_zigzag_direct[i]] = uint16_t(v);
    }
    std::memcpy(out, m, sizeof(m));
    return true;
}

// A damaged stream may repeat a bad header at every GOP: one line says why it is ignored.
[[gnu::format(printf, 2, 3)]] void report_rejected_sequence(MpegDecoderState* d, const char* fmt,
                                                            ...) {
    if (d->rejected_sequence_reported)
        return;
    d->rejected_sequence_reported = 1;
    va_list ap;
    va_start(ap, fmt);
    av_vlog(d->s.avctx, AV_LOG_ERROR, fmt, ap);
    va_end(ap);
}

// ---- sequence header (0x1B3)
HeaderStatus decode_sequence_header(MpegDecoderState* d, const uint8_t* buf, const uint8_t* end) {
    MpegVideoState* s = &d->s;
    SonvidContext* avctx = s->avctx;
    BitReader gb;
    init_get_bits8(&gb, buf, end - buf);
    const int width = int(get_bits(&gb, 12));
    const int height = int(get_bits(&gb, 12));
    const int aspect = int(get_bits(&gb, 4));
    const int rate = int(get_bits(&gb, 4));
    const int bit_rate = int(get_bits(&gb, 18));
    const int marker = int(get_bits1(&gb));
    const int vbv = int(get_bits(&gb, 10));
    skip_bits1(&gb);  // constrained parameters
    // Any size is legal, odd ones included: the picture layout rounds chroma up.
    if (width == 0 || height == 0 || aspect == 0 || rate == 0 || rate > 13 || marker == 0) {
        report_rejected_sequence(d, "sequence header rejected (%dx%d, aspect %d, frame rate %d, "
                                    "marker %d)\n", width, height, aspect, rate, marker);
        return HeaderStatus::damaged;
    }
    uint16_t intra[64], inter[64];
    if (get_bits1(&gb)) {
        if (!load_matrix(&gb, intra)) {
            av_log(avctx, AV_LOG_ERROR, "intra matrix damaged\n");
            return HeaderStatus::damaged;
        }
    } else {
        std::memcpy(intra, tq_mpeg1_default_intra_matrix, sizeof(intra));
    }
    if (get_bits1(&gb)) {
        if (!load_matrix(&gb, inter)) {
            av_log(avctx, AV_LOG_ERROR, "inter matrix damaged\n");
            return HeaderStatus::damaged;
        }
    } else {
        std::memcpy(inter, tq_mpeg1_default_non_intra_matrix, sizeof(inter));
    }
    if (get_bits_left(&gb) < 0 || show_bits(&gb, 23) != 0) {
        av_log(avctx, AV_LOG_ERROR, "sequence header damaged\n");
        return HeaderStatus::damaged;
    }
    d->seq_width = width;
    d->seq_height = height;
    d->aspect_index = aspect;
    d->frame_rate_index = rate;
    d->seq_bit_rate = d->seq_bit_rate_base = bit_rate * 400;
    d->seq_vbv_base = vbv * 16 * 1024;
    d->have_sequence = 1;
    d->display_horizontal_size = d->display_vertical_size = 0;
    d->frame_rate_extension_n = d->frame_rate_extension_d = 1;
    std::memcpy(d->intra_matrix, intra, sizeof(intra));
    std::memcpy(d->chroma_intra_matrix, intra, sizeof(intra));
    std::memcpy(d->inter_matrix, inter, sizeof(inter));
    std::memcpy(d->chroma_inter_matrix, inter, sizeof(inter));
    if (s->context_initialized)
        store_matrices(d);

    s->progressive_sequence = 1;
    s->progressive_frame = 1;
    s->picture_structure = PICT_FRAME;
    s->is_first_field = 0;
    s->frame_pred_frame_dct = 1;
    s->chroma_format = 1;
    s->intra_dc_precision = 0;
    s->q_scale_type = 0;
    s->intra_vlc_format = 0;
    s->alternate_scan = 0;
    s->concealment_motion_vectors = 0;
    s->top_field_first = 0;
    s->repeat_first_field = 0;
    if (s->context_initialized)
        set_scans(s);
    s->codec_id = CODEC_ID_MPEG1VIDEO;
    avctx->sub_id = 1;
    s->low_delay = (avctx->flags & CODEC_FLAG_LOW_DELAY) ? 1 : 0;
    avctx->bufsize = vbv * 16 * 1024;
    if (avctx->debug & DEBUG_PICT_INFO)
        av_log(avctx, AV_LOG_DEBUG, "vbv buffer: %d, bitrate:%d\n", avctx->bufsize,
               d->seq_bit_rate);
    return HeaderStatus::used;
}

// ---- extensions (0x1B5)
HeaderStatus decode_sequence_extension(MpegDecoderState* d, BitReader* gb) {
    MpegVideoState* s = &d->s;
    SonvidContext* avctx = s->avctx;
    skip_bits1(gb);
    const int profile = int(get_bits(gb, 3));
    const int level = int(get_bits(gb, 4));
    const int progressive = int(get_bits1(gb));
    int chroma = int(get_bits(gb, 2));
    const int hext = int(get_bits(gb, 2));
    const int vext = int(get_bits(gb, 2));
    const int rate_ext = int(get_bits(gb, 12));
    skip_bits1(gb);
    const int vbv_ext = int(get_bits(gb, 8));
    const int low_delay = int(get_bits1(gb));
    const int frn = int(get_bits(gb, 2));
    const int frd = int(get_bits(gb, 5));
    if (chroma == 0)
        chroma = 1;  // reserved value: read as 4:2:0 rather than index past the tables
    avctx->profile = profile;
    avctx->level = level;
    s->progressive_sequence = progressive;
    s->chroma_format = chroma;
    d->seq_width = (d->seq_width & 0xFFF) | (hext << 12);
    d->seq_height = (d->seq_height & 0xFFF) | (vext << 12);
    // The extension extends the header's values (a repeated extension does not add up).
    d->seq_bit_rate = int(std::min<int64_t>(
        d->seq_bit_rate_base + int64_t(rate_ext) * 400 * (1 << 18), INT_MAX));
    avctx->bufsize = int(std::min<int64_t>(
        d->seq_vbv_base + int64_t(vbv_ext) * 16 * 1024 * 1024, INT_MAX));
    s->low_delay = low_delay || (avctx->flags & CODEC_FLAG_LOW_DELAY);
    d->frame_rate_extension_n = frn + 1;
    d->frame_rate_extension_d = frd + 1;
    s->codec_id = CODEC_ID_MPEG2VIDEO;
    avctx->sub_id = 2;
    if (avctx->debug & DEBUG_PICT_INFO)
        av_log(avctx, AV_LOG_DEBUG, "profile: %d, level: %d vbv buffer: %d, bitrate:%d\n",
               profile, level, avctx->bufsize, d->seq_bit_rate);
    return HeaderStatus::used;
}

HeaderStatus decode_sequence_display_extension(MpegDecoderState* d, BitReader* gb) {
    skip_bits(gb, 3);
    if (get_bits1(gb))
        skip_bits(gb, 24);
    const int w = int(get_bits(gb, 14));
    skip_bits1(gb);
    const int h = int(get_bits(gb, 14));
    d->display_horizontal_size = w << 4;
    d->display_vertical_size = h << 4;
    if (d->s.avctx->debug & DEBUG_PICT_INFO)
        av_log(d->s.avctx, AV_LOG_DEBUG, "sde w:%d, h:%d\n", w, h);
    return HeaderStatus::used;
}

// A matrix holding a zero is damaged and left out; the intact ones are taken.
HeaderStatus decode_quant_matrix_extension(MpegDecoderState* d, BitReader* gb) {
    uint16_t m[64];
    bool intact = true;
    // Each matrix is a load flag and, when set, 64 values; false for a damaged one.
    auto next = [&]() {
        if (!get_bits1(gb))
            return false;
        if (load_matrix(gb, m))
            return true;
        intact = false;
        return false;
    };
    if (next()) {
        std::memcpy(d->intra_matrix, m, sizeof(m));
        std::memcpy(d->chroma_intra_matrix, m, sizeof(m));
    }
    if (next()) {
        std::memcpy(d->inter_matrix, m, sizeof(m));
        std::memcpy(d->chroma_inter_matrix, m, sizeof(m));
    }
    if (next())
        std::memcpy(d->chroma_intra_matrix, m, sizeof(m));
    if (next())
        std::memcpy(d->chroma_inter_matrix, m, sizeof(m));
    if (d->s.context_initialized)
        store_matrices(d);
    return intact ? HeaderStatus::used : HeaderStatus::damaged;
}

HeaderStatus decode_picture_display_extension(MpegDecoderState* d, BitReader* gb) {
    MpegVideoState* s = &d->s;
    int n;
    if (s->progressive_sequence)
        n = s->repeat_first_field ? (s->top_field_first ? 3 : 2) : 1;
    else if (s->picture_structure == PICT_FRAME)
        n = s->repeat_first_field ? 3 : 2;
    else
        n = 1;
    for (int i = 0; i < n; i++) {
        d->pan_scan[i][0] = int16_t(get_bits(gb, 16));
        skip_bits1(gb);
        d->pan_scan[i][1] = int16_t(get_bits(gb, 16));
        skip_bits1(gb);
    }
    if (s->avctx->debug & DEBUG_PICT_INFO)
        av_log(s->avctx, AV_LOG_DEBUG, "pde (%d,%d) (%d,%d) (%d,%d)\n", d->pan_scan[0][0],
               d->pan_scan[0][1], d->pan_scan[1][0], d->pan_scan[1][1], d->pan_scan[2][0],
               d->pan_scan[2][1]);
    return HeaderStatus::used;
}

HeaderStatus decode_picture_coding_extension(MpegDecoderState* d, BitReader* gb) {
    MpegVideoState* s = &d->s;
    s->full_pel[0] = s->full_pel[1] = 0;
    s->f_code_pairs[0][0] = int(get_bits(gb, 4));
    s->f_code_pairs[0][1] = int(get_bits(gb, 4));
    s->f_code_pairs[1][0] = int(get_bits(gb, 4));
    s->f_code_pairs[1][1] = int(get_bits(gb, 4));
    s->intra_dc_precision = int(get_bits(gb, 2));
    const int structure = int(get_bits(gb, 2));
    s->top_field_first = int(get_bits1(gb));
    s->frame_pred_frame_dct = int(get_bits1(gb));
    s->concealment_motion_vectors = int(get_bits1(gb));
    s->q_scale_type = int(get_bits1(gb));
    s->intra_vlc_format = int(get_bits1(gb));
    s->alternate_scan = int(get_bits1(gb));
    s->repeat_first_field = int(get_bits1(gb));
    s->chroma_420_type = int(get_bits1(gb));
    s->progressive_frame = int(get_bits1(gb));
    if (structure == 0)
        return HeaderStatus::damaged;  // reserved: nothing below can be placed
    s->picture_structure = structure;
    if (structure == PICT_FRAME) {
        s->is_first_field = 0;
        s->readable_height = 16 * s->mb_rows;
    } else {
        s->is_first_field ^= 1;
        s->readable_height = 8 * s->mb_rows;
        if (s->mb_skip_table)
            std::memset(s->mb_skip_table, 0, size_t(s->mb_row_stride) * (s->mb_rows + 2) + 3);
    }
    s->intra_dc_scale = 8 >> s->intra_dc_precision;
    if (s->context_initialized)
        set_scans(s);
    return HeaderStatus::used;
}

HeaderStatus decode_extension(MpegDecoderState* d, const uint8_t* buf, const uint8_t* end) {
    BitReader gb;
    init_get_bits8(&gb, buf, end - buf);
    const int id = int(get_bits(&gb, 4));
    // Sequence and picture coding extensions between the slices of a picture would change
    // its geometry under the slices already decoded: they belong to nothing.
    if (d->picture_in_progress && (id == 1 || id == 8))
        return HeaderStatus::ignored;
    switch (id) {
    case 1: return decode_sequence_extension(d, &gb);
    case 2: return decode_sequence_display_extension(d, &gb);
    case 3: return decode_quant_matrix_extension(d, &gb);
    case 7: return decode_picture_display_extension(d, &gb);
    case 8: {
        const HeaderStatus st = decode_picture_coding_extension(d, &gb);
        if (st == HeaderStatus::damaged)
            d->picture_header_ok = 0;  // the picture it describes cannot be decoded
        return st;
    }
    default: return HeaderStatus::ignored;
    }
}

HeaderStatus decode_gop(MpegDecoderState* d, const uint8_t* buf, const uint8_t* end) {
    MpegVideoState* s = &d->s;
    BitReader gb;
    init_get_bits8(&gb, buf, end - buf);
    skip_bits1(&gb);
    const int hours = int(get_bits(&gb, 5));
    const int minutes = int(get_bits(&gb, 6));
    skip_bits1(&gb);
    const int seconds = int(get_bits(&gb, 6));
    const int pictures = int(get_bits(&gb, 6));
    const int closed = int(get_bits1(&gb));
    const int broken = int(get_bits1(&gb));
    d->closed_gop = closed;
    if (s->avctx->debug & DEBUG_PICT_INFO)
        av_log(s->avctx, AV_LOG_DEBUG, "GOP (%2d:%02d:%02d.[%02d]) broken_link=%d\n", hours,
               minutes, seconds, pictures, broken);
    s->is_first_field = 0;
    return HeaderStatus::used;
}

// Only the active format description of DTG1 user data is read.
HeaderStatus decode_user_data(MpegDecoderState* d, const uint8_t* p, const uint8_t* end) {
    if (end - p < 5 || std::memcmp(p, "DTG1", 4) != 0)
        return HeaderStatus::ignored;
    p += 4;
    const int flags = *p++;
    if (flags & 0x80) {
        if (end - p < 2)
            return HeaderStatus::damaged;
        p++;
    }
    if ((flags & 0x40) && p < end)
        d->s.avctx->dtg_active_format = *p & 0x0F;
    return HeaderStatus::used;
}

int pix_fmt_of(int chroma_format) {
    return chroma_format == 2 ? PIX_FMT_YUV422P
           : chroma_format == 3 ? PIX_FMT_YUV444P
                                : PIX_FMT_YUV420P;
}

// The parser writes the size of every sequence header it reads into the context, even of
// one this decoder rejects; the pool lays planes out by the context's size, and callers
// read a picture's size there. Both must be the size of the state that decodes.
void claim_picture_size(MpegDecoderState* d) {
    MpegVideoState* s = &d->s;
    SonvidContext* avctx = s->avctx;
    if (avctx->storage_width != s->width || avctx->storage_height != s->height)
        sonvid_set_dimensions(avctx, s->width, s->height);
    avctx->pix_fmt = pix_fmt_of(d->init_chroma_format);
}

// The sequence in force is not the one the common state was initialised for.
bool sequence_changed(const MpegDecoderState* d) {
    return !d->context_ready || d->init_coded_width != d->seq_width ||
           d->init_coded_height != d->seq_height || d->init_aspect_index != d->aspect_index ||
           d->init_width != d->seq_width || d->init_height != d->seq_height ||
           d->init_chroma_format != d->s.chroma_format;
}

// (Re-)initialises the common state for the sequence in force. 0, or negative.
int init_context(MpegDecoderState* d) {
    MpegVideoState* s = &d->s;
    SonvidContext* avctx = s->avctx;
    if (!sequence_changed(d))
        return 0;
    if (d->seq_width == 0 || d->seq_height == 0)
        return ERR_INVALID_DATA;
    const int64_t luma = int64_t(d->seq_width) * d->seq_height;
    const int64_t chroma = s->chroma_format == 3 ? 2 * luma : s->chroma_format == 2 ? luma : luma / 2;
    if (luma + chroma > MAX_PICTURE_BYTES) {
        report_rejected_sequence(d, "picture size %dx%d refused: larger than any MPEG video "
                                    "level carries\n", d->seq_width, d->seq_height);
        return ERR_INVALID_DATA;
    }
    if (d->context_ready) {
        FrameJoin keep = s->parse_context;
        MPV_common_end(s);
        s->parse_context = keep;
        d->context_ready = 0;
        // The default pool reuses planes without looking at their size: planes laid out
        // for the old size or format must go before pictures of the new one are made.
        if (avctx->internal_buffer_count == 0)
            sonvid_default_free_buffers(avctx);
    }
    sonvid_set_dimensions(avctx, d->seq_width, d->seq_height);
    avctx->bit_rate = d->seq_bit_rate;
    avctx->has_b_frames = !s->low_delay;

    const int rate = std::clamp(d->frame_rate_index, 0, 14);
    if (s->codec_id == CODEC_ID_MPEG1VIDEO) {
        avctx->time_base = AVRatio{tq_frame_rate_tab[rate].den, tq_frame_rate_tab[rate].num};
        const float pel = tq_mpeg1_aspect[d->aspect_index & 15];
        avctx->sample_aspect_ratio = pel > 0 ? av_d2q(1.0 / pel, 255) : AVRatio{0, 1};
    } else {
        int num, den;
        av_reduce(&num, &den, int64_t(tq_frame_rate_tab[rate].num) * d->frame_rate_extension_n,
                  int64_t(tq_frame_rate_tab[rate].den) * d->frame_rate_extension_d, 1 << 30);
        avctx->time_base = AVRatio{den, num};
        const AVRatio dar = tq_mpeg2_aspect[d->aspect_index & 15];
        if (d->aspect_index <= 1) {
            avctx->sample_aspect_ratio = dar;
        } else if (d->display_horizontal_size && d->display_vertical_size) {
            avctx->sample_aspect_ratio =
                av_div_q(dar, AVRatio{d->display_horizontal_size, d->display_vertical_size});
        } else {
            avctx->sample_aspect_ratio = av_div_q(dar, AVRatio{d->seq_width, d->seq_height});
        }
    }
    const int fmt = pix_fmt_of(s->chroma_format);
    const int formats[2] = {fmt, -1};
    avctx->chroma_siting =
        s->codec_id == CODEC_ID_MPEG1VIDEO ? CHROMA_SITING_CENTRE : CHROMA_SITING_LEFT;
    avctx->pix_fmt = avctx->choose_format ? avctx->choose_format(avctx, formats) : fmt;
    if (avctx->pix_fmt != fmt)
        avctx->pix_fmt = fmt;  // no hardware path: the software format is the only one

    s->width = d->seq_width;
    s->height = d->seq_height;
    s->flags = avctx->flags;
    s->flags2 = avctx->flags2;
    if (MPV_common_init(s) < 0)
        return -1;
    store_matrices(d);
    set_scans(s);
    s->readable_height = s->picture_structure == PICT_FRAME ? 16 * s->mb_rows : 8 * s->mb_rows;
    d->init_width = d->init_coded_width = d->seq_width;
    d->init_height = d->init_coded_height = d->seq_height;
    d->init_aspect_index = d->aspect_index;
    d->init_chroma_format = s->chroma_format;
    d->init_low_delay = s->low_delay;
    d->context_ready = 1;
    return 0;
}

// ---- picture header (0x100)
// The caller decodes the slices that follow only after a used picture header.
HeaderStatus decode_picture_header(MpegDecoderState* d, const uint8_t* buf, const uint8_t* end) {
    MpegVideoState* s = &d->s;
    SonvidContext* avctx = s->avctx;
    if (!d->have_sequence)
        return HeaderStatus::ignored;  // nothing to decode it with yet
    if (init_context(d) < 0)
        return HeaderStatus::damaged;  // a size or format the state cannot take
    BitReader gb;
    init_get_bits8(&gb, buf, end - buf);
    const int ref = int(get_bits(&gb, 10));
    const int type = int(get_bits(&gb, 3));
    const int vbv_delay = int(get_bits(&gb, 16));
    if (type == 4)
        return HeaderStatus::ignored;  // a D-picture (DC coefficients only) is not decoded
    if (type == 0 || type > 4)
        return HeaderStatus::damaged;
    int fc[2] = {1, 1}, fp[2] = {0, 0};
    if (type == PICT_TYPE_P || type == PICT_TYPE_B) {
        fp[0] = int(get_bits1(&gb));
        fc[0] = int(get_bits(&gb, 3));
        if (fc[0] == 0 && avctx->er >= ER_COMPLIANT)
            return HeaderStatus::damaged;
    }
    if (type == PICT_TYPE_B) {
        fp[1] = int(get_bits1(&gb));
        fc[1] = int(get_bits(&gb, 3));
        if (fc[1] == 0 && avctx->er >= ER_COMPLIANT)
            return HeaderStatus::damaged;
    }
    for (int i = 0; i < 2; i++) {
        s->full_pel[i] = fp[i];
        s->f_code_pairs[i][0] = s->f_code_pairs[i][1] = fc[i];
    }
    s->pict_type = type;
    s->intra_dc_scale = 8;
    if (s->codec_id == CODEC_ID_MPEG1VIDEO) {
        s->picture_structure = PICT_FRAME;
        s->is_first_field = 0;
        s->readable_height = 16 * s->mb_rows;
    }
    d->awaiting_first_slice = 1;
    if (avctx->debug & DEBUG_PICT_INFO)
        av_log(avctx, AV_LOG_DEBUG, "vbv_delay %d, ref %d type:%d\n", vbv_delay, ref, type);
    return HeaderStatus::used;
}

bool skip_this_picture(const MpegDecoderState* d) {
    const MpegVideoState* s = &d->s;
    const SonvidContext* avctx = s->avctx;
    const int lvl = avctx->skip_level;
    // A B picture without its earlier reference is skipped, unless its GOP is closed
    // (then it only predicts from the later reference, which is there).
    if (s->pict_type == PICT_TYPE_B &&
        ((!s->last_picture_entry && !(d->closed_gop && s->next_ref_entry)) || avctx->hurry_up))
        return true;
    if ((lvl >= 8 && s->pict_type == PICT_TYPE_B) || (lvl >= 32 && s->pict_type != PICT_TYPE_I) ||
        lvl >= 48 || avctx->hurry_up >= 5)
        return true;
    return false;
}

// Starts the picture, or its second field, at its first slice. 0, or negative.
int start_picture(MpegDecoderState* d) {
    MpegVideoState* s = &d->s;
    SonvidContext* avctx = s->avctx;
    if (s->picture_structure == PICT_FRAME || s->is_first_field) {
        claim_picture_size(d);
        if (MPV_frame_start(s, avctx) < 0)
            return -1;
        MpegPicture* pic = s->current_picture_ptr;
        if (!avctx->field_order)  // the stream's first picture speaks for it
            avctx->field_order = !pic->is_interlaced     ? FIELD_ORDER_PROGRESSIVE
                                 : pic->top_field_first ? FIELD_ORDER_TOP_FIRST
                                                        : FIELD_ORDER_BOTTOM_FIRST;
        if (s->progressive_sequence)
            pic->repeat_fields = s->repeat_first_field ? (s->top_field_first ? 4 : 2) : 0;
        else
            pic->repeat_fields = (s->progressive_frame && s->repeat_first_field) ? 1 : 0;
        pic->pan_scan = d->pan_scan;
    } else {
        MpegPicture* pic = s->current_picture_ptr;
        if (!pic || !pic->data[0]) {
            av_log(avctx, AV_LOG_ERROR, "first field missing\n");
            return ERR_INVALID_DATA;
        }
        for (int i = 0; i < 3; i++) {
            s->current_picture.data[i] = pic->data[i];
            if (s->picture_structure == PICT_BOTTOM_FIELD)
                s->current_picture.data[i] += pic->linesize[i];
            s->current_picture.linesize[i] = 2 * pic->linesize[i];
        }
    }
    if (!s->current_picture_ptr) {
        av_log(avctx, AV_LOG_ERROR, "current_picture not initialized\n");
        return -1;
    }
    tq_er_frame_start(s);
    return 0;
}

// Marks the slice's macroblocks for error concealment: up to where it failed, or up to
// its last macroblock when it ended properly.
void report_slice(const MpegSliceContext* sc, int ret) {
    const MpegVideoState* s = sc->s;
    int x = sc->mb_x, y = sc->mb_y;
    if (ret >= 0 && --x < 0) {
        x = s->mb_cols - 1;
        y--;
    }
    // A slice thread marks nothing of the next thread's macroblocks.
    if (int64_t(y) * s->mb_cols + x >= sc->job_end_mb) {
        const int last = sc->job_end_mb - 1;
        x = last % s->mb_cols;
        y = last / s->mb_cols;
    }
    tq_er_add_slice(s, sc->resync_mb_x, sc->resync_mb_y, x, y,
                    ret < 0 ? ER_ALL_ERRORS : ER_ALL_ENDS);
}

// The slices from a job's first one to the next job's first row.
void run_one_job(MpegSliceContext* sc, const MpegSliceJob* job, const uint8_t* end) {
    sc->job_end_mb = job->end_mb;
    const uint8_t* p = job->start;
    int v = job->first_row;
    for (;;) {
        const uint8_t* resume;
        const int ret = tq_mpeg12_decode_slice(sc, v, p, end, &resume);
        report_slice(sc, ret);
        uint32_t st = ~0u;
        p = tq_find_start_code(resume, end, &st);
        if (!is_start_code(st) || !is_slice(st))
            return;
        v = int(st - SLICE_MIN_START_CODE);
        if (v >= job->end_row || v < job->first_row)
            return;
    }
}

// One slice thread's work on its own slice context. Each thread has a band of the
// picture's rows, the same in every picture, so that most of what its motion compensation
// reads it decoded itself, in its own cache; the threads that run out of rows take the
// rows not yet begun in the other bands. A thread that starts late thus finds its rows
// done rather than the picture waiting for it, and threads working at once stay apart
// (they never share a cache line of the per-macroblock tables but at band edges).
int slice_worker(SonvidContext* avctx, void* arg) noexcept {
    MpegDecoderState* d = priv(avctx);
    auto* sc = static_cast<MpegSliceContext*>(arg);
    const int bands = d->job_bands;
    for (int k = 0; k < bands; k++) {
        const int b = (sc->thread_index + k) % bands;
        std::atomic_ref<int> next(d->band_next[b]);
        const int end = d->band_end[b];
        for (int i = next.fetch_add(1, std::memory_order_relaxed); i < end;
             i = next.fetch_add(1, std::memory_order_relaxed))
            run_one_job(sc, &d->jobs[i], d->job_buf_end);
    }
    return 0;
}

void run_slice_jobs(MpegDecoderState* d, bool wait = true) {
    MpegVideoState* s = &d->s;
    const int n = d->slice_count;
    if (n <= 0)
        return;
    void** args = d->worker_args;
    if (!wait && s->avctx->run_jobs == sonvid_thread_execute) {
        // The jobs outlive the call: they read a copy of the slices (start codes included).
        const uint8_t* from = d->jobs[0].start - 4;
        const size_t len = size_t(d->job_buf_end - from);
        void* copy = av_fast_realloc(d->job_bytes, &d->job_bytes_size,
                                     len + SONVID_INPUT_PADDING_SIZE);
        if (copy) {
            d->job_bytes = static_cast<uint8_t*>(copy);
            std::memcpy(d->job_bytes, from, len);
            std::memset(d->job_bytes + len, 0, SONVID_INPUT_PADDING_SIZE);
            for (int i = 0; i < n; i++)
                d->jobs[i].start = d->job_bytes + (d->jobs[i].start - from);
            d->job_buf_end = d->job_bytes + len;
        } else {
            wait = true;
        }
    } else {
        wait = true;
    }
    for (int i = 0; i < n; i++) {
        MpegSliceJob* job = &d->jobs[i];
        job->end_row = INT_MAX;
        job->end_mb = INT_MAX;
        if (i + 1 < n) {
            // The next job's first slice may begin inside the row: what comes before it
            // there is still this job's (MPEG-1 slices run across rows).
            const MpegSliceJob& next = d->jobs[i + 1];
            const int column = tq_mpeg12_slice_start_column(next.start, d->job_buf_end);
            job->end_row = next.first_row;
            job->end_mb =
                job->end_row * s->mb_cols + (column > 0 && column < s->mb_cols ? column : 0);
        }
    }
    d->slice_count = 0;
    // Bands of rows, not of jobs: a band keeps its rows when the number of rows in which
    // slices start changes from picture to picture.
    const int workers = std::min(s->slice_context_count, s->avctx->threads);
    d->job_bands = workers;
    for (int k = 0, i = 0; k < workers; k++) {
        d->band_next[k] = i;
        const int end_row = k + 1 < workers
                                ? tq_slice_first_row(k + 1, workers, tq_mpeg12_picture_rows(s))
                                : INT_MAX;
        while (i < n && d->jobs[i].first_row < end_row)
            i++;
        d->band_end[k] = i;
        args[k] = s->slices[k];
    }
    if (!wait) {
        sonvid_thread_start(s->avctx, slice_worker, args, nullptr, workers);
        d->jobs_pending = 1;
        return;
    }
    s->avctx->run_jobs(s->avctx, slice_worker, args, nullptr, workers);
}

// Waits for the slices still running and ends their picture's concealment.
void complete_pending_jobs(MpegDecoderState* d) {
    if (!d->jobs_pending)
        return;
    MpegVideoState* s = &d->s;
    sonvid_thread_wait(s->avctx);
    d->jobs_pending = 0;
    tq_er_frame_end(s);
    tq_draw_horiz_band(s, 0, 16 * tq_mpeg12_picture_rows(s));
}

// Ends the picture (or field) whose slices were decoded; may output a picture. With
// `returning` the decode call returns when a picture is shown here: a reference frame on
// slice threads then shows the previous reference while its own slices still run, so that
// the caller's work on that picture and the next parse overlap them.
void finish_picture(MpegDecoderState* d, AVFrame* out, int* got, bool returning) {
    MpegVideoState* s = &d->s;
    if (!d->picture_in_progress)
        return;
    d->picture_in_progress = 0;
    const bool threaded = d->slice_count > 0;
    MpegPicture* cur = s->current_picture_ptr;
    if (threaded && returning && cur && s->pict_type != PICT_TYPE_B && !s->low_delay &&
        (s->picture_structure == PICT_FRAME || !s->is_first_field) && s->last_picture_entry &&
        s->last_picture_entry->data[0] && s->last_picture_entry != cur) {
        run_slice_jobs(d, false);
        cur->qscale_kind = 2;
        MPV_frame_end(s);
        s->picture_number++;
        *out = *static_cast<const AVFrame*>(s->last_picture_entry);
        *got = 1;
        claim_picture_size(d);
        return;
    }
    run_slice_jobs(d);
    tq_er_frame_end(s);
    if (threaded)  // the rows were not handed out one by one
        tq_draw_horiz_band(s, 0, 16 * tq_mpeg12_picture_rows(s));
    if (s->picture_structure != PICT_FRAME && s->is_first_field)
        return;  // the second field completes the frame
    if (!cur)
        return;
    cur->qscale_kind = 2;
    MPV_frame_end(s);
    const MpegPicture* shown = nullptr;
    if (s->pict_type == PICT_TYPE_B || s->low_delay) {
        shown = cur;
    } else {
        s->picture_number++;
        if (s->last_picture_entry && s->last_picture_entry->data[0])
            shown = s->last_picture_entry;
    }
    if (shown) {
        *out = *static_cast<const AVFrame*>(shown);
        *got = 1;
        claim_picture_size(d);
    }
}

void handle_slice(MpegDecoderState* d, uint32_t code, const uint8_t* p, const uint8_t* end) {
    MpegVideoState* s = &d->s;
    SonvidContext* avctx = s->avctx;
    const int v = int(code - SLICE_MIN_START_CODE);
    if (!d->picture_header_ok || !s->context_initialized || skip_this_picture(d))
        return;
    if (s->codec_id == CODEC_ID_MPEG2VIDEO &&
        (v < avctx->skip_top || v >= s->mb_rows - avctx->skip_bottom))
        return;
    if (d->awaiting_first_slice) {
        d->awaiting_first_slice = 0;
        if (start_picture(d) < 0) {
            d->picture_header_ok = 0;
            return;
        }
        d->picture_in_progress = 1;
        d->slice_count = 0;
    }
    if (!d->picture_in_progress)
        return;
    const int threads = avctx->threads;
    if (threads > 1 && s->slice_context_count >= threads) {
        // A slice that starts a new row starts a job; the other slices of its row (and
        // a slice whose position goes back up) are found by the job that runs there.
        const int k = d->slice_count;
        if (k < MAX_SLICE_JOBS && (k == 0 || v > d->jobs[k - 1].first_row)) {
            d->jobs[k].start = p;
            d->jobs[k].first_row = v;
            d->job_buf_end = end;
            d->slice_count++;
        }
        return;
    }
    MpegSliceContext* sc = s->slices[0];
    sc->job_end_mb = INT_MAX;
    const uint8_t* resume;
    const int ret = tq_mpeg12_decode_slice(sc, v, p, end, &resume);
    report_slice(sc, ret);
}

// ---- the decoder record's operations
int mpeg_decode_init(SonvidContext* avctx) noexcept {
    MpegDecoderState* d = priv(avctx);
    MpegVideoState* s = &d->s;
    for (int i = 0; i < 64; i++)
        s->dsp.idct_permutation[i] = uint8_t(i);
    MPV_decode_defaults(s);
    s->avctx = avctx;
    s->intra_dc_scale = 8;
    s->chroma_format = 1;
    s->frame_pred_frame_dct = 1;
    if (tq_mpeg12_init_vlcs() < 0)
        return ERR_NO_MEMORY;  // the code tables fail only for want of memory
    d->context_ready = 0;
    s->codec_id = avctx->codec->id;
    s->parse_context.scan_state = ~0u;
    return 0;
}

int mpeg_decode_end(SonvidContext* avctx) noexcept {
    MpegDecoderState* d = priv(avctx);
    complete_pending_jobs(d);
    av_freep(&d->job_bytes);
    d->job_bytes_size = 0;
    if (d->s.context_initialized)
        MPV_common_end(&d->s);
    av_freep(&d->s.parse_context.buffer);
    return 0;
}

int mpeg_decode_frame(SonvidContext* avctx, void* data, int* got, const uint8_t* buf,
                      int buf_size) noexcept {
    MpegDecoderState* d = priv(avctx);
    MpegVideoState* s = &d->s;
    auto* out = static_cast<AVFrame*>(data);
    *got = 0;
    complete_pending_jobs(d);

    if (buf_size == 0) {
        if (!s->low_delay && s->next_ref_entry && s->next_ref_entry->data[0]) {
            *out = *static_cast<AVFrame*>(s->next_ref_entry);
            s->next_ref_entry = nullptr;
            *got = 1;
            claim_picture_size(d);
        }
        return 0;
    }
    const int input_size = buf_size;
    int consumed = input_size;
    if (avctx->flags & CODEC_FLAG_TRUNCATED) {
        const int next = tq_mpeg1_find_frame_end(&s->parse_context, buf, buf_size);
        if (tq_combine_frame(&s->parse_context, next, &buf, &buf_size) < 0)
            return input_size;
        // The bytes after the picture's end belong to the next call.
        consumed = std::clamp(next, 0, input_size);
    }

    if (avctx->codec_tag == 0x32524356u && !d->context_ready && avctx->storage_width > 0 &&
        avctx->storage_height > 0) {
        // VCR2 streams carry no sequence header: the container's size stands in for it.
        d->seq_width = avctx->storage_width;
        d->seq_height = avctx->storage_height;
        d->aspect_index = 1;
        d->frame_rate_index = 3;
        d->have_sequence = 1;
        avctx->has_b_frames = 0;
        s->low_delay = 1;
        s->codec_id = CODEC_ID_MPEG2VIDEO;
        avctx->sub_id = 2;
        std::memcpy(d->intra_matrix, tq_mpeg1_default_intra_matrix, sizeof(d->intra_matrix));
        std::memcpy(d->chroma_intra_matrix, tq_mpeg1_default_intra_matrix, sizeof(d->intra_matrix));
        std::memcpy(d->inter_matrix, tq_mpeg1_default_non_intra_matrix, sizeof(d->inter_matrix));
        std::memcpy(d->chroma_inter_matrix, tq_mpeg1_default_non_intra_matrix,
                    sizeof(d->inter_matrix));
        if (const int ret = init_context(d); ret < 0)
            return ret;
    }

    const uint8_t* p = buf;
    const uint8_t* const end = buf + buf_size;
    uint32_t st = ~0u;
    for (;;) {
        p = tq_find_start_code(p, end, &st);
        if (!is_start_code(st))
            break;
        const uint32_t code = st;
        if (avctx->debug & DEBUG_STARTCODE)
            av_log(avctx, AV_LOG_DEBUG, "%3X at %td left %d\n", code, p - buf, int(end - p));
        if (code == PICTURE_START_CODE || code == SEQ_START_CODE || code == GOP_START_CODE ||
            code == SEQ_END_CODE) {
            // A new picture begins: the one in progress is complete.
            finish_picture(d, out, got, !(avctx->flags & CODEC_FLAG_TRUNCATED));
            if (*got && !(avctx->flags & CODEC_FLAG_TRUNCATED))
                return int(p - 4 - buf);
        }
        if (code == PICTURE_START_CODE && d->have_sequence && d->context_ready &&
            sequence_changed(d) && !d->init_low_delay && s->next_ref_entry &&
            s->next_ref_entry->data[0] && !(avctx->flags & CODEC_FLAG_TRUNCATED)) {
            // A new sequence re-initialises the state and its pictures: the last reference
            // picture of the old one is shown first, and the picture is read again next call.
            *out = *static_cast<AVFrame*>(s->next_ref_entry);
            s->next_ref_entry = nullptr;
            *got = 1;
            claim_picture_size(d);
            return int(p - 4 - buf);
        }
        switch (code) {
        // A damaged or ignored sequence, extension, GOP or user-data header changes
        // nothing: what follows is decoded with the state in force.
        case SEQ_START_CODE: (void)decode_sequence_header(d, p, end); break;
        case EXT_START_CODE: (void)decode_extension(d, p, end); break;
        case GOP_START_CODE: (void)decode_gop(d, p, end); break;
        case USER_START_CODE: (void)decode_user_data(d, p, end); break;
        // The slices of a damaged or ignored picture are not decoded.
        case PICTURE_START_CODE:
            d->picture_header_ok = decode_picture_header(d, p, end) == HeaderStatus::used;
            break;
        default:
            if (is_slice(code))
                handle_slice(d, code, p, end);
            break;
        }
        st = ~0u;
    }
    finish_picture(d, out, got, true);
    return consumed;
}

void mpeg_decode_flush(SonvidContext* avctx) noexcept {
    MpegDecoderState* d = priv(avctx);
    complete_pending_jobs(d);
    tq_mpeg_flush(avctx);
    d->picture_in_progress = 0;
    d->awaiting_first_slice = 0;
    d->picture_header_ok = 0;
    d->slice_count = 0;
}

// CAP_DELAY matches the empty-input call that returns the held reference, and CAP_TRUNCATED the
// joining of partial input in mpeg_decode_frame.
constexpr int DECODER_CAPS = CAP_DRAW_HORIZ_BAND | CAP_DIRECT_BUFFERS | CAP_TRUNCATED | CAP_DELAY;

}  // namespace

// The three records share all their functions. The id only sets the initial codec_id, and a
// sequence header or its extension then decides between MPEG-1 and MPEG-2 syntax.
constinit Sonvid mpeg1video_decoder = {
    .name = "mpeg1video",
    .type = CODEC_TYPE_VIDEO,
    .id = CODEC_ID_MPEG1VIDEO,
    .priv_size = sizeof(MpegDecoderState),
    .init = mpeg_decode_init,
    .encode = nullptr,
    .close = mpeg_decode_end,
    .decode = mpeg_decode_frame,
    .capabilities = DECODER_CAPS,
    .next = nullptr,
    .flush = mpeg_decode_flush,
    .frame_rates = nullptr,
    .pixel_formats = nullptr,
};

constinit Sonvid mpeg2video_decoder = {
    .name = "mpeg2video",
    .type = CODEC_TYPE_VIDEO,
    .id = CODEC_ID_MPEG2VIDEO,
    .priv_size = sizeof(MpegDecoderState),
    .init = mpeg_decode_init,
    .encode = nullptr,
    .close = mpeg_decode_end,
    .decode = mpeg_decode_frame,
    .capabilities = DECODER_CAPS,
    .next = nullptr,
    .flush = mpeg_decode_flush,
    .frame_rates = nullptr,
    .pixel_formats = nullptr,
};

// Differs from mpeg2video_decoder in its name alone.
constinit Sonvid mpegvideo_decoder = {
    .name = "mpegvideo",
    .type = CODEC_TYPE_VIDEO,
    .id = CODEC_ID_MPEG2VIDEO,
    .priv_size = sizeof(MpegDecoderState),
    .init = mpeg_decode_init,
    .encode = nullptr,
    .close = mpeg_decode_end,
    .decode = mpeg_decode_frame,
    .capabilities = DECODER_CAPS,
    .next = nullptr,
    .flush = mpeg_decode_flush,
    .frame_rates = nullptr,
    .pixel_formats = nullptr,
};
