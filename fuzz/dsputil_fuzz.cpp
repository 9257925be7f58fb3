// Differential fuzzing of the video DSP table: every processor-specific
// entry must give the portable entry's result on any input, and no entry may
// read or write outside its block (the sanitizers watch).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/dsputil.h"

namespace {

// Both tables come from the same dsputil_init, so the switch must be set before each call: off for
// c, on for s.
struct Tables {
    DspTable c, s;
    Tables()
    {
        tq_dsputil_set_simd(false);
        dsputil_init(&c, nullptr);
        tq_dsputil_set_simd(true);
        dsputil_init(&s, nullptr);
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
    // The widest access starts at column 7 and spans 16 pixels plus one half-sample neighbour,
    // exactly 24 columns; the tallest needs 16 + 1 rows of the 18.
    constexpr int STRIDE = 24;
    constexpr size_t PLANE = STRIDE * 18;
    if (size < HEAD)
        return 0;
    const int op = data[0];
    alignas(16) int16_t coefs[64];
    std::memcpy(coefs, data + 2, sizeof(coefs));
    uint8_t src[PLANE], base[PLANE];
    for (size_t i = 0; i < PLANE; i++) {
        // Inputs too short to fill the planes are completed with a fixed pattern, so 130 bytes are
        // enough to run every check, and repeatably.
        src[i] = HEAD + i < size ? data[HEAD + i] : uint8_t(i * 37);
        base[i] = HEAD + PLANE + i < size ? data[HEAD + PLANE + i] : uint8_t(i * 91);
    }

    alignas(16) int16_t b1[64], b2[64];
    uint8_t d1[PLANE], d2[PLANE];
    std::memcpy(b1, coefs, sizeof(b1));
    std::memcpy(b2, coefs, sizeof(b2));
    t.c.idct(b1);
    t.s.idct(b2);
    check(std::memcmp(b1, b2, sizeof(b1)) == 0);
    for (int k = 0; k < 2; k++) {
        // The in-place transform above replaced the coefficients, so each round starts from fresh
        // copies.
        std::memcpy(b1, coefs, sizeof(b1));
        std::memcpy(b2, coefs, sizeof(b2));
        std::memcpy(d1, base, PLANE);
        std::memcpy(d2, base, PLANE);
        (k ? t.c.idct_add : t.c.idct_put)(d1 + 3, STRIDE, b1);
        (k ? t.s.idct_add : t.s.idct_put)(d2 + 3, STRIDE, b2);
        // Comparing the whole plane also catches a differing write outside the 8x8 block.
        check(std::memcmp(d1, d2, PLANE) == 0);
    }
    std::memcpy(d1, base, PLANE);
    std::memcpy(d2, base, PLANE);
    t.c.add_pixels_clamped(coefs, d1 + 5, STRIDE);
    t.s.add_pixels_clamped(coefs, d2 + 5, STRIDE);
    // This block fills rows 8 to 15, clear of the one added in rows 0 to 7, so a single comparison
    // covers both.
    t.c.put_pixels_clamped(coefs, d1 + 8 * STRIDE, STRIDE);
    t.s.put_pixels_clamped(coefs, d2 + 8 * STRIDE, STRIDE);
    check(std::memcmp(d1, d2, PLANE) == 0);

    // One motion compensation op and SAD chosen by the control bytes; the
    // source leaves room for the half-sample neighbours.
    const int size_idx = (op >> 2) & 1, sel = op & 3, kind = (op >> 3) & 3;
    const int w = size_idx ? 8 : 16;
    // Height runs from 1 to the block width: data[1] = 20 with w = 16 gives 5. For op = 0x2D,
    // size_idx, sel, kind and off are all 1, choosing an 8-wide avg at column 1.
    const int h = 1 + (data[1] % w);
    const int off = (op >> 5) & 7;
    const OpPixelsFunc* cc[4] = {t.c.put_pixels_tab[size_idx], t.c.avg_pixels_tab[size_idx],
                                 t.c.put_no_rnd_pixels_tab[size_idx],
                                 t.c.avg_no_rnd_pixels_tab[size_idx]};
    const OpPixelsFunc* ss[4] = {t.s.put_pixels_tab[size_idx], t.s.avg_pixels_tab[size_idx],
                                 t.s.put_no_rnd_pixels_tab[size_idx],
                                 t.s.avg_no_rnd_pixels_tab[size_idx]};
    std::memcpy(d1, base, PLANE);
    std::memcpy(d2, base, PLANE);
    cc[kind][sel](d1 + off, src + off, STRIDE, h);
    ss[kind][sel](d2 + off, src + off, STRIDE, h);
    check(std::memcmp(d1, d2, PLANE) == 0);
    // The offset moves the first block here and the second one in the sad check below, so each
    // argument gets tried at unaligned addresses.
    check(t.c.pix_abs[size_idx][sel](nullptr, base + off, src, STRIDE, h) ==
          t.s.pix_abs[size_idx][sel](nullptr, base + off, src, STRIDE, h));
    check(t.c.sad[size_idx](nullptr, base, src + off, STRIDE, h) ==
          t.s.sad[size_idx](nullptr, base, src + off, STRIDE, h));
    return 0;
}
