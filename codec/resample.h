#pragma once
// Audio sample-rate and channel conversion for signed 16-bit samples.
//
// Two layers: a polyphase band-limited resampler for one channel (av_resample_*), and the
// front end's wrapper (audio_resample_*) that adapts mono/stereo input to mono, stereo or
// multichannel output and keeps the unconsumed input between calls.
#include <cstdint>

// One channel's resampler. A bank of windowed-sinc filters, one per fractional phase; the
// input position advances by an integer-plus-fraction step per output sample.
struct PolyphaseResampler {
    int16_t* filter_bank;       // (phase_count + 1) rows of taps_per_phase taps, 15 fraction bits
    int32_t taps_per_phase;
    int32_t nominal_step;       // input rate * phase_count
    int32_t out_step;           // step in use; differs from nominal_step while compensating
    int32_t index;              // input position in phase units; negative at the start
    int32_t frac;               // sub-phase remainder, 0 <= frac < in_step
    int32_t in_step;            // output rate
    int32_t compensation_left;  // output samples left on the compensating step; 0 = none
    int32_t phase_bits;
    int32_t phase_limit;        // phase_count - 1
    int32_t linear;             // 1 = interpolate between adjacent phases
    // Not part of the resampling state: set when some filter row's absolute sum could
    // overflow a 32-bit accumulator, so the kernels must sum in 64 bits.
    int32_t wide_sum;
};

struct SoxrStage;

// The front end's wrapper: one resampler shared by every channel.
struct AudioResampler {
    PolyphaseResampler* resample_context;
    int16_t* temp[2];       // per filtered channel, the input samples not yet consumed
    int32_t work_samples;   // samples in each temp buffer
    float ratio;            // output rate / input rate
    int32_t in_channels;    // 1 or 2; 5 or 6 (5.0, 5.1) are mixed down to stereo first
    int32_t out_channels;
    int32_t work_channels;  // channels actually filtered: min(in, out), at most 2
    int32_t mix_only;       // 5.0 or 5.1 at an unchanged rate: mixed down, not filtered
    SoxrStage* soxr;        // set when libsoxr filters instead (resample_context is null)
};

// Fills phase_count rows of tap_count taps for the given cutoff factor (limited to 1) and
// window type: 0 cubic, 1 Blackman-Nuttall, anything else a Kaiser window with that beta.
// Each row sums (before rounding) to scale. Returns 0, or ERR_INVALID_DATA for a
// non-positive factor, tap count or phase count (nothing is written then).
int av_build_filter(int16_t* filter, double factor, int tap_count, int phase_count, int scale,
                    int type);

// A resampler from in_rate to out_rate with filter_size taps at full bandwidth (more when
// downsampling), 2^phase_bits phases and the pass band up to cutoff of the lower Nyquist
// frequency. Null when a rate or size is not positive, phase_bits is outside 0..16, the
// step would not fit in 32 bits, the filter would exceed 8192 taps per phase, or memory
// runs out.
PolyphaseResampler* av_resample_init(int out_rate, int in_rate, int filter_size, int phase_bits,
                                     int linear, double cutoff);

// Resamples src (src_size samples) into dst (room for dst_size samples). Returns the
// samples written and stores in *consumed the whole input samples the caller may drop
// before the next call. The context advances only when update_ctx is set.
// ERR_INVALID_DATA for a null argument, an empty or negative src_size or a negative
// dst_size: the caller should supply input first (nothing is written, *consumed = 0).
int av_resample(PolyphaseResampler* c, int16_t* dst, const int16_t* src, int* consumed,
                int src_size, int dst_size, int update_ctx);

// Produces about sample_delta more (positive) or fewer (negative) output samples over the
// next compensation_distance output samples. ERR_INVALID_DATA for a distance that is not
// positive, or for a delta that would stop or reverse the input position; the context is
// unchanged then.
int av_resample_compensate(PolyphaseResampler* c, int sample_delta, int compensation_distance);

// Frees the filter bank and the context. Null is accepted.
void av_resample_close(PolyphaseResampler* c);

// A wrapper for 1 or 2 input channels and 1 or more output channels, or for 5.0 and 5.1 input
// (front left, right, centre, [LFE,] surround left, right) to 1 or 2 channels. Null (logged)
// for other input counts above 2, for a channel count or rate that is not positive, or when
// memory runs out.
AudioResampler* audio_resample_init(int output_channels, int input_channels, int output_rate,
                                    int input_rate);

// input holds nb_samples interleaved samples per input channel; output must have room for
// floor(nb_samples * ratio) + 16 samples per output channel. Returns the samples written
// per output channel. Outputs: 1 and 2 channels as given; 6 channels as left, the average
// of left and right, right, then three silent channels; other counts above 2 as left,
// right, then silence. Mono input feeds both sides.
// 5.0 and 5.1 are mixed down with the ITU-R BS.775 coefficients (L' = L + 0.7071 C +
// 0.7071 Ls, R' alike, LFE dropped) scaled by 1 / (1 + 2 x 0.7071) so that no sum can clip;
// mono is the mean of L' and R'. At an unchanged rate they are only mixed, not filtered.
// 0 for nb_samples == 0 (the kept tail waits for more). ERR_INVALID_DATA for a null
// argument or negative nb_samples, ERR_NO_MEMORY when a work buffer cannot be allocated;
// the stream position is unchanged after either.
int audio_resample(AudioResampler* s, int16_t* output, const int16_t* input, int nb_samples);

// At the end of the stream: the output samples the kept tail still holds, as if silence
// followed, up to the last output sample whose period ends within the input (the count sox
// gives: the input length times the rate ratio, rounded to nearest). output must have room
// for audio_resample_flush_size samples per output channel. Returns the samples written per
// output channel; the tail is dropped, so a second call gives 0. ERR_INVALID_DATA for a
// null argument, ERR_NO_MEMORY as above.
int audio_resample_flush(AudioResampler* s, int16_t* output);
// Room per output channel that audio_resample_flush needs.
int audio_resample_flush_size(const AudioResampler* s);
// Room per output channel that audio_resample needs for nb_samples input samples, by the
// rates the resampler was made for (a caller's own figure from other rates may be short).
int audio_resample_output_size(const AudioResampler* s, int nb_samples);

// Closes the resampler, frees the kept tails and the wrapper. Null is accepted.
void audio_resample_close(AudioResampler* s);

// ---- the filter the wrapper runs ---------------------------------------------------------------
// RESAMPLER_POLYPHASE is the polyphase resampler above, the default. RESAMPLER_SOXR is
// libsoxr's: its pass band is flat to 0.95 of the lower Nyquist frequency (20.9 kHz between
// 44.1 and 48 kHz) and it rejects what would alias by more than 110 dB. At an unchanged rate
// it only adapts the channels, and it cannot stretch its output (audio_resample_compensate).
inline constexpr int RESAMPLER_POLYPHASE = 0;
inline constexpr int RESAMPLER_SOXR = 1;

// The name of an engine as the command line takes it ("polyphase", "soxr"); null for a
// number that is no engine.
const char* audio_resampler_name(int engine);
// The engine of that name, or -1.
int audio_resampler_by_name(const char* name);

// audio_resample_init with the given engine; the other wrapper calls work alike for both.
// Null (logged) as for audio_resample_init, and for an unknown engine.
AudioResampler* audio_resample_init_engine(int output_channels, int input_channels,
                                           int output_rate, int input_rate, int engine);

// Stretches the output by about sample_delta samples over the next compensation_distance
// output samples (av_resample_compensate). ERR_NOT_SUPPORTED for the soxr engine;
// ERR_INVALID_DATA for a null wrapper and as for av_resample_compensate.
int audio_resample_compensate(AudioResampler* s, int sample_delta, int compensation_distance);

// ---- kernel selection (tests and benchmarks) -----------------------------------------------
// The multiply-accumulate over one filter row: sum of src[i] * f[i] for i < taps, for rows
// whose absolute sum is at most 65535 (so the 32-bit sum cannot overflow).
using ResampleDotFn = int32_t (*)(const int16_t* src, const int16_t* f, int taps) noexcept;
// The portable kernel, and the fastest one tq_cpu_flags() allows, which every resampler's
// initialisation chooses again.
ResampleDotFn tq_resample_dot_c() noexcept;
ResampleDotFn tq_resample_dot_best() noexcept;
// The processor-specific kernel for the flags cpu, or null.
ResampleDotFn tq_resample_dot_x86(unsigned cpu) noexcept;
