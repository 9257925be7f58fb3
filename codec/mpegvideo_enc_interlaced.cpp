// MPEG-1/2 video encoder: interlaced coding. The field vector tables of the field
// search (ilme) with the f_codes they need, and the choice between frame and field
// DCT of a macroblock (ildct): the fields are transformed apart when they are
// smoother apart than the frame is, by the ildctcmp measure.
#include <algorithm>
#include <cstring>

#include "codec/mpegvideo_enc.h"
#include "util/mem.h"

// Builds the tables for field vectors and field selects, with a spare row above and below the
// picture and a spare entry to the left. With a row stride of 46 and 36 rows, 1749 entries are
// allocated and macroblock 0 sits at entry 47, so indices -47 to 1701 are valid. On failure it
// returns false and leaves what it has allocated for tq_enc_free_field_tables, so slots not yet
// reached must already be null.
bool tq_enc_alloc_field_tables(MpegEncoderState* e) {
    const MpegVideoState* s = &e->s;
    const int64_t stride = s->mb_row_stride;
    const int64_t entries = stride * (s->mb_rows + 2) + 1;
    for (auto& t : e->field_mv_alloc) {
        t = static_cast<int16_t(*)[2]>(tq_malloc_array(size_t(entries), sizeof(*t)));
        if (!t)
            return false;
        // Entries no search has written, the border among them, read as zero vectors.
        std::memset(static_cast<void*>(t), 0, size_t(entries) * sizeof(*t));
    }
    for (auto& t : e->field_select_alloc) {
        t = static_cast<uint8_t*>(av_mallocz(size_t(entries)));
        if (!t)
            return false;
    }
    // The four P tables take slots 0 to 3 and the B tables the next eight, at 4 + 4 * dir + 2 *
    // field + ref: dir 1, field 0, ref 1 is slot 9.
    int k = 0;
    for (int field = 0; field < 2; field++)
        for (int ref = 0; ref < 2; ref++)
            e->p_field_mv_table[field][ref] = e->field_mv_alloc[k++] + stride + 1;
    for (int dir = 0; dir < 2; dir++)
        for (int field = 0; field < 2; field++)
            for (int ref = 0; ref < 2; ref++)
                e->b_field_mv_table[dir][field][ref] = e->field_mv_alloc[k++] + stride + 1;
    k = 0;
    for (int field = 0; field < 2; field++)
        e->p_field_select_table[field] = e->field_select_alloc[k++] + stride + 1;
    for (int dir = 0; dir < 2; dir++)
        for (int field = 0; field < 2; field++)
            e->b_field_select_table[dir][field] = e->field_select_alloc[k++] + stride + 1;
    return true;
}

// Frees through the allocation arrays, since the table pointers start stride + 1 entries inside
// their blocks. Those pointers are then cleared so none is left dangling.
void tq_enc_free_field_tables(MpegEncoderState* e) {
    for (auto& t : e->field_mv_alloc)
        av_freep(&t);
    for (auto& t : e->field_select_alloc)
        av_freep(&t);
    std::memset(e->p_field_mv_table, 0, sizeof(e->p_field_mv_table));
    std::memset(e->b_field_mv_table, 0, sizeof(e->b_field_mv_table));
    std::memset(e->p_field_select_table, 0, sizeof(e->p_field_select_table));
    std::memset(e->b_field_select_table, 0, sizeof(e->b_field_select_table));
}

// Copies pointers, not vectors: the search works on the encoder's own tables, where
// tq_enc_field_fcodes reads the result.
void tq_enc_field_tables_to_view(const MpegEncoderState* e, MotionEstPicture* mp) {
    if (!e->ilme)
        return;
    for (int field = 0; field < 2; field++) {
        mp->p_field_select_table[field] = e->p_field_select_table[field];
        for (int ref = 0; ref < 2; ref++)
            mp->p_field_mv_table[field][ref] = e->p_field_mv_table[field][ref];
    }
    for (int dir = 0; dir < 2; dir++)
        for (int field = 0; field < 2; field++) {
            mp->b_field_select_table[dir][field] = e->b_field_select_table[dir][field];
            for (int ref = 0; ref < 2; ref++)
                mp->b_field_mv_table[dir][field][ref] = e->b_field_mv_table[dir][field][ref];
        }
}

// Runs after the search and after the frame vectors have set f_code and b_code, because it can
// only raise them. Frame vectors already limited to a smaller code still fit the larger one.
void tq_enc_field_fcodes(MpegEncoderState* e) {
    if (!e->ilme)
        return;
    const MotionEstState* me = &e->slice_enc[0].me;
    if (e->pict_type == PICT_TYPE_P) {
        for (int field = 0; field < 2; field++)
            for (int ref = 0; ref < 2; ref++)
                e->f_code = std::max(
                    e->f_code,
                    tq_get_best_fcode(me, e->p_field_mv_table[field][ref], CANDIDATE_INTER_I));
        // A second pass, as the limit must be the final f_code: if the tables need 1, 3, 2 and 1,
        // fixing the first before the second is measured would hold it to too short a range.
        for (int field = 0; field < 2; field++)
            for (int ref = 0; ref < 2; ref++)
                tq_fix_long_mvs(me, e->p_field_select_table[field], ref,
                                e->p_field_mv_table[field][ref], e->f_code, CANDIDATE_INTER_I, 0);
        return;
    }
    const uint16_t types[2] = {CANDIDATE_FORWARD_I, CANDIDATE_BACKWARD_I};
    // Direction 0 raises f_code and direction 1 b_code, independently of each other.
    int* codes[2] = {&e->f_code, &e->b_code};
    for (int dir = 0; dir < 2; dir++) {
        for (int field = 0; field < 2; field++)
            for (int ref = 0; ref < 2; ref++)
                *codes[dir] = std::max(
                    *codes[dir],
                    tq_get_best_fcode(me, e->b_field_mv_table[dir][field][ref], types[dir]));
        for (int field = 0; field < 2; field++)
            for (int ref = 0; ref < 2; ref++)
                tq_fix_long_mvs(me, e->b_field_select_table[dir][field], ref,
                                e->b_field_mv_table[dir][field][ref], *codes[dir], types[dir], 1);
    }
}

int tq_enc_field_dct(const MpegEncoderState* e, const uint8_t* src, const uint8_t* pred, int ls) {
    // The comparisons that code their block reach the encoder's quantiser through this context.
    void* ctx = const_cast<MpegVideoState*>(&e->s);
    // An intra macroblock is measured alone: its vertical activity (the measure of
    // vsse when that is the choice, else of vsad); a predicted one by its difference
    // from the prediction.
    MeCmpFunc cmp = e->ildct_cmp[0];
    // A handicap in favour of the frame DCT, in the units of the measure.
    int threshold = 400;
    if (!pred)
        cmp = e->ildct_cmp_type == FF_CMP_VSSE ? e->s.dsp.vsse[0] : e->s.dsp.vsad[0];
    else if (e->ildct_cmp_type == FF_CMP_VSSE)
        threshold = 800;
    // Rows 0 to 7 and 8 to 15 are measured apart, like the two rows of blocks a frame DCT would
    // transform.
    const int progressive = cmp(ctx, src, pred, ls, 8) +
                            cmp(ctx, src + 8 * ls, pred ? pred + 8 * ls : nullptr, ls, 8) -
                            threshold;
    // With a measure that is never negative the fields could not score lower, so their two calls
    // are saved.
    if (progressive <= 0)
        return 0;
    // Doubling the stride picks the even rows, then the odd ones. With halves of 700 and 600 and a
    // threshold of 400, fields totalling 880 beat 900 and give 1; a tie at 900 keeps the frame
    // DCT.
    const int interlaced =
        cmp(ctx, src, pred, 2 * ls, 8) + cmp(ctx, src + ls, pred ? pred + ls : nullptr, 2 * ls, 8);
    return interlaced < progressive ? 1 : 0;
}
