// The front end's resampling wrapper: channel adaptation around one polyphase resampler.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "codec/resample.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

int16_t* alloc_samples(int64_t count) {
    return static_cast<int16_t*>(tq_malloc_array(static_cast<size_t>(count), sizeof(int16_t)));
}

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

// Interleaves the filtered channels into the caller's layout.
void interleave(const AudioResampler* s, int16_t* output, const int16_t* left,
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

// One call's work: the input joins the kept tail, every filtered channel is resampled into
// at most max_out samples, and what was not consumed becomes the new tail.
int resample_block(AudioResampler* s, int16_t* output, const int16_t* input, int nb_samples,
                   int64_t max_out) {
    const int64_t total = int64_t{s->work_samples} + nb_samples;
    if (total > INT32_MAX || max_out > INT32_MAX)
        return ERR_INVALID_DATA;
    const int wc = s->work_channels;
    const bool direct = s->out_channels == 1;

    // Everything is allocated before the stream moves, so a failure leaves it untouched.
    AvPtr<int16_t> bufin[2], bufout[2];
    for (int i = 0; i < wc; i++) {
        bufin[i].reset(alloc_samples(total));
        if (!bufin[i])
            return ERR_NO_MEMORY;
        if (!direct) {
            bufout[i].reset(alloc_samples(max_out));
            if (!bufout[i])
                return ERR_NO_MEMORY;
        }
        if (s->work_samples)
            std::memcpy(bufin[i].get(), s->temp[i], static_cast<size_t>(s->work_samples) * 2);
    }

    int16_t* in0 = bufin[0].get() + s->work_samples;
    if (is_surround(s->in_channels)) {
        mix_down(input, s->in_channels, nb_samples, in0,
                 wc == 2 ? bufin[1].get() + s->work_samples : nullptr);
    } else if (s->in_channels == 2 && s->out_channels == 1) {
        for (int k = 0; k < nb_samples; k++)
            in0[k] = static_cast<int16_t>((input[2 * k] + input[2 * k + 1]) >> 1);
    } else if (s->in_channels == 1) {
        std::memcpy(in0, input, static_cast<size_t>(nb_samples) * 2);
    } else {
        int16_t* in1 = bufin[1].get() + s->work_samples;
        for (int k = 0; k < nb_samples; k++) {
            in0[k] = input[2 * k];
            in1[k] = input[2 * k + 1];
        }
    }

    int n_out = 0;
    int32_t kept = 0;
    for (int i = 0; i < wc; i++) {
        int consumed = 0;
        int16_t* target = direct ? output : bufout[i].get();
        n_out = av_resample(s->resample_context, target, bufin[i].get(), &consumed,
                            static_cast<int>(total), static_cast<int>(max_out), i == wc - 1);
        if (n_out < 0)
            return n_out;
        // The working buffer becomes the new tail: its unconsumed part moves to the front.
        kept = static_cast<int32_t>(total - consumed);
        std::memmove(bufin[i].get(), bufin[i].get() + consumed, static_cast<size_t>(kept) * 2);
        av_free(s->temp[i]);
        s->temp[i] = bufin[i].release();
    }
    s->work_samples = kept;

    if (!direct)
        interleave(s, output, bufout[0].get(), wc == 2 ? bufout[1].get() : bufout[0].get(),
                   n_out);
    return n_out;
}

// Output samples still due from the kept tail: those whose period, centred on the filter's
// centre, ends within the tail's real samples.
int64_t samples_due(const AudioResampler* s) {
    const PolyphaseResampler* c = s->resample_context;
    const int64_t phases = int64_t{c->phase_limit} + 1;
    const int64_t in_step = c->in_step;
    // Positions in units of 1 / (phases x in_step) input samples.
    int64_t centre = (int64_t{c->index} + phases * ((c->taps_per_phase - 1) / 2)) * in_step +
                     c->frac;
    const int64_t end = int64_t{s->work_samples} * phases * in_step;
    const int64_t step = c->out_step;
    if (step <= 0)
        return 0;
    int64_t due = 0;
    while (2 * centre + step <= 2 * end) {
        centre += step;
        due++;
    }
    return due;
}

}  // namespace

AudioResampler* audio_resample_init(int output_channels, int input_channels, int output_rate,
                                    int input_rate) {
    const bool surround = is_surround(input_channels) && output_channels <= 2;
    if (input_channels > 2 && !surround) {
        av_log(nullptr, AV_LOG_ERROR,
               "Resampling with input channels greater than 2 unsupported.");
        return nullptr;
    }
    if (input_channels <= 0 || output_channels <= 0 || input_rate <= 0 || output_rate <= 0) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid resampling from %d channels at %d Hz to %d "
               "channels at %d Hz.\n", input_channels, input_rate, output_channels, output_rate);
        return nullptr;
    }
    AudioResampler* s = static_cast<AudioResampler*>(av_mallocz(sizeof(AudioResampler)));
    if (!s) {
        av_log(nullptr, AV_LOG_ERROR, "Can't allocate memory for resample context.");
        return nullptr;
    }
    s->ratio = float(output_rate) / float(input_rate);
    s->in_channels = input_channels;
    s->out_channels = output_channels;
    s->work_channels = output_channels < input_channels ? output_channels : input_channels;
    if (s->work_channels > 2)
        s->work_channels = 2;
    s->mix_only = surround && output_rate == input_rate;
    s->resample_context = av_resample_init(output_rate, input_rate, 16, 10, 0, 0.8);
    if (!s->resample_context) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot resample from %d Hz to %d Hz.\n", input_rate,
               output_rate);
        av_free(s);
        return nullptr;
    }
    return s;
}

int audio_resample(AudioResampler* s, int16_t* output, const int16_t* input, int nb_samples) {
    if (!s || !output || !input || nb_samples < 0)
        return ERR_INVALID_DATA;
    if (nb_samples == 0)
        return 0;
    if (s->mix_only) {
        // The same rate: a mix-down needs no filter, and passes every sample at once.
        if (s->out_channels == 1) {
            mix_down(input, s->in_channels, nb_samples, output, nullptr);
            return nb_samples;
        }
        AvPtr<int16_t> left{alloc_samples(nb_samples)}, right{alloc_samples(nb_samples)};
        if (!left || !right)
            return ERR_NO_MEMORY;
        mix_down(input, s->in_channels, nb_samples, left.get(), right.get());
        interleave(s, output, left.get(), right.get(), nb_samples);
        return nb_samples;
    }
    return resample_block(s, output, input, nb_samples, audio_resample_output_size(s, nb_samples));
}

int audio_resample_output_size(const AudioResampler* s, int nb_samples) {
    if (!s || nb_samples <= 0)
        return 0;
    if (s->mix_only)
        return nb_samples;
    const double n = std::floor(nb_samples * double{s->ratio}) + 16;
    return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

int audio_resample_flush_size(const AudioResampler* s) {
    if (!s || s->mix_only || !s->work_samples)
        return 0;
    const int64_t n = samples_due(s);
    return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

int audio_resample_flush(AudioResampler* s, int16_t* output) {
    if (!s || !output)
        return ERR_INVALID_DATA;
    const int due = audio_resample_flush_size(s);
    int n = 0;
    if (due > 0) {
        // Silence behind the tail gives its last samples a whole filter.
        const int pad = s->resample_context->taps_per_phase + 2;
        const int channels = s->in_channels;
        AvPtr<int16_t> silence{static_cast<int16_t*>(
            av_mallocz(static_cast<size_t>(pad) * static_cast<size_t>(channels) * 2))};
        if (!silence)
            return ERR_NO_MEMORY;
        n = resample_block(s, output, silence.get(), pad, due);
        if (n < 0)
            return n;
    }
    for (int i = 0; i < 2; i++)
        av_freep(&s->temp[i]);
    s->work_samples = 0;
    return n;
}

void audio_resample_close(AudioResampler* s) {
    if (!s)
        return;
    av_resample_close(s->resample_context);
    av_free(s->temp[0]);
    av_free(s->temp[1]);
    av_free(s);
}
