// MPEG video common state: set-up and tear-down, the picture pool with its
// reference rules, picture start and end, scan orders and dequantisers.
#include "codec/mpegvideo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "codec/mpeg12_tables.h"
#include "codec/mpegvideo_slice.h"
#include "codec/pixfmt.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Saturates to 12 bits signed, so a product too large for int16_t is clamped before the narrowing
// cast instead of wrapping.
int16_t clip_coef(int v) { return int16_t(std::clamp(v, -2048, 2047)); }

// ---- dequantisers (the encoder's path; the decoder dequantises while it reads)
void dequantise_mpeg1_intra(const MpegSliceContext* sc, int16_t* block, int n,
                            int qscale) noexcept {
    // The DC at index 0 has its own scale and skips matrix and qscale, which is why the loop
    // starts at 1. Blocks 0 to 3 are luma, higher ones chroma.
    const MpegVideoState* s = sc->s;
    // Without the alternate scan, the walk stops at the last coded index. A level beyond
    // last_coef_pos would stay undequantised, so the caller must keep that index up to date.
    const int last = s->alternate_scan ? 63 : sc->last_coef_pos[n];
    block[0] = int16_t(block[0] * (n < 4 ? sc->y_dc_scale : sc->c_dc_scale));
    const uint16_t* m = s->intra_quantiser_matrix;
    for (int i = 1; i <= last; i++) {
        // Block and matrix are both stored at IDCT-permuted positions, so the one index j serves
        // both.
        const int j = s->intra_scan.permutated[i];
        int level = block[j];
        if (!level)
            continue;
        const int a = level < 0 ? -level : level;
        // Working on the magnitude makes the shift round towards zero for both signs. Level 3 with
        // qscale 4 and matrix entry 19 gives 228 >> 3 = 28, which the next step turns into 27;
        // level -3 gives -27.
        int v = (a * qscale * m[j]) >> 3;
        v = v ? (v - 1) | 1 : 0;  // forced odd, but a zero product stays zero
        block[j] = clip_coef(level < 0 ? -v : v);
    }
}

// Inter blocks have no separate DC rule, so the loop starts at 0 and index 0 goes through matrix
// and qscale like the rest.
void dequantise_mpeg1_inter(const MpegSliceContext* sc, int16_t* block, int n,
                            int qscale) noexcept {
    const MpegVideoState* s = sc->s;
    const int last = s->alternate_scan ? 63 : sc->last_coef_pos[n];
    const uint16_t* m = s->non_intra_quantiser_matrix;
    for (int i = 0; i <= last; i++) {
        const int j = s->intra_scan.permutated[i];
        int level = block[j];
        if (!level)
            continue;
        const int a = level < 0 ? -level : level;
        // The added 1 moves the result half a step away from zero. Level 1 with qscale 2 and entry
        // 16 gives 3 * 32 >> 4 = 6, made odd as 5.
        int v = (((2 * a + 1) * qscale * m[j]) >> 4);
        v = v ? (v - 1) | 1 : 0;  // forced odd, but a zero product stays zero
        block[j] = clip_coef(level < 0 ? -v : v);
    }
}

// Makes the sum of the 64 coefficients odd by toggling the lowest bit of the highest-frequency one
// when the sum is even. With a sum of 40 and a last coefficient of 0, that coefficient becomes 1
// and the sum 41. perm63 is its position after the IDCT permutation.
void mismatch_control(int16_t* block, int perm63) {
    int sum = 0;
    for (int i = 0; i < 64; i++)
        sum += block[i];
    if (!(sum & 1))
        block[perm63] ^= 1;
}

void dequantise_mpeg2_intra_common(const MpegSliceContext* sc, int16_t* block, int n, int qscale,
                                   bool bitexact) {
    const MpegVideoState* s = sc->s;
    const int last = s->alternate_scan ? 63 : sc->last_coef_pos[n];
    block[0] = int16_t(block[0] * (n < 4 ? sc->y_dc_scale : sc->c_dc_scale));
    const uint16_t* m = s->intra_quantiser_matrix;
    for (int i = 1; i <= last; i++) {
        const int j = s->intra_scan.permutated[i];
        int level = block[j];
        if (!level)
            continue;
        const int a = level < 0 ? -level : level;
        // Unlike the MPEG-1 form, the product is not forced odd: level -5 with qscale 8 and entry
        // 22 gives 880 >> 3 = 110, stored as -110.
        const int v = (a * qscale * m[j]) >> 3;
        block[j] = clip_coef(level < 0 ? -v : v);
    }
    // This must follow the loop and the DC scaling, because the parity is that of the final,
    // clipped coefficients. It also covers coefficient 63 itself.
    if (bitexact)
        mismatch_control(block, s->dsp.idct_permutation[63]);
}

void dequantise_mpeg2_intra(const MpegSliceContext* sc, int16_t* block, int n,
                            int qscale) noexcept {
    dequantise_mpeg2_intra_common(sc, block, n, qscale, false);
}
void dequantise_mpeg2_intra_bitexact(const MpegSliceContext* sc, int16_t* block, int n,
                                     int qscale) noexcept {
    dequantise_mpeg2_intra_common(sc, block, n, qscale, true);
}

// Mismatch control is applied here regardless of the bit-exact setting, and the parity is gathered
// during the loop rather than by a second pass over 64 values.
void dequantise_mpeg2_inter(const MpegSliceContext* sc, int16_t* block, int n,
                            int qscale) noexcept {
    const MpegVideoState* s = sc->s;
    const int last = s->alternate_scan ? 63 : sc->last_coef_pos[n];
    const uint16_t* m = s->non_intra_quantiser_matrix;
    // The block holds no level past its last index, so the parity of the sum that
    // mismatch control tests is that of the levels dequantised here.
    int parity = 0;
    for (int i = 0; i <= last; i++) {
        const int j = s->intra_scan.permutated[i];
        int level = block[j];
        if (!level)
            continue;
        const int a = level < 0 ? -level : level;
        const int v = ((2 * a + 1) * qscale * m[j]) >> 4;
        block[j] = clip_coef(level < 0 ? -v : v);
        // The low bit of an XOR equals the low bit of the sum, also for negative values: 5, -3 and
        // 4 sum to 6, and their low bits 1, 1 and 0 give 0. The stored value is used, so clipping
        // is accounted for.
        parity ^= block[j];
    }
    if (!(parity & 1))
        block[s->dsp.idct_permutation[63]] ^= 1;
}

// The memory is zero-filled. On failure p is left null, so a later av_freep on it does nothing.
template <class T>
bool alloc_array(T*& p, int64_t count) {
    p = static_cast<T*>(av_mallocz(size_t(count) * sizeof(T)));
    return p != nullptr;
}

// mb_type points into mb_type_base, so it is only cleared, not freed. A null mb_qscale afterwards
// makes alloc_picture allocate the arrays again for this slot.
void free_picture_arrays(MpegPicture* pic) {
    av_freep(&pic->mb_qscale);
    av_freep(&pic->mb_skip_flags);
    av_freep(&pic->mb_type_base);
    pic->mb_type = nullptr;
    for (int i = 0; i < 2; i++) {
        av_freep(&pic->motion_val_base[i]);
        pic->motion_val[i] = nullptr;
        av_freep(&pic->ref_index[i]);
    }
    av_freep(&pic->dct_coeff);
}

}  // namespace

// Gives the state usable values before any header is parsed. It touches neither the pool nor the
// allocated tables, so it does not replace MPV_common_end.
void MPV_common_defaults(MpegVideoState* s) {
    s->y_dc_scale_table = tq_mpeg1_dc_scale_table;
    s->c_dc_scale_table = tq_mpeg1_dc_scale_table;
    s->progressive_sequence = 1;
    s->progressive_frame = 1;
    s->picture_structure = PICT_FRAME;
    s->coded_index = 0;
    s->picture_number = 0;
    for (auto& d : s->f_code_pairs)
        d[0] = d[1] = 1;
}

void MPV_decode_defaults(MpegVideoState* s) { MPV_common_defaults(s); }

// The size, flags, is_encoder and alternate_scan must be set before the call, since tables and
// function pointers are derived from them here. The checks that return early come before the first
// allocation in this function; later failures clean up through MPV_common_end. Returns 0 or -1.
int MPV_common_init(MpegVideoState* s) {
    SonvidContext* avctx = s->avctx;
    // Rounded up to whole macroblocks: a height of 1080 gives 68 rows, that is 1088 lines.
    s->mb_rows = (s->height + 15) / 16;
    const int threads = avctx->threads < 1 ? 1 : avctx->threads;
    // More threads than macroblock rows would leave a slice context without work. With no rows yet
    // (height 0) only the fixed limit applies.
    if (threads > MAX_SLICE_THREADS || (s->mb_rows && threads > s->mb_rows)) {
        av_log(avctx, AV_LOG_ERROR, "too many threads\n");
        return -1;
    }
    // A size of 0 by 0 is let through; one dimension of zero with the other set still goes to the
    // check.
    if ((s->width || s->height) && sonvid_check_dimensions(avctx, s->width, s->height) < 0)
        return -1;

    dsputil_init(&s->dsp, avctx);
    s->dc_only_idct = avctx->lowres == 0 && avctx->idct != 1 && avctx->idct != 12;
    s->dequantise_mpeg1_intra = dequantise_mpeg1_intra;
    s->dequantise_mpeg1_inter = dequantise_mpeg1_inter;
    // An encoder reconstructs its intra blocks with the mismatch control every decoder
    // applies; without it its references would drift from the decoders' pictures.
    s->dequantise_mpeg2_intra = (s->flags & CODEC_FLAG_BITEXACT) || s->is_encoder
                                    ? dequantise_mpeg2_intra_bitexact
                                    : dequantise_mpeg2_intra;
    s->dequantise_mpeg2_inter = dequantise_mpeg2_inter;

    // The scan tables are built through the IDCT's permutation, so dsputil_init has to run first.
    // They capture alternate_scan as it is now; a later change of that flag does not alter them.
    const uint8_t* perm = s->dsp.idct_permutation;
    const uint8_t* main_scan = s->alternate_scan ? tq_alternate_vertical_scan : tq_zigzag_direct;
    tq_init_scantable(perm, &s->intra_scan, main_scan);
    tq_init_scantable(perm, &s->inter_scan, main_scan);
    tq_init_scantable(perm, &s->intra_h_scan, tq_alternate_horizontal_scan);
    tq_init_scantable(perm, &s->intra_v_scan, tq_alternate_vertical_scan);

    s->mb_cols = (s->width + 15) / 16;
    // The spare column separates the rows, so the left neighbour of column 0 is an unused entry
    // and not the end of the row above. A width of 720 gives 45 columns and strides of 46, 91 and
    // 181.
    s->mb_row_stride = s->mb_cols + 1;
    s->blk_row_stride = 2 * s->mb_cols + 1;
    s->b4_stride = 4 * s->mb_cols + 1;
    s->mb_count = s->mb_cols * s->mb_rows;
    s->readable_width = 16 * s->mb_cols;
    s->readable_height = 16 * s->mb_rows;
    sonvid_get_chroma_sub_sample(avctx->pix_fmt, &s->chroma_x_shift, &s->chroma_y_shift);

    // Four-character codes are compared upper-case.
    auto upper = [](uint32_t tag) {
        // Each byte keeps its place in the tag; only bytes in a..z change, so digits and spaces
        // pass through.
        uint32_t r = 0;
        for (int i = 0; i < 4; i++) {
            uint32_t c = (tag >> (8 * i)) & 0xFF;
            if (c >= 'a' && c <= 'z')
                c -= 'a' - 'A';
            r |= c << (8 * i);
        }
        return r;
    };
    avctx->codec_tag = upper(avctx->codec_tag);
    avctx->stream_codec_tag = int(upper(uint32_t(avctx->stream_codec_tag)));

    // Computed in 64 bits, with two rows and one entry more than the picture needs. For 720x576
    // this is 46 * 38 + 1 = 1749.
    const int64_t stride_rows = int64_t(s->mb_row_stride) * (s->mb_rows + 2) + 1;
    // The chain stops at the first failure. The pointers not reached must already be null, as
    // MPV_common_end frees all of them.
    bool ok = alloc_array(s->mb_pos_table, s->mb_count + 1) &&
              alloc_array(s->error_status_table, stride_rows) &&
              alloc_array(s->mb_skip_table, stride_rows + 2) &&
              alloc_array(s->mbintra_table, stride_rows) &&
              alloc_array(s->dc_val_base, stride_rows * 6) &&
              alloc_array(s->er_mv, stride_rows);
    if (!ok) {
        av_log(avctx, AV_LOG_ERROR, "malloc: %s\n", std::strerror(ENOMEM));
        MPV_common_end(s);
        return -1;
    }
    // Maps a running macroblock number to its index in the strided arrays. With 45 columns, number
    // 46 is column 1 of row 1 and maps to 47.
    for (int y = 0; y < s->mb_rows; y++)
        for (int x = 0; x < s->mb_cols; x++)
            s->mb_pos_table[x + y * s->mb_cols] = x + y * s->mb_row_stride;
    // The extra entry lets mb_count itself be looked up: it gives the position just after the last
    // macroblock.
    s->mb_pos_table[s->mb_count] = (s->mb_rows - 1) * s->mb_row_stride + s->mb_cols;
    std::memset(s->mbintra_table, 1, size_t(stride_rows));
    for (int64_t i = 0; i < stride_rows * 6; i++)
        s->dc_val_base[i] = 1024;

    // One slice context per thread, each with its own buffers and its rows of macroblocks.
    for (int i = 0; i < threads; i++) {
        auto* sc = static_cast<MpegSliceContext*>(av_mallocz(sizeof(MpegSliceContext)));
        // Stored before it is checked, so that MPV_common_end finds and frees a context whose own
        // initialisation failed.
        s->slices[i] = sc;
        if (!sc || tq_slice_context_init(sc, s, s->width) < 0) {
            av_log(avctx, AV_LOG_ERROR, "malloc: %s\n", std::strerror(ENOMEM));
            MPV_common_end(s);
            return -1;
        }
        s->slice_context_count = i + 1;
        sc->thread_index = i;
        // Each context ends at the row where the next begins, because both bounds come from the
        // same function; the rows are shared out without gap or overlap.
        sc->start_mb_y = tq_slice_first_row(i, threads, s->mb_rows);
        sc->end_mb_y = tq_slice_first_row(i + 1, threads, s->mb_rows);
    }
    s->context_initialized = 1;
    return 0;
}

// A null data[0] marks an empty slot, so a second release does nothing. The per-macroblock arrays
// stay with the slot for its next picture.
void tq_release_picture(MpegVideoState* s, MpegPicture* pic) {
    if (!pic->data[0])
        return;
    // Shared planes were not obtained from get_buffer, so they are not handed back to the codec
    // context.
    if (pic->type != BUFFER_TYPE_SHARED && s->avctx && s->avctx->release_buffer)
        s->avctx->release_buffer(s->avctx, pic);
    for (int i = 0; i < 4; i++)
        pic->data[i] = nullptr;
    // Type 0 makes the slot eligible for shared pictures again. Other slots keep their type, which
    // tq_find_unused_picture uses to prefer them.
    if (pic->type == BUFFER_TYPE_SHARED)
        pic->type = 0;
}

// Also serves a half-finished MPV_common_init, and may be called twice. The avctx callbacks must
// still be in place, as the pool's buffers go back through them.
void MPV_common_end(MpegVideoState* s) {
    for (MpegSliceContext*& sc : s->slices) {
        if (sc) {
            tq_slice_context_free(sc);
            av_free(sc);
        }
        sc = nullptr;
    }
    s->slice_context_count = 0;
    av_freep(&s->mb_pos_table);
    av_freep(&s->error_status_table);
    av_freep(&s->mb_skip_table);
    av_freep(&s->mbintra_table);
    av_freep(&s->dc_val_base);
    av_freep(&s->er_mv);
    for (MpegPicture& pic : s->pool) {
        // Planes and arrays must go before the record is overwritten, or their pointers would be
        // lost.
        tq_release_picture(s, &pic);
        free_picture_arrays(&pic);
        pic = MpegPicture{};
    }
    s->current_picture_ptr = s->last_picture_entry = s->next_ref_entry = nullptr;
    // These three are shallow copies of pool entries and own nothing, so clearing them is enough.
    s->current_picture = MpegPicture{};
    s->last_picture = MpegPicture{};
    s->next_ref_copy = MpegPicture{};
    // Zero strides let alloc_picture accept a different stride for the first picture after a new
    // initialisation.
    s->linesize = s->uvlinesize = 0;
    s->context_initialized = 0;
}

// Shared pictures need a slot of type 0. Otherwise slots that held a buffer before are tried
// first, then any empty one. Returns -1 when the pool is full.
int tq_find_unused_picture(MpegVideoState* s, int shared) {
    if (shared) {
        for (int i = 0; i < PICTURE_POOL_SIZE; i++)
            if (!s->pool[i].data[0] && s->pool[i].type == 0)
                return i;
    } else {
        for (int i = 0; i < PICTURE_POOL_SIZE; i++)
            if (!s->pool[i].data[0] && s->pool[i].type != 0)
                return i;
        for (int i = 0; i < PICTURE_POOL_SIZE; i++)
            if (!s->pool[i].data[0])
                return i;
    }
    return -1;
}

// Copies pointers, not samples. The type marks the result as a non-owner, and its data pointers
// and strides can be adjusted without touching the pool entry.
void copy_picture(MpegPicture* dst, const MpegPicture* src) {
    *dst = *src;
    dst->type = BUFFER_TYPE_COPY;
}

int alloc_picture(MpegVideoState* s, MpegPicture* pic, int shared) {
    SonvidContext* avctx = s->avctx;
    if (shared) {
        pic->type = BUFFER_TYPE_SHARED;
    } else {
        const int r = avctx->get_buffer(avctx, pic);
        // The callback must fill in a non-zero age and type as well as the planes; success with
        // any of them missing counts as failure.
        if (r < 0 || !pic->age || !pic->type || !pic->data[0]) {
            av_log(avctx, AV_LOG_ERROR, "get_buffer() failed (%d %d %d %p)\n", r, pic->age,
                   pic->type, static_cast<void*>(pic->data[0]));
            if (r >= 0 && pic->data[0])
                avctx->release_buffer(avctx, pic);
            return -1;
        }
        // The first buffer fixes the strides, since later address arithmetic uses s->linesize and
        // s->uvlinesize for whichever picture is in use. Zero means none has been fixed yet.
        if (s->linesize && (s->linesize != pic->linesize[0] || s->uvlinesize != pic->linesize[1])) {
            av_log(avctx, AV_LOG_ERROR, "get_buffer() failed (stride changed)\n");
            avctx->release_buffer(avctx, pic);
            return -1;
        }
        // Both chroma planes are addressed with the single uvlinesize, so they must agree.
        if (pic->linesize[1] != pic->linesize[2]) {
            av_log(avctx, AV_LOG_ERROR, "get_buffer() failed (uv stride mismatch)\n");
            avctx->release_buffer(avctx, pic);
            return -1;
        }
        s->linesize = pic->linesize[0];
        s->uvlinesize = pic->linesize[1];
    }
    // Allocated once per slot and kept across releases; the geometry they depend on is fixed until
    // MPV_common_end frees them.
    if (!pic->mb_qscale) {
        const int64_t rows = int64_t(s->mb_row_stride) * (s->mb_rows + 1) + 1;
        if (!alloc_array(pic->mb_qscale, rows) || !alloc_array(pic->mb_skip_flags, s->mb_count + 2) ||
            !alloc_array(pic->mb_type_base, rows + s->mb_row_stride)) {
            av_log(avctx, AV_LOG_ERROR, "malloc: %s\n", std::strerror(ENOMEM));
            tq_release_picture(s, pic);
            free_picture_arrays(pic);
            return -1;
        }
        pic->mb_qscale_stride = s->mb_row_stride;
        // Starting one row and one column in makes the neighbours above and to the left of the
        // first macroblock valid: mb_type[-mb_row_stride - 1] is mb_type_base[0].
        pic->mb_type = pic->mb_type_base + s->mb_row_stride + 1;
    }
    // The regions overlap, hence memmove. The oldest type drops off the end and index 0 becomes
    // the current picture, so an age of 1 refers to the picture before it.
    std::memmove(s->recent_pict_types + 1, s->recent_pict_types, sizeof(s->recent_pict_types) - 1);
    s->recent_pict_types[0] = uint8_t(s->pict_type);
    // If the picture that many steps back was a B picture, the age is raised to the largest int,
    // so the buffer counts as too old to rely on. The bounds keep the index within the 256
    // entries.
    if (pic->age < 256 && pic->age >= 0 && s->recent_pict_types[pic->age] == PICT_TYPE_B)
        pic->age = 0x7FFFFFFF;
    return 0;
}

// Frees what is no longer needed, obtains the current picture (decoder only), moves the references
// on and then derives the working copies. An encoder must have set current_picture_ptr beforehand.
// Returns -1 if no slot or buffer is available.
int MPV_frame_start(MpegVideoState* s, SonvidContext* avctx) {
    for (int i = 0; i < s->slice_context_count; i++)
        s->slices[i]->mb_was_skipped = 0;
    if (s->pict_type != PICT_TYPE_B) {
        // A new non-B picture pushes out the older reference. After a discardable one both entries
        // can name the same picture, and releasing it then would lose the reference still in use.
        if (s->last_picture_entry && s->last_picture_entry != s->next_ref_entry &&
            s->last_picture_entry->data[0])
            tq_release_picture(s, s->last_picture_entry);
        if (!s->is_encoder) {
            // Only next_ref_entry is still needed as a reference at this point; any other picture
            // marked as one would occupy its slot for good.
            for (MpegPicture& pic : s->pool) {
                if (pic.data[0] && &pic != s->next_ref_entry && pic.reference) {
                    av_log(avctx, AV_LOG_ERROR, "releasing zombie picture\n");
                    tq_release_picture(s, &pic);
                }
            }
        }
    }
    bool first_attempt = true;
    for (;;) {
        if (!s->is_encoder) {
            // Unreferenced pictures such as B pictures are kept until the next start and given up
            // here, before a slot is searched for.
            for (MpegPicture& pic : s->pool)
                if (pic.data[0] && !pic.reference)
                    tq_release_picture(s, &pic);
            MpegPicture* pic;
            // The slot just emptied is taken again. The second attempt must use a different one,
            // because the first attempt's picture becomes its reference.
            if (s->current_picture_ptr && !s->current_picture_ptr->data[0] && first_attempt) {
                pic = s->current_picture_ptr;
            } else {
                const int i = tq_find_unused_picture(s, 0);
                if (i < 0)
                    return -1;
                pic = &s->pool[i];
            }
            // Zero lets the next start release the picture; non-zero keeps it until it is pushed
            // out as a reference.
            pic->reference = (s->pict_type == PICT_TYPE_B || s->discardable) ? 0 : 3;
            pic->coded_index = s->coded_index++;
            if (alloc_picture(s, pic, 0) < 0)
                return -1;
            s->current_picture_ptr = pic;
            pic->top_field_first = s->top_field_first;
            pic->is_interlaced = !(s->progressive_frame || s->progressive_sequence);
        }
        MpegPicture* cur = s->current_picture_ptr;
        cur->pict_type = s->pict_type;
        cur->is_keyframe = s->pict_type == PICT_TYPE_I;
        // Taken after the type and key-frame flag are set, so that the copy carries them too.
        copy_picture(&s->current_picture, cur);

        // For pictures I0 P1 B2, I0 becomes next; P1 moves I0 to last and becomes next; B2 changes
        // nothing and predicts from both. A discardable picture moves last on but does not become
        // next.
        if (s->pict_type != PICT_TYPE_B) {
            s->last_picture_entry = s->next_ref_entry;
            if (!s->discardable)
                s->next_ref_entry = cur;
        }
        if (s->last_picture_entry)
            copy_picture(&s->last_picture, s->last_picture_entry);
        else
            s->last_picture = MpegPicture{};
        if (s->next_ref_entry)
            copy_picture(&s->next_ref_copy, s->next_ref_entry);
        else
            s->next_ref_copy = MpegPicture{};

        // For a P picture with nothing before it, the first pass makes its own buffer
        // next_ref_entry. The second pass moves that buffer to last and decodes into another slot,
        // so prediction has planes to read. Clearing first_attempt limits this to one retry.
        if (s->pict_type != PICT_TYPE_I && !s->discardable && !s->is_encoder &&
            (!s->last_picture_entry || !s->last_picture_entry->data[0]) && first_attempt) {
            av_log(avctx, AV_LOG_ERROR, "warning: first frame is no keyframe\n");
            first_attempt = false;
            continue;
        }
        break;
    }

    // A field covers alternate lines, so strides double; the bottom field first moves down by one
    // undoubled line. With a stride of 720 that is an offset of 720 and a step of 1440. Only the
    // copies change, and they are refreshed at each start, so the doubling does not accumulate.
    if (s->picture_structure != PICT_FRAME) {
        for (int i = 0; i < 4; i++) {
            if (s->picture_structure == PICT_BOTTOM_FIELD && s->current_picture.data[i])
                s->current_picture.data[i] += s->current_picture.linesize[i];
            s->current_picture.linesize[i] *= 2;
            s->last_picture.linesize[i] *= 2;
            s->next_ref_copy.linesize[i] *= 2;
        }
    }
    s->hurry_up = avctx->hurry_up;
    s->error_recognition = avctx->er;
    // mpeg_quant selects the MPEG-2 rules for other codecs as well.
    if (s->codec_id == CODEC_ID_MPEG2VIDEO || avctx->mpeg_quant) {
        s->dequantise_intra_fn = s->dequantise_mpeg2_intra;
        s->dequantise_inter_fn = s->dequantise_mpeg2_inter;
    } else {
        s->dequantise_intra_fn = s->dequantise_mpeg1_intra;
        s->dequantise_inter_fn = s->dequantise_mpeg1_inter;
    }
    return 0;
}

void MPV_frame_end(MpegVideoState* s) {
    s->last_pict_type = s->pict_type;
    if (s->pict_type != PICT_TYPE_B)
        s->last_non_b_pict_type = s->pict_type;
    // The encoder gives up unreferenced pictures at once. The decoder waits for the next
    // MPV_frame_start, so its finished picture stays readable until then.
    if (s->is_encoder) {
        for (MpegPicture& pic : s->pool)
            if (pic.data[0] && !pic.reference)
                tq_release_picture(s, &pic);
    }
    s->avctx->last_coded_picture = s->current_picture_ptr;
}

// Builds a block in buf, repeating the nearest picture sample where the block lies outside the w
// by h picture. src addresses the block's position (src_x, src_y), which may itself be outside;
// buf uses the same linesize.
void tq_emulated_edge_mc(uint8_t* buf, const uint8_t* src, int linesize, int block_w, int block_h,
                         int src_x, int src_y, int w, int h) {
    if (w <= 0 || h <= 0 || block_w <= 0 || block_h <= 0)
        return;
    // A block entirely outside is moved to overlap by one line or column.
    if (src_y >= h) {
        // Pointer and coordinate move together. With h = 576 and src_y = 580, src goes back 5
        // lines and src_y becomes 575, leaving one real line to repeat.
        src += int64_t(h - 1 - src_y) * linesize;
        src_y = h - 1;
    } else if (src_y <= -block_h) {
        src += int64_t(1 - block_h - src_y) * linesize;
        src_y = 1 - block_h;
    }
    if (src_x >= w) {
        src += w - 1 - src_x;
        src_x = w - 1;
    } else if (src_x <= -block_w) {
        src += 1 - block_w - src_x;
        src_x = 1 - block_w;
    }
    // The part of the block inside the picture, never empty after the moves above. A 17-wide block
    // at src_x = -3 in a wide picture has real samples in columns 3 to 16.
    const int start_y = std::max(0, -src_y), start_x = std::max(0, -src_x);
    const int end_y = std::min(block_h, h - src_y), end_x = std::min(block_w, w - src_x);
    for (int y = start_y; y < end_y; y++)
        for (int x = start_x; x < end_x; x++)
            buf[int64_t(y) * linesize + x] = src[int64_t(y) * linesize + x];
    for (int y = 0; y < start_y; y++)
        for (int x = start_x; x < end_x; x++)
            buf[int64_t(y) * linesize + x] = buf[int64_t(start_y) * linesize + x];
    for (int y = end_y; y < block_h; y++)
        for (int x = start_x; x < end_x; x++)
            buf[int64_t(y) * linesize + x] = buf[int64_t(end_y - 1) * linesize + x];
    // The sides come last and cover all rows, including those just repeated above and below, which
    // fills the corners with the nearest corner sample.
    for (int y = 0; y < block_h; y++) {
        uint8_t* line = buf + int64_t(y) * linesize;
        for (int x = 0; x < start_x; x++)
            line[x] = line[start_x];
        for (int x = end_x; x < block_w; x++)
            line[x] = line[end_x - 1];
    }
}

void tq_draw_horiz_band(const MpegVideoState* s, int y, int h) {
    SonvidContext* avctx = s->avctx;
    if (!avctx->slice_ready)
        return;
    if (s->picture_structure != PICT_FRAME) {
        // Field positions become frame lines; a first field is reported only if the callback's
        // flags ask for it.
        y *= 2;
        h *= 2;
        if (s->is_first_field && !(avctx->slice_flags & 0x2))
            return;
    }
    // Cuts off the macroblock padding: with a height of 1080, the band at 1072 is 8 lines instead
    // of 16.
    h = std::min(h, s->height - y);
    if (h <= 0)
        return;
    const AVFrame* src;
    // When pictures are reordered, a new reference is shown later than the previous one, so the
    // band comes from the previous reference unless coded order is requested.
    if (s->pict_type == PICT_TYPE_B || s->low_delay || (avctx->slice_flags & 0x1))
        src = s->current_picture_ptr;
    else if (s->last_picture_entry)
        src = s->last_picture_entry;
    else
        return;
    if (!src || !src->data[0])
        return;
    int offset[4] = {0, 0, 0, 0};
    // For single-threaded B frame pictures the offsets stay zero, and y alone tells the callback
    // the position.
    if (!(s->pict_type == PICT_TYPE_B && s->picture_structure == PICT_FRAME && avctx->threads <= 1)) {
        offset[0] = y * s->linesize;
        offset[1] = offset[2] = (y >> s->chroma_y_shift) * s->uvlinesize;
    }
    avctx->slice_ready(avctx, src, offset, y, s->picture_structure, h);
}

// Drops pictures and partly assembled input, as after a seek, but keeps tables and slice contexts,
// so decoding can go on without a new MPV_common_init.
void tq_mpeg_flush(SonvidContext* avctx) noexcept {
    auto* s = static_cast<MpegVideoState*>(avctx->priv_state);
    if (!s)
        return;
    for (MpegPicture& pic : s->pool)
        if (pic.data[0] && (pic.type == BUFFER_TYPE_INTERNAL || pic.type == 2))
            tq_release_picture(s, &pic);
    s->current_picture_ptr = s->last_picture_entry = s->next_ref_entry = nullptr;
    s->current_picture = MpegPicture{};
    s->last_picture = MpegPicture{};
    s->next_ref_copy = MpegPicture{};
    FrameJoin& pc = s->parse_context;
    // All ones contain no zero byte, so bytes from before the flush cannot combine with new ones
    // into a start code.
    pc.scan_state = 0xFFFFFFFFu;
    pc.fill = 0;
    pc.frame_end = 0;
    pc.in_frame = 0;
    pc.overread = 0;
    pc.overread_pos = 0;
}
