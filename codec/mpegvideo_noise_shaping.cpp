// Quantiser noise shaping: moves single levels of a quantised block up or down
// by one while that lowers the visually weighted reconstruction error plus the
// rate. Errors are cheaper to hide in busy parts of a block than in flat ones,
// so the weights grow where the source is flat.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "codec/mpeg12enc_tables.h"
#include "codec/mpegvideo_quant.h"

namespace {

// Fraction bits of the residual (samples << RECON_SHIFT) and of the basis.
constexpr int RECON_SHIFT = 6;
constexpr int BASIS_ONE = 16384;
// A residual clamped to 16 bits can make the model disagree with itself; this
// bounds the passes for such blocks, far above what a real block needs.
constexpr int MAX_PASSES = 1024;

// The inverse DCT of a single coefficient of value 1 at each natural position,
// in BASIS_ONE units per sample: the same for every encoder, built once.
struct DctBasis {
    int16_t v[64][64];
    DctBasis() noexcept {
        for (int i = 0; i < 8; i++)
            for (int j = 0; j < 8; j++)
                for (int x = 0; x < 8; x++)
                    for (int y = 0; y < 8; y++) {
                        const double ci = i ? 1.0 : std::sqrt(0.5);
                        const double cj = j ? 1.0 : std::sqrt(0.5);
                        const double s = BASIS_ONE * ci * cj * std::cos(M_PI / 8 * i * (x + 0.5)) *
                                         std::cos(M_PI / 8 * j * (y + 0.5));
                        v[8 * i + j][8 * x + y] = int16_t(std::lround(s));
                    }
    }
};

const DctBasis& dct_basis() noexcept {
    static const DctBasis basis;
    return basis;
}

unsigned isqrt(unsigned v) noexcept {
    unsigned r = unsigned(std::sqrt(double(v)));
    while (r * r > v)
        r--;
    while ((r + 1) * (r + 1) <= v)
        r++;
    return r;
}

// Length of (run, level) in bits, escapes at their real length.
inline int ac_bits(const uint8_t* len, int mpeg2, int run, int level) {
    if (level >= -64 && level < 64)
        return len[ac_len_index(run, level)];
    return tq_mpeg12_escape_len(mpeg2, level);
}

}  // namespace

void tq_qns_visual_weights(int16_t weight[64], const uint8_t* src, int stride) noexcept {
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            int sum = 0, sqr = 0, count = 0;
            for (int y2 = std::max(y - 1, 0); y2 < std::min(8, y + 2); y2++)
                for (int x2 = std::max(x - 1, 0); x2 < std::min(8, x + 2); x2++) {
                    const int v = src[x2 + y2 * stride];
                    sum += v;
                    sqr += v * v;
                    count++;
                }
            weight[x + 8 * y] = int16_t((36 * int(isqrt(unsigned(count * sqr - sum * sum)))) / count);
        }
}

int tq_dct_quantize_refine(MpegQuantThread* t, int16_t* block, const int16_t weight_in[64],
                           const int16_t orig[64], int n, int qscale, int intra,
                           int last_index) noexcept {
    const MpegQuantiser* q = t->q;
    const DctBasis& basis = dct_basis();
    const ScanOrder& st = intra ? q->intra_scan : q->inter_scan;
    const uint8_t* perm_scan = st.permutated;
    const uint8_t* len = intra ? q->intra_ac_len : q->inter_ac_len;
    const uint16_t* matrix = intra ? q->intra_matrix : q->inter_matrix;
    const int mpeg2 = q->mpeg2;
    const int qns = q->qns;

    // Map the visual weights to 16..63: flat surroundings weigh most.
    int16_t weight[64];
    int64_t weight_sum = 0;
    for (int i = 0; i < 64; i++) {
        const int u = std::max(int(weight_in[i]), 0) + 144;
        weight[i] = int16_t(15 + (6912 + u / 2) / u);
        weight_sum += weight[i] * weight[i];
    }
    const int64_t lambda =
        std::min<int64_t>((weight_sum * t->lambda2) >> (16 + 3), INT32_MAX);

    // The reconstruction of a level at scan index i, in coefficient units.
    auto recon = [&](int level, int i) -> int {
        if (!level)
            return 0;
        const int a = tq_quant_dequant_ac(std::abs(level), qscale, matrix[perm_scan[i]], intra,
                                          mpeg2);
        return level < 0 ? -a : a;
    };

    int start_i;
    int dc_q = 0;
    if (intra) {
        start_i = 1;
        dc_q = q->dc_scale[n >= 4];
    } else {
        start_i = 0;
    }
    last_index = std::max(last_index, start_i - 1);

    // The residual: reconstruction minus source, RECON_SHIFT fraction bits.
    int16_t rem[64];
    const int dc = intra ? block[0] * dc_q * 8 : 0;  // the DC in residual units
    for (int i = 0; i < 64; i++)
        rem[i] = int16_t(std::clamp(dc + (1 << (RECON_SHIFT - 1)) - (orig[i] << RECON_SHIFT),
                                    -32768, 32767));
    for (int i = start_i; i <= last_index; i++) {
        const int level = block[perm_scan[i]];
        if (level)
            q->dsp->add_8x8basis(rem, basis.v[st.scan[i]], recon(level, i));
    }

    for (int pass = 0; pass < MAX_PASSES; pass++) {
        // Scan indices of the coded levels (with a sentinel at each end).
        int nz[66];
        int nz_count = 0;
        for (int i = start_i; i <= last_index; i++)
            if (block[perm_scan[i]])
                nz[nz_count++] = i;

        int64_t best_score = q->dsp->try_8x8basis(rem, weight, basis.v[0], 0);
        int best_coeff = -1, best_change = 0;

        // The gradient of the weighted error tells which new coefficients
        // would only add to it.
        int16_t d1[64];
        const bool have_gradient = last_index > 2 || qns == 3;
        if (have_gradient) {
            for (int i = 0; i < 64; i++)
                d1[i] = int16_t((rem[i] * weight[i] * weight[i] + (1 << 17)) >> 18);
            q->dsp->fdct(d1);
        }

        if (intra) {
            const int level = block[0];
            for (int change = -1; change <= 1; change += 2) {
                const int dc_value = (level + change) * dc_q;  // the dequantised DC
                if (dc_value < 0 || dc_value > 2047)
                    continue;
                const int64_t score =
                    q->dsp->try_8x8basis(rem, weight, basis.v[0], change * dc_q);
                if (score < best_score) {
                    best_score = score;
                    best_coeff = 0;
                    best_change = change;
                }
            }
        }

        const int end = qns == 3 ? 63 : std::min(last_index + 1, 63);
        int k = 0;  // nz[k] is the first coded index at or after i
        for (int i = start_i; i <= end; i++) {
            while (k < nz_count && nz[k] < i)
                k++;
            const int j = perm_scan[i];
            const int level = block[j];
            const bool coded = k < nz_count && nz[k] == i;
            const int prev = k > 0 ? nz[k - 1] : start_i - 1;  // the coded index before i
            const int run = i - prev - 1;
            const int next_k = coded ? k + 1 : k;
            const bool has_next = next_k < nz_count;
            const int run2 = has_next ? nz[next_k] - i - 1 : 0;
            const int next_level = has_next ? block[perm_scan[nz[next_k]]] : 0;
            const int old_coeff = recon(level, i);

            for (int change = -1; change <= 1; change += 2) {
                const int new_level = level + change;
                if (qns < 2 && std::abs(new_level) > std::abs(level))
                    continue;
                if (new_level < q->min_level || new_level > q->max_level)
                    continue;
                const int new_coeff = recon(new_level, i);
                if (new_level && (new_coeff < -2047 || new_coeff > 2047))
                    continue;
                if (!level && have_gradient && d1[st.scan[i]] &&
                    (d1[st.scan[i]] < 0) == (new_level < 0))
                    continue;

                int bits;
                if (level && new_level) {
                    bits = ac_bits(len, mpeg2, run, new_level) - ac_bits(len, mpeg2, run, level);
                } else {
                    // A +-1 appears (or disappears) between its neighbours.
                    const int one = level ? level : new_level;
                    bits = ac_bits(len, mpeg2, run, one);
                    if (has_next)
                        bits += ac_bits(len, mpeg2, run2, next_level) -
                                ac_bits(len, mpeg2, run + run2 + 1, next_level);
                    if (level)
                        bits = -bits;
                }
                const int64_t score =
                    bits * lambda +
                    q->dsp->try_8x8basis(rem, weight, basis.v[st.scan[i]], new_coeff - old_coeff);
                if (score < best_score) {
                    best_score = score;
                    best_coeff = i;
                    best_change = change;
                }
            }
        }

        if (!best_change)
            break;
        if (best_coeff == 0 && intra) {
            block[0] = int16_t(block[0] + best_change);
            q->dsp->add_8x8basis(rem, basis.v[0], best_change * dc_q);
            continue;
        }
        const int j = perm_scan[best_coeff];
        const int old_coeff = recon(block[j], best_coeff);
        block[j] = int16_t(block[j] + best_change);
        if (best_coeff > last_index) {
            last_index = best_coeff;
        } else {
            while (last_index >= start_i && !block[perm_scan[last_index]])
                last_index--;
        }
        q->dsp->add_8x8basis(rem, basis.v[st.scan[best_coeff]],
                             recon(block[j], best_coeff) - old_coeff);
    }
    return last_index;
}
