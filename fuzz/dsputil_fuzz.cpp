// Differential fuzzing of the video DSP table: every processor-specific
// entry must give the portable entry's result on any input, and no entry may
// read or write outside its block (the sanitizers watch).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/dsputil.h"
#include "util/cpu.h"

namespace {

// The portable table and the three levels of faster entries: SSE2 alone, everything up
// to SSE4.2, and everything the processor has.
struct Tables {
    DspTable c, sse2, sse4, best;
    Tables()
    {
        tq_set_cpu_mask(0);
        dsputil_init(&c, nullptr);
        tq_set_cpu_mask(CPU_FLAG_SSE2);
        dsputil_init(&sse2, nullptr);
        tq_set_cpu_mask(CPU_FLAG_SSE2 | CPU_FLAG_SSE3 | CPU_FLAG_SSSE3 | CPU_FLAG_SSE4_1 |
                        CPU_FLAG_SSE4_2);
        dsputil_init(&sse4, nullptr);
        tq_set_cpu_mask(CPU_FLAG_ALL);
        dsputil_init(&best, nullptr);
    }
};

// Calls abort directly, so a mismatch stops the run even when NDEBUG is defined.
void check(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Tables t;
    // Layout: 2 control bytes, 128 bytes of coefficients, then pixels.
    constexpr size_t HEAD = 2 + 128;
    constexpr int STRIDE = 24;
    constexpr size_t PLANE = STRIDE * 18;
    if (size < HEAD)
        return 0;
    const int op = data[0];
    // The last byte picks the level of the faster table.
    const int pick = data[size - 1];
    const DspTable& f = (pick & 1) ? t.best : (pick & 2) ? t.sse4 : t.sse2;
    alignas(16) int16_t coefs[64];
    std::memcpy(coefs, data + 2, sizeof(coefs));
    uint8_t src[PLANE], base[PLANE];
    for (size_t i = 0; i < PLANE; i++) {
        src[i] = HEAD + i < size ? data[HEAD + i] : uint8_t(i * 37);
        base[i] = HEAD + PLANE + i < size ? data[HEAD + PLANE + i] : uint8_t(i * 91);
    }

    alignas(16) int16_t b1[64], b2[64];
    uint8_t d1[PLANE], d2[PLANE];
    std::memcpy(b1, coefs, sizeof(b1));
    std::memcpy(b2, coefs, sizeof(b2));
    t.c.idct(b1);
    f.idct(b2);
    check(std::memcmp(b1, b2, sizeof(b1)) == 0);
    for (int k = 0; k < 2; k++) {
        std::memcpy(b1, coefs, sizeof(b1));
        std::memcpy(b2, coefs, sizeof(b2));
        std::memcpy(d1, base, PLANE);
        std::memcpy(d2, base, PLANE);
        (k ? t.c.idct_add : t.c.idct_put)(d1 + 3, STRIDE, b1);
        (k ? f.idct_add : f.idct_put)(d2 + 3, STRIDE, b2);
        check(std::memcmp(d1, d2, PLANE) == 0);
    }
    std::memcpy(d1, base, PLANE);
    std::memcpy(d2, base, PLANE);
    t.c.add_pixels_clamped(coefs, d1 + 5, STRIDE);
    f.add_pixels_clamped(coefs, d2 + 5, STRIDE);
    t.c.put_pixels_clamped(coefs, d1 + 8 * STRIDE, STRIDE);
    f.put_pixels_clamped(coefs, d2 + 8 * STRIDE, STRIDE);
    check(std::memcmp(d1, d2, PLANE) == 0);

    // The short cuts for a DC alone and a DC with the mismatch bit.
    const int dc = coefs[0] % 4096, c63 = (op & 0x80) ? 1 : -1;
    std::memcpy(d1, base, PLANE);
    std::memcpy(d2, base, PLANE);
    t.c.idct_dc_add(d1 + 1, STRIDE, dc);
    f.idct_dc_add(d2 + 1, STRIDE, dc);
    t.c.idct_dc63_put(d1 + 9 * STRIDE, STRIDE, dc, c63);
    f.idct_dc63_put(d2 + 9 * STRIDE, STRIDE, dc, c63);
    t.c.idct_dc63_add(d1 + 9 * STRIDE + 10, STRIDE, dc, c63);
    f.idct_dc63_add(d2 + 9 * STRIDE + 10, STRIDE, dc, c63);
    check(std::memcmp(d1, d2, PLANE) == 0);

    // One motion compensation op and SAD chosen by the control bytes; the
    // source leaves room for the half-sample neighbours.
    const int size_idx = (op >> 2) & 1, sel = op & 3, kind = (op >> 3) & 3;
    const int w = size_idx ? 8 : 16;
    const int h = 1 + (data[1] % w);
    const int off = (op >> 5) & 7;
    const OpPixelsFunc* cc[4] = {t.c.put_pixels_tab[size_idx], t.c.avg_pixels_tab[size_idx],
                                 t.c.put_no_rnd_pixels_tab[size_idx],
                                 t.c.avg_no_rnd_pixels_tab[size_idx]};
    const OpPixelsFunc* ss[4] = {f.put_pixels_tab[size_idx], f.avg_pixels_tab[size_idx],
                                 f.put_no_rnd_pixels_tab[size_idx],
                                 f.avg_no_rnd_pixels_tab[size_idx]};
    std::memcpy(d1, base, PLANE);
    std::memcpy(d2, base, PLANE);
    cc[kind][sel](d1 + off, src + off, STRIDE, h);
    ss[kind][sel](d2 + off, src + off, STRIDE, h);
    check(std::memcmp(d1, d2, PLANE) == 0);
    check(t.c.pix_abs[size_idx][sel](nullptr, base + off, src, STRIDE, h) ==
          f.pix_abs[size_idx][sel](nullptr, base + off, src, STRIDE, h));
    check(t.c.sad[size_idx](nullptr, base, src + off, STRIDE, h) ==
          f.sad[size_idx](nullptr, base, src + off, STRIDE, h));

    // The encoder's entries: the forward DCT of any 16-bit block, the block fetches, the
    // variance sums and every comparison it replaces, at a height of up to 16 lines.
    std::memcpy(b1, coefs, sizeof(b1));
    std::memcpy(b2, coefs, sizeof(b2));
    t.c.fdct(b1);
    f.fdct(b2);
    check(std::memcmp(b1, b2, sizeof(b1)) == 0);
    t.c.get_pixels(b1, src + off, STRIDE);
    f.get_pixels(b2, src + off, STRIDE);
    check(std::memcmp(b1, b2, sizeof(b1)) == 0);
    t.c.diff_pixels(b1, src + off, base + 1, STRIDE);
    f.diff_pixels(b2, src + off, base + 1, STRIDE);
    check(std::memcmp(b1, b2, sizeof(b1)) == 0);
    check(t.c.pix_sum(src + off, STRIDE) == f.pix_sum(src + off, STRIDE));
    check(t.c.pix_norm1(base + off, STRIDE) == f.pix_norm1(base + off, STRIDE));
    const int ch = data[1] % 17;
    const MeCmpFunc* cmp_c[] = {t.c.sse, t.c.hadamard8_diff, t.c.dct_sad, t.c.dct_max,
                                t.c.vsad, t.c.vsse};
    const MeCmpFunc* cmp_f[] = {f.sse, f.hadamard8_diff, f.dct_sad, f.dct_max, f.vsad, f.vsse};
    for (int k = 0; k < 6; k++) {
        check(cmp_c[k][size_idx](nullptr, base + off, src, STRIDE, ch) ==
              cmp_f[k][size_idx](nullptr, base + off, src, STRIDE, ch));
        if (k >= 4)  // the vertical measures of one block alone
            check(cmp_c[k][size_idx](nullptr, src + off, nullptr, STRIDE, ch) ==
                  cmp_f[k][size_idx](nullptr, src + off, nullptr, STRIDE, ch));
    }

    // The noise-shaping basis operations: residual = the coefficients, weights and
    // pattern from the planes, a scale of up to 24 bits (beyond 16 too).
    alignas(16) int16_t weight[64], basis[64];
    for (int i = 0; i < 64; i++) {
        weight[i] = int16_t(src[2 * i] << 8 | src[2 * i + 1]);
        basis[i] = int16_t(base[2 * i] << 8 | base[2 * i + 1]);
    }
    const int scale = int(int32_t(uint32_t(data[1]) << 24 | uint32_t(base[200]) << 16 |
                                  uint32_t(base[201]) << 8 | base[202]) >> (op & 15));
    check(t.c.try_8x8basis(coefs, weight, basis, scale) ==
          f.try_8x8basis(coefs, weight, basis, scale));
    std::memcpy(b1, coefs, sizeof(b1));
    std::memcpy(b2, coefs, sizeof(b2));
    t.c.add_8x8basis(b1, basis, scale);
    f.add_8x8basis(b2, basis, scale);
    check(std::memcmp(b1, b2, sizeof(b1)) == 0);
    return 0;
}
