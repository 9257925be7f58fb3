// MPEG-1/2 video bitstream writer: the checks at open, the per-instance set-up and
// the sequence, GOP, picture and slice headers.
#include "codec/mpeg12enc.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "codec/mpeg12_tables.h"
#include "codec/pixfmt.h"
#include "codec/sonvid.h"
#include "util/error.h"
#include "util/log.h"

namespace {

// These values carry the 0x000001 prefix together with the code byte, so 0x1B3 goes out through
// put_start_code as the bytes 00 00 01 B3.
constexpr uint32_t SEQ_START_CODE = 0x1B3;
constexpr uint32_t EXT_START_CODE = 0x1B5;
constexpr uint32_t GOP_START_CODE = 0x1B8;
constexpr uint32_t PICTURE_START_CODE = 0x100;
constexpr uint32_t USER_START_CODE = 0x1B2;
// Slice codes follow straight after the picture start code 0x100, so macroblock row 0 is 0x101 and
// row 5 is 0x106.
constexpr uint32_t SLICE_MIN_START_CODE = 0x101;

constexpr int EXT_ID_SEQUENCE = 1;
constexpr int EXT_ID_PICTURE_CODING = 8;
constexpr int PICTURE_STRUCTURE_FRAME = 3;

// Every start code begins at a byte boundary.
void put_start_code(BitWriter* pb, uint32_t code) {
    align_put_bits(pb);
    write_bits(pb, 16, code >> 16);
    write_bits(pb, 16, code & 0xFFFF);
}

// Shared by the picture header, which opens row 0, and by tq_mpeg1_encode_slice_header. MPEG-1 has
// no non-linear scale, so both callers pass q_scale_type as 0 there.
void put_slice_header(BitWriter* pb, int mb_y, int qscale, int q_scale_type) {
    put_start_code(pb, SLICE_MIN_START_CODE + uint32_t(mb_y));
    write_bits(pb, 5, uint32_t(tq_mpeg12_qscale_code(qscale, q_scale_type)));
    write_bits(pb, 1, 0);  // extra_bit_slice
}

// The frame count a GOP time code shows: drop-frame time code skips the labels
// 00 and 01 of every minute except each tenth.
int64_t time_code_frames(int64_t t, int drop_frame) {
    // Ten minutes hold 10 * 1800 - 18 = 17982 frames, and a minute that skips two labels holds
    // 1798. Frame 1799 stays 1799 (00:00:59, frame 29), frame 1800 becomes 1802 (00:01:00, frame
    // 2) and frame 17982 becomes 18000 (00:10:00, frame 0). For a remainder of 0 or 1 the division
    // truncates the negative value to 0, so nothing extra is added.
    if (drop_frame)
        t += 2 * (9 * (t / 17982) + ((t % 17982) - 2) / 1798);
    return t;
}

// Runs for key frames, ahead of the picture header. It relies on tq_mpeg12_encode_check having
// filled in the frame rate index, profile, level and constrained flag; after tq_mpeg1_encode_init
// alone the frame rate index is still 0.
void put_sequence_group(Mpeg12EncContext* enc, BitWriter* pb, const Mpeg12PictureSettings* pic) {
    const Mpeg12SequenceSettings& seq = enc->seq;
    put_start_code(pb, SEQ_START_CODE);
    write_bits(pb, 12, uint32_t(seq.width));
    write_bits(pb, 12, uint32_t(seq.height));
    write_bits(pb, 4, uint32_t(seq.aspect_index));
    write_bits(pb, 4, uint32_t(seq.frame_rate_index));
    // Only the low 18 bits fit here; MPEG-2 sends the upper 12 in the sequence extension. The
    // buffer size below is split the same way, 10 bits here and 8 there.
    write_bits(pb, 18, uint32_t(seq.bit_rate_value) & 0x3FFFF);
    write_bits(pb, 1, 1);  // marker_bit
    write_bits(pb, 10, uint32_t(seq.vbv_size_units) & 0x3FF);
    write_bits(pb, 1, uint32_t(seq.constrained));
    tq_write_quant_matrix(pb, seq.has_intra_matrix ? seq.intra_matrix : nullptr);
    tq_write_quant_matrix(pb, seq.has_inter_matrix ? seq.inter_matrix : nullptr);

    // A decoder tells MPEG-2 from MPEG-1 by this extension, which has to come directly after the
    // sequence header.
    if (seq.mpeg2) {
        put_start_code(pb, EXT_START_CODE);
        write_bits(pb, 4, EXT_ID_SEQUENCE);
        write_bits(pb, 1, seq.profile == MPEG12_PROFILE_422);  // escape: profile outside 1..5
        write_bits(pb, 3, uint32_t(seq.profile));
        write_bits(pb, 4, uint32_t(seq.level));
        write_bits(pb, 1, uint32_t(seq.progressive_sequence));
        write_bits(pb, 2, uint32_t(seq.chroma_format));
        // With both size extensions at zero, width and height must fit the 12 bits of the sequence
        // header, so 4095 is the limit for each.
        write_bits(pb, 2, 0);  // horizontal_size_extension
        write_bits(pb, 2, 0);  // vertical_size_extension
        write_bits(pb, 12, uint32_t(seq.bit_rate_value) >> 18);
        write_bits(pb, 1, 1);  // marker_bit
        write_bits(pb, 8, uint32_t(seq.vbv_size_units) >> 10);
        write_bits(pb, 1, uint32_t(seq.low_delay));
        write_bits(pb, 2, 0);  // frame_rate_extension_n
        write_bits(pb, 5, 0);  // frame_rate_extension_d
    }

    put_start_code(pb, GOP_START_CODE);
    write_bits(pb, 1, uint32_t(seq.drop_frame));
    // The time code counts whole frames per second, so the rate is rounded to nearest: 30000/1001
    // gives (30000 + 500) / 1001 = 30. A table entry without a positive denominator falls back to
    // 1, which keeps the divisions below defined.
    const AVRatio rate = tq_frame_rate_tab[seq.frame_rate_index];
    const int64_t fps = rate.den > 0 ? (int64_t(rate.num) + rate.den / 2) / rate.den : 1;
    const int64_t t =
        time_code_frames(pic->coded_number + seq.timecode_frame_start, seq.drop_frame);
    // Hours wrap after a day. At 30 fps a count of 1802 gives hour 0, minute 1, second 60 % 60 = 0
    // and frame 2.
    write_bits(pb, 5, uint32_t((t / (fps * 3600)) % 24));
    write_bits(pb, 6, uint32_t((t / (fps * 60)) % 60));
    write_bits(pb, 1, 1);  // marker_bit
    write_bits(pb, 6, uint32_t((t / fps) % 60));
    write_bits(pb, 6, uint32_t(t % fps));
    write_bits(pb, 1, uint32_t(seq.closed_gop));
    write_bits(pb, 1, 0);  // broken_link
    // Base for the temporal reference of this picture and of those that follow, until the next key
    // frame replaces it.
    enc->gop_picture_number = pic->coded_number;
}

void put_picture_coding_extension(const Mpeg12EncContext* enc, BitWriter* pb,
                                  const Mpeg12PictureSettings* pic) {
    const Mpeg12SequenceSettings& seq = enc->seq;
    put_start_code(pb, EXT_START_CODE);
    write_bits(pb, 4, EXT_ID_PICTURE_CODING);
    // An I-picture with concealment vectors codes them with the forward f_code.
    const bool forward = pic->pict_type != MPEG12_PICT_I || pic->concealment_motion_vectors;
    // 15 marks a direction the picture does not use. Each code is written twice, for the
    // horizontal and the vertical component, so a single range has to cover both.
    const uint32_t f = forward ? uint32_t(pic->f_code) : 15;
    const uint32_t b = pic->pict_type == MPEG12_PICT_B ? uint32_t(pic->b_code) : 15;
    write_bits(pb, 4, f);
    write_bits(pb, 4, f);
    write_bits(pb, 4, b);
    write_bits(pb, 4, b);
    write_bits(pb, 2, uint32_t(pic->intra_dc_precision));
    write_bits(pb, 2, PICTURE_STRUCTURE_FRAME);
    // A progressive sequence has no field order to signal, so the picture's own setting is ignored
    // there.
    write_bits(pb, 1, seq.progressive_sequence ? 0 : uint32_t(pic->top_field_first));
    write_bits(pb, 1, uint32_t(pic->frame_pred_frame_dct));
    write_bits(pb, 1, uint32_t(pic->concealment_motion_vectors));
    write_bits(pb, 1, uint32_t(pic->q_scale_type));
    write_bits(pb, 1, uint32_t(pic->intra_vlc_format));
    write_bits(pb, 1, uint32_t(pic->alternate_scan));
    write_bits(pb, 1, uint32_t(pic->repeat_first_field));
    // For 4:2:0 this bit must equal progressive_frame; for other chroma formats it must be 0.
    write_bits(pb, 1,
               seq.chroma_format == 1 ? uint32_t(pic->progressive_frame) : 0);  // chroma_420_type
    write_bits(pb, 1, uint32_t(pic->progressive_frame));
    write_bits(pb, 1, 0);  // composite_display_flag
}

// Room for scan offsets that DVD authoring tools fill in later.
constexpr uint8_t SCAN_OFFSET_USER_DATA[14] = {0x10, 0x0E, 0x00, 0x80, 0x81, 0x00, 0x80,
                                               0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

}  // namespace

// ---- checks at open

int tq_mpeg12_find_frame_rate_index(void* log_ctx, AVRatio time_base, int strict) noexcept {
    // Codes 1 to 8 are the rates MPEG defines; the further table entries are tried only when
    // strict is negative.
    const int last = strict >= 0 ? 8 : 13;
    int best = 1;
    int64_t best_error = INT64_MAX;
    for (int i = 1; i <= last; i++) {
        const AVRatio r = tq_frame_rate_tab[i];
        // Compares the table rate with time_base.den / time_base.num by cross-multiplying in
        // integers, so an exact match gives exactly 0. For 1001/30000 against 30000/1001 it is 1 *
        // 30000 * 1001 - 1001 * 30000 = 0. An unreduced 2/50 matches 25 fps just as well as 1/25.
        const int64_t error = std::llabs(int64_t(1001 / r.den) * r.num * time_base.num -
                                         int64_t(1001) * time_base.den);
        // The strict comparison keeps the lower code when two rates are equally close.
        if (error < best_error) {
            best_error = error;
            best = i;
        }
    }
    if (best_error != 0) {
        // An inexact rate is an error unless strict is STRICT_EXPERIMENTAL or lower; then the
        // nearest code is used and only a message is logged.
        if (strict > STRICT_EXPERIMENTAL) {
            av_log(log_ctx, AV_LOG_ERROR, "MPEG1/2 does not support %d/%d fps\n", time_base.den,
                   time_base.num);
            return -1;
        }
        av_log(log_ctx, AV_LOG_INFO,
               "MPEG1/2 does not support %d/%d fps, there may be AV sync issues\n", time_base.den,
               time_base.num);
    }
    return best;
}

int tq_mpeg12_choose_profile_level(void* log_ctx, int chroma_format, int width, int height,
                                   int* profile, int* level) noexcept {
    // Only unknown values are filled in, and a pair that is already set passes through unchanged.
    // A level without a profile is refused. On failure neither output has been written.
    if (*profile == PROFILE_UNKNOWN) {
        if (*level != LEVEL_UNKNOWN) {
            av_log(log_ctx, AV_LOG_ERROR, "Set profile and level\n");
            return -1;
        }
        *profile = chroma_format == 1 ? MPEG12_PROFILE_MAIN : MPEG12_PROFILE_422;
    }
    if (*level == LEVEL_UNKNOWN) {
        // This profile allows 608 lines where the others stop at 576 for the lower level: 720x608
        // gets 5, 720x609 gets 2.
        if (*profile == MPEG12_PROFILE_422) {
            *level = width > 720 || height > 608 ? 2 : 5;
        } else {
            // Only a profile set by the caller can fail here, because an unknown one has already
            // become 4:2:2 for any chroma format other than 1.
            if (*profile != MPEG12_PROFILE_HIGH && chroma_format != 1) {
                av_log(log_ctx, AV_LOG_ERROR,
                       "Only High(1) and 4:2:2(0) profiles support 4:2:2 color sampling\n");
                return -1;
            }
            // Width alone leads to High: 1920x1080 gets it, 1440x1080 gets High 1440 and 720x576
            // gets Main.
            if (width > 1440)
                *level = MPEG12_LEVEL_HIGH;
            else if (width > 720 || height > 576)
                *level = MPEG12_LEVEL_HIGH_1440;
            else
                *level = MPEG12_LEVEL_MAIN;
        }
    }
    return 0;
}

int tq_mpeg12_check_drop_frame(void* log_ctx, int drop_frame, int frame_rate_index) noexcept {
    // The constants in time_code_frames hold only for 30000/1001 fps, which is code 4.
    if (drop_frame && frame_rate_index != 4) {
        av_log(log_ctx, AV_LOG_ERROR, "Drop frame time code only allowed with 1001/30000 fps\n");
        return -1;
    }
    return 0;
}

int tq_mpeg12_aspect_index(int mpeg2, AVRatio sample_aspect, int width, int height) noexcept {
    // A zero numerator or denominator means the aspect is unknown and is treated as square
    // samples.
    double aspect = sample_aspect.num && sample_aspect.den
                        ? double(sample_aspect.num) / sample_aspect.den
                        : 1.0;
    if (!std::isfinite(aspect) || aspect <= 0)
        aspect = 1.0;
    // MPEG-2 codes 5..15 are reserved and never chosen.
    const int last = mpeg2 ? 4 : 14;
    int best = 1;
    double best_error = INFINITY;
    for (int i = 1; i <= last; i++) {
        double error;
        if (!mpeg2 || i == 1) {
            // The MPEG-1 table holds sample height over width, hence the reciprocal. Code 1 means
            // square samples in both standards, so MPEG-2 takes it from here too.
            error = aspect - 1.0 / tq_mpeg1_aspect[i];
        } else {
            const AVRatio dar = tq_mpeg2_aspect[i];
            // The other MPEG-2 codes give the shape of the whole display, so it is converted to a
            // sample aspect first: 4:3 at 720x576 is 4/3 * 576 / 720 = 1.067. A zero width is
            // replaced by 1 to avoid dividing by zero.
            error = aspect - double(dar.num) / dar.den * height / (width ? width : 1);
        }
        error = std::fabs(error);
        if (error < best_error) {
            best_error = error;
            best = i;
        }
    }
    return best;
}

int tq_mpeg12_bit_rate_value(int mpeg2, int maxrate) noexcept {
    // Without a maximum rate the stream is marked as variable rate.
    if (maxrate <= 0)
        return MPEG12_BIT_RATE_VBR;
    // The unit is 400 bit/s, rounded up so the header never states less than the maximum: 1000001
    // gives 2501. MPEG-1 has no extension for upper bits, so larger values are capped below.
    const int64_t v = (int64_t(maxrate) + 399) / 400;
    if (!mpeg2 && v > MPEG12_BIT_RATE_VBR)
        return MPEG12_BIT_RATE_VBR;
    return int(v);
}

int tq_mpeg12_vbv_size_units(int bufsize, int bit_rate) noexcept {
    int64_t bits = bufsize;
    // Without a buffer size, one is derived from the bit rate in whole steps of 8192 bits. 4000000
    // bit/s gives 80000000 / 575964 = 138 steps, or 1130496 bits, which is 69 units of 16384.
    if (bits <= 0)
        bits = (int64_t(bit_rate) * 20 / 575964) * 8192;
    if (bits < 0)
        bits = 0;
    return int((bits + 16383) / 16384);
}

int tq_mpeg1_encode_init(Mpeg12EncContext* enc, const SonvidContext* avctx, int mpeg2,
                         const uint8_t* permutation) noexcept {
    // Wipes all earlier state, so this call comes first, then tq_mpeg12_encode_check, then the
    // header writers.
    std::memset(enc, 0, sizeof(*enc));
    const Mpeg12EncTables* tables = tq_mpeg12_enc_tables();
    if (!tables)
        return ERR_NO_MEMORY;
    Mpeg12SequenceSettings& seq = enc->seq;
    enc->log_ctx = const_cast<SonvidContext*>(avctx);
    seq.mpeg2 = mpeg2 ? 1 : 0;
    seq.width = avctx->width;
    seq.height = avctx->height;
    if (avctx->pix_fmt == PIX_FMT_YUV420P)
        seq.chroma_format = 1;
    else if (avctx->pix_fmt == PIX_FMT_YUV422P && mpeg2)
        seq.chroma_format = 2;
    else
        return ERR_INVALID_DATA;
    seq.aspect_index =
        tq_mpeg12_aspect_index(mpeg2, avctx->sample_aspect_ratio, avctx->width, avctx->height);
    seq.bit_rate_value = tq_mpeg12_bit_rate_value(mpeg2, avctx->maxrate);
    seq.vbv_size_units = tq_mpeg12_vbv_size_units(avctx->bufsize, avctx->bit_rate);
    // Profile and level may still be unknown here; tq_mpeg12_encode_check stores the resolved
    // values.
    seq.profile = avctx->profile;
    seq.level = avctx->level;
    // Any interlace tool makes an MPEG-2 sequence non-progressive; MPEG-1 has no interlaced coding
    // and is always progressive.
    seq.progressive_sequence =
        mpeg2 ? !(avctx->flags & (CODEC_FLAG_ILDCT | CODEC_FLAG_ILME | CODEC_FLAG_ALT)) : 1;
    seq.low_delay = (avctx->flags & CODEC_FLAG_LOW_DELAY) ? 1 : 0;
    seq.drop_frame = (avctx->flags2 & CODEC_FLAG2_DROP_FRAME_TIMECODE) ? 1 : 0;
    seq.closed_gop = (avctx->flags & CODEC_FLAG_CGOP) ? 1 : 0;
    seq.scan_offset = (avctx->flags & CODEC_FLAG_SCAN_OFFSET) ? 1 : 0;
    seq.timecode_frame_start = avctx->timecode_frame_start;
    const uint16_t* matrices[2] = {avctx->intra_matrix, avctx->inter_matrix};
    uint16_t* copies[2] = {seq.intra_matrix, seq.inter_matrix};
    int* present[2] = {&seq.has_intra_matrix, &seq.has_inter_matrix};
    for (int m = 0; m < 2; m++) {
        if (!matrices[m])
            continue;
        for (int i = 0; i < 64; i++) {
            // Matrix entries are sent as 8 bits and zero is not allowed. The copy keeps the
            // caller's order, and tq_write_quant_matrix applies the zigzag when writing.
            if (matrices[m][i] < 1 || matrices[m][i] > 255)
                return ERR_INVALID_DATA;
            copies[m][i] = matrices[m][i];
        }
        *present[m] = 1;
    }

    // Partly covered macroblocks count as whole ones: 1080 lines give 68 rows.
    enc->mb_cols = (seq.width + 15) / 16;
    enc->mb_rows = (seq.height + 15) / 16;
    // The largest coefficient levels that the escape codes of each standard can carry.
    enc->min_level = mpeg2 ? -2047 : -255;
    enc->max_level = mpeg2 ? 2047 : 255;
    // Only MPEG-2 intra blocks can use table B15; inter blocks stay with B14. The stream signals
    // the choice through intra_vlc_format in the picture settings, which this flag does not set.
    const int ivlc = mpeg2 && (avctx->flags2 & CODEC_FLAG2_IVLC);
    enc->intra_ac_len = tables->ac_len[!mpeg2 ? AC_LEN_MPEG1
                                       : ivlc ? AC_LEN_MPEG2_B15
                                              : AC_LEN_MPEG2_B14];
    enc->inter_ac_len = tables->ac_len[mpeg2 ? AC_LEN_MPEG2_B14 : AC_LEN_MPEG1];
    enc->mv_cost = tables->mv_cost;
    enc->fcode_for_vector = tables->fcode_for_vector;
    enc->dc_code = tables->dc_code;
    tq_init_scantable(permutation, &enc->zigzag_scan, tq_zigzag_direct);
    tq_init_scantable(permutation, &enc->alternate_scan, tq_alternate_vertical_scan);
    return 0;
}

int tq_mpeg12_encode_check(Mpeg12EncContext* enc, const SonvidContext* avctx) noexcept {
    Mpeg12SequenceSettings& seq = enc->seq;
    const int index = tq_mpeg12_find_frame_rate_index(enc->log_ctx, avctx->time_base,
                                                      avctx->strict_std_compliance);
    if (index < 0)
        return -1;
    seq.frame_rate_index = index;
    // Resolved in local copies, since avctx is read-only here; the results go to enc->seq alone.
    int profile = avctx->profile, level = avctx->level;
    if (tq_mpeg12_choose_profile_level(enc->log_ctx, seq.chroma_format, seq.width, seq.height,
                                       &profile, &level) < 0)
        return -1;
    seq.profile = profile;
    seq.level = level;
    if (tq_mpeg12_check_drop_frame(enc->log_ctx, seq.drop_frame, index) < 0)
        return -1;

    // The constrained parameters of ISO/IEC 11172-2 (MPEG-1 only).
    const AVRatio rate = tq_frame_rate_tab[index];
    const int64_t mbs = int64_t(enc->mb_cols) * enc->mb_rows;
    // The rate tests are cross-multiplied to stay in integers. 352x288 has 22 * 18 = 396
    // macroblocks, and at 25 fps that makes 9900 per second, exactly on the limit. In header
    // units, 20 is 327680 bits of buffer and 4640 is 1856000 bit/s.
    seq.constrained = !seq.mpeg2 && seq.width <= 768 && seq.height <= 576 && mbs <= 396 &&
                      mbs * rate.num <= int64_t(9900) * rate.den &&
                      rate.num <= int64_t(30) * rate.den && avctx->me_range > 0 &&
                      avctx->me_range < 128 && seq.vbv_size_units <= 20 &&
                      seq.bit_rate_value <= 4640;
    return 0;
}

// ---- headers

void tq_mpeg12_picture_defaults(Mpeg12PictureSettings* pic, const Mpeg12EncContext* enc,
                                int pict_type, int picture_number, int coded_number) noexcept {
    std::memset(pic, 0, sizeof(*pic));
    pic->pict_type = pict_type;
    pic->key_frame = pict_type == MPEG12_PICT_I;
    pic->picture_number = picture_number;
    pic->coded_number = coded_number;
    // An f_code of 0 is not allowed, so the cleared fields are raised to 1, the smallest vector
    // range.
    pic->f_code = pic->b_code = 1;
    pic->frame_pred_frame_dct = enc->seq.progressive_sequence;
    pic->progressive_frame = enc->seq.progressive_sequence;
}

void tq_write_quant_matrix(BitWriter* pb, const uint16_t* matrix) noexcept {
    if (!matrix) {
        write_bits(pb, 1, 0);
        return;
    }
    // The flag announces 64 entries in zigzag order, whatever scan the pictures use.
    write_bits(pb, 1, 1);
    for (int i = 0; i < 64; i++)
        write_bits(pb, 8, matrix[tq_zigzag_direct[i]]);
}

// Writes everything up to and including the slice header of row 0, so macroblock data can follow
// at once. Later slices get theirs from tq_mpeg1_encode_slice_header.
void mpeg1_encode_picture_header(Mpeg12EncContext* enc, BitWriter* pb,
                                 const Mpeg12PictureSettings* pic, int qscale) noexcept {
    const int mpeg2 = enc->seq.mpeg2;
    // Has to come before the temporal reference, because it moves gop_picture_number to this
    // picture.
    if (pic->key_frame)
        put_sequence_group(enc, pb, pic);

    put_start_code(pb, PICTURE_START_CODE);
    // Position within the GOP, modulo 1024. With a base of 12, picture 14 gets 2.
    write_bits(pb, 10, uint32_t(pic->picture_number - enc->gop_picture_number) & 0x3FF);
    write_bits(pb, 3, uint32_t(pic->pict_type));
    // The start code is byte aligned and 13 bits follow it, so the shift rounds down to the byte
    // whose top 5 bits are already taken. tq_mpeg12_patch_vbv_delay expects exactly this offset.
    enc->vbv_delay_offset = put_bits_count(pb) >> 3;
    // 0xFFFF is the value for variable rate and stays in place unless it is patched later.
    write_bits(pb, 16, 0xFFFF);
    if (pic->pict_type == MPEG12_PICT_P || pic->pict_type == MPEG12_PICT_B) {
        write_bits(pb, 1, 0);  // full_pel_forward_vector
        // MPEG-2 puts 7 here and carries the real codes in the picture coding extension.
        write_bits(pb, 3, mpeg2 ? 7 : uint32_t(pic->f_code));
    }
    if (pic->pict_type == MPEG12_PICT_B) {
        write_bits(pb, 1, 0);  // full_pel_backward_vector
        write_bits(pb, 3, mpeg2 ? 7 : uint32_t(pic->b_code));
    }
    write_bits(pb, 1, 0);  // extra_bit_picture

    if (mpeg2)
        put_picture_coding_extension(enc, pb, pic);
    if (enc->seq.scan_offset) {
        put_start_code(pb, USER_START_CODE);
        for (uint8_t byte : SCAN_OFFSET_USER_DATA)
            write_bits(pb, 8, byte);
    }
    put_slice_header(pb, 0, qscale, mpeg2 && pic->q_scale_type);
}

int tq_mpeg12_patch_vbv_delay(uint8_t* buf, int64_t size, int64_t offset, int vbv_delay) noexcept {
    // The field touches three bytes, all of which must lie inside the buffer. On failure nothing
    // has been changed.
    if (!buf || offset < 0 || offset + 3 > size || vbv_delay < 0 || vbv_delay > 0xFFFF)
        return ERR_INVALID_DATA;
    uint8_t* p = buf + offset;
    // Bits 15..13 end the first byte, 12..5 fill the second, 4..0 begin the third.
    p[0] = uint8_t((p[0] & 0xF8) | (vbv_delay >> 13));
    // The cast drops the top three bits, already stored in the first byte. A delay of 0x1234 puts
    // 0 in the low bits of the first byte, 0x91 in the second and 0xA0 in the upper bits of the
    // third.
    p[1] = uint8_t(vbv_delay >> 5);
    p[2] = uint8_t((p[2] & 0x07) | ((vbv_delay & 0x1F) << 3));
    return 0;
}

int tq_mpeg12_qscale_code(int qscale, int q_scale_type) noexcept {
    // The code is a 5-bit field in which 0 is forbidden, so the scale is held to 1..31.
    if (qscale < 1)
        qscale = 1;
    if (qscale > 31)
        qscale = 31;
    if (!q_scale_type)
        return qscale;
    // The non-linear table rises monotonically; its quantiser is 2 * qscale.
    for (int code = 1; code < 31; code++)
        if (tq_mpeg2_non_linear_qscale[code] >= 2 * qscale)
            return code;
    // Taken when no code from 1 to 30 reaches the wanted quantiser. The search otherwise rounds up
    // to the first entry that is large enough.
    return 31;
}

// ---- slices

void tq_mpeg12_slice_writer_init(Mpeg12SliceWriter* w, const Mpeg12EncContext* enc,
                                 const Mpeg12PictureSettings* pic, uint8_t* buf, int64_t size,
                                 int first_row, int qscale) noexcept {
    std::memset(w, 0, sizeof(*w));
    // Both pointers are kept, not copied, so the encoder context and the picture settings must
    // outlive the writer.
    w->enc = enc;
    w->pic = pic;
    init_put_bits(&w->pb, buf, size);
    w->mb_y = first_row;
    w->qscale = qscale;
    // Comes last because the reset reads enc, pic and the macroblock position.
    tq_mpeg12_slice_writer_reset(w);
}

void tq_mpeg12_slice_writer_reset(Mpeg12SliceWriter* w) noexcept {
    // The DC predictor starts at mid-range for the chosen precision: 128 for 0, 512 for 2. MPEG-1
    // always uses 128.
    const int dc = 128 << (w->enc->seq.mpeg2 ? w->pic->intra_dc_precision & 3 : 0);
    w->dc_pred[0] = w->dc_pred[1] = w->dc_pred[2] = dc;
    std::memset(w->mv_pred, 0, sizeof(w->mv_pred));
    w->prev_pred_dirs = 0;
    w->skip_run = 0;
    // Remembers where the slice starts, so mb_x and mb_y must already point at its first
    // macroblock.
    w->resync_mb_x = w->mb_x;
    w->resync_mb_y = w->mb_y;
}

void tq_mpeg1_encode_slice_header(Mpeg12SliceWriter* w) noexcept {
    // The caller sets mb_y and qscale beforehand. A decoder restarts its predictors at each slice
    // header, so the writer resets its own here to stay in step.
    put_slice_header(&w->pb, w->mb_y, w->qscale, w->enc->seq.mpeg2 && w->pic->q_scale_type);
    tq_mpeg12_slice_writer_reset(w);
}
