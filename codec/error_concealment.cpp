// Error concealment: slices report which macroblocks decoded correctly; at the
// end of the picture every damaged macroblock is rebuilt from the previous
// reference picture with a vector guessed from its neighbours, or, without a
// reference, interpolated from the pixels around it.
#include <algorithm>
#include <cstring>

#include "codec/mpegvideo.h"
#include "codec/mpegvideo_slice.h"
#include "util/log.h"

namespace {

// A field picture covers half the macroblock rows, so the reset, the slice reports and the final
// pass take their row limit from here and agree on which table rows belong to the picture.
int picture_rows(const MpegVideoState* s) {
    return s->picture_structure == PICT_FRAME ? s->mb_rows : s->mb_rows >> 1;
}

// Fills one w x h block at dst from the lines above and below (weights by
// distance), or from the left and right columns, or mid-grey.
void interpolate_block(uint8_t* dst, int stride, int w, int h, bool have_top, bool have_bottom,
                       bool have_left, bool have_right) {
    // Both pointers are formed even when the line they name is missing; they are read only under
    // the matching flag.
    const uint8_t* top = dst - stride;
    const uint8_t* bottom = dst + int64_t(h) * stride;
    // The rows above and below win over the side columns. The two weights sum to h + 1: with h =
    // 16, top 100 and bottom 200, row 0 gives (1600 + 200 + 8) / 17 = 106 and row 15 gives (100 +
    // 3200 + 8) / 17 = 194. All samples read lie outside the block, so writing it does not disturb
    // later pixels.
    for (int y = 0; y < h; y++) {
        uint8_t* line = dst + int64_t(y) * stride;
        for (int x = 0; x < w; x++) {
            int v;
            if (have_top && have_bottom)
                v = (top[x] * (h - y) + bottom[x] * (y + 1) + (h + 1) / 2) / (h + 1);
            else if (have_top)
                v = top[x];
            else if (have_bottom)
                v = bottom[x];
            else if (have_left && have_right)
                v = (line[-1] * (w - x) + line[w] * (x + 1) + (w + 1) / 2) / (w + 1);
            else if (have_left)
                v = line[-1];
            else if (have_right)
                v = line[w];
            else
                v = 128;
            line[x] = uint8_t(v);
        }
    }
}

// Tests the error bits alone; end bits in the same byte do not make a macroblock damaged.
bool damaged(const MpegVideoState* s, int x, int y) {
    return (s->error_status_table[y * s->mb_row_stride + x] & ER_ALL_ERRORS) != 0;
}

// Rebuilds macroblock (x, y) as forward prediction with vector (mx, my) and no residual,
// on the slice context sc (the main thread's, after the slice jobs).
void conceal_from_reference(MpegSliceContext* sc, int x, int y, int mx, int my, uint8_t* dy,
                            uint8_t* dcb, uint8_t* dcr) {
    // The context still describes the last macroblock it handled, so the fields that steer
    // reconstruction are set here as if an inter macroblock had just been parsed.
    const MpegVideoState* s = sc->s;
    sc->mb_x = x;
    sc->mb_y = y;
    sc->is_intra_mb = 0;
    sc->mb_was_skipped = 0;
    sc->dct_type = 0;
    sc->pred_dirs = PRED_FORWARD;
    if (s->picture_structure == PICT_FRAME) {
        sc->vector_layout = MV_LAYOUT_16X16;
    } else {
        sc->vector_layout = MV_LAYOUT_FIELD;
        sc->motion_vertical_field_select[0][0] = s->picture_structure - 1;
    }
    sc->mb_vectors[0][0][0] = mx;
    sc->mb_vectors[0][0][1] = my;
    // Position -1 means no coefficient at all; a value left from an earlier macroblock would let
    // old block data be added to the prediction.
    for (int& l : sc->last_coef_pos)
        l = -1;
    sc->dest[0] = dy;
    sc->dest[1] = dcb;
    sc->dest[2] = dcr;
    // The IDCT adds nothing: every block is marked empty.
    MPV_decode_mb(sc, sc->block);
}

}  // namespace

// Marks the whole picture damaged first, so a macroblock that no slice reports is concealed too.
// The count starts at three per macroblock, one for each of the DC, AC and MV errors that
// tq_er_frame_end sums.
void tq_er_frame_start(MpegVideoState* s) {
    const int rows = picture_rows(s);
    for (int y = 0; y < rows; y++)
        std::memset(s->error_status_table + y * s->mb_row_stride, ER_ALL_ERRORS, size_t(s->mb_cols));
    s->error_count = 3 * s->mb_cols * rows;
}

void tq_er_add_slice(const MpegVideoState* s, int startx, int starty, int endx, int endy,
                     int status) {
    // Positions become raster indices, and both ends of the range are inclusive.
    const int start = starty * s->mb_cols + startx;
    int end = endy * s->mb_cols + endx;
    const int total = picture_rows(s) * s->mb_cols;
    // A slice starting at macroblock 10 that fails at once may report 9 as its end; the range then
    // becomes 10..10.
    if (end < start) {
        if (status & ER_ALL_ERRORS)
            end = start;  // a failure before the first macroblock damages that one
        else {
            av_log(s->avctx, AV_LOG_ERROR, "internal error, slice end before start\n");
            return;
        }
    }
    if (start < 0 || start >= total)
        return;
    end = std::min(end, total - 1);
    // Row by row: no division per macroblock.
    const bool errors = status & ER_ALL_ERRORS;
    // An error report adds its error bits and keeps what is stored, while a clean report clears
    // the error bits and adds its end bits. The result therefore depends on the order of
    // overlapping reports.
    const uint8_t set = uint8_t(errors ? status & ER_ALL_ERRORS : status & ER_ALL_ENDS);
    const uint8_t keep = errors ? uint8_t(0xFF) : uint8_t(~ER_ALL_ERRORS);
    int y = start / s->mb_cols, x = start - y * s->mb_cols;
    for (int i = start; i <= end; y++, x = 0) {
        uint8_t* row = s->error_status_table + int64_t(y) * s->mb_row_stride;
        // With 20 columns and the range 45..67, the first pass starts at row 2, column 5 and marks
        // 15 macroblocks up to column 19; the second marks columns 0 to 7 of row 3.
        const int last = std::min(s->mb_cols - 1, x + (end - i));
        for (int k = x; k <= last; k++)
            row[k] = uint8_t((row[k] & keep) | set);
        i += last - x + 1;
    }
}

void tq_er_frame_end(MpegVideoState* s) {
    SonvidContext* avctx = s->avctx;
    const int rows = picture_rows(s);
    if (!s->current_picture.data[0] || !s->current_picture.mb_type || !s->slices[0])
        return;
    int dc = 0, ac = 0, mv = 0;
    for (int y = 0; y < rows; y++) {
        for (int x = 0; x < s->mb_cols; x++) {
            const uint8_t e = s->error_status_table[y * s->mb_row_stride + x];
            dc += (e & ER_DC_ERROR) != 0;
            ac += (e & ER_AC_ERROR) != 0;
            mv += (e & ER_MV_ERROR) != 0;
        }
    }
    // The recount replaces the starting estimate, and it happens before the er test, so
    // error_count is up to date even when concealment is switched off.
    s->error_count = dc + ac + mv;
    if (s->error_count == 0 || avctx->er == 0)
        return;
    if (avctx->debug & DEBUG_ER) {
        for (int y = 0; y < rows; y++) {
            for (int x = 0; x < s->mb_cols; x++)
                av_log(avctx, AV_LOG_DEBUG, "%2X ", s->error_status_table[y * s->mb_row_stride + x]);
            av_log(avctx, AV_LOG_DEBUG, "\n");
        }
    }
    av_log(avctx, AV_LOG_INFO, "concealing %d DC, %d AC, %d MV errors\n", dc, ac, mv);

    const bool have_ref = s->last_picture_entry && s->last_picture_entry->data[0];
    const int ls = s->current_picture.linesize[0], uvls = s->current_picture.linesize[1];
    const int cw = 16 >> s->chroma_x_shift, ch = 16 >> s->chroma_y_shift;
    MpegSliceContext* sc = s->slices[0];
    // The context is borrowed from the first slice, so its position, quantiser and DCT type are
    // put back after the loop.
    const int saved_x = sc->mb_x, saved_y = sc->mb_y, saved_q = sc->qscale;
    const int saved_dct = sc->dct_type;
    const int max_rows = rows;

    // Status bytes stay unchanged during this pass. A rebuilt macroblock still counts as damaged,
    // so guessed vectors never feed the mean of a later neighbour.
    for (int y = 0; y < rows; y++) {
        for (int x = 0; x < s->mb_cols; x++) {
            if (!damaged(s, x, y))
                continue;
            uint8_t* dy = s->current_picture.data[0] + int64_t(y) * 16 * ls + x * 16;
            uint8_t* dcb = s->current_picture.data[1] + int64_t(y) * ch * uvls + x * cw;
            uint8_t* dcr = s->current_picture.data[2] + int64_t(y) * ch * uvls + x * cw;
            if (have_ref) {
                // Forward prediction with the mean vector of the intact neighbours.
                int sx = 0, sy = 0, n = 0;
                // An intra picture supplies no vectors to average, so the zero vector copies the
                // same position from the reference.
                if (s->pict_type != PICT_TYPE_I) {
                    const int nx[4] = {x - 1, x + 1, x, x};
                    const int ny[4] = {y, y, y - 1, y + 1};
                    for (int k = 0; k < 4; k++) {
                        if (nx[k] < 0 || nx[k] >= s->mb_cols || ny[k] < 0 || ny[k] >= max_rows ||
                            damaged(s, nx[k], ny[k]))
                            continue;
                        const int16_t* v = s->er_mv[ny[k] * s->mb_row_stride + nx[k]];
                        sx += v[0];
                        sy += v[1];
                        n++;
                    }
                }
                // Division truncates towards zero: the vectors (6, -2), (3, 1) and (4, 0) sum to
                // (13, -1) and give (4, 0).
                int mx = n ? sx / n : 0, my = n ? sy / n : 0;
                // Keep the guess inside the reference.
                mx = std::clamp(mx, -32 * x, std::max(-32 * x, 2 * (s->readable_width - 16 - 16 * x)));
                // Limits are in half samples: row 2 with a readable height of 144 allows -64 to
                // 192. The inner max keeps the upper limit from dropping below the lower one,
                // which std::clamp requires, when the reference is under 16 lines high.
                my = std::clamp(my, -32 * y,
                                std::max(-32 * y, 2 * (s->readable_height - 16 - 16 * y)));
                const int pict_type = s->pict_type;
                if (pict_type == PICT_TYPE_I)
                    s->pict_type = PICT_TYPE_P;  // same-frame field references stay off
                conceal_from_reference(sc, x, y, mx, my, dy, dcb, dcr);
                // Restored at once, because the next pass of the loop tests the real picture type
                // again.
                s->pict_type = pict_type;
                s->er_mv[y * s->mb_row_stride + x][0] = int16_t(mx);
                s->er_mv[y * s->mb_row_stride + x][1] = int16_t(my);
            } else {
                // The scan runs down and to the right, so the macroblocks above and to the left
                // are already intact or rebuilt and need no test. Those below and to the right
                // have not been reached and must be intact to be used.
                const bool top = y > 0;
                const bool bottom = y + 1 < max_rows && !damaged(s, x, y + 1);
                const bool left = x > 0;
                const bool right = x + 1 < s->mb_cols && !damaged(s, x + 1, y);
                interpolate_block(dy, ls, 16, 16, top, bottom, left, right);
                if (!(s->flags & CODEC_FLAG_GRAY)) {
                    interpolate_block(dcb, uvls, cw, ch, top, bottom, left, right);
                    interpolate_block(dcr, uvls, cw, ch, top, bottom, left, right);
                }
            }
        }
    }
    sc->mb_x = saved_x;
    sc->mb_y = saved_y;
    sc->qscale = saved_q;
    sc->dct_type = saved_dct;
}
