// MPEG audio layer II encoder: derived tables, the analysis filter bank against a
// slow floating-point reference, init refusals, frame layout and padding, and
// round trips through mpg123 with a segmental SNR beside twolame's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec/mpegaudio_enc.h"
#include "codec/mpegaudio_enc_tables.h"
#include "codec/mpegaudio_tables.h"
#include "codec/sonvid.h"
#include "util/error.h"
#include "util/log.h"

namespace {

// ---- helpers -----------------------------------------------------------------------------

std::string g_log;
// The level argument is ignored, so messages of every level land in g_log. A message longer than
// 511 characters is cut to fit the line buffer.
void capture_log(void*, int, const char* fmt, va_list vl) {
    char line[512];
    std::vsnprintf(line, sizeof line, fmt, vl);
    g_log += line;
}

// Installs the callback for one scope. The log is emptied first, so a test sees only messages sent
// during the object's lifetime. The destructor goes back to the library's default callback, not to
// whichever one was set before, so captures must not be nested.
struct LogCapture {
    LogCapture() {
        g_log.clear();
        av_log_set_callback(capture_log);
    }
    ~LogCapture() { av_log_set_callback(av_log_default_callback); }
};

// Owns one encoder context from allocation to release. Copying is deleted because two objects
// would free the same ctx. The constructor only records the result of opening, so a test can
// inspect a refusal as well as a success; check open_result before calling encode.
struct Encoder {
    SonvidContext* ctx = nullptr;
    int open_result = -1;
    Encoder(int rate, int channels, int bit_rate) {
        register_sonvid(&mp2_encoder);
        ctx = sonvid_alloc_context2(CODEC_TYPE_AUDIO);
        ctx->sample_rate = rate;
        ctx->channels = channels;
        ctx->bit_rate = bit_rate;
        open_result = sonvid_open(ctx, &mp2_encoder);
    }
    ~Encoder() { sonvid_free_context(ctx); }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Encodes the samples, padded with silence to whole frames plus one more
    // frame so that the filter delay is flushed out. Sizes of every frame go to sizes.
    std::vector<uint8_t> encode(std::vector<int16_t> pcm, std::vector<int>* sizes = nullptr) {
        // Counted in int16_t values, not sample frames: 2304 for stereo, 1152 for mono.
        const size_t frame = size_t(1152) * ctx->channels;
        // Rounds up to whole frames, then adds one. For stereo, 5000 values give (5000 + 2303) /
        // 2304 = 3 frames, and the extra one makes 4 * 2304 = 9216. The loop below relies on this,
        // since each call is handed a pointer to a full frame of input.
        pcm.resize((pcm.size() + frame - 1) / frame * frame + frame, 0);
        std::vector<uint8_t> out;
        uint8_t buf[TQ_MPA_MAX_CODED_FRAME_SIZE];
        for (size_t pos = 0; pos < pcm.size(); pos += frame) {
            const int n = sonvid_encode_audio(ctx, buf, sizeof buf, pcm.data() + pos);
            // The EXPECT form is needed because ASSERT cannot be used in a function that returns a
            // value. The break after it keeps a negative n from forming a reversed range in the
            // insert.
            EXPECT_GT(n, 0);
            if (n <= 0)
                break;
            if (sizes)
                sizes->push_back(n);
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
};

// Asks the shell, whose exit status is 0 when the command is found. The name is pasted into the
// command line as it stands, so pass plain tool names.
bool have_tool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A directory that lives as long as the object and is removed with everything in it. Pass it by
// reference: the destructor of a copy would delete the directory while the original still uses it.
struct TempDir {
    std::string path;
    TempDir() {
        // Must be a writable array, because mkdtemp replaces the X characters in place. The result
        // points into this array and is copied into path before the array goes away.
        char tmpl[] = "/tmp/mp2enc_test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf " + path).c_str()); }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// A file that cannot be opened gives an empty vector rather than an error, so callers detect
// failure by size or content.
std::vector<uint8_t> read_file(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The stream is closed when the function returns, so an external tool started afterwards sees the
// complete file.
void write_file(const std::string& name, const void* data, size_t size) {
    std::ofstream f(name, std::ios::binary);
    f.write(static_cast<const char*>(data), std::streamsize(size));
}

// Copies bytes in host order, without swapping. An odd last byte is dropped: 5 bytes give 2
// samples.
std::vector<int16_t> as_samples(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// Mixed material made by sox: two tones, a sweep, noise bursts with silence
// between them, and a chord, as native signed 16-bit.
std::vector<int16_t> make_material(const TempDir& dir, int rate, int channels) {
    const std::string fmt = " -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                            " -b 16 -e signed ";
    // Keeps the top of the sweep below half the sampling rate: 16000 Hz gives 7200 and 32000 Hz
    // gives 14400, while 44100 Hz would give 19845 and is held to 15000.
    const int top = std::min(15000, rate * 45 / 100);
    const std::vector<std::string> pieces = {
        channels == 2 ? "synth 0.4 sine 440 sine 1000 gain -6" : "synth 0.4 sine 440 gain -6",
        "synth 0.6 sine 50/" + std::to_string(top) + " gain -8",
        "synth 0.1 whitenoise gain -12 pad 0 0.1 repeat 2",
        "synth 0.5 sine 261.63 synth sine mix 329.63 synth sine mix 392 gain -4",
    };
    std::vector<int16_t> all;
    for (size_t i = 0; i < pieces.size(); i++) {
        const std::string name = dir.file("piece" + std::to_string(i) + ".raw");
        // -R makes sox repeatable, so the noise is the same on every run and the SNR floors stay
        // meaningful. The files have no header, which is why the format is spelled out in fmt.
        const std::string cmd = "sox -R -n" + fmt + name + " " + pieces[i] + " 2>/dev/null";
        // One failed piece discards the whole material. check_round_trip asserts that the result
        // is not empty, so this shows up as a failure there.
        if (std::system(cmd.c_str()) != 0)
            return {};
        const std::vector<int16_t> s = as_samples(read_file(name));
        all.insert(all.end(), s.begin(), s.end());
    }
    return all;
}

// Decodes with mpg123. Its complaints about the stream (notes on illegal
// headers, resyncs, skipped bytes, errors) are collected; -q would hide them.
bool mpg123_decode(const TempDir& dir, const std::string& mp2, std::vector<int16_t>* pcm,
                   std::string* complaints) {
    const std::string raw = dir.file("decoded.raw");
    const std::string err = dir.file("mpg123.err");
    // Samples go to standard output and messages to standard error, each into its own file, so
    // that text cannot mix with the PCM data.
    const std::string cmd = "mpg123 -s " + mp2 + " > " + raw + " 2> " + err;
    const int rc = std::system(cmd.c_str());
    complaints->clear();
    std::ifstream e(err);
    for (std::string line; std::getline(e, line);) {
        // Some words lack their first letter so that both the capitalised and the lower-case
        // spelling match.
        for (const char* mark : {"Note", "Illegal", "rror", "arning", "esync", "kipped"})
            if (line.find(mark) != std::string::npos) {
                *complaints += line + "\n";
                // Leaves the loop over marks, so a line that contains several of them is still
                // collected once.
                break;
            }
    }
    *pcm = as_samples(read_file(raw));
    // The samples and complaints are filled in even when the exit status is not 0, so a caller may
    // ignore the result and look at the messages alone.
    return rc == 0;
}

// Lag of dec against src, in sample frames, by correlation over the first channel.
int find_delay(const std::vector<int16_t>& src, const std::vector<int16_t>& dec, int channels) {
    const size_t frames = std::min(src.size(), dec.size()) / channels;
    int best_lag = 0;
    double best = -1e300;
    // Tries each lag from 0 to 1599 and keeps the one with the largest sum of products. The
    // expected delay of 481 lies well inside this range; a longer delay could not be found.
    for (int lag = 0; lag < 1600; lag++) {
        double acc = 0;
        // The first condition keeps the index into dec within bounds as the lag grows. The second
        // limits the work to 40000 sample frames per lag.
        for (size_t n = 0; n + lag < frames && n < 40000; n++)
            acc += double(src[n * channels]) * dec[(n + lag) * channels];
        // The strict comparison keeps the smallest lag on a tie, so an all-zero signal gives 0.
        if (acc > best) {
            best = acc;
            best_lag = lag;
        }
    }
    return best_lag;
}

// Mean SNR over blocks of 1024 sample frames, leaving out blocks quieter than
// -60 dBFS; each block's SNR is limited to 100 dB.
double segmental_snr(const std::vector<int16_t>& src, const std::vector<int16_t>& dec,
                     int channels, int delay) {
    // The subtraction is done in an unsigned type, so delay must not exceed the decoded length in
    // sample frames.
    const size_t frames = std::min(src.size() / channels, dec.size() / channels - delay);
    // The energy of a block whose RMS is 32.768, one thousandth of full scale. Its square is about
    // 1073.7, so a mono block needs an energy of about 1.1 million to count.
    const double silence = 1024.0 * channels * std::pow(32768.0 * 1e-3, 2);
    double sum = 0;
    int blocks = 0;
    // Only whole blocks are measured; a shorter tail is left out.
    for (size_t b = 0; b + 1024 <= frames; b += 1024) {
        double sig = 0, err = 0;
        // Runs over interleaved values, so all channels of a block share one SNR.
        for (size_t n = b * channels; n < (b + 1024) * channels; n++) {
            const double s = src[n], d = dec[n + size_t(delay) * channels];
            sig += s * s;
            err += (s - d) * (s - d);
        }
        if (sig < silence)
            continue;
        // A block decoded exactly has err 0. The floor of 1e-3 keeps the division finite, and the
        // cap stops a few near-perfect blocks from dominating the mean.
        sum += std::min(100.0, 10 * std::log10(sig / std::max(err, 1e-3)));
        blocks++;
    }
    // With no block loud enough the result is 0, which fails the callers' floors instead of
    // producing a NaN.
    return blocks ? sum / blocks : 0;
}

// ---- a small layer II frame reader, for checking what the encoder chose ----------------

struct FrameInfo {
    // Fields as decoded by read_frame: lsf is 1 for the half sampling rates, layer is the real
    // layer number, and the indexes are the raw header values.
    int lsf, layer, protection, bitrate_index, rate_index, padding, mode;
    int sblimit;
    // Raw allocation index per channel and subband, not a number of bits. 0 means that nothing is
    // sent for that subband, and then its scfsi and sf entries stay 0 and carry no meaning.
    int alloc[2][32];
    int scfsi[2][32];
    int sf[2][32][3];
};

// Reads bits from the most significant end of each byte. With a first byte of 0xB4 (10110100),
// get(3) returns 5 and the following get(2) returns 2. No length is kept, so p must point to
// enough data for all reads.
struct Bits {
    const uint8_t* p;
    size_t pos = 0;
    uint32_t get(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; i++, pos++)
            v = v << 1 | ((p[pos >> 3] >> (7 - (pos & 7))) & 1);
        return v;
    }
};

// Parses the header, allocation, scale factor selection and scale factors, and stops before the
// samples. The fields must be read in exactly this order, because each read moves the position and
// the allocation decides what follows.
FrameInfo read_frame(const uint8_t* p) {
    FrameInfo f{};
    Bits b{p};
    EXPECT_EQ(b.get(12), 0xFFFu);
    // The ID bit is 1 for the full sampling rates, hence the inversion. The layer field counts
    // down, so a stored 2 means layer 4 - 2 = 2.
    f.lsf = 1 - int(b.get(1));
    f.layer = 4 - int(b.get(2));
    // A 1 here means no checksum. This reader goes straight from the header to the allocation, so
    // it fits only streams with the bit set, which the header test checks.
    f.protection = int(b.get(1));
    f.bitrate_index = int(b.get(4));
    f.rate_index = int(b.get(2));
    f.padding = int(b.get(1));
    b.get(1);
    f.mode = int(b.get(2));
    b.get(6);
    const int nch = f.mode == 3 ? 1 : 2;
    const int kbps = tq_mpa_bitrate_tab[f.lsf][1][f.bitrate_index];
    const int freq = tq_mpa_freq_tab[f.rate_index] >> f.lsf;
    // The table sets both the number of subbands and the width of every allocation field, so a
    // wrong choice would misread everything after the header.
    const int table = tq_mpa_l2_select_table(kbps, nch, freq, f.lsf);
    f.sblimit = tq_mpa_sblimit_table[table];
    const uint8_t* alloc = tq_mpa_alloc_tables[table];
    for (int sb = 0; sb < f.sblimit; sb++) {
        for (int ch = 0; ch < nch; ch++)
            f.alloc[ch][sb] = int(b.get(alloc[0]));
        // The first entry of each row is the field width in bits, and the row has one entry per
        // possible value. A width of 4 therefore moves on by 16 entries. This comes after the
        // channel loop because both channels use the same row.
        alloc += 1 << alloc[0];
    }
    // A separate pass, because all selection codes precede the first scale factor in the stream.
    for (int sb = 0; sb < f.sblimit; sb++)
        for (int ch = 0; ch < nch; ch++)
            if (f.alloc[ch][sb])
                f.scfsi[ch][sb] = int(b.get(2));
    for (int sb = 0; sb < f.sblimit; sb++)
        for (int ch = 0; ch < nch; ch++) {
            if (!f.alloc[ch][sb])
                continue;
            int* sf = f.sf[ch][sb];
            // The code tells which of the three parts of the frame share a factor. With code 1 and
            // the stored values 20 and 25, the result is 20, 20, 25; with code 3 it is 20, 25, 25.
            switch (f.scfsi[ch][sb]) {
            case 0: sf[0] = int(b.get(6)); sf[1] = int(b.get(6)); sf[2] = int(b.get(6)); break;
            case 1: sf[0] = sf[1] = int(b.get(6)); sf[2] = int(b.get(6)); break;
            case 2: sf[0] = sf[1] = sf[2] = int(b.get(6)); break;
            default: sf[0] = int(b.get(6)); sf[1] = sf[2] = int(b.get(6)); break;
            }
        }
    return f;
}

// ---- tables ------------------------------------------------------------------------------

TEST(Mp2EncTables, DerivedTablesHaveTheirDefiningProperties) {
    const MpaEncTables& t = tq_mpa_enc_tables();
    // Scale factors: 2.0, 2^(2/3), 2^(1/3), 1.0, ... in 20 fractional bits, never 0.
    EXPECT_EQ(t.sf_value[0], 1 << 21);
    EXPECT_EQ(t.sf_value[3], 1 << 20);
    EXPECT_EQ(t.sf_value[63], 1);
    for (int i = 1; i < 64; i++) {
        EXPECT_LE(t.sf_value[i], t.sf_value[i - 1]) << i;
        EXPECT_NEAR(t.sf_value[i], std::pow(2.0, (3 - i) / 3.0) * 1048576, 1.0) << i;
        // Shift and multiplier divide by the scale factor, to 15 fractional bits.
        const double sf = std::pow(2.0, (3 - i) / 3.0) * 1048576;
        // Worked for i = 3: the scale factor is 2^20 and the multiplier 2^15, so a shift of 5
        // gives 2^15 * 2^15 / 2^30 = 1.
        EXPECT_NEAR(std::ldexp(sf, -t.sf_shift[i]) * t.sf_mult[i] / 32768 / 32768, 1.0, 1e-4)
            << i;
    }
    // These are 1, 2^(1/3) and 2^(2/3) in 15 fractional bits with the fraction dropped: the last
    // is 52015.96 and is stored as 52015.
    const uint16_t mults[3] = {32768, 41285, 52015};
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(t.sf_mult[i], mults[i % 3]) << i;

    // Sample bits for one subband of one channel over a frame, which is 36 samples. Grouped
    // classes code three samples together: 12 groups of 5 bits make 60. Ungrouped ones are plain
    // products, such as 36 * 3 = 108 and 36 * 16 = 576.
    const int bits[17] = {60,  84,  108, 120, 144, 180, 216, 252, 288,
                          324, 360, 396, 432, 468, 504, 540, 576};
    for (int c = 0; c < 17; c++)
        EXPECT_EQ(t.class_bits[c], bits[c]) << c;

    const int classes[8] = {0, 0, 1, 1, 2, 3, 3, 4};    // d = -4 .. 3
    // The difference of two scale factor indexes is offset by 63 to form the table index, so d =
    // -4 reads entry 59. The two ends, 0 and 126, are checked below to fall in the outermost
    // classes.
    for (int d = -4; d <= 3; d++)
        EXPECT_EQ(t.scale_diff_class[d + 63], classes[d + 4]) << d;
    EXPECT_EQ(t.scale_diff_class[0], 0);
    EXPECT_EQ(t.scale_diff_class[126], 4);

    // Fixed curves: quantiser SNR rises with the class, and each code sends 1..3 factors.
    for (int c = 1; c < 17; c++)
        EXPECT_GT(tq_mpa_enc_quant_snr[c], tq_mpa_enc_quant_snr[c - 1]);
    EXPECT_EQ(tq_mpa_enc_fixed_smr[7], 25);
    EXPECT_EQ(tq_mpa_enc_fixed_smr[31], -1080);
}

TEST(Mp2EncTables, WindowIsTheStandardWindowAndCannotOverflow) {
    const MpaEncTables& t = tq_mpa_enc_tables();
    for (int i = 0; i < 512; i++) {
        // D is odd around 256 except at multiples of 64, where it is even.
        const int k = i <= 256 ? i : 512 - i;
        // The source table covers only the first half, and the rest is mirrored. For i = 300, k is
        // 212, not a multiple of 64, so the sign flips; for i = 320, k is 192 and the sign stays.
        const double d = tq_mpa_enwindow[k] * (i > 256 && k % 64 ? -1.0 : 1.0) / 65536.0;
        // The source has 16 fractional bits and the encoder's window 14, so half a unit is the
        // rounding error allowed.
        EXPECT_NEAR(t.window[i], d * 16384, 0.5 + 1e-9) << i;
    }
    // The peak falls exactly between two values, 75038 / 4 = 18759.5, and must round up to 18760.
    EXPECT_EQ(t.window[256], (75038 + 2) >> 2);
    // The window sums use 32 bits: the worst full-scale input must fit, even for
    // the pairs that the fold adds.
    int64_t worst = 0;
    for (int i = 0; i < 64; i++) {
        // Each sum takes every 64th coefficient, eight in all. Taking absolute values times 32768
        // models input whose signs all add up, and 64 bits keep the test's own sum from
        // overflowing.
        int64_t a = 0;
        for (int j = 0; j < 8; j++)
            a += std::abs(int(t.window[i + 64 * j])) * int64_t(32768);
        worst = std::max(worst, a);
    }
    EXPECT_LT(2 * worst, int64_t(1) << 31);
    // The paired layout holds the same coefficients.
    for (int b = 0; b < 8; b++)
        for (int p = 0; p < 4; p++)
            for (int k = 0; k < 8; k++) {
                // Neighbouring entries hold two terms of the same sum, 64 coefficients apart. For
                // b = 1, p = 2, k = 3, entries 102 and 103 hold window[267] and window[331].
                EXPECT_EQ(t.window_pairs[(b * 4 + p) * 16 + 2 * k], t.window[8 * b + k + 128 * p]);
                EXPECT_EQ(t.window_pairs[(b * 4 + p) * 16 + 2 * k + 1],
                          t.window[8 * b + k + 128 * p + 64]);
            }
}

// ---- analysis filter bank ----------------------------------------------------------------

// The standard's analysis, in doubles: window C = D / 32, 64 partial sums, and
// the 32 x 64 matrix cos((2k + 1)(i - 16) pi / 64).
struct ReferenceAnalysis {
    // Carries over between calls, so granules must be fed in stream order and a new signal needs a
    // new object.
    std::vector<double> fifo = std::vector<double>(512, 0.0);    // newest first
    void granule(const int16_t* in, int stride, double out[32]) {
        // Moves the history 32 places towards the old end and drops the oldest 32 samples. The
        // ranges overlap to the right, so copying must start from the back. The new samples then
        // go in reversed, with in[31] at index 0.
        std::copy_backward(fifo.begin(), fifo.end() - 32, fifo.end());
        for (int i = 0; i < 32; i++)
            fifo[31 - i] = in[i * stride] / 32768.0;
        double y[64] = {};
        for (int i = 0; i < 64; i++)
            for (int j = 0; j < 8; j++) {
                const int n = i + 64 * j;
                const int k = n <= 256 ? n : 512 - n;
                const double d = tq_mpa_enwindow[k] * (n > 256 && k % 64 ? -1.0 : 1.0) / 65536.0;
                y[i] += fifo[n] * d / 32;
            }
        for (int k = 0; k < 32; k++) {
            out[k] = 0;
            for (int i = 0; i < 64; i++)
                out[k] += std::cos((2 * k + 1) * (i - 16) * M_PI / 64) * y[i];
        }
    }
};

TEST(Mp2EncAnalysis, MatchesFloatingPointReference) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> full(-32768, 32767);
    const int frames = 40;    // over 3 history wraps
    std::vector<int16_t> pcm(size_t(frames) * 32);
    for (size_t n = 0; n < pcm.size(); n++) {
        if (n < 4000)
            pcm[n] = int16_t(full(rng));    // white full scale
        else if (n < 8000)
            pcm[n] = int16_t(20000 * std::sin(n * 0.3));
        else
            pcm[n] = n % 2 ? 32767 : -32768;    // the worst case at Nyquist
    }
    // Zeros match the reference's initial fifo, so the two can be compared from the first granule
    // on.
    std::vector<int16_t> history(MPA_HISTORY_SIZE, 0);
    int32_t pos = 0;
    ReferenceAnalysis ref;
    double max_err = 0, max_val = 0;
    for (size_t g = 0; g + 32 <= pcm.size(); g += 32) {
        int32_t out[32];
        double want[32];
        tq_mpa_analysis_granule(history.data(), &pos, &pcm[g], 1, out);
        ref.granule(&pcm[g], 1, want);
        for (int k = 0; k < 32; k++) {
            // The encoder's output has 20 fractional bits, so the reference is scaled by 2^20
            // before comparing. The limit of 24 below is about 2.3e-5 of full scale.
            max_err = std::max(max_err, std::abs(out[k] - want[k] * 1048576));
            max_val = std::max(max_val, std::abs(want[k]));
        }
        // pos must leave room for 512 samples in the history. ASSERT stops the test before a bad
        // position is used by the next call.
        ASSERT_GE(pos, 0);
        ASSERT_LE(pos, MPA_HISTORY_SIZE - 512);
    }
    // Window coefficients have 14 bits: about 2^-17 of full scale.
    EXPECT_LT(max_err, 24.0) << "max value " << max_val;
    // Guards against a pass on a signal too small to show any error.
    EXPECT_GT(max_val, 0.25);
}

TEST(Mp2EncAnalysis, ToneLandsInItsSubband) {
    // A tone in the middle of subband k carries nearly all energy to that subband.
    for (int k : {0, 5, 17, 31}) {
        std::vector<int16_t> history(MPA_HISTORY_SIZE, 0);
        int32_t pos = 0;
        double energy[32] = {};
        for (int g = 0; g < 200; g++) {
            int16_t in[32];
            // The phase runs on through g * 32 + i, so the tone has no jumps between granules. For
            // k = 5 the frequency is 5.5 / 64 of the sampling rate, halfway between the edges of
            // that subband.
            for (int i = 0; i < 32; i++)
                in[i] = int16_t(16000 * std::cos((k + 0.5) * M_PI / 32 * (g * 32 + i)));
            int32_t out[32];
            tq_mpa_analysis_granule(history.data(), &pos, in, 1, out);
            // Skips the first 640 samples, more than the 512-sample window, so the onset of the
            // tone and the spread it causes are not counted.
            if (g >= 20) {
                for (int b = 0; b < 32; b++)
                    energy[b] += double(out[b]) * out[b];
            }
        }
        double total = 0;
        for (double e : energy)
            total += e;
        EXPECT_GT(energy[k] / total, 0.999) << "subband " << k;
    }
}

TEST(Mp2EncAnalysis, VectorWindowMatchesPortable) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> full(-32768, 32767);
    const MpaWindowFn best = tq_mpa_window_best();
    std::vector<int16_t> x(512);
    for (int round = 0; round < 300; round++) {
        // Round 0 uses -32768 throughout, the one value whose negation does not fit in 16 bits.
        // Round 1 drives the sums to their extremes, and the remaining rounds use repeatable
        // random data.
        for (int i = 0; i < 512; i++) {
            if (round == 0)
                x[i] = -32768;
            else if (round == 1)    // signs that make every sum as large as it can be
                x[i] = tq_mpa_enc_tables().window[i] < 0 ? -32768 : 32767;
            else
                x[i] = int16_t(full(rng));
        }
        int32_t a[64], b[64];
        tq_mpa_window_c(x.data(), a);
        best(x.data(), b);
        // The sums are integers, so the results must match bit for bit and no tolerance is given.
        ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "round " << round;
    }
}

// ---- init --------------------------------------------------------------------------------

TEST(Mp2EncInit, RefusesWhatTheFormatCannotCarry) {
    struct Case {
        int rate, channels, bit_rate;
        const char* message;    // null: accepted
    } const cases[] = {
        {44100, 3, 192000, "encoding 3 channel(s) is not allowed in mp2\n"},
        {44100, 0, 192000, "encoding 0 channel(s) is not allowed in mp2\n"},
        {11025, 2, 64000, "Sampling rate 11025 is not allowed in mp2\n"},
        {44100, 2, 100000, "bitrate 100 is not allowed in mp2\n"},
        {44100, 2, 999, "bitrate 0 is not allowed in mp2\n"},    // free format
        {44100, 2, 0, "bitrate 0 is not allowed in mp2\n"},
        {44100, 2, -64000, "bitrate -64 is not allowed in mp2\n"},
        {48000, 2, 448000, "bitrate 448 is not allowed in mp2\n"},
        {24000, 2, 192000, "bitrate 192 is not allowed in mp2\n"},    // above the half-rate row
        {44100, 2, 80000, "bitrate 80 is not allowed in mp2 with 2 channel(s)\n"},
        {32000, 2, 32000, "bitrate 32 is not allowed in mp2 with 2 channel(s)\n"},
        {48000, 1, 224000, "bitrate 224 is not allowed in mp2 with 1 channel(s)\n"},
        {44100, 1, 384000, "bitrate 384 is not allowed in mp2 with 1 channel(s)\n"},
        {44100, 2, 192999, nullptr},    // whole kbit/s count
        {32000, 1, 32000, nullptr},
        {48000, 2, 384000, nullptr},
        {16000, 2, 8000, nullptr},     // every pairing is allowed at half rate
        {22050, 1, 160000, nullptr},
    };
    for (const Case& c : cases) {
        // Declared before the encoder, so that it catches what the constructor logs and is still
        // in place when the encoder is destroyed.
        LogCapture log;
        Encoder enc(c.rate, c.channels, c.bit_rate);
        const std::string what = std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) +
                                 " ch, " + std::to_string(c.bit_rate) + " bit/s";
        if (c.message) {
            EXPECT_EQ(enc.open_result, -1) << what;
            EXPECT_NE(g_log.find(c.message), std::string::npos) << what << ": " << g_log;
            // A refused open must leave the context without a codec attached.
            EXPECT_EQ(enc.ctx->codec, nullptr) << what;
        } else {
            EXPECT_EQ(enc.open_result, 0) << what << ": " << g_log;
            EXPECT_EQ(enc.ctx->frame_size, 1152) << what;
            // ASSERT, because the next line dereferences the pointer.
            ASSERT_NE(enc.ctx->last_coded_picture, nullptr) << what;
            EXPECT_EQ(enc.ctx->last_coded_picture->is_keyframe, 1) << what;
        }
    }
}

// ---- frames ------------------------------------------------------------------------------

TEST(Mp2EncFrames, HeaderSizeAndPadding) {
    struct Case {
        int rate, channels, kbps;
        int lsf, bitrate_index, rate_index, mode, sblimit;
    } const cases[] = {
        {44100, 2, 192, 0, 10, 0, 0, 30},
        {48000, 1, 64, 0, 4, 1, 3, 27},
        {32000, 2, 64, 0, 4, 2, 0, 12},
        {48000, 2, 64, 0, 4, 1, 0, 8},
        {24000, 2, 160, 1, 14, 1, 0, 30},
        {22050, 1, 8, 1, 1, 0, 3, 30},
        {16000, 2, 96, 1, 10, 2, 0, 30},
        {32000, 2, 384, 0, 14, 2, 0, 30},
    };
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> noise(-3000, 3000);
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.rate) + "/" + std::to_string(c.channels) +
                                 "/" + std::to_string(c.kbps);
        Encoder enc(c.rate, c.channels, c.kbps * 1000);
        ASSERT_EQ(enc.open_result, 0) << what;
        const int frames = 40;
        // One frame short of the count, because encode adds a frame of silence. The input is
        // already a whole number of frames, so rounding adds nothing.
        std::vector<int16_t> pcm(size_t(1152) * c.channels * (frames - 1));
        for (auto& v : pcm)
            v = int16_t(noise(rng));
        std::vector<int> sizes;
        const std::vector<uint8_t> out = enc.encode(pcm, &sizes);
        // ASSERT, because the loop below indexes sizes up to this count.
        ASSERT_EQ(int(sizes.size()), frames) << what;

        // Each frame has its nominal size, and the padding keeps the running
        // length within a byte of the exact rate.
        const int64_t num = int64_t(c.kbps) * 144000, den = c.rate;
        size_t offset = 0;
        int64_t total = 0;
        for (int i = 0; i < frames; i++) {
            const FrameInfo f = read_frame(&out[offset]);
            EXPECT_EQ(f.lsf, c.lsf) << what;
            EXPECT_EQ(f.layer, 2) << what;
            EXPECT_EQ(f.protection, 1) << what;
            EXPECT_EQ(f.bitrate_index, c.bitrate_index) << what;
            EXPECT_EQ(f.rate_index, c.rate_index) << what;
            EXPECT_EQ(f.mode, c.mode) << what;
            EXPECT_EQ(f.sblimit, c.sblimit) << what;
            EXPECT_EQ(sizes[i], num / den + f.padding) << what << " frame " << i;
            for (int ch = 0; ch < c.channels; ch++)
                for (int sb = 0; sb < f.sblimit; sb++) {
                    if (!f.alloc[ch][sb])
                        continue;
                    // Index 63 is not a valid scale factor in a stream, so 62 is the largest that
                    // may appear.
                    for (int p = 0; p < 3; p++)
                        EXPECT_LT(f.sf[ch][sb][p], 63) << what;
                }
            offset += size_t(sizes[i]);
            total += sizes[i];
            // Both checks multiply by den to stay in integers. Together they say that the running
            // total is the exact length rounded down: 626.94 allows 626 after one frame, and
            // 1253.88 allows 1253 after two, so the second frame is padded to 627.
            const int64_t exact = (i + 1) * num;    // bytes * den
            EXPECT_LE(total * den, exact) << what << " frame " << i;
            EXPECT_GT((total + 1) * den, exact) << what << " frame " << i;
        }
        EXPECT_EQ(offset, out.size());
        if (c.rate == 44100 && c.kbps == 192) {
            EXPECT_EQ(sizes[0], 626);
            EXPECT_EQ(sizes[1], 627);
        }
    }
}

TEST(Mp2EncFrames, SilenceUsesTheSmallestScaleFactorAndTheWholeFrame) {
    Encoder enc(44100, 2, 192000);
    ASSERT_EQ(enc.open_result, 0);
    std::vector<int16_t> pcm(1152 * 2 * 4, 0);
    // Entry 1000 of the interleaved data is sample frame 500 of the first channel. The window peak
    // is 75038 / 65536 = 1.145, so this sample reaches at most 2^-15 * 1.145 / 32 = 1.09e-6 in a
    // subband, under scale factor 62 at 1.20e-6.
    pcm[1000] = 1;    // a lone LSB stays below every scale factor but the smallest
    std::vector<int> sizes;
    const std::vector<uint8_t> out = enc.encode(pcm, &sizes);
    size_t offset = 0;
    for (int size : sizes) {
        const FrameInfo f = read_frame(&out[offset]);
        // Silence does not shorten a frame: at a constant bit rate the size depends only on the
        // rates and the padding.
        EXPECT_EQ(size, 626 + f.padding);
        int allocated = 0;
        for (int ch = 0; ch < 2; ch++)
            for (int sb = 0; sb < f.sblimit; sb++)
                if (f.alloc[ch][sb]) {
                    allocated++;
                    for (int p = 0; p < 3; p++)
                        EXPECT_EQ(f.sf[ch][sb][p], 62) << "subband " << sb;
                }
        // The bits still go out by the fixed curve: the lowest subband gets the most.
        EXPECT_GT(allocated, 20);
        EXPECT_GE(f.alloc[0][0], f.alloc[0][20]);
        offset += size_t(size);
    }
}

TEST(Mp2EncFrames, ShortBufferIsRefusedWithoutWriting) {
    Encoder enc(48000, 2, 384000);
    ASSERT_EQ(enc.open_result, 0);
    std::vector<int16_t> pcm(1152 * 2, 100);
    // A frame at this setting takes 384 * 144000 / 48000 = 1152 bytes, so the buffer is one byte
    // short. The fill pattern reveals any byte written before the refusal.
    std::vector<uint8_t> small(1151, 0xAA);
    LogCapture log;
    EXPECT_EQ(sonvid_encode_audio(enc.ctx, small.data(), int(small.size()), pcm.data()),
              ERR_INVALID_DATA);
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t v) { return v == 0xAA; }));
    std::vector<uint8_t> exact(1152);
    // Uses the same context again: a refusal must leave the encoder able to continue, and a buffer
    // of exactly the frame size must be enough.
    EXPECT_EQ(sonvid_encode_audio(enc.ctx, exact.data(), 1152, pcm.data()), 1152);
}

// ---- round trips -------------------------------------------------------------------------

struct RoundTrip {
    int rate, channels, kbps;
    double min_snr;    // dB, a floor a few dB under what the encoder reaches
};

// Encodes generated material, decodes it with mpg123, aligns it and measures the SNR, then does
// the same with twolame on the same samples. A failed ASSERT leaves only this function, so the
// callers' loops go on to the next case.
void check_round_trip(const RoundTrip& c, bool print) {
    const std::string what = std::to_string(c.rate) + " Hz " + std::to_string(c.channels) +
                             " ch " + std::to_string(c.kbps) + "k";
    TempDir dir;
    const std::vector<int16_t> src = make_material(dir, c.rate, c.channels);
    ASSERT_FALSE(src.empty()) << what;

    Encoder enc(c.rate, c.channels, c.kbps * 1000);
    ASSERT_EQ(enc.open_result, 0) << what;
    std::vector<int> sizes;
    const std::vector<uint8_t> mp2 = enc.encode(src, &sizes);
    const std::string ours = dir.file("ours.mp2");
    write_file(ours, mp2.data(), mp2.size());

    std::vector<int16_t> dec;
    std::string complaints;
    ASSERT_TRUE(mpg123_decode(dir, ours, &dec, &complaints)) << what;
    EXPECT_EQ(complaints, "") << what;
    // Every encoded frame must yield 1152 decoded sample frames, so a frame that the decoder skips
    // shows up here even without a message.
    EXPECT_EQ(dec.size(), sizes.size() * 1152 * c.channels) << what;
    const int delay = find_delay(src, dec, c.channels);
    // The analysis and synthesis filters together delay the signal by 512 - 31 = 481 samples. A
    // different value would mean that the filter history is out of step.
    EXPECT_EQ(delay, 481) << what;
    const double snr = segmental_snr(src, dec, c.channels, delay);
    EXPECT_GT(snr, c.min_snr) << what;

    const std::string raw = dir.file("src.raw");
    write_file(raw, src.data(), src.size() * 2);
    const std::string theirs = dir.file("twolame.mp2");
    const std::string cmd = "twolame --quiet -r -s " + std::to_string(c.rate) + " -N " +
                            std::to_string(c.channels) + " -m " + (c.channels == 2 ? "s" : "m") +
                            " -b " + std::to_string(c.kbps) + " " + raw + " " + theirs +
                            " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << what << ": " << cmd;
    std::vector<int16_t> tdec;
    std::string tcomp;
    ASSERT_TRUE(mpg123_decode(dir, theirs, &tdec, &tcomp)) << what << ": twolame's stream";
    // The delay is measured again rather than reused, since another encoder may delay the signal
    // by a different amount.
    const double peer = segmental_snr(src, tdec, c.channels, find_delay(src, tdec, c.channels));
    if (print)
        std::printf("  %-22s segmental SNR %6.2f dB   twolame %6.2f dB\n", what.c_str(), snr, peer);
    // Allocating by the measured subband levels should keep us at least level
    // with a psychoacoustic encoder on this measure.
    EXPECT_GE(snr, peer - 1.0) << what;
}

TEST(Mp2EncRoundTrip, Mpg123DecodesEveryFrame) {
    if (!have_tool("sox") || !have_tool("mpg123") || !have_tool("twolame"))
        GTEST_SKIP() << "sox, mpg123 or twolame missing";
    const RoundTrip cases[] = {
        {44100, 2, 192, 58}, {48000, 1, 64, 56}, {32000, 2, 64, 42}, {44100, 2, 384, 62},
        {32000, 1, 32, 48},  {24000, 2, 160, 51}, {22050, 1, 32, 48}, {16000, 2, 96, 40},
    };
    for (const RoundTrip& c : cases)
        check_round_trip(c, true);
}

// The check above must be able to fail: a damaged header is reported.
TEST(Mp2EncRoundTrip, Mpg123CheckSeesDamage) {
    if (!have_tool("mpg123"))
        GTEST_SKIP() << "mpg123 missing";
    TempDir dir;
    Encoder enc(48000, 2, 128000);    // 384-byte frames, never padded
    ASSERT_EQ(enc.open_result, 0);
    // Eight frames of input plus the flush frame give nine frames, so the damaged one has intact
    // frames on both sides.
    std::vector<uint8_t> mp2 = enc.encode(std::vector<int16_t>(1152 * 2 * 8, 1000));
    // The second byte of the fourth frame holds the last four sync bits, the ID, the layer and the
    // protection bit. Zero destroys the sync word.
    mp2[384 * 3 + 1] = 0;
    const std::string name = dir.file("damaged.mp2");
    write_file(name, mp2.data(), mp2.size());
    std::vector<int16_t> dec;
    std::string complaints;
    // The exit status is not checked, because the test is about the messages that the round trip
    // relies on.
    mpg123_decode(dir, name, &dec, &complaints);
    EXPECT_NE(complaints, "");
}

// The whole sweep of rates, modes and bit rates: TAVRIN_MP2_FULL=1.
TEST(Mp2EncRoundTrip, FullSweep) {
    if (!std::getenv("TAVRIN_MP2_FULL"))
        GTEST_SKIP() << "set TAVRIN_MP2_FULL=1 for the full sweep";
    if (!have_tool("sox") || !have_tool("mpg123") || !have_tool("twolame"))
        GTEST_SKIP() << "sox, mpg123 or twolame missing";
    for (int rate : {32000, 44100, 48000, 16000, 22050, 24000}) {
        const int lsf = rate < 32000;
        for (int channels : {1, 2})
            for (int i = 1; i < 15; i++) {
                // Index 0 is the free format and 15 is not a valid rate, so the loop covers 1 to
                // 14.
                const int kbps = tq_mpa_bitrate_tab[lsf][1][i];
                // These full-rate stereo pairings, and the mono ones from 224 kbit/s up, are
                // refused at init, so they would fail to open here. At half rate nothing is
                // skipped, which gives 3 * 2 * 14 = 84 cases.
                if (!lsf && channels == 2 && (kbps == 32 || kbps == 48 || kbps == 56 || kbps == 80))
                    continue;
                if (!lsf && channels == 1 && kbps >= 224)
                    continue;
                // One low floor of 2 dB serves all pairings, down to the lowest bit rates; the
                // comparison with twolame is the stricter check here.
                check_round_trip({rate, channels, kbps, 2}, true);
            }
    }
}

}  // namespace
