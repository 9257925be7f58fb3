// MPEG-1/2 video decoding below the picture layer: slices, macroblocks, motion
// vectors and coefficient blocks (ISO/IEC 11172-2 clause 2.4.3, 13818-2 clause 6.2.4).
#include <algorithm>
#include <climits>
#include <cstring>

#include "codec/mpeg12_tables.h"
#include "codec/mpeg12dec.h"
#include "util/error.h"
#include "util/log.h"

namespace {

// The same two-bit code means different things by picture structure: 2 is one frame vector in a
// frame picture and two 16x8 vectors in a field picture. decode_vectors therefore tests the
// structure before it switches on the type. Code 0 has no name here because decode_mb rejects it.
constexpr int MT_FIELD = 1, MT_FRAME = 2, MT_16X8 = 2, MT_DMV = 3;
// Cannot collide with a real vector: decoded components are wrapped to at most 13 bits (5 plus a
// shift of at most 8).
constexpr int MV_ERROR = INT_MIN;

// Keeps the low bits of v and reads them as a signed number, so a sum that leaves the range wraps
// round. With bits = 5 the range is -16..15, and 17 becomes -15. bits must be 1..32.
inline int sign_extend(int v, int bits) {
    return int(uint32_t(v) << (32 - bits)) >> (32 - bits);
}

// The next unread bit is the top bit of the cache. n must be at least 1, since n = 0 would shift a
// 64-bit value by 64, and the caller must already have n bits in the cache.
inline uint32_t peek(const BitReader* gb, int n) { return uint32_t(gb->cache >> (64 - n)); }
// Drops n bits without refilling or checking, so each use has to be covered by an earlier
// ensure_bits.
inline void consume(BitReader* gb, int n) {
    gb->cache <<= n;
    gb->cache_bits -= n;
}
// Refills only when fewer than n bits are left, so one call can cover several peek and consume
// pairs whose lengths add up to n.
inline void ensure_bits(BitReader* gb, int n) {
    if (gb->cache_bits < n)
        tq_bitreader_detail::refill(gb);
}

// A coefficient's code with its sign is at most 17 bits. The reader is topped up to
// that before each code, so a refill (and its mispredicted test) comes about every
// eighth code; an escape's fixed-length fields (MPEG-1: 22 bits, MPEG-2: 18) get
// their own refill.
constexpr int COEF_MAX_BITS = 17;
constexpr int ESCAPE_FIELD_BITS = 22;

// One motion vector component (clause 7.6.3.1); MV_ERROR for an invalid code. The code
// (at most 11 bits), its sign and up to 8 residual bits: the caller has at least 20 bits
// in the cache.
constexpr int MV_MAX_BITS = 20;
[[gnu::always_inline]] inline int decode_motion_cached(BitReader* gb, int fcode, int pred) {
    const VlcEntry* table = tq_mpeg12_mv_vlc.table;
    VlcEntry e = table[peek(gb, tq_mpeg12_mv_vlc.bits)];
    if (e.len < 0) {
        consume(gb, tq_mpeg12_mv_vlc.bits);
        e = table[e.sym + int(peek(gb, -e.len))];
    }
    if (e.len <= 0)
        return MV_ERROR;
    consume(gb, e.len);
    const int code = e.sym;
    // f_code outside 1..9 only comes from a damaged header; keep the shift defined.
    const int shift = std::clamp(fcode - 1, 0, 8);
    // The sign and the residual are taken whether or not they are there and dropped
    // for a zero code: a zero differential is too common, and too irregular, for a
    // branch on it to predict well.
    const uint64_t c = gb->cache;
    const int sign = int(c >> 63);
    const int residual = int(((c << 1) >> (63 - shift)) >> 1);
    const int val = int((((uint32_t(code) - 1) << shift) | uint32_t(residual)) + 1);
    const int delta = code ? (sign ? -val : val) : 0;
    consume(gb, code ? 1 + shift : 0);
    // The sum is wrapped even for a zero differential: a predictor can lie outside the
    // f_code range (a field vector doubled into a frame predictor, or a damaged stream).
    return sign_extend(delta + pred, 5 + shift);
}

// For vectors with other fields between their components, as in dual prime, where one refill for
// both components would not cover the bits read in between.
inline int decode_motion(BitReader* gb, int fcode, int pred) {
    ensure_bits(gb, MV_MAX_BITS);
    return decode_motion_cached(gb, fcode, pred);
}

// Small dual prime correction: bit 0 gives 0, bits 10 give 1 and bits 11 give -1.
inline int get_dmv(BitReader* gb) {
    if (get_bits1(gb))
        return 1 - (int(get_bits1(gb)) << 1);
    return 0;
}

inline int get_qscale(const MpegVideoState* __restrict s, BitReader* gb) {
    const int code = int(get_bits(gb, 5));
    return s->q_scale_type ? tq_mpeg2_non_linear_qscale[code] : code << 1;
}

// The block loops keep the reader in a local copy (registers), written back on exit.
struct LocalReader {
    // The destructor writes the local position back here on every return, errors included. While
    // the object lives, the home reader is stale and must not be read from directly.
    BitReader& home;
    BitReader gb;
    explicit LocalReader(BitReader& r) : home(r), gb(r) {}
    ~LocalReader() { home = gb; }
    // A copy would run a second destructor and could put an older position back into the home
    // reader.
    LocalReader(const LocalReader&) = delete;
    LocalReader& operator=(const LocalReader&) = delete;
};

inline int16_t saturate(int v) { return int16_t(std::clamp(v, -2048, 2047)); }

// Intra DC (clause 7.2.1): the new predictor of the component, or INT_MIN. The size
// code (at most 10 bits) and the differential (at most 11) come from one refill.
constexpr int DC_MAX_BITS = 21;
inline int decode_dc(MpegSliceContext* __restrict sc, BitReader* gb, int component) {
    ensure_bits(gb, DC_MAX_BITS);
    const VlcTable& vlc = component == 0 ? tq_mpeg12_dc_lum_vlc : tq_mpeg12_dc_chroma_vlc;
    VlcEntry e = vlc.table[peek(gb, vlc.bits)];
    if (e.len < 0) {
        consume(gb, vlc.bits);
        e = vlc.table[e.sym + int(peek(gb, -e.len))];
    }
    if (e.len <= 0) {
        av_log(sc->s->avctx, AV_LOG_ERROR, "invalid dc code at\n");
        return INT_MIN;
    }
    consume(gb, e.len);
    const int size = e.sym;
    int diff = 0;
    if (size) {
        // A leading 1 is the value itself, a leading 0 the value minus 2^size - 1.
        const int v = int(peek(gb, size));
        consume(gb, size);
        diff = (v >> (size - 1)) ? v : v - ((1 << size) - 1);
    }
    sc->dc_pred[component] += diff;
    return sc->dc_pred[component];
}

int ac_damaged(const MpegSliceContext* __restrict sc) {
    av_log(sc->s->avctx, AV_LOG_ERROR, "ac-tex damaged at %d %d\n", sc->mb_x, sc->mb_y);
    return ERR_INVALID_DATA;
}

// ---- coefficient blocks
inline int apply_sign(int v, int sign) { return (v ^ -sign) + sign; }
// A magnitude v >= 0 with its sign, saturated to -2048..2047: one bound to test.
inline int saturate_signed(int v, int sign) { return apply_sign(std::min(v, 2047 + sign), sign); }

// The fixed-length run and level after an escape code: advances i past the run and
// gives the signed level; false when the run goes past the last coefficient.
template <bool Mpeg2>
inline bool decode_escape(BitReader* gb, int* i, int* level) {
    // One refill covers the longest form, 6 bits of run plus two 8-bit level bytes. The index
    // moves by run + 1, so from i = 4 a run of 3 leads to index 8. With i = -1 before the first
    // coefficient, a run of 0 leads to index 0.
    ensure_bits(gb, ESCAPE_FIELD_BITS);
    *i += int(peek(gb, 6)) + 1;
    consume(gb, 6);
    // MPEG-2 levels are 12-bit two's complement numbers. Shifting them to the top of a 32-bit
    // integer and back extends the sign, so 0xFFF becomes -1.
    if constexpr (Mpeg2) {
        *level = int(int32_t(uint32_t(peek(gb, 12)) << 20) >> 20);
        consume(gb, 12);
    } else {
        int v = int(int32_t(uint32_t(peek(gb, 8)) << 24) >> 24);
        consume(gb, 8);
        // In MPEG-1 the byte values -128 and 0 announce a second byte for larger levels. After
        // -128 a byte of 112 gives 112 - 256 = -144, and after 0 a byte of 200 gives 200.
        if (v == -128) {
            v = int(peek(gb, 8)) - 256;
            consume(gb, 8);
        } else if (v == 0) {
            v = int(peek(gb, 8));
            consume(gb, 8);
        }
        *level = v;
    }
    // The fields are already consumed when this fails, and i is past the end. The caller must give
    // up before using i as an index.
    return *i <= 63;
}

// One block: MPEG-1 (11172-2 clause 2.4.4) or MPEG-2 (13818-2 clause 7.4: saturation,
// then mismatch control), intra (DC already predicted) or non-intra. Coefficients land
// dequantised at their permuted positions; a run past index 63 is an error before any
// write. The caller holds the reader in a local copy for all blocks of the macroblock, so
// its state stays in registers from block to block.
// Fast (non-intra only): the matrix-free dequantisation of CODEC_FLAG2_FAST. Flat
// (non-intra only): the non-intra matrices are all 16, which gives the same values
// without the matrix.
template <bool Mpeg2, bool Intra, bool Fast = false, bool Flat = false>
int decode_block(MpegSliceContext* __restrict sc, const MpegVideoState* __restrict s, BitReader* gb,
                 int16_t* block, int n) {
    const uint8_t* scan = s->intra_scan.permutated;
    const bool chroma = n >= 4;
    const uint16_t* m;
    if constexpr (Intra)
        m = Mpeg2 && chroma ? s->chroma_intra_quantiser_matrix : s->intra_quantiser_matrix;
    else
        m = Mpeg2 && chroma ? s->chroma_non_intra_quantiser_matrix : s->non_intra_quantiser_matrix;
    const int q = sc->qscale;
    constexpr bool fast = !Intra && Fast;
    constexpr bool flat = !Intra && (Fast || Flat);
    const RunLevelWideEntry* rl =
        Mpeg2 && Intra && s->intra_vlc_format ? tq_rl_mpeg2_wide : tq_rl_mpeg1_wide;
    int mismatch = 1;
    int i;
    if constexpr (Intra) {
        const int component = chroma ? 1 + ((n - 4) & 1) : 0;
        const int dc = decode_dc(sc, gb, component);
        if (dc == INT_MIN)
            return ERR_INVALID_DATA;
        const int v = saturate(dc * (component ? sc->c_dc_scale : sc->y_dc_scale));
        block[0] = int16_t(v);
        mismatch ^= v;
        i = 0;
    } else {
        i = -1;
        ensure_bits(gb, COEF_MAX_BITS);
        if (peek(gb, 1)) {
            // First coefficient of a non-intra block: '1s' is run 0, level 1.
            const int sign = int(peek(gb, 2) & 1);
            consume(gb, 2);
            i = 0;
            const int j = scan[0];
            int v = flat ? (3 * q) >> 1 : (3 * q * m[j]) >> 5;
            if (!Mpeg2)
                v = v ? (v - 1) | 1 : 0;
            v = saturate_signed(v, sign);
            block[j] = int16_t(v);
            mismatch ^= v;
        }
    }
    for (;;) {
        ensure_bits(gb, COEF_MAX_BITS);
        RunLevelWideEntry e = rl[peek(gb, RL_WIDE_BITS)];
        if (e.len < 0) {
            consume(gb, RL_WIDE_BITS);
            e = rl[peek(gb, -e.len) + e.level];
        }
        int a, sign;
        // Escape, end of block and invalid codes have runs past 63, so one test on the
        // index separates them from the common case.
        i += e.run;
        if (i <= 63) [[likely]] {
            // The length counts the sign bit: one shift moves past both, and the sign
            // is read beside it rather than in the reader's dependency chain.
            const uint64_t c = gb->cache;
            sign = int((c << (e.len - 1)) >> 63);
            gb->cache = c << e.len;
            gb->cache_bits -= e.len;
            a = e.level;
        } else {
            i -= e.run;
            if (e.level == RL_WIDE_EOB_LEVEL) {
                consume(gb, e.len);
                if (!Intra && i < 0)
                    return ac_damaged(sc);  // no coefficient before the end of block
                break;
            }
            if (e.level != 0)
                return ac_damaged(sc);  // a run past the last coefficient, or no code
            consume(gb, e.len);
            int level;
            if (!decode_escape<Mpeg2>(gb, &i, &level))
                return ac_damaged(sc);
            sign = level < 0;
            a = sign ? -level : level;
        }
        const int j = scan[i];
        int v;
        if constexpr (Intra)
            v = (a * q * m[j]) >> 4;
        else
            v = flat ? ((2 * a + 1) * q) >> 1 : ((2 * a + 1) * q * m[j]) >> 5;
        if (!Mpeg2)
            v = v ? (v - 1) | 1 : 0;
        v = saturate_signed(v, sign);
        block[j] = int16_t(v);
        mismatch ^= v;
    }
    if (Mpeg2 && !fast)
        block[s->dsp.idct_permutation[63]] ^= int16_t(mismatch & 1);
    sc->last_coef_pos[n] = i;
    return 0;
}

// The blocks of an intra macroblock.
template <bool Mpeg2>
int decode_intra_blocks(MpegSliceContext* __restrict sc, const MpegVideoState* __restrict s,
                        BitReader* home, int nblocks) {
    LocalReader local(*home);
    for (int i = 0; i < nblocks; i++)
        if (decode_block<Mpeg2, true>(sc, s, &local.gb, sc->block[i], i) < 0)
            return ERR_INVALID_DATA;
    return 0;
}

// 16-byte stores: a small memset becomes a slow string instruction here.
inline void zero_block(int16_t* b) {
    static constexpr int16_t zeros[8] = {};
    for (int k = 0; k < 64; k += 8)
        std::memcpy(b + k, zeros, sizeof(zeros));
}

// The coded blocks of a non-intra macroblock, the first in the top bit of cbp.
template <bool Mpeg2, bool Fast, bool Flat = false>
int decode_coded_blocks(MpegSliceContext* __restrict sc, const MpegVideoState* __restrict s,
                        BitReader* home, int cbp, int nblocks) {
    LocalReader local(*home);
    // Only the coded blocks: the highest set bit of the shifted pattern is the next one.
    uint32_t bits = uint32_t(cbp) << (32 - nblocks);
    for (int i = 0; bits; i++, bits <<= 1) {
        const int skip = __builtin_clz(bits);
        i += skip;
        bits <<= skip;
        zero_block(sc->block[i]);
        if (decode_block<Mpeg2, false, Fast, Flat>(sc, s, &local.gb, sc->block[i], i) < 0)
            return ERR_INVALID_DATA;
    }
    return 0;
}

inline int blocks_per_mb(const MpegVideoState* __restrict s) {
    if (s->codec_id != CODEC_ID_MPEG2VIDEO)
        return 6;
    return 4 + (1 << std::clamp(s->chroma_format, 1, 3));
}

void clear_blocks(MpegSliceContext* __restrict sc, const MpegVideoState* __restrict s,
                  int nblocks) {
    s->dsp.clear_blocks(sc->block[0]);
    if (nblocks > 6)
        std::memset(sc->block[6], 0, size_t(nblocks - 6) * 64 * sizeof(int16_t));
}

// Forward (dir 0) or backward (dir 1) vectors of a motion-compensated macroblock.
// Inlined into decode_mb, its one call site.
[[gnu::always_inline]] inline int decode_vectors(MpegSliceContext* __restrict sc,
                                                 const MpegVideoState* __restrict s, BitReader* gb,
                                                 int dir, int motion_type, uint32_t* flags) {
    int(*pred)[2] = sc->mv_pred[dir];
    int(*mv)[2] = sc->mb_vectors[dir];
    const int* f = s->f_code_pairs[dir];
    int* fsel = sc->motion_vertical_field_select[dir];
    const bool frame_pic = s->picture_structure == PICT_FRAME;
    if (frame_pic) {
        switch (motion_type) {
        case MT_FRAME: {
            sc->vector_layout = MV_LAYOUT_16X16;
            *flags |= MB_FLAG_16x16;
            ensure_bits(gb, 2 * MV_MAX_BITS);
            const int mx = decode_motion_cached(gb, f[0], pred[0][0]);
            const int my = decode_motion_cached(gb, f[1], pred[0][1]);
            if (mx == MV_ERROR || my == MV_ERROR)
                return ERR_INVALID_DATA;
            pred[0][0] = pred[1][0] = mx;
            pred[0][1] = pred[1][1] = my;
            mv[0][0] = mx * (1 << s->full_pel[dir]);
            mv[0][1] = my * (1 << s->full_pel[dir]);
            return 0;
        }
        case MT_FIELD:
            sc->vector_layout = MV_LAYOUT_FIELD;
            *flags |= MB_FLAG_16x8 | MB_FLAG_INTERLACED;
            for (int j = 0; j < 2; j++) {
                ensure_bits(gb, 1 + 2 * MV_MAX_BITS);
                fsel[j] = int(peek(gb, 1));
                consume(gb, 1);
                const int mx = decode_motion_cached(gb, f[0], pred[j][0]);
                const int my = decode_motion_cached(gb, f[1], pred[j][1] >> 1);
                if (mx == MV_ERROR || my == MV_ERROR)
                    return ERR_INVALID_DATA;
                pred[j][0] = mx;
                pred[j][1] = my * 2;
                mv[j][0] = mx;
                mv[j][1] = my;
            }
            return 0;
        case MT_DMV: {
            sc->vector_layout = MV_LAYOUT_DMV;
            *flags |= MB_FLAG_16x8 | MB_FLAG_INTERLACED;
            const int mx = decode_motion(gb, f[0], pred[0][0]);
            if (mx == MV_ERROR)
                return ERR_INVALID_DATA;
            pred[0][0] = pred[1][0] = mx;
            const int dmx = get_dmv(gb);
            const int my = decode_motion(gb, f[1], pred[0][1] >> 1);
            if (my == MV_ERROR)
                return ERR_INVALID_DATA;
            const int dmy = get_dmv(gb);
            pred[0][1] = pred[1][1] = my * 2;
            mv[0][0] = mv[1][0] = mx;
            mv[0][1] = mv[1][1] = my;
            int m = s->top_field_first ? 1 : 3;
            mv[2][0] = ((mx * m + (mx > 0)) >> 1) + dmx;
            mv[2][1] = ((my * m + (my > 0)) >> 1) + dmy - 1;
            m = 4 - m;
            mv[3][0] = ((mx * m + (mx > 0)) >> 1) + dmx;
            mv[3][1] = ((my * m + (my > 0)) >> 1) + dmy + 1;
            return 0;
        }
        default: break;
        }
    } else {
        switch (motion_type) {
        case MT_FIELD: {
            sc->vector_layout = MV_LAYOUT_FIELD;
            *flags |= MB_FLAG_16x16 | MB_FLAG_INTERLACED;
            ensure_bits(gb, 1 + 2 * MV_MAX_BITS);
            fsel[0] = int(peek(gb, 1));
            consume(gb, 1);
            const int mx = decode_motion_cached(gb, f[0], pred[0][0]);
            const int my = decode_motion_cached(gb, f[1], pred[0][1]);
            if (mx == MV_ERROR || my == MV_ERROR)
                return ERR_INVALID_DATA;
            pred[0][0] = pred[1][0] = mx;
            pred[0][1] = pred[1][1] = my;
            mv[0][0] = mx;
            mv[0][1] = my;
            return 0;
        }
        case MT_16X8:
            sc->vector_layout = MV_LAYOUT_16X8;
            *flags |= MB_FLAG_16x8 | MB_FLAG_INTERLACED;
            for (int j = 0; j < 2; j++) {
                ensure_bits(gb, 1 + 2 * MV_MAX_BITS);
                fsel[j] = int(peek(gb, 1));
                consume(gb, 1);
                const int mx = decode_motion_cached(gb, f[0], pred[j][0]);
                const int my = decode_motion_cached(gb, f[1], pred[j][1]);
                if (mx == MV_ERROR || my == MV_ERROR)
                    return ERR_INVALID_DATA;
                pred[j][0] = mx;
                pred[j][1] = my;
                mv[j][0] = mx;
                mv[j][1] = my;
            }
            return 0;
        case MT_DMV: {
            sc->vector_layout = MV_LAYOUT_DMV;
            *flags |= MB_FLAG_16x16 | MB_FLAG_INTERLACED;
            const int mx = decode_motion(gb, f[0], pred[0][0]);
            if (mx == MV_ERROR)
                return ERR_INVALID_DATA;
            pred[0][0] = pred[1][0] = mx;
            const int dmx = get_dmv(gb);
            const int my = decode_motion(gb, f[1], pred[0][1]);
            if (my == MV_ERROR)
                return ERR_INVALID_DATA;
            const int dmy = get_dmv(gb);
            pred[0][1] = pred[1][1] = my;
            mv[0][0] = mx;
            mv[0][1] = my;
            mv[2][0] = ((mx + (mx > 0)) >> 1) + dmx;
            mv[2][1] = ((my + (my > 0)) >> 1) + dmy +
                       (s->picture_structure == PICT_TOP_FIELD ? -1 : 1);
            return 0;
        }
        default: break;
        }
    }
    av_log(s->avctx, AV_LOG_ERROR, "00 motion_type at %d %d\n", sc->mb_x, sc->mb_y);
    return ERR_INVALID_DATA;
}

// Intra DC prediction restarts after every non-intra macroblock.
inline void reset_dc_pred(MpegSliceContext* __restrict sc, const MpegVideoState* __restrict s) {
    const int v = 1 << (7 + s->intra_dc_precision);
    sc->dc_pred[0] = sc->dc_pred[1] = sc->dc_pred[2] = v;
}

// A macroblock of a skip run (clause 7.6.6): no bits, its prediction from the picture
// type and, in a B-picture, from the macroblock before it.
[[gnu::always_inline]] inline int decode_skipped_mb(MpegSliceContext* __restrict sc,
                                                    const MpegVideoState* __restrict s,
                                                    uint32_t* mb_type_slot, int mb_xy) {
    const bool frame_pic = s->picture_structure == PICT_FRAME;
    if (s->pict_type == PICT_TYPE_I) {
        av_log(s->avctx, AV_LOG_ERROR, "skipped MB in I frame at %d %d\n", sc->mb_x, sc->mb_y);
        return ERR_INVALID_DATA;
    }
    for (int i = 0; i < 12; i++)
        sc->last_coef_pos[i] = -1;
    reset_dc_pred(sc, s);
    if (s->pict_type == PICT_TYPE_P) {
        sc->is_intra_mb = 0;
        sc->pred_dirs = PRED_FORWARD;
        if (frame_pic) {
            sc->vector_layout = MV_LAYOUT_16X16;
        } else {
            sc->vector_layout = MV_LAYOUT_FIELD;
            sc->motion_vertical_field_select[0][0] = s->picture_structure - 1;
        }
        std::memset(sc->mv_pred, 0, sizeof(sc->mv_pred));
        sc->mb_vectors[0][0][0] = sc->mb_vectors[0][0][1] = 0;
        sc->mb_was_skipped = 1;
        *mb_type_slot = MB_FLAG_SKIP | MB_FLAG_FORWARD | MB_FLAG_16x16;
        return 0;
    }
    if (sc->is_intra_mb) {
        av_log(s->avctx, AV_LOG_ERROR, "skipped MB in B frame after intra at %d %d\n", sc->mb_x,
               sc->mb_y);
        return ERR_INVALID_DATA;
    }
    // Reuse the previous macroblock's directions with the predicted vectors.
    if (frame_pic) {
        sc->vector_layout = MV_LAYOUT_16X16;
    } else {
        sc->vector_layout = MV_LAYOUT_FIELD;
        sc->motion_vertical_field_select[0][0] = s->picture_structure - 1;
        sc->motion_vertical_field_select[1][0] = s->picture_structure - 1;
    }
    for (int dir = 0; dir < 2; dir++) {
        sc->mb_vectors[dir][0][0] = sc->mv_pred[dir][0][0];
        sc->mb_vectors[dir][0][1] = sc->mv_pred[dir][0][1];
        if (s->full_pel[dir]) {
            sc->mb_vectors[dir][0][0] *= 2;
            sc->mb_vectors[dir][0][1] *= 2;
        }
    }
    const uint32_t prev = mb_xy > 0 ? s->current_picture.mb_type[mb_xy - 1] : 0;
    *mb_type_slot = (prev & ~MB_FLAG_SKIP) | MB_FLAG_SKIP;
    if (!(sc->mb_vectors[0][0][0] | sc->mb_vectors[0][0][1] | sc->mb_vectors[1][0][0] |
          sc->mb_vectors[1][0][1]))
        sc->mb_was_skipped = 1;
    return 0;
}

// macroblock_type (Tables B.2 to B.4): MB_TYPE_* bits, or -1 for an invalid code.
[[gnu::always_inline]] inline int read_mb_type(const MpegSliceContext* __restrict sc,
                                               const MpegVideoState* __restrict s, BitReader* gb) {
    int type;
    switch (s->pict_type) {
    case PICT_TYPE_I:
        if (get_bits1(gb))
            return MB_TYPE_INTRA;
        if (get_bits1(gb))
            return MB_TYPE_INTRA | MB_TYPE_QUANT;
        av_log(s->avctx, AV_LOG_ERROR, "invalid mb type in I Frame at %d %d\n", sc->mb_x, sc->mb_y);
        return ERR_INVALID_DATA;
    case PICT_TYPE_P:
        type = get_vlc2(gb, &tq_mpeg12_mb_ptype_vlc, 1);
        if (type < 0)
            av_log(s->avctx, AV_LOG_ERROR, "invalid mb type in P Frame at %d %d\n", sc->mb_x,
                   sc->mb_y);
        return type;
    default:
        type = get_vlc2(gb, &tq_mpeg12_mb_btype_vlc, 1);
        if (type < 0)
            av_log(s->avctx, AV_LOG_ERROR, "invalid mb type in B Frame at %d %d\n", sc->mb_x,
                   sc->mb_y);
        return type;
    }
}

// An intra macroblock after its type: dct_type, quantiser, concealment vectors, blocks.
[[gnu::always_inline]] inline int decode_intra_mb(MpegSliceContext* __restrict sc,
                                                  const MpegVideoState* __restrict s, BitReader* gb,
                                                  int type, uint32_t* mb_type_slot, int nblocks) {
    const bool frame_pic = s->picture_structure == PICT_FRAME;
    uint32_t flags = 0;
    clear_blocks(sc, s, nblocks);
    if (frame_pic && !s->frame_pred_frame_dct)
        sc->dct_type = int(get_bits1(gb));
    if (type & MB_TYPE_QUANT) {
        sc->qscale = get_qscale(s, gb);
        flags |= MB_FLAG_QUANT;
    }
    if (s->concealment_motion_vectors) {
        if (!frame_pic)
            skip_bits1(gb);
        const int mx = decode_motion(gb, s->f_code_pairs[0][0], sc->mv_pred[0][0][0]);
        const int my = decode_motion(gb, s->f_code_pairs[0][1], sc->mv_pred[0][0][1]);
        if (mx == MV_ERROR || my == MV_ERROR)
            return ERR_INVALID_DATA;
        sc->mv_pred[0][0][0] = sc->mv_pred[0][1][0] = mx;
        sc->mv_pred[0][0][1] = sc->mv_pred[0][1][1] = my;
        skip_bits1(gb);  // marker_bit
    } else {
        std::memset(sc->mv_pred, 0, sizeof(sc->mv_pred));
    }
    sc->is_intra_mb = 1;
    if ((s->codec_id == CODEC_ID_MPEG2VIDEO ? decode_intra_blocks<true>(sc, s, gb, nblocks)
                                            : decode_intra_blocks<false>(sc, s, gb, 6)) < 0)
        return ERR_INVALID_DATA;
    *mb_type_slot = flags | MB_FLAG_INTRA;
    return 0;
}

// A non-intra macroblock after its type: its vectors (or the zero vector of a P
// macroblock without motion compensation), then the coded blocks.
[[gnu::always_inline]] inline int decode_inter_mb(MpegSliceContext* __restrict sc,
                                                  const MpegVideoState* __restrict s, BitReader* gb,
                                                  int type, uint32_t* mb_type_slot, int nblocks) {
    const bool frame_pic = s->picture_structure == PICT_FRAME;
    uint32_t flags = 0;
    sc->is_intra_mb = 0;
    reset_dc_pred(sc, s);
    if (!(type & (MB_TYPE_MOTION_FORWARD | MB_TYPE_MOTION_BACKWARD))) {
        // P macroblock coded without motion compensation: a zero forward vector.
        if (frame_pic && !s->frame_pred_frame_dct)
            sc->dct_type = int(get_bits1(gb));
        if (type & MB_TYPE_QUANT) {
            sc->qscale = get_qscale(s, gb);
            flags |= MB_FLAG_QUANT;
        }
        sc->pred_dirs = PRED_FORWARD;
        if (frame_pic) {
            sc->vector_layout = MV_LAYOUT_16X16;
            flags |= MB_FLAG_16x16;
        } else {
            sc->vector_layout = MV_LAYOUT_FIELD;
            sc->motion_vertical_field_select[0][0] = s->picture_structure - 1;
            flags |= MB_FLAG_16x16 | MB_FLAG_INTERLACED;
        }
        sc->mb_vectors[0][0][0] = sc->mb_vectors[0][0][1] = 0;
        std::memset(sc->mv_pred[0], 0, sizeof(sc->mv_pred[0]));
        flags |= MB_FLAG_NO_MC | MB_FLAG_FORWARD;
    } else {
        int motion_type = MT_FRAME;
        if (!frame_pic || !s->frame_pred_frame_dct)
            motion_type = int(get_bits(gb, 2));
        if (frame_pic && !s->frame_pred_frame_dct && (type & MB_TYPE_PATTERN))
            sc->dct_type = int(get_bits1(gb));
        if (type & MB_TYPE_QUANT) {
            sc->qscale = get_qscale(s, gb);
            flags |= MB_FLAG_QUANT;
        }
        if (motion_type == 0) {
            av_log(s->avctx, AV_LOG_ERROR, "00 motion_type at %d %d\n", sc->mb_x, sc->mb_y);
            return ERR_INVALID_DATA;
        }
        sc->pred_dirs = 0;
        if (type & MB_TYPE_MOTION_FORWARD) {
            sc->pred_dirs |= PRED_FORWARD;
            flags |= MB_FLAG_FORWARD;
            if (decode_vectors(sc, s, gb, 0, motion_type, &flags) < 0)
                return ERR_INVALID_DATA;
        }
        if (type & MB_TYPE_MOTION_BACKWARD) {
            sc->pred_dirs |= PRED_BACKWARD;
            flags |= MB_FLAG_BACKWARD;
            if (decode_vectors(sc, s, gb, 1, motion_type, &flags) < 0)
                return ERR_INVALID_DATA;
        }
    }

    for (int i = 0; i < 12; i++)
        sc->last_coef_pos[i] = -1;
    if (type & MB_TYPE_PATTERN) {
        int cbp = get_vlc2(gb, &tq_mpeg12_mb_pat_vlc, 1);
        if (cbp < 0 || (cbp == 0 && nblocks == 6)) {
            av_log(s->avctx, AV_LOG_ERROR, "invalid cbp at %d %d\n", sc->mb_x, sc->mb_y);
            return ERR_INVALID_DATA;
        }
        if (nblocks > 6)
            cbp = (cbp << (nblocks - 6)) | int(get_bits(gb, nblocks - 6));
        flags |= MB_FLAG_CBP;
        const bool mpeg2 = s->codec_id == CODEC_ID_MPEG2VIDEO;
        const bool fast = s->flags2 & CODEC_FLAG2_FAST;
        int ret;
        if (mpeg2 && fast)
            ret = decode_coded_blocks<true, true>(sc, s, gb, cbp, nblocks);
        else if (mpeg2 && s->non_intra_matrix_flat)
            ret = decode_coded_blocks<true, false, true>(sc, s, gb, cbp, nblocks);
        else if (mpeg2)
            ret = decode_coded_blocks<true, false>(sc, s, gb, cbp, nblocks);
        else if (fast)
            ret = decode_coded_blocks<false, true>(sc, s, gb, cbp, nblocks);
        else
            ret = decode_coded_blocks<false, false>(sc, s, gb, cbp, nblocks);
        if (ret < 0)
            return ERR_INVALID_DATA;
    }
    *mb_type_slot = flags;
    return 0;
}

// One macroblock (clause 6.2.5): skipped, or its type and then what that type carries. The
// shared state comes as an argument (sc->s), so that it stays in a register throughout.
int decode_mb(MpegSliceContext* __restrict sc, const MpegVideoState* __restrict s) {
    const int mb_xy = sc->mb_y * s->mb_row_stride + sc->mb_x;
    uint32_t* mb_type_slot = &s->current_picture.mb_type[mb_xy];
    if (sc->mb_skip_run-- != 0)
        return decode_skipped_mb(sc, s, mb_type_slot, mb_xy);
    // The header is read through sc->gb itself: a local copy of the reader costs more in
    // copies and spills than it saves here.
    BitReader* gb = &sc->gb;
    const int type = read_mb_type(sc, s, gb);
    if (type < 0)
        return ERR_INVALID_DATA;
    const int nblocks = blocks_per_mb(s);
    if (type & MB_TYPE_INTRA)
        return decode_intra_mb(sc, s, gb, type, mb_type_slot, nblocks);
    return decode_inter_mb(sc, s, gb, type, mb_type_slot, nblocks);
}

}  // namespace

void tq_mpeg1_clean_buffers(MpegSliceContext* __restrict sc) {
    const int v = 1 << (7 + sc->s->intra_dc_precision);
    sc->dc_pred[0] = sc->dc_pred[1] = sc->dc_pred[2] = v;
    std::memset(sc->mv_pred, 0, sizeof(sc->mv_pred));
}

int tq_mpeg12_slice_start_column(const uint8_t* buf, const uint8_t* end) {
    BitReader gb;
    init_get_bits8(&gb, buf, end - buf);
    skip_bits(&gb, 5);  // quantiser_scale_code
    while (get_bits1(&gb)) {
        skip_bits(&gb, 8);  // extra_information_slice
        if (get_bits_left(&gb) < 0)
            return ERR_INVALID_DATA;
    }
    int mb_x = 0;
    for (;;) {
        const int code = get_vlc2(&gb, &tq_mpeg12_mbincr_vlc, 2);
        if (code < 0 || code == 35 || get_bits_left(&gb) < 0)
            return ERR_INVALID_DATA;
        if (code == 33)
            mb_x += 33;
        else if (code < 33)
            return mb_x + code;
    }
}

int tq_mpeg12_picture_rows(const MpegVideoState* __restrict s) {
    return s->picture_structure == PICT_FRAME ? s->mb_rows : s->mb_rows >> 1;
}

int tq_mpeg12_decode_slice(MpegSliceContext* __restrict sc, int v, const uint8_t* buf,
                           const uint8_t* end, const uint8_t** resume) {
    const MpegVideoState* __restrict s = sc->s;
    *resume = buf;
    const int field_pic = s->picture_structure != PICT_FRAME;
    const int rows = tq_mpeg12_picture_rows(s);
    if (v >= rows) {
        av_log(s->avctx, AV_LOG_ERROR, "slice below image (%d >= %d)\n", v << field_pic,
               s->mb_rows);
        return ERR_INVALID_DATA;
    }
    sc->mb_y = v;
    sc->resync_mb_x = 0;
    sc->resync_mb_y = v;
    tq_mpeg1_clean_buffers(sc);
    sc->dct_type = 0;
    sc->is_intra_mb = 0;
    sc->y_dc_scale = sc->c_dc_scale = s->intra_dc_scale;
    BitReader* gb = &sc->gb;
    init_get_bits8(gb, buf, end - buf);

    sc->qscale = get_qscale(s, gb);
    if (sc->qscale == 0) {
        av_log(s->avctx, AV_LOG_ERROR, "qscale == 0\n");
        return ERR_INVALID_DATA;
    }
    // extra_information_slice
    while (get_bits1(gb)) {
        skip_bits(gb, 8);
        if (get_bits_left(gb) < 0)
            return ERR_INVALID_DATA;
    }

    int mb_x = 0;
    for (;;) {
        const int code = get_vlc2(gb, &tq_mpeg12_mbincr_vlc, 2);
        if (code < 0 || code == 35 || get_bits_left(gb) < 0) {
            av_log(s->avctx, AV_LOG_ERROR, "first mb_incr damaged\n");
            return ERR_INVALID_DATA;
        }
        if (code >= 33) {
            if (code == 33)
                mb_x += 33;
            continue;  // stuffing
        }
        mb_x += code + 1;
        break;
    }
    sc->mb_x = mb_x - 1;
    if (sc->mb_x >= s->mb_cols) {
        av_log(s->avctx, AV_LOG_ERROR, "initial skip overflow\n");
        return ERR_INVALID_DATA;
    }
    sc->resync_mb_x = sc->mb_x;
    sc->mb_skip_run = 0;
    tq_init_block_index(sc);

    if ((s->avctx->debug & DEBUG_PICT_INFO) && sc->mb_x == 0 && sc->mb_y == 0) {
        static const char types[] = "?IPBS";
        av_log(s->avctx, AV_LOG_DEBUG,
               "qp:%d fc:%2d%2d%2d%2d %c %s %s %s %s dc:%d pstruct:%d fdct:%d cmv:%d qtype:%d "
               "ivlc:%d rff:%d %s\n",
               sc->qscale, s->f_code_pairs[0][0], s->f_code_pairs[0][1], s->f_code_pairs[1][0],
               s->f_code_pairs[1][1], types[std::clamp(s->pict_type, 0, 4)],
               s->progressive_sequence ? "ps" : "", s->progressive_frame ? "pf" : "",
               s->alternate_scan ? "alt" : "", s->top_field_first ? "top" : "",
               s->intra_dc_precision, s->picture_structure, s->frame_pred_frame_dct,
               s->concealment_motion_vectors, s->q_scale_type, s->intra_vlc_format,
               s->repeat_first_field, s->chroma_420_type ? "420" : "");
    }

    const int cw = 16 >> s->chroma_x_shift;
    // A slice thread stops where the next thread's first slice begins, even when its own
    // slice goes on there (a damaged one does): the two never share a macroblock. For this
    // slice, the row holding that macroblock ends there.
    const bool bounded = sc->job_end_mb != INT_MAX;
    const int stop_row = bounded ? sc->job_end_mb / s->mb_cols : INT_MAX;
    const int stop_col = bounded ? sc->job_end_mb % s->mb_cols : 0;
    int row_end = sc->mb_y == stop_row ? stop_col : s->mb_cols;
    if (sc->mb_x >= row_end) {
        *resume = end;
        return 0;
    }
    for (;;) {
        if (decode_mb(sc, s) < 0)
            return ERR_INVALID_DATA;
        if (get_bits_left(gb) < 0) {
            av_log(s->avctx, AV_LOG_ERROR, "ac-tex damaged at %d %d\n", sc->mb_x, sc->mb_y);
            return ERR_INVALID_DATA;
        }
        // Vectors kept for concealment of later damage.
        int16_t* er = s->er_mv[sc->mb_y * s->mb_row_stride + sc->mb_x];
        if (sc->is_intra_mb || !(sc->pred_dirs & PRED_FORWARD)) {
            er[0] = er[1] = 0;
        } else {
            er[0] = int16_t(sc->mb_vectors[0][0][0]);
            er[1] = int16_t(sc->vector_layout == MV_LAYOUT_16X16 || field_pic
                                ? sc->mb_vectors[0][0][1]
                                : sc->mb_vectors[0][0][1] * 2);
        }
        sc->dest[0] += 16;
        sc->dest[1] += cw;
        sc->dest[2] += cw;
        MPV_decode_mb(sc, sc->block);

        if (++sc->mb_x >= row_end) {
            if (row_end < s->mb_cols) {
                *resume = end;  // the rest of the buffer is the next thread's
                return 0;
            }
            if (s->avctx->threads <= 1)
                tq_draw_horiz_band(s, 16 * sc->mb_y, 16);
            sc->mb_x = 0;
            sc->mb_y++;
            if (sc->mb_y >= rows) {
                const int64_t left = get_bits_left(gb);
                const bool d10 = s->chroma_format == 2 && s->pict_type == PICT_TYPE_I &&
                                 s->avctx->profile == 0 && s->avctx->level == 5 &&
                                 s->intra_dc_precision == 2 && s->q_scale_type == 1 &&
                                 s->alternate_scan == 0 && s->progressive_frame == 0;
                bool bad = left < 0;
                if (!bad && left > 0 && !d10 && show_bits(gb, int(std::min<int64_t>(left, 23))))
                    bad = true;
                if (!bad && s->error_recognition >= ER_AGGRESSIVE && left > 8) {
                    // The real end of the slice is the next start code.
                    uint32_t st = ~0u;
                    const uint8_t* pos = buf + (get_bits_count(gb) >> 3);
                    const uint8_t* next = tq_find_start_code(pos, end, &st);
                    const int64_t slice_left =
                        ((next - buf) - ((st & 0xFFFFFF00u) == 0x100u ? 4 : 0)) * 8 -
                        get_bits_count(gb);
                    if (slice_left > 8)
                        bad = true;
                }
                if (bad) {
                    av_log(s->avctx, AV_LOG_ERROR, "end mismatch left=%d %0X\n", int(left),
                           left > 0 ? show_bits(gb, int(std::min<int64_t>(left, 23))) : 0u);
                    return ERR_INVALID_DATA;
                }
                break;
            }
            if (sc->mb_y == stop_row) {
                row_end = stop_col;
                if (row_end == 0) {
                    *resume = end;
                    return 0;
                }
            }
            tq_init_block_index(sc);
        }

        if (sc->mb_skip_run == -1) {
            sc->mb_skip_run = 0;
            for (;;) {
                const int code = get_vlc2(gb, &tq_mpeg12_mbincr_vlc, 2);
                if (code < 0 || get_bits_left(gb) < 0) {
                    av_log(s->avctx, AV_LOG_ERROR, "mb incr damaged\n");
                    return ERR_INVALID_DATA;
                }
                if (code >= 33) {
                    if (code == 33) {
                        sc->mb_skip_run += 33;
                    } else if (code == 35) {
                        if (sc->mb_skip_run != 0 || show_bits(gb, 15) != 0) {
                            av_log(s->avctx, AV_LOG_ERROR, "slice mismatch\n");
                            return ERR_INVALID_DATA;
                        }
                        goto end_of_slice;
                    }
                    // 34: stuffing
                } else {
                    sc->mb_skip_run += code;
                    break;
                }
            }
        }
    }
end_of_slice: {
    const int64_t byte = (get_bits_count(gb) >> 3) - 1;
    *resume = buf + std::clamp<int64_t>(byte, 0, end - buf);
}
    return 0;
}
