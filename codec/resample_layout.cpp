// The channel adaptation around the resampler engines: mixing down before filtering and
// laying out the filtered channels after it.
#include <cstdint>
#include <cstring>

#include "codec/resample.h"
#include "codec/resample_layout.h"

namespace {

bool is_surround(int channels) { return channels == 5 || channels == 6; }

// ITU-R BS.775 mix-down weights in 16 fraction bits, scaled by 1 / (1 + 2 x 0.7071) so that
// the three weights of a side add up to one: a front channel 0.4142, centre and surround
// 0.2929 each. Mono takes half of each side's mix.
constexpr int64_t MIX_FRONT = 27146;     // 65536 x (sqrt 2 - 1)
constexpr int64_t MIX_CENTRE = 19195;    // 65536 x (1 - 1 / sqrt 2)
constexpr int64_t MIX_SURROUND = 19195;

int16_t mix_round(int64_t v) {
    v = (v + 32768) >> 16;
    return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

// Front left, front right, centre, [LFE,] surround left, surround right: to stereo, or to
// mono when right is null. The LFE channel is left out.
void mix_down(const int16_t* in, int channels, int n, int16_t* left, int16_t* right) {
    const int ls = channels == 6 ? 4 : 3;
    for (int k = 0; k < n; k++, in += channels) {
        const int64_t c = MIX_CENTRE * in[2];
        const int64_t l = MIX_FRONT * in[0] + c + MIX_SURROUND * in[ls];
        const int64_t r = MIX_FRONT * in[1] + c + MIX_SURROUND * in[ls + 1];
        if (right) {
            left[k] = mix_round(l);
            right[k] = mix_round(r);
        } else {
            left[k] = mix_round((l + r) / 2);
        }
    }
}

}  // namespace

void tq_resample_interleave(const AudioResampler* s, int16_t* output, const int16_t* left,
                            const int16_t* right, int n_out) {
    const int oc = s->out_channels;
    if (oc == 2) {
        for (int k = 0; k < n_out; k++) {
            output[2 * k] = left[k];
            output[2 * k + 1] = right[k];
        }
    } else if (oc == 6) {
        for (int k = 0; k < n_out; k++) {
            int16_t* o = output + 6 * k;
            o[0] = left[k];
            o[1] = static_cast<int16_t>(left[k] / 2 + right[k] / 2);
            o[2] = right[k];
            o[3] = o[4] = o[5] = 0;
        }
    } else {
        // No layout is defined for these counts: front pair first, the rest silent.
        for (int k = 0; k < n_out; k++) {
            int16_t* o = output + int64_t{oc} * k;
            o[0] = left[k];
            o[1] = right[k];
            for (int c = 2; c < oc; c++)
                o[c] = 0;
        }
    }
}

void tq_resample_split(const AudioResampler* s, const int16_t* input, int nb_samples,
                       int16_t* plane0, int16_t* plane1) {
    if (is_surround(s->in_channels)) {
        mix_down(input, s->in_channels, nb_samples, plane0, s->work_channels == 2 ? plane1
                                                                                 : nullptr);
    } else if (s->in_channels == 2 && s->out_channels == 1) {
        for (int k = 0; k < nb_samples; k++)
            plane0[k] = static_cast<int16_t>((input[2 * k] + input[2 * k + 1]) >> 1);
    } else if (s->in_channels == 1) {
        std::memcpy(plane0, input, static_cast<size_t>(nb_samples) * 2);
    } else {
        for (int k = 0; k < nb_samples; k++) {
            plane0[k] = input[2 * k];
            plane1[k] = input[2 * k + 1];
        }
    }
}
