// The front end's resampling wrapper: channel adaptation around one polyphase resampler, or
// around libsoxr's (resample_soxr.cpp).
#include <cmath>
#include <cstdint>
#include <cstring>

#include "codec/resample.h"
#include "codec/resample_layout.h"
#include "codec/resample_soxr.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// The count must not be negative, since the cast would turn it into a huge size.
int16_t* alloc_samples(int64_t count) {
    return static_cast<int16_t*>(tq_malloc_array(static_cast<size_t>(count), sizeof(int16_t)));
}

// These are the only inputs above two channels that init accepts, and only for mono or stereo
// output.
bool is_surround(int channels) { return channels == 5 || channels == 6; }

// One call's work: the input joins the kept tail, every filtered channel is resampled into
// at most max_out samples, and what was not consumed becomes the new tail.
int resample_block(AudioResampler* s, int16_t* output, const int16_t* input, int nb_samples,
                   int64_t max_out) {
    // Summed in 64 bits because the tail and the new input may together exceed an int, which is
    // what av_resample takes.
    const int64_t total = int64_t{s->work_samples} + nb_samples;
    if (total > INT32_MAX || max_out > INT32_MAX)
        return ERR_INVALID_DATA;
    const int wc = s->work_channels;
    // Mono output implies one work channel, so the filter can write straight to the caller's
    // buffer. Otherwise each channel needs its own buffer until they are interleaved.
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

    // The new samples land right behind the copied tail, so the filter sees one unbroken run
    // across calls.
    tq_resample_split(s, input, nb_samples, bufin[0].get() + s->work_samples,
                      wc == 2 ? bufin[1].get() + s->work_samples : nullptr);

    int n_out = 0;
    int32_t kept = 0;
    for (int i = 0; i < wc; i++) {
        int consumed = 0;
        int16_t* target = direct ? output : bufout[i].get();
        // Both channels share one filter position. Only the last channel's call may advance it, or
        // the second channel would start where the first one ended.
        n_out = av_resample(s->resample_context, target, bufin[i].get(), &consumed,
                            static_cast<int>(total), static_cast<int>(max_out), i == wc - 1);
        if (n_out < 0)
            return n_out;
        // The working buffer becomes the new tail: its unconsumed part moves to the front.
        kept = static_cast<int32_t>(total - consumed);
        // The ranges can overlap, hence memmove: with 100 samples and 30 consumed, 70 move from
        // offset 30 to offset 0.
        std::memmove(bufin[i].get(), bufin[i].get() + consumed, static_cast<size_t>(kept) * 2);
        av_free(s->temp[i]);
        // Ownership passes from the local pointer to the context, which frees the buffer on the
        // next call, at flush or at close.
        s->temp[i] = bufin[i].release();
    }
    s->work_samples = kept;

    // With a mono source there is one filtered channel, and it is passed as both left and right.
    if (!direct)
        tq_resample_interleave(s, output, bufout[0].get(),
                               wc == 2 ? bufout[1].get() : bufout[0].get(), n_out);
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
    // The loop below ends only because centre grows with each step.
    if (step <= 0)
        return 0;
    int64_t due = 0;
    // Both sides are doubled to keep the half period whole. With 4 phases, in_step 1, out_step 8,
    // 5 taps, index and frac 0 and a tail of 5, centre starts at 8 and end is 20: 24 and 40 are
    // within 40, 56 is not, so 2 samples are due.
    while (2 * centre + step <= 2 * end) {
        centre += step;
        due++;
    }
    return due;
}

}  // namespace

// The null for an unknown engine also serves as the end mark for audio_resampler_by_name and as
// the validity test in init, so engine values must run from 0 without a gap.
const char* audio_resampler_name(int engine) {
    switch (engine) {
    case RESAMPLER_POLYPHASE: return "polyphase";
    case RESAMPLER_SOXR: return "soxr";
    default: return nullptr;
    }
}

int audio_resampler_by_name(const char* name) {
    for (int engine = 0; name && audio_resampler_name(engine); engine++)
        if (std::strcmp(name, audio_resampler_name(engine)) == 0)
            return engine;
    return -1;
}

AudioResampler* audio_resample_init(int output_channels, int input_channels, int output_rate,
                                    int input_rate) {
    return audio_resample_init_engine(output_channels, input_channels, output_rate, input_rate,
                                      RESAMPLER_POLYPHASE);
}

// Returns null on any failure, with whatever was allocated here freed again. The caller releases a
// good result with audio_resample_close.
AudioResampler* audio_resample_init_engine(int output_channels, int input_channels,
                                           int output_rate, int input_rate, int engine) {
    if (!audio_resampler_name(engine)) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown resampler %d.\n", engine);
        return nullptr;
    }
    // Surround input can only be mixed down: 6 to 2 channels is accepted, while 6 to 6 and 3 to 2
    // are refused below.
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
    // Zeroed memory matters: the first call must find no tail, and later calls choose the engine
    // by whether soxr is set.
    AudioResampler* s = static_cast<AudioResampler*>(av_mallocz(sizeof(AudioResampler)));
    if (!s) {
        av_log(nullptr, AV_LOG_ERROR, "Can't allocate memory for resample context.");
        return nullptr;
    }
    s->ratio = float(output_rate) / float(input_rate);
    s->in_channels = input_channels;
    s->out_channels = output_channels;
    // Filtering the smaller channel count saves work: 6 to 2 filters two channels, while 2 to 1
    // and 1 to 2 filter one. Mixing down comes before the filter, spreading out after it.
    s->work_channels = output_channels < input_channels ? output_channels : input_channels;
    if (s->work_channels > 2)
        s->work_channels = 2;
    // Mono or stereo input at an unchanged rate still goes through the engine.
    s->mix_only = surround && output_rate == input_rate;
    if (engine == RESAMPLER_SOXR) {
        if (tq_soxr_open(s, output_rate, input_rate) < 0) {
            av_free(s);
            return nullptr;
        }
        return s;
    }
    s->resample_context = av_resample_init(output_rate, input_rate, 16, 10, 0, 0.8);
    if (!s->resample_context) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot resample from %d Hz to %d Hz.\n", input_rate,
               output_rate);
        av_free(s);
        return nullptr;
    }
    return s;
}

// Counts are samples per channel, for input, output and the result. For the polyphase engine,
// output needs room for audio_resample_output_size samples in every output channel, as that is the
// limit given to the filter.
int audio_resample(AudioResampler* s, int16_t* output, const int16_t* input, int nb_samples) {
    if (!s || !output || !input || nb_samples < 0)
        return ERR_INVALID_DATA;
    if (nb_samples == 0)
        return 0;
    // Tested before soxr, because a mix-only context may have that engine open as well.
    if (s->mix_only) {
        // The same rate: a mix-down needs no filter, and passes every sample at once.
        if (s->out_channels == 1) {
            tq_resample_split(s, input, nb_samples, output, nullptr);
            return nb_samples;
        }
        AvPtr<int16_t> left{alloc_samples(nb_samples)}, right{alloc_samples(nb_samples)};
        if (!left || !right)
            return ERR_NO_MEMORY;
        tq_resample_split(s, input, nb_samples, left.get(), right.get());
        tq_resample_interleave(s, output, left.get(), right.get(), nb_samples);
        return nb_samples;
    }
    if (s->soxr)
        return tq_soxr_resample(s, output, input, nb_samples);
    return resample_block(s, output, input, nb_samples, audio_resample_output_size(s, nb_samples));
}

int audio_resample_output_size(const AudioResampler* s, int nb_samples) {
    if (!s || nb_samples <= 0)
        return 0;
    if (s->mix_only)
        return nb_samples;
    // An upper limit with 16 samples to spare: 1024 samples from 44100 to 48000 Hz give 1114 + 16
    // = 1130.
    const double n = std::floor(nb_samples * double{s->ratio}) + 16;
    // Capped before the cast, as converting a double beyond the int range is undefined.
    return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

int audio_resample_flush_size(const AudioResampler* s) {
    if (s && s->soxr && !s->mix_only)
        return tq_soxr_flush_size(s);
    // Mixing alone holds nothing back, and without a tail there is nothing to finish.
    if (!s || s->mix_only || !s->work_samples)
        return 0;
    const int64_t n = samples_due(s);
    return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

// Ends the stream: writes the samples still due and returns their number per channel. Ask
// audio_resample_flush_size first for the room needed.
int audio_resample_flush(AudioResampler* s, int16_t* output) {
    if (!s || !output)
        return ERR_INVALID_DATA;
    if (s->soxr)
        return s->mix_only ? 0 : tq_soxr_flush(s, output);
    const int due = audio_resample_flush_size(s);
    int n = 0;
    if (due > 0) {
        // Silence behind the tail gives its last samples a whole filter.
        const int pad = s->resample_context->taps_per_phase + 2;
        const int channels = s->in_channels;
        // The silence is laid out like real input, interleaved in the source's channel count,
        // because resample_block splits it again: 18 samples of 6 channels take 216 bytes.
        AvPtr<int16_t> silence{static_cast<int16_t*>(
            av_mallocz(static_cast<size_t>(pad) * static_cast<size_t>(channels) * 2))};
        if (!silence)
            return ERR_NO_MEMORY;
        // Passing due as the limit keeps the padding itself from adding output beyond the real
        // samples.
        n = resample_block(s, output, silence.get(), pad, due);
        if (n < 0)
            return n;
    }
    // What remains in the tail now includes padding, so it is dropped rather than placed before
    // later input.
    for (int i = 0; i < 2; i++)
        av_freep(&s->temp[i]);
    s->work_samples = 0;
    return n;
}

void audio_resample_close(AudioResampler* s) {
    if (!s)
        return;
    av_resample_close(s->resample_context);
    tq_soxr_close(s);
    av_free(s->temp[0]);
    av_free(s->temp[1]);
    av_free(s);
}

// Only the polyphase engine can do this; a context without its filter reports that it is not
// supported.
int audio_resample_compensate(AudioResampler* s, int sample_delta, int compensation_distance) {
    if (!s)
        return ERR_INVALID_DATA;
    if (!s->resample_context)
        return ERR_NOT_SUPPORTED;
    return av_resample_compensate(s->resample_context, sample_delta, compensation_distance);
}
