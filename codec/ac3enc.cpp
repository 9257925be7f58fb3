// AC-3 encoder: 1536 samples per channel per frame, six blocks of the long transform, no
// coupling, no rematrixing, and a search over the SNR offsets that fills each frame.
#include "codec/ac3enc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/bitwriter.h"
#include "util/crc.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

constexpr int CRC16_POLY = 0x8005;    // x^16 + x^15 + x^2 + 1
// Below this coarse SNR offset the mantissas get so few bits that coarser exponents may
// serve the frame better.
constexpr int STARVED_CSNR = 10;

// ---- init ----------------------------------------------------------------------------------

int ac3_encode_init(SonvidContext* avctx) noexcept {
    auto* s = static_cast<Ac3EncoderState*>(avctx->priv_state);
    static constexpr int ACMOD_BY_CHANNELS[6] = {1, 2, 3, 6, 7, 7};

    const int channels = avctx->channels;
    if (channels < 1 || channels > AC3_MAX_CHANNELS)
        return -1;
    s->acmod = ACMOD_BY_CHANNELS[channels - 1];
    s->lfe = channels == 6;
    s->lfe_index = s->lfe ? 5 : -1;
    s->nb_channels = channels - s->lfe;
    s->total_channels = channels;

    int fscod = -1, halfratecod = 0;
    for (int h = 0; h < 3 && fscod < 0; h++) {
        for (int f = 0; f < 3; f++) {
            if ((tq_ac3_sample_rates[f] >> h) == avctx->sample_rate) {
                fscod = f;
                halfratecod = h;
                break;
            }
        }
    }
    if (fscod < 0)
        return -1;
    s->fscod = fscod;
    s->halfratecod = halfratecod;
    s->bsid = 8 + halfratecod;
    s->sample_rate = avctx->sample_rate;

    int rate_index = -1;
    for (int j = 0; j < 19; j++) {
        if ((tq_ac3_bitratetab[j] >> halfratecod) == avctx->bit_rate / 1000) {
            rate_index = j;
            break;
        }
    }
    if (rate_index < 0)
        return -1;
    s->bit_rate = avctx->bit_rate / 1000;
    s->frmsizecod = 2 * rate_index;
    s->min_frame_size = tq_ac3_frame_sizes[s->frmsizecod][fscod];
    s->frame_size = s->min_frame_size;
    s->bit_count = 0;
    s->sample_count = 0;
    s->bsmod = 0;

    s->sdcycod = 2;
    s->fdcycod = 1;
    s->sgaincod = 1;
    s->dbkneecod = 2;
    s->floorcod = 4;
    s->bit_alloc = {
        .fscod = fscod,
        .halfratecod = halfratecod,
        .sdecay = tq_sdecaytab[s->sdcycod] >> halfratecod,
        .fdecay = tq_fdecaytab[s->fdcycod] >> halfratecod,
        .sgain = tq_sgaintab[s->sgaincod],
        .dbknee = tq_dbkneetab[s->dbkneecod],
        .floor = tq_floortab[s->floorcod],
    };
    for (int ch = 0; ch < s->total_channels; ch++) {
        s->chbwcod[ch] = 50;
        s->coef_count[ch] = ch == s->lfe_index ? 7 : 37 + 3 * (50 + 12);
        s->fgaincod[ch] = 4;
        s->fsnroffst[ch] = 0;
    }
    s->csnroffst = 40;
    std::memset(s->last_samples, 0, sizeof(s->last_samples));

    ac3_common_init();
    tq_ac3_mdct_init();
    if (tq_crc_init_shared() < 0)
        return ERR_NO_MEMORY;

    avctx->frame_size = AC3_FRAME_SAMPLES;
    // The overlapped transform holds back one block of 256 samples for the next frame.
    avctx->delay = 256;
    avctx->last_coded_picture = sonvid_alloc_frame();
    if (!avctx->last_coded_picture)
        return ERR_NO_MEMORY;
    avctx->last_coded_picture->is_keyframe = 1;
    return 0;
}

int ac3_encode_close(SonvidContext* avctx) noexcept {
    av_freep(&avctx->last_coded_picture);
    return 0;
}

// ---- transform and exponents ---------------------------------------------------------------

int log2_int(uint32_t v) {
    return 31 - __builtin_clz(v | 1);
}

// Window, normalise and transform every block of every channel; raw exponents per bin.
void analyse(Ac3EncoderState* s, const int16_t* samples) {
    const int nch = s->total_channels;
    int16_t input[AC3_MDCT_SIZE];
    for (int ch = 0; ch < nch; ch++) {
        for (int blk = 0; blk < AC3_BLOCKS_PER_FRAME; blk++) {
            std::memcpy(input, s->last_samples[ch], sizeof(s->last_samples[ch]));
            const int16_t* src = samples + blk * AC3_BLOCK_SIZE * nch + ch;
            for (int i = 0; i < AC3_BLOCK_SIZE; i++)
                input[AC3_BLOCK_SIZE + i] = src[i * nch];
            std::memcpy(s->last_samples[ch], input + AC3_BLOCK_SIZE, sizeof(s->last_samples[ch]));
            const uint32_t v = tq_ac3_window_block(input);
            // Block floating point: scale the block up to the full 16-bit range.
            const int shift = v == 0 ? 14 : 14 - log2_int(v);
            for (int n = 0; n < AC3_MDCT_SIZE; n++)
                input[n] = int16_t(input[n] * (1 << shift));
            s->exp_shift[blk][ch] = int8_t(shift - 9);

            int32_t* coefs = s->coefs[blk][ch];
            tq_ac3_mdct512(coefs, input);
            uint8_t* exp = s->exp[blk][ch];
            for (int k = 0; k < AC3_BLOCK_SIZE; k++) {
                const int c = coefs[k];
                int e = 24;
                if (c != 0) {
                    e = (shift - 9) - log2_int(uint32_t(std::abs(c))) + 23;
                    if (e > 23) {
                        e = 24;
                        coefs[k] = 0;
                    }
                }
                exp[k] = uint8_t(std::max(e, 0));
            }
        }
    }
}

void choose_exp_strategies(Ac3EncoderState* s, bool cheapest) {
    for (int ch = 0; ch < s->total_channels; ch++) {
        uint8_t* strat[AC3_BLOCKS_PER_FRAME];
        for (int blk = 0; blk < AC3_BLOCKS_PER_FRAME; blk++)
            strat[blk] = &s->exp_strategy[blk][ch];
        *strat[0] = AC3_EXP_D15;
        for (int blk = 1; blk < AC3_BLOCKS_PER_FRAME; blk++) {
            int diff = 0;
            if (!cheapest) {
                const uint8_t* a = s->exp[blk][ch];
                const uint8_t* b = s->exp[blk - 1][ch];
                for (int k = 0; k < AC3_BLOCK_SIZE; k++)
                    diff += std::abs(a[k] - b[k]);
            }
            *strat[blk] = diff > 1000 ? AC3_EXP_D15 : AC3_EXP_REUSE;
        }
        if (ch == s->lfe_index)
            continue;    // the LFE only knows D15 and reuse
        for (int blk = 0; blk < AC3_BLOCKS_PER_FRAME;) {
            int run = 1;
            while (blk + run < AC3_BLOCKS_PER_FRAME && *strat[blk + run] == AC3_EXP_REUSE)
                run++;
            *strat[blk] = cheapest || run == 1 ? AC3_EXP_D45 : run < 4 ? AC3_EXP_D25 : AC3_EXP_D15;
            blk += run;
        }
    }
}

constexpr int group_size(int strategy) {
    return strategy == AC3_EXP_D15 ? 1 : strategy == AC3_EXP_D25 ? 2 : 4;
}

// Number of differential exponents (a multiple of three) after the absolute first one.
constexpr int exp_values(int strategy, int coef_count) {
    const int g = group_size(strategy);
    return (coef_count + 3 * g - 4) / (3 * g) * 3;
}

// Makes the exponents of the run starting at blk encodable with its strategy, stores them
// expanded to every bin of every block of the run, and returns their cost in bits.
int encode_exponents(Ac3EncoderState* s, int blk, int ch, int run) {
    const int strategy = s->exp_strategy[blk][ch];
    const int g = group_size(strategy);
    const int nvals = exp_values(strategy, s->coef_count[ch]);
    uint8_t* exp = s->exp[blk][ch];
    for (int b = 1; b < run; b++) {
        const uint8_t* other = s->exp[blk + b][ch];
        for (int k = 0; k < AC3_BLOCK_SIZE; k++)
            exp[k] = std::min(exp[k], other[k]);
    }

    int v[1 + AC3_BLOCK_SIZE];
    v[0] = std::min<int>(exp[0], 15);
    for (int i = 0; i < nvals; i++) {
        int m = exp[1 + i * g];
        for (int j = 1; j < g; j++)
            m = std::min<int>(m, exp[1 + i * g + j]);
        v[1 + i] = m;
    }
    // Neighbouring exponents may differ by at most 2.
    for (int i = 1; i <= nvals; i++)
        v[i] = std::min(v[i], v[i - 1] + 2);
    for (int i = nvals - 1; i >= 0; i--)
        v[i] = std::min(v[i], v[i + 1] + 2);

    exp[0] = uint8_t(v[0]);
    for (int i = 0; i < nvals; i++)
        for (int j = 0; j < g; j++)
            exp[1 + i * g + j] = uint8_t(v[1 + i]);
    for (int b = 1; b < run; b++)
        std::memcpy(s->exp[blk + b][ch], exp, AC3_BLOCK_SIZE);
    return 4 + 7 * (nvals / 3);
}

// Codes the exponents of every channel and returns the frame's exponent and side bits
// (everything but the mantissas).
int code_exponents_and_count(Ac3EncoderState* s) {
    const int nfbw = s->nb_channels;
    int bits = 65;
    if ((s->acmod & 1) && s->acmod != 1)
        bits += 2;    // cmixlev
    if (s->acmod & 4)
        bits += 2;    // surmixlev
    if (s->acmod == 2)
        bits += 2;    // dsurmod
    for (int blk = 0; blk < AC3_BLOCKS_PER_FRAME; blk++) {
        bits += nfbw * 4 + 2;    // blksw, dithflag, chexpstr per channel; dynrnge, cplstre
        if (blk == 0)
            bits += 1;    // cplinu
        if (s->acmod == 2)
            bits += blk == 0 ? 5 : 1;    // rematstr and the four rematflg
        if (s->lfe)
            bits += 1;    // lfeexpstr
        bits += 4;        // baie, snroffste, deltbaie, skiple
        if (blk == 0)
            bits += 11 + 6 + 7 * s->total_channels;    // bit-allocation and SNR fields
    }
    bits += 18;    // auxdatae, crcrsv, crc2

    for (int ch = 0; ch < s->total_channels; ch++) {
        for (int blk = 0; blk < AC3_BLOCKS_PER_FRAME;) {
            int run = 1;
            while (blk + run < AC3_BLOCKS_PER_FRAME &&
                   s->exp_strategy[blk + run][ch] == AC3_EXP_REUSE)
                run++;
            bits += encode_exponents(s, blk, ch, run);
            if (ch != s->lfe_index)
                bits += 6 + 2;    // chbwcod, gainrng
            blk += run;
        }
    }
    return bits;
}

// ---- bit allocation ------------------------------------------------------------------------

void compute_masks(Ac3EncoderState* s) {
    int16_t bndpsd[AC3_BANDS];
    for (int blk = 0; blk < AC3_BLOCKS_PER_FRAME; blk++) {
        for (int ch = 0; ch < s->total_channels; ch++) {
            if (s->exp_strategy[blk][ch] == AC3_EXP_REUSE)
                continue;    // the run's first block holds the curves
            tq_ac3_bit_alloc_calc_psd(s->exp[blk][ch], 0, s->coef_count[ch], s->psd[blk][ch],
                                      bndpsd);
            tq_ac3_bit_alloc_calc_mask(&s->bit_alloc, bndpsd, 0, s->coef_count[ch],
                                       tq_fgaintab[s->fgaincod[ch]], ch == s->lfe_index,
                                       s->mask[blk][ch]);
        }
    }
}

constexpr int snr_offset(int csnroffst, int fsnroffst) {
    return ((csnroffst - 15) * 16 + fsnroffst) * 4;
}

// Mantissa bits of the frame for one pair of offsets. Blocks that reuse exponents share the
// run's pointers, so only the runs' first blocks are allocated.
int mantissa_bits(Ac3EncoderState* s, int csnroffst, int fsnroffst) {
    const int offset = snr_offset(csnroffst, fsnroffst);
    int bits = 0;
    int run_hist[AC3_MAX_CHANNELS][16];
    for (int blk = 0; blk < AC3_BLOCKS_PER_FRAME; blk++) {
        int hist[16] = {};
        for (int ch = 0; ch < s->total_channels; ch++) {
            if (s->exp_strategy[blk][ch] != AC3_EXP_REUSE) {
                uint8_t* bap = s->bap[blk][ch];
                const int end = s->coef_count[ch];
                tq_ac3_bit_alloc_calc_bap(s->mask[blk][ch], s->psd[blk][ch], 0, end, offset,
                                          s->bit_alloc.floor, bap);
                std::fill(run_hist[ch], run_hist[ch] + 16, 0);
                for (int k = 0; k < end; k++)
                    run_hist[ch][bap[k]]++;
            }
            for (int b = 0; b < 16; b++)
                hist[b] += run_hist[ch][b];
        }
        bits += tq_ac3_mantissa_bits(hist);
    }
    return bits;
}

// Chooses csnroffst and fsnroffst. Returns false when not even the lowest offsets fit.
bool search_snr_offsets(Ac3EncoderState* s, int fixed_bits, int start_csnr, int* csnr_out,
                        int* fsnr_out) {
    const int frame_bits = 16 * s->frame_size;
    auto fits = [&](int c, int f) { return fixed_bits + mantissa_bits(s, c, f) <= frame_bits; };
    int csnr = start_csnr;
    while (csnr >= 0 && !fits(csnr, 0))
        csnr -= 4;
    if (csnr < 0) {
        csnr = 0;
        if (!fits(0, 0))
            return false;
    }
    while (csnr + 4 <= 63 && fits(csnr + 4, 0))
        csnr += 4;
    while (csnr + 1 <= 63 && fits(csnr + 1, 0))
        csnr += 1;
    int fsnr = 0;
    while (fsnr + 4 <= 15 && fits(csnr, fsnr + 4))
        fsnr += 4;
    while (fsnr + 1 <= 15 && fits(csnr, fsnr + 1))
        fsnr += 1;
    *csnr_out = csnr;
    *fsnr_out = fsnr;
    return true;
}

// ---- quantisation --------------------------------------------------------------------------

// Symmetric quantiser: x = |c| scaled to 24 fractional bits (below 2^24, except for the
// rare coefficient whose exponent had to be clamped at 0, which saturates).
inline int sym_quant(int c, int e, int levels) {
    const int64_t a = int64_t(std::abs(c));
    const int64_t x = e >= 0 ? a << e : a >> -e;
    const int m = std::min(int(((levels * x) >> 24) + 1) >> 1, levels / 2);
    return c >= 0 ? levels / 2 + m : levels / 2 - m;
}

// Asymmetric quantiser: a qbits-bit two's complement fraction.
inline int asym_quant(int c, int e, int qbits) {
    const int sh = e + qbits - 24;
    int64_t v = sh >= 0 ? int64_t(c) * (int64_t(1) << sh) : int64_t(c) >> -sh;
    v = (v + 1) >> 1;
    const int64_t lim = (int64_t(1) << (qbits - 1)) - 1;
    return int(std::clamp<int64_t>(v, -lim - 1, lim));
}

// Bits of the code written at a mantissa of each pointer; the grouped pointers 1, 2 and 4
// write their whole group's code at its first mantissa.
constexpr uint8_t CODE_BITS[16] = {0, 5, 7, 3, 7, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};

// Quantises the mantissas of one block of every channel into s->qmant, with the bits to
// write for each in s->qbits (0 for the later members of a group).
void quantize_block(Ac3EncoderState* s, int blk, const int* lead) {
    int16_t* g1 = nullptr;
    int16_t* g2 = nullptr;
    int16_t* g4 = nullptr;
    int n1 = 0, n2 = 0, n4 = 0;
    for (int ch = 0; ch < s->total_channels; ch++) {
        const uint8_t* bap = s->bap[lead[ch]][ch];
        const uint8_t* exp = s->exp[blk][ch];
        const int32_t* coefs = s->coefs[blk][ch];
        const int shift = s->exp_shift[blk][ch];
        int16_t* q = s->qmant[ch];
        uint8_t* qbits = s->qbits[ch];
        for (int k = 0; k < s->coef_count[ch]; k++) {
            const int b = bap[k];
            qbits[k] = CODE_BITS[b];
            if (b == 0)
                continue;
            const int c = coefs[k];
            const int e = exp[k] - shift;
            int v;
            switch (b) {
            case 1:
                v = sym_quant(c, e, 3);
                if (n1 == 0) {
                    g1 = &q[k];
                    v *= 9;
                } else {
                    *g1 = int16_t(*g1 + (n1 == 1 ? v * 3 : v));
                    qbits[k] = 0;
                }
                n1 = n1 == 2 ? 0 : n1 + 1;
                break;
            case 2:
                v = sym_quant(c, e, 5);
                if (n2 == 0) {
                    g2 = &q[k];
                    v *= 25;
                } else {
                    *g2 = int16_t(*g2 + (n2 == 1 ? v * 5 : v));
                    qbits[k] = 0;
                }
                n2 = n2 == 2 ? 0 : n2 + 1;
                break;
            case 3:
                v = sym_quant(c, e, 7);
                break;
            case 4:
                v = sym_quant(c, e, 11);
                if (n4 == 0) {
                    g4 = &q[k];
                    v *= 11;
                } else {
                    *g4 = int16_t(*g4 + v);
                    qbits[k] = 0;
                }
                n4 ^= 1;
                break;
            case 5:
                v = sym_quant(c, e, 15);
                break;
            default:
                v = asym_quant(c, e, CODE_BITS[b]);
                break;
            }
            q[k] = int16_t(v);
        }
    }
}

// ---- bit stream ----------------------------------------------------------------------------

// Product of two polynomials modulo the CRC polynomial (bit 16 implied).
uint32_t crc_mul(uint32_t a, uint32_t b) {
    uint32_t r = 0;
    for (int i = 15; i >= 0; i--) {
        r <<= 1;
        if (r & 0x10000)
            r ^= 0x10000 | CRC16_POLY;
        if ((a >> i) & 1)
            r ^= b;
    }
    return r & 0xffff;
}

uint32_t crc_pow(uint32_t base, int64_t n) {
    uint32_t r = 1;
    while (n > 0) {
        if (n & 1)
            r = crc_mul(r, base);
        base = crc_mul(base, base);
        n >>= 1;
    }
    return r;
}

uint32_t crc16(const uint8_t* data, size_t len) {
    const uint32_t crc = av_crc(av_crc8005, 0, data, len);
    return ((crc & 0xff) << 8) | ((crc >> 8) & 0xff);    // the table works byte-swapped
}

// Returns false if the frame did not fit, which the bit count of the search rules out.
bool write_frame(Ac3EncoderState* s, uint8_t* frame, int csnr, int fsnr) {
    const int nfbw = s->nb_channels;
    BitWriter pb;
    init_put_bits(&pb, frame, 2 * s->frame_size);

    put_bits(&pb, 16, 0x0b77);
    put_bits(&pb, 16, 0);    // crc1, filled in below
    put_bits(&pb, 2, s->fscod);
    put_bits(&pb, 6, s->frmsizecod + (s->frame_size - s->min_frame_size));
    put_bits(&pb, 5, s->bsid);
    put_bits(&pb, 3, s->bsmod);
    put_bits(&pb, 3, s->acmod);
    if ((s->acmod & 1) && s->acmod != 1)
        put_bits(&pb, 2, 1);    // centre mixing level -4.5 dB
    if (s->acmod & 4)
        put_bits(&pb, 2, 1);    // surround mixing level -6 dB
    if (s->acmod == 2)
        put_bits(&pb, 2, 0);    // Dolby surround mode not indicated
    put_bits(&pb, 1, s->lfe);
    put_bits(&pb, 5, 31);    // dialogue normalisation -31 dB
    put_bits(&pb, 1, 0);     // no compression word
    put_bits(&pb, 1, 0);     // no language code
    put_bits(&pb, 1, 0);     // no production information
    put_bits(&pb, 1, 0);     // not copyrighted
    put_bits(&pb, 1, 1);     // original bit stream
    put_bits(&pb, 1, 0);     // no time code 1
    put_bits(&pb, 1, 0);     // no time code 2
    put_bits(&pb, 1, 0);     // no additional information

    int lead[AC3_MAX_CHANNELS] = {};
    for (int blk = 0; blk < AC3_BLOCKS_PER_FRAME; blk++) {
        for (int ch = 0; ch < nfbw; ch++)
            put_bits(&pb, 1, 0);    // blksw: long transform
        for (int ch = 0; ch < nfbw; ch++)
            put_bits(&pb, 1, 1);    // dithflag
        put_bits(&pb, 1, 0);        // dynrnge
        if (blk == 0) {
            put_bits(&pb, 1, 1);    // cplstre
            put_bits(&pb, 1, 0);    // cplinu
        } else {
            put_bits(&pb, 1, 0);
        }
        if (s->acmod == 2) {
            if (blk == 0) {
                put_bits(&pb, 1, 1);    // rematstr
                put_bits(&pb, 4, 0);    // rematflg of the four bands
            } else {
                put_bits(&pb, 1, 0);
            }
        }
        for (int ch = 0; ch < nfbw; ch++)
            put_bits(&pb, 2, s->exp_strategy[blk][ch]);
        if (s->lfe)
            put_bits(&pb, 1, s->exp_strategy[blk][s->lfe_index] != AC3_EXP_REUSE);
        for (int ch = 0; ch < nfbw; ch++)
            if (s->exp_strategy[blk][ch] != AC3_EXP_REUSE)
                put_bits(&pb, 6, s->chbwcod[ch]);

        for (int ch = 0; ch < s->total_channels; ch++) {
            const int strategy = s->exp_strategy[blk][ch];
            if (strategy == AC3_EXP_REUSE)
                continue;
            lead[ch] = blk;
            const uint8_t* exp = s->exp[blk][ch];
            const int g = group_size(strategy);
            const int nvals = exp_values(strategy, s->coef_count[ch]);
            put_bits(&pb, 4, exp[0]);
            int prev = exp[0];
            for (int i = 0; i < nvals; i += 3) {
                int d[3];
                for (int j = 0; j < 3; j++) {
                    const int cur = exp[1 + (i + j) * g];
                    d[j] = cur - prev + 2;
                    prev = cur;
                }
                put_bits(&pb, 7, d[0] * 25 + d[1] * 5 + d[2]);
            }
            if (ch != s->lfe_index)
                put_bits(&pb, 2, 0);    // gainrng
        }

        if (blk == 0) {
            put_bits(&pb, 1, 1);    // baie
            put_bits(&pb, 2, s->sdcycod);
            put_bits(&pb, 2, s->fdcycod);
            put_bits(&pb, 2, s->sgaincod);
            put_bits(&pb, 2, s->dbkneecod);
            put_bits(&pb, 3, s->floorcod);
            put_bits(&pb, 1, 1);    // snroffste
            put_bits(&pb, 6, csnr);
            for (int ch = 0; ch < s->total_channels; ch++) {
                put_bits(&pb, 4, fsnr);
                put_bits(&pb, 3, s->fgaincod[ch]);
            }
        } else {
            put_bits(&pb, 1, 0);
            put_bits(&pb, 1, 0);
        }
        put_bits(&pb, 1, 0);    // deltbaie
        put_bits(&pb, 1, 0);    // skiple

        quantize_block(s, blk, lead);
        for (int ch = 0; ch < s->total_channels; ch++) {
            const int16_t* q = s->qmant[ch];
            const uint8_t* qbits = s->qbits[ch];
            for (int k = 0; k < s->coef_count[ch]; k++)
                if (qbits[k])
                    put_bits(&pb, qbits[k], uint16_t(q[k]));    // two's complement when asymmetric
        }
    }

    // Zero bits (the auxiliary data flags among them) up to the final CRC.
    if (put_bits_overflowed(&pb) || put_bits_count(&pb) + 18 > 16 * s->frame_size)
        return false;
    flush_put_bits(&pb);
    uint8_t* end = put_bits_ptr(&pb);
    const int frame_bytes = 2 * s->frame_size;
    std::memset(end, 0, size_t(frame + frame_bytes - end));

    const int words58 = (s->frame_size >> 1) + (s->frame_size >> 3);
    const int bytes58 = 2 * words58;
    // crc1 makes the CRC over bytes 2 .. bytes58 zero: it is the CRC of what follows it,
    // divided by the x^k that the 16 bits in front of the data shift it by.
    const uint32_t crc_rest = crc16(frame + 4, size_t(bytes58 - 4));
    // x is invertible modulo the polynomial: x^-1 = (P - 1) / x.
    const uint32_t x_inverse = (0x10000u | CRC16_POLY) >> 1;
    const uint32_t crc1 = crc_mul(crc_rest, crc_pow(x_inverse, int64_t(8) * (bytes58 - 2)));
    frame[2] = uint8_t(crc1 >> 8);
    frame[3] = uint8_t(crc1);
    const uint32_t crc2 = crc16(frame + bytes58, size_t(frame_bytes - bytes58 - 2));
    frame[frame_bytes - 2] = uint8_t(crc2 >> 8);
    frame[frame_bytes - 1] = uint8_t(crc2);
    return true;
}

// ---- encode --------------------------------------------------------------------------------

int ac3_encode_frame(SonvidContext* avctx, uint8_t* frame, int buf_size, void* data) noexcept {
    auto* s = static_cast<Ac3EncoderState*>(avctx->priv_state);
    const auto* samples = static_cast<const int16_t*>(data);
    if (!samples)
        return 0;

    // Frame size of this frame: the 44.1 kHz family pads one word now and then so that the
    // average meets the bit rate.
    const int64_t rate_bits = int64_t(s->bit_rate) * 1000;
    while (s->bit_count >= rate_bits && s->sample_count >= s->sample_rate) {
        s->bit_count -= rate_bits;
        s->sample_count -= s->sample_rate;
    }
    const int frame_size = s->bit_count * s->sample_rate < s->sample_count * rate_bits
                               ? s->min_frame_size + 1
                               : s->min_frame_size;
    if (buf_size < 2 * frame_size) {
        av_log(avctx, AV_LOG_ERROR, "output buffer too small for an AC-3 frame\n");
        return ERR_INVALID_DATA;
    }

    analyse(s, samples);

    // A steady signal reuses exponents. When even the lowest offsets do not fit, or the
    // mantissas are starved, the cheapest exponents (one D45 set per channel) may leave more
    // room: the encoder then takes whichever allocation has the higher SNR offset.
    uint8_t raw_exp[AC3_BLOCKS_PER_FRAME][AC3_MAX_CHANNELS][AC3_BLOCK_SIZE];
    std::memcpy(raw_exp, s->exp, sizeof(raw_exp));
    s->frame_size = frame_size;
    auto allocate = [&](bool cheapest, int start_csnr, int* csnr, int* fsnr) {
        std::memcpy(s->exp, raw_exp, sizeof(raw_exp));
        choose_exp_strategies(s, cheapest);
        const int fixed_bits = code_exponents_and_count(s);
        compute_masks(s);
        return search_snr_offsets(s, fixed_bits, start_csnr, csnr, fsnr);
    };
    int csnr = 0, fsnr = 0;
    bool ok = allocate(false, s->csnroffst, &csnr, &fsnr);
    if (!ok || csnr < STARVED_CSNR) {
        int c2 = 0, f2 = 0;
        const bool ok2 = allocate(true, 0, &c2, &f2);
        if (ok2 && (!ok || snr_offset(c2, f2) > snr_offset(csnr, fsnr))) {
            csnr = c2;
            fsnr = f2;
            ok = true;
        } else if (ok) {
            allocate(false, csnr, &csnr, &fsnr);    // back to the first choice
        }
    }
    if (!ok) {
        av_log(avctx, AV_LOG_ERROR,
               "Bit allocation failed, try increasing the bitrate, -ab 384 for example!\n");
        s->csnroffst = 0;
        return ERR_INVALID_DATA;
    }
    s->csnroffst = csnr;
    for (int ch = 0; ch < s->total_channels; ch++) {
        s->fsnroffst[ch] = fsnr;
        s->fgaincod[ch] = 4;
    }
    // The search's last trial need not be the chosen one: allocate once more.
    mantissa_bits(s, csnr, fsnr);

    if (!write_frame(s, frame, csnr, fsnr)) {
        av_log(avctx, AV_LOG_ERROR, "AC-3 frame overflow\n");
        return ERR_GENERIC;
    }
    s->bit_count += 16 * frame_size;
    s->sample_count += AC3_FRAME_SAMPLES;
    return 2 * frame_size;
}

}    // namespace

constinit Sonvid ac3_encoder = {
    .name = "ac3",
    .type = CODEC_TYPE_AUDIO,
    .id = CODEC_ID_AC3,
    .priv_size = sizeof(Ac3EncoderState),
    .init = ac3_encode_init,
    .encode = ac3_encode_frame,
    .close = ac3_encode_close,
    .decode = nullptr,
};
