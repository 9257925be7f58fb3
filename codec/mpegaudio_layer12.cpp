// Layers I and II of MPEG audio: bit allocation, scale factors and the dequantisation of
// the subband samples.
#include <cmath>
#include <cstring>
#include <mutex>

#include "codec/mpegaudio_dec.h"

namespace {
// Dequantisation: value = (2c - steps + 1) / steps * 2^(1 - index/3), 23 fractional bits,
// computed as (2c - steps + 1) * mult[class][index % 3] >> (index / 3 + code_bits[class]).
struct Layer12Tables {
    int32_t mult[TQ_MPA_QUANT_CLASSES][3];
    int8_t code_bits[TQ_MPA_QUANT_CLASSES];    // k with 2^(k-1) < steps <= 2^k
    int32_t l1_mult[16][3];                    // layer I, by allocation (nb = alloc + 1)
    // Grouped codes split into their three samples, each as 2c - steps + 1 (codes past the
    // last valid group split the same way, so damaged data decodes as it always did).
    int8_t group3[32][3], group5[128][3], group9[1024][3];
    const int8_t (*group[TQ_MPA_QUANT_CLASSES])[3];
};
Layer12Tables tab12;
std::once_flag tab12_once;

void build_tables() {
    auto mult = [](int steps, int k, int r) {
        return int32_t(std::lround(std::pow(2.0, -r / 3.0) * std::ldexp(1.0, k) / steps *
                                   16777216.0));
    };
    for (int c = 0; c < TQ_MPA_QUANT_CLASSES; c++) {
        const int steps = tq_mpa_quant_steps[c];
        int k = 0;
        while ((1 << k) < steps)
            k++;
        tab12.code_bits[c] = int8_t(k);
        for (int r = 0; r < 3; r++)
            tab12.mult[c][r] = mult(steps, k, r);
    }
    for (int a = 1; a < 15; a++)
        for (int r = 0; r < 3; r++)
            tab12.l1_mult[a][r] = mult((1 << (a + 1)) - 1, a + 1, r);
    auto split = [](int8_t (*g)[3], int steps, int bits) {
        for (unsigned v0 = 0; v0 < 1u << bits; v0++) {
            unsigned v = v0;
            for (int t = 0; t < 3; t++) {
                g[v0][t] = int8_t(2 * int(v % unsigned(steps)) - steps + 1);
                v /= unsigned(steps);
            }
        }
    };
    for (int c = 0; c < TQ_MPA_QUANT_CLASSES; c++) {
        const int steps = tq_mpa_quant_steps[c];
        const int bits = -tq_mpa_quant_bits[c];
        if (bits <= 0)
            continue;
        int8_t (*g)[3] = steps == 3 ? tab12.group3 : steps == 5 ? tab12.group5 : tab12.group9;
        split(g, steps, bits);
        tab12.group[c] = g;
    }
}

inline int32_t dequant_value(int value, int32_t m, int shift) {
    const int64_t v = int64_t(value) * m;
    return int32_t((v + (int64_t(1) << (shift - 1))) >> shift);
}

inline int32_t dequant(int code, int steps, int32_t m, int shift) {
    const int64_t v = int64_t(2 * code - steps + 1) * m;
    return int32_t((v + (int64_t(1) << (shift - 1))) >> shift);
}
}  // namespace

void tq_mpa_layer12_tables_init() { std::call_once(tab12_once, build_tables); }

int tq_mpa_decode_layer1(MpaDecoderState* s) {
    BitReader* gb = &s->gb;
    const int nch = s->nb_channels;
    const int bound = s->mode == TQ_MPA_JSTEREO ? (s->mode_ext + 1) * 4 : TQ_MPA_SBLIMIT;
    uint8_t alloc[2][32], sf[2][32];
    for (int sb = 0; sb < TQ_MPA_SBLIMIT; sb++) {
        for (int ch = 0; ch < nch; ch++) {
            if (ch == 0 || sb < bound)
                alloc[ch][sb] = uint8_t(get_bits(gb, 4));
            else
                alloc[ch][sb] = alloc[0][sb];
            if (alloc[ch][sb] == 15)
                return -1;    // a forbidden allocation
        }
    }
    for (int sb = 0; sb < TQ_MPA_SBLIMIT; sb++)
        for (int ch = 0; ch < nch; ch++)
            sf[ch][sb] = alloc[ch][sb] ? uint8_t(get_bits(gb, 6)) : 0;

    for (int j = 0; j < 12; j++) {
        for (int sb = 0; sb < TQ_MPA_SBLIMIT; sb++) {
            int code_shared = 0;
            for (int ch = 0; ch < nch; ch++) {
                const int a = alloc[ch][sb];
                if (!a) {
                    s->sb_samples[ch][j][sb] = 0;
                    continue;
                }
                int code;
                if (sb < bound || ch == 0)
                    code = code_shared = int(get_bits(gb, a + 1));
                else
                    code = code_shared;
                const int idx = sf[ch][sb];
                s->sb_samples[ch][j][sb] = dequant(code, (1 << (a + 1)) - 1,
                                                   tab12.l1_mult[a][idx % 3], idx / 3 + a + 1);
            }
        }
    }
    if (get_bits_left(gb) < 0)
        return -1;
    return 12;
}

int tq_mpa_decode_layer2(MpaDecoderState* s) {
    BitReader* gb = &s->gb;
    const int nch = s->nb_channels;
    const int table = tq_mpa_l2_select_table(s->bit_rate / 1000, nch, s->sample_rate, s->lsf);
    const int sblimit = tq_mpa_sblimit_table[table];
    const uint8_t* const alloc_table = tq_mpa_alloc_tables[table];
    int bound = s->mode == TQ_MPA_JSTEREO ? (s->mode_ext + 1) * 4 : sblimit;
    if (bound > sblimit)
        bound = sblimit;

    uint8_t alloc[2][32] = {};
    const uint8_t* sb_entry[32];
    const uint8_t* p = alloc_table;
    for (int sb = 0; sb < sblimit; sb++) {
        sb_entry[sb] = p;
        const int nbal = p[0];
        for (int ch = 0; ch < nch; ch++) {
            if (ch == 0 || sb < bound)
                alloc[ch][sb] = uint8_t(get_bits(gb, nbal));
            else
                alloc[ch][sb] = alloc[0][sb];
        }
        p += 1 << nbal;
    }
    uint8_t scfsi[2][32] = {};
    for (int sb = 0; sb < sblimit; sb++)
        for (int ch = 0; ch < nch; ch++)
            if (alloc[ch][sb])
                scfsi[ch][sb] = uint8_t(get_bits(gb, 2));
    uint8_t sf[2][32][3] = {};
    for (int sb = 0; sb < sblimit; sb++) {
        for (int ch = 0; ch < nch; ch++) {
            if (!alloc[ch][sb])
                continue;
            uint8_t* f = sf[ch][sb];
            switch (scfsi[ch][sb]) {
            case 0:
                f[0] = uint8_t(get_bits(gb, 6));
                f[1] = uint8_t(get_bits(gb, 6));
                f[2] = uint8_t(get_bits(gb, 6));
                break;
            case 1:
                f[0] = f[1] = uint8_t(get_bits(gb, 6));
                f[2] = uint8_t(get_bits(gb, 6));
                break;
            case 2:
                f[0] = f[1] = f[2] = uint8_t(get_bits(gb, 6));
                break;
            default:
                f[0] = uint8_t(get_bits(gb, 6));
                f[1] = f[2] = uint8_t(get_bits(gb, 6));
                break;
            }
        }
    }

    // Everything but the codes is fixed for a subband and a third of the frame.
    struct SubbandQuant {
        int8_t bits;     // plain code width, or minus the grouped width; 0: no allocation
        int8_t shift;
        int32_t offset;  // 1 - steps
        const int8_t (*group)[3];
        int32_t mult[3];
    };
    SubbandQuant quant[2][32];
    uint8_t shift_of[2][32][3];
    for (int ch = 0; ch < nch; ch++)
        for (int sb = 0; sb < sblimit; sb++) {
            SubbandQuant& q = quant[ch][sb];
            const int a = alloc[ch][sb];
            q.bits = 0;
            if (!a)
                continue;
            const int cls = sb_entry[sb][a];
            q.bits = int8_t(tq_mpa_quant_bits[cls]);
            q.offset = 1 - tq_mpa_quant_steps[cls];
            q.group = tab12.group[cls];
            for (int part = 0; part < 3; part++) {
                const int idx = sf[ch][sb][part];
                q.mult[part] = tab12.mult[cls][idx % 3];
                shift_of[ch][sb][part] = uint8_t(idx / 3 + tab12.code_bits[cls]);
            }
        }

    for (int gr = 0; gr < 12; gr++) {
        const int part = gr >> 2;
        for (int sb = 0; sb < sblimit; sb++) {
            int values[3] = {};    // 2c - steps + 1, shared by both channels above the bound
            for (int ch = 0; ch < nch; ch++) {
                const SubbandQuant& q = quant[ch][sb];
                int32_t* out0 = &s->sb_samples[ch][3 * gr][sb];
                if (!q.bits) {
                    out0[0] = out0[32] = out0[64] = 0;
                    continue;
                }
                if (ch == 0 || sb < bound) {
                    if (q.bits < 0) {
                        // Three samples grouped in one code, the first in the lowest digit.
                        const int8_t* g = q.group[get_bits(gb, -q.bits)];
                        values[0] = g[0];
                        values[1] = g[1];
                        values[2] = g[2];
                    } else {
                        for (int t = 0; t < 3; t++)
                            values[t] = 2 * int(get_bits(gb, q.bits)) + q.offset;
                    }
                }
                const int32_t m = q.mult[part];
                const int shift = shift_of[ch][sb][part];
                for (int t = 0; t < 3; t++)
                    out0[32 * t] = dequant_value(values[t], m, shift);
            }
        }
        for (int ch = 0; ch < nch; ch++)
            for (int t = 0; t < 3; t++)
                std::memset(&s->sb_samples[ch][3 * gr + t][sblimit], 0,
                            sizeof(int32_t) * (TQ_MPA_SBLIMIT - sblimit));
    }
    if (get_bits_left(gb) < 0)
        return -1;
    return 36;
}
