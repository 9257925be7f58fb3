// Rate-distortion (trellis) quantisation: for each coefficient the rounded
// level and the one below it are candidates, and a dynamic programme over the
// scan positions picks the levels and the end of block that minimise
// distortion + lambda * bits, with bits from the AC code-length tables.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdlib>

#include "codec/mpeg12enc_tables.h"
#include "codec/mpegvideo_quant.h"

namespace {

// Larger than any real score: 64 squared coefficient errors and rates.
constexpr int64_t SCORE_INFINITY = int64_t{1} << 62;
// Bits of the end-of-block code, and of the first coefficient of a non-intra
// block when it is +-1 ('1s' instead of the table's '11s').
constexpr int EOB_BITS = 2;
constexpr int FIRST_ONE_BITS = 2;

// Length of (run, level) in bits, escapes at their real length.
inline int ac_bits(const uint8_t* len, int mpeg2, int run, int level) {
    if (level >= -64 && level < 64)
        return len[ac_len_index(run, level)];
    return tq_mpeg12_escape_len(mpeg2, level);
}

}  // namespace

int dct_quantize_trellis_c(MpegQuantThread* t, int16_t* block, int n, int qscale, int intra,
                           int* overflow) noexcept {
    const MpegQuantiser* q = t->q;
    assert(qscale >= q->qmin && qscale <= QUANT_QSCALE_MAX);
    qscale = std::clamp(qscale, q->qmin, QUANT_QSCALE_MAX);
    q->dsp->fdct(block);
    if (q->nr)
        denoise_dct_c(t, block, intra);

    const ScanOrder& st = intra ? q->intra_scan : q->inter_scan;
    const uint8_t* scan = st.scan;
    const int mpeg2 = q->mpeg2;
    const int64_t lambda = t->lambda2 >> 1;
    int start_i, last_non_zero;
    const int32_t* qmat;
    const uint16_t* matrix;
    const uint8_t* len;
    int64_t bias;
    if (intra) {
        const int d = 8 * q->dc_scale[n >= 4];
        block[0] = int16_t((block[0] + (d >> 1)) / d);
        start_i = 1;
        last_non_zero = 0;
        qmat = q->intra_recip[qscale];
        matrix = q->intra_matrix;
        len = q->intra_ac_len;
        bias = int64_t{1} << (QMAT_SHIFT - 1);  // round to nearest: the search decides
    } else {
        start_i = 0;
        last_non_zero = -1;
        qmat = q->inter_recip[qscale];
        matrix = q->inter_matrix;
        len = q->inter_ac_len;
        bias = 0;
    }
    const int64_t threshold1 = (int64_t{1} << QMAT_SHIFT) - bias - 1;
    const uint64_t threshold2 = uint64_t(threshold1) << 1;

    for (int i = 63; i >= start_i; i--) {
        const int j = scan[i];
        if (uint64_t(int64_t{block[j]} * qmat[j] + threshold1) > threshold2) {
            last_non_zero = i;
            break;
        }
    }

    // Candidates per scan index: the rounded level and the one toward 0, or
    // the single +-1 of a coefficient that rounds to 0 (0 itself is always
    // possible as part of a run).
    int coeff[2][64];
    int coeff_count[64];
    int64_t dct_coeff[64];  // |coefficient| at the plain DCT scale
    for (int i = start_i; i <= last_non_zero; i++) {
        const int j = scan[i];
        const int64_t level = int64_t{block[j]} * qmat[j];
        const int sign = level < 0 ? -1 : 1;
        if (uint64_t(level + threshold1) > threshold2) {
            // A level beyond the bitstream's range cannot be coded: the largest
            // codable one stands in for it.
            const int alevel =
                int(std::min<int64_t>((bias + (level < 0 ? -level : level)) >> QMAT_SHIFT,
                                      q->max_level));
            coeff[0][i] = sign * alevel;
            coeff[1][i] = sign * (alevel - 1);
            coeff_count[i] = std::min(alevel, 2);
        } else {
            coeff[0][i] = sign;
            coeff_count[i] = 1;
        }
        const int64_t c = std::abs(int64_t{block[j]});
        dct_coeff[i] = q->aan_scaled ? (c * q->aan_unscale[j] + (1 << 11)) >> 12 : c;
    }
    *overflow = 0;

    // score_tab[p]: the best cost of coding scan indices start_i..p-1 with a
    // non-zero level at p-1 (p = start_i: nothing coded). Survivors are the
    // positions a run may still start from.
    int64_t score_tab[65];
    int run_tab[65], level_tab[65];
    int survivor[65];
    int survivor_count = 1;
    score_tab[start_i] = 0;
    survivor[0] = start_i;
    for (int i = start_i; i <= last_non_zero; i++) {
        const int64_t c = dct_coeff[i];
        const int m = matrix[st.permutated[i]];
        int64_t best_score = SCORE_INFINITY;
        for (int k = 0; k < coeff_count[i]; k++) {
            const int level = coeff[k][i];
            const int alevel = std::abs(level);
            const int64_t r = int64_t{tq_quant_dequant_ac(alevel, qscale, m, intra, mpeg2)} << 3;
            const int64_t distortion = (r - c) * (r - c) - c * c;
            if (i == 0 && alevel == 1) {
                // The first coefficient of a non-intra block has a code of its own.
                const int64_t score = distortion + FIRST_ONE_BITS * lambda;
                if (score < best_score) {
                    best_score = score;
                    run_tab[1] = 0;
                    level_tab[1] = level;
                }
            } else if (level >= -64 && level < 64) {
                for (int s = 0; s < survivor_count; s++) {
                    const int run = i - survivor[s];
                    const int64_t score =
                        distortion + len[ac_len_index(run, level)] * lambda + score_tab[survivor[s]];
                    if (score < best_score) {
                        best_score = score;
                        run_tab[i + 1] = run;
                        level_tab[i + 1] = level;
                    }
                }
            } else {
                // An escape costs the same after any run.
                const int64_t d = distortion + tq_mpeg12_escape_len(mpeg2, level) * lambda;
                for (int s = 0; s < survivor_count; s++) {
                    const int64_t score = d + score_tab[survivor[s]];
                    if (score < best_score) {
                        best_score = score;
                        run_tab[i + 1] = i - survivor[s];
                        level_tab[i + 1] = level;
                    }
                }
            }
        }
        score_tab[i + 1] = best_score;

        // A run start that costs more than the new position is not worth
        // continuing from; far into the block keep a lambda of slack, where
        // long runs change code lengths less predictably.
        const int64_t limit = last_non_zero > 27 ? best_score + lambda : best_score;
        while (survivor_count && score_tab[survivor[survivor_count - 1]] > limit)
            survivor_count--;
        survivor[survivor_count++] = i + 1;
    }

    // The end of block: after the first survivor or later. An empty non-intra
    // block (no end of block code at all) is always a candidate.
    int64_t last_score = SCORE_INFINITY;
    int last_i = start_i;
    if (start_i == 0) {
        last_score = 0;
        last_i = 0;
    }
    for (int e = survivor[0]; e <= last_non_zero + 1; e++) {
        int64_t score = score_tab[e];
        if (e)
            score += EOB_BITS * lambda;
        if (score < last_score) {
            last_score = score;
            last_i = e;
        }
    }

    const int dc = intra ? block[0] : 0;
    std::fill(block, block + 64, int16_t{0});
    block[0] = int16_t(dc);
    last_non_zero = last_i - 1;
    auto keep_score = [&](int64_t v) {
        t->coded_score[n] = int(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
    };
    keep_score(last_score);
    if (last_non_zero < start_i)
        return last_non_zero;

    if (last_non_zero == 0 && start_i == 0) {
        // Only the first coefficient of a non-intra block is left: decide it again
        // with its own code ('1s' for +-1) against an empty block.
        const int64_t c = dct_coeff[0];
        const int m = matrix[st.permutated[0]];
        int best_level = 0;
        int64_t best_score = 0;
        for (int k = 0; k < coeff_count[0]; k++) {
            const int level = coeff[k][0];
            const int alevel = std::abs(level);
            const int64_t r = int64_t{tq_quant_dequant_ac(alevel, qscale, m, 0, mpeg2)} << 3;
            const int bits = alevel == 1 ? FIRST_ONE_BITS : ac_bits(len, mpeg2, 0, level);
            const int64_t score = (r - c) * (r - c) - c * c + (bits + EOB_BITS) * lambda;
            if (score < best_score) {
                best_score = score;
                best_level = level;
            }
        }
        block[st.permutated[0]] = int16_t(best_level);
        keep_score(best_score);
        return best_level ? 0 : -1;
    }

    for (int i = last_non_zero; i >= start_i; i -= run_tab[i + 1] + 1)
        block[st.permutated[i]] = int16_t(level_tab[i + 1]);
    return last_non_zero;
}
