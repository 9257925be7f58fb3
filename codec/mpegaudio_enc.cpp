// MPEG audio layer II encoder. Constant bit rate, no psychoacoustic model: the
// bits of a frame go greedily to the subband whose level (measured in the frame,
// tilted by a fixed curve) is least covered by the quantiser noise so far.
// Integer throughout.
#include "codec/mpegaudio_enc.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "codec/bitwriter.h"
#include "codec/mpegaudio_enc_tables.h"
#include "codec/mpegaudio_tables.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

constexpr int FRAME_SAMPLES = 1152;
constexpr int GRANULES = 36;    // of 32 samples per subband

struct Mp2EncoderState {
    BitWriter pb;
    int32_t nb_channels;
    int32_t freq;
    int32_t bit_rate;         // bit/s, a multiple of 1000
    int32_t lsf;              // the half-rate MPEG-2 variant
    int32_t bitrate_index;
    int32_t rate_index;
    int32_t frame_bits;       // without the padding byte
    int64_t sample_count;     // per channel
    int32_t frac_acc;         // 16 fractional bits of a byte
    int32_t frac_step;
    int32_t pad_this_frame;
    int16_t sample_history[2][MPA_HISTORY_SIZE];
    int32_t history_pos[2];
    int32_t subband_samples[2][3][12][32];    // channel, part, granule, subband
    uint8_t sf_index[2][32][3];
    uint8_t scfsi[2][32];
    int32_t sblimit;
    const uint8_t* alloc_table;
};
static_assert(std::is_trivially_default_constructible_v<Mp2EncoderState> &&
              std::is_trivially_destructible_v<Mp2EncoderState>);

// Layer II forbids some bit rates for some channel modes: the low ones with two
// channels, the high ones with one. The half-rate variant allows every pairing.
bool mode_allows_bitrate(int kbps, int channels) {
    if (channels == 2)
        return kbps != 32 && kbps != 48 && kbps != 56 && kbps != 80;
    return kbps != 224 && kbps != 256 && kbps != 320 && kbps != 384;
}

int mp2_encode_init(SonvidContext* ctx) noexcept {
    auto* s = static_cast<Mp2EncoderState*>(ctx->priv_state);
    const int channels = ctx->channels;
    const int freq = ctx->sample_rate;

    if (channels < 1 || channels > 2) {
        av_log(ctx, AV_LOG_ERROR, "encoding %d channel(s) is not allowed in mp2\n", channels);
        return -1;
    }
    s->nb_channels = channels;

    int lsf = -1, rate_index = -1;
    for (int i = 0; i < 3; i++) {
        if (freq == tq_mpa_freq_tab[i]) {
            lsf = 0;
            rate_index = i;
        } else if (freq == tq_mpa_freq_tab[i] / 2) {
            lsf = 1;
            rate_index = i;
        }
    }
    if (lsf < 0) {
        av_log(ctx, AV_LOG_ERROR, "Sampling rate %d is not allowed in mp2\n", freq);
        return -1;
    }
    s->freq = freq;
    s->lsf = lsf;
    s->rate_index = rate_index;

    // Index 0 of the table is free format, which a constant-rate stream that
    // decoders must find by searching has no use for: it is refused with the
    // rates that are not in the table.
    const int kbps = ctx->bit_rate / 1000;
    int index = 0;
    for (int i = 1; i < 15 && kbps > 0; i++) {
        if (tq_mpa_bitrate_tab[lsf][1][i] == kbps) {
            index = i;
            break;
        }
    }
    if (index == 0) {
        av_log(ctx, AV_LOG_ERROR, "bitrate %d is not allowed in mp2\n", kbps);
        return -1;
    }
    if (!lsf && !mode_allows_bitrate(kbps, channels)) {
        av_log(ctx, AV_LOG_ERROR, "bitrate %d is not allowed in mp2 with %d channel(s)\n", kbps,
               channels);
        return -1;
    }
    s->bit_rate = kbps * 1000;
    s->bitrate_index = index;

    // Bytes per frame, kbps * 1152000 / (8 * freq), split into whole bytes and
    // a fraction with 16 bits; exact in integers.
    const int64_t num = int64_t(kbps) * 1152000;
    const int64_t den = int64_t(freq) * 8;
    s->frame_bits = int32_t(num / den) * 8;
    s->frac_step = int32_t((num % den) * 65536 / den);
    s->frac_acc = 0;

    const int table = tq_mpa_l2_select_table(kbps, channels, freq, lsf);
    s->sblimit = tq_mpa_sblimit_table[table];
    s->alloc_table = tq_mpa_alloc_tables[table];
    s->history_pos[0] = s->history_pos[1] = 0;

    (void)tq_mpa_enc_tables();    // built here so that encode never pays for it

    ctx->frame_size = FRAME_SAMPLES;
    // A decoder's output lags the input by the analysis and synthesis filter banks, so the
    // last 481 samples come out only with the frame after them.
    ctx->delay = 481;
    AVFrame* coded = sonvid_alloc_frame();
    if (!coded)
        return ERR_NO_MEMORY;
    coded->is_keyframe = 1;
    av_free(ctx->last_coded_picture);
    ctx->last_coded_picture = coded;
    return 0;
}

// Scale factor index of the largest magnitude v of a part: the smallest scale
// factor that still covers v. Index 63 is never used.
int scale_factor_index(const MpaEncTables& t, uint32_t v) {
    if (v == 0)
        return 62;
    const int n = 31 - __builtin_clz(v);
    int i = 3 * (21 - n) - 3;
    if (i < 0)
        i = 0;
    while (i < 62 && int64_t(v) <= t.sf_value[i + 1])
        i++;
    return i;
}

// The three scale factors of a subband, and the selection code that sends as
// few of them as the differences allow. A replaced factor is only ever made
// larger, so no sample exceeds the factor it is coded with.
void choose_scale_factors(const MpaEncTables& t, const int32_t (*samples)[12][32], int sb,
                          uint8_t sf[3], uint8_t raw[3], uint8_t* code) {
    for (int p = 0; p < 3; p++) {
        uint32_t v = 0;
        for (int g = 0; g < 12; g++) {
            const int32_t x = samples[p][g][sb];
            const uint32_t a = x < 0 ? 0u - uint32_t(x) : uint32_t(x);
            if (a > v)
                v = a;
        }
        sf[p] = raw[p] = uint8_t(scale_factor_index(t, v));
    }
    const int c1 = t.scale_diff_class[sf[0] - sf[1] + 63];
    const int c2 = t.scale_diff_class[sf[1] - sf[2] + 63];
    // Actions: 0 keep, 1 sf2 = sf1, 2 sf1 = sf2, 3 sf1 = sf0, 4 all = sf0,
    // 5 all = min(sf0, sf2), 6 all = sf2, 7 all = sf1.
    static constexpr uint8_t action[5][5] = {
        {0, 1, 1, 2, 0}, {3, 4, 4, 5, 3}, {4, 4, 4, 6, 3}, {7, 7, 7, 6, 0}, {0, 1, 1, 2, 0},
    };
    static constexpr uint8_t code_of_action[8] = {0, 3, 3, 1, 2, 2, 2, 2};
    const int a = action[c1][c2];
    *code = code_of_action[a];
    switch (a) {
    case 1: sf[2] = sf[1]; break;
    case 2: sf[1] = sf[2]; break;
    case 3: sf[1] = sf[0]; break;
    case 4: sf[1] = sf[2] = sf[0]; break;
    case 5:
        if (sf[2] < sf[0])
            sf[0] = sf[2];
        sf[1] = sf[2] = sf[0];
        break;
    case 6: sf[0] = sf[1] = sf[2]; break;
    case 7: sf[0] = sf[2] = sf[1]; break;
    default: break;
    }
}

// 100 * log10(e) (tenths of a dB of an energy), from log2 with 1/16 steps.
int tenths_db(uint64_t e) {
    if (e == 0)
        return -2000;
    const int n = 63 - __builtin_clzll(e);
    const int frac = int((n >= 4 ? e >> (n - 4) : e << (4 - n)) & 15);    // 1.frac in 16ths
    // 256 * log2(1 + (k + 0.5) / 16): the middle of each sixteenth.
    static constexpr int16_t log2_16ths[16] = {11,  33,  54,  73,  92,  109, 126, 142,
                                              157, 172, 186, 200, 213, 226, 238, 250};
    // log2(e) in 1/256 units, times 10 * log10(2) * 10 = 30.103.
    return int((int64_t(n * 256 + log2_16ths[frac]) * 30103) / 256000);
}

// Level of a subband in the frame, in tenths of a dB relative to a full-scale
// square wave: the mean energy of its 36 samples.
int subband_level(const int32_t (*samples)[12][32], int sb) {
    uint64_t e = 0;
    for (int p = 0; p < 3; p++)
        for (int g = 0; g < 12; g++) {
            const int64_t x = samples[p][g][sb];
            e += uint64_t(x * x);
        }
    return tenths_db(e / 36) - 1204;    // 1.0 is 2^20, so 2^40 in energy: 120.4 dB
}

// Greedy allocation within max_bits; returns the bits used. Each step refines
// the subband whose noise stands highest above what it may have: its starting
// level minus the signal-to-noise ratio of its quantiser so far. Taking that
// level from the frame's own subbands, not from the fixed curve alone, is what
// spends the bits where the signal is: a lone tone then gets all of them.
int allocate_bits(const Mp2EncoderState* s, const MpaEncTables& t, const uint8_t* const* sb_alloc,
                  const int16_t (*level)[32], int max_bits, uint8_t bit_alloc[2][32]) {
    // The candidates sit in a tournament tree over the 64 (channel, subband)
    // slots, so each step finds the largest ratio in a few comparisons. Slot
    // order is channel 0's subbands, then channel 1's, and a tie goes to the
    // lower slot. A slot that cannot take more bits holds DEAD.
    constexpr int DEAD = INT32_MIN;
    const int nch = s->nb_channels;
    const int sblimit = s->sblimit;
    int32_t smr[64];
    uint8_t tree[128];    // winning slot of each node; node 64 + i is slot i
    bool allocated[64] = {};
    int used = 32;
    for (int sb = 0; sb < sblimit; sb++)
        used += sb_alloc[sb][0] * nch;
    for (int i = 0; i < 64; i++) {
        const int ch = i >> 5, sb = i & 31;
        smr[i] = ch < nch && sb < sblimit ? level[ch][sb] : DEAD;
        tree[64 + i] = uint8_t(i);
    }
    for (int ch = 0; ch < 2; ch++)
        for (int sb = 0; sb < 32; sb++)
            bit_alloc[ch][sb] = 0;
    const auto play = [&](int n) {
        const int l = tree[2 * n], r = tree[2 * n + 1];
        tree[n] = uint8_t(smr[l] >= smr[r] ? l : r);
    };
    for (int n = 63; n >= 1; n--)
        play(n);
    for (;;) {
        const int best = tree[1];
        if (smr[best] == DEAD)
            break;
        const int ch = best >> 5, sb = best & 31;
        const uint8_t* alloc = sb_alloc[sb];
        const int b = bit_alloc[ch][sb];
        int cost;
        if (!allocated[best])
            cost = 2 + 6 * tq_mpa_enc_nb_scale_factors[s->scfsi[ch][sb]] + t.class_bits[alloc[1]];
        else
            cost = t.class_bits[alloc[b + 1]] - t.class_bits[alloc[b]];
        if (used + cost <= max_bits) {
            bit_alloc[ch][sb] = uint8_t(b + 1);
            used += cost;
            allocated[best] = true;
            smr[best] = b + 1 == (1 << alloc[0]) - 1
                            ? DEAD
                            : level[ch][sb] - tq_mpa_enc_quant_snr[alloc[b + 1]];
        } else {
            smr[best] = DEAD;
        }
        for (int n = (64 + best) >> 1; n >= 1; n >>= 1)
            play(n);
    }
    return used;
}

// One sample in units of its scale factor, mapped to 0 .. steps - 1.
inline uint32_t quantise(const MpaEncTables& t, int32_t sample, int sf, int steps) {
    // x = sample * mult * 2^-shift is the sample over its scale factor with 30
    // fractional bits; q = floor((x + 1) / 2 * steps), in one step so that no
    // precision is lost before the finest quantisers.
    const int shift = t.sf_shift[sf];
    const int64_t a = int64_t(sample) * t.sf_mult[sf];
    int64_t q;
    if (shift >= 0)
        q = ((a + (int64_t(1) << (30 + shift))) * steps) >> (31 + shift);
    else
        q = ((a * (int64_t(1) << -shift) + (int64_t(1) << 30)) * steps) >> 31;
    // The filter bank can overshoot the largest scale factor on clipped input.
    if (q < 0)
        q = 0;
    if (q >= steps)
        q = steps - 1;
    return uint32_t(q);
}

int mp2_encode_frame(SonvidContext* ctx, uint8_t* buf, int buf_size, void* data) noexcept {
    auto* s = static_cast<Mp2EncoderState*>(ctx->priv_state);
    const auto* samples = static_cast<const int16_t*>(data);
    if (!samples)
        return 0;
    const MpaEncTables& t = tq_mpa_enc_tables();
    const int nch = s->nb_channels;
    const int sblimit = s->sblimit;

    // Size first, so that a short buffer leaves the stream state untouched.
    int max_bits = s->frame_bits;
    int frac_acc = s->frac_acc + s->frac_step;
    const int pad = frac_acc > 65535;
    if (pad) {
        frac_acc -= 65536;
        max_bits += 8;
    }
    if (buf_size < max_bits / 8) {
        av_log(ctx, AV_LOG_ERROR, "output buffer of %d bytes too small for an mp2 frame of %d\n",
               buf_size, max_bits / 8);
        return ERR_INVALID_DATA;
    }
    s->frac_acc = frac_acc;
    s->pad_this_frame = pad;

    for (int ch = 0; ch < nch; ch++)
        for (int g = 0; g < GRANULES; g++)
            tq_mpa_analysis_granule(s->sample_history[ch], &s->history_pos[ch],
                                    samples + ch + g * 32 * nch, nch,
                                    s->subband_samples[ch][g / 12][g % 12]);

    uint8_t raw_sf[2][32][3];
    for (int ch = 0; ch < nch; ch++)
        for (int sb = 0; sb < sblimit; sb++)
            choose_scale_factors(t, s->subband_samples[ch], sb, s->sf_index[ch][sb],
                                 raw_sf[ch][sb], &s->scfsi[ch][sb]);

    const uint8_t* sb_alloc[32];
    const uint8_t* alloc = s->alloc_table;
    for (int sb = 0; sb < sblimit; sb++) {
        sb_alloc[sb] = alloc;
        alloc += 1 << alloc[0];
    }
    int16_t level[2][32];
    for (int ch = 0; ch < nch; ch++)
        for (int sb = 0; sb < sblimit; sb++)
            level[ch][sb] = int16_t(subband_level(s->subband_samples[ch], sb) +
                                    tq_mpa_enc_fixed_smr[sb] / 4);
    uint8_t bit_alloc[2][32];
    int used = allocate_bits(s, t, sb_alloc, level, max_bits, bit_alloc);

    // Bits the quantisers cannot take (every subband at its finest) buy back
    // the exact scale factors of the parts that were coded with a shared one.
    for (int sb = 0; sb < sblimit && used < max_bits; sb++)
        for (int ch = 0; ch < nch; ch++) {
            uint8_t* sf = s->sf_index[ch][sb];
            const uint8_t* raw = raw_sf[ch][sb];
            const int code = s->scfsi[ch][sb];
            if (!bit_alloc[ch][sb] || code == 0 ||
                (sf[0] == raw[0] && sf[1] == raw[1] && sf[2] == raw[2]))
                continue;
            const int extra = 6 * (3 - tq_mpa_enc_nb_scale_factors[code]);
            if (used + extra > max_bits)
                continue;
            used += extra;
            s->scfsi[ch][sb] = 0;
            sf[0] = raw[0];
            sf[1] = raw[1];
            sf[2] = raw[2];
        }

    BitWriter* pb = &s->pb;
    init_put_bits(pb, buf, max_bits / 8);
    put_bits(pb, 12, 0xFFF);
    put_bits(pb, 1, 1 - s->lsf);
    put_bits(pb, 2, 4 - 2);    // layer II
    put_bits(pb, 1, 1);        // protection_bit: no CRC
    put_bits(pb, 4, uint32_t(s->bitrate_index));
    put_bits(pb, 2, uint32_t(s->rate_index));
    put_bits(pb, 1, uint32_t(pad));
    put_bits(pb, 1, 0);                        // private_bit
    put_bits(pb, 2, nch == 2 ? 0 : 3);         // mode: stereo or single channel
    put_bits(pb, 2, 0);                        // mode_extension
    put_bits(pb, 1, 0);                        // copyright
    put_bits(pb, 1, 1);                        // original/home
    put_bits(pb, 2, 0);                        // emphasis

    for (int sb = 0; sb < sblimit; sb++)
        for (int ch = 0; ch < nch; ch++)
            put_bits(pb, sb_alloc[sb][0], bit_alloc[ch][sb]);
    for (int sb = 0; sb < sblimit; sb++)
        for (int ch = 0; ch < nch; ch++)
            if (bit_alloc[ch][sb])
                put_bits(pb, 2, s->scfsi[ch][sb]);
    for (int sb = 0; sb < sblimit; sb++)
        for (int ch = 0; ch < nch; ch++) {
            if (!bit_alloc[ch][sb])
                continue;
            const uint8_t* sf = s->sf_index[ch][sb];
            switch (s->scfsi[ch][sb]) {
            case 0:
                put_bits(pb, 6, sf[0]);
                put_bits(pb, 6, sf[1]);
                put_bits(pb, 6, sf[2]);
                break;
            case 1:
            case 3:
                put_bits(pb, 6, sf[0]);
                put_bits(pb, 6, sf[2]);
                break;
            default:
                put_bits(pb, 6, sf[0]);
                break;
            }
        }

    for (int part = 0; part < 3; part++)
        for (int g = 0; g < 12; g += 3)
            for (int sb = 0; sb < sblimit; sb++)
                for (int ch = 0; ch < nch; ch++) {
                    const int b = bit_alloc[ch][sb];
                    if (!b)
                        continue;
                    const int c = sb_alloc[sb][b];
                    const int steps = tq_mpa_quant_steps[c];
                    const int bits = tq_mpa_quant_bits[c];
                    const int sf = s->sf_index[ch][sb][part];
                    const int32_t (*gr)[32] = s->subband_samples[ch][part];
                    const uint32_t q0 = quantise(t, gr[g][sb], sf, steps);
                    const uint32_t q1 = quantise(t, gr[g + 1][sb], sf, steps);
                    const uint32_t q2 = quantise(t, gr[g + 2][sb], sf, steps);
                    if (bits < 0) {
                        put_bits(pb, -bits, q0 + uint32_t(steps) * (q1 + uint32_t(steps) * q2));
                    } else {
                        put_bits(pb, bits, q0);
                        put_bits(pb, bits, q1);
                        put_bits(pb, bits, q2);
                    }
                }

    for (int left = max_bits - used; left > 0; left -= 32)
        put_bits(pb, left < 32 ? left : 32, 0);
    flush_put_bits(pb);
    assert(put_bits_count(pb) == max_bits && !put_bits_overflowed(pb));

    s->sample_count += FRAME_SAMPLES;
    return max_bits / 8;
}

int mp2_encode_close(SonvidContext* ctx) noexcept {
    av_freep(&ctx->last_coded_picture);
    return 0;
}

}  // namespace

constinit Sonvid mp2_encoder = {
    .name = "mp2",
    .type = CODEC_TYPE_AUDIO,
    .id = CODEC_ID_MP2,
    .priv_size = sizeof(Mp2EncoderState),
    .init = mp2_encode_init,
    .encode = mp2_encode_frame,
    .close = mp2_encode_close,
};
