// The libsoxr engine of the resampling wrapper. libsoxr holds back input for its filter and
// hands out its output in blocks, so what it gives beyond the room a call promises its
// caller waits here for the next call, and the end of the stream drains it.
#include <soxr.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "codec/resample.h"
#include "codec/resample_layout.h"
#include "codec/resample_soxr.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

struct SoxrStage {
    soxr_t engine;               // null at an unchanged rate: the channels are only adapted
    int16_t* pending[2];         // per filtered channel, output not yet handed out
    int64_t pending_samples;
    int64_t pending_capacity;
};

namespace {

// 20-bit precision leaves the filter's error far below the 16-bit samples' own. The pass
// band ends at 0.95 of the lower Nyquist frequency with no roll-off before it, so that 20 kHz
// keeps its level exactly; the stop band starts at that Nyquist frequency, so nothing aliases.
constexpr double PASSBAND_END = 0.95;

int16_t* alloc_samples(int64_t count) {
    return static_cast<int16_t*>(tq_malloc_array(static_cast<size_t>(count), sizeof(int16_t)));
}

// Room for at least need pending samples per channel, keeping what is there.
int reserve_pending(SoxrStage* st, int channels, int64_t need) {
    if (need <= st->pending_capacity)
        return 0;
    int64_t capacity = st->pending_capacity ? st->pending_capacity : 4096;
    while (capacity < need)
        capacity *= 2;
    if (capacity > INT32_MAX)
        return ERR_NO_MEMORY;
    for (int c = 0; c < channels; c++) {
        AvPtr<int16_t> grown{alloc_samples(capacity)};
        if (!grown)
            return ERR_NO_MEMORY;
        if (st->pending_samples)
            std::memcpy(grown.get(), st->pending[c], static_cast<size_t>(st->pending_samples) * 2);
        av_free(st->pending[c]);
        st->pending[c] = grown.release();
    }
    st->pending_capacity = capacity;
    return 0;
}

// Runs libsoxr over the planes (null: the end of the input) and appends its output to the
// pending samples.
int run_engine(AudioResampler* s, const int16_t* const* planes, int64_t nb_samples) {
    SoxrStage* st = s->soxr;
    const int wc = s->work_channels;
    int64_t consumed = 0;
    for (;;) {
        // What the input gives at the rate ratio, and libsoxr's own block on top.
        const int64_t room = int64_t(std::ceil(double(nb_samples - consumed) * s->ratio)) + 4096;
        if (int ret = reserve_pending(st, wc, st->pending_samples + room); ret < 0)
            return ret;
        const void* in[2] = {};
        void* out[2] = {};
        for (int c = 0; c < wc; c++) {
            if (planes)
                in[c] = planes[c] + consumed;
            out[c] = st->pending[c] + st->pending_samples;
        }
        size_t used = 0, made = 0;
        const soxr_error_t err =
            soxr_process(st->engine, planes ? in : nullptr, size_t(nb_samples - consumed), &used,
                         out, size_t(room), &made);
        if (err) {
            av_log(nullptr, AV_LOG_ERROR, "soxr: %s\n", err);
            return ERR_INVALID_DATA;
        }
        consumed += int64_t(used);
        st->pending_samples += int64_t(made);
        // Input is taken whole unless the output filled its room; at the end, libsoxr has
        // given everything once a call makes nothing.
        if (planes ? consumed >= nb_samples : made == 0)
            return 0;
    }
}

// Hands out up to max_out pending samples in the output's layout.
int hand_out(AudioResampler* s, int16_t* output, int64_t max_out) {
    SoxrStage* st = s->soxr;
    const int64_t n = st->pending_samples < max_out ? st->pending_samples : max_out;
    const int wc = s->work_channels;
    if (s->out_channels == 1)
        std::memcpy(output, st->pending[0], static_cast<size_t>(n) * 2);
    else
        tq_resample_interleave(s, output, st->pending[0], wc == 2 ? st->pending[1]
                                                                  : st->pending[0], int(n));
    st->pending_samples -= n;
    for (int c = 0; c < wc; c++)
        std::memmove(st->pending[c], st->pending[c] + n,
                     static_cast<size_t>(st->pending_samples) * 2);
    return int(n);
}

}  // namespace

int tq_soxr_open(AudioResampler* s, int output_rate, int input_rate) {
    SoxrStage* st = static_cast<SoxrStage*>(av_mallocz(sizeof(SoxrStage)));
    if (!st) {
        av_log(nullptr, AV_LOG_ERROR, "Can't allocate memory for resample context.");
        return ERR_NO_MEMORY;
    }
    if (output_rate != input_rate) {
        soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_S, SOXR_INT16_S);
        io.flags |= SOXR_NO_DITHER;   // rounded, so the same input gives the same output
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_ROLLOFF_NONE);
        quality.passband_end = PASSBAND_END;
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t err = nullptr;
        st->engine = soxr_create(input_rate, output_rate, unsigned(s->work_channels), &err, &io,
                                 &quality, &runtime);
        if (!st->engine) {
            av_log(nullptr, AV_LOG_ERROR, "Cannot resample from %d Hz to %d Hz: %s.\n",
                   input_rate, output_rate, err ? err : "soxr");
            av_free(st);
            return ERR_INVALID_DATA;
        }
    }
    s->soxr = st;
    return 0;
}

int tq_soxr_resample(AudioResampler* s, int16_t* output, const int16_t* input, int nb_samples) {
    const int wc = s->work_channels;
    const int64_t max_out = audio_resample_output_size(s, nb_samples);
    AvPtr<int16_t> planes[2];
    for (int c = 0; c < wc; c++) {
        planes[c].reset(alloc_samples(nb_samples));
        if (!planes[c])
            return ERR_NO_MEMORY;
    }
    tq_resample_split(s, input, nb_samples, planes[0].get(), wc == 2 ? planes[1].get() : nullptr);
    SoxrStage* st = s->soxr;
    if (!st->engine) {
        if (s->out_channels == 1)
            std::memcpy(output, planes[0].get(), static_cast<size_t>(nb_samples) * 2);
        else
            tq_resample_interleave(s, output, planes[0].get(),
                                   (wc == 2 ? planes[1] : planes[0]).get(), nb_samples);
        return nb_samples;
    }
    const int16_t* in[2] = {planes[0].get(), wc == 2 ? planes[1].get() : nullptr};
    if (int ret = run_engine(s, in, nb_samples); ret < 0)
        return ret;
    return hand_out(s, output, max_out);
}

int tq_soxr_flush_size(const AudioResampler* s) {
    const SoxrStage* st = s->soxr;
    if (!st->engine)
        return 0;
    // What is pending, and what libsoxr still holds for its filter.
    const int64_t due = st->pending_samples + int64_t(std::ceil(soxr_delay(st->engine))) + 64;
    return due > INT32_MAX ? INT32_MAX : int(due);
}

int tq_soxr_flush(AudioResampler* s, int16_t* output) {
    SoxrStage* st = s->soxr;
    if (!st->engine)
        return 0;
    const int due = tq_soxr_flush_size(s);
    if (int ret = run_engine(s, nullptr, 0); ret < 0)
        return ret;
    const int n = hand_out(s, output, due);
    // Like the polyphase engine, the stream has ended: nothing more comes out.
    st->pending_samples = 0;
    soxr_clear(st->engine);
    return n;
}

void tq_soxr_close(AudioResampler* s) {
    SoxrStage* st = s->soxr;
    if (!st)
        return;
    soxr_delete(st->engine);
    av_free(st->pending[0]);
    av_free(st->pending[1]);
    av_free(st);
    s->soxr = nullptr;
}
