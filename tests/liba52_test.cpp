// The AC-3 bridge on streams from the project's AC-3 encoder: framing under any
// packetisation, the sync search, downmixing, errors, and a sample-for-sample comparison
// with liba52's own a52dec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/ac3enc.h"
#include "codec/liba52_convert.h"
#include "codec/liba52_decoder.h"
#include "codec/sonvid.h"
#include "util/cpu.h"
#include "util/error.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;

struct ContextDeleter {
    void operator()(SonvidContext* c) const noexcept { sonvid_free_context(c); }
};
using ContextPtr = std::unique_ptr<SonvidContext, ContextDeleter>;

constexpr int FRAME_SAMPLES = 1536;

// frames AC-3 frames of distinct tones per channel at 48 kHz.
std::vector<uint8_t> make_ac3(int channels, int frames) {
    register_sonvid(&ac3_encoder);
    ContextPtr ctx{sonvid_alloc_context2(CODEC_TYPE_AUDIO)};
    ctx->channels = channels;
    ctx->sample_rate = 48000;
    ctx->bit_rate = channels > 2 ? 448000 : 192000;
    EXPECT_EQ(sonvid_open(ctx.get(), &ac3_encoder), 0);
    std::vector<uint8_t> stream, buf(8192);
    std::vector<int16_t> pcm(size_t(FRAME_SAMPLES) * channels);
    for (int f = 0; f < frames; f++) {
        for (int n = 0; n < FRAME_SAMPLES; n++)
            for (int c = 0; c < channels; c++) {
                const double t = (f * FRAME_SAMPLES + n) / 48000.0;
                pcm[size_t(n) * channels + c] =
                    int16_t(std::lrint(8000 * std::sin(2 * M_PI * (300 + 450 * c) * t)));
            }
        const int len = sonvid_encode_audio(ctx.get(), buf.data(), int(buf.size()), pcm.data());
        EXPECT_GT(len, 0);
        if (len <= 0)
            break;
        stream.insert(stream.end(), buf.begin(), buf.begin() + len);
    }
    return stream;
}

ContextPtr open_bridge(int channels) {
    register_sonvid(&liba52_decoder);
    ContextPtr ctx{sonvid_alloc_context2(CODEC_TYPE_AUDIO)};
    ctx->channels = channels;
    EXPECT_EQ(sonvid_open(ctx.get(), &liba52_decoder), 0);
    return ctx;
}

struct Decoded {
    std::vector<int16_t> samples;
    std::vector<int> sizes;    // out_size of every call that produced output
    int calls_without_output = 0;
};

// Feeds the stream in packets of the given sizes (cycled).
Decoded run(SonvidContext* ctx, const std::vector<uint8_t>& in, const std::vector<int>& packets) {
    Decoded d;
    std::vector<int16_t> buf(SONVID_MAX_AUDIO_FRAME_SIZE / 2);
    size_t pi = 0;
    for (size_t pos = 0; pos < in.size();) {
        const size_t want = size_t(packets[pi++ % packets.size()]);
        const int len = int(std::min(want, in.size() - pos));
        for (int off = 0; off < len;) {
            int size = SONVID_MAX_AUDIO_FRAME_SIZE;
            const int used =
                sonvid_decode_audio2(ctx, buf.data(), &size, in.data() + pos + off, len - off);
            EXPECT_GT(used, 0);
            if (used <= 0)
                return d;
            off += used;
            if (size) {
                d.sizes.push_back(size);
                d.samples.insert(d.samples.end(), buf.begin(), buf.begin() + size / 2);
            } else {
                d.calls_without_output++;
            }
        }
        pos += size_t(len);
    }
    return d;
}

std::vector<std::string> captured;
void capture_log(void*, int, const char* fmt, va_list vl) {
    char line[512];
    std::vsnprintf(line, sizeof line, fmt, vl);
    captured.emplace_back(line);
}

bool have_tool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A frame of the given layout: a valid sync header and bit stream information, the rest
// zero. The bridge reads the layout when the header is found, whatever the body holds.
std::vector<uint8_t> header_only_frame(int acmod, bool lfe, bool dolby, int fscod) {
    const int frmsizecod = 20;                        // 192 kbit/s
    const int words[3] = {384, 417, 576};             // 48, 44.1 and 32 kHz frame sizes
    std::vector<uint8_t> f(size_t(2 * words[fscod]), 0);
    f[0] = 0x0B;
    f[1] = 0x77;
    f[4] = uint8_t(fscod << 6 | frmsizecod);
    f[5] = 8 << 3;                                    // bsid 8, bsmod 0
    // After acmod come the optional mix levels and surround mode, then lfeon.
    int bit = 3;
    if ((acmod & 1) && acmod != 1)
        bit += 2;                                     // cmixlev
    if (acmod & 4)
        bit += 2;                                     // surmixlev
    int dsurmod = 0;
    if (acmod == 2) {
        dsurmod = dolby ? 2 : 0;
        bit += 2;
    }
    f[6] = uint8_t(acmod << 5 | (acmod == 2 ? dsurmod << 3 : 0) | (lfe ? 0x80 >> bit : 0));
    return f;
}

TEST(LibA52, HeaderGivesLayoutRateAndBitRate) {
    // Channels per audio coding mode, from the standard's table of front and rear channels.
    const int nfchans[8] = {2, 1, 2, 3, 3, 4, 4, 5};
    const int rates[3] = {48000, 44100, 32000};
    for (int fscod = 0; fscod < 3; fscod++)
        for (int acmod = 0; acmod < 8; acmod++)
            for (bool lfe : {false, true})
                for (bool dolby : {false, true}) {
                    if (dolby && acmod != 2)
                        continue;
                    const auto frame = header_only_frame(acmod, lfe, dolby, fscod);
                    av_log_set_callback(capture_log);    // the body may not decode
                    ContextPtr ctx = open_bridge(0);
                    std::vector<int16_t> out(SONVID_MAX_AUDIO_FRAME_SIZE / 2);
                    int size = SONVID_MAX_AUDIO_FRAME_SIZE;
                    const int used = sonvid_decode_audio2(ctx.get(), out.data(), &size,
                                                          frame.data(), int(frame.size()));
                    av_log_set_callback(av_log_default_callback);
                    EXPECT_EQ(used, int(frame.size()));
                    EXPECT_EQ(ctx->channels, nfchans[acmod] + lfe)
                        << "acmod " << acmod << " lfe " << lfe << " dolby " << dolby;
                    EXPECT_EQ(ctx->sample_rate, rates[fscod]);
                    EXPECT_EQ(ctx->bit_rate, 192000);
                    EXPECT_TRUE(size == 0 || size == ctx->channels * 3072) << size;
                }
}

TEST(LibA52, AnyPacketisationGivesTheSameSamples) {
    const auto stream = make_ac3(2, 6);
    ASSERT_FALSE(stream.empty());
    ContextPtr whole = open_bridge(2);
    const Decoded a = run(whole.get(), stream, {int(stream.size())});
    ASSERT_EQ(a.sizes.size(), 6u);
    for (int s : a.sizes)
        EXPECT_EQ(s, 2 * 3072);
    EXPECT_EQ(whole->sample_rate, 48000);
    EXPECT_EQ(whole->bit_rate, 192000);

    // One byte per call: each frame comes out on the call with its last byte.
    ContextPtr bytes = open_bridge(2);
    const Decoded b = run(bytes.get(), stream, {1});
    EXPECT_EQ(b.samples, a.samples);
    EXPECT_EQ(b.calls_without_output + int(b.sizes.size()), int(stream.size()));

    ContextPtr odd = open_bridge(2);
    EXPECT_EQ(run(odd.get(), stream, {5, 1000, 7, 333}).samples, a.samples);

    // Bytes before the first header (with false sync words among them) are skipped.
    std::vector<uint8_t> junk = {0x0B, 0x77, 0x00, 0x0B, 0x77, 0xFF, 0xFF, 0xFF, 0x12};
    std::mt19937 rng(4);
    for (int i = 0; i < 500; i++)
        junk.push_back(uint8_t(rng() % 0x0B));    // no 0x0B77 can form here
    junk.insert(junk.end(), stream.begin(), stream.end());
    ContextPtr late = open_bridge(2);
    EXPECT_EQ(run(late.get(), junk, {97}).samples, a.samples);
}

TEST(LibA52, DownmixFollowsTheRequestedChannels) {
    const auto stream = make_ac3(6, 3);    // 3/2 with LFE
    ASSERT_FALSE(stream.empty());
    struct Case {
        int requested, output;
        bool logged;
    } cases[] = {{0, 6, false}, {1, 1, false}, {2, 2, false}, {4, 4, false}, {8, 6, true}};
    for (const Case& k : cases) {
        captured.clear();
        av_log_set_callback(capture_log);
        ContextPtr ctx = open_bridge(k.requested);
        const Decoded d = run(ctx.get(), stream, {4096});
        // The portable conversion gives the same samples.
        tq_set_cpu_mask(0);
        ContextPtr plain = open_bridge(k.requested);
        tq_set_cpu_mask(CPU_FLAG_ALL);
        EXPECT_EQ(run(plain.get(), stream, {4096}).samples, d.samples) << k.requested;
        av_log_set_callback(av_log_default_callback);
        EXPECT_EQ(ctx->channels, k.output) << k.requested;
        ASSERT_EQ(d.sizes.size(), 3u) << k.requested;
        EXPECT_EQ(d.sizes[0], k.output * 3072);
        const bool seen = !captured.empty() &&
                          captured[0].find("ac3dec: AC3 Source channels are less than specified: "
                                           "output to 6 channels.. (frmsize: ") == 0;
        EXPECT_EQ(seen, k.logged) << k.requested;
        // The downmix is audible in every produced channel.
        for (int c = 0; c < k.output; c++) {
            double e = 0;
            for (size_t i = size_t(c); i < d.samples.size(); i += size_t(k.output))
                e += double(d.samples[i]) * d.samples[i];
            if (k.output > 2 && c == 0)
                continue;    // the stream's own layout: liba52 puts the band-limited LFE first
            EXPECT_GT(e, 0) << "requested " << k.requested << " channel " << c;
        }
    }
}

TEST(LibA52, FastConversionMatchesPortable) {
    // Samples inside the range, its edges and beyond, and bit patterns liba52 should never
    // give (negative floats, infinities, NaNs) convert alike whatever the layout.
    const A52BlockToS16Fn portable = tq_a52_block_to_s16(0);
    const A52BlockToS16Fn fast = tq_a52_block_to_s16(CPU_FLAG_ALL);
    if (fast == portable)
        GTEST_SKIP() << "no faster conversion on this processor";
    const uint32_t edges[] = {0x43C00000, 0x43C07FFF, 0x43C08000, 0x43BF8000, 0x43BF7FFF,
                              0x43C00001, 0x43BFFFFF, 0x00000000, 0x80000000, 0x3F800000,
                              0xBF800000, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000,
                              0x7FFFFFFF, 0xFFFFFFFF, 0x00000001, 0xC3C00000, 0x4B000000,
                              0xBC400000, 0xBC3FFFFF};
    std::mt19937 rng(11);
    std::vector<float> in(6 * A52_BLOCK_SAMPLES);
    for (int round = 0; round < 20; round++) {
        for (size_t i = 0; i < in.size(); i++) {
            uint32_t bits;
            switch (rng() % 4) {
            case 0: bits = edges[rng() % std::size(edges)]; break;
            case 1: bits = uint32_t(rng()); break;
            default: bits = 0x43BF7000 + rng() % 0x2000; break;  // the range and a little more
            }
            std::memcpy(&in[i], &bits, sizeof bits);
        }
        for (int channels = 1; channels <= 6; channels++)
            for (int produced = 0; produced <= 6; produced++) {
                std::vector<int16_t> want(size_t(channels) * A52_BLOCK_SAMPLES, 0x5555);
                std::vector<int16_t> got(want);
                portable(want.data(), in.data(), channels, produced);
                fast(got.data(), in.data(), channels, produced);
                ASSERT_EQ(got, want) << channels << " channels, " << produced << " produced";
            }
    }
}

TEST(LibA52, MatchesA52dec) {
    if (!have_tool("a52dec"))
        GTEST_SKIP() << "a52dec not installed";
    char tmpl[] = "/tmp/liba52_test.XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    for (int channels : {2, 6}) {
        const auto stream = make_ac3(channels, 8);
        const std::string ac3 = (dir / "in.ac3").string(), wav = (dir / "out.wav").string();
        {
            std::ofstream out(ac3, std::ios::binary);
            out.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
        }
        // a52dec's wav output is a stereo downmix; -a keeps the level unadjusted, as the
        // bridge asks for stereo.
        const std::string cmd = "a52dec -a -o wav " + ac3 + " > " + wav + " 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream in(wav, std::ios::binary);
        std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        ASSERT_GT(file.size(), 44u);
        std::vector<int16_t> ref((file.size() - 44) / 2);
        std::memcpy(ref.data(), file.data() + 44, ref.size() * 2);

        ContextPtr ctx = open_bridge(2);
        const Decoded d = run(ctx.get(), stream, {1000});
        ASSERT_EQ(d.samples.size(), ref.size()) << channels << " channels";
        size_t differ = 0;
        int worst = 0;
        for (size_t i = 0; i < ref.size(); i++) {
            differ += d.samples[i] != ref[i];
            worst = std::max(worst, std::abs(d.samples[i] - ref[i]));
        }
        std::printf("%d-channel stream: %zu of %zu samples differ from a52dec (at most %d)\n",
                    channels, differ, ref.size(), worst);
        if (sizeof(void*) == 8) {
            // a52dec runs the very library build the bridge links.
            EXPECT_EQ(differ, 0u) << channels << " channels";
        } else {
            // The 32-bit library computes in x87 precision, unlike the native a52dec: a
            // rounding step now and then.
            EXPECT_LE(worst, 1) << channels << " channels";
            EXPECT_LT(differ, ref.size() / 100) << channels << " channels";
        }
    }
    fs::remove_all(dir);
}

TEST(LibA52, BadFramesAreReportedAndSkipped) {
    auto stream = make_ac3(2, 3);
    ASSERT_FALSE(stream.empty());
    ContextPtr probe = open_bridge(2);
    const Decoded clean = run(probe.get(), stream, {int(stream.size())});
    ASSERT_EQ(clean.sizes.size(), 3u);
    const size_t frame = stream.size() / 3;
    // Ones after the frame header make the first block's exponents leave their range.
    for (size_t i = frame + 8; i < frame + 40; i++)
        stream[i] = 0xFF;
    captured.clear();
    av_log_set_callback(capture_log);
    ContextPtr ctx = open_bridge(2);
    const Decoded d = run(ctx.get(), stream, {int(stream.size())});
    av_log_set_callback(av_log_default_callback);
    ASSERT_FALSE(captured.empty());
    EXPECT_EQ(captured[0], "Error decoding frame\n");
    // The other two frames still come out (the third decodes from a fresh frame buffer).
    ASSERT_EQ(d.sizes.size(), 2u);
    EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.begin() + 3072,
                           clean.samples.begin()));

    // A buffer that cannot hold six channels of a frame is refused before any byte is used.
    int16_t small[16];
    int size = int(sizeof small);
    EXPECT_EQ(ctx->codec->decode(ctx.get(), small, &size, stream.data(), 100), ERR_INVALID_DATA);
    EXPECT_EQ(size, 0);
}

}  // namespace
