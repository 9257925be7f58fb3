// The front end's resampling wrapper: channel adaptation around one polyphase resampler.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "codec/resample.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Converts interleaved 16-bit audio between rates and channel counts. Each call splits or mixes
// the input into one buffer per filtered channel, behind the tail kept from the call before, runs
// each buffer through the one shared resampler, then interleaves the results. Input that was not
// consumed becomes the next tail. The channels share one stream position, so they are filtered
// from the same state and only the last one advances it.
int16_t* alloc_samples(int64_t count) {
    return static_cast<int16_t*>(tq_malloc_array(static_cast<size_t>(count), sizeof(int16_t)));
}

}  // namespace

AudioResampler* audio_resample_init(int output_channels, int input_channels, int output_rate,
                                    int input_rate) {
    if (input_channels > 2) {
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
    // Filtering runs on the smaller count: stereo to mono is mixed first and filtered once, and
    // mono to six is filtered once and then copied.
    s->work_channels = output_channels < input_channels ? output_channels : input_channels;
    if (s->work_channels > 2)
        s->work_channels = 2;
    // 10 phase bits give 1024 phases, and the step of input rate * 1024 must fit its limit, so
    // input rates above 1048575 Hz fail here. Going from 48000 to 24000 Hz takes 16 / 0.4 = 40
    // taps.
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
    const int64_t total = int64_t{s->work_samples} + nb_samples;
    // The 16 extra samples leave room for output that the kept tail yields. 1000 samples from
    // 44100 to 48000 Hz give 1088 + 16 = 1104, and the resampler stops at that count.
    const int64_t lenout = static_cast<int64_t>(std::floor(nb_samples * double{s->ratio})) + 16;
    // Both counts are narrowed to int for av_resample below.
    if (total > INT32_MAX || lenout > INT32_MAX)
        return ERR_INVALID_DATA;
    const int wc = s->work_channels;
    const bool direct = s->out_channels == 1;

    // Everything is allocated before the stream moves, so a failure leaves it untouched.
    AvPtr<int16_t> bufin[2], bufout[2];
    for (int i = 0; i < wc; i++) {
        bufin[i].reset(alloc_samples(total));
        if (!bufin[i])
            return ERR_NO_MEMORY;
        // Mono output is filtered straight into the caller's buffer and needs no second one.
        if (!direct) {
            bufout[i].reset(alloc_samples(lenout));
            if (!bufout[i])
                return ERR_NO_MEMORY;
        }
        if (s->work_samples)
            std::memcpy(bufin[i].get(), s->temp[i], static_cast<size_t>(s->work_samples) * 2);
    }

    int16_t* in0 = bufin[0].get() + s->work_samples;
    if (s->in_channels == 2 && s->out_channels == 1) {
        // The sum is formed in int, so it cannot overflow; the shift rounds down, so 5 and -8 give
        // -2.
        for (int k = 0; k < nb_samples; k++)
            in0[k] = static_cast<int16_t>((input[2 * k] + input[2 * k + 1]) >> 1);
    } else if (s->in_channels == 1) {
        std::memcpy(in0, input, static_cast<size_t>(nb_samples) * 2);
    } else {
        // Only stereo input with two or more outputs gets here, so wc is 2 and the second buffer
        // exists.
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
        // The context is updated on the last channel only. Each channel therefore starts at the
        // same position with the same lengths, and n_out and consumed agree between them.
        n_out = av_resample(s->resample_context, target, bufin[i].get(), &consumed,
                            static_cast<int>(total), static_cast<int>(lenout), i == wc - 1);
        if (n_out < 0)
            return n_out;
        // The working buffer becomes the new tail: its unconsumed part moves to the front.
        kept = static_cast<int32_t>(total - consumed);
        // The ranges overlap when more is kept than consumed: with 100 samples and 40 consumed, 60
        // move down by 40.
        std::memmove(bufin[i].get(), bufin[i].get() + consumed, static_cast<size_t>(kept) * 2);
        av_free(s->temp[i]);
        // release() hands the buffer to the wrapper; otherwise AvPtr would free it on return.
        s->temp[i] = bufin[i].release();
    }
    s->work_samples = kept;

    if (direct)
        return n_out;
    const int16_t* left = bufout[0].get();
    const int16_t* right = wc == 2 ? bufout[1].get() : left;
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
            // Each side is halved before adding, which keeps the result within 16 bits; 3 and 5
            // give 1 + 2 = 3.
            o[1] = static_cast<int16_t>(left[k] / 2 + right[k] / 2);
            o[2] = right[k];
            o[3] = o[4] = o[5] = 0;
        }
    } else {
        // No layout is defined for these counts: front pair first, the rest silent.
        for (int k = 0; k < n_out; k++) {
            // The offset is computed in 64 bits because channels times samples can exceed an int.
            int16_t* o = output + int64_t{oc} * k;
            o[0] = left[k];
            o[1] = right[k];
            for (int c = 2; c < oc; c++)
                o[c] = 0;
        }
    }
    return n_out;
}

void audio_resample_close(AudioResampler* s) {
    if (!s)
        return;
    av_resample_close(s->resample_context);
    // The tails are still null if no samples were ever resampled, and av_free accepts that.
    av_free(s->temp[0]);
    av_free(s->temp[1]);
    av_free(s);
}
