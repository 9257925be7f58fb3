// Encoder-only tables of MPEG audio layer II, and the ones derived at start-up
// from the standard tables.
#include "codec/mpegaudio_enc_tables.h"

#include <cmath>


const int16_t tq_mpa_enc_fixed_smr[32] = {
    300,  170,  160,  100,  30,   120,  80,   25,   50,   50,    60,    60,    50,    60,    100,   60,
    -40,  -100, -210, -300, -420, -550, -680, -750, -750, -750,  -750,  -750,  -910,  -1070, -1100, -1080,
};

// ISO/IEC 11172-3 Annex C, layer II, rounded to tenths of a dB.
const int16_t tq_mpa_enc_quant_snr[TQ_MPA_QUANT_CLASSES] = {
    70, 110, 160, 208, 253, 316, 378, 439, 499, 559, 620, 680, 740, 800, 861, 920, 980,
};

const uint8_t tq_mpa_enc_nb_scale_factors[4] = {3, 2, 1, 2};

namespace {

MpaEncTables build_tables() {
    MpaEncTables t{};
    // The window is D with 14 fractional bits, extended by the symmetry of D.
    for (int i = 0; i <= 256; i++)
        t.window[i] = int16_t((tq_mpa_enwindow[i] + 2) >> 2);
    for (int i = 1; i <= 256; i++) {
        const int v = t.window[i];
        t.window[512 - i] = int16_t(i % 64 ? -v : v);
    }
    for (int b = 0; b < 8; b++)
        for (int p = 0; p < 4; p++)
            for (int k = 0; k < 8; k++) {
                int16_t* pair = &t.window_pairs[(b * 4 + p) * 16 + 2 * k];
                pair[0] = t.window[8 * b + k + 128 * p];
                pair[1] = t.window[8 * b + k + 128 * p + 64];
            }

    for (int i = 0; i < 64; i++) {
        const double v = std::floor(std::pow(2.0, (3 - i) / 3.0) * double(1 << 20));
        t.sf_value[i] = v < 1 ? 1 : int32_t(v);
        t.sf_shift[i] = int8_t(6 - i / 3);
        t.sf_mult[i] = uint16_t(std::floor(std::pow(2.0, (i % 3) / 3.0) * 32768.0));
    }
    for (int d = -63; d <= 63; d++)
        t.scale_diff_class[d + 63] = d <= -3 ? 0 : d < 0 ? 1 : d == 0 ? 2 : d < 3 ? 3 : 4;
    for (int c = 0; c < TQ_MPA_QUANT_CLASSES; c++) {
        const int bits = tq_mpa_quant_bits[c];
        t.class_bits[c] = int16_t(12 * (bits < 0 ? -bits : 3 * bits));
    }
    return t;
}

}  // namespace

const MpaEncTables& tq_mpa_enc_tables() {
    static const MpaEncTables tables = build_tables();
    return tables;
}
