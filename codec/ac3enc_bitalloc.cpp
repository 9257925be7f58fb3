// The parametric bit allocation of A/52: power spectral density, excitation and masking
// curve, allocation pointers. A decoder runs the same steps on the transmitted exponents,
// so every detail here must match it bit for bit.
#include <algorithm>

#include "codec/ac3enc.h"

namespace {

// Turns a channel's exponents into allocation pointers in three steps. The first maps each
// exponent to a density and adds the densities of a band on a log scale through a table; the
// second spreads the band levels upwards into a masking curve; the third measures each bin against
// the curve of its band. The curve does not depend on snr_offset, so trying another offset repeats
// only the third step. Results pass between the steps in arrays the caller supplies.
inline int logadd(int a, int b) {
    const int c = a - b;
    const int address = std::min(std::abs(c) >> 1, 255);
    return (c >= 0 ? a : b) + tq_ac3_latab[address];
}

// Updates the low-frequency compensation from the levels of a band and its successor. Below band
// 20, a rise of exactly 256 (two exponent steps where a band holds one bin) sets it to a fixed
// value, a fall takes off 64 but stops at 0, and other changes leave it alone. From band 20 on it
// just drains by 128 per call.
inline int calc_lowcomp(int a, int b0, int b1, int bin) {
    if (bin < 7) {
        if (b0 + 256 == b1)
            a = 384;
        else if (b0 > b1)
            a = std::max(0, a - 64);
    } else if (bin < 20) {
        if (b0 + 256 == b1)
            a = 320;
        else if (b0 > b1)
            a = std::max(0, a - 64);
    } else {
        a = std::max(0, a - 128);
    }
    return a;
}

// Bits per mantissa for the ungrouped pointers (3 and 5 ... 15).
constexpr int MANT_BITS[16] = {0, 0, 0, 3, 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};

}    // namespace

void tq_ac3_bit_alloc_calc_psd(const uint8_t* exp, int start, int end, int16_t* psd,
                               int16_t* bndpsd) {
    // Exponent 0 gives 3072 and each step takes off 128, so exponent 24 gives 0.
    for (int bin = start; bin < end; bin++)
        psd[bin] = int16_t(3072 - (exp[bin] << 7));

    int j = start;
    int k = tq_ac3_masktab[start];
    int lastbin;
    // The body runs before the test, so end must be greater than start. The cap at end keeps a
    // partly used last band from summing bins outside the range.
    do {
        lastbin = std::min(int(tq_ac3_bndtab[k]) + tq_ac3_bndsz[k], end);
        int v = psd[j++];
        for (; j < lastbin; j++)
            v = logadd(v, psd[j]);
        bndpsd[k++] = int16_t(v);
    } while (end > lastbin);
}

void tq_ac3_bit_alloc_calc_mask(const Ac3BitAllocParams* p, const int16_t* bndpsd, int start,
                                int end, int fgain, int is_lfe, int16_t* mask) {
    int excite[AC3_BANDS];
    const int bndstrt = tq_ac3_masktab[start];
    const int bndend = tq_ac3_masktab[end - 1] + 1;
    // The LFE channel has seven bands, and the compensation never looks past the last.
    const bool lfe_end = is_lfe || bndend == 7;

    int begin;
    int fastleak = 0, slowleak = 0;
    if (bndstrt == 0) {
        int lowcomp = calc_lowcomp(0, bndpsd[0], bndpsd[1], 0);
        excite[0] = bndpsd[0] - fgain - lowcomp;
        lowcomp = calc_lowcomp(lowcomp, bndpsd[1], bndpsd[2], 1);
        excite[1] = bndpsd[1] - fgain - lowcomp;
        begin = 7;
        // Here bin counts bands. While levels fall, both leaks restart from the current band
        // instead of decaying. The first band not louder than its successor ends this: if that is
        // band 3, begin becomes 4.
        for (int bin = 2; bin < 7; bin++) {
            if (!lfe_end || bin != 6)
                lowcomp = calc_lowcomp(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
            fastleak = bndpsd[bin] - fgain;
            slowleak = bndpsd[bin] - p->sgain;
            excite[bin] = fastleak - lowcomp;
            if ((!lfe_end || bin != 6) && bndpsd[bin] <= bndpsd[bin + 1]) {
                begin = bin + 1;
                break;
            }
        }
        const int stop = std::min(bndend, 22);
        for (int bin = begin; bin < stop; bin++) {
            if (!lfe_end || bin != 6)
                lowcomp = calc_lowcomp(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
            // A leak drops by its decay unless the band's own level less the gain is higher, so a
            // loud band also masks those above it. From 2000 with a decay of 100, a band offering
            // 1500 leaves 1900.
            fastleak = std::max(fastleak - p->fdecay, bndpsd[bin] - fgain);
            slowleak = std::max(slowleak - p->sdecay, bndpsd[bin] - p->sgain);
            excite[bin] = std::max(fastleak - lowcomp, slowleak);
        }
        begin = 22;
    } else {
        // Coupling-channel start (unused by this encoder, kept for completeness).
        begin = bndstrt;
        fastleak = 0;
        slowleak = 0;
    }
    for (int bin = begin; bin < bndend; bin++) {
        fastleak = std::max(fastleak - p->fdecay, bndpsd[bin] - fgain);
        slowleak = std::max(slowleak - p->sdecay, bndpsd[bin] - p->sgain);
        excite[bin] = std::max(fastleak, slowleak);
    }

    for (int bin = bndstrt; bin < bndend; bin++) {
        int e = excite[bin];
        // A band 400 below the knee has its threshold raised by 100.
        if (bndpsd[bin] < p->dbknee)
            e += (p->dbknee - bndpsd[bin]) >> 2;
        // At a reduced sample rate a band lies lower in frequency: its threshold is that
        // of the band with the halved (quartered) index.
        const int hth = tq_ac3_hth[bin >> p->halfratecod][p->fscod];
        mask[bin] = int16_t(std::max(e, hth));
    }
}

void tq_ac3_bit_alloc_calc_bap(const int16_t* mask, const int16_t* psd, int start, int end,
                               int snr_offset, int floor, uint8_t* bap) {
    int i = start;
    int j = tq_ac3_masktab[start];
    int lastbin;
    do {
        lastbin = std::min(int(tq_ac3_bndtab[j]) + tq_ac3_bndsz[j], end);
        int m = mask[j] - snr_offset - floor;
        if (m < 0)
            m = 0;
        // Clearing the low five bits puts the curve on steps of 32, matching the shift below. With
        // floor 0, a mask of 1000 and an offset of 100 give 900, then 896; a psd of 1216 is 320
        // above that, address 10.
        m = (m & 0x1fe0) + floor;
        for (; i < lastbin; i++) {
            const int address = std::clamp((psd[i] - m) >> 5, 0, 63);
            bap[i] = tq_ac3_baptab[address];
        }
        j++;
    } while (end > lastbin);
}

void ac3_parametric_bit_allocation(const Ac3BitAllocParams* p, uint8_t* bap, const uint8_t* exp,
                                   int start, int end, int snr_offset, int fgain, int is_lfe) {
    int16_t psd[AC3_BLOCK_SIZE];
    int16_t bndpsd[AC3_BANDS];
    int16_t mask[AC3_BANDS];
    tq_ac3_bit_alloc_calc_psd(exp, start, end, psd, bndpsd);
    tq_ac3_bit_alloc_calc_mask(p, bndpsd, start, end, fgain, is_lfe, mask);
    tq_ac3_bit_alloc_calc_bap(mask, psd, start, end, snr_offset, p->floor, bap);
}

int tq_ac3_mantissa_bits(const int* hist) {
    // Pointers 1, 2 and 4 pack three, three and two mantissas per group, and a partial group costs
    // a full one: four mantissas of pointer 1 take two groups, 10 bits. MANT_BITS is 0 for pointer
    // 4, so the loop does not count it twice.
    int bits = (hist[1] + 2) / 3 * 5 + (hist[2] + 2) / 3 * 7 + (hist[4] + 1) / 2 * 7;
    for (int b = 3; b < 16; b++)
        bits += hist[b] * MANT_BITS[b];
    return bits;
}
