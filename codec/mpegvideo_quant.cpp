// The MPEG video encoder's quantiser: tables built at open, the plain
// quantiser, noise reduction and single-coefficient elimination.
#include "codec/mpegvideo_quant.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "codec/mpeg12_tables.h"
#include "codec/mpeg12enc_tables.h"
#include "util/cpu.h"
#include "util/error.h"
#include "util/log.h"

namespace {

constexpr int DCT_FASTINT = 1;
// The largest coefficient magnitude the overflow warning assumes.
constexpr int64_t MAX_COEF = 8191;

// The AAN output scale of coefficient (u, v) with 14 fraction bits:
// 16384 * a(u) * a(v), a(0) = 1, a(k) = sqrt(2) cos(k pi / 16). Row 0 is 16384,
// 22725, 21407, 19266, 16384, 12873, 8867, 4520.
struct AanScales {
    // Indexed like the coefficients, 8 * u + v; the product is symmetric, so a transposed block
    // would use the same values.
    int32_t v[64];
    AanScales() noexcept {
        double a[8];
        a[0] = 1.0;
        for (int k = 1; k < 8; k++)
            a[k] = std::sqrt(2.0) * std::cos(k * M_PI / 16.0);
        for (int u = 0; u < 8; u++)
            for (int w = 0; w < 8; w++)
                v[8 * u + w] = int32_t(std::lround(16384.0 * a[u] * a[w]));
    }
};

// The table is built on the first call and only read afterwards. Initialisation of a local static
// is thread-safe, so encoders may be opened concurrently.
const AanScales& aan_scales() noexcept {
    static const AanScales t;
    return t;
}

// Reciprocals of one matrix for quantisers qmin..31. Returns the number of bits
// by which the 32-bit products of the worst coefficient may overflow.
int build_reciprocals(int32_t (*recip)[64], const uint16_t* matrix, const uint8_t* perm, int qmin,
                      int aan_scaled) noexcept {
    const AanScales& aan = aan_scales();
    int64_t worst = 0;
    for (int qs = qmin; qs <= QUANT_QSCALE_MAX; qs++) {
        for (int i = 0; i < 64; i++) {
            // The matrix is stored at IDCT-permuted positions while the reciprocals are indexed
            // naturally, so perm is applied on the read only.
            const int64_t m = matrix[perm[i]];
            int64_t factor, largest;
            if (aan_scaled) {
                // Dividing by the AAN scale here saves a descaling step per coefficient. At
                // position 0 the scale is 16384 = 2^14, so with m = 16 and qs = 2 both branches
                // give 2^22 / 32 = 131072.
                factor = (int64_t{1} << (QMAT_SHIFT + 14)) / (aan.v[i] * qs * m);
                largest = (MAX_COEF * aan.v[i]) >> 14;
            } else {
                factor = (int64_t{1} << QMAT_SHIFT) / (qs * m);
                largest = MAX_COEF;
            }
            recip[qs][i] = int32_t(factor);
            worst = std::max(worst, factor * largest);
        }
    }
    int shift = 0;
    // Example without AAN scaling: m = 16 at qs 1 gives 262144 * 8191 = 2147221504, which fits, so
    // the shift is 0. With m = 8 the product doubles and the shift is 1, which the caller reports
    // as 21 usable bits.
    while ((worst >> shift) > INT32_MAX)
        shift++;
    return shift;
}

}  // namespace

int tq_quant_init(MpegQuantiser* q, const MpegQuantSettings* s, const DspTable* dsp) noexcept {
    // All checks come before the first write to q, so a failed call leaves it untouched. The
    // ranges matter later: qmin indexes the reciprocal rows, the DC precision indexes its scale
    // table, and a matrix entry of 0 would be a division by zero.
    if (s->qmin < 1 || s->qmin > QUANT_QSCALE_MAX || s->intra_dc_precision < 0 ||
        s->intra_dc_precision > 3 || (!s->mpeg2 && s->intra_dc_precision))
        return ERR_INVALID_DATA;
    for (const uint16_t* m : {s->intra_matrix, s->inter_matrix})
        if (m && std::any_of(m, m + 64, [](uint16_t v) { return v < 1 || v > 255; }))
            return ERR_INVALID_DATA;
    const Mpeg12EncTables* tables = tq_mpeg12_enc_tables();
    if (!tables)
        return ERR_NO_MEMORY;

    // Zeroing also sets the noise offsets to 0, so noise reduction changes nothing until
    // tq_quant_update_noise_offsets has run, and it leaves the reciprocal rows below qmin at 0.
    std::memset(q, 0, sizeof(*q));
    q->dsp = dsp;
    MpegQuantiseFn plain = dct_quantize_c;
#if defined(__i386__) || defined(__x86_64__)
    if (const MpegQuantiseFn f = tq_quant_plain_x86(tq_cpu_flags()))
        plain = f;
#endif
    // Trellis replaces only the main entry; fast_quantise keeps the plain routine for callers that
    // want it regardless of the setting.
    q->quantise = s->trellis ? dct_quantize_trellis_c : plain;
    q->fast_quantise = plain;
    q->mpeg2 = s->mpeg2 ? 1 : 0;
    q->qmin = s->qmin;
    q->nr = std::max(s->nr, 0);
    q->qns = std::clamp(s->qns, 0, 3);
    q->max_level = q->mpeg2 ? 2047 : 255;
    q->min_level = -q->max_level;
    // A bias of a whole step or more would round every coefficient away from 0
    // and break the zero test of the quantisers, so it stays below one step.
    const int bias_max = (1 << QUANT_BIAS_SHIFT) - 1;
    q->intra_bias = std::clamp(s->ibias != QUANT_BIAS_DEFAULT ? s->ibias : QUANT_INTRA_BIAS_MPEG,
                               -bias_max, bias_max);
    q->inter_bias = std::clamp(s->pbias != QUANT_BIAS_DEFAULT ? s->pbias : QUANT_INTER_BIAS_MPEG,
                               -bias_max, bias_max);
    q->dc_scale[0] = q->dc_scale[1] = tq_mpeg2_dc_scale_table[s->intra_dc_precision][1];
    q->aan_scaled = s->dct_algo == DCT_FASTINT;

    const uint8_t* perm = dsp->idct_permutation;
    const uint8_t* scan = s->alternate_scan ? tq_alternate_vertical_scan : tq_zigzag_direct;
    tq_init_scantable(perm, &q->intra_scan, scan);
    tq_init_scantable(perm, &q->inter_scan, scan);
    for (int i = 0; i < 64; i++) {
        // The ranks use the unpermuted scan because the quantisers work in natural order. Starting
        // at 1 leaves 0 free for "no level", so the largest rank less one is -1 for an empty
        // block.
        q->scan_rank[0][q->intra_scan.scan[i]] = int16_t(i + 1);
        q->scan_rank[1][q->inter_scan.scan[i]] = int16_t(i + 1);
    }
    q->intra_ac_len = tables->ac_len[!q->mpeg2                ? AC_LEN_MPEG1
                                     : s->intra_vlc_format ? AC_LEN_MPEG2_B15
                                                           : AC_LEN_MPEG2_B14];
    q->inter_ac_len = tables->ac_len[q->mpeg2 ? AC_LEN_MPEG2_B14 : AC_LEN_MPEG1];

    for (int i = 0; i < 64; i++) {
        // Custom and default matrices are both read in natural order and stored permuted. This
        // must be finished before build_reciprocals reads them back below.
        q->intra_matrix[perm[i]] =
            s->intra_matrix ? s->intra_matrix[i] : tq_mpeg1_default_intra_matrix[i];
        q->inter_matrix[perm[i]] =
            s->inter_matrix ? s->inter_matrix[i] : tq_mpeg1_default_non_intra_matrix[i];
        const int32_t aan = aan_scales().v[i];
        // Adding half the divisor rounds to nearest: scale 16384 gives 4096, and 22725 gives 2953.
        q->aan_unscale[i] = int32_t(((int64_t{1} << 26) + aan / 2) / aan);
    }
    for (int intra = 1; intra >= 0; intra--) {
        const int shift = build_reciprocals(intra ? q->intra_recip : q->inter_recip,
                                            intra ? q->intra_matrix : q->inter_matrix, perm,
                                            q->qmin, q->aan_scaled);
        if (shift)
            av_log(s->log_ctx, AV_LOG_INFO,
                   "Warning, QMAT_SHIFT is larger than %d, overflows possible\n",
                   QMAT_SHIFT - shift);
    }
    return 0;
}

void tq_quant_thread_init(MpegQuantThread* t, const MpegQuantiser* q) noexcept {
    std::memset(t, 0, sizeof(*t));
    // Only the pointer is kept, so the quantiser must outlive the thread record.
    t->q = q;
}

// Works in two passes, because a target position may still hold a level that has not been moved.
// Positions outside scan[0..last] are not cleared, so the caller must have zeroed them already.
void tq_block_permute(int16_t* block, const uint8_t* permutation, const uint8_t* scan,
                      int last) noexcept {
    if (last < 0)
        return;
    int16_t temp[64];
    for (int i = 0; i <= last; i++) {
        const int j = scan[i];
        temp[j] = block[j];
        block[j] = 0;
    }
    for (int i = 0; i <= last; i++) {
        const int j = scan[i];
        block[permutation[j]] = temp[j];
    }
}

int dct_quantize_c(MpegQuantThread* t, int16_t* block, int n, int qscale, int intra,
                   int* overflow) noexcept {
    const MpegQuantiser* q = t->q;
    assert(qscale >= q->qmin && qscale <= QUANT_QSCALE_MAX);
    // Keeps the row index valid when assertions are compiled out: rows below qmin hold no factors
    // and rows above 31 do not exist.
    qscale = std::clamp(qscale, q->qmin, QUANT_QSCALE_MAX);
    q->dsp->fdct(block);
    // Must run between the transform and the quantisation, since it works on unquantised
    // coefficients in natural order. It includes the intra DC.
    if (q->nr)
        denoise_dct_c(t, block, intra);

    const uint8_t* scan = (intra ? q->intra_scan : q->inter_scan).scan;
    int start, last;
    const int32_t* qmat;
    int64_t bias;
    if (intra) {
        // The DC is divided directly instead of using a reciprocal, so neither qscale nor the bias
        // affects it. With dc_scale 8, d is 64 and a DC of 1000 becomes 1032 / 64 = 16.
        const int d = 8 * q->dc_scale[n >= 4];
        block[0] = int16_t((block[0] + (d >> 1)) / d);
        start = 1;
        // An intra block reports at least index 0 even when its DC is 0, because the search below
        // stops before the DC.
        last = 0;
        qmat = q->intra_recip[qscale];
        bias = int64_t{q->intra_bias} << (QMAT_SHIFT - QUANT_BIAS_SHIFT);
    } else {
        start = 0;
        last = -1;
        qmat = q->inter_recip[qscale];
        bias = int64_t{q->inter_bias} << (QMAT_SHIFT - QUANT_BIAS_SHIFT);
    }
    // |level| > threshold1 exactly when the level rounds to a non-zero value;
    // the unsigned sum tests both signs at once.
    const int64_t threshold1 = (int64_t{1} << QMAT_SHIFT) - bias - 1;
    // Example with intra bias 96, qscale 2 and m = 16: the bias is 1572864, threshold1 is 2621439
    // and the factor is 131072. A coefficient of 19 gives 2490368 and becomes 0; 20 gives 2621440,
    // passes, and rounds to level 1.
    const uint64_t threshold2 = uint64_t(threshold1) << 1;

    // Products in 64 bits: with small matrix entries, qscale 1 or the fast DCT's
    // scaled output, coefficient x factor exceeds 2^31.
    for (int i = 63; i >= start; i--) {
        const int j = scan[i];
        const int64_t level = int64_t{block[j]} * qmat[j];
        if (uint64_t(level + threshold1) > threshold2) {
            last = i;
            break;
        }
        // Clears the tail during the search, as the level loop stops at last and the permutation
        // relies on zeros beyond it.
        block[j] = 0;
    }
    // (bias + |c| x factor) >> 22 is at most 0 exactly where the zero test
    // holds, so the levels need no branch on it.
    int max = 0;
    for (int i = start; i <= last; i++) {
        const int j = scan[i];
        const int c = block[j];
        const int64_t scaled = int64_t{c < 0 ? -c : c} * qmat[j];
        // The lower clamp matters with a negative bias, where the shift of a small sum would give
        // -1; the upper one keeps the level within int16_t.
        const int mag = int(std::clamp<int64_t>((bias + scaled) >> QMAT_SHIFT, 0, 32767));
        block[j] = int16_t(c < 0 ? -mag : mag);
        // The intra DC is not part of this loop, so it never raises the overflow flag.
        max = std::max(max, mag);
    }
    *overflow = max > q->max_level;

    // The returned index counts scan positions, so moving the levels does not change it.
    if (q->dsp->idct_permutation_type != IDCT_PERM_NONE)
        tq_block_permute(block, q->dsp->idct_permutation, scan, last);
    return last;
}

void denoise_dct_c(MpegQuantThread* t, int16_t* block, int intra) noexcept {
    const int kind = intra ? 0 : 1;
    const uint16_t* offset = t->q->nr_offset[kind];
    int64_t* sum = t->nr_error_sum[kind];
    t->nr_count[kind]++;
    for (int i = 0; i < 64; i++) {
        int level = block[i];
        if (level > 0) {
            // The magnitude is summed before shrinking, so the statistics describe the source and
            // not the effect of earlier offsets. With an offset of 5, 12 becomes 7 and -3 becomes
            // 0; the limit at 0 prevents a sign change.
            sum[i] += level;
            level = std::max(level - offset[i], 0);
        } else if (level < 0) {
            sum[i] -= level;
            level = std::min(level + offset[i], 0);
        }
        block[i] = int16_t(level);
    }
}

void tq_quant_merge_thread(MpegQuantiser* q, MpegQuantThread* t) noexcept {
    for (int kind = 0; kind < 2; kind++) {
        q->nr_count[kind] += t->nr_count[kind];
        // Clearing after adding keeps a later merge from counting the same blocks twice. The
        // thread must not be coding meanwhile, since nothing here locks.
        t->nr_count[kind] = 0;
        for (int i = 0; i < 64; i++) {
            q->nr_error_sum[kind][i] += t->nr_error_sum[kind][i];
            t->nr_error_sum[kind][i] = 0;
        }
    }
}

void tq_quant_update_noise_offsets(MpegQuantiser* q) noexcept {
    if (q->nr <= 0)
        return;
    for (int kind = 0; kind < 2; kind++) {
        // Old pictures weigh less and less, so the offsets follow the content.
        if (q->nr_count[kind] > (1 << 16)) {
            for (int i = 0; i < 64; i++)
                q->nr_error_sum[kind][i] >>= 1;
            // Halved together with the sums, so the mean magnitude that the offsets are derived
            // from stays the same.
            q->nr_count[kind] >>= 1;
        }
        for (int i = 0; i < 64; i++) {
            const int64_t sum = q->nr_error_sum[kind][i];
            // This is roughly nr divided by the position's mean magnitude, so weak positions
            // shrink most. With nr 100, 1000 blocks and a sum of 50000 it is 125000 / 50001 = 2.
            // The + 1 avoids dividing by zero for a position that was always 0; the cap below then
            // limits the large result.
            const int64_t offset = (int64_t{q->nr} * q->nr_count[kind] + sum / 2) / (sum + 1);
            q->nr_offset[kind][i] = uint16_t(std::min<int64_t>(offset, UINT16_MAX));
        }
    }
}

int tq_dct_single_coeff_elimination(const MpegQuantiser* q, int16_t* block, int last_index,
                                    int threshold) noexcept {
    // Cost of a +-1 after a run of zeros: close ones are cheap to code and
    // visible together, isolated far ones hardly matter.
    static constexpr uint8_t tab[64] = {3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                        1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    int skip_dc = 1;
    int64_t limit = threshold;
    if (threshold < 0) {
        skip_dc = 0;
        // Negated in 64 bits because the negation of INT_MIN does not fit an int.
        limit = -int64_t{threshold};
    }
    // Nothing could be cleared.
    if (threshold == 0 || last_index < skip_dc)
        return last_index;
    // The levels are already in IDCT order here, so the permuted scan is needed.
    const uint8_t* scan = q->inter_scan.permutated;
    int score = 0, run = 0;
    for (int i = 0; i <= last_index; i++) {
        const int level = std::abs(int(block[scan[i]]));
        if (level == 1) {
            if (skip_dc && i == 0)
                continue;
            // Example with threshold 4: levels of 1 at indices 0, 3 and 10 skip the DC, then score
            // tab[2] = 2 and tab[6] = 1. The total of 3 is below 4, so the AC levels are cleared;
            // threshold 3 would keep them.
            score += tab[run];
            run = 0;
        } else if (level > 1) {
            // One larger level keeps the whole block, even when it is the DC that would otherwise
            // be skipped.
            return last_index;
        } else {
            run++;
        }
    }
    if (score >= limit)
        return last_index;
    for (int i = skip_dc; i <= last_index; i++)
        block[scan[i]] = 0;
    // After clearing, only a DC kept by a positive threshold can remain, so the last index is 0 or
    // the block is empty.
    return block[0] ? 0 : -1;
}
