// Macroblock reconstruction: motion-compensated prediction from the reference
// pictures and the inverse transform of the coded blocks.
#include <cstring>

#include "codec/dct_constants.h"
#include "codec/mpegvideo.h"
#include "codec/mpegvideo_slice.h"
#include "util/log.h"

namespace {

// One prediction of a 16-wide block, h lines high, into the destinations.
// field_based: a field of a frame picture (every second line, bottom_field
// selects the destination field). field_select picks the source field.
// Inlined: most calls pass constant field arguments and the frame case folds away.
[[gnu::always_inline]] inline void mpeg_motion(const MpegSliceContext* __restrict sc,
                                               const MpegVideoState* __restrict s, uint8_t* dest_y,
                                               uint8_t* dest_cb, uint8_t* dest_cr, int field_based,
                                               int bottom_field, int field_select,
                                               uint8_t* const* ref, const OpPixelsFunc (*op)[4],
                                               int mx, int my, int h) {
    const int ls = s->linesize, uvls = s->uvlinesize;
    // Both a field of a frame picture and a field picture step over every second line, so either
    // one doubles the strides. Only field_based also halves the macroblock row and the height
    // below.
    const int fb = field_based || s->picture_structure != PICT_FRAME;
    const int stride = ls << fb, uvstride = uvls << fb;

    // Vectors are in half samples: bit 0 of dxy asks for horizontal interpolation, bit 1 for
    // vertical. The shift below rounds down, so my = -3 gives line offset -2 plus a half, which is
    // -1.5.
    const int dxy = ((my & 1) << 1) | (mx & 1);
    const int src_x = sc->mb_x * 16 + (mx >> 1);
    const int src_y = (sc->mb_y << (4 - field_based)) + (my >> 1);
    const int v_edge = s->readable_height >> field_based;
    // Signed bounds: a field of a small picture can be lower than the block.
    if (src_x < 0 || src_x > s->readable_width - (mx & 1) - 16 || src_y < 0 ||
        src_y > v_edge - (my & 1) - h) {
        // A vector that fails the test leaves the destination as it was. An odd component needs
        // one more column or line: with a width of 720 and mx odd, the largest src_x is 703,
        // because 17 columns are read.
        av_log(s->avctx, AV_LOG_DEBUG, "MPEG motion vector out of boundary\n");
        return;
    }

    int uvdxy, uvsrc_x, uvsrc_y, uvh, uvw;
    if (s->chroma_y_shift) {  // 4:2:0
        // Division truncates toward zero where a shift would round down. For mx = -3, cmx is -1,
        // which gives column offset -1 plus a half, or -0.5 chroma samples; a shift would have
        // given a full -1.
        const int cmx = mx / 2, cmy = my / 2;
        uvdxy = ((cmy & 1) << 1) | (cmx & 1);
        uvsrc_x = sc->mb_x * 8 + (cmx >> 1);
        uvsrc_y = (sc->mb_y << (3 - field_based)) + (cmy >> 1);
        uvh = h >> 1;
        // Row 1 of op holds the narrower functions for chroma of half width; row 0 is the one luma
        // uses.
        uvw = 1;
    } else if (s->chroma_x_shift) {  // 4:2:2
        // Chroma is halved across but not down, so the vertical half-sample bit, the source line
        // and the height are those of luma.
        const int cmx = mx / 2;
        uvdxy = ((my & 1) << 1) | (cmx & 1);
        uvsrc_x = sc->mb_x * 8 + (cmx >> 1);
        uvsrc_y = src_y;
        uvh = h;
        uvw = 1;
    } else {  // 4:4:4
        uvdxy = dxy;
        uvsrc_x = src_x;
        uvsrc_y = src_y;
        uvh = h;
        uvw = 0;
    }

    if (bottom_field) {
        dest_y += ls;
        dest_cb += uvls;
        dest_cr += uvls;
    }
    // The line number is widened before the multiplication so that the offset is not computed in
    // int.
    const uint8_t* ptr_y = ref[0] + int64_t(src_y) * stride + src_x;
    const uint8_t* ptr_cb = ref[1] + int64_t(uvsrc_y) * uvstride + uvsrc_x;
    const uint8_t* ptr_cr = ref[2] + int64_t(uvsrc_y) * uvstride + uvsrc_x;
    // With the doubled stride, starting one line lower selects the bottom field of the reference.
    if (field_select) {
        ptr_y += ls;
        ptr_cb += uvls;
        ptr_cr += uvls;
    }
    op[0][dxy](dest_y, ptr_y, stride, h);
    if (!(s->flags & CODEC_FLAG_GRAY)) {
        op[uvw][uvdxy](dest_cb, ptr_cb, uvstride, uvh);
        op[uvw][uvdxy](dest_cr, ptr_cr, uvstride, uvh);
    }
}

// All predictions of one direction.
void mpv_motion(const MpegSliceContext* __restrict sc, const MpegVideoState* __restrict s,
                uint8_t* dy, uint8_t* dcb, uint8_t* dcr, int dir, uint8_t* const* ref,
                const OpPixelsFunc (*op)[4]) {
    const int(*mv)[2] = sc->mb_vectors[dir];
    const int* fsel = sc->motion_vertical_field_select[dir];
    const bool field_pic = s->picture_structure != PICT_FRAME;
    // In the second field of a P pair the opposite-parity field is the first one.
    auto field_ref = [&](int select) -> uint8_t* const* {
        // A select of 0 matches picture_structure 1, and a select of 1 matches 2. So structure 2
        // with select 0 reads the picture being decoded, while select 1 stays with ref. Without a
        // current picture, ref is used as well.
        if (field_pic && s->picture_structure != select + 1 && s->pict_type != PICT_TYPE_B &&
            !s->is_first_field && s->current_picture_ptr)
            return s->current_picture_ptr->data;
        return ref;
    };
    switch (sc->vector_layout) {
    case MV_LAYOUT_16X16:
        mpeg_motion(sc, s, dy, dcb, dcr, 0, 0, 0, ref, op, mv[0][0], mv[0][1], 16);
        break;
    case MV_LAYOUT_FIELD:
        if (!field_pic) {
            // Each destination field gets its own vector and 8 lines, and fsel[i] chooses the
            // source field independently of the destination field i.
            for (int i = 0; i < 2; i++)
                mpeg_motion(sc, s, dy, dcb, dcr, 1, i, fsel[i], ref, op, mv[i][0], mv[i][1], 8);
        } else {
            mpeg_motion(sc, s, dy, dcb, dcr, 0, 0, fsel[0], field_ref(fsel[0]), op, mv[0][0],
                        mv[0][1], 16);
        }
        break;
    case MV_LAYOUT_16X8: {
        const int cur_ls = s->current_picture.linesize[0], cur_uvls = s->current_picture.linesize[1];
        for (int i = 0; i < 2; i++) {
            // mpeg_motion derives the source from mb_y alone, so the lower half must be moved
            // through the vector: 16 half samples are 8 lines.
            mpeg_motion(sc, s, dy, dcb, dcr, 0, 0, fsel[i], field_ref(fsel[i]), op, mv[i][0],
                        mv[i][1] + 16 * i, 8);
            dy += 8 * cur_ls;
            dcb += (8 >> s->chroma_y_shift) * cur_uvls;
            dcr += (8 >> s->chroma_y_shift) * cur_uvls;
        }
        break;
    }
    case MV_LAYOUT_DMV:
        if (!field_pic) {
            for (int i = 0; i < 2; i++) {
                // The first pass predicts both fields from the same parity (j ^ 0), the second
                // from the opposite parity (j ^ 1). Vectors 0 and 1 serve the first pass, 2 and 3
                // the second.
                for (int j = 0; j < 2; j++)
                    mpeg_motion(sc, s, dy, dcb, dcr, 1, j, j ^ i, ref, op, mv[2 * i + j][0],
                                mv[2 * i + j][1], 8);
                // The second pass has to blend with the first one, not replace it.
                op = s->dsp.avg_pixels_tab;
            }
        } else {
            uint8_t* const* r = ref;
            for (int i = 0; i < 2; i++) {
                // For i = 0 the source has the picture's own parity, for i = 1 the opposite one:
                // structure 1 gives selects 0 then 1, structure 2 gives 1 then 0. The vectors used
                // are 0 and 2.
                mpeg_motion(sc, s, dy, dcb, dcr, 0, 0, s->picture_structure != i + 1, r, op,
                            mv[2 * i][0], mv[2 * i][1], 16);
                op = s->dsp.avg_pixels_tab;
                // In a second field, the opposite-parity field belongs to the current picture, so
                // the reference changes after the first prediction.
                if (!s->is_first_field && s->current_picture_ptr)
                    r = s->current_picture_ptr->data;
            }
        }
        break;
    default: break;
    }
}

// The common case with the decisions made once: a frame picture, one frame
// vector for the direction, 4:2:0 in colour. Both chroma planes go through
// one kernel call.
[[gnu::always_inline]] inline void motion_16x16_420(const MpegSliceContext* __restrict sc,
                                                    const MpegVideoState* __restrict s, uint8_t* dy,
                                                    uint8_t* dcb, uint8_t* dcr, const int* mv,
                                                    uint8_t* const* ref, bool avg) {
    const int mx = mv[0], my = mv[1];
    const int src_x = sc->mb_x * 16 + (mx >> 1);
    const int src_y = sc->mb_y * 16 + (my >> 1);
    // The same bounds as in mpeg_motion with h = 16. A failing vector skips luma and chroma
    // together.
    if (src_x < 0 || src_x > s->readable_width - (mx & 1) - 16 || src_y < 0 ||
        src_y > s->readable_height - (my & 1) - 16) {
        av_log(s->avctx, AV_LOG_DEBUG, "MPEG motion vector out of boundary\n");
        return;
    }
    const int ls = s->linesize, uvls = s->uvlinesize;
    const int cmx = mx / 2, cmy = my / 2;
    // One offset serves both chroma planes, since they share stride and vector.
    const int64_t uvoff = int64_t(sc->mb_y * 8 + (cmy >> 1)) * uvls + sc->mb_x * 8 + (cmx >> 1);
    const int dxy = ((my & 1) << 1) | (mx & 1), uvdxy = ((cmy & 1) << 1) | (cmx & 1);
    const uint8_t* py = ref[0] + int64_t(src_y) * ls + src_x;
    // avg blends with what the destination already holds, so it needs an earlier prediction there.
    if (avg) {
        s->dsp.avg_pixels_tab[0][dxy](dy, py, ls, 16);
        s->dsp.avg_chroma_pair_tab[uvdxy](dcb, dcr, ref[1] + uvoff, ref[2] + uvoff, uvls, 8);
    } else {
        s->dsp.put_pixels_tab[0][dxy](dy, py, ls, 16);
        s->dsp.put_chroma_pair_tab[uvdxy](dcb, dcr, ref[1] + uvoff, ref[2] + uvoff, uvls, 8);
    }
}

enum class BlockKind { full, dc, dc63 };

// Which short cut the block allows: only the DC set, or the DC and a mismatch bit.
inline BlockKind block_kind(const MpegVideoState* __restrict s, const int16_t* block, int last) {
    // A negative last also counts as full. That matters for intra blocks, which are put even when
    // last is negative.
    if (last != 0 || !s->dc_only_idct)
        return BlockKind::full;
    // last can be 0 while position 63 is nonzero, so the coefficient itself is read, through the
    // permutation because the block is stored in the IDCT's order.
    const int c63 = block[s->dsp.idct_permutation[63]];
    if (c63 == 0)
        return BlockKind::dc;
    return c63 == 1 || c63 == -1 ? BlockKind::dc63 : BlockKind::full;
}

inline uint8_t clamp_pixel(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// A block whose only coefficient is the DC c: every sample the same.
void idct_dc_put(uint8_t* dst, int line_size, int c) {
    const uint8_t p = clamp_pixel(simple_idct_consts::dc_value(c));
    for (int y = 0; y < 8; y++)
        std::memset(dst + int64_t(y) * line_size, p, 8);
}

bool skip_transform(const MpegVideoState* __restrict s) {
    const SonvidContext* avctx = s->avctx;
    const int level = avctx->skip_transform_level;
    return avctx->hurry_up > 1 || (level >= 8 && s->pict_type == PICT_TYPE_B) ||
           (level >= 32 && s->pict_type != PICT_TYPE_I) || level >= 48;
}

// The coded blocks' inverse transform, added to the prediction (Add) or put as the
// picture (intra, where every block is coded). Side-by-side blocks go through one
// two-block transform when both need the full IDCT.
template <bool Add>
[[gnu::always_inline]] inline void transform_blocks(const MpegSliceContext* __restrict sc,
                                                    const MpegVideoState* __restrict s,
                                                    int16_t block[12][64], uint8_t* dest_y,
                                                    uint8_t* dest_cb, uint8_t* dest_cr) {
    const int ls = s->current_picture.linesize[0];
    const int uvls = s->current_picture.linesize[1];
    // With dct_type set, the upper and lower blocks interleave lines. For ls = 720 the stride
    // becomes 1440 and the lower blocks start 720 bytes down, instead of 720 and 5760.
    const int dct_ls = ls << sc->dct_type;
    const int dct_off = sc->dct_type ? ls : ls * 8;
    const int* last = sc->last_coef_pos;
    // Blocks n and n + 1 both coded, and both needing the full transform.
    auto both_full = [&](int n) {
        return last[n] >= 0 && last[n + 1] >= 0 &&
               block_kind(s, block[n], last[n]) == BlockKind::full &&
               block_kind(s, block[n + 1], last[n + 1]) == BlockKind::full;
    };
    // An uncoded block adds nothing and is skipped for Add, but a put must still write its
    // samples, as no prediction lies beneath.
    auto one = [&](int n, uint8_t* dst, int stride) {
        if (Add && last[n] < 0)
            return;
        switch (block_kind(s, block[n], last[n])) {
        case BlockKind::dc:
            if constexpr (Add)
                s->dsp.idct_dc_add(dst, stride, block[n][0]);
            else
                idct_dc_put(dst, stride, block[n][0]);
            break;
        case BlockKind::dc63:
            (Add ? s->dsp.idct_dc63_add : s->dsp.idct_dc63_put)(
                dst, stride, block[n][0], block[n][s->dsp.idct_permutation[63]]);
            break;
        default: (Add ? s->dsp.idct_add : s->dsp.idct_put)(dst, stride, block[n]); break;
        }
    };
    auto pair = [&](int n, uint8_t* dst, int stride) {
        // The two-block transform takes blocks n and n + 1 as adjacent arrays. If either is
        // uncoded or allows a short cut, both are handled singly.
        if (both_full(n)) {
            (Add ? s->dsp.idct_add2 : s->dsp.idct_put2)(dst, stride, block[n]);
        } else {
            one(n, dst, stride);
            one(n + 1, dst + 8, stride);
        }
    };
    pair(0, dest_y, dct_ls);
    pair(2, dest_y + dct_off, dct_ls);
    if (s->flags & CODEC_FLAG_GRAY)
        return;
    // In 4:2:0 there is one block per chroma plane, so dct_type has no effect on chroma. The pair
    // goes to two separate planes instead of side by side.
    if (s->chroma_y_shift) {
        if (both_full(4)) {
            (Add ? s->dsp.idct_add2_apart : s->dsp.idct_put2_apart)(dest_cb, dest_cr, uvls,
                                                                   block[4]);
        } else {
            one(4, dest_cb, uvls);
            one(5, dest_cr, uvls);
        }
        return;
    }
    // The other formats have two chroma blocks above each other, so these follow dct_type like
    // luma. Even block numbers are Cb, odd ones Cr.
    const int uv_ls = uvls << sc->dct_type;
    const int uv_off = sc->dct_type ? uvls : uvls * 8;
    one(4, dest_cb, uv_ls);
    one(5, dest_cr, uv_ls);
    one(6, dest_cb + uv_off, uv_ls);
    one(7, dest_cr + uv_off, uv_ls);
    // Full-width chroma adds a right-hand column, 8 samples across, in blocks 8 to 11.
    if (!s->chroma_x_shift) {
        one(8, dest_cb + 8, uv_ls);
        one(9, dest_cr + 8, uv_ls);
        one(10, dest_cb + uv_off + 8, uv_ls);
        one(11, dest_cr + uv_off + 8, uv_ls);
    }
}

}  // namespace

void tq_idct_dc_put(uint8_t* dst, int line_size, int c) { idct_dc_put(dst, line_size, c); }

// Rebuilds one macroblock at sc->dest. The order matters: prediction writes the destination first,
// then the residual is added to it; intra blocks overwrite it directly.
void MPV_decode_mb(MpegSliceContext* __restrict sc, int16_t block[12][64]) {
    const MpegVideoState* __restrict s = sc->s;
    const int mb_xy = sc->mb_y * s->mb_row_stride + sc->mb_x;
    // Stored before the early return below, so skipped macroblocks record their qscale too.
    s->current_picture.mb_qscale[mb_xy] = int8_t(sc->qscale);

    if (!s->is_encoder) {
        uint8_t* age = &s->mb_skip_table[mb_xy];
        // The table counts up to 99 how long a macroblock has gone unchanged. With a picture age
        // of 2, a count of 1 becomes 2 and the copy is left out, provided the picture is a
        // reference. The flag is cleared here so that it covers one macroblock.
        if (sc->mb_was_skipped) {
            sc->mb_was_skipped = 0;
            if (*age < 99)
                (*age)++;
            // The reused buffer already holds these pixels from an earlier picture.
            if (*age >= s->current_picture.age && s->current_picture.reference)
                return;
        } else if (!s->current_picture.reference) {
            if (*age < 99)
                (*age)++;
        } else {
            *age = 0;
        }
    }

    uint8_t* dest_y = sc->dest[0];
    uint8_t* dest_cb = sc->dest[1];
    uint8_t* dest_cr = sc->dest[2];
    const bool gray = s->flags & CODEC_FLAG_GRAY;

    if (s->is_encoder) {
        // The encoder's blocks hold levels: they are dequantised as a decoder does.
        const int nblocks = s->chroma_format == 2 ? 8 : 6;
        const DequantiseFn dequantise =
            sc->is_intra_mb ? s->dequantise_intra_fn : s->dequantise_inter_fn;
        // Blocks are dequantised in place, before the transform reads them; those with a negative
        // last position are left alone.
        for (int n = 0; n < nblocks; n++)
            if (sc->last_coef_pos[n] >= 0)
                dequantise(sc, block[n], n, sc->qscale);
    }

    if (!sc->is_intra_mb) {
        // A direction counts only if it is requested and its picture exists with a luma plane.
        // With neither, the residual is added to whatever the destination holds.
        const MpegPicture* fwd = sc->pred_dirs & PRED_FORWARD ? s->last_picture_entry : nullptr;
        const MpegPicture* bwd = sc->pred_dirs & PRED_BACKWARD ? s->next_ref_entry : nullptr;
        if (fwd && !fwd->data[0])
            fwd = nullptr;
        if (bwd && !bwd->data[0])
            bwd = nullptr;
        if (sc->vector_layout == MV_LAYOUT_16X16 && s->picture_structure == PICT_FRAME &&
            s->chroma_y_shift && !gray) {
            if (fwd)
                motion_16x16_420(sc, s, dest_y, dest_cb, dest_cr, sc->mb_vectors[0][0], fwd->data,
                                 false);
            // Averaging depends on whether a forward prediction was attempted, not on pred_dirs:
            // if the forward picture was dropped, the backward one must overwrite.
            if (bwd)
                motion_16x16_420(sc, s, dest_y, dest_cb, dest_cr, sc->mb_vectors[1][0], bwd->data,
                                 fwd != nullptr);
        } else {
            const OpPixelsFunc(*op)[4] = s->dsp.put_pixels_tab;
            if (fwd) {
                mpv_motion(sc, s, dest_y, dest_cb, dest_cr, 0, s->last_picture_entry->data, op);
                // Switched only after a forward prediction, so a lone backward prediction still
                // uses put.
                op = s->dsp.avg_pixels_tab;
            }
            if (bwd)
                mpv_motion(sc, s, dest_y, dest_cb, dest_cr, 1, s->next_ref_entry->data, op);
        }
        if (!skip_transform(s))
            transform_blocks<true>(sc, s, block, dest_y, dest_cb, dest_cr);
    } else if (!skip_transform(s)) {
        // With the transform skipped, an intra macroblock writes no samples at all.
        transform_blocks<false>(sc, s, block, dest_y, dest_cb, dest_cr);
    }
}
