// Layers I and II of MPEG audio: bit allocation, scale factors and the dequantisation of
// the subband samples.
#include <cmath>
#include <cstring>
#include <mutex>
#include <type_traits>
#include "codec/mpegaudio_dec.h"
#include "codec/mpegaudio_layer12.h"
#include "util/cpu.h"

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
    RowQuant silent_row;    // every subband multiplied by 0
};
Layer12Tables tab12;
static_assert(std::is_trivially_copyable_v<RowQuant>);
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
    for (int sb = 0; sb < TQ_MPA_SBLIMIT; sb++)
        tab12.silent_row.set(sb, 0, 1);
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

void dequant_rows_c(int32_t (*row)[32], const RowQuant* q, int rows) {
    for (int r = 0; r < rows; r++)
        for (int sb = 0; sb < 32; sb++) {
            const int k = RowQuant::lane(sb);
            const uint64_t v = uint64_t(int64_t(row[r][sb]) * q->mult[k]) + q->add[k];
            row[r][sb] = int32_t(uint32_t((v >> q->shift[k]) - q->sub[k]));
        }
}


DequantRowsFn current_dequant_rows() {
#if defined(__x86_64__) || defined(__i386__)
    if (const DequantRowsFn fast = tq_mpa_dequant_rows_x86(tq_cpu_flags()))
        return fast;
#endif
    return dequant_rows_c;
}

// How the codes of an allocated subband of one channel are read, in bitstream order.
struct SubbandQuant {
    int8_t bits;     // plain code width, or minus the grouped width
    int8_t used;     // bits per granule
    int32_t offset;  // 1 - steps
    const int8_t (*group)[3];
    int32_t* out;    // the subband's first sample of the frame
    int32_t* copy;   // joint stereo above the bound: channel 1's, which shares the codes
};

// At least 57 bits of gb's buffer from bit pos on, at the top; zeros past the end, as the
// reader gives them. Unchecked, the 8 bytes from pos / 8 must lie in the buffer.
template <bool Checked>
inline uint64_t bits_at(const BitReader* gb, int64_t pos) {
    const int64_t byte = pos >> 3;
    uint64_t v = 0;
    if (!Checked || (byte >= 0 && byte <= gb->size_in_bytes - 8)) {
        v = tq_bitreader_detail::load_be64(gb->buffer + byte);
    } else {
        for (int64_t b = byte; b < byte + 8; b++)
            v = v << 8 | (b >= 0 && b < gb->size_in_bytes ? gb->buffer[b] : 0u);
    }
    return v << (pos & 7);
}

// The three codes of a subband in a granule, as 2c - steps + 1, to out[0], out[32] and
// out[64], from the q.used bits (at most 3 x 16) at bit pos. Every code's position is known
// beforehand, so the reads do not wait for one another as they would through a reader.
template <bool Checked>
inline void read_codes(const BitReader* gb, int64_t pos, const SubbandQuant& q, int32_t* out) {
    const uint64_t c = bits_at<Checked>(gb, pos);
    if (q.bits < 0) {
        // Three samples grouped in one code, the first in the lowest digit.
        const int8_t* g = q.group[c >> (64 + q.bits)];
        out[0] = g[0];
        out[32] = g[1];
        out[64] = g[2];
    } else {
        const int b = q.bits;
        out[0] = 2 * int(c >> (64 - b)) + q.offset;
        out[32] = 2 * int((c << b) >> (64 - b)) + q.offset;
        out[64] = 2 * int((c << 2 * b) >> (64 - b)) + q.offset;
    }
}

// The codes of the 12 granules, as 2c - steps + 1, in place of the samples, from bit pos on.
// Returns the position after them.
template <bool Checked>
int64_t read_frame_codes(const BitReader* gb, int64_t pos, const SubbandQuant* quant,
                         int nquant) {
    for (int gr = 0; gr < 12; gr++) {
        const int row = 3 * gr * TQ_MPA_SBLIMIT;
        for (int k = 0; k < nquant; k++) {
            const SubbandQuant q = quant[k];    // a copy: the stores cannot change it
            int32_t* out = q.out + row;
            read_codes<Checked>(gb, pos, q, out);
            pos += q.used;
            if (q.copy) {
                int32_t* out1 = q.copy + row;
                out1[0] = out[0];
                out1[32] = out[32];
                out1[64] = out[64];
            }
        }
    }
    return pos;
}

inline int32_t dequant(int code, int steps, int32_t m, int shift) {
    const int64_t v = int64_t(2 * code - steps + 1) * m;
    return int32_t((v + (int64_t(1) << (shift - 1))) >> shift);
}
}  // namespace

void tq_mpa_layer12_tables_init() { std::call_once(tab12_once, build_tables); }

int tq_mpa_decode_layer1(MpaDecoderState* s) {
    BitReader local = s->gb;    // as in layer II
    BitReader* gb = &local;
    const int nch = s->nb_channels;
    const int bound = s->mode == TQ_MPA_JSTEREO ? (s->mode_ext + 1) * 4 : TQ_MPA_SBLIMIT;
    uint8_t alloc[2][32], sf[2][32];
    for (int sb = 0; sb < TQ_MPA_SBLIMIT; sb++) {
        for (int ch = 0; ch < nch; ch++) {
            if (ch == 0 || sb < bound)
                alloc[ch][sb] = uint8_t(get_bits(gb, 4));
            else
                alloc[ch][sb] = alloc[0][sb];
            if (alloc[ch][sb] == 15) {
                s->gb = local;
                return -1;    // a forbidden allocation
            }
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
    s->gb = local;
    if (get_bits_left(gb) < 0)
        return -1;
    return 12;
}

int tq_mpa_decode_layer2(MpaDecoderState* s) {
    // A local copy of the reader keeps its cache in registers (stores to the samples could
    // alias its fields); written back at the end.
    BitReader local = s->gb;
    BitReader* gb = &local;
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

    // The allocated subbands in the order their codes are sent.
    SubbandQuant quant[64];
    int nquant = 0;
    // The dequantisation of every subband and third of the frame, by lane (see
    // dequant_rows). Unallocated subbands and those above the limit multiply by 0, so
    // whatever their samples hold becomes 0 and they need not be written.
    alignas(32) RowQuant rq[2][3];
    for (int ch = 0; ch < nch; ch++)
        for (int part = 0; part < 3; part++)
            rq[ch][part] = tab12.silent_row;
    for (int sb = 0; sb < sblimit; sb++) {
        for (int ch = 0; ch < nch; ch++) {
            const int a = alloc[ch][sb];
            if (!a)
                continue;
            const int cls = sb_entry[sb][a];
            for (int part = 0; part < 3; part++) {
                const int idx = sf[ch][sb][part];
                rq[ch][part].set(sb, tab12.mult[cls][idx % 3], idx / 3 + tab12.code_bits[cls]);
            }
            if (ch == 1 && sb >= bound)
                continue;    // read with channel 0's
            SubbandQuant& q = quant[nquant++];
            q.bits = int8_t(tq_mpa_quant_bits[cls]);
            q.used = int8_t(q.bits < 0 ? -q.bits : 3 * q.bits);
            q.out = &s->sb_samples[ch][0][sb];
            q.copy = nch == 2 && sb >= bound ? &s->sb_samples[1][0][sb] : nullptr;
            q.offset = 1 - tq_mpa_quant_steps[cls];
            q.group = tab12.group[cls];
        }
    }

    // First the codes in place of the samples; then every row at once.
    const int64_t start = get_bits_count(gb);
    int64_t granule_bits = 0;
    for (int k = 0; k < nquant; k++)
        granule_bits += quant[k].used;
    // Unchecked when every 8-byte load stays in the frame, as it does unless it is damaged.
    const int64_t end =
        (start + 12 * granule_bits) >> 3 < gb->size_in_bytes - 8
            ? read_frame_codes<false>(gb, start, quant, nquant)
            : read_frame_codes<true>(gb, start, quant, nquant);
    skip_bits(gb, end - start);
    const DequantRowsFn dequant_rows = current_dequant_rows();
    for (int ch = 0; ch < nch; ch++)
        for (int part = 0; part < 3; part++)
            dequant_rows(&s->sb_samples[ch][12 * part], &rq[ch][part], 12);
    s->gb = local;
    if (get_bits_left(gb) < 0)
        return -1;
    return 36;
}
