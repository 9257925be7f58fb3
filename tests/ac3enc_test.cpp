// AC-3 encoder: the A/52 tables, the fixed-point transform, the frame layout and CRCs, and
// decoding by liba52 (its a52dec program and its library) against the source signal.
#include "codec/ac3enc.h"

#include <gtest/gtest.h>
extern "C" {
#include <a52dec/a52.h>
}

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codec/sonvid.h"
#include "util/error.h"
#include "util/log.h"

namespace {

// ---- helpers -----------------------------------------------------------------------------

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/ac3enc_test.XXXXXX";
        const char* p = mkdtemp(tmpl);
        path = p ? p : "/tmp";
    }
    ~TempDir() {
        const std::string cmd = "rm -rf '" + path + "'";
        [[maybe_unused]] int rc = std::system(cmd.c_str());
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Gives the exit status of the shell command, or -1 when the shell did not end normally, for
// example through a signal. Callers compare with 0, so both kinds of failure look alike to them.
int run(const std::string& cmd) {
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The shell's own lookup decides: "command -v" exits with 0 when the name resolves. Tests skip
// themselves on a false result instead of failing on machines without the tool.
bool have_tool(const char* name) {
    return run(std::string("command -v ") + name + " >/dev/null 2>&1") == 0;
}

// A file that cannot be opened yields an empty vector and no error, so callers have to treat empty
// as failure where they need data.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Samples are put together low byte first whatever the host's byte order: bytes 0x34 0x12 become
// 0x1234. The cast restores the sign, and an odd last byte is dropped by the division.
std::vector<int16_t> read_s16(const std::string& path) {
    const std::vector<uint8_t> b = read_file(path);
    std::vector<int16_t> v(b.size() / 2);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = int16_t(b[2 * i] | (b[2 * i + 1] << 8));
    return v;
}

// PCM from sox: per channel a tone plus quieter pink noise; the sixth channel of 5.1 gets a
// low tone only, since the LFE channel carries nothing above about 120 Hz.
std::vector<int16_t> make_pcm(const TempDir& dir, int rate, int channels, double seconds) {
    // The frequencies differ between channels, so a decode with swapped channels cannot match its
    // source when segmental_snr compares them one by one.
    static const char* TONES[6] = {"330", "1250", "520", "2900", "740", "50"};
    std::string tones, noise;
    for (int c = 0; c < channels; c++) {
        tones += std::string(" sine ") + TONES[c];
        noise += (channels == 6 && c == 5) ? " sine 40" : " pinknoise";
    }
    const std::string fmt = " -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                            " -b 16 -e signed-integer -t raw ";
    const std::string secs = std::to_string(seconds);
    // Three sox runs: tones into a.raw, noise into b.raw, then a mix of both into pcm.raw. -R
    // keeps the random noise the same from run to run and -D turns dither off. The volumes 0.5 and
    // 0.15 add up to 0.65 of full scale, so the sum has room before clipping.
    const std::string cmd = "sox -R -D -n" + fmt + "'" + (dir / "a.raw") + "' synth " + secs +
                            tones + " vol 0.5 && " + "sox -R -D -n" + fmt + "'" + (dir / "b.raw") +
                            "' synth " + secs + noise + " vol 0.15 && " + "sox -R -D -m" + fmt +
                            "'" + (dir / "a.raw") + "'" + fmt + "'" + (dir / "b.raw") + "'" + fmt +
                            "'" + (dir / "pcm.raw") + "'";
    // An empty result stands for a failed sox run; the tests check for it before they encode.
    if (run(cmd) != 0)
        return {};
    return read_s16(dir / "pcm.raw");
}

struct EncoderPtr {
    // Owned by this struct once open_encoder has set it. The destructor also runs after a refused
    // sonvid_open, so sonvid_close is called on contexts that never opened as well.
    SonvidContext* ctx = nullptr;
    ~EncoderPtr() {
        if (ctx) {
            sonvid_close(ctx);
            sonvid_free_context(ctx);
        }
    }
    // Usable only after open_encoder returned 0. The cast holds because open_encoder opens the
    // context with ac3_encoder and no other codec.
    Ac3EncoderState* state() const { return static_cast<Ac3EncoderState*>(ctx->priv_state); }
};

// Expects a fresh EncoderPtr, since a context already stored in it would be overwritten without
// being freed. Returns 0, ERR_NO_MEMORY or the result of sonvid_open, which the set-up tests
// compare directly.
int open_encoder(EncoderPtr* e, int channels, int rate, int bit_rate) {
    register_sonvid(&ac3_encoder);
    e->ctx = sonvid_alloc_context2(CODEC_TYPE_AUDIO);
    if (!e->ctx)
        return ERR_NO_MEMORY;
    e->ctx->channels = channels;
    e->ctx->sample_rate = rate;
    e->ctx->bit_rate = bit_rate;
    return sonvid_open(e->ctx, &ac3_encoder);
}

// Encodes all of pcm plus one frame of silence (the transform delays by 256 samples).
// Returns 0 or the first negative result of the encoder.
int encode_all(EncoderPtr* e, const std::vector<int16_t>& pcm, int channels,
               std::vector<uint8_t>* out, std::vector<int>* frame_bytes = nullptr) {
    const size_t per_frame = size_t(AC3_FRAME_SAMPLES) * size_t(channels);
    std::vector<int16_t> block(per_frame);
    // Room for the largest frame: 640 kbit/s at 32 kHz is 640000 * 1536 / (16 * 32000) = 1920
    // words, or 3840 bytes.
    uint8_t buf[3840];
    // Positions count interleaved samples. The bound lies one frame past the end, so a silent
    // frame always follows the signal and pushes out the delayed tail. One second of 48 kHz stereo
    // is 96000 samples; with 3072 per frame that makes 31 full frames, a part-filled one padded
    // with zeros and a silent one, 33 in total.
    for (size_t pos = 0; pos < pcm.size() + per_frame; pos += per_frame) {
        for (size_t i = 0; i < per_frame; i++)
            block[i] = pos + i < pcm.size() ? pcm[pos + i] : 0;
        const int n = sonvid_encode_audio(e->ctx, buf, sizeof(buf), block.data());
        if (n < 0)
            return n;
        out->insert(out->end(), buf, buf + n);
        if (frame_bytes)
            frame_bytes->push_back(n);
    }
    return 0;
}

// The CRC of A/52, one bit at a time.
uint16_t crc16_bitwise(const uint8_t* data, size_t len) {
    // Starts from zero and feeds the high bit first. Run over data that includes its matching CRC
    // word, the register ends at zero, which is what check_stream tests for. A register back at
    // zero also acts like a fresh start, so two good parts in a row check as one.
    uint32_t crc = 0;
    for (size_t i = 0; i < len; i++) {
        crc ^= uint32_t(data[i]) << 8;
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x8005) & 0xffff : (crc << 1) & 0xffff;
    }
    return uint16_t(crc);
}

struct MsbReader {
    // There is no length here, so the caller must make sure that the bits it asks for exist. pos
    // counts bits: bit 0 is the top bit of the first byte.
    const uint8_t* p;
    size_t pos = 0;
    unsigned get(int n) {
        unsigned v = 0;
        for (int i = 0; i < n; i++, pos++)
            v = (v << 1) | ((p[pos >> 3] >> (7 - (pos & 7))) & 1);
        return v;
    }
};

struct FrameInfo {
    int fscod, frmsizecod, bsid, bsmod, acmod, lfe, bytes;
};

// Parses the syncinfo and bit stream information of one frame. The frame size comes from
// the bit rate and sample rate, not from the encoder's table.
bool parse_header(const uint8_t* f, size_t avail, FrameInfo* info) {
    // Eight bytes are enough for everything read below: 51 bits up to acmod, at most 4 for the mix
    // levels, then 1 for lfe and 5 for dialnorm, 61 in total.
    if (avail < 8 || f[0] != 0x0b || f[1] != 0x77)
        return false;
    MsbReader r{f};
    // Skips the 16-bit sync word and the 16-bit crc1, which check_stream verifies once the frame
    // size is known.
    r.get(32);
    info->fscod = int(r.get(2));
    info->frmsizecod = int(r.get(6));
    info->bsid = int(r.get(5));
    info->bsmod = int(r.get(3));
    info->acmod = int(r.get(3));
    // The next three fields are present only in certain layouts, and reading an absent one would
    // shift lfe and dialnorm. Acmod 7 has both mix levels, acmod 2 has only dsurmod, and acmod 1
    // has none of them. A wrong value is recorded as a test failure but does not stop the parse.
    if ((info->acmod & 1) && info->acmod != 1) {
        EXPECT_EQ(r.get(2), 1u) << "cmixlev";
    }
    if (info->acmod & 4) {
        EXPECT_EQ(r.get(2), 1u) << "surmixlev";
    }
    if (info->acmod == 2) {
        EXPECT_EQ(r.get(2), 0u) << "dsurmod";
    }
    info->lfe = int(r.get(1));
    EXPECT_EQ(r.get(5), 31u) << "dialnorm";
    // Fscod 3 names no sample rate, and 37 is the last size code with a bit rate: 37 / 2 = 18 is
    // the final index of the table below.
    if (info->fscod > 2 || info->frmsizecod > 37)
        return false;
    static const int KBPS[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                 192, 224, 256, 320, 384, 448, 512, 576, 640};
    // Two size codes share a bit rate: 20 and 21 both select entry 10, 192 kbit/s. At 48 kHz that
    // gives 384 words, or 768 bytes. At 44.1 kHz the exact value of 417.96 words becomes 417 for
    // code 20 and 418 for code 21.
    const int kbps = KBPS[info->frmsizecod / 2];
    // Reduced-rate streams carry the fscod and bit rate code of the multiplied rate, and the
    // factor cancels out of the size: 24 kHz at 96 kbit/s is coded as 48 kHz at 192 kbit/s, 768
    // bytes either way.
    const int rate = info->fscod == 0 ? 48000 : info->fscod == 1 ? 44100 : 32000;
    // Words per frame: kbit/s * 1000 * 1536 / (16 * rate); 44.1 kHz rounds down and the odd
    // codes carry one more word.
    int words = int(int64_t(kbps) * 1000 * 1536 / (16 * int64_t(rate)));
    if (info->fscod == 1)
        words += info->frmsizecod & 1;
    info->bytes = 2 * words;
    return true;
}

// Splits a stream into frames, checking the sync word, the header fields and both CRCs.
std::vector<FrameInfo> check_stream(const std::vector<uint8_t>& s, int acmod, int lfe, int bsid) {
    std::vector<FrameInfo> frames;
    size_t pos = 0;
    while (pos < s.size()) {
        FrameInfo fi{};
        // The next frame is found only through this one's size, so a bad header ends the walk. The
        // frames gathered so far are still returned, and callers compare their number with what
        // was encoded.
        if (!parse_header(&s[pos], s.size() - pos, &fi)) {
            ADD_FAILURE() << "no valid header at byte " << pos;
            break;
        }
        EXPECT_EQ(fi.acmod, acmod);
        EXPECT_EQ(fi.lfe, lfe);
        EXPECT_EQ(fi.bsid, bsid);
        EXPECT_EQ(fi.bsmod, 0);
        if (pos + size_t(fi.bytes) > s.size()) {
            ADD_FAILURE() << "truncated frame at byte " << pos;
            break;
        }
        const uint8_t* f = &s[pos];
        const int words = fi.bytes / 2;
        // Byte offset of the boundary at five eighths of the frame, where crc1's range ends and
        // crc2's begins. For 384 words it is 2 * (192 + 48) = 480, and for 417 words 2 * (208 +
        // 52) = 520. Each shift rounds down separately, so a single multiplication by 5/8 could
        // give another result.
        const int b58 = 2 * ((words >> 1) + (words >> 3));
        EXPECT_EQ(crc16_bitwise(f + 2, size_t(b58 - 2)), 0) << "crc1, frame " << frames.size();
        EXPECT_EQ(crc16_bitwise(f + b58, size_t(fi.bytes - b58)), 0)
            << "crc2, frame " << frames.size();
        // The whole frame after the sync word checks as well.
        EXPECT_EQ(crc16_bitwise(f + 2, size_t(fi.bytes - 2)), 0);
        frames.push_back(fi);
        pos += size_t(fi.bytes);
    }
    return frames;
}

// Decodes with the liba52 library, every channel on its own (no downmix), in the encoder's
// channel order. Returns the number of blocks that failed.
int liba52_decode(const std::vector<uint8_t>& s, int channels,
                  std::vector<std::vector<float>>* out) {
    // Old contents are dropped, and there is one sample vector per channel afterwards, even when
    // nothing decodes.
    out->assign(size_t(channels), {});
    a52_state_t* st = a52_init(0);
    int failures = 0;
    size_t pos = 0;
    // a52_syncinfo looks at seven bytes, so a shorter remainder is left alone and not counted as a
    // failure.
    while (pos + 7 <= s.size()) {
        int flags, rate, bit_rate;
        const int len = a52_syncinfo(const_cast<uint8_t*>(&s[pos]), &flags, &rate, &bit_rate);
        // Without a valid length the next frame cannot be located, so a lost sync or a truncated
        // frame counts once and ends the decode.
        if (len == 0 || pos + size_t(len) > s.size()) {
            failures++;
            break;
        }
        // Scales liba52's output, nominally within -1 to 1, to the range of 16-bit samples, so
        // that it can be subtracted from the source directly.
        sample_t level = 32768;
        int fl = flags;    // the stream's own layout: no downmix
        if (a52_frame(st, const_cast<uint8_t*>(&s[pos]), &fl, &level, 0) != 0) {
            // A refused frame counts as its six blocks. No samples are appended for it, so the
            // decode behind it moves forward in time.
            failures += 6;
        } else {
            // A null callback turns off dynamic range compression, which would otherwise change
            // the level and spoil the comparison with the source.
            a52_dynrng(st, nullptr, nullptr);
            const int lfe = (fl & A52_LFE) ? 1 : 0;
            for (int b = 0; b < 6; b++) {
                const bool bad = a52_block(st) != 0;
                // A failed block still appends 256 zeros per channel below, which keeps the later
                // samples at their proper position.
                failures += bad;
                const sample_t* sm = a52_samples(st);
                // The planes from a52_samples hold 256 samples each. With 5.1, channels 0 to 4
                // read planes 1 to 5 and channel 5, the LFE, reads plane 0; without an LFE the
                // numbers agree.
                for (int ch = 0; ch < channels; ch++) {
                    // liba52 puts the LFE first.
                    const int idx = (lfe && ch == channels - 1) ? 0 : ch + lfe;
                    for (int i = 0; i < 256; i++)
                        (*out)[size_t(ch)].push_back(bad ? 0.0f : float(sm[idx * 256 + i]));
                }
            }
        }
        pos += size_t(len);
    }
    a52_free(st);
    return failures;
}

// Mean SNR in dB over blocks of 1024 samples of one channel, silent blocks left out. The
// decode lags the source by `delay` samples.
double segmental_snr(const std::vector<int16_t>& src, int channels, int ch,
                     const std::vector<float>& dec, size_t delay) {
    const size_t n = src.size() / size_t(channels);
    double sum = 0;
    int count = 0;
    // Only whole blocks that exist in both signals take part; a shorter tail is ignored.
    for (size_t b = 0; b + 1024 <= n && b + 1024 + delay <= dec.size(); b += 1024) {
        double sig = 0, err = 0;
        for (size_t i = 0; i < 1024; i++) {
            const double x = src[(b + i) * size_t(channels) + size_t(ch)];
            const double y = dec[b + i + delay];
            sig += x * x;
            err += (x - y) * (x - y);
        }
        // The limit is a mean square of 100 over the 1024 samples, an RMS amplitude of 10. Quieter
        // blocks would pull the average down with ratios that say little about the coder.
        if (sig < 1024.0 * 100.0)
            continue;    // below about -50 dBFS: silence
        // The lower bound on err avoids a division by zero when a block is reproduced exactly.
        sum += 10.0 * std::log10(sig / std::max(err, 1e-3));
        count++;
    }
    // A source without a single loud block gives 0 dB, which fails a minimum SNR check instead of
    // passing it.
    return count ? sum / count : 0.0;
}

// The lag (0 ... 1536) at which the decode best matches the source's first channel.
size_t best_lag(const std::vector<int16_t>& src, int channels, const std::vector<float>& dec) {
    // Tries the lags in turn and keeps the one with the smallest squared error over at most 8192
    // samples. The comparison is strict, so the shortest lag wins a tie. A decode too short for
    // lag 0 also returns 0.
    size_t best = 0;
    double best_err = -1;
    const size_t n = std::min<size_t>(src.size() / size_t(channels), 8192);
    for (size_t lag = 0; lag <= 1536; lag++) {
        if (n + lag > dec.size())
            break;
        double err = 0;
        for (size_t i = 0; i < n; i++) {
            const double d = dec[i + lag] - src[i * size_t(channels)];
            err += d * d;
        }
        if (best_err < 0 || err < best_err) {
            best_err = err;
            best = lag;
        }
    }
    return best;
}

// Global because the log callback gets no pointer from the test. Text is only appended, so a test
// that reads it has to clear it first and put the default callback back afterwards.
std::string captured_log;
// Messages with a level number above AV_LOG_ERROR are dropped, so what is collected is errors and
// worse. A message longer than 511 characters is cut.
void capture_log(void*, int level, const char* fmt, va_list vl) {
    if (level > AV_LOG_ERROR)
        return;
    char line[512];
    vsnprintf(line, sizeof(line), fmt, vl);
    captured_log += line;
}

// ---- tables ------------------------------------------------------------------------------

TEST(Ac3Tables, FrameSizesFollowTheBitRates) {
    const int rates[3] = {48000, 44100, 32000};
    for (int code = 0; code < 38; code++) {
        const int kbps = tq_ac3_bitratetab[code / 2];
        for (int f = 0; f < 3; f++) {
            // Words that carry kbps at this rate over 1536 samples.
            const double exact = kbps * 1000.0 * 1536 / (16.0 * rates[f]);
            // At 192 kbit/s the exact sizes are 384 words at 48 kHz, 417.96 at 44.1 kHz and 576 at
            // 32 kHz. Only the middle one is fractional, so its even code expects 417 and its odd
            // code 418.
            int expect = int(std::floor(exact));
            if (f == 1)
                expect += code & 1;    // the 44.1 kHz family alternates to meet the rate
            EXPECT_EQ(tq_ac3_frame_sizes[code][f], expect) << "code " << code << " fscod " << f;
        }
    }
    EXPECT_EQ(tq_ac3_bitratetab[0], 32);
    EXPECT_EQ(tq_ac3_bitratetab[18], 640);
    for (int i = 1; i < 19; i++)
        EXPECT_LT(tq_ac3_bitratetab[i - 1], tq_ac3_bitratetab[i]);
}

TEST(Ac3Tables, WindowIsKaiserBesselDerivedAlpha5) {
    // The modified Bessel function of order zero from its power series. Each term follows from the
    // one before, which avoids large factorials; the argument stays at or below 5 * pi, about
    // 15.7, where 99 terms are ample.
    auto i0 = [](double x) {
        double sum = 1, term = 1;
        for (int k = 1; k < 100; k++) {
            term *= (x / 2) * (x / 2) / (double(k) * k);
            sum += term;
        }
        return sum;
    };
    // The kernel has 257 points for 256 window values. Because it is symmetric, the running sums
    // at n and 255 - n add up to exactly total, which gives the squared window values their unit
    // sum.
    double kernel[257], total = 0;
    for (int n = 0; n <= 256; n++) {
        const double t = 2.0 * n / 256 - 1;
        // The clamp keeps rounding at the ends, where t is -1 or 1, from handing the square root a
        // negative number.
        kernel[n] = i0(M_PI * 5.0 * std::sqrt(std::max(0.0, 1 - t * t)));
        total += kernel[n];
    }
    double cum = 0;
    for (int n = 0; n < 256; n++) {
        cum += kernel[n];
        const int expect = std::min(32767, int(std::floor(std::sqrt(cum / total) * 32768)));
        EXPECT_EQ(tq_ac3_window[n], expect) << n;
        // Princen-Bradley: the overlapping halves add up to unit power.
        const double pb = (double(tq_ac3_window[n]) * tq_ac3_window[n] +
                           double(tq_ac3_window[255 - n]) * tq_ac3_window[255 - n]) /
                          (32768.0 * 32768.0);
        EXPECT_NEAR(pb, 1.0, 1e-3) << n;
    }
}

TEST(Ac3Tables, LogAdditionTable) {
    // latab[i] = floor of the dB gain of adding two powers 2i units (6/128 dB) apart,
    // in the same units.
    const double unit = 6.0 / 128;
    // Entry 0 is two equal powers: 10 * log10(2) = 3.01 dB, divided by 6/128 dB is 64.2, floored
    // to 64. The further apart the powers are, the less the smaller one adds, so the table must
    // never rise.
    for (int i = 0; i < 256; i++) {
        const double gain = 10 * std::log10(1 + std::pow(10.0, -2 * i * unit / 10)) / unit;
        EXPECT_EQ(tq_ac3_latab[i], int(std::floor(gain))) << i;
        if (i > 0) {
            EXPECT_LE(tq_ac3_latab[i], tq_ac3_latab[i - 1]);
        }
    }
    EXPECT_EQ(tq_ac3_latab[0], 64);    // equal powers: +3 dB
}

TEST(Ac3Tables, BitAllocationTables) {
    ac3_common_init();
    // Running sum of the band sizes. Each band has to start where the previous one ended, and
    // masktab has to lead every bin of the band back to it, so the three tables are checked
    // against each other.
    int bins = 0;
    for (int b = 0; b < AC3_BANDS; b++) {
        EXPECT_EQ(tq_ac3_bndtab[b], bins) << b;
        for (int i = 0; i < tq_ac3_bndsz[b]; i++)
            EXPECT_EQ(tq_ac3_masktab[bins + i], b);
        bins += tq_ac3_bndsz[b];
        if (b > 0) {
            EXPECT_GE(tq_ac3_bndsz[b], tq_ac3_bndsz[b - 1]);
        }
    }
    // The last band starts at 229 and is 24 bins wide, which ends at 253.
    EXPECT_EQ(bins, 253);
    // Landmarks: single-bin bands up to bin 27, the 24-bin bands from 133.
    EXPECT_EQ(tq_ac3_bndtab[28], 28);
    EXPECT_EQ(tq_ac3_bndtab[35], 49);
    EXPECT_EQ(tq_ac3_bndtab[41], 85);
    EXPECT_EQ(tq_ac3_bndtab[45], 133);
    EXPECT_EQ(tq_ac3_bndtab[49], 229);

    EXPECT_EQ(tq_ac3_baptab[0], 0);
    EXPECT_EQ(tq_ac3_baptab[63], 15);
    // The ends are 0 and 15 and no step is larger than 1, so together these checks prove that
    // every value from 0 to 15 occurs.
    for (int i = 1; i < 64; i++) {
        EXPECT_GE(tq_ac3_baptab[i], tq_ac3_baptab[i - 1]) << i;
        EXPECT_LE(tq_ac3_baptab[i] - tq_ac3_baptab[i - 1], 1) << i;
    }
    for (int b = 0; b < AC3_BANDS; b++)
        for (int f = 0; f < 3; f++) {
            EXPECT_GE(tq_ac3_hth[b][f], 0x2f0) << b;
            EXPECT_LE(tq_ac3_hth[b][f], 0x840) << b;
        }
    // The threshold falls from the lowest band to its minimum in the mid range and rises
    // again at the top.
    for (int f = 0; f < 3; f++) {
        EXPECT_GT(tq_ac3_hth[0][f], tq_ac3_hth[30][f]);
        EXPECT_GT(tq_ac3_hth[49][f], tq_ac3_hth[30][f]);
    }
    for (int i = 1; i < 4; i++) {
        EXPECT_GT(tq_sdecaytab[i], tq_sdecaytab[i - 1]);
        EXPECT_GT(tq_fdecaytab[i], tq_fdecaytab[i - 1]);
        EXPECT_LT(tq_sgaintab[i], tq_sgaintab[i - 1]);
        EXPECT_GT(tq_dbkneetab[i], tq_dbkneetab[i - 1]);
    }
    for (int i = 1; i < 8; i++) {
        EXPECT_LT(tq_floortab[i], tq_floortab[i - 1]);
        EXPECT_EQ(tq_fgaintab[i], 0x80 * (i + 1));
    }
    EXPECT_EQ(tq_floortab[7], -2048);    // 0xf800: no floor at all
}

// ---- transform ---------------------------------------------------------------------------

TEST(Ac3Transform, FftIsTheDftOver128) {
    tq_ac3_mdct_init();
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> d(-16000, 16000);
    Ac3Complex z[128];
    std::complex<double> ref[128];
    // The reference keeps its own copy of the input, because tq_ac3_fft128 overwrites z with the
    // result.
    for (int i = 0; i < 128; i++) {
        z[i] = {d(rng), d(rng)};
        ref[i] = {double(z[i].re), double(z[i].im)};
    }
    tq_ac3_fft128(z);
    double max_err = 0;
    for (int k = 0; k < 128; k++) {
        std::complex<double> sum = 0;
        for (int n = 0; n < 128; n++)
            sum += ref[n] * std::polar(1.0, -2 * M_PI * n * k / 128);
        // The fixed-point transform halves at each of its seven stages, and 2 to the 7th is 128,
        // so the plain DFT is scaled by the same factor. What remains is rounding error, for which
        // 8 units are allowed.
        sum /= 128.0;
        max_err =
            std::max({max_err, std::abs(sum.real() - z[k].re), std::abs(sum.imag() - z[k].im)});
    }
    EXPECT_LT(max_err, 8.0);
}

TEST(Ac3Transform, MdctMatchesTheDirectSum) {
    tq_ac3_mdct_init();
    struct Case {
        const char* what;
        std::vector<int16_t> in;
    };
    std::vector<Case> cases;
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> full(-32768, 32767);
    Case noise{"full-scale noise", std::vector<int16_t>(512)};
    for (auto& v : noise.in)
        v = int16_t(full(rng));
    cases.push_back(noise);
    Case tone{"tone at bin 20", std::vector<int16_t>(512)};
    // The phase is that of the transform's own basis function for k = 20: an offset of 0.5 + 128,
    // a quarter of the 512 samples, and a frequency of k + 0.5 = 20.5. The energy therefore
    // gathers in coefficient 20.
    for (int n = 0; n < 512; n++)
        tone.in[size_t(n)] = int16_t(32000 * std::cos(M_PI / 256 * (n + 0.5 + 128) * 20.5));
    cases.push_back(tone);
    Case extreme{"alternating extremes", std::vector<int16_t>(512)};
    // Two samples at the top, then two at the bottom: a full-scale square wave at a quarter of the
    // sample rate, which puts heavy load on the range of the fixed-point stages.
    for (int n = 0; n < 512; n++)
        extreme.in[size_t(n)] = int16_t(((n / 2) & 1) ? -32768 : 32767);
    cases.push_back(extreme);
    Case impulse{"impulse", std::vector<int16_t>(512)};
    impulse.in[300] = 32767;
    cases.push_back(impulse);

    for (const Case& c : cases) {
        int32_t out[256];
        tq_ac3_mdct512(out, c.in.data());
        double max_err = 0, peak = 0;
        for (int k = 0; k < 256; k++) {
            // The sum uses the samples as they are, so a match also shows that tq_ac3_mdct512
            // applies no window of its own and expects its caller to have done so.
            double sum = 0;
            for (int n = 0; n < 512; n++)
                sum += c.in[size_t(n)] * std::cos(2 * M_PI / 2048 * (2 * n + 1) * (2 * k + 1) +
                                                  M_PI / 4 * (2 * k + 1));
            const double x = -2.0 / 512 * sum;    // the A/52 forward transform
            max_err = std::max(max_err, std::abs(x - out[k]));
            peak = std::max(peak, std::abs(x));
        }
        // Fixed point with a halving per stage loses a few units, never more.
        EXPECT_LT(max_err, 12.0) << c.what << " (peak " << peak << ")";
    }
}

TEST(Ac3BitAlloc, GroupedMantissasShareGroupsAcrossChannels) {
    struct Case {
        std::map<int, int> hist;
        int bits;
    };
    // Each row maps a bap to a mantissa count. Baps 1 and 2 pack three mantissas into 5 and 7
    // bits, and bap 4 packs two into 7. A started group costs its full size, so four mantissas of
    // bap 1 take 10 bits. In the last row three different baps each open a group: 5 + 7 + 7 = 19.
    const Case cases[] = {
        {{{1, 3}}, 5},   {{{1, 4}}, 10},
        {{{2, 3}}, 7},   {{{2, 1}}, 7},
        {{{4, 2}}, 7},   {{{4, 3}}, 14},
        {{{3, 2}}, 6},   {{{5, 1}}, 4},
        {{{6, 1}}, 5},   {{{13, 1}}, 12},
        {{{14, 1}}, 14}, {{{15, 2}}, 32},
        {{{0, 200}}, 0}, {{{1, 1}, {2, 1}, {4, 1}}, 19},
    };
    for (const Case& c : cases) {
        int hist[16] = {};
        for (auto [bap, n] : c.hist)
            hist[bap] = n;
        EXPECT_EQ(tq_ac3_mantissa_bits(hist), c.bits);
    }
}

// ---- encoder set-up ----------------------------------------------------------------------

TEST(Ac3Encoder, InitChecksChannelsRatesAndBitRates) {
    struct Case {
        int channels, rate, bit_rate, result;
    };
    // Reduced rates are looked up at the multiplied bit rate. At 24 kHz, 192 kbit/s becomes 384
    // and is valid, while 640 would become 1280 and is refused. At 8 kHz the factor is 4, so 8
    // kbit/s reaches 32, the lowest table entry. 100 and 700 kbit/s are not in the table at all.
    const Case cases[] = {
        {0, 48000, 192000, -1}, {7, 48000, 192000, -1}, {2, 96000, 192000, -1},
        {2, 22000, 192000, -1}, {2, 48000, 100000, -1}, {2, 48000, 700000, -1},
        {2, 48000, 0, -1},      {2, 24000, 192000, 0},  {1, 8000, 8000, 0},
        {2, 48000, 192000, 0},  {6, 32000, 640000, 0},  {2, 24000, 640000, -1},
    };
    for (const Case& c : cases) {
        EncoderPtr e;
        EXPECT_EQ(open_encoder(&e, c.channels, c.rate, c.bit_rate), c.result)
            << c.channels << " ch " << c.rate << " Hz " << c.bit_rate;
    }
}

TEST(Ac3Encoder, InitFillsTheCodingParameters) {
    struct Case {
        int channels, rate, bit_rate;
        int acmod, lfe, bsid, halfratecod, frmsizecod, words;
    };
    // The size code is twice the bit rate's table index, after scaling for reduced rates: 48
    // kbit/s at 12 kHz counts as 192, index 10, code 20. Sizes are in 16-bit words, and at 44.1
    // and 22.05 kHz they are the shorter of the two lengths, 417.
    const Case cases[] = {
        {1, 48000, 96000, 1, 0, 8, 0, 12, 192},  {2, 48000, 192000, 2, 0, 8, 0, 20, 384},
        {3, 44100, 192000, 3, 0, 8, 0, 20, 417}, {4, 32000, 256000, 6, 0, 8, 0, 24, 768},
        {5, 48000, 384000, 7, 0, 8, 0, 28, 768}, {6, 48000, 448000, 7, 1, 8, 0, 30, 896},
        {2, 24000, 96000, 2, 0, 9, 1, 20, 384},  {2, 12000, 48000, 2, 0, 10, 2, 20, 384},
        {2, 22050, 96000, 2, 0, 9, 1, 20, 417},
    };
    for (const Case& c : cases) {
        EncoderPtr e;
        // Has to stop the test on failure, because state() reads through a pointer that is only
        // valid after a successful open.
        ASSERT_EQ(open_encoder(&e, c.channels, c.rate, c.bit_rate), 0);
        const Ac3EncoderState* s = e.state();
        EXPECT_EQ(s->acmod, c.acmod);
        EXPECT_EQ(s->lfe, c.lfe);
        EXPECT_EQ(s->lfe_index, c.lfe ? 5 : -1);
        // The LFE is not counted here: six input channels give five full-bandwidth ones, and the
        // LFE keeps the last index, 5.
        EXPECT_EQ(s->nb_channels, c.channels - c.lfe);
        EXPECT_EQ(s->bsid, c.bsid);
        EXPECT_EQ(s->halfratecod, c.halfratecod);
        EXPECT_EQ(s->frmsizecod, c.frmsizecod);
        EXPECT_EQ(s->min_frame_size, c.words);
        EXPECT_EQ(s->coef_count[0], 223);
        if (c.lfe) {
            EXPECT_EQ(s->coef_count[5], 7);
        }
        EXPECT_EQ(s->csnroffst, 40);
        EXPECT_EQ(e.ctx->frame_size, 1536);
        ASSERT_NE(e.ctx->last_coded_picture, nullptr);
        EXPECT_EQ(e.ctx->last_coded_picture->is_keyframe, 1);
    }
}

// ---- frame layout ------------------------------------------------------------------------

TEST(Ac3Encoder, Stereo48kHzFramesAreNeverPadded) {
    if (!have_tool("sox"))
        GTEST_SKIP() << "sox not installed";
    TempDir dir;
    const std::vector<int16_t> pcm = make_pcm(dir, 48000, 2, 1.0);
    ASSERT_FALSE(pcm.empty());
    EncoderPtr e;
    ASSERT_EQ(open_encoder(&e, 2, 48000, 192000), 0);
    std::vector<uint8_t> stream;
    std::vector<int> sizes;
    ASSERT_EQ(encode_all(&e, pcm, 2, &stream, &sizes), 0);
    // 192000 * 1536 / 48000 / 8 is exactly 768, so there is no fraction to make up with a longer
    // frame.
    for (int n : sizes)
        EXPECT_EQ(n, 768);
    const std::vector<FrameInfo> frames = check_stream(stream, 2, 0, 8);
    // Equal counts show that each encoder call delivered exactly one frame and nothing besides.
    ASSERT_EQ(frames.size(), sizes.size());
    for (const FrameInfo& f : frames) {
        EXPECT_EQ(f.fscod, 0);
        EXPECT_EQ(f.frmsizecod, 20);
    }
}

TEST(Ac3Encoder, Frames44kHzArePaddedToTheBitRate) {
    if (!have_tool("sox"))
        GTEST_SKIP() << "sox not installed";
    TempDir dir;
    const std::vector<int16_t> pcm = make_pcm(dir, 44100, 2, 2.0);
    ASSERT_FALSE(pcm.empty());
    EncoderPtr e;
    ASSERT_EQ(open_encoder(&e, 2, 44100, 192000), 0);
    std::vector<uint8_t> stream;
    std::vector<int> sizes;
    ASSERT_EQ(encode_all(&e, pcm, 2, &stream, &sizes), 0);
    const std::vector<FrameInfo> frames = check_stream(stream, 2, 0, 8);
    ASSERT_EQ(frames.size(), sizes.size());
    int64_t bytes = 0;
    int long_frames = 0;
    for (const FrameInfo& f : frames) {
        EXPECT_EQ(f.fscod, 1);
        // The exact size is 417.96 words, so nearly all frames need 418 words, 836 bytes, and
        // about one in 25 has 417, or 834 bytes. The size code must follow the length, since a
        // decoder finds the next frame with it.
        EXPECT_TRUE(f.bytes == 834 || f.bytes == 836) << f.bytes;
        EXPECT_EQ(f.frmsizecod, f.bytes == 836 ? 21 : 20);
        long_frames += f.bytes == 836;
        bytes += f.bytes;
    }
    EXPECT_GT(long_frames, 0);
    // Average rate within one word per run of the nominal 192 kbit/s.
    const double seconds = double(frames.size()) * 1536 / 44100;
    // The allowance is one 16-bit word over the whole run. Two seconds make 59 frames, or 2.055 s
    // of audio, so the rate may be off by about 7.8 bit/s.
    EXPECT_NEAR(double(bytes) * 8 / seconds, 192000.0, 2 * 8 / seconds);
}

// Rates of 24 kHz and below use the A/52 tables of twice (four times) the rate. The
// hearing threshold then belongs to the band of half (a quarter of) the index; liba52 decodes
// every block only when the encoder allocates the same way.
TEST(Ac3Encoder, ReducedSampleRates) {
    if (!have_tool("sox"))
        GTEST_SKIP() << "sox not installed";
    struct Case {
        int rate, kbps, bsid, fscod, frmsizecod, bytes;
    };
    // The expected codes belong to the multiplied rate: 8 kHz at 32 kbit/s is coded as 32 kHz at
    // 128 kbit/s, which is fscod 2 and size code 16, and 128000 * 1536 / 32000 / 8 = 768 bytes.
    const Case cases[] = {
        {24000, 96, 9, 0, 20, 768},
        {22050, 96, 9, 1, 20, 834},
        {12000, 48, 10, 0, 20, 768},
        {8000, 32, 10, 2, 16, 768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz");
        TempDir dir;
        const std::vector<int16_t> pcm = make_pcm(dir, c.rate, 2, 1.0);
        ASSERT_FALSE(pcm.empty());
        EncoderPtr e;
        ASSERT_EQ(open_encoder(&e, 2, c.rate, c.kbps * 1000), 0);
        std::vector<uint8_t> stream;
        ASSERT_EQ(encode_all(&e, pcm, 2, &stream), 0);
        const std::vector<FrameInfo> frames = check_stream(stream, 2, 0, c.bsid);
        ASSERT_FALSE(frames.empty());
        // Only the first frame is compared, because at 22.05 kHz later frames may have the longer
        // size and the odd code.
        EXPECT_EQ(frames[0].fscod, c.fscod);
        EXPECT_EQ(frames[0].frmsizecod, c.frmsizecod);
        EXPECT_EQ(frames[0].bytes, c.bytes);
        std::vector<std::vector<float>> dec;
        EXPECT_EQ(liba52_decode(stream, 2, &dec), 0);
        EXPECT_GT(segmental_snr(pcm, 2, 0, dec[0], 256), 20.0);
    }
}

// ---- exponent strategies -----------------------------------------------------------------

// One frame of a mono tone with an optional burst starting in block `burst_block`.
std::vector<int16_t> tone_frame(int burst_block) {
    // The 1000 Hz tone has a period of 48 samples, and 1536 is 32 whole periods, so the same frame
    // encoded twice in a row continues without a jump. The burst begins 64 samples into its block,
    // at sample 832 for block 3, and a negative block number leaves it out. The peak stays within
    // 8000 + 12000 = 20000.
    std::vector<int16_t> pcm(1536);
    for (int n = 0; n < 1536; n++) {
        double v = 8000 * std::sin(2 * M_PI * 1000.0 * n / 48000);
        if (burst_block >= 0 && n >= burst_block * 256 + 64)
            v += 12000 * std::sin(2 * M_PI * 9000.0 * n / 48000) * std::sin(0.37 * n);
        pcm[size_t(n)] = int16_t(v);
    }
    return pcm;
}

TEST(Ac3Encoder, SteadyToneReusesExponentsAndTransientRenewsThem) {
    EncoderPtr e;
    ASSERT_EQ(open_encoder(&e, 1, 48000, 192000), 0);
    uint8_t buf[3840];
    const std::vector<int16_t> steady = tone_frame(-1);
    // The first frame starts from silence; the second sees the tone throughout.
    ASSERT_GT(sonvid_encode_audio(e.ctx, buf, sizeof(buf), steady.data()), 0);
    // This frame's first transform overlaps the end of the previous one, so all six blocks see the
    // same steady tone and one exponent set can serve them.
    ASSERT_GT(sonvid_encode_audio(e.ctx, buf, sizeof(buf), steady.data()), 0);
    const Ac3EncoderState* s = e.state();
    EXPECT_EQ(s->exp_strategy[0][0], AC3_EXP_D15);
    for (int b = 1; b < 6; b++)
        EXPECT_EQ(s->exp_strategy[b][0], AC3_EXP_REUSE) << b;

    const std::vector<int16_t> burst = tone_frame(3);
    // s still points to the live state, so the checks below see the strategies of this frame. New
    // exponents are due in block 0, which cannot reuse any, and in block 3, where the burst
    // changes the spectrum.
    ASSERT_GT(sonvid_encode_audio(e.ctx, buf, sizeof(buf), burst.data()), 0);
    EXPECT_NE(s->exp_strategy[0][0], AC3_EXP_REUSE);
    EXPECT_EQ(s->exp_strategy[1][0], AC3_EXP_REUSE);
    EXPECT_EQ(s->exp_strategy[2][0], AC3_EXP_REUSE);
    EXPECT_NE(s->exp_strategy[3][0], AC3_EXP_REUSE);
    // Block 0 runs for three blocks: D25.
    EXPECT_EQ(s->exp_strategy[0][0], AC3_EXP_D25);
}

TEST(Ac3Encoder, LfeExponentsAreD15OrReused) {
    if (!have_tool("sox"))
        GTEST_SKIP() << "sox not installed";
    TempDir dir;
    const std::vector<int16_t> pcm = make_pcm(dir, 48000, 6, 1.0);
    ASSERT_FALSE(pcm.empty());
    EncoderPtr e;
    ASSERT_EQ(open_encoder(&e, 6, 48000, 448000), 0);
    uint8_t buf[3840];
    // Only whole frames of six interleaved channels are encoded. The expected 1792 bytes are
    // 448000 * 1536 / 48000 / 8. Index 5 of the strategies is the LFE.
    for (size_t pos = 0; pos + 1536 * 6 <= pcm.size(); pos += 1536 * 6) {
        ASSERT_EQ(sonvid_encode_audio(e.ctx, buf, sizeof(buf), &pcm[pos]), 1792);
        const Ac3EncoderState* s = e.state();
        EXPECT_EQ(s->exp_strategy[0][5], AC3_EXP_D15);
        for (int b = 1; b < 6; b++)
            EXPECT_TRUE(s->exp_strategy[b][5] == AC3_EXP_D15 ||
                        s->exp_strategy[b][5] == AC3_EXP_REUSE);
    }
}

// ---- failures ----------------------------------------------------------------------------

TEST(Ac3Encoder, BitAllocationFailureIsAnErrorNotAnOversizedFrame) {
    EncoderPtr e;
    // The encoder accepts this rate when opened, although a frame holds only 32000 * 1536 / 48000
    // / 8 = 128 bytes for six channels. The failure can therefore show up only while encoding
    // noise.
    ASSERT_EQ(open_encoder(&e, 6, 48000, 32000), 0);
    std::vector<int16_t> pcm(1536 * 6);
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> d(-20000, 20000);
    for (auto& v : pcm)
        v = int16_t(d(rng));
    std::vector<uint8_t> buf(3840, 0xAA);
    captured_log.clear();
    av_log_set_callback(capture_log);
    const int n = sonvid_encode_audio(e.ctx, buf.data(), int(buf.size()), pcm.data());
    // The default callback is back before any expectation runs, so later tests log as usual
    // whatever happens here.
    av_log_set_callback(av_log_default_callback);
    EXPECT_LT(n, 0);
    EXPECT_NE(captured_log.find(
                  "Bit allocation failed, try increasing the bitrate, -ab 384 for example!\n"),
              std::string::npos)
        << captured_log;
}

TEST(Ac3Encoder, TightRatesFallBackToCheaperExponents) {
    // Six channels of loud noise at 64 kbit/s: the usual exponent strategies leave no room
    // even at the lowest offsets, one D45 set per channel does.
    EncoderPtr e;
    ASSERT_EQ(open_encoder(&e, 6, 48000, 64000), 0);
    std::vector<int16_t> pcm(1536 * 6 * 4);
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> d(-20000, 20000);
    for (auto& v : pcm)
        v = int16_t(d(rng));
    std::vector<uint8_t> stream;
    captured_log.clear();
    av_log_set_callback(capture_log);
    // The result is kept and checked only after the callback is restored, because a failing ASSERT
    // leaves the function at once.
    const int ret = encode_all(&e, pcm, 6, &stream);
    av_log_set_callback(av_log_default_callback);
    ASSERT_EQ(ret, 0) << captured_log;
    // The state describes the last frame, the silent one that encode_all adds. Its first transform
    // still overlaps the end of the noise. The loop covers the five full-bandwidth channels and
    // leaves out the LFE.
    const Ac3EncoderState* s = e.state();
    for (int ch = 0; ch < 5; ch++)
        EXPECT_EQ(s->exp_strategy[0][ch], AC3_EXP_D45);
    check_stream(stream, 7, 1, 8);
    std::vector<std::vector<float>> dec;
    EXPECT_EQ(liba52_decode(stream, 6, &dec), 0);
}

TEST(Ac3Encoder, ShortOutputBufferIsRefused) {
    EncoderPtr e;
    ASSERT_EQ(open_encoder(&e, 2, 48000, 192000), 0);
    std::vector<int16_t> pcm(1536 * 2);
    // One byte less than the 768 that a frame needs at this rate, so the exact limit is tested.
    uint8_t buf[767];
    av_log_set_callback(capture_log);
    EXPECT_EQ(sonvid_encode_audio(e.ctx, buf, sizeof(buf), pcm.data()), ERR_INVALID_DATA);
    av_log_set_callback(av_log_default_callback);
}

TEST(Ac3Encoder, ExtremeInputStaysDecodable) {
    struct Case {
        const char* what;
        int16_t (*sample)(int n, int ch);
    };
    // Impulses 700 samples apart never share a 512-sample transform, so each one stands alone in
    // its window. The dc case holds one channel at each end of the range.
    const Case cases[] = {
        {"silence", [](int, int) -> int16_t { return 0; }},
        {"full-scale square", [](int n, int) -> int16_t { return (n / 37) & 1 ? -32768 : 32767; }},
        {"alternating extremes",
         [](int n, int ch) -> int16_t { return ((n + ch) / 2) & 1 ? -32768 : 32767; }},
        {"lone impulses", [](int n, int) -> int16_t { return n % 700 == 0 ? 32767 : 0; }},
        {"dc offset", [](int, int ch) -> int16_t { return ch ? -32768 : 32767; }},
    };
    for (const Case& c : cases) {
        EncoderPtr e;
        ASSERT_EQ(open_encoder(&e, 2, 48000, 448000), 0);
        std::vector<int16_t> pcm(1536 * 2 * 3);
        // The samples are interleaved: i / 2 is the position in time and i % 2 the channel.
        for (size_t i = 0; i < pcm.size(); i++)
            pcm[i] = c.sample(int(i / 2), int(i % 2));
        std::vector<uint8_t> stream;
        ASSERT_EQ(encode_all(&e, pcm, 2, &stream), 0) << c.what;
        check_stream(stream, 2, 0, 8);
        std::vector<std::vector<float>> dec;
        EXPECT_EQ(liba52_decode(stream, 2, &dec), 0) << c.what;
    }
}

// ---- decoding by the reference decoder -----------------------------------------------------

struct Config {
    int rate, channels;
    // In ascending order and at least two entries, because expect_rising compares neighbours and
    // the two ends.
    std::vector<int> kbps;
};

// Encodes every bit rate of one configuration, checks every frame, decodes with a52dec (and,
// for more than two channels, with liba52 channel by channel, as a52dec downmixes) and
// returns the segmental SNR per bit rate.
std::vector<double> sweep(const Config& cfg, double seconds) {
    // Indexed by the channel count, with entry 0 unused. Five and six channels share acmod 7 and
    // differ only in the LFE flag.
    static const int ACMOD[7] = {0, 1, 2, 3, 6, 7, 7};
    TempDir dir;
    const std::vector<int16_t> pcm = make_pcm(dir, cfg.rate, cfg.channels, seconds);
    // Non-fatal checks are used throughout, since a fatal one cannot be used in a function that
    // returns a value.
    EXPECT_FALSE(pcm.empty());
    std::vector<double> snrs;
    for (int kbps : cfg.kbps) {
        SCOPED_TRACE(std::to_string(cfg.rate) + " Hz, " + std::to_string(cfg.channels) +
                     " channels, " + std::to_string(kbps) + " kbit/s");
        EncoderPtr e;
        EXPECT_EQ(open_encoder(&e, cfg.channels, cfg.rate, kbps * 1000), 0);
        std::vector<uint8_t> stream;
        EXPECT_EQ(encode_all(&e, pcm, cfg.channels, &stream), 0);
        const int bsid = cfg.rate < 32000 ? 9 : 8;
        const std::vector<FrameInfo> frames =
            check_stream(stream, ACMOD[cfg.channels], cfg.channels == 6, bsid);

        const std::string ac3 = dir / "out.ac3", wav = dir / "out.wav", err = dir / "err.txt";
        {
            // The inner scope closes and flushes the file before a52dec reads it.
            std::ofstream f(ac3, std::ios::binary);
            f.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
        }
        // The samples go to standard output and the messages to standard error, kept apart so that
        // the text can be searched for errors even when the exit status is 0.
        EXPECT_EQ(run("a52dec -o wav '" + ac3 + "' > '" + wav + "' 2> '" + err + "'"), 0);
        const std::vector<uint8_t> log = read_file(err);
        const std::string log_text(log.begin(), log.end());
        EXPECT_EQ(log_text.find("error"), std::string::npos) << log_text;
        // a52dec writes a 44-byte header and stereo 16-bit samples, 1536 per frame.
        const std::vector<uint8_t> w = read_file(wav);
        EXPECT_EQ(w.size(), 44 + frames.size() * 1536 * 4);

        std::vector<std::vector<float>> dec(size_t(cfg.channels));
        if (cfg.channels <= 2) {
            for (size_t i = 44; i + 4 <= w.size(); i += 4)
                for (int ch = 0; ch < cfg.channels; ch++) {
                    // The WAV data is always stereo, four bytes per sample pair. A mono source is
                    // compared with the left channel only.
                    const size_t o = i + 2 * size_t(ch);
                    dec[size_t(ch)].push_back(float(int16_t(w[o] | (w[o + 1] << 8))));
                }
        } else {
            EXPECT_EQ(liba52_decode(stream, cfg.channels, &dec), 0);
        }
        if (dec[0].empty()) {
            // Keeps one entry per bit rate, so that expect_rising still matches results to steps;
            // a 0 here normally makes it fail.
            snrs.push_back(0);
            continue;
        }
        // The decode trails the source by 256 samples, one transform block, and the SNR below uses
        // that fixed lag. A different best lag would explain a poor SNR.
        EXPECT_EQ(best_lag(pcm, cfg.channels, dec[0]), 256u);
        double total = 0;
        // The LFE is left out of the average, because it carries only the lowest bins and its
        // ratio is not comparable.
        const int full_bw = cfg.channels == 6 ? 5 : cfg.channels;
        for (int ch = 0; ch < full_bw; ch++)
            total += segmental_snr(pcm, cfg.channels, ch, dec[size_t(ch)], 256);
        snrs.push_back(total / full_bw);
        std::printf("  %5d Hz %d ch %3d kbit/s: %zu frames, segmental SNR %6.2f dB\n", cfg.rate,
                    cfg.channels, kbps, frames.size(), snrs.back());
    }
    return snrs;
}

void expect_rising(const std::vector<double>& snrs) {
    // Guards the accesses below, as front and back of an empty vector are undefined. From the
    // lowest to the highest rate more than 3 dB must be gained, while a single step may lose up to
    // 0.5 dB.
    ASSERT_GE(snrs.size(), 2u);
    EXPECT_GT(snrs.back(), snrs.front() + 3.0);
    for (size_t i = 1; i < snrs.size(); i++)
        EXPECT_GE(snrs[i], snrs[i - 1] - 0.5) << "bit rate step " << i;
}

TEST(Ac3Decode, ReferenceDecoderDecodesEveryFrame) {
    if (!have_tool("sox") || !have_tool("a52dec"))
        GTEST_SKIP() << "sox or a52dec not installed";
    const Config configs[] = {
        {48000, 2, {96, 192, 448}},
        {44100, 1, {64, 128, 256}},
        {32000, 3, {128, 256, 448}},
        {48000, 6, {256, 448, 640}},
        // Starved rates: at 40 kbit/s the usual exponents leave the mantissas almost nothing,
        // and only the choice of coarser ones keeps the SNR above that of 32 kbit/s.
        {44100, 2, {32, 40, 48}},
    };
    for (const Config& c : configs)
        expect_rising(sweep(c, 1.0));
}

// Every bit rate at every rate and channel count; run with TAVRIN_AC3_FULL_SWEEP=1.
TEST(Ac3Decode, FullSweep) {
    if (!std::getenv("TAVRIN_AC3_FULL_SWEEP"))
        GTEST_SKIP() << "set TAVRIN_AC3_FULL_SWEEP=1 for every rate and channel count";
    if (!have_tool("sox") || !have_tool("a52dec"))
        GTEST_SKIP() << "sox or a52dec not installed";
    for (int rate : {48000, 44100, 32000}) {
        for (int channels = 1; channels <= 6; channels++) {
            // The lowest rate depends on the channel count: 32 kbit/s for one and two channels, 64
            // for three and 32 * 5 = 160 for six, which leaves ten rates in that last case.
            Config c{rate, channels, {}};
            // Rates below about 32 kbit/s per channel cannot carry the exponents.
            for (int k : {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448,
                          512, 576, 640})
                if (k >= 32 * (channels > 2 ? channels - 1 : 1))
                    c.kbps.push_back(k);
            expect_rising(sweep(c, 2.0));
        }
    }
}

}    // namespace
