// The MPEG video quantiser on fuzzer-chosen blocks and settings: every path
// (plain, trellis, noise reduction, noise shaping, elimination) over any
// qscale, matrices, biases, DC precision and level range. Levels must stay
// codable, the last index must be right, the overflow flag exact, and nothing
// may overflow or read out of bounds (the sanitizers watch).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/dsputil.h"
#include "codec/mpegvideo_quant.h"
#include "util/cpu.h"
#include "util/log.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

void quiet(void*, int, const char*, va_list) {}

// Leaves the block as it is: the quantisers then see fuzzer-chosen coefficients.
void no_transform(int16_t*) noexcept {}

struct Reader {
    const uint8_t* p;
    size_t left;
    uint8_t byte() {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
};

// Levels at scan indices from the first AC one: within the range, and the last
// index on the last non-zero one.
void check_block(const MpegQuantiser& q, const int16_t* block, int intra, int last, bool ranged) {
    const uint8_t* scan = (intra ? q.intra_scan : q.inter_scan).permutated;
    int want = intra ? 0 : -1;
    for (int i = intra; i < 64; i++) {
        const int l = block[scan[i]];
        if (ranged)
            check(l >= q.min_level && l <= q.max_level);
        if (l)
            want = i;
    }
    check(last == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t HEAD = 14;
    if (size < HEAD)
        return 0;
    av_log_set_callback(quiet);
    Reader in{data, size};
    const int flags = in.byte();
    const int mpeg2 = flags & 1, intra = (flags >> 1) & 1;
    static constexpr int dct_algos[3] = {0, 1, 6};
    const int kind = in.byte();

    DspTable dsp;
    dsputil_init(&dsp, nullptr);
    const int dct_algo = dct_algos[kind % 3];
    // The accurate DCT stays the table's own (the processor's, when it has one).
    if (dct_algo)
        dsp.fdct = dct_algo == 1 ? tq_fdct_ifast : tq_faan_fdct;
    const bool raw = (flags & 0x80) != 0;
    if (raw)
        dsp.fdct = no_transform;
    dsp.idct_permutation_type = 1 + (kind / 3) % 5;
    tq_idct_permutation(dsp.idct_permutation, dsp.idct_permutation_type);

    MpegQuantSettings set{};
    set.mpeg2 = mpeg2;
    set.dct_algo = dct_algo;
    set.trellis = (flags >> 2) & 1;
    set.alternate_scan = (flags >> 3) & 1;
    set.intra_vlc_format = (flags >> 4) & 1;
    set.qmin = 1 + in.byte() % 31;
    const int qscale = set.qmin + in.byte() % (32 - set.qmin);
    const int dc_byte = in.byte();
    set.intra_dc_precision = mpeg2 ? dc_byte % 4 : 0;
    const int ib = int8_t(in.byte()), pb = int8_t(in.byte());
    set.ibias = ib == -128 ? QUANT_BIAS_DEFAULT : ib * 8;  // beyond a step too
    set.pbias = pb == -128 ? QUANT_BIAS_DEFAULT : pb * 8;
    set.nr = in.byte();
    set.qns = in.byte() % 4;
    const int elim = int8_t(in.byte());
    const int lambda2 = (in.byte() << 8 | in.byte()) * 4;
    const int n = in.byte() % 6;

    uint8_t samples[64];
    for (int i = 0; i < 64; i++)
        samples[i] = in.byte();
    uint16_t matrices[2][64];
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < 64; i++)
            matrices[k][i] = in.byte();
    const bool bad_matrix = std::any_of(&matrices[0][0], &matrices[0][0] + 128,
                                        [](uint16_t v) { return v == 0; });
    if (flags & 0x20)
        set.intra_matrix = matrices[0];
    if (flags & 0x40)
        set.inter_matrix = matrices[1];

    MpegQuantiser q;
    const int ret = tq_quant_init(&q, &set, &dsp);
    if ((flags & 0x60) && bad_matrix && ret < 0)
        return 0;  // a matrix entry of 0 is refused
    check(ret == 0);
    MpegQuantThread t;
    tq_quant_thread_init(&t, &q);
    t.lambda2 = lambda2;

    // The block as the encoder hands it over: samples, or differences -255..255.
    alignas(16) int16_t orig[64], block[64];
    for (int i = 0; i < 64; i++) {
        orig[i] = intra ? samples[i] : int16_t(2 * samples[i] - 255);
        if (raw)
            orig[i] = int16_t(samples[i] << 8 | samples[(7 * i + 3) & 63]);
    }

    // A first pass gives noise reduction sums and offsets to work with.
    if (set.nr) {
        std::memcpy(block, orig, sizeof(block));
        int overflow;
        q.quantise(&t, block, n, qscale, intra, &overflow);
        tq_quant_merge_thread(&q, &t);
        tq_quant_update_noise_offsets(&q);
    }

    // The processor's plain quantisers against the portable one: levels, last index,
    // overflow flag and noise-reduction sums.
#if defined(__i386__) || defined(__x86_64__)
    {
        alignas(16) int16_t want[64];
        std::memcpy(want, orig, sizeof(want));
        MpegQuantThread tw = t;
        int want_overflow = -1;
        const int want_last = dct_quantize_c(&tw, want, n, qscale, intra, &want_overflow);
        for (unsigned mask : {CPU_FLAG_SSE2, CPU_FLAG_ALL}) {
            const MpegQuantiseFn f = tq_quant_plain_x86(tq_cpu_flags() & mask);
            if (!f)
                continue;
            alignas(16) int16_t got[64];
            std::memcpy(got, orig, sizeof(got));
            MpegQuantThread tg = t;
            int got_overflow = -1;
            check(f(&tg, got, n, qscale, intra, &got_overflow) == want_last);
            check(got_overflow == want_overflow);
            check(std::memcmp(got, want, sizeof(got)) == 0);
            check(std::memcmp(tg.nr_error_sum, tw.nr_error_sum, sizeof(tw.nr_error_sum)) == 0);
        }
    }
#endif
    // Raw coefficients are no block the encoder could hand over: the comparison is all.
    if (raw) {
        av_log_set_callback(av_log_default_callback);
        return 0;
    }

    std::memcpy(block, orig, sizeof(block));
    int overflow = -1;
    int last = q.quantise(&t, block, n, qscale, intra, &overflow);
    check(overflow == 0 || overflow == 1);
    if (intra)
        check(block[0] >= 0 && block[0] <= 2047);
    check_block(q, block, intra, last, set.trellis);
    if (!set.trellis) {
        // The flag is exact; then the levels are clipped as the encoder does.
        const uint8_t* scan = (intra ? q.intra_scan : q.inter_scan).permutated;
        int largest = 0;
        for (int i = intra; i < 64; i++)
            largest = std::max(largest, std::abs(int(block[scan[i]])));
        check(overflow == (largest > q.max_level));
        for (int i = intra; i < 64; i++) {
            int16_t& l = block[scan[i]];
            l = int16_t(std::clamp<int>(l, q.min_level, q.max_level));
        }
    } else {
        check(overflow == 0);
    }

    if (set.qns) {
        int16_t weight[64];
        tq_qns_visual_weights(weight, samples, 8);
        last = tq_dct_quantize_refine(&t, block, weight, orig, n, qscale, intra, last);
        check_block(q, block, intra, last, true);
    }
    if (!intra && elim) {
        last = tq_dct_single_coeff_elimination(&q, block, last, elim);
        check_block(q, block, intra, last, true);
    }
    av_log_set_callback(av_log_default_callback);
    return 0;
}
