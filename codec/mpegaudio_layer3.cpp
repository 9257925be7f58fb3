// Layer III of MPEG audio: side information, the bit reservoir, scale factors, Huffman
// decoding, requantisation, stereo processing, alias reduction and the hybrid IMDCT.
// Spectral values carry 23 fractional bits.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include "codec/mpegaudio_dec.h"
#include "codec/mpegaudio_l3_tables.h"
#include "codec/mpegaudio_layer3.h"
#include "codec/vlc.h"
#include "util/cpu.h"
#include "util/log.h"

namespace {
constexpr int VLC_BITS = 7;
constexpr int QUAD_BITS = 7;
// The direct tables look at this many bits and give a pair or a quadruple with its signs
// when code and sign bits fit, which is nearly always.
constexpr int FAST_BITS = 10;
constexpr int32_t SPECTRAL_LIMIT = 1 << 25;    // +-4.0: far above any sane value, no overflow later
constexpr int SMALL_E4_MIN = -466;          // first exponent of the direct table of small values

// A pair with its signs applied and the bits it takes, code and signs; len 0: decode it
// the long way (longer codes, escapes, damaged data).
struct PairEntry {
    int8_t x, y;
    uint8_t len;
    uint8_t pad;
};
struct QuadEntry {
    int8_t v[4];
    uint8_t len;
    uint8_t pad[3];
};

struct Layer3Tables {
    VlcTable huff[TQ_MPA_HUFF_DISTINCT];
    VlcTable quad_a;
    PairEntry pairs[TQ_MPA_HUFF_DISTINCT][1 << FAST_BITS];
    QuadEntry quads[2][1 << FAST_BITS];    // count1 tables A and B
    int16_t long_start[9][23];
    int16_t short_start[9][14];
    uint32_t pow43_mant[8207];    // x^(4/3) = mant / 2^31 * 2^exp, mant in [2^30, 2^31)
    int8_t pow43_exp[8207];
    uint32_t pow2_quarter[4];     // 2^(r/4), 30 fractional bits
    int32_t is_l[16], is_r[16];   // MPEG-1 intensity ratios, 30 fractional bits
    int32_t lsf_is[2][32];        // half rate: 2^(-n(1+scale)/4), 30 fractional bits
    int32_t alias_cs[8], alias_ca[8];    // 30 fractional bits
    double alias_csf[8], alias_caf[8];
    // The unique outputs of the IMDCTs (0..8 and 18..26 of 36, 0..2 and 6..8 of 12), as
    // transposed matrices in the layout of tq_mpa_matvec_stride.
    int64_t cos36[18 * tq_mpa_matvec_stride(18)];
    int64_t cos12[6 * tq_mpa_matvec_stride(6)];
    int32_t win[4][36];           // long, start, short (unused), stop
    // The long windows by IMDCT output r (see TqMpaImdct36Fn): the window of output r
    // (r < 9) or 9 + r, and minus that of 17 - r (r < 9) or that of 44 - r.
    int64_t win_u[4][2][20];
    int32_t win_short[12];
    int32_t inv_sqrt2;
    // requant(x, e4) for x < 16, the bulk of all values, by exponent e4 - SMALL_E4_MIN.
    // Entry 16 + x holds requant(x, e4) for -15 <= x <= 15 (entry 0 is unused).
    int32_t small_pow[512][32];
    bool ok;
};
Layer3Tables t3;
std::once_flag t3_once;

int32_t q30(double v) { return int32_t(std::lround(v * 1073741824.0)); }
inline int32_t mulq30(int32_t a, int32_t b) {
    return int32_t((int64_t(a) * b + (int64_t(1) << 29)) >> 30);
}

inline int32_t requant(int32_t qv, int e4) {
    const uint32_t a = uint32_t(qv < 0 ? -qv : qv);
    if (a == 0)
        return 0;
    if (a > 8206)
        return qv < 0 ? -SPECTRAL_LIMIT : SPECTRAL_LIMIT;
    const int e = e4 + 4 * 23;
    const int whole = e >> 2;    // floor
    const uint64_t t = uint64_t(t3.pow43_mant[a]) * t3.pow2_quarter[e & 3];
    const int shift = 61 - t3.pow43_exp[a] - whole;
    int64_t v;
    if (shift <= 0)
        v = SPECTRAL_LIMIT;
    else if (shift >= 63)
        v = 0;
    else
        v = int64_t((t + (uint64_t(1) << (shift - 1))) >> shift);
    if (v > SPECTRAL_LIMIT)
        v = SPECTRAL_LIMIT;
    return int32_t(qv < 0 ? -v : v);
}

// requant out of line, for the processor-specific kernel's rare large values.
int32_t requant_value(int32_t qv, int e4) { return requant(qv, e4); }

// The processor-specific kernels the mask allows; null entries take the portable loops.
MpaLayer3Kernels layer3_kernels() {
#if defined(__x86_64__) || defined(__i386__)
    return tq_mpa_layer3_x86(tq_cpu_flags());
#else
    return {};
#endif
}

// Every bit string of FAST_BITS bits that starts with the code `code` (len bits), followed by
// one sign bit per nonzero value (the first value's first), gets entry e with those signs.
template <typename Entry, typename Apply>
void fill_fast(Entry* table, uint32_t code, int len, int nsigns, Apply apply) {
    const int total = len + nsigns;
    if (total > FAST_BITS)
        return;
    for (uint32_t signs = 0; signs < (1u << nsigns); signs++) {
        Entry e = apply(signs);
        e.len = uint8_t(total);
        const uint32_t first = ((code << nsigns) | signs) << (FAST_BITS - total);
        for (uint32_t k = 0; k < (1u << (FAST_BITS - total)); k++)
            table[first + k] = e;
    }
}

void build_fast_tables() {
    for (int i = 0; i < TQ_MPA_HUFF_DISTINCT; i++) {
        const TqMpaHuffCodes& h = tq_mpa_huff_codes[i];
        bool escapes = false;
        for (const TqMpaHuffSelect& sel : tq_mpa_huff_select)
            escapes |= sel.codes == i && sel.linbits > 0;
        for (int x = 0; x < h.size; x++)
            for (int y = 0; y < h.size; y++) {
                const int len = h.bits[x * h.size + y];
                if (!len || (escapes && (x == 15 || y == 15)))
                    continue;
                const int nx = x != 0, ny = y != 0;
                fill_fast(t3.pairs[i], h.codes[x * h.size + y], len, nx + ny, [&](uint32_t sg) {
                    PairEntry e{};
                    e.x = int8_t(nx && (sg >> ny) ? -x : x);
                    e.y = int8_t(ny && (sg & 1) ? -y : y);
                    return e;
                });
            }
    }
    for (int tab = 0; tab < 2; tab++)
        for (int v = 0; v < 16; v++) {
            const int n = __builtin_popcount(unsigned(v));
            const uint32_t code = tab ? uint32_t(15 - v) : tq_mpa_quad_codes[v];
            const int len = tab ? 4 : tq_mpa_quad_bits[v];
            fill_fast(t3.quads[tab], code, len, n, [&](uint32_t sg) {
                QuadEntry e{};
                int left = n;    // sign bits still to come, the first value's first
                for (int k = 0; k < 4; k++)
                    if (v & (8 >> k))
                        e.v[k] = int8_t((sg >> --left) & 1 ? -1 : 1);
                return e;
            });
        }
    // The count1 loop relies on every bit string starting a quadruple.
    for (const auto& tab : t3.quads)
        for (const QuadEntry& e : tab)
            if (!e.len)
                t3.ok = false;
}

void build_tables() {
    t3.ok = true;
    build_fast_tables();
    for (int i = 0; i < TQ_MPA_HUFF_DISTINCT; i++) {
        const TqMpaHuffCodes& h = tq_mpa_huff_codes[i];
        uint16_t syms[256];
        for (int x = 0; x < h.size; x++)
            for (int y = 0; y < h.size; y++)
                syms[x * h.size + y] = uint16_t(x << 4 | y);
        if (init_vlc_sparse(&t3.huff[i], VLC_BITS, h.size * h.size, h.bits, 1, 1, h.codes, 2, 2,
                            syms, 2, 2, 0) < 0)
            t3.ok = false;
    }
    if (init_vlc(&t3.quad_a, QUAD_BITS, 16, tq_mpa_quad_bits, 1, 1, tq_mpa_quad_codes, 1, 1, 0) <
        0)
        t3.ok = false;

    for (int r = 0; r < 9; r++) {
        int pos = 0;
        for (int b = 0; b < 22; b++) {
            t3.long_start[r][b] = int16_t(pos);
            pos += tq_mpa_band_size_long[r][b];
        }
        t3.long_start[r][22] = int16_t(pos);
        pos = 0;
        for (int b = 0; b < 13; b++) {
            t3.short_start[r][b] = int16_t(pos);
            pos += tq_mpa_band_size_short[r][b];
        }
        t3.short_start[r][13] = int16_t(pos);
    }
    t3.pow43_mant[0] = 0;
    t3.pow43_exp[0] = 0;
    for (int x = 1; x < 8207; x++) {
        int e;
        const double f = std::frexp(std::pow(double(x), 4.0 / 3.0), &e);
        uint64_t m = uint64_t(std::llround(f * 2147483648.0));
        if (m >= (uint64_t(1) << 31)) {
            m >>= 1;
            e++;
        }
        t3.pow43_mant[x] = uint32_t(m);
        t3.pow43_exp[x] = int8_t(e);
    }
    for (int r = 0; r < 4; r++)
        t3.pow2_quarter[r] = uint32_t(std::llround(std::pow(2.0, r / 4.0) * 1073741824.0));
    // Positions above 7 cannot occur in a conforming stream; they continue the tangent
    // law as other decoders do.
    for (int i = 0; i < 16; i++) {
        if (i == 6) {
            t3.is_l[i] = q30(1.0);
            t3.is_r[i] = 0;
        } else {
            const double k = std::tan(i * M_PI / 12);
            t3.is_l[i] = q30(k / (1 + k));
            t3.is_r[i] = q30(1 / (1 + k));
        }
    }
    for (int sc = 0; sc < 2; sc++)
        for (int n = 0; n < 32; n++)
            t3.lsf_is[sc][n] = q30(std::pow(2.0, -n * (sc + 1) / 4.0));
    for (int i = 0; i < 8; i++) {
        const double ci = tq_mpa_alias_ci[i];
        const double sq = std::sqrt(1 + ci * ci);
        t3.alias_csf[i] = 1 / sq;
        t3.alias_caf[i] = ci / sq;
        t3.alias_cs[i] = q30(1 / sq);
        t3.alias_ca[i] = q30(ci / sq);
    }
    for (int r = 0; r < 18; r++) {
        const int i = r < 9 ? r : r + 9;
        for (int k = 0; k < 18; k++)
            t3.cos36[k * tq_mpa_matvec_stride(18) + r] =
                q30(std::cos(M_PI / 72 * (2 * i + 1 + 18) * (2 * k + 1)));
    }
    for (int r = 0; r < 6; r++) {
        const int i = r < 3 ? r : r + 3;
        for (int k = 0; k < 6; k++)
            t3.cos12[k * tq_mpa_matvec_stride(6) + r] =
                q30(std::cos(M_PI / 24 * (2 * i + 1 + 6) * (2 * k + 1)));
    }
    for (int i = 0; i < 36; i++) {
        const double l = std::sin(M_PI / 36 * (i + 0.5));
        t3.win[0][i] = q30(l);
        t3.win[1][i] = q30(i < 18   ? l
                           : i < 24 ? 1.0
                           : i < 30 ? std::sin(M_PI / 12 * (i - 18 + 0.5))
                                    : 0.0);
        t3.win[3][i] = q30(i < 6    ? 0.0
                           : i < 12 ? std::sin(M_PI / 12 * (i - 6 + 0.5))
                           : i < 18 ? 1.0
                                    : l);
        t3.win[2][i] = 0;
    }
    for (int bt = 0; bt < 4; bt++)
        for (int r = 0; r < 18; r++) {
            t3.win_u[bt][0][r] = t3.win[bt][r < 9 ? r : 9 + r];
            t3.win_u[bt][1][r] = r < 9 ? -int64_t(t3.win[bt][17 - r]) : t3.win[bt][44 - r];
        }
    for (int i = 0; i < 12; i++)
        t3.win_short[i] = q30(std::sin(M_PI / 12 * (i + 0.5)));
    t3.inv_sqrt2 = q30(std::sqrt(0.5));
    for (int e = 0; e < 512; e++)
        for (int x = -15; x < 16; x++)
            t3.small_pow[e][16 + x] = requant(x, e + SMALL_E4_MIN);
}

// One band of the spectrum in bitstream order, with its gain in quarter powers of two.
struct Band {
    int16_t start, end;
    int16_t sf_index;    // into MpaGranule::scale_factors
    int8_t window;       // -1 for a long band
    int8_t sfb;
};

// The bands of a granule in the order its values are sent. Returns the count.
int granule_bands(const MpaDecoderState* s, const MpaGranule* g, Band* bands) {
    const int r = s->rate_index;
    int n = 0;
    if (g->block_type != 2) {
        for (int b = 0; b < 22; b++)
            bands[n++] = {t3.long_start[r][b], t3.long_start[r][b + 1], int16_t(b), -1,
                          int8_t(b)};
        return n;
    }
    int first_short = 0, sf = 0;
    if (g->switch_point) {
        // The two lowest subbands (36 values) are coded as long bands.
        int b = 0;
        while (b < 22 && t3.long_start[r][b + 1] <= 36) {
            bands[n++] = {t3.long_start[r][b], t3.long_start[r][b + 1], int16_t(sf++), -1,
                          int8_t(b)};
            b++;
        }
        first_short = 3;
        while (first_short < 13 && 3 * t3.short_start[r][first_short] < 36)
            first_short++;
    }
    for (int b = first_short; b < 13; b++) {
        const int w0 = 3 * t3.short_start[r][b];
        const int width = tq_mpa_band_size_short[r][b];
        for (int w = 0; w < 3; w++)
            bands[n++] = {int16_t(w0 + w * width), int16_t(w0 + (w + 1) * width),
                          int16_t(sf++), int8_t(w), int8_t(b)};
    }
    return n;
}

void read_scale_factors(MpaDecoderState* s, MpaGranule* g, int gr, int ch, int scfsi) {
    BitReader* gb = &s->gb;
    uint8_t* sf = g->scale_factors;
    std::memset(sf, 0, sizeof(g->scale_factors));
    std::memset(g->sf_slen, 0, sizeof(g->sf_slen));
    if (!s->lsf) {
        const int slen1 = tq_mpa_slen[0][g->scalefac_compress];
        const int slen2 = tq_mpa_slen[1][g->scalefac_compress];
        if (g->block_type == 2) {
            int k = 0;
            const int n1 = g->switch_point ? 17 : 18;    // 8 long + 3x3 short, or 6x3 short
            for (int i = 0; i < n1; i++)
                sf[k++] = uint8_t(slen1 ? get_bits(gb, slen1) : 0);
            for (int i = 0; i < 18; i++)
                sf[k++] = uint8_t(slen2 ? get_bits(gb, slen2) : 0);
        } else {
            static const int group_start[5] = {0, 6, 11, 16, 21};
            const uint8_t* prev = s->granules[0][ch].scale_factors;
            for (int grp = 0; grp < 4; grp++) {
                const int len = grp < 2 ? slen1 : slen2;
                const bool reuse = gr == 1 && (scfsi & (8 >> grp));
                for (int b = group_start[grp]; b < group_start[grp + 1]; b++)
                    sf[b] = reuse ? prev[b] : uint8_t(len ? get_bits(gb, len) : 0);
            }
        }
        return;
    }
    // Half rate: the compression value selects band groups and their widths.
    int slen[4] = {};
    int tindex;
    int sfc = g->scalefac_compress;
    const bool is_right = ch == 1 && s->mode == TQ_MPA_JSTEREO && (s->mode_ext & 1);
    if (!is_right) {
        if (sfc < 400) {
            slen[0] = (sfc >> 4) / 5;
            slen[1] = (sfc >> 4) % 5;
            slen[2] = (sfc & 15) >> 2;
            slen[3] = sfc & 3;
            tindex = 0;
        } else if (sfc < 500) {
            sfc -= 400;
            slen[0] = (sfc >> 2) / 5;
            slen[1] = (sfc >> 2) % 5;
            slen[2] = sfc & 3;
            tindex = 1;
        } else {
            sfc -= 500;
            slen[0] = sfc / 3;
            slen[1] = sfc % 3;
            tindex = 2;
            g->preflag = 1;
        }
    } else {
        sfc >>= 1;
        if (sfc < 180) {
            slen[0] = sfc / 36;
            slen[1] = (sfc % 36) / 6;
            slen[2] = (sfc % 36) % 6;
            tindex = 3;
        } else if (sfc < 244) {
            sfc -= 180;
            slen[0] = (sfc & 63) >> 4;
            slen[1] = (sfc & 15) >> 2;
            slen[2] = sfc & 3;
            tindex = 4;
        } else {
            sfc -= 244;
            slen[0] = sfc / 3;
            slen[1] = sfc % 3;
            tindex = 5;
        }
    }
    const int kind = g->block_type == 2 ? (g->switch_point ? 2 : 1) : 0;
    int k = 0;
    for (int grp = 0; grp < 4; grp++) {
        for (int i = 0; i < tq_mpa_lsf_nsf[tindex][kind][grp] && k < 40; i++, k++) {
            sf[k] = uint8_t(slen[grp] ? get_bits(gb, slen[grp]) : 0);
            g->sf_slen[k] = uint8_t(slen[grp]);
        }
    }
}

// Huffman decoding of big values and count1 into q (integers with sign). Returns the index
// past the last value that may be nonzero, or -1 when the granule must be zeroed.
// The hot loops refill the reader once per code group and then take bits without checks:
// a big-value pair needs at most 19 + 2 bits, a quadruple 6 + 4.
constexpr int GROUP_BITS = 32;

inline void ensure_bits(BitReader* gb) {
    if (gb->cache_bits < GROUP_BITS)
        tq_bitreader_detail::refill(gb);
}

inline uint32_t peek_bits(const BitReader* gb, int n) {
    return uint32_t((gb->cache >> 32) >> (32 - n));
}

// get_vlc2 on bits known to be in the cache, with the same result and the same bits taken.
template <int MaxDepth>
inline int vlc_cached(BitReader* gb, const VlcEntry* table, int bits) {
    int index = int(peek_bits(gb, bits));
    int code = table[index].sym;
    int n = table[index].len;
    for (int depth = 1; n < 0; depth++) {
        if (depth >= MaxDepth)
            return -1;
        skip_shown_bits(gb, bits);
        bits = -n;
        index = int(peek_bits(gb, bits)) + code;
        code = table[index].sym;
        n = table[index].len;
    }
    skip_shown_bits(gb, n);
    return n ? code : -1;
}

int decode_huffman(MpaDecoderState* s, MpaGranule* g, int32_t* q, int64_t end_bit) {
    // A local copy of the reader, so that its cache stays in registers: stores to q could
    // otherwise alias the reader's fields.
    BitReader local = s->gb;
    struct WriteBack {
        BitReader* to;
        const BitReader* from;
        ~WriteBack() { *to = *from; }
    } write_back{&s->gb, &local};
    BitReader* gb = &local;
    std::memset(q, 0, 576 * sizeof(int32_t));
    int i = 0;
    const int bv_end = 2 * g->big_values;
    int region_end[3] = {g->region_size[0], g->region_size[0] + g->region_size[1], bv_end};
    for (int reg = 0; reg < 3; reg++) {
        const int stop = std::min(region_end[reg], bv_end);
        const TqMpaHuffSelect sel = tq_mpa_huff_select[g->table_select[reg]];
        if (sel.codes < 0) {
            i = std::max(i, stop);    // values stay zero
            continue;
        }
        const VlcEntry* table = t3.huff[int(sel.codes)].table;
        const PairEntry* fast = t3.pairs[int(sel.codes)];
        const int linbits = sel.linbits;
        for (; i < stop; i += 2) {
            ensure_bits(gb);
            const PairEntry e = fast[peek_bits(gb, FAST_BITS)];
            if (e.len) {
                skip_shown_bits(gb, e.len);
                q[i] = e.x;
                q[i + 1] = e.y;
                continue;
            }
            int v = vlc_cached<3>(gb, table, VLC_BITS);
            if (v < 0)
                v = 0;    // not a code: damaged data, read on
            int x = v >> 4, y = v & 15;
            if (!linbits || (x < 15 && y < 15)) {
                // No escapes: both sign bits in one read, x's first, and no branches on them.
                const int nx = x != 0, ny = y != 0;
                const uint32_t signs = peek_bits(gb, nx + ny);
                skip_shown_bits(gb, nx + ny);
                const int neg_x = nx & int(signs >> ny);
                const int neg_y = ny & int(signs);
                x = neg_x ? -x : x;
                y = neg_y ? -y : y;
            } else {
                if (x == 15)
                    x += int(get_bits(gb, linbits));
                if (x && get_bits1(gb))
                    x = -x;
                if (y == 15)
                    y += int(get_bits(gb, linbits));
                if (y && get_bits1(gb))
                    y = -y;
            }
            q[i] = x;
            q[i + 1] = y;
        }
    }
    // Count1: quadruples of -1/0/1 until the granule's bits run out.
    int64_t last_pos = get_bits_count(gb);
    int last_i = i;
    const QuadEntry* quads = t3.quads[g->count1table_select];
    while (i <= 572 && get_bits_count(gb) < end_bit) {
        last_pos = get_bits_count(gb);
        last_i = i;
        ensure_bits(gb);
        // Every quadruple with its signs fits the direct table.
        const QuadEntry& e = quads[peek_bits(gb, FAST_BITS)];
        skip_shown_bits(gb, e.len);
        for (int k = 0; k < 4; k++)
            q[i + k] = e.v[k];
        i += 4;
    }
    const int64_t pos = get_bits_count(gb);
    if (pos > end_bit && i > last_i) {
        av_log(s->avctx, AV_LOG_INFO, "overread, skip %d enddists: %d %d\n",
               int(pos - end_bit), int(end_bit - last_pos), int(end_bit - pos));
        if (s->avctx && s->avctx->er >= ER_COMPLIANT)
            return -1;
        for (int k = last_i; k < i; k++)
            q[k] = 0;
        i = last_i;
        return i;
    }
    const int64_t bits_left = end_bit - pos;
    if (bits_left < 0 || (bits_left != 0 && s->avctx && s->avctx->er > ER_COMPLIANT)) {
        av_log(s->avctx, AV_LOG_ERROR, "bits_left=%d\n", int(bits_left));
        return -1;
    }
    return i;
}


void requantize(const MpaGranule* g, const Band* bands, int nbands, const int32_t* q,
                int32_t* xr, int limit) {
    const int base = g->global_gain - 210;
    const int sf_shift = 1 + g->scalefac_scale;
    const MpaLayer3Kernels fast = layer3_kernels();
    std::memset(xr, 0, 576 * sizeof(int32_t));
    for (int b = 0; b < nbands; b++) {
        const Band& band = bands[b];
        if (band.start >= limit)
            continue;
        int e4;
        if (band.window < 0) {
            int sf = g->scale_factors[band.sf_index];
            if (g->preflag)
                sf += tq_mpa_pretab[band.sfb];
            e4 = base - (sf << sf_shift);
        } else {
            e4 = base - 8 * g->subblock_gain[band.window] -
                 (g->scale_factors[band.sf_index] << sf_shift);
        }
        const int end = std::min<int>(band.end, limit);
        if (e4 >= SMALL_E4_MIN && e4 < SMALL_E4_MIN + 512) {
            const int32_t* small = t3.small_pow[e4 - SMALL_E4_MIN] + 16;
            int i = band.start;
            // Not into a gap that no band covers (the mixed blocks of MPEG 2.5).
            const bool overrun = b + 1 < nbands && bands[b + 1].start == band.end;
            if (fast.requant_small)
                i = fast.requant_small(xr, q, i, end, overrun, small, e4, requant_value);
            for (; i < end; i++) {
                const int32_t v = q[i];
                xr[i] = uint32_t(v + 15) < 31 ? small[v] : requant(v, e4);
            }
        } else {
            for (int i = band.start; i < end; i++)
                xr[i] = requant(q[i], e4);
        }
    }
}

// Where a band's values stand once short blocks are reordered: every third value from
// `first` for a short band, contiguous for a long one.
struct BandSpan {
    int first, step, count;
};

BandSpan reordered_span(const MpaDecoderState* s, const Band& b) {
    if (b.window < 0)
        return {b.start, 1, b.end - b.start};
    return {3 * t3.short_start[s->rate_index][b.sfb] + b.window, 3, b.end - b.start};
}

bool band_nonzero(const int32_t* x, const BandSpan& b) {
    for (int k = 0, i = b.first; k < b.count; k++, i += b.step)
        if (x[i])
            return true;
    return false;
}


// Middle/side over the first n values of both channels (n a multiple of 8, at most 576):
// without intensity coding every value is processed alike, whatever the band layout.
void ms_stereo(int32_t* l, int32_t* r, int n) {
    if (const auto fast = layer3_kernels().ms_stereo) {
        fast(l, r, n, t3.inv_sqrt2);
        return;
    }
    for (int i = 0; i < n; i++) {
        const int32_t m = l[i], d = r[i];
        l[i] = mulq30(m + d, t3.inv_sqrt2);
        r[i] = mulq30(m - d, t3.inv_sqrt2);
    }
}

void stereo_process(MpaDecoderState* s, MpaGranule* g1, int32_t* l, int32_t* r) {
    const bool ms = s->mode_ext & 2;
    const bool is = s->mode_ext & 1;
    // Stereo processing works on reordered values, so that channels with different block
    // types still combine the same frequencies.
    Band bands[40];
    const int nb = granule_bands(s, g1, bands);
    BandSpan span[40];
    for (int b = 0; b < nb; b++)
        span[b] = reordered_span(s, bands[b]);
    bool is_band[40] = {};
    if (is) {
        // Intensity coding starts above the highest band with right-channel values, per
        // window for short blocks.
        if (g1->block_type != 2) {
            for (int b = nb - 1; b >= 0 && !band_nonzero(r, span[b]); b--)
                is_band[b] = true;
        } else {
            bool short_zero = true;
            for (int w = 0; w < 3; w++) {
                for (int b = nb - 1; b >= 0; b--) {
                    if (bands[b].window != w)
                        continue;
                    if (band_nonzero(r, span[b])) {
                        short_zero = false;
                        break;
                    }
                    is_band[b] = true;
                }
            }
            if (short_zero)
                for (int b = nb - 1; b >= 0; b--) {
                    if (bands[b].window >= 0)
                        continue;
                    if (band_nonzero(r, span[b]))
                        break;
                    is_band[b] = true;
                }
        }
    }
    for (int b = 0; b < nb; b++) {
        const Band& band = bands[b];
        if (is_band[b]) {
            // The last band has no scale factor of its own: it uses the one below.
            int idx = band.sf_index;
            const bool last = band.window < 0 ? band.sfb == 21 : band.sfb == 12;
            if (last)
                idx = band.window < 0 ? idx - 1 : idx - 3;
            if (idx < 0)
                idx = 0;
            const int pos = g1->scale_factors[idx];
            int32_t kl, kr;
            bool legal;
            if (!s->lsf) {
                legal = pos != 7;
                kl = legal ? t3.is_l[pos] : 0;
                kr = legal ? t3.is_r[pos] : 0;
            } else {
                const int slen = g1->sf_slen[idx];
                // The largest value of the field marks a band that is not intensity
                // coded; a band sent in no bits cannot say so.
                legal = slen == 0 || pos != (1 << slen) - 1;
                const int sc = g1->scalefac_compress & 1;
                kl = kr = q30(1.0);
                if (pos & 1)
                    kl = t3.lsf_is[sc][(pos + 1) >> 1];
                else if (pos)
                    kr = t3.lsf_is[sc][pos >> 1];
            }
            if (legal) {
                for (int k = 0, i = span[b].first; k < span[b].count; k++, i += span[b].step) {
                    const int32_t v = l[i];
                    l[i] = mulq30(v, kl);
                    r[i] = mulq30(v, kr);
                }
                continue;
            }
        }
        if (ms) {
            for (int k = 0, i = span[b].first; k < span[b].count; k++, i += span[b].step) {
                const int32_t m = l[i], d = r[i];
                l[i] = mulq30(m + d, t3.inv_sqrt2);
                r[i] = mulq30(m - d, t3.inv_sqrt2);
            }
        }
    }
}

void reorder_short(const MpaDecoderState* s, const MpaGranule* g, int32_t* xr) {
    const int r = s->rate_index;
    int32_t tmp[576];
    int first = 0;
    if (g->switch_point) {
        first = 3;
        while (first < 13 && 3 * t3.short_start[r][first] < 36)
            first++;
    }
    for (int b = first; b < 13; b++) {
        const int base = 3 * t3.short_start[r][b];
        const int width = tq_mpa_band_size_short[r][b];
        for (int w = 0; w < 3; w++)
            for (int f = 0; f < width; f++)
                tmp[3 * f + w] = xr[base + w * width + f];
        std::memcpy(xr + base, tmp, 3 * width * sizeof(int32_t));
    }
}


void antialias(const MpaDecoderState* s, const MpaGranule* g, int32_t* xr, int sb_limit) {
    int n = g->block_type == 2 ? (g->switch_point ? 1 : 0) : std::min(sb_limit, 31);
    if (const auto fast = layer3_kernels().antialias_int; fast && !s->use_float_antialias) {
        fast(xr, n, t3.alias_cs, t3.alias_ca);
        return;
    }
    for (int sb = 1; sb <= n; sb++) {
        int32_t* p = xr + 18 * sb;
        for (int i = 0; i < 8; i++) {
            const int32_t a = p[-1 - i], b = p[i];
            if (s->use_float_antialias) {
                p[-1 - i] = int32_t(std::lrint(a * t3.alias_csf[i] - b * t3.alias_caf[i]));
                p[i] = int32_t(std::lrint(b * t3.alias_csf[i] + a * t3.alias_caf[i]));
            } else {
                p[-1 - i] = int32_t((int64_t(a) * t3.alias_cs[i] - int64_t(b) * t3.alias_ca[i] +
                                     (int64_t(1) << 29)) >> 30);
                p[i] = int32_t((int64_t(b) * t3.alias_cs[i] + int64_t(a) * t3.alias_ca[i] +
                                (int64_t(1) << 29)) >> 30);
            }
        }
    }
}

inline int32_t round30(int64_t v) { return int32_t((v + (int64_t(1) << 29)) >> 30); }

void imdct_short(int32_t* y, const int32_t* x) {
    std::memset(y, 0, 36 * sizeof(int32_t));
    for (int w = 0; w < 3; w++) {
        int64_t acc[6] = {};
        for (int k = 0; k < 6; k++) {
            const int64_t v = x[3 * k + w];
            const int64_t* c = t3.cos12 + k * tq_mpa_matvec_stride(6);
            for (int r = 0; r < 6; r++)
                acc[r] += v * c[r];
        }
        int32_t u[6];
        for (int r = 0; r < 6; r++)
            u[r] = round30(acc[r]);
        int32_t z[12];
        for (int i = 0; i < 3; i++) {
            z[i] = u[i];
            z[5 - i] = -u[i];
            z[6 + i] = u[3 + i];
            z[11 - i] = u[3 + i];
        }
        for (int i = 0; i < 12; i++)
            y[6 + 6 * w + i] += round30(int64_t(z[i]) * t3.win_short[i]);
    }
}

void hybrid_synthesis(MpaDecoderState* s, const MpaGranule* g, int ch, int gr, int32_t* xr,
                      int sb_limit) {
    int32_t* ov = s->overlap[ch];
    const TqMpaImdct36Fn imdct36 = tq_mpa_imdct36();
    for (int sb = 0; sb < 32; sb++) {
        alignas(32) int32_t out[18];
        int32_t* o = ov + 18 * sb;
        const int bt = (g->switch_point && sb < 2) ? 0 : g->block_type;
        if (sb < sb_limit && bt != 2) {
            imdct36(out, o, xr + 18 * sb, t3.cos36, t3.win_u[bt][0], t3.win_u[bt][1], sb & 1);
        } else {
            if (sb >= sb_limit) {
                for (int t = 0; t < 18; t++) {
                    out[t] = o[t];
                    o[t] = 0;
                }
            } else {
                int32_t y[36];
                imdct_short(y, xr + 18 * sb);
                for (int t = 0; t < 18; t++) {
                    out[t] = o[t] + y[t];
                    o[t] = y[18 + t];
                }
            }
            if (sb & 1)
                for (int t = 1; t < 18; t += 2)
                    out[t] = -out[t];
        }
        for (int t = 0; t < 18; t++)
            s->sb_samples[ch][18 * gr + t][sb] = out[t];
    }
}
}  // namespace

void tq_mpa_layer3_tables_init() { std::call_once(t3_once, build_tables); }

int tq_mpa_decode_layer3(MpaDecoderState* s, const uint8_t* buf, int size) {
    BitReader* gb = &s->gb;
    if (!t3.ok)
        return -1;
    const int nch = s->nb_channels;
    const int ngr = s->lsf ? 1 : 2;
    int main_data_begin;
    int scfsi[2] = {};
    if (!s->lsf) {
        main_data_begin = int(get_bits(gb, 9));
        skip_bits(gb, nch == 1 ? 5 : 3);
        for (int ch = 0; ch < nch; ch++)
            scfsi[ch] = int(get_bits(gb, 4));
    } else {
        main_data_begin = int(get_bits(gb, 8));
        skip_bits(gb, nch == 1 ? 1 : 2);
    }
    bool side_ok = true;
    for (int gr = 0; gr < ngr; gr++) {
        for (int ch = 0; ch < nch; ch++) {
            MpaGranule* g = &s->granules[gr][ch];
            g->part2_3_length = int(get_bits(gb, 12));
            g->big_values = int(get_bits(gb, 9));
            if (g->big_values > 288) {
                av_log(s->avctx, AV_LOG_ERROR, "big_values too big\n");
                side_ok = false;
                g->big_values = 288;
            }
            g->global_gain = int(get_bits(gb, 8));
            g->scalefac_compress = int(get_bits(gb, s->lsf ? 9 : 4));
            int region0, region1;
            if (get_bits1(gb)) {
                g->block_type = int(get_bits(gb, 2));
                if (g->block_type == 0) {
                    av_log(s->avctx, AV_LOG_ERROR, "invalid block type\n");
                    side_ok = false;
                }
                g->switch_point = int(get_bits1(gb));
                g->table_select[0] = int(get_bits(gb, 5));
                g->table_select[1] = int(get_bits(gb, 5));
                g->table_select[2] = 0;
                for (int w = 0; w < 3; w++)
                    g->subblock_gain[w] = int(get_bits(gb, 3));
                // Region boundaries are implicit: 36 values, except for start and stop
                // blocks at half rate and everything at the MPEG 2.5 rates.
                if (s->mpeg25)
                    region0 = t3.long_start[s->rate_index]
                                           [g->block_type == 2 && !g->switch_point ? 6 : 8];
                else if (!s->lsf || g->block_type == 2)
                    region0 = 36;
                else
                    region0 = 54;
                region1 = 576;
            } else {
                g->block_type = 0;
                g->switch_point = 0;
                for (int k = 0; k < 3; k++)
                    g->table_select[k] = int(get_bits(gb, 5));
                g->subblock_gain[0] = g->subblock_gain[1] = g->subblock_gain[2] = 0;
                const int r0 = int(get_bits(gb, 4));
                const int r1 = int(get_bits(gb, 3));
                region0 = t3.long_start[s->rate_index][std::min(r0 + 1, 22)];
                region1 = t3.long_start[s->rate_index][std::min(r0 + r1 + 2, 22)];
            }
            const int bv = 2 * g->big_values;
            region0 = std::min(region0, bv);
            region1 = std::min(std::max(region1, region0), bv);
            g->region_size[0] = region0;
            g->region_size[1] = region1 - region0;
            g->region_size[2] = bv - region1;
            g->preflag = s->lsf ? 0 : int(get_bits1(gb));
            g->scalefac_scale = int(get_bits1(gb));
            g->count1table_select = int(get_bits1(gb));
        }
    }

    // Assemble the main data: what the reservoir kept, then this frame's part.
    const int side_end = int((get_bits_count(gb) + 7) >> 3);
    const int frame_data = size - side_end;
    if (frame_data < 0 || get_bits_left(gb) < 0)
        return -1;
    int start;
    if (s->is_adu) {
        std::memcpy(s->main_data, buf + side_end, size_t(frame_data));
        s->reservoir_len = 0;
        start = 0;
    } else {
        std::memcpy(s->main_data + s->reservoir_len, buf + side_end, size_t(frame_data));
        start = s->reservoir_len - main_data_begin;
    }
    const int total = (s->is_adu ? 0 : s->reservoir_len) + frame_data;
    std::memset(s->main_data + total, 0, 16);
    init_get_bits8(gb, s->main_data, total);

    int blocks = -1;
    if (side_ok) {
        int64_t pos = int64_t(start) * 8;
        for (int gr = 0; gr < ngr; gr++)
            for (int ch = 0; ch < nch; ch++) {
                s->granules[gr][ch].start_bit = pos;
                pos += s->granules[gr][ch].part2_3_length;
            }
        alignas(16) int32_t xr[2][576];
        int32_t q[576];
        for (int gr = 0; gr < ngr; gr++) {
            int limit[2] = {0, 0};
            for (int ch = 0; ch < nch; ch++) {
                MpaGranule* g = &s->granules[gr][ch];
                if (g->start_bit < 0) {
                    av_log(s->avctx, AV_LOG_ERROR, "mdb:%d, lastbuf:%d skipping granule %d\n",
                           main_data_begin, s->reservoir_len, gr);
                    std::memset(xr[ch], 0, sizeof(xr[ch]));
                    // Scale factors of a skipped granule are unknown; granule 1 must not
                    // reuse them.
                    std::memset(g->scale_factors, 0, sizeof(g->scale_factors));
                    continue;
                }
                seek_bits(gb, g->start_bit);
                read_scale_factors(s, g, gr, ch, scfsi[ch]);
                const int64_t end_bit = g->start_bit + g->part2_3_length;
                int n = decode_huffman(s, g, q, end_bit);
                if (n < 0) {
                    std::memset(xr[ch], 0, sizeof(xr[ch]));
                    continue;
                }
                Band bands[40];
                const int nb = granule_bands(s, g, bands);
                requantize(g, bands, nb, q, xr[ch], n);
                limit[ch] = n;
            }
            for (int ch = 0; ch < nch; ch++) {
                if (s->granules[gr][ch].block_type == 2) {
                    reorder_short(s, &s->granules[gr][ch], xr[ch]);
                    limit[ch] = 576;
                }
            }
            if (nch == 2 && s->mode == TQ_MPA_JSTEREO && s->mode_ext == 2) {
                // Both channels are zero from the larger limit on, and stay so.
                const int n = std::max(limit[0], limit[1]);
                ms_stereo(xr[0], xr[1], (n + 7) & ~7);
                limit[0] = limit[1] = n;
            } else if (nch == 2 && s->mode == TQ_MPA_JSTEREO && s->mode_ext) {
                stereo_process(s, &s->granules[gr][1], xr[0], xr[1]);
                limit[0] = limit[1] = 576;
            }
            for (int ch = 0; ch < nch; ch++) {
                const MpaGranule* g = &s->granules[gr][ch];
                int lim = limit[ch];
                while (lim > 0 && xr[ch][lim - 1] == 0)
                    lim--;
                const int sb_lim = std::min(32, (lim + 17) / 18 + 1);
                antialias(s, g, xr[ch], sb_lim);
                hybrid_synthesis(s, g, ch, gr, xr[ch], sb_lim);
            }
        }
        blocks = 18 * ngr;
    }

    // Keep the tail of the main data for the frames that follow.
    if (!s->is_adu) {
        const int keep = std::min(total, TQ_MPA_RESERVOIR_SIZE);
        std::memmove(s->main_data, s->main_data + total - keep, size_t(keep));
        s->reservoir_len = keep;
    }
    return blocks;
}
