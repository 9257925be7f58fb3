// Polyphase band-limited resampling of one channel of signed 16-bit samples.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/resample.h"
#include "util/cpu.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

// Largest filter the constructor accepts: beyond it the bank costs more time and memory
// than any sensible rate pair needs (48 kHz to 8 kHz uses 120 taps).
constexpr int MAX_TAPS_PER_PHASE = 8192;
constexpr int64_t MAX_BANK_ENTRIES = int64_t{1} << 25;
// Steps stay below half the 32-bit range, so the position plus one step never wraps.
constexpr int64_t MAX_STEP = INT32_MAX / 2;

// The zeroth-order modified Bessel function of the first kind, summed to 50 terms.
double bessel_i0(double y) {
    const double q = y * y / 4;
    double term = 1, sum = 1;
    for (int k = 1; k < 50; k++) {
        term *= q / (double(k) * k);
        // Past the largest term the terms only shrink: once one no longer changes the sum,
        // none of the rest can, so stopping gives the 50-term value exactly.
        if (double(k) * k > q && sum + term == sum)
            break;
        sum += term;
    }
    return sum;
}

int16_t clip16(int64_t v) {
    return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX));
}

int32_t dot_c(const int16_t* src, const int16_t* f, int taps) noexcept {
    int32_t sum = 0;
    for (int i = 0; i < taps; i++)
        sum += src[i] * f[i];
    return sum;
}

int64_t dot_wide_c(const int16_t* src, const int16_t* f, int taps) noexcept {
    int64_t sum = 0;
    for (int i = 0; i < taps; i++)
        sum += src[i] * f[i];
    return sum;
}


ResampleDotFn select_dot() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (const ResampleDotFn fast = tq_resample_dot_x86(tq_cpu_flags()))
        return fast;
#endif
    return dot_c;
}

// Chosen again by every resampler's initialisation, so that it follows the processor
// mask; every kernel gives the same sums.
std::atomic<ResampleDotFn> g_dot{dot_c};

int64_t filter_at(const PolyphaseResampler* c, const int16_t* src, const int16_t* f) noexcept {
    return c->wide_sum ? dot_wide_c(src, f, c->taps_per_phase)
                       : g_dot.load(std::memory_order_relaxed)(src, f, c->taps_per_phase);
}

}  // namespace

ResampleDotFn tq_resample_dot_c() noexcept { return dot_c; }

ResampleDotFn tq_resample_dot_best() noexcept { return select_dot(); }


int av_build_filter(int16_t* filter, double factor, int tap_count, int phase_count, int scale,
                    int type) {
    if (!filter || !(factor > 0) || tap_count <= 0 || phase_count <= 0)
        return ERR_INVALID_DATA;
    factor = std::min(factor, 1.0);
    const int center = (tap_count - 1) / 2;
    std::vector<double> row(static_cast<size_t>(tap_count));
    for (int ph = 0; ph < phase_count; ph++) {
        double norm = 0;
        for (int i = 0; i < tap_count; i++) {
            const double x = double(i - center) - double(ph) / phase_count;
            const double a = M_PI * x * factor;
            double y = a == 0 ? 1.0 : std::sin(a) / a;
            switch (type) {
            case 0: {
                // Keys' cubic (a = -0.5); it is zero from two samples out.
                const double m = std::fabs(x * factor);
                if (m < 1)
                    y = 1 - 2.5 * m * m + 1.5 * m * m * m;
                else if (m < 2)
                    y = -0.5 * (m * m * m - 5 * m * m + 8 * m - 4);
                else
                    y = 0;
                break;
            }
            case 1: {
                const double w = 2 * a / (factor * tap_count) + M_PI;
                y *= 0.3635819 - 0.4891775 * std::cos(w) + 0.1365995 * std::cos(2 * w) -
                     0.0106411 * std::cos(3 * w);
                break;
            }
            default: {
                const double w = 2 * a / (factor * tap_count * M_PI);
                const double t2 = 1 - w * w;
                y *= bessel_i0(type * (t2 > 0 ? std::sqrt(t2) : 0.0));
                break;
            }
            }
            row[static_cast<size_t>(i)] = y;
            norm += y;
        }
        if (norm == 0 || !std::isfinite(norm))
            norm = 1;    // a degenerate row stays unnormalised rather than dividing by zero
        int16_t* out = filter + int64_t{ph} * tap_count;
        for (int i = 0; i < tap_count; i++) {
            float v = static_cast<float>(row[static_cast<size_t>(i)] * scale / norm);
            v = std::isnan(v) ? 0.0f : std::clamp(v, -32768.0f, 32767.0f);
            out[i] = static_cast<int16_t>(std::lrintf(v));
        }
    }
    return 0;
}

PolyphaseResampler* av_resample_init(int out_rate, int in_rate, int filter_size, int phase_bits,
                                     int linear, double cutoff) {
    if (out_rate <= 0 || in_rate <= 0 || filter_size <= 0 || phase_bits < 0 || phase_bits > 16 ||
        !(cutoff > 0))
        return nullptr;
    const int phase_count = 1 << phase_bits;
    if (int64_t{in_rate} * phase_count > MAX_STEP)
        return nullptr;
    const double factor = std::min(out_rate * cutoff / in_rate, 1.0);
    const double taps_real = std::ceil(filter_size / factor);
    if (!(taps_real <= MAX_TAPS_PER_PHASE))
        return nullptr;
    const int taps = std::max(static_cast<int>(taps_real), 1);
    const int64_t entries = int64_t{phase_count + 1} * taps;
    if (entries > MAX_BANK_ENTRIES)
        return nullptr;

    AvPtr<PolyphaseResampler> c{
        static_cast<PolyphaseResampler*>(av_mallocz(sizeof(PolyphaseResampler)))};
    if (!c)
        return nullptr;
    AvPtr<int16_t> bank{static_cast<int16_t*>(av_mallocz(static_cast<size_t>(entries) * 2))};
    if (!bank)
        return nullptr;
    int16_t* b = bank.get();
    av_build_filter(b, factor, taps, phase_count, 32768, 9);
    // The extra row is row 0 moved on by one tap: the filter for the next whole sample,
    // which linear interpolation needs after the last phase.
    int16_t* last = b + int64_t{phase_count} * taps;
    std::memcpy(last + 1, b, static_cast<size_t>(taps - 1) * 2);
    last[0] = b[taps - 1];

    int64_t widest = 0;
    for (int64_t r = 0; r <= phase_count; r++) {
        int64_t abs_sum = 0;
        for (int i = 0; i < taps; i++)
            abs_sum += std::abs(int{b[r * taps + i]});
        widest = std::max(widest, abs_sum);
    }
    // 32768 * 65535 is the largest sum a 32-bit accumulator can hold.
    c->wide_sum = widest > 65535;
    g_dot.store(select_dot(), std::memory_order_relaxed);

    c->filter_bank = bank.release();
    c->taps_per_phase = taps;
    c->phase_bits = phase_bits;
    c->linear = linear;
    c->in_step = out_rate;
    c->nominal_step = c->out_step = in_rate * phase_count;
    c->index = -phase_count * ((taps - 1) / 2);
    c->frac = 0;
    c->compensation_left = 0;
    c->phase_limit = phase_count - 1;
    return c.release();
}

int av_resample_compensate(PolyphaseResampler* c, int sample_delta, int compensation_distance) {
    if (!c || compensation_distance <= 0)
        return ERR_INVALID_DATA;
    const int64_t step =
        c->nominal_step - int64_t{c->nominal_step} * sample_delta / compensation_distance;
    if (step <= 0 || step > MAX_STEP)
        return ERR_INVALID_DATA;
    c->compensation_left = compensation_distance;
    c->out_step = static_cast<int32_t>(step);
    return 0;
}

int av_resample(PolyphaseResampler* c, int16_t* dst, const int16_t* src, int* consumed,
                int src_size, int dst_size, int update_ctx) {
    if (consumed)
        *consumed = 0;
    if (!c || !src || !consumed || (!dst && dst_size > 0) || src_size <= 0 || dst_size < 0)
        return ERR_INVALID_DATA;

    const int taps = c->taps_per_phase;
    const int64_t in_step = c->in_step;
    int64_t index = c->index;
    int64_t frac = c->frac;
    int64_t step = c->out_step / in_step;
    int64_t step_frac = c->out_step % in_step;
    int cd = c->compensation_left;
    int n = 0;

    if (cd == 0 && taps == 1 && c->phase_bits == 0) {
        // Nearest-sample selection. The position is stepped exactly, as in the filtered
        // path: a truncated fixed-point increment would drift below whole samples and
        // repeat the wrong input sample.
        const int64_t room = src_size - 1 - index;
        const int64_t count = room > 0 ? std::min<int64_t>(dst_size, room * in_step / c->out_step)
                                       : 0;
        for (n = 0; n < count; n++) {
            dst[n] = src[index];
            frac += step_frac;
            index += step;
            if (frac >= in_step) {
                frac -= in_step;
                index++;
            }
        }
    } else {
        const int bits = c->phase_bits;
        const int64_t limit = c->phase_limit;
        for (n = 0; n < dst_size; n++) {
            const int64_t s = index >> bits;
            const int16_t* f = c->filter_bank + (index & limit) * taps;
            int64_t v;
            if (s < 0) {
                // Before the first sample the input is mirrored about its start.
                v = 0;
                for (int i = 0; i < taps; i++)
                    v += src[std::abs(s + i) % src_size] * f[i];
            } else if (s + taps > src_size) {
                break;
            } else if (c->linear) {
                v = filter_at(c, src + s, f);
                const int64_t w = filter_at(c, src + s, f + taps);
                v += (w - v) * frac / in_step;
            } else {
                v = filter_at(c, src + s, f);
            }
            dst[n] = clip16((v + 16384) >> 15);

            frac += step_frac;
            index += step;
            if (frac >= in_step) {
                frac -= in_step;
                index++;
            }
            if (n + 1 == cd) {
                step = c->nominal_step / in_step;
                step_frac = c->nominal_step % in_step;
                cd = 0;
            }
        }
    }

    // A step longer than the filter can move past the end of this input; the rest of the
    // skip then stays in the position, so the caller never drops more than it gave.
    const int64_t whole = std::min<int64_t>(std::max<int64_t>(index, 0) >> c->phase_bits,
                                            src_size);
    *consumed = static_cast<int>(whole);
    if (index >= 0)
        index -= whole << c->phase_bits;

    if (update_ctx) {
        c->frac = static_cast<int32_t>(frac);
        c->index = static_cast<int32_t>(index);
        c->out_step = static_cast<int32_t>(step_frac + step * in_step);
        c->compensation_left = cd ? cd - n : 0;
    }
    return n;
}

void av_resample_close(PolyphaseResampler* c) {
    if (!c)
        return;
    av_free(c->filter_bank);
    av_free(c);
}
