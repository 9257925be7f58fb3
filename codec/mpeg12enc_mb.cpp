// MPEG-1/2 video bitstream writer: macroblocks (address increments, modes, motion
// vector differences, coded block patterns and the DCT coefficient blocks).
#include <cstring>

#include "codec/mpeg12_tables.h"
#include "codec/mpeg12enc.h"
#include "util/error.h"

namespace {

// The two values this writer puts in the 2-bit motion type field, sent when frame_pred_frame_dct
// is 0: 01 announces two field vectors per direction, 10 one frame vector.
constexpr int MOTION_TYPE_FIELD = 1;
constexpr int MOTION_TYPE_FRAME = 2;

// Table B.1 escape: adds 33 to the increment.
constexpr int MB_ADDR_ESCAPE = 33;

// Each call moves the mark, so the bits since the previous call go to whichever counter the caller
// adds them to. Moving a call in mpeg1_encode_mb therefore shifts bits between header, vector and
// texture counts.
int bits_since_last(Mpeg12SliceWriter* w) {
    const int64_t now = put_bits_count(&w->pb);
    const int bits = int(now - w->last_bits);
    w->last_bits = now;
    return bits;
}

// Takes the new quantiser as an argument because w->qscale still holds the old one while the
// macroblock header is written.
void put_qscale(Mpeg12SliceWriter* w, int qscale) {
    write_bits(&w->pb, 5,
               uint32_t(tq_mpeg12_qscale_code(qscale, w->enc->seq.mpeg2 && w->pic->q_scale_type)));
}

// A vector difference: motion_code from Table B.10 with its sign, then r residual bits.
void put_mv_diff(BitWriter* pb, int f_code, int diff) {
    if (diff == 0) {
        write_bits(pb, 1, 1);
        return;
    }
    // An f_code outside 1..9 counts as 1, which keeps the shifts below in range.
    const int r = f_code >= 1 && f_code <= 9 ? f_code - 1 : 0;
    // Wrap into [-16 << r, (16 << r) - 1]: the decoder wraps its sum the same way.
    const uint32_t range = 32u << r;
    // Unsigned arithmetic makes the mask work for negative differences too. With f_code 1 the
    // range is 32, so a difference of 20 becomes (36 & 31) - 16 = -12, which leads the decoder to
    // the same vector after its own wrap.
    const int wrapped = int((uint32_t(diff) + (range >> 1)) & (range - 1)) - int(range >> 1);
    if (wrapped == 0) {  // a whole period apart: the predictor itself
        write_bits(pb, 1, 1);
        return;
    }
    const int sign = wrapped < 0;
    const int magnitude = (sign ? -wrapped : wrapped) - 1;
    // The upper part of the magnitude selects the table code and the low r bits follow as the
    // residual. For f_code 3 (r = 2) and a difference of -7, magnitude is 6, code is 2 and the
    // residual is 2.
    const int code = (magnitude >> r) + 1;  // 1..16
    write_bits(pb, tq_mpeg12_mbMotionVectorTable[code][1] + 1,
               uint32_t(tq_mpeg12_mbMotionVectorTable[code][0] << 1 | sign));
    if (r > 0)
        write_bits(pb, r, uint32_t(magnitude) & ((1u << r) - 1));
}

// Zero is tested first because __builtin_clz(0) is undefined.
int bit_length(unsigned v) { return v ? 32 - __builtin_clz(v) : 0; }

void put_dc(Mpeg12SliceWriter* w, int component, int diff) {
    const int chroma = component != 0;
    if (diff >= -DC_TABLE_RANGE && diff <= DC_TABLE_RANGE) {
        // An entry packs the code length into its low 8 bits and the finished code above them, so
        // the usual small difference costs one lookup and one write.
        const uint32_t entry = w->enc->dc_code[chroma][diff + DC_TABLE_RANGE];
        write_bits(&w->pb, int(entry & 0xFF), entry >> 8);
        return;
    }
    // Differences beyond the table occur with intra_dc_precision above 0.
    int size = bit_length(unsigned(diff < 0 ? -diff : diff));
    // The clamp also bounds the index into the size code tables below.
    if (size > 11)
        size = 11;  // no valid DC differs by more than 2047
    // Negative differences are sent as the low bits of diff - 1, so their top bit is 0 while that
    // of a positive one is 1. For -300 the size is 9 and the bits are -301 & 511 = 211.
    const uint32_t bits = uint32_t(diff > 0 ? diff : diff - 1) & ((1u << size) - 1);
    if (chroma)
        write_bits(&w->pb, tq_mpeg12_vlc_dc_chroma_bits[size], tq_mpeg12_vlc_dc_chroma_code[size]);
    else
        write_bits(&w->pb, tq_mpeg12_vlc_dc_lum_bits[size], tq_mpeg12_vlc_dc_lum_code[size]);
    write_bits(&w->pb, size, bits);
}

// MPEG-2 sends the level as 12-bit two's complement. MPEG-1 uses one byte up to 127 in magnitude
// and two beyond that, the first being 0x00 or 0x80 to tell the sign: 200 becomes 0x00C8 and -200
// becomes 0x8038.
void put_escape_level(BitWriter* pb, int mpeg2, int level) {
    if (mpeg2) {
        write_bits(pb, 12, uint32_t(level) & 0xFFF);
    } else if (level >= -127 && level <= 127) {
        write_bits(pb, 8, uint32_t(level) & 0xFF);
    } else if (level > 127) {
        write_bits(pb, 16, uint32_t(level) & 0xFF);
    } else {
        write_bits(pb, 16, 0x8000 | ((uint32_t(level) + 256) & 0xFF));
    }
}

// One block: intra DC, then (run, level) codes along the scan and the end of block.
void put_block(Mpeg12SliceWriter* w, const int16_t* block, int n, int last_index, bool intra) {
    const Mpeg12EncContext* enc = w->enc;
    const int mpeg2 = enc->seq.mpeg2;
    // The scan entries are already permuted positions, so block[scan[i]] reads the i-th level in
    // coding order without a further lookup.
    const uint8_t* scan = w->pic->alternate_scan && mpeg2 ? enc->alternate_scan.permutated
                                                          : enc->zigzag_scan.permutated;
    const RunLevelTable& rl =
        intra && mpeg2 && w->pic->intra_vlc_format ? tq_rl_mpeg2 : tq_rl_mpeg1;
    BitWriter* pb = &w->pb;
    int i, last_non_zero;
    if (intra) {
        // Blocks 0..3 share the luma predictor. Blocks 4 and 6 use predictor 1, blocks 5 and 7
        // predictor 2, which covers 4:2:0 and 4:2:2 alike.
        const int component = n < 4 ? 0 : (n & 1) + 1;
        const int dc = block[0];
        put_dc(w, component, dc - w->dc_pred[component]);
        // The next block of the same component predicts from this DC, so blocks must be written in
        // index order.
        w->dc_pred[component] = dc;
        i = 1;
        last_non_zero = 0;
    } else {
        const int level = block[scan[0]];
        // A coded non-inter-empty block cannot begin with the end-of-block code, which leaves the
        // 2-bit patterns 10 and 11 free for a first level of 1 or -1 with no zeros before it.
        if (level == 1 || level == -1) {
            write_bits(pb, 2,
                       uint32_t(2 | (level < 0)));  // '1s', the first coefficient's short code
            i = 1;
            last_non_zero = 0;
        } else {
            i = 0;
            // Starting at -1 makes the run of the first level equal its scan index: at i = 3 the
            // run is 3 - (-1) - 1 = 3.
            last_non_zero = -1;
        }
    }
    // Keeps the loop inside the 64 scan entries.
    if (last_index > 63)
        last_index = 63;
    for (; i <= last_index; i++) {
        const int level = block[scan[i]];
        if (!level)
            continue;
        const int run = i - last_non_zero - 1;
        const int alevel = level < 0 ? -level : level;
        const int sign = level < 0;
        // Codes of one run are consecutive by level, so level 1 sits at index_run and level 3 two
        // entries later. A level above the run's maximum has no code and goes through the escape.
        if (alevel <= rl.max_level[0][run]) {
            const int code = rl.index_run[0][run] + alevel - 1;
            write_bits(pb, rl.table_vlc[code][1] + 1,
                       uint32_t(rl.table_vlc[code][0]) << 1 | uint32_t(sign));
        } else {
            // Entry n of the table is the escape code and entry n + 1 the end of block. After the
            // escape, run and level are sent as plain fixed fields.
            write_bits(pb, rl.table_vlc[rl.n][1], rl.table_vlc[rl.n][0]);  // escape
            write_bits(pb, 6, uint32_t(run));
            put_escape_level(pb, mpeg2, level);
        }
        last_non_zero = i;
    }
    write_bits(pb, rl.table_vlc[rl.n + 1][1], rl.table_vlc[rl.n + 1][0]);  // end of block
}

// The two field vectors of one direction: field select, x to the predictor, y to half
// the predictor (the predictors keep frame units).
void put_field_vectors(Mpeg12SliceWriter* w, const Mpeg12MbDecision* d, int dir, int f_code) {
    for (int k = 0; k < 2; k++) {
        write_bits(&w->pb, 1, uint32_t(d->field_select[dir][k] & 1));
        put_mv_diff(&w->pb, f_code, d->mv[dir][k][0] - w->mv_pred[dir][k][0]);
        // Field vectors count y in field lines, hence the halving here and the doubling on store.
        // With a predictor of 14 and a new y of 5, the difference sent is 5 - 7 = -2 and the
        // stored predictor is 10.
        put_mv_diff(&w->pb, f_code, d->mv[dir][k][1] - (w->mv_pred[dir][k][1] >> 1));
        w->mv_pred[dir][k][0] = d->mv[dir][k][0];
        w->mv_pred[dir][k][1] = d->mv[dir][k][1] * 2;
    }
}

void put_frame_vector(Mpeg12SliceWriter* w, const int mv[2], int dir, int f_code) {
    put_mv_diff(&w->pb, f_code, mv[0] - w->mv_pred[dir][0][0]);
    put_mv_diff(&w->pb, f_code, mv[1] - w->mv_pred[dir][0][1]);
    // Both predictor slots take the frame vector, so that a following field macroblock can predict
    // its second vector from it as well.
    w->mv_pred[dir][0][0] = w->mv_pred[dir][1][0] = mv[0];
    w->mv_pred[dir][0][1] = w->mv_pred[dir][1][1] = mv[1];
}

void put_pattern(Mpeg12SliceWriter* w, int cbp, int chroma_format) {
    if (chroma_format == 2) {
        // The table covers the first six blocks and the last two follow as raw bits. A pattern of
        // 0x85 (blocks 0, 5 and 7) uses entry 33 and then the bits 01.
        write_bits(&w->pb, tq_mpeg12_mbPatTable[cbp >> 2][1], tq_mpeg12_mbPatTable[cbp >> 2][0]);
        write_bits(&w->pb, 2, uint32_t(cbp) & 3);
    } else {
        write_bits(&w->pb, tq_mpeg12_mbPatTable[cbp][1], tq_mpeg12_mbPatTable[cbp][0]);
    }
}

void reset_dc_pred(Mpeg12SliceWriter* w) {
    // The mid-range DC at the picture's precision: 128, 256, 512 or 1024 for precision 0 to 3.
    const int dc = 128 << (w->enc->seq.mpeg2 ? w->pic->intra_dc_precision & 3 : 0);
    w->dc_pred[0] = w->dc_pred[1] = w->dc_pred[2] = dc;
}

// Runs before the first bit is written, so a rejected decision leaves both the stream and the
// writer's state untouched. Intra macroblocks are accepted in every picture type.
int check_decision(const Mpeg12SliceWriter* w, const Mpeg12MbDecision* d) {
    const int type = w->pic->pict_type;
    if (d->intra)
        return 0;
    if (type != MPEG12_PICT_P && type != MPEG12_PICT_B)
        return ERR_INVALID_DATA;
    const int dirs = d->pred_dirs & (MPEG12_DIR_FORWARD | MPEG12_DIR_BACKWARD);
    if (type == MPEG12_PICT_P && dirs != MPEG12_DIR_FORWARD)
        return ERR_INVALID_DATA;
    if (type == MPEG12_PICT_B && !dirs)
        return ERR_INVALID_DATA;
    if (d->field && (!w->enc->seq.mpeg2 || w->pic->frame_pred_frame_dct))
        return ERR_INVALID_DATA;
    return 0;
}

}  // namespace

int mpeg1_encode_mb(Mpeg12SliceWriter* w, const Mpeg12MbDecision* d) noexcept {
    if (int ret = check_decision(w, d); ret < 0)
        return ret;
    const Mpeg12EncContext* enc = w->enc;
    const Mpeg12PictureSettings* pic = w->pic;
    const int mpeg2 = enc->seq.mpeg2;
    // MPEG-1 is written as 4:2:0 whatever the sequence settings say.
    const int chroma_format = mpeg2 ? enc->seq.chroma_format : 1;
    const int nblocks = chroma_format == 2 ? 8 : 6;
    const int pict_type = pic->pict_type;
    const int dirs = d->pred_dirs & (MPEG12_DIR_FORWARD | MPEG12_DIR_BACKWARD);
    const bool frame_pred = !mpeg2 || pic->frame_pred_frame_dct;
    BitWriter* pb = &w->pb;

    // An intra macroblock codes every block (its DC at least).
    int cbp = 0;
    // Block 0 gets the highest bit, matching the pattern tables: in 4:2:0, blocks 0 and 5 give
    // 100001, or 33.
    for (int i = 0; i < nblocks; i++)
        if (d->intra || d->last_index[i] >= 0)
            cbp |= 1 << (nblocks - 1 - i);

    const bool first_in_slice = w->mb_x == w->resync_mb_x && w->mb_y == w->resync_mb_y;
    // Slices end with their row in MPEG-2; an MPEG-1 picture ends with a coded macroblock.
    const bool last_of_row = w->mb_x == enc->mb_cols - 1;
    const bool must_code =
        first_in_slice || (mpeg2 ? last_of_row : last_of_row && w->mb_y == enc->mb_rows - 1);
    // A skipped macroblock sends no type or vectors, so the decoder must be able to infer its
    // prediction. That excludes field vectors, and a dquant on a skipped macroblock is dropped.
    if (cbp == 0 && !d->intra && !d->field && !must_code) {
        bool skip = false;
        if (pict_type == MPEG12_PICT_P) {
            // In a P-picture the decoder assumes a zero vector for a skip, whatever the predictor
            // holds.
            skip = d->mv[0][0][0] == 0 && d->mv[0][0][1] == 0;
        } else if (dirs == w->prev_pred_dirs) {
            // In a B-picture a skip repeats the previous directions and vectors. After an intra
            // macroblock prev_pred_dirs is 0, which equals no valid direction set, so the next one
            // is written.
            skip = true;
            for (int dir = 0; dir < 2; dir++)
                if (dirs & (1 << dir))
                    skip = skip && d->mv[dir][0][0] == w->mv_pred[dir][0][0] &&
                           d->mv[dir][0][1] == w->mv_pred[dir][0][1];
        }
        if (skip) {
            w->skip_run++;
            w->skip_count++;
            // The skip's bit is taken from the longer address increment of the next
            // macroblock, so that the counters still add up to the bits written.
            w->misc_bits++;
            w->last_bits++;
            // A skip in a P-picture zeroes the vector predictors as the decoder does. In a
            // B-picture they stay, since the skip just reused them.
            if (pict_type == MPEG12_PICT_P)
                std::memset(w->mv_pred, 0, sizeof(w->mv_pred));
            reset_dc_pred(w);
            return 1;
        }
    }

    // macroblock_address_increment
    int run = first_in_slice ? w->mb_x : w->skip_run;
    // The run is the address increment minus one, counted from the row start for a slice's first
    // macroblock. A run of 40 writes one escape and then entry 7, an increment of 33 + 8 = 41.
    for (; run >= MB_ADDR_ESCAPE; run -= MB_ADDR_ESCAPE)
        write_bits(pb, tq_mpeg12_mbAddrIncrTable[MB_ADDR_ESCAPE][1],
                   tq_mpeg12_mbAddrIncrTable[MB_ADDR_ESCAPE][0]);
    write_bits(pb, tq_mpeg12_mbAddrIncrTable[run][1], tq_mpeg12_mbAddrIncrTable[run][0]);
    w->skip_run = 0;

    // Macroblock types without coded blocks have no quantiser field, so with an empty pattern
    // dquant is ignored and the quantiser stays as it was.
    const bool quant = d->dquant != 0 && cbp != 0;
    const int new_qscale = quant ? w->qscale + d->dquant : w->qscale;
    const uint32_t motion_type = d->field ? MOTION_TYPE_FIELD : MOTION_TYPE_FRAME;

    if (d->intra) {
        // Intra types are 1 or, with a quantiser, 01 in I-pictures. P- and B-pictures share 00011
        // and 000001.
        if (pict_type == MPEG12_PICT_I)
            quant ? write_bits(pb, 2, 1) : write_bits(pb, 1, 1);
        else
            quant ? write_bits(pb, 6, 1) : write_bits(pb, 5, 3);
        if (!frame_pred)
            write_bits(pb, 1, uint32_t(d->dct_type & 1));
        if (quant)
            put_qscale(w, new_qscale);
        w->misc_bits += bits_since_last(w);
        if (mpeg2 && pic->concealment_motion_vectors) {
            put_frame_vector(w, d->mv[0][0], 0, pic->f_code);
            // The marker keeps the bits after the concealment vector from imitating a start code.
            write_bits(pb, 1, 1);  // marker_bit
            w->mv_bits += bits_since_last(w);
        } else {
            // Without a concealment vector, an intra macroblock resets the predictors of both
            // directions, so the next vector is coded in full.
            std::memset(w->mv_pred, 0, sizeof(w->mv_pred));
        }
        w->i_count++;
        w->prev_pred_dirs = 0;
    } else if (pict_type == MPEG12_PICT_P) {
        // Field prediction with zero vectors does not count as zero, because the type without
        // motion compensation implies a frame vector.
        const bool zero = !d->field && d->mv[0][0][0] == 0 && d->mv[0][0][1] == 0;
        if (cbp && zero) {
            // No motion compensation: the zero vector is implied.
            quant ? write_bits(pb, 5, 1) : write_bits(pb, 2, 1);
            if (!frame_pred)
                write_bits(pb, 1, uint32_t(d->dct_type & 1));
            if (quant)
                put_qscale(w, new_qscale);
            w->misc_bits += bits_since_last(w);
            std::memset(w->mv_pred[0], 0, sizeof(w->mv_pred[0]));
        } else {
            // A zero vector with no coefficients also arrives here when the macroblock may not be
            // skipped. It takes type 001 and sends the vector explicitly, as P-pictures have no
            // type lacking both vector and pattern.
            if (cbp)
                quant ? write_bits(pb, 5, 2) : write_bits(pb, 1, 1);
            else
                write_bits(pb, 3, 1);
            if (!frame_pred)
                write_bits(pb, 2, motion_type);
            if (cbp && !frame_pred)
                write_bits(pb, 1, uint32_t(d->dct_type & 1));
            if (quant)
                put_qscale(w, new_qscale);
            w->misc_bits += bits_since_last(w);
            if (d->field)
                put_field_vectors(w, d, 0, pic->f_code);
            else
                put_frame_vector(w, d->mv[0][0], 0, pic->f_code);
            w->mv_bits += bits_since_last(w);
        }
    } else {
        // B: the code length tells the directions, its value whether a pattern follows.
        if (quant) {
            // A quantiser implies a coded pattern, so these three codes depend on the directions
            // alone.
            if (dirs == MPEG12_DIR_FORWARD)
                write_bits(pb, 6, 3);
            else if (dirs == MPEG12_DIR_BACKWARD)
                write_bits(pb, 6, 2);
            else
                write_bits(pb, 5, 2);
        } else {
            const int len = dirs == MPEG12_DIR_BACKWARD ? 3 : dirs == MPEG12_DIR_FORWARD ? 4 : 2;
            // For both directions this gives 11 with a pattern and 10 without; backward gives 011
            // and 010, forward 0011 and 0010.
            write_bits(pb, len, cbp ? 3 : 2);
        }
        if (!frame_pred)
            write_bits(pb, 2, motion_type);
        if (cbp && !frame_pred)
            write_bits(pb, 1, uint32_t(d->dct_type & 1));
        if (quant)
            put_qscale(w, new_qscale);
        w->misc_bits += bits_since_last(w);
        const int f_codes[2] = {pic->f_code, pic->b_code};
        // Bit dir of dirs matches the direction constants, so forward goes first. The predictor of
        // a direction not used here is left unchanged for later macroblocks.
        for (int dir = 0; dir < 2; dir++) {
            if (!(dirs & (1 << dir)))
                continue;
            if (d->field)
                put_field_vectors(w, d, dir, f_codes[dir]);
            else
                put_frame_vector(w, d->mv[dir][0], dir, f_codes[dir]);
            dir == 0 ? w->f_count++ : w->b_count++;
        }
        w->mv_bits += bits_since_last(w);
        w->prev_pred_dirs = dirs;
    }

    // The intra types imply that all blocks are coded, so no pattern is sent for them.
    if (cbp && !d->intra) {
        put_pattern(w, cbp, chroma_format);
        w->misc_bits += bits_since_last(w);
    }
    // Stored once the header is out, and not on the skip path, so w->qscale stays equal to the
    // quantiser the decoder holds.
    w->qscale = new_qscale;

    for (int i = 0; i < nblocks; i++)
        if (cbp & (1 << (nblocks - 1 - i)))
            put_block(w, d->blocks[i], i, d->last_index[i], d->intra);
    if (d->intra) {
        w->i_tex_bits += bits_since_last(w);
    } else {
        w->p_tex_bits += bits_since_last(w);
        // A non-intra macroblock breaks the DC chain, so the next intra block predicts from
        // mid-range again.
        reset_dc_pred(w);
    }
    return 0;
}

int tq_mpeg12_mb_bits(const Mpeg12SliceWriter* w, const Mpeg12MbDecision* d) noexcept {
    // The copy carries the predictors, quantiser and pending skip run, so the trial takes the same
    // branches as the real write. The result includes the address increment for macroblocks
    // skipped before this one.
    Mpeg12SliceWriter trial = *w;
    init_put_bits(&trial.pb, nullptr, 0);  // counts every bit, stores none
    // The fresh bit writer counts from zero, so the mark must start there too.
    trial.last_bits = 0;
    const int ret = mpeg1_encode_mb(&trial, d);
    if (ret < 0)
        return ret;
    return ret == 1 ? 0 : int(put_bits_count(&trial.pb));
}
