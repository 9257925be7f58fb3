// MPEG audio decoder: table structure, the synthesis kernels against slow references, error
// paths on damaged packets, and whole streams from lame and twolame against mpg123.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codec/mpegaudio_dec.h"
#include "codec/mpegaudio_l3_tables.h"
#include "codec/mpegaudio_tables.h"
#include "codec/sonvid.h"
#include "util/cpu.h"
#include "util/log.h"

namespace {
namespace fs = std::filesystem;

// ---- helpers ------------------------------------------------------------------------------
bool have_tool(const char* name) {
    // The lookup runs in the shell that std::system starts and succeeds when that shell finds the
    // name. Tests that need an encoder or the peer decoder turn a false result into a skip rather
    // than a failure. The name goes into the command unquoted, so it has to be a plain word.
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::vector<uint8_t> read_file(const fs::path& p) {
    // A file that cannot be opened yields an empty vector and no error. The callers notice it
    // later, through their checks on frame or sample counts.
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Owns a scratch directory for the length of a test, early returns from ASSERT macros included.
// Pass it by reference: a copy's destructor would delete the directory while the original is still
// in use.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp writes the final name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/mpadec_test_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const char* name) const { return (path / name).string(); }
};

// A WAV of tones, a sweep and bursts of noise with sharp attacks (which make encoders
// switch to short blocks).
void write_test_wav(const std::string& file, int rate, int channels, double seconds) {
    // Counts sample frames, not samples: half a second at 44100 Hz is 22050 frames, which take
    // 44100 values in stereo.
    const int n = int(rate * seconds);
    std::vector<int16_t> pcm(size_t(n) * channels);
    // The fixed seed makes the noise repeat from run to run, so the encoders get the same input
    // each time for the same rate, channel count and length.
    uint32_t lcg = 12345;
    for (int i = 0; i < n; i++) {
        const double t = double(i) / rate;
        // At 44100 Hz the period is 14700 frames and the burst fills the first 1102 of them, about
        // 25 ms. The jump from noise level 0.02 to 0.5 is the attack.
        const bool burst = (i % (rate / 3)) < rate / 40;
        for (int c = 0; c < channels; c++) {
            // The generator steps once per channel, so the two channels carry different noise.
            // Unsigned overflow wraps by definition and is part of the recurrence.
            lcg = lcg * 1664525u + 1013904223u;
            const double noise = (int32_t(lcg) / 2147483648.0) * (burst ? 0.5 : 0.02);
            const double f0 = c ? 440.0 : 330.0;
            // The phase is quadratic in time, so the frequency rises linearly from 100 Hz by rate
            // / 16 over the whole file. At 44100 Hz the sweep ends near 2856 Hz.
            const double sweep = std::sin(2 * M_PI * (100 * t + 0.25 * rate / 8 * t * t / seconds));
            double v = 0.3 * std::sin(2 * M_PI * f0 * t) + 0.15 * sweep + noise;
            // The parts add up to at most 0.3 + 0.15 + 0.5 = 0.95, which gives a peak of 28500.
            // The clamp is a guard in case the levels are raised, since a value past the 16-bit
            // range would not survive the cast.
            pcm[size_t(i) * channels + c] = int16_t(std::lrint(std::clamp(v, -1.0, 1.0) * 30000));
        }
    }
    std::ofstream f(file, std::ios::binary);
    // The helpers write the integer's bytes as they lie in memory. WAV fields are little-endian,
    // so this gives a correct header on a little-endian host.
    auto put32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t data = uint32_t(pcm.size() * 2);
    f.write("RIFF", 4);
    // The RIFF size leaves out its own eight bytes: 4 for WAVE, 24 for the format chunk with its
    // header and 8 for the data chunk's header make 36, plus the samples.
    put32(36 + data);
    f.write("WAVEfmt ", 8);
    put32(16);
    put16(1);
    put16(uint16_t(channels));
    put32(uint32_t(rate));
    put32(uint32_t(rate * channels * 2));
    put16(uint16_t(channels * 2));
    put16(16);
    f.write("data", 4);
    put32(data);
    f.write(reinterpret_cast<const char*>(pcm.data()), data);
}

// Splits an MPEG audio stream into frames by walking the headers (skipping an ID3v2 tag).
std::vector<std::vector<uint8_t>> split_frames(const std::vector<uint8_t>& s) {
    // Collects the complete frames in stream order. Bytes that do not start a usable header are
    // stepped over one at a time, so junk between frames does not end the walk.
    std::vector<std::vector<uint8_t>> frames;
    size_t pos = 0;
    // The tag size is stored as four groups of seven bits and does not count the ten-byte tag
    // header. Size bytes 0, 0, 2, 1 mean 2 * 128 + 1 = 257, so the walk starts at 267.
    if (s.size() > 10 && std::memcmp(s.data(), "ID3", 3) == 0)
        pos = 10 + ((s[6] & 127) << 21 | (s[7] & 127) << 14 | (s[8] & 127) << 7 | (s[9] & 127));
    MpaDecoderState st{};
    while (pos + 4 <= s.size()) {
        // The first byte is widened to unsigned before the shift, because shifting a promoted int
        // by 24 could run into its sign bit.
        const uint32_t h = uint32_t(s[pos]) << 24 | s[pos + 1] << 16 | s[pos + 2] << 8 | s[pos + 3];
        // The validity check comes first, so the header decoder sees plausible words alone. Its
        // nonzero result covers free format, where the header gives no frame size to step by.
        if (!tq_mpa_header_valid(h) || tq_mpegaudio_decode_header(&st, h) != 0) {
            pos++;
            continue;
        }
        // A last frame that is cut off is dropped and ends the walk, so each returned frame holds
        // as many bytes as its header promises.
        if (pos + size_t(st.frame_size) > s.size())
            break;
        frames.emplace_back(s.begin() + long(pos), s.begin() + long(pos + st.frame_size));
        pos += size_t(st.frame_size);
    }
    return frames;
}

// Lets a unique_ptr own a context, so that a test leaving early through an ASSERT still frees it.
// The deleter does not run for a null pointer.
struct CtxDeleter {
    void operator()(SonvidContext* c) const { sonvid_free_context(c); }
};
using CtxPtr = std::unique_ptr<SonvidContext, CtxDeleter>;

// Registers the decoders, allocates a context and opens it. Returns null when the open fails, in
// which case the context is freed on the way out, so callers assert on the pointer or test it
// before decoding.
CtxPtr open_decoder(Sonvid* codec, const std::vector<uint8_t>& extradata = {}) {
    // This runs on each call, so the tests rely on repeated registration of the same decoder being
    // accepted.
    register_sonvid(&mp2_decoder);
    register_sonvid(&mp3_decoder);
    register_sonvid(&mp3adu_decoder);
    register_sonvid(&mp3on4_decoder);
    CtxPtr ctx(sonvid_alloc_context2(CODEC_TYPE_AUDIO));
    static std::vector<uint8_t> keep;
    if (!extradata.empty()) {
        // The context gets a pointer and not a copy, so the bytes are kept in a static vector that
        // outlives this call. A later call with other extradata overwrites them, which rules out
        // two such decoders side by side with different data.
        keep = extradata;
        ctx->extradata = keep.data();
        ctx->extradata_size = int(keep.size());
    }
    if (sonvid_open(ctx.get(), codec) < 0)
        return nullptr;
    return ctx;
}

// Decodes frame by frame; returns the interleaved samples.
std::vector<int16_t> decode_frames(SonvidContext* ctx, const std::vector<std::vector<uint8_t>>& frames) {
    // The decoder keeps its state in ctx, so the frames have to come in stream order. A frame that
    // yields no samples adds nothing here, and the shorter total then shows up in the callers'
    // size comparisons.
    std::vector<int16_t> out;
    std::vector<int16_t> buf(SONVID_MAX_AUDIO_FRAME_SIZE / 2);
    for (const auto& f : frames) {
        // The size is the buffer's capacity in bytes on entry and the bytes produced on return. It
        // has to be reset for each frame, or the previous frame's output size would serve as the
        // capacity.
        int size = SONVID_MAX_AUDIO_FRAME_SIZE;
        const int ret = sonvid_decode_audio2(ctx, buf.data(), &size, f.data(), int(f.size()));
        // An expectation and not an assertion: a mismatch is reported and the loop carries on,
        // which also keeps the function free to return a value.
        EXPECT_EQ(ret, int(f.size()));
        out.insert(out.end(), buf.begin(), buf.begin() + size / 2);
    }
    return out;
}

// Copies the raw bytes in host order, which avoids reading the byte buffer through a misaligned
// pointer. An odd last byte is dropped by the division.
std::vector<int16_t> to_s16(const std::vector<uint8_t>& raw) {
    std::vector<int16_t> v(raw.size() / 2);
    std::memcpy(v.data(), raw.data(), v.size() * 2);
    return v;
}

// Captured log lines.
std::vector<std::string>* g_log_lines = nullptr;
// The callback has no argument for a destination, so it finds the active capture through the
// global pointer. Level and context are ignored, hence lines of each level are recorded, cut at
// 511 characters.
void capture_log(void*, int, const char* fmt, va_list vl) {
    char line[512];
    std::vsnprintf(line, sizeof(line), fmt, vl);
    if (g_log_lines)
        g_log_lines->push_back(line);
}
// Redirects the log for the life of the object. Captures must not overlap: the destructor clears
// the shared pointer and restores the default callback, which would silence an outer capture as
// well.
struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        g_log_lines = &lines;
        av_log_set_callback(capture_log);
    }
    ~LogCapture() {
        av_log_set_callback(av_log_default_callback);
        g_log_lines = nullptr;
    }
    // Compares whole lines, so the expected text has to include the trailing newline and the exact
    // numbers.
    int count(const std::string& s) const { return int(std::count(lines.begin(), lines.end(), s)); }
};

// ---- tables -------------------------------------------------------------------------------
TEST(MpaTables, HuffmanCodesArePrefixFreeAndComplete) {
    for (const TqMpaHuffCodes& h : tq_mpa_huff_codes) {
        // A table holds a code for each pair (x, y) with both values below size, stored at x *
        // size + y. The same index is used by the frame builders below.
        const int n = h.size * h.size;
        double kraft = 0;
        for (int i = 0; i < n; i++) {
            ASSERT_LT(h.codes[i], 1u << h.bits[i]) << "table " << h.number << " entry " << i;
            // Adds the share of all bit strings that start with this code. Lengths 1, 2, 3, 3 give
            // 1/2 + 1/4 + 1/8 + 1/8 = 1, so a sum of exactly 1 with no prefixes means that any
            // input bits lead to some code.
            kraft += std::ldexp(1.0, -h.bits[i]);
            for (int j = 0; j < n; j++) {
                // The shorter code alone can be a prefix, and skipping the other direction keeps
                // the shift below from being negative. Equal lengths are still compared, which
                // catches duplicates.
                if (i == j || h.bits[i] > h.bits[j])
                    continue;
                // Cuts the longer code to the shorter one's length. For instance 0110 shifted
                // right by two is 01, which would clash with a two-bit code 01.
                EXPECT_NE(h.codes[j] >> (h.bits[j] - h.bits[i]), h.codes[i])
                    << "table " << h.number << ": code " << i << " prefixes " << j;
            }
        }
        // The terms are powers of two whose sums a double holds exactly, so comparing with 1 needs
        // no allowance for rounding.
        EXPECT_DOUBLE_EQ(kraft, 1.0) << "table " << h.number;
    }
    double kraft = 0;
    for (int i = 0; i < 16; i++)
        kraft += std::ldexp(1.0, -tq_mpa_quad_bits[i]);
    EXPECT_DOUBLE_EQ(kraft, 1.0);
    // Every table number maps to codes of the right size; 4 and 14 are unused.
    for (int t = 1; t < 32; t++) {
        if (t == 4 || t == 14) {
            EXPECT_EQ(tq_mpa_huff_select[t].codes, -1);
            continue;
        }
        const TqMpaHuffCodes& h = tq_mpa_huff_codes[tq_mpa_huff_select[t].codes];
        // Tables 16 to 23 share one set of codes and 24 to 31 another, differing in linbits. Table
        // 18, for example, must lead to the set numbered 16. Below 16 each number has codes of its
        // own and no linbits.
        EXPECT_EQ(h.number, t < 16 ? t : t < 24 ? 16 : 24);
        EXPECT_EQ(tq_mpa_huff_select[t].linbits != 0, t >= 16);
    }
}

// The band widths must cover a granule exactly: 576 lines for long blocks, or 192 for each of the
// three windows of a short block. A wrong width would shift all later bands.
TEST(MpaTables, BandsFillTheGranule) {
    for (int r = 0; r < 9; r++) {
        int sum = 0;
        for (int b = 0; b < 22; b++)
            sum += tq_mpa_band_size_long[r][b];
        EXPECT_EQ(sum, 576) << r;
        sum = 0;
        for (int b = 0; b < 13; b++)
            sum += tq_mpa_band_size_short[r][b];
        EXPECT_EQ(sum, 192) << r;
    }
    // Half-rate scale-factor groups cover 21 long bands or 12 short bands times 3.
    for (int t = 0; t < 6; t++) {
        // The second index is the block kind: 0 long, 1 short, 2 mixed. The mixed total of 33 is 6
        // long bands plus 9 short bands in three windows each. L3Gen::scale_factors indexes the
        // table in the same way.
        int n[3] = {};
        for (int k = 0; k < 3; k++)
            for (int g = 0; g < 4; g++)
                n[k] += tq_mpa_lsf_nsf[t][k][g];
        EXPECT_EQ(n[0], 21) << t;
        EXPECT_EQ(n[1], 36) << t;
        EXPECT_EQ(n[2], 33) << t;
    }
}

TEST(MpaTables, AllocationTablesMatchTheirSubbandLimits) {
    for (int t = 0; t < 5; t++) {
        // Each subband's entry is a run of 1 << nbal bytes: first nbal itself, then the quantiser
        // class for each nonzero allocation. With nbal 4 that is 16 bytes, with classes at 1 to
        // 15.
        const uint8_t* p = tq_mpa_alloc_tables[t];
        for (int sb = 0; sb < tq_mpa_sblimit_table[t]; sb++) {
            const int nbal = p[0];
            ASSERT_GE(nbal, 2);
            ASSERT_LE(nbal, 4);
            int last_steps = 0;
            for (int a = 1; a < (1 << nbal); a++) {
                ASSERT_LT(p[a], TQ_MPA_QUANT_CLASSES);
                // Larger allocation codes have to mean strictly finer quantisers within a subband,
                // so a swapped or repeated class fails here.
                EXPECT_GT(tq_mpa_quant_steps[p[a]], last_steps) << "table " << t << " sb " << sb;
                last_steps = tq_mpa_quant_steps[p[a]];
            }
            p += 1 << nbal;
        }
    }
    for (int c = 0; c < TQ_MPA_QUANT_CLASSES; c++) {
        // A negative width marks a class that packs three samples into one code word. With 3 steps
        // there are 27 combinations, which fit 5 bits. A plain class of b bits has 2^b - 1 steps,
        // since the all-ones code is left out, so 4 bits give 15.
        const int b = tq_mpa_quant_bits[c];
        const int steps = tq_mpa_quant_steps[c];
        if (b < 0)
            EXPECT_LE(steps * steps * steps, 1 << -b);
        else
            EXPECT_EQ(steps, (1 << b) - 1);
    }
    // Selection: lsf always 4; 44.1 kHz 128 kbit/s stereo 0, 192 kbit/s stereo 1, 32 kbit/s
    // mono 2, 32 kHz 64 kbit/s stereo 3.
    EXPECT_EQ(tq_mpa_l2_select_table(64, 2, 24000, 1), 4);
    EXPECT_EQ(tq_mpa_l2_select_table(128, 2, 44100, 0), 0);
    EXPECT_EQ(tq_mpa_l2_select_table(192, 2, 44100, 0), 1);
    EXPECT_EQ(tq_mpa_l2_select_table(32, 1, 44100, 0), 2);
    EXPECT_EQ(tq_mpa_l2_select_table(64, 2, 32000, 0), 3);
    // Every MPEG-1 layer II rate index gives a table whose subbands fit a frame.
    for (int i = 1; i < 15; i++)
        EXPECT_LT(tq_mpa_bitrate_tab[0][1][i - 1], tq_mpa_bitrate_tab[0][1][i]);
}

TEST(MpaTables, SynthesisWindowIsTheStandardPrototype) {
    // The prototype h[n] (the window with every odd block of 64 negated) is symmetric about
    // 256, peaks there and sums to the filter bank's gain.
    static TqMpaSynthWindow window;
    tq_mpa_synth_init(&window);
    const int32_t* w = window.d;
    // Undoes the alternating sign that the stored window has per block of 64. For n = 70 the block
    // number is 1, so the value is negated; for n = 130 it is 2 and the value stays as it is.
    auto h = [&](int n) { return ((n / 64) & 1) ? -double(w[n]) : double(w[n]); };
    double sum = 0;
    // Starts at 1 because the mirror of 0 would be index 512, past the end of the window.
    for (int n = 1; n < 512; n++) {
        EXPECT_EQ(h(n), h(512 - n)) << n;
        EXPECT_LE(h(n), h(256));
        sum += h(n);
    }
    // The window is scaled by 65536, so the peak of 75038 stands for about 1.145.
    EXPECT_EQ(w[256], 75038);
    EXPECT_NEAR(sum / 65536.0, 64.0, 0.01);    // DC gain of the bank (D is 32 times C)
}

// ---- kernels -------------------------------------------------------------------------------
TEST(MpaSynth, Dct32MatchesDirectSum) {
    std::mt19937 rng(7);
    // Random values stay within half of the 2^25 limit, so clamping plays no part in them. The
    // special trials cover the limit itself and what lies beyond it.
    std::uniform_int_distribution<int32_t> dist(-(1 << 24), 1 << 24);
    for (int trial = 0; trial < 50; trial++) {
        int32_t s[32], x[32];
        for (int& v : s)
            v = trial == 0 ? (1 << 25) : trial == 1 ? -(1 << 25) : dist(rng);
        // Multiples of three get the largest integer, the other odd positions the smallest, and
        // the remaining even ones land just above the limit, such as 2^25 + 2 at k = 2. A kernel
        // that adds before it clamps would overflow here.
        if (trial == 3)    // beyond the limit on both sides: clamped alike by every kernel
            for (int k = 0; k < 32; k++)
                s[k] = (k * 7) % 3 == 0 ? INT32_MAX : (k % 2 ? INT32_MIN : (1 << 25) + k);
        // The signs alternate from plus in the first half and from minus in the second, so each
        // input has the same sign as its mirror at 31 - k.
        if (trial == 2)    // the pattern that grows the folded differences most
            for (int k = 0; k < 32; k++)
                s[k] = (k < 16) == ((k & 1) == 0) ? (1 << 25) : -(1 << 25);
        // The mask is global and decides which kernel the next call uses: 0 leaves the portable
        // one, CPU_FLAG_ALL allows SIMD. It has to be set right before each call that is meant for
        // one particular kernel.
        tq_set_cpu_mask(0);
        tq_mpa_dct32(x, s);
        int32_t xs[32];
        tq_set_cpu_mask(CPU_FLAG_ALL);
        tq_mpa_dct32(xs, s);
        ASSERT_EQ(0, std::memcmp(x, xs, sizeof(x))) << "SIMD differs, trial " << trial;
        for (int i = 0; i < 32; i++) {
            // The plain cosine sum, with the inputs clamped as the kernels clamp them. In trial 0
            // output 0 is 32 * 2^25 = 2^30, where the relative part of the tolerance adds about
            // 107 to the fixed 16.
            double ref = 0;
            for (int k = 0; k < 32; k++)
                ref += std::clamp(s[k], -(1 << 25), 1 << 25) *
                       std::cos((2 * k + 1) * i * M_PI / 64);
            // 16 units of 2^-23 move an output sample by about a tenth of its last bit.
            EXPECT_NEAR(x[i], ref, 16.0 + std::fabs(ref) * 1e-7) << "trial " << trial << " i " << i;
        }
    }
}

// The filter bank against the standard's procedure in double precision.
TEST(MpaSynth, FilterMatchesReferenceAndSimdMatchesPortable) {
    static TqMpaSynthWindow window;
    tq_mpa_synth_init(&window);
    const int32_t* w = window.d;
    std::mt19937 rng(3);
    // Inputs stay within 1/64 of the 2^23 full scale. The reference below does not clip, so the
    // comparison needs output that stays inside the 16-bit range.
    std::uniform_int_distribution<int32_t> dist(-(1 << 17), 1 << 17);
    std::vector<double> vfifo(1024, 0.0);
    // The history, its offset and the carried remainder pass from block to block, so each kernel
    // needs a set of its own. With a shared set, the second call would continue from the first
    // one's state.
    std::vector<double> buf_c(TQ_MPA_SYNTH_BUF_SIZE), buf_s(TQ_MPA_SYNTH_BUF_SIZE);
    int off_c = 0, off_s = 0, rem_c = 0, rem_s = 0;
    double max_err = 0;
    for (int blk = 0; blk < 200; blk++) {
        int32_t sb[32];
        for (int& v : sb)
            v = dist(rng);
        int16_t out_c[32], out_s[32];
        tq_set_cpu_mask(0);
        tq_mpa_synth_filter(buf_c.data(), &off_c, &window, &rem_c, out_c, 1, sb);
        tq_set_cpu_mask(CPU_FLAG_ALL);
        tq_mpa_synth_filter(buf_s.data(), &off_s, &window, &rem_s, out_s, 1, sb);
        ASSERT_EQ(0, std::memcmp(out_c, out_s, sizeof(out_c))) << blk;
        // Reference: shift V, matrix, build U, window with D, sum.
        for (int i = 1023; i >= 64; i--)
            vfifo[i] = vfifo[i - 64];
        // Fills the 64 newest entries of the history from the 32 subband samples, which are scaled
        // down by 2^23. The shift above runs from the top down so that no entry is overwritten
        // before it has been moved.
        for (int i = 0; i < 64; i++) {
            double v = 0;
            for (int k = 0; k < 32; k++)
                v += std::cos((16 + i) * (2 * k + 1) * M_PI / 64) * sb[k] / 8388608.0;
            vfifo[i] = v;
        }
        // Each output takes 16 taps, two from each 128 entries of history. For j = 0 they are
        // V[0], V[96], V[128], V[224] and so on, against window entries 0, 32, 64, 96. The highest
        // index is 896 + 96 + 31 = 1023, the last entry.
        for (int j = 0; j < 32; j++) {
            double acc = 0;
            for (int i = 0; i < 8; i++) {
                acc += vfifo[128 * i + j] * w[64 * i + j] / 65536.0;
                acc += vfifo[128 * i + 96 + j] * w[64 * i + 32 + j] / 65536.0;
            }
            // Brings the reference to 16-bit units without rounding it. The kernel's output is a
            // whole number, which is why the limit below leaves room for about one unit.
            max_err = std::max(max_err, std::fabs(acc * 32768 - out_c[j]));
        }
    }
    tq_set_cpu_mask(CPU_FLAG_ALL);
    EXPECT_LT(max_err, 1.01);
}

// The SIMD window sums in doubles are exact only while no sum reaches 2^51 (the limit of its
// conversion back to integers): with buffer values within 2^31 that needs every output's
// 16 taps to sum below 2^20 in magnitude.
TEST(MpaSynth, WindowSumsStayWithinExactDoubleRange) {
    static TqMpaSynthWindow window;
    tq_mpa_synth_init(&window);
    int64_t worst = 0;
    for (int j = 0; j < 32; j++) {
        // The taps that meet in output j lie 32 entries apart in the window, as in the reference
        // filter above. Summing magnitudes gives the worst case over all possible signs of the
        // input.
        int64_t sum = 0;
        for (int n = 0; n < 16; n++)
            sum += std::abs(int64_t(window.d[32 * n + j]));
        worst = std::max(worst, sum);
    }
    EXPECT_LT(worst, int64_t(1) << 20);
}

// Runs of blocks at the stride of interleaved stereo, full-scale and beyond (the DCT clamps
// at 2^25), through both kernels: identical output and state, the same as block by block,
// and both channels at once the same as each channel on its own.
TEST(MpaSynth, BlockRunsAndStereoAgreeAcrossKernels) {
    static TqMpaSynthWindow window;
    tq_mpa_synth_init(&window);
    std::mt19937 rng(5);
    // 34 is eight groups of four and two blocks left over, so the SIMD code's handling of the
    // remainder is exercised too.
    constexpr int BLOCKS = 34;    // not a multiple of the four blocks the SIMD DCT takes
    static int32_t sb[BLOCKS][32];
    for (int b = 0; b < BLOCKS; b++)
        for (int k = 0; k < 32; k++) {
            const uint32_t r = rng();
            // The first six blocks alternate between the integer extremes, the next six sit on the
            // 2^25 limit, and the rest are random within 2^23. One run thus passes from clipped to
            // ordinary signal with the history carried across.
            sb[b][k] = b < 6    ? ((b + k) & 1 ? INT32_MAX : INT32_MIN)
                       : b < 12 ? ((k & 3) == b % 4 ? (1 << 25) : -(1 << 25))
                                : int32_t(r % (1 << 24)) - (1 << 23);
        }
    // Holds one decoder's synthesis state and its output. Entry 0 runs the portable kernel, 1 the
    // SIMD kernel over the whole run, and 2 goes block by block with SIMD allowed.
    struct Run {
        std::vector<double> buf = std::vector<double>(TQ_MPA_SYNTH_BUF_SIZE);
        int off = 0, rem = 0;
        std::vector<int16_t> out = std::vector<int16_t>(2 * 32 * BLOCKS);
    } runs[3];
    // Both channels at once, the second channel's samples reversed, per kernel.
    static int32_t sb_r[BLOCKS][32];
    // Gives the second channel different data from the first, so that a stereo kernel mixing up
    // its channels cannot pass.
    for (int b = 0; b < BLOCKS; b++)
        for (int k = 0; k < 32; k++)
            sb_r[b][k] = sb[BLOCKS - 1 - b][31 - k];
    struct Stereo {
        std::vector<double> buf[2] = {std::vector<double>(TQ_MPA_SYNTH_BUF_SIZE),
                                      std::vector<double>(TQ_MPA_SYNTH_BUF_SIZE)};
        int off[2] = {}, rem[2] = {};
        std::vector<int16_t> out = std::vector<int16_t>(2 * 32 * BLOCKS);
    } stereo[3];    // portable, SIMD, and the reference: each channel on its own
    for (int pass = 0; pass < 3; pass++) {    // more than once, so the history is not zeros
        // Output starts at the second sample with a stride of two, so the even positions must stay
        // zero. Comparing the whole vectors therefore also catches writes that land on the other
        // channel.
        tq_set_cpu_mask(0);
        tq_mpa_synth_blocks(runs[0].buf.data(), &runs[0].off, &window, &runs[0].rem,
                            runs[0].out.data() + 1, 2, sb, BLOCKS);
        tq_set_cpu_mask(CPU_FLAG_ALL);
        tq_mpa_synth_blocks(runs[1].buf.data(), &runs[1].off, &window, &runs[1].rem,
                            runs[1].out.data() + 1, 2, sb, BLOCKS);
        // Each block writes 32 samples at stride two, so the next one starts 64 positions further
        // on. The state in runs[2] carries over between these calls just as it does inside a
        // longer run.
        for (int b = 0; b < BLOCKS; b++)
            tq_mpa_synth_filter(runs[2].buf.data(), &runs[2].off, &window, &runs[2].rem,
                                runs[2].out.data() + 1 + 64 * b, 2, sb[b]);
        for (int r = 1; r < 3; r++) {
            ASSERT_EQ(runs[r].out, runs[0].out) << "run " << r << " pass " << pass;
            ASSERT_EQ(runs[r].rem, runs[0].rem);
            ASSERT_EQ(runs[r].off, runs[0].off);
        }
        const int32_t (*const samples[2])[32] = {sb, sb_r};
        for (int simd = 0; simd < 2; simd++) {
            Stereo& st = stereo[simd];
            double* const bufs[2] = {st.buf[0].data(), st.buf[1].data()};
            tq_set_cpu_mask(simd ? CPU_FLAG_ALL : 0u);
            tq_mpa_synth_stereo(bufs, st.off, &window, st.rem, st.out.data(), samples, BLOCKS);
        }
        // The stereo reference uses the portable kernel on each channel alone, with state that
        // persists over the passes like that of the two runs it is compared with.
        tq_set_cpu_mask(0);
        Stereo& ref = stereo[2];
        for (int ch = 0; ch < 2; ch++)
            tq_mpa_synth_blocks(ref.buf[ch].data(), &ref.off[ch], &window, &ref.rem[ch],
                                ref.out.data() + ch, 2, samples[ch], BLOCKS);
        for (int simd = 0; simd < 2; simd++) {
            ASSERT_EQ(stereo[simd].out, ref.out) << "stereo, simd " << simd << " pass " << pass;
            for (int ch = 0; ch < 2; ch++) {
                ASSERT_EQ(stereo[simd].rem[ch], ref.rem[ch]);
                ASSERT_EQ(stereo[simd].off[ch], ref.off[ch]);
            }
        }
    }
    // Puts the global mask back, since the reference pass above left it at portable and later
    // tests would inherit that.
    tq_set_cpu_mask(CPU_FLAG_ALL);
    // The full-scale blocks clip rather than wrap.
    EXPECT_TRUE(std::any_of(runs[0].out.begin(), runs[0].out.end(),
                            [](int16_t v) { return v == 32767 || v == -32768; }));
}

// The long-block IMDCT kernel with a matrix and windows built here from the standard's
// formulas: SIMD and portable agree bit for bit, and both follow the windowed 36-point
// IMDCT with overlap-add and frequency inversion computed in double precision.
TEST(MpaSynth, Imdct36KernelIsTheWindowedTransform) {
    constexpr int STRIDE = tq_mpa_matvec_stride(18);
    std::vector<int64_t> m(18 * STRIDE, 0);
    // Converts to fixed point with 30 fractional bits, so 1.0 becomes 2^30.
    auto q30 = [](double v) { return std::lround(v * 1073741824.0); };
    // The matrix has 18 of the 36 outputs as rows: 0 to 8 from the first half and 18 to 26 from
    // the second. The others follow by symmetry: output 17 - i is minus output i, and 53 - i
    // equals output i. Storage is by input k, with STRIDE entries for each.
    for (int r = 0; r < 18; r++) {
        const int i = r < 9 ? r : r + 9;
        for (int k = 0; k < 18; k++)
            m[size_t(k * STRIDE + r)] = q30(std::cos(M_PI / 72 * (2 * i + 1 + 18) * (2 * k + 1)));
    }
    double win[36];
    for (int i = 0; i < 36; i++)
        win[i] = std::sin(M_PI / 36 * (i + 0.5));
    // w1 windows the output a row computes directly and w2 its mirror image. Row 9 is output 18,
    // whose mirror is 35, and 44 - 9 = 35 gives that window entry. Rows below 9 carry the minus
    // sign of their symmetry in w2.
    int64_t w1[20] = {}, w2[20] = {};
    for (int r = 0; r < 18; r++) {
        w1[r] = q30(win[r < 9 ? r : 9 + r]);
        w2[r] = r < 9 ? -q30(win[17 - r]) : q30(win[44 - r]);
    }
    std::mt19937 rng(9);
    constexpr int32_t LIMIT = 1 << 25;    // the largest spectral value
    for (int trial = 0; trial < 60; trial++) {
        int32_t x[18], ov[18];
        // Trials 0 and 1 put all inputs at the limit with equal and alternating signs. Trial 2 is
        // silent, so the old overlap alone must come through. The others draw from the full range,
        // both ends included.
        for (int k = 0; k < 18; k++) {
            x[k] = trial == 0   ? LIMIT
                   : trial == 1 ? (k & 1 ? LIMIT : -LIMIT)
                   : trial == 2 ? 0
                                : int32_t(rng() % (2 * LIMIT + 1)) - LIMIT;
            ov[k] = int32_t(rng() % (1 << 26)) - (1 << 25);
        }
        // Alternates between even and odd subbands. In an odd subband every second time sample
        // changes sign.
        const int odd = trial & 1;
        int32_t out_c[18], out_s[18], ov_c[18], ov_s[18];
        // The kernel reads the old overlap and replaces it with the new one, so each gets a copy
        // while ov stays intact for the reference.
        std::memcpy(ov_c, ov, sizeof(ov));
        std::memcpy(ov_s, ov, sizeof(ov));
        tq_set_cpu_mask(0);
        // The call without arguments returns the kernel to use, so it has to be made again after
        // each change of the mask. A pointer kept from before would test the same kernel twice.
        tq_mpa_imdct36()(out_c, ov_c, x, m.data(), w1, w2, odd);
        tq_set_cpu_mask(CPU_FLAG_ALL);
        tq_mpa_imdct36()(out_s, ov_s, x, m.data(), w1, w2, odd);
        ASSERT_EQ(0, std::memcmp(out_c, out_s, sizeof(out_c))) << trial;
        ASSERT_EQ(0, std::memcmp(ov_c, ov_s, sizeof(ov_c))) << trial;
        // The first 18 windowed values, added to the old overlap, are the output; the last 18
        // become the next block's overlap. Each must come within 8 units of the exact value.
        for (int i = 0; i < 36; i++) {
            double y = 0;
            for (int k = 0; k < 18; k++)
                y += x[k] * std::cos(M_PI / 72 * (2 * i + 1 + 18) * (2 * k + 1));
            y *= win[i];
            if (i < 18) {
                double want = ov[i] + y;
                // The sign change applies to the finished sum, old overlap included. The stored
                // overlap is checked without it, because its own turn comes with the next block.
                if (odd && (i & 1))
                    want = -want;
                EXPECT_NEAR(out_c[i], want, 8) << trial << " " << i;
            } else {
                EXPECT_NEAR(ov_c[i - 18], y, 8) << trial << " " << i;
            }
        }
    }
}

// ---- headers and damaged packets -------------------------------------------------------------
std::vector<uint8_t> silent_l3_frame(uint32_t header, int size) {
    std::vector<uint8_t> f(size_t(size), 0);
    f[0] = uint8_t(header >> 24);
    f[1] = uint8_t(header >> 16);
    f[2] = uint8_t(header >> 8);
    f[3] = uint8_t(header);
    return f;
}

TEST(MpaHeader, FieldsAndFrameSizes) {
    // The frame sizes come from rounding down: 144 * 128000 / 44100 is 417.96, giving 417, or 418
    // with the padding bit. The half-rate layer III case uses 72 instead: 72 * 96000 / 22050 gives
    // 313.
    struct Case {
        uint32_t header;
        int layer, rate, channels, bit_rate, frame_size;
    } cases[] = {
        {0xFFFB9000, 3, 44100, 2, 128000, 417},    // MPEG-1 L3 128k, no CRC
        {0xFFFB9200, 3, 44100, 2, 128000, 418},    // padded
        {0xFFF3A0C0, 3, 22050, 1, 96000, 313},     // MPEG-2 L3 96k mono
        {0xFFE318C4, 3, 8000, 1, 8000, 72},        // MPEG 2.5 8 kHz, 8k
        {0xFFFDC400, 2, 48000, 2, 256000, 768},    // L2 with CRC
        {0xFFF5E400, 2, 24000, 2, 160000, 960},    // half-rate L2 160k
        {0xFFFF9000, 1, 44100, 2, 288000, 312},    // L1 288k: (288 * 12000 / 44100) * 4
    };
    for (const Case& c : cases) {
        MpaDecoderState s{};
        ASSERT_TRUE(tq_mpa_header_valid(c.header)) << std::hex << c.header;
        ASSERT_EQ(tq_mpegaudio_decode_header(&s, c.header), 0);
        EXPECT_EQ(s.layer, c.layer) << std::hex << c.header;
        EXPECT_EQ(s.sample_rate, c.rate) << std::hex << c.header;
        EXPECT_EQ(s.nb_channels, c.channels) << std::hex << c.header;
        EXPECT_EQ(s.bit_rate, c.bit_rate) << std::hex << c.header;
        EXPECT_EQ(s.frame_size, c.frame_size) << std::hex << c.header;
    }
    for (uint32_t bad : {0xFFF90000u /*layer 00*/, 0xFFFBF000u /*rate 15*/, 0xFFFB9C00u /*sr 3*/,
                         0xFFEB9000u /*version 01*/, 0x7FFB9000u})
        EXPECT_FALSE(tq_mpa_header_valid(bad)) << std::hex << bad;
    // Free format passes as a valid header but names no bit rate, so no frame size can be worked
    // out. The result 1 tells callers not to use one.
    MpaDecoderState s{};
    EXPECT_EQ(tq_mpegaudio_decode_header(&s, 0xFFFB0000), 1);    // free format
}

TEST(MpaDecode, DamagedPacketsAreRejectedWithinBounds) {
    CtxPtr ctx = open_decoder(&mp3_decoder);
    ASSERT_TRUE(ctx);
    std::vector<int16_t> out(SONVID_MAX_AUDIO_FRAME_SIZE / 2);
    LogCapture log;
    int size;

    // Two garbage bytes before a silent 417-byte frame; the same frame in a 420-byte packet.
    std::vector<uint8_t> f = silent_l3_frame(0xFFFB9000, 417);
    // The decoder tries 1234FFFB and 34FFFB90 before it meets the real header, hence two messages.
    // The result counts the skipped bytes as well: 2 + 417 = 419.
    std::vector<uint8_t> pkt = {0x12, 0x34};
    pkt.insert(pkt.end(), f.begin(), f.end());
    size = SONVID_MAX_AUDIO_FRAME_SIZE;
    EXPECT_EQ(sonvid_decode_audio2(ctx.get(), out.data(), &size, pkt.data(), int(pkt.size())), 419);
    EXPECT_EQ(log.count("Header missing skipping one byte.\n"), 2);
    EXPECT_EQ(size, 1152 * 2 * 2);
    EXPECT_EQ(ctx->sample_rate, 44100);
    EXPECT_EQ(ctx->frame_size, 1152);

    // Three bytes more than the header asks for are reported, but the frame is decoded and its own
    // length is returned, so a caller can go on with what is left.
    std::vector<uint8_t> longer = f;
    longer.resize(420, 0);
    size = SONVID_MAX_AUDIO_FRAME_SIZE;
    EXPECT_EQ(sonvid_decode_audio2(ctx.get(), out.data(), &size, longer.data(), 420), 417);
    EXPECT_EQ(log.count("incorrect frame size\n"), 1);

    // Cut short, free format, and packets without any header.
    size = SONVID_MAX_AUDIO_FRAME_SIZE;
    // A packet shorter than its frame is refused as a whole: the result is -1 and the output size
    // is set to 0.
    EXPECT_EQ(sonvid_decode_audio2(ctx.get(), out.data(), &size, f.data(), 300), -1);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(log.count("incomplete frame\n"), 1);
    std::vector<uint8_t> ff = silent_l3_frame(0xFFFB0000, 400);
    size = SONVID_MAX_AUDIO_FRAME_SIZE;
    EXPECT_EQ(sonvid_decode_audio2(ctx.get(), out.data(), &size, ff.data(), 400), -1);
    for (int n : {1, 3, 4, 5, 64}) {
        // Exactly sized heap copies, so a read past the end is caught under ASan.
        std::unique_ptr<uint8_t[]> junk(new uint8_t[size_t(n)]);
        // The fill must not look like a header at any offset. In the 64-byte case later words read
        // FFFFFFFF, whose bit-rate index of 15 is invalid, and clearing byte 1 breaks the word at
        // the start.
        std::memset(junk.get(), 0xFF, size_t(n));
        junk[n - 1] = 0x00;
        if (n >= 4)
            junk[1] = 0x00;    // not a sync
        size = SONVID_MAX_AUDIO_FRAME_SIZE;
        EXPECT_EQ(sonvid_decode_audio2(ctx.get(), out.data(), &size, junk.get(), n), -1) << n;
        EXPECT_EQ(size, 0);
    }
}

TEST(MpaDecode, OutputNeverExceedsTheGivenCapacity) {
    SonvidContext* raw = sonvid_alloc_context2(CODEC_TYPE_AUDIO);
    CtxPtr ctx(raw);
    ASSERT_EQ(sonvid_open(raw, &mp3_decoder), 0);
    std::vector<uint8_t> f = silent_l3_frame(0xFFFB9000, 417);
    // One sample short of a stereo frame: nothing may be written.
    const int need = 1152 * 2 * 2;
    // The buffer is 16 samples longer than a frame and filled with a marker value, so a write
    // outside the permitted range shows as a changed marker.
    std::vector<int16_t> out(need / 2 + 16, 0x5A5A);
    // Capacity is counted in bytes: a stereo frame needs 4608 and the decoder is offered 4606. The
    // decoder's own entry point is called, so this number reaches it directly.
    int size = need - 2;
    EXPECT_LT(mp3_decoder.decode(raw, out.data(), &size, f.data(), 417), 0);
    EXPECT_EQ(size, 0);
    for (int16_t v : out)
        ASSERT_EQ(v, 0x5A5A);
    // Exactly enough room has to work, on the same context, which also shows that the refusal left
    // the decoder usable. The marker right after the frame must survive.
    size = need;
    EXPECT_EQ(mp3_decoder.decode(raw, out.data(), &size, f.data(), 417), 417);
    EXPECT_EQ(size, need);
    EXPECT_EQ(out[need / 2], 0x5A5A);
}

TEST(MpaDecode, SilentFramesOfEveryKindGiveSilence) {
    struct Case {
        uint32_t header;
        int samples;
    } cases[] = {
        {0xFFFB9000, 1152}, {0xFFF3A0C0, 576}, {0xFFE318C4, 576}, {0xFFF5E400, 1152},
        {0xFFFD9000, 1152}, {0xFFFF9000, 384},
    };
    for (const Case& c : cases) {
        // The layer II decoder takes frames of all three layers here, so the header and not the
        // chosen decoder settles the layer.
        CtxPtr ctx = open_decoder(&mp2_decoder);
        MpaDecoderState s{};
        tq_mpegaudio_decode_header(&s, c.header);
        std::vector<uint8_t> f = silent_l3_frame(c.header, s.frame_size);
        // The buffer starts with a nonzero value, so samples that the decoder merely failed to
        // write cannot pass for silence.
        std::vector<int16_t> out(SONVID_MAX_AUDIO_FRAME_SIZE / 2, 7);
        int size = SONVID_MAX_AUDIO_FRAME_SIZE;
        ASSERT_EQ(sonvid_decode_audio2(ctx.get(), out.data(), &size, f.data(), int(f.size())),
                  s.frame_size);
        EXPECT_EQ(size, c.samples * s.nb_channels * 2) << std::hex << c.header;
        for (int i = 0; i < size / 2; i++)
            ASSERT_EQ(out[i], 0) << std::hex << c.header << " at " << i;
    }
}

// ---- crafted and random streams against mpg123 ------------------------------------------------
// MSB-first bit collector for building frames in tests.
struct Bits {
    // Holds one bit per byte. That is wasteful but makes the length in bits simply the vector's
    // size, which the builders use for length fields and for checking the fit.
    std::vector<uint8_t> bits;
    // Accepts widths above 32 and writes zeros for the extra leading bits, so a long run of zero
    // fields can go in with one call, such as the 59 bits of an empty granule.
    void put(int n, uint32_t v) {
        for (int i = n - 1; i >= 0; i--)
            bits.push_back(i < 32 ? uint8_t((v >> i) & 1) : 0);
    }
    void append(const Bits& o) { bits.insert(bits.end(), o.bits.begin(), o.bits.end()); }
    // Packs the bits into exactly total bytes, padding with zeros. Bit 9, for example, lands in
    // byte 1 at bit 6. Bits past the end are dropped without notice, so the random frame builders
    // check the fit first.
    std::vector<uint8_t> bytes(size_t total) const {
        std::vector<uint8_t> out(total, 0);
        for (size_t i = 0; i < bits.size() && i < total * 8; i++)
            out[i / 8] |= uint8_t(bits[i] << (7 - i % 8));
        return out;
    }
};

std::vector<int16_t> run_mpg123(const TempDir& dir, const std::vector<uint8_t>& stream) {
    // The output stream is a temporary that is closed at the end of its statement. The file is
    // therefore complete before the peer opens it, which a named stream still in scope would not
    // ensure.
    const std::string in = dir / "crafted.bin", out = dir / "crafted.raw";
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), long(stream.size()));
    EXPECT_EQ(std::system(("mpg123 -q -s " + in + " > " + out + " 2>/dev/null").c_str()), 0);
    return to_s16(read_file(out));
}

std::vector<int16_t> run_ours(Sonvid* codec, const std::vector<std::vector<uint8_t>>& frames) {
    // A decoder that fails to open gives an empty result, which then fails the caller's comparison
    // instead of crashing here.
    CtxPtr ctx = open_decoder(codec);
    return ctx ? decode_frames(ctx.get(), frames) : std::vector<int16_t>{};
}

std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>>& frames) {
    std::vector<uint8_t> s;
    for (const auto& f : frames)
        s.insert(s.end(), f.begin(), f.end());
    return s;
}

// A mono MPEG-1 layer III frame whose first granule holds a single big-value pair coded
// with table t; the second granule is empty.
std::vector<uint8_t> pair_frame(int table, int x, int y) {
    Bits md;
    // Table 0 stands for an empty granule: no main data at all, and big_values is written as 0
    // below.
    if (table) {
        const TqMpaHuffSelect sel = tq_mpa_huff_select[table];
        const TqMpaHuffCodes& h = tq_mpa_huff_codes[sel.codes];
        md.put(h.bits[x * h.size + y], h.codes[x * h.size + y]);
        // After the code word each value is followed by its own extra bits and then its sign. The
        // extra bits are zero, so an escape value of 15 stays exactly 15. A value of zero has no
        // sign bit.
        for (int v : {x, y}) {
            if (v == 15 && sel.linbits)
                md.put(sel.linbits, 0);
            if (v)
                md.put(1, 0);    // positive
        }
    }
    Bits w;
    w.put(32, 0xFFFB90C0);                  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz, mono
    w.put(9, 0), w.put(5, 0), w.put(4, 0);  // main_data_begin, private, scfsi
    // The length of the main data goes first, then the number of pairs, the gain and the
    // scale-factor selector. A selector of 0 means that no scale-factor bits precede the Huffman
    // code.
    w.put(12, uint32_t(md.bits.size())), w.put(9, table ? 1 : 0), w.put(8, 185), w.put(4, 0);
    // The one pair falls into the first region whatever the region counts say, so the first table
    // number alone matters and the other two stay 0.
    w.put(1, 0), w.put(5, uint32_t(table)), w.put(10, 0), w.put(4, 0), w.put(3, 0);
    w.put(3, 1);                            // preflag, scalefac_scale, count1 table B
    // A granule takes 59 bits, so 18 + 2 * 59 = 136 bits or 17 bytes, the side information of a
    // mono frame. A change in any field width has to keep this sum.
    w.put(59, 0);                           // the empty second granule
    w.append(md);
    return w.bytes(417);
}

// Every code of every big-value table decodes to the pair mpg123 sees in it.
TEST(MpaPeers, EveryHuffmanCodeDecodesLikeMpg123) {
    if (!have_tool("mpg123"))
        GTEST_SKIP() << "mpg123 missing";
    TempDir dir;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<std::string> what;
    for (const TqMpaHuffCodes& h : tq_mpa_huff_codes) {
        const int t = h.number == 16 ? 17 : h.number == 24 ? 26 : h.number;    // with linbits
        for (int x = 0; x < h.size; x++)
            for (int y = 0; y < h.size; y++) {
                // A code takes two frames of 1152 samples. The silent second one lets the overlap
                // and the filter history run empty, so a difference can be traced to a single
                // code.
                frames.push_back(pair_frame(t, x, y));
                frames.push_back(pair_frame(0, 0, 0));    // lets the pair die out
                what.push_back("table " + std::to_string(t) + " (" + std::to_string(x) + "," +
                               std::to_string(y) + ")");
            }
    }
    const std::vector<int16_t> ref = run_mpg123(dir, concat(frames));
    const std::vector<int16_t> ours = run_ours(&mp3_decoder, frames);
    ASSERT_EQ(ours.size(), ref.size());
    // Stops after ten differing codes, since one wrong table would otherwise flood the report.
    int bad = 0;
    for (size_t k = 0; k < what.size() && bad < 10; k++) {
        int diff = 0;
        // Code k owns samples k * 2304 up to the next multiple, so code 3 covers 6912 to 9215. A
        // difference of one unit is accepted as rounding.
        for (size_t i = k * 2304; i < (k + 1) * 2304; i++)
            diff = std::max(diff, std::abs(ours[i] - ref[i]));
        if (diff > 1) {
            ADD_FAILURE() << what[k] << " differs by " << diff;
            bad++;
        }
    }
}

// Random but well-formed layer I and II frames: allocations, selection codes, scale factors,
// grouped and plain samples, joint-stereo bounds and half rate.
std::vector<uint8_t> random_l12_frame(std::mt19937& rng, int layer, int lsf, int rate_index,
                                      int mode, int mode_ext, int br_index) {
    // Assembles the header from its fields, without a CRC. Layer II at full rate with bit-rate
    // index 11, rate index 0, mode 0 and extension 0 gives 0xFFFDB000.
    const uint32_t header = 0xFFE00000u | uint32_t(1) << 20 | uint32_t(!lsf) << 19 |
                            uint32_t(4 - layer) << 17 | 1u << 16 | uint32_t(br_index) << 12 |
                            uint32_t(rate_index) << 10 | uint32_t(mode) << 6 |
                            uint32_t(mode_ext) << 4;
    MpaDecoderState st{};
    tq_mpegaudio_decode_header(&st, header);
    const int nch = st.nb_channels;
    auto rnd = [&](int n) { return int(rng() % unsigned(n)); };
    // Builds a frame and starts over when it is too long. A subband is used with probability 1 /
    // sparsity, which falls with each attempt until the frame fits. The number and order of random
    // draws shape the streams hashed in check_generated_streams, so changing them changes those
    // hashes.
    for (int attempt = 0;; attempt++) {
        const int sparsity = 2 + attempt;
        Bits w;
        w.put(32, header);
        if (layer == 1) {
            // In joint stereo the subbands from bound upwards share one set of samples: an
            // extension of 1 puts the bound at subband 8. In other modes no subband is shared.
            const int bound = mode == 1 ? 4 * (mode_ext + 1) : 32;
            int alloc[2][32] = {};
            for (int sb = 0; sb < 32; sb++)
                for (int ch = 0; ch < nch; ch++) {
                    if (ch == 1 && sb >= bound) {
                        // The second channel takes over the allocation without writing it again,
                        // but still sends scale factors of its own further down.
                        alloc[1][sb] = alloc[0][sb];
                        continue;
                    }
                    alloc[ch][sb] = rnd(sparsity) ? 0 : 1 + rnd(14);
                    w.put(4, uint32_t(alloc[ch][sb]));
                }
            for (int sb = 0; sb < 32; sb++)
                for (int ch = 0; ch < nch; ch++)
                    if (alloc[ch][sb])
                        w.put(6, uint32_t(8 + rnd(50)));
            // Sample codes stop short of all ones, which the format reserves. With two bits the
            // values are 0 to 2. Shared subbands are written once, for the first channel.
            for (int j = 0; j < 12; j++)
                for (int sb = 0; sb < 32; sb++)
                    for (int ch = 0; ch < (sb < bound ? nch : 1); ch++)
                        if (alloc[ch][sb])
                            w.put(alloc[ch][sb] + 1, uint32_t(rnd((1 << (alloc[ch][sb] + 1)) - 1)));
        } else {
            const int table = tq_mpa_l2_select_table(st.bit_rate / 1000, nch, st.sample_rate, lsf);
            const int sblimit = tq_mpa_sblimit_table[table];
            // The bound cannot lie above the number of subbands the table covers, which is small
            // at low bit rates.
            const int bound = std::min(mode == 1 ? 4 * (mode_ext + 1) : sblimit, sblimit);
            const uint8_t* entry[32];
            const uint8_t* p = tq_mpa_alloc_tables[table];
            int alloc[2][32] = {};
            for (int sb = 0; sb < sblimit; sb++) {
                // Remembers where this subband's table entry starts, because the sample loop needs
                // it again to turn an allocation into a quantiser class.
                entry[sb] = p;
                for (int ch = 0; ch < nch; ch++) {
                    if (ch == 1 && sb >= bound) {
                        alloc[1][sb] = alloc[0][sb];
                        continue;
                    }
                    alloc[ch][sb] = rnd(sparsity) ? 0 : 1 + rnd((1 << p[0]) - 1);
                    w.put(p[0], uint32_t(alloc[ch][sb]));
                }
                p += 1 << p[0];
            }
            int scfsi[2][32] = {};
            for (int sb = 0; sb < sblimit; sb++)
                for (int ch = 0; ch < nch; ch++)
                    if (alloc[ch][sb])
                        w.put(2, uint32_t(scfsi[ch][sb] = rnd(4)));
            // The number of scale factors sent for each selection code: three separate ones for
            // code 0, one for all three parts with code 2, and two for codes 1 and 3.
            static const int sent[4] = {3, 2, 1, 2};
            for (int sb = 0; sb < sblimit; sb++)
                for (int ch = 0; ch < nch; ch++)
                    if (alloc[ch][sb])
                        for (int k = 0; k < sent[scfsi[ch][sb]]; k++)
                            w.put(6, uint32_t(8 + rnd(50)));
            for (int gr = 0; gr < 12; gr++)
                for (int sb = 0; sb < sblimit; sb++)
                    for (int ch = 0; ch < (sb < bound ? nch : 1); ch++) {
                        if (!alloc[ch][sb])
                            continue;
                        // Each pass writes three samples per subband. A grouped class packs them
                        // into one code below steps cubed, so 3 steps allow 0 to 26; a plain class
                        // writes three codes below steps.
                        const int cls = entry[sb][alloc[ch][sb]];
                        const int steps = tq_mpa_quant_steps[cls];
                        const int bits = tq_mpa_quant_bits[cls];
                        if (bits < 0)
                            w.put(-bits, uint32_t(rnd(steps * steps * steps)));
                        else
                            for (int t = 0; t < 3; t++)
                                w.put(bits, uint32_t(rnd(steps)));
                    }
        }
        // A frame that fits is padded with zeros to its full length, so the next header stands
        // where the peer expects it.
        if (int(w.bits.size()) <= st.frame_size * 8)
            return w.bytes(size_t(st.frame_size));
    }
}

TEST(MpaPeers, RandomLayer1And2FramesDecodeLikeMpg123) {
    if (!have_tool("mpg123"))
        GTEST_SKIP() << "mpg123 missing";
    struct Config {
        int layer, lsf, rate_index, mode, br_index;
    } configs[] = {
        {1, 0, 0, 0, 12}, {1, 0, 1, 1, 10}, {1, 0, 2, 3, 6}, {1, 1, 0, 1, 12},
        {2, 0, 0, 0, 11}, {2, 0, 1, 1, 9},  {2, 0, 2, 0, 4}, {2, 0, 0, 3, 8},
        {2, 1, 1, 1, 14}, {2, 1, 2, 3, 10}, {2, 0, 1, 1, 14},
    };
    std::mt19937 rng(2024);
    for (const Config& c : configs) {
        TempDir dir;
        std::vector<std::vector<uint8_t>> frames;
        // The extension bits go through all four values, so joint-stereo frames cover the bounds
        // 4, 8, 12 and 16 within one stream.
        for (int i = 0; i < 24; i++)
            frames.push_back(random_l12_frame(rng, c.layer, c.lsf, c.rate_index, c.mode, i % 4,
                                              c.br_index));
        const std::vector<int16_t> ref = run_mpg123(dir, concat(frames));
        const std::vector<int16_t> ours = run_ours(&mp2_decoder, frames);
        // This has to stop the test on a mismatch, because the loop below indexes both vectors by
        // the length of one.
        ASSERT_EQ(ours.size(), ref.size()) << "layer " << c.layer << " lsf " << c.lsf;
        double err = 0;
        int max_diff = 0;
        for (size_t i = 0; i < ours.size(); i++) {
            const int d = ours[i] - ref[i];
            err += double(d) * d;
            max_diff = std::max(max_diff, std::abs(d));
        }
        const double rms = std::sqrt(err / double(ours.size()));
        std::printf("layer %d lsf %d rate %d mode %d: RMS diff %.3f, max diff %d\n", c.layer,
                    c.lsf, c.rate_index, c.mode, rms, max_diff);
        EXPECT_LE(rms, 1.0);
        EXPECT_LE(max_diff, 2);
    }
}

// Random but well-formed layer III frames (self-contained main data): every block type,
// mixed blocks, both scale-factor schemes, scfsi, preflag, all Huffman tables with linbits,
// count1 tables A and B, and middle/side and intensity stereo.
struct L3Gen {
    // The fields are filled by position from the decoded header, so their order matters to the
    // callers. The generator is a reference: frames of all configurations draw from one sequence,
    // and reordering the draws changes the later frames.
    std::mt19937& rng;
    int lsf, rate_index, nch, mode_ext;
    bool mixed_at_8k = false;    // beyond what the peer decodes alike
    int rnd(int n) { return int(rng() % unsigned(n)); }

    // A width of zero writes nothing. The cap limits the value and not the width, so four bits
    // with a cap of 8 still take four bits but carry 0 to 7.
    void put_sf(Bits& md, int slen, int value_cap = 1 << 30) {
        if (slen)
            md.put(slen, uint32_t(rnd(std::min(1 << slen, value_cap))));
    }

    // Scale factors; returns nothing but writes them to md.
    void scale_factors(Bits& md, int sfc, int bt, bool mixed, int gr, int scfsi, bool is_right) {
        if (!lsf) {
            // Intensity positions of a conforming stream are 0..7.
            const int cap = is_right ? 8 : 1 << 30;
            auto put_sf = [&](Bits& m, int slen) { this->put_sf(m, slen, cap); };
            const int s1 = tq_mpa_slen[0][sfc], s2 = tq_mpa_slen[1][sfc];
            // A short block sends 6 bands times 3 windows = 18 factors in each half. In a mixed
            // block the first half is 8 long bands plus 3 short bands times 3 windows, which makes
            // 17.
            if (bt == 2) {
                for (int i = 0; i < (mixed ? 17 : 18); i++)
                    put_sf(md, s1);
                for (int i = 0; i < 18; i++)
                    put_sf(md, s2);
            } else {
                // Long blocks split 21 bands into four groups. In the second granule a set
                // selection bit means that the group is taken over from the first, so nothing may
                // be written for it. Bit 8 stands for bands 0 to 5.
                static const int start[5] = {0, 6, 11, 16, 21};
                for (int g = 0; g < 4; g++)
                    if (!(gr == 1 && (scfsi & (8 >> g))))
                        for (int b = start[g]; b < start[g + 1]; b++)
                            put_sf(md, g < 2 ? s1 : s2);
            }
            return;
        }
        int slen[4] = {}, t;
        // At half rate the 9-bit selector encodes both the four widths and the layout. A value of
        // 399 gives 399 >> 4 = 24, so widths 4 and 4, then 3 and 3 from the low bits, with layout
        // 0. Layout 1 starts at 400 and layout 2 at 500.
        if (!is_right) {
            if (sfc < 400)
                slen[0] = (sfc >> 4) / 5, slen[1] = (sfc >> 4) % 5, slen[2] = (sfc & 15) >> 2,
                slen[3] = sfc & 3, t = 0;
            else if (sfc < 500)
                sfc -= 400, slen[0] = (sfc >> 2) / 5, slen[1] = (sfc >> 2) % 5, slen[2] = sfc & 3,
                t = 1;
            else
                sfc -= 500, slen[0] = sfc / 3, slen[1] = sfc % 3, t = 2;
        } else {
            // The right channel of intensity stereo drops the lowest bit first, which leaves 0 to
            // 255, and then uses its own ranges and layouts 3 to 5. A value of 179 gives widths 4,
            // 5 and 5.
            sfc >>= 1;
            if (sfc < 180)
                slen[0] = sfc / 36, slen[1] = (sfc % 36) / 6, slen[2] = (sfc % 36) % 6, t = 3;
            else if (sfc < 244)
                sfc -= 180, slen[0] = (sfc & 63) >> 4, slen[1] = (sfc & 15) >> 2,
                slen[2] = sfc & 3, t = 4;
            else
                sfc -= 244, slen[0] = sfc / 3, slen[1] = sfc % 3, t = 5;
        }
        // Selects the column for long, short or mixed blocks. For intensity positions a width of 3
        // caps the draw at 7, giving 0 to 6, and a width of 2 at 3, giving 0 to 2, so the all-ones
        // value never appears.
        const int kind = bt == 2 ? (mixed ? 2 : 1) : 0;
        // Intensity positions stay below both the illegal value and 7, which some decoders
        // take as the illegal value at half rate too.
        for (int g = 0; g < 4; g++)
            for (int i = 0; i < tq_mpa_lsf_nsf[t][kind][g]; i++)
                put_sf(md, slen[g], is_right ? std::min((1 << slen[g]) - 1, 7) : 1 << 30);
    }

    void huffman(Bits& md, int table, int n_pairs) {
        const TqMpaHuffSelect sel = tq_mpa_huff_select[table];
        for (int i = 0; i < n_pairs; i++) {
            // A table without codes stands for pairs of zeros, which take no bits at all.
            if (sel.codes < 0)
                return;
            const TqMpaHuffCodes& h = tq_mpa_huff_codes[sel.codes];
            int v[2];
            // Two draws in three stay below 4, which keeps frames short. The third takes the
            // table's whole range, so the escape value 15 still turns up.
            for (int& c : v)
                c = rnd(3) ? rnd(std::min(h.size, 4)) : rnd(h.size);
            md.put(h.bits[v[0] * h.size + v[1]], h.codes[v[0] * h.size + v[1]]);
            for (int c : v) {
                // The extra bits add at most 23 to the escape value even where the field is far
                // wider, which limits the size of the lines. The field is still written at full
                // width.
                if (c == 15 && sel.linbits)
                    md.put(sel.linbits, uint32_t(rnd(std::min(1 << sel.linbits, 24))));
                if (c)
                    md.put(1, uint32_t(rnd(2)));
            }
        }
    }

    int pick_table() {
        static const int tables[] = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18,
                                     19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 0};
        return tables[rnd(int(std::size(tables)))];
    }

    std::vector<uint8_t> frame(int frame_size, uint32_t header) {
        const int ngr = lsf ? 1 : 2;
        // The length of the side information in bytes, used as a cross-check on the field widths
        // written below.
        const int side_bytes = lsf ? (nch == 1 ? 9 : 17) : (nch == 1 ? 17 : 32);
        // Draws complete frames until one fits. Each attempt divides the number of pairs and quads
        // by a larger scale, so the content shrinks step by step.
        for (int attempt = 0;; attempt++) {
            Bits side, main;
            side.put(32, header);
            int scfsi[2] = {};
            if (!lsf) {
                // The first field is the reach back into earlier frames. Keeping it 0 makes each
                // frame decodable on its own.
                side.put(9, 0), side.put(nch == 1 ? 5 : 3, 0);
                for (int ch = 0; ch < nch; ch++)
                    side.put(4, uint32_t(scfsi[ch] = rnd(16)));
            } else {
                side.put(8, 0), side.put(nch == 1 ? 1 : 2, 0);
            }
            const int scale = attempt + 1;
            for (int gr = 0; gr < ngr; gr++)
                for (int ch = 0; ch < nch; ch++) {
                    const bool is_right = ch == 1 && (mode_ext & 1);
                    Bits md;
                    // Kinds 2 and 3 are both block type 2. Where mixed blocks are excluded, kind 3
                    // turns into an ordinary short block.
                    const int kind = rnd(5);    // long, start, short, mixed, stop
                    const int bt = kind == 0 ? 0 : kind == 1 ? 1 : kind <= 3 ? 2 : 3;
                    // Mixed blocks are left out at 8 kHz and, with intensity stereo, at half rate: the
                    // peer decoder indexes their scale factors as at full rate.
                    const bool mixed = kind == 3 && (rate_index != 8 || mixed_at_8k) &&
                                       !(lsf && (mode_ext & 1));
                    const int sfc = rnd(lsf ? 512 : 16);
                    scale_factors(md, sfc, bt, mixed, gr, scfsi[ch], is_right);
                    // The right channel gets fewer pairs under intensity stereo, and no quads
                    // further down. Its upper lines stay zero, which is where intensity positions
                    // take effect.
                    int big = rnd(is_right ? 30 : 120) / scale;
                    int tsel[3] = {pick_table(), pick_table(), pick_table()};
                    int r0 = rnd(12), r1 = rnd(8);
                    // Region sizes in pairs, as the decoder derives them.
                    int reg0, reg1;
                    // Region ends are running sums of band widths, halved to count pairs. With
                    // widths of 4, r0 = 1 and r1 = 0, region 0 covers two bands or 4 pairs, and
                    // region 1 ends after the third at 6. The counts reach band 19 at most, inside
                    // the table's 22.
                    if (bt == 0) {
                        int start = 0, b = 0;
                        for (; b <= r0; b++)
                            start += tq_mpa_band_size_long[rate_index][b];
                        reg0 = start / 2;
                        for (; b <= r0 + r1 + 1; b++)
                            start += tq_mpa_band_size_long[rate_index][b];
                        reg1 = start / 2;
                    } else if (rate_index >= 6) {
                        int start = 0;
                        for (int b = 0; b < (bt == 2 && !mixed ? 6 : 8); b++)
                            start += tq_mpa_band_size_long[rate_index][b];
                        reg0 = start / 2;
                        reg1 = 288;
                    } else {
                        // Switched blocks have a fixed first region, 18 pairs (36 lines) or 27
                        // pairs (54 lines). The second then reaches to the end of the granule at
                        // 288 pairs.
                        reg0 = !lsf || bt == 2 ? 18 : 27;
                        reg1 = 288;
                    }
                    // Shares out the pairs so that each is coded with the table the decoder will
                    // use at that place. With 50 pairs and a first region of 18, region 0 takes 18
                    // and region 1 the other 32.
                    const int n0 = std::min(big, reg0), n1 = std::min(big, reg1) - n0;
                    huffman(md, tsel[0], n0);
                    huffman(md, tsel[1], n1);
                    huffman(md, bt == 0 ? tsel[2] : 0, big - n0 - n1);
                    if (bt != 0 && big - n0 - n1 > 0)
                        huffman(md, tsel[1], big - n0 - n1);
                    const int c1sel = rnd(2);
                    const int quads = std::min(is_right ? 0 : rnd(40) / scale, (576 - 2 * big) / 4);
                    for (int q = 0; q < quads; q++) {
                        // Three quads in four are zero. Table B is simply the four bits inverted,
                        // so 5 is written as 10, while table A has codes of varying length. A sign
                        // bit follows for each line that is set, highest bit first.
                        const int v = rnd(4) ? 0 : rnd(16);
                        if (c1sel)
                            md.put(4, uint32_t(15 - v));
                        else
                            md.put(tq_mpa_quad_bits[v], tq_mpa_quad_codes[v]);
                        for (int b = 0; b < 4; b++)
                            if (v & (8 >> b))
                                md.put(1, uint32_t(rnd(2)));
                    }
                    // The length covers scale factors and Huffman bits together, so the side
                    // information can only be written once the main data of this channel exists.
                    side.put(12, uint32_t(md.bits.size()));
                    side.put(9, uint32_t(big));
                    side.put(8, uint32_t(150 + rnd(30)));
                    side.put(lsf ? 9 : 4, uint32_t(sfc));
                    // Both branches take 23 bits: 1 + 2 + 1 + 10 + 9 for a switched block and 1 +
                    // 15 + 4 + 3 for a long one. The check on the total side length below depends
                    // on that.
                    if (bt) {
                        side.put(1, 1), side.put(2, uint32_t(bt)), side.put(1, mixed);
                        side.put(5, uint32_t(tsel[0])), side.put(5, uint32_t(tsel[1]));
                        for (int w = 0; w < 3; w++)
                            side.put(3, uint32_t(rnd(3)));
                    } else {
                        side.put(1, 0);
                        for (int t : tsel)
                            side.put(5, uint32_t(t));
                        side.put(4, uint32_t(r0)), side.put(3, uint32_t(r1));
                    }
                    if (!lsf)
                        side.put(1, uint32_t(rnd(2)));    // preflag
                    side.put(1, uint32_t(rnd(2)));        // scalefac_scale
                    side.put(1, uint32_t(c1sel));
                    main.append(md);
                }
            EXPECT_EQ(int(side.bits.size()), (4 + side_bytes) * 8);
            // Main data follows the side information directly, and zeros fill up the rest of the
            // frame.
            if (int(side.bits.size() + main.bits.size()) <= frame_size * 8) {
                side.append(main);
                return side.bytes(size_t(frame_size));
            }
        }
    }
};

TEST(MpaPeers, RandomLayer3FramesDecodeLikeMpg123) {
    if (!have_tool("mpg123"))
        GTEST_SKIP() << "mpg123 missing";
    struct Config {
        const char* what;
        uint32_t header;    // bit rate index 14, no CRC
        int mode;
    } configs[] = {
        {"mpeg1 stereo", 0xFFFBE000, 0},      {"mpeg1 joint", 0xFFFBE040, 1},
        {"mpeg1 mono", 0xFFFBE0C0, 3},        {"mpeg2 joint", 0xFFF3E040, 1},
        {"mpeg2 mono 16k", 0xFFF3E8C0, 3},    {"mpeg2.5 joint", 0xFFE3E040, 1},
        {"mpeg2.5 8k joint", 0xFFE3E840, 1},
    };
    std::mt19937 rng(99);
    for (const Config& c : configs) {
        // The extension bits matter in joint stereo, where all four combinations of middle/side
        // and intensity are tried. Other modes run once.
        for (int mode_ext = 0; mode_ext < (c.mode == 1 ? 4 : 1); mode_ext++) {
            TempDir dir;
            const uint32_t header = c.header | uint32_t(mode_ext) << 4;
            MpaDecoderState st{};
            tq_mpegaudio_decode_header(&st, header);
            // Outside joint stereo the generator gets 0, so it does not treat the second channel
            // as an intensity channel.
            L3Gen gen{rng, st.lsf, st.rate_index, st.nb_channels, c.mode == 1 ? mode_ext : 0};
            std::vector<std::vector<uint8_t>> frames;
            for (int i = 0; i < 20; i++)
                frames.push_back(gen.frame(st.frame_size, header));
            const std::vector<int16_t> ref = run_mpg123(dir, concat(frames));
            const std::vector<int16_t> ours = run_ours(&mp3_decoder, frames);
            ASSERT_EQ(ours.size(), ref.size()) << c.what;
            double err = 0;
            int max_diff = 0;
            size_t worst = 0;
            // The position of the largest difference is kept and printed as a frame number: the
            // sample index divided by the values in one frame, 2304 for full-rate stereo.
            for (size_t i = 0; i < ours.size(); i++) {
                const int d = ours[i] - ref[i];
                err += double(d) * d;
                if (std::abs(d) > max_diff)
                    max_diff = std::abs(d), worst = i;
            }
            const double rms = std::sqrt(err / double(ours.size()));
            std::printf("%-18s mode_ext %d: RMS diff %.3f, max diff %d (frame %zu)\n", c.what,
                        mode_ext, rms, max_diff, worst / size_t(st.nb_channels * (st.lsf ? 576 : 1152)));
            EXPECT_LE(rms, 1.0) << c.what << " mode_ext " << mode_ext;
            // The peer skips stereo processing for part of a mixed block when the other
            // channel has long blocks, which moves a few samples by some units.
            EXPECT_LE(max_diff, 8) << c.what << " mode_ext " << mode_ext;
        }
    }
}

// ---- the bit reservoir and damaged side information -------------------------------------------
TEST(MpaLayer3, ReservoirAndDamagedSideInformation) {
    if (!have_tool("lame"))
        GTEST_SKIP() << "lame missing";
    TempDir dir;
    const std::string wav = dir / "m.wav", mp3 = dir / "m.mp3";
    write_test_wav(wav, 44100, 1, 1.0);
    ASSERT_EQ(std::system(("lame --quiet -t -m m -b 64 " + wav + " " + mp3 + " >/dev/null 2>&1").c_str()), 0);
    const auto frames = split_frames(read_file(mp3));
    ASSERT_GT(frames.size(), 20u);
    // Reads the nine bits after a header without CRC, which say how far the main data reaches
    // back. Bytes 0x12 and 0x80 give 37.
    auto mdb = [](const std::vector<uint8_t>& f) { return (f[4] << 1) | (f[5] >> 7); };
    // Starts at frame 10, so the decoder has real history by then, and looks for a frame that
    // needs data from before its own start. The flush below would not affect any other frame in
    // the way the test expects.
    size_t k = 10;
    while (k < frames.size() && mdb(frames[k]) == 0)
        k++;
    ASSERT_LT(k, frames.size()) << "no frame uses the reservoir";

    CtxPtr ctx = open_decoder(&mp3_decoder);
    std::vector<int16_t> out(SONVID_MAX_AUDIO_FRAME_SIZE / 2);
    for (size_t i = 0; i < k; i++) {
        int size = SONVID_MAX_AUDIO_FRAME_SIZE;
        ASSERT_EQ(sonvid_decode_audio2(ctx.get(), out.data(), &size, frames[i].data(),
                                       int(frames[i].size())), int(frames[i].size()));
    }
    // After a seek the reservoir is empty: the frame's granules cannot be decoded, but the
    // frame still yields its samples and decoding resumes right after.
    sonvid_flush_buffers(ctx.get());
    {
        LogCapture log;
        int size = SONVID_MAX_AUDIO_FRAME_SIZE;
        EXPECT_EQ(sonvid_decode_audio2(ctx.get(), out.data(), &size, frames[k].data(),
                                       int(frames[k].size())), int(frames[k].size()));
        EXPECT_EQ(size, 1152 * 2);
        const std::string msg = "mdb:" + std::to_string(mdb(frames[k])) + ", lastbuf:0 skipping granule 0\n";
        EXPECT_EQ(log.count(msg), 1) << msg;
    }

    // big_values above 288 and a switched block of type 0 fail the frame: no output.
    struct Damage {
        // Positions count from the start of the frame: 32 header bits, 18 bits of common mono side
        // information and 12 of length put big_values at bit 62. The switch flag comes 9 + 8 + 4
        // bits later, at 83.
        int bit, width;
        uint32_t value;
        const char* message;
    } damages[] = {
        {32 + 18 + 12, 9, 0x1FF, "big_values too big\n"},
        {32 + 18 + 12 + 9 + 8 + 4, 3, 0x4, "invalid block type\n"},    // switch flag, type 0
    };
    for (const Damage& d : damages) {
        std::vector<uint8_t> f = frames[k + 1];
        // Overwrites the field one bit at a time, highest first, leaving its neighbours alone. Bit
        // 62 is in byte 7 under the mask 0x02.
        for (int b = 0; b < d.width; b++) {
            const int pos = d.bit + b;
            const int v = (d.value >> (d.width - 1 - b)) & 1;
            f[size_t(pos / 8)] = uint8_t((f[size_t(pos / 8)] & ~(0x80 >> (pos % 8))) | (v << (7 - pos % 8)));
        }
        LogCapture log;
        int size = SONVID_MAX_AUDIO_FRAME_SIZE;
        // Damaged side information still counts as consumed, unlike a frame that is cut short, so
        // a caller goes on to the next packet. The zero size is the sign that no samples came out.
        EXPECT_EQ(sonvid_decode_audio2(ctx.get(), out.data(), &size, f.data(), int(f.size())),
                  int(f.size()));
        EXPECT_EQ(size, 0) << d.message;
        EXPECT_EQ(log.count(d.message), 1) << d.message;
    }
    // The next intact frame decodes again.
    int size = SONVID_MAX_AUDIO_FRAME_SIZE;
    EXPECT_EQ(sonvid_decode_audio2(ctx.get(), out.data(), &size, frames[k + 2].data(),
                                   int(frames[k + 2].size())), int(frames[k + 2].size()));
    EXPECT_EQ(size, 1152 * 2);
}

// ---- ADUs and mp3on4 ------------------------------------------------------------------------
// Frames of a stream without bit reservoir are self-contained, so they are valid ADUs too.
std::vector<std::vector<uint8_t>> lame_frames(const TempDir& dir, const char* name, int channels,
                                              const char* args) {
    // The WAV is overwritten on each call, while the encoded file has the caller's name. The
    // helper lasts half a second of audio, and its option against the reservoir is what makes the
    // frames independent.
    const std::string wav = dir / "a.wav", mp3 = dir / name;
    write_test_wav(wav, 44100, channels, 0.5);
    const std::string cmd = std::string("lame --quiet -t --nores -b 128 ") + args + " " + wav +
                            " " + mp3 + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return split_frames(read_file(mp3));
}

TEST(MpaAdu, SelfContainedFramesDecodeAsUnits) {
    if (!have_tool("lame"))
        GTEST_SKIP() << "lame missing";
    TempDir dir;
    auto frames = lame_frames(dir, "s.mp3", 2, "-m j");
    ASSERT_GT(frames.size(), 5u);
    // The reference has to be decoded before the loop below, which changes the same frames in
    // place.
    const std::vector<int16_t> ref = run_ours(&mp3_decoder, frames);
    for (auto& f : frames) {
        f[0] = 0;    // the sync bits of a unit mean nothing
        // Clears the last three sync bits and keeps version, layer and CRC flag, which the decoder
        // still needs.
        f[1] &= 0x1F;
    }
    CtxPtr ctx = open_decoder(&mp3adu_decoder);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ref, decode_frames(ctx.get(), frames));
    // A short unit and one with an invalid header give nothing but are consumed.
    std::vector<int16_t> out(SONVID_MAX_AUDIO_FRAME_SIZE / 2);
    // The 3-byte unit is too short to hold a header, and the 6-byte one has a header that cannot
    // be valid.
    const uint8_t junk[6] = {0, 0, 0xFC, 0, 0, 0};    // bit-rate index 15
    for (int n : {3, 6}) {
        int size = SONVID_MAX_AUDIO_FRAME_SIZE;
        EXPECT_EQ(sonvid_decode_audio2(ctx.get(), out.data(), &size, junk, n), n);
        EXPECT_EQ(size, 0);
    }
}

TEST(MpaOn4, SubFramesLandOnTheirChannels) {
    if (!have_tool("lame"))
        GTEST_SKIP() << "lame missing";
    TempDir dir;
    // Configuration 6: sub-frames of 1, 2, 2 and 1 channels at channels 4, 0-1, 2-3 and 5.
    const int nch[4] = {1, 2, 2, 1}, offset[4] = {4, 0, 2, 5};
    std::vector<std::vector<std::vector<uint8_t>>> sub;
    std::vector<std::vector<int16_t>> decoded;
    const char* names[4] = {"0.mp3", "1.mp3", "2.mp3", "3.mp3"};
    const char* modes[4] = {"-m m --scale 0.5", "-m s", "-m j --scale 0.7", "-m m"};
    for (int k = 0; k < 4; k++) {
        sub.push_back(lame_frames(dir, names[k], nch[k], modes[k]));
        decoded.push_back(run_ours(&mp3_decoder, sub.back()));
    }
    size_t nframes = sub[0].size();
    // The sub-streams may differ in length, so the packets stop with the shortest.
    for (auto& s : sub)
        nframes = std::min(nframes, s.size());
    std::vector<std::vector<uint8_t>> packets;
    for (size_t i = 0; i < nframes; i++) {
        std::vector<uint8_t> pkt;
        for (int k = 0; k < 4; k++) {
            std::vector<uint8_t> f = sub[k][i];
            const int len = int(f.size());
            // The 12-bit length of the sub-frame takes the place of the leading sync bits. A
            // 417-byte frame is 0x1A1, so the first bytes FF FB become 1A 1B. The low half of the
            // second byte, with layer and CRC flag, is kept.
            f[0] = uint8_t(len >> 4);
            f[1] = uint8_t((len & 15) << 4 | (f[1] & 15));
            pkt.insert(pkt.end(), f.begin(), f.end());
        }
        packets.push_back(pkt);
    }
    // The channel configuration sits in bits 3 to 6 of the second byte, so 6 << 3 asks for
    // configuration 6.
    CtxPtr ctx = open_decoder(&mp3on4_decoder, {0x00, 6 << 3});
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->channels, 6);
    const std::vector<int16_t> out = decode_frames(ctx.get(), packets);
    ASSERT_EQ(out.size(), nframes * 1152 * 6);
    // Each sub-frame must equal the same frames decoded alone by the layer III decoder, moved to
    // its output channels. Steps of 7 samples keep the check quick.
    for (int k = 0; k < 4; k++)
        for (int c = 0; c < nch[k]; c++)
            for (size_t i = 0; i < nframes * 1152; i += 7)
                ASSERT_EQ(out[i * 6 + size_t(offset[k] + c)], decoded[k][i * size_t(nch[k]) + size_t(c)])
                    << "sub-frame " << k << " channel " << c << " sample " << i;

    // Missing extradata and an invalid configuration fail at open.
    register_sonvid(&mp3on4_decoder);
    for (const std::vector<uint8_t>& extra : {std::vector<uint8_t>{}, std::vector<uint8_t>{0, 0},
                                              std::vector<uint8_t>{0, 9 << 3}}) {
        CtxPtr bad(sonvid_alloc_context2(CODEC_TYPE_AUDIO));
        std::vector<uint8_t> e = extra;
        bad->extradata = e.empty() ? nullptr : e.data();
        bad->extradata_size = int(e.size());
        EXPECT_LT(sonvid_open(bad.get(), &mp3on4_decoder), 0);
    }
}

// ---- streams against mpg123 ---------------------------------------------------------------
struct StreamCase {
    // Also becomes part of the generated test's name, so it has to be unique and made of letters,
    // digits and underscores.
    const char* name;
    const char* tool;    // "lame" or "twolame"
    int rate, channels;
    const char* args;
};

const StreamCase stream_cases[] = {
    {"mp3_cbr128_stereo", "lame", 44100, 2, "-t -m s -b 128"},
    {"mp3_cbr160_joint", "lame", 44100, 2, "-t -m j -b 160"},
    {"mp3_vbr_joint", "lame", 44100, 2, "-t -m j -V 2"},
    {"mp3_vbr_forced_ms", "lame", 44100, 2, "-t -m f -V 5"},
    {"mp3_mono", "lame", 44100, 1, "-t -m m -b 96"},
    {"mp3_mpeg2_22k", "lame", 22050, 2, "-t -m j -b 64"},
    {"mp3_mpeg2_16k_mono", "lame", 16000, 1, "-t -b 32"},
    {"mp3_mpeg25_8k", "lame", 8000, 1, "-t -b 16"},
    {"mp3_mpeg25_11k_stereo", "lame", 11025, 2, "-t -b 32"},
    {"mp2_stereo_192", "twolame", 44100, 2, "-m s -b 192"},
    {"mp2_joint_128", "twolame", 44100, 2, "-m j -b 128"},
    {"mp2_mono_48k", "twolame", 48000, 1, "-m m -b 64"},
    {"mp2_32k_crc", "twolame", 32000, 2, "-m s -b 64 -p"},
    {"mp2_half_rate_24k", "twolame", 24000, 2, "-m j -b 96"},
};

class MpaStream : public ::testing::TestWithParam<StreamCase> {};

// Encodes a generated WAV, decodes it with the peer and with this decoder, and compares sample by
// sample. A second decode with the portable kernels then has to match the first exactly.
TEST_P(MpaStream, MatchesMpg123) {
    const StreamCase& c = GetParam();
    if (!have_tool(c.tool) || !have_tool("mpg123"))
        GTEST_SKIP() << c.tool << " or mpg123 missing";
    TempDir dir;
    const std::string wav = dir / "in.wav", enc = dir / "enc.bin", ref = dir / "ref.raw";
    write_test_wav(wav, c.rate, c.channels, 2.0);
    std::string cmd = std::string(c.tool) + " --quiet " + c.args + " " + wav + " " + enc;
    if (std::string(c.tool) == "lame")
        cmd = std::string("lame --quiet ") + c.args + " " + wav + " " + enc;
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    ASSERT_EQ(std::system(("mpg123 -q -s " + enc + " > " + ref + " 2>/dev/null").c_str()), 0);

    const auto frames = split_frames(read_file(enc));
    ASSERT_GT(frames.size(), 10u);
    CtxPtr ctx = open_decoder(c.tool[0] == 'l' ? &mp3_decoder : &mp2_decoder);
    ASSERT_TRUE(ctx);
    const std::vector<int16_t> ours = decode_frames(ctx.get(), frames);
    const std::vector<int16_t> theirs = to_s16(read_file(ref));
    EXPECT_EQ(ctx->channels, c.channels);
    EXPECT_EQ(ctx->sample_rate, c.rate);
    // Equal length shows that both decoders start at the same frame and drop nothing, without
    // which comparing by index would mean little.
    ASSERT_EQ(ours.size(), theirs.size());
    double err = 0, sig = 0;
    int max_diff = 0;
    for (size_t i = 0; i < ours.size(); i++) {
        const int d = ours[i] - theirs[i];
        err += double(d) * d;
        sig += double(theirs[i]) * theirs[i];
        max_diff = std::max(max_diff, std::abs(d));
    }
    const double rms = std::sqrt(err / double(ours.size()));
    // Printed for information; the verdict rests on the RMS difference. The fixed value avoids a
    // division by zero when the outputs are identical.
    const double snr = err > 0 ? 10 * std::log10(sig / err) : 999;
    std::printf("%-24s %zu samples  SNR %.1f dB  RMS diff %.3f  max diff %d\n", c.name,
                ours.size(), snr, rms, max_diff);
    EXPECT_LE(rms, 1.0);

    // The portable kernels give the very same samples on real streams.
    tq_set_cpu_mask(0);
    // The decoder is opened after the mask is set and starts from fresh state, so its whole life
    // falls under the portable kernels.
    CtxPtr portable = open_decoder(c.tool[0] == 'l' ? &mp3_decoder : &mp2_decoder);
    ASSERT_TRUE(portable);
    const std::vector<int16_t> plain = decode_frames(portable.get(), frames);
    tq_set_cpu_mask(CPU_FLAG_ALL);
    // A plain comparison, so that a failure prints one message instead of two long vectors.
    EXPECT_TRUE(plain == ours) << "portable and SIMD kernels differ";
}

INSTANTIATE_TEST_SUITE_P(Peers, MpaStream, ::testing::ValuesIn(stream_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- regression: the optimised kernels keep the output bit for bit ------------------------
// FNV-1a over the decoded samples of generated streams; the values were taken from the
// straightforward decoder before its kernels were optimised.
uint64_t fnv1a(const std::vector<int16_t>& pcm) {
    uint64_t h = 1469598103934665603ull;
    for (int16_t v : pcm)
        for (int b = 0; b < 2; b++) {
            // Takes the low byte of each sample first by shifting, so the hash does not depend on
            // the host's byte order. A sample of 0x1234 feeds 0x34 and then 0x12.
            h ^= (uint16_t(v) >> (8 * b)) & 0xFF;
            h *= 1099511628211ull;
        }
    return h;
}

void check_generated_streams() {
    struct L12 {
        int layer, lsf, rate_index, mode, br_index;
        uint64_t hash;
    } l12[] = {
        {1, 0, 0, 0, 12, 0x64ac84dbf7177a60ull}, {1, 1, 0, 1, 12, 0xe4a4c106e14cc9dbull},
        {2, 0, 0, 0, 11, 0x2d802f4b69a33a97ull}, {2, 0, 1, 1, 9, 0x5f1d3bee0e50059full},
        {2, 1, 2, 3, 10, 0x99f5a52a513b5fd1ull}, {2, 0, 1, 1, 14, 0x7e4074f8031fffa5ull},
    };
    // One generator feeds both lists in order. Adding, removing or moving a case changes the
    // random draws, and with them the expected hashes, of the cases after it.
    std::mt19937 rng(7);
    for (const L12& c : l12) {
        std::vector<std::vector<uint8_t>> frames;
        for (int i = 0; i < 16; i++)
            frames.push_back(random_l12_frame(rng, c.layer, c.lsf, c.rate_index, c.mode, i % 4,
                                              c.br_index));
        const std::vector<int16_t> out = run_ours(&mp2_decoder, frames);
        std::printf("layer %d lsf %d: %zu samples, hash 0x%016llx\n", c.layer, c.lsf, out.size(),
                    static_cast<unsigned long long>(fnv1a(out)));
        EXPECT_EQ(fnv1a(out), c.hash) << "layer " << c.layer << " lsf " << c.lsf;
    }
    struct L3 {
        uint32_t header;
        int mode;
        // Indexed by the float_alias loop below. The two values agree in each row, so both
        // settings have to give the same samples.
        uint64_t hash[2];    // integer, float alias reduction
    } l3[] = {
        {0xFFFBE000, 0, {0xcd02e587ab0a6988ull, 0xcd02e587ab0a6988ull}},
        {0xFFFBE040, 1, {0xf66890bde897fbcfull, 0xf66890bde897fbcfull}},
        {0xFFFBE050, 1, {0x53576fe330a166afull, 0x53576fe330a166afull}},
        {0xFFFBE060, 1, {0x1858f460aaa2bebdull, 0x1858f460aaa2bebdull}},
        {0xFFFBE070, 1, {0xb35c3054bbef5eaeull, 0xb35c3054bbef5eaeull}},
        {0xFFFBE0C0, 3, {0x48a7760ae147dd7full, 0x48a7760ae147dd7full}},
        {0xFFF3E070, 1, {0x2beb13c6ec6f0d37ull, 0x2beb13c6ec6f0d37ull}},
        {0xFFE3E860, 1, {0x83619125ff72effbull, 0x83619125ff72effbull}},
    };
    for (const L3& c : l3) {
        MpaDecoderState st{};
        tq_mpegaudio_decode_header(&st, c.header);
        // Recovers the extension bits from the header, and uses 0 outside joint stereo, as in the
        // comparison with the peer.
        const int mode_ext = c.mode == 1 ? int(c.header >> 4 & 3) : 0;
        L3Gen gen{rng, st.lsf, st.rate_index, st.nb_channels, mode_ext};
        std::vector<std::vector<uint8_t>> frames;
        for (int i = 0; i < 16; i++)
            frames.push_back(gen.frame(st.frame_size, c.header));
        for (int float_alias = 0; float_alias < 2; float_alias++) {
            CtxPtr ctx(sonvid_alloc_context2(CODEC_TYPE_AUDIO));
            // The setting is made before the open, so the decoder can act on it there. That is why
            // the context is built here and not through open_decoder, which opens at once.
            ctx->antialias = float_alias ? 3 : 0;
            register_sonvid(&mp3_decoder);
            ASSERT_EQ(sonvid_open(ctx.get(), &mp3_decoder), 0);
            const std::vector<int16_t> out = decode_frames(ctx.get(), frames);
            const uint64_t h = fnv1a(out);
            std::printf("header %08x alias %d: %zu samples, hash 0x%016llx\n", c.header,
                        float_alias, out.size(), static_cast<unsigned long long>(h));
            EXPECT_EQ(h, c.hash[float_alias]) << std::hex << c.header;
        }
    }
}

// At 8 kHz the long bands of a mixed block end at 36 and its short bands start at 48: the
// values between belong to no band and stay zero, with every kernel.
TEST(MpaLayer3, MixedBlocksAt8kHzAgreeAcrossKernels) {
    std::mt19937 rng(11);
    const uint32_t header = 0xFFE3E860;    // MPEG 2.5, 8 kHz, middle/side
    MpaDecoderState st{};
    tq_mpegaudio_decode_header(&st, header);
    ASSERT_EQ(st.sample_rate, 8000);
    // Extension 2 is middle/side without intensity, which matches the header above and keeps mixed
    // blocks allowed at half rate.
    L3Gen gen{rng, st.lsf, st.rate_index, st.nb_channels, 2};
    gen.mixed_at_8k = true;
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 24; i++)
        frames.push_back(gen.frame(st.frame_size, header));
    std::vector<int16_t> out[2];
    for (int simd = 0; simd < 2; simd++) {
        tq_set_cpu_mask(simd ? CPU_FLAG_ALL : 0u);
        CtxPtr ctx = open_decoder(&mp3_decoder);
        ASSERT_TRUE(ctx);
        out[simd] = decode_frames(ctx.get(), frames);
    }
    tq_set_cpu_mask(CPU_FLAG_ALL);
    // Half rate gives 576 samples per channel: 24 frames of stereo make 27648 values. This also
    // rules out two equal but empty results.
    EXPECT_EQ(out[0].size(), size_t(24 * 576 * 2));
    EXPECT_TRUE(out[0] == out[1]) << "portable and SIMD kernels differ";
}

TEST(MpaRegression, GeneratedStreamsDecodeBitExactlyAsBefore) {
    // Each pass seeds its generators afresh, so both kernels decode the same streams against the
    // same hashes. The trace label tells which pass a failure belongs to.
    for (int simd = 0; simd < 2; simd++) {
        SCOPED_TRACE(simd ? "simd kernels" : "portable kernels");
        tq_set_cpu_mask(simd ? CPU_FLAG_ALL : 0u);
        check_generated_streams();
    }
    tq_set_cpu_mask(CPU_FLAG_ALL);
}
}  // namespace
