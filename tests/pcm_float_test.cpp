// Floating-point PCM decoders: scaling, rounding and clipping of single and double samples in
// both byte orders, packet sizing and refusals. (Whole files against sox are in wav_test.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "codec/pcm_float.h"
#include "codec/sonvid.h"

namespace {

// Encodes known doubles into each codec's byte layout, decodes them and compares the 16-bit
// output. Both tests walk the null-terminated tq_pcm_float_codecs table; for each entry
// open_decoder makes a mono 8 kHz context and coded builds the input bytes. The context frees
// itself when its ContextPtr goes out of scope.
struct ContextDeleter {
    void operator()(SonvidContext* c) const noexcept { sonvid_free_context(c); }
};
using ContextPtr = std::unique_ptr<SonvidContext, ContextDeleter>;

ContextPtr open_decoder(const Sonvid* codec) {
    for (Sonvid* const* c = tq_pcm_float_codecs; *c; c++)
        register_sonvid(*c);
    ContextPtr ctx{sonvid_alloc_context2(CODEC_TYPE_AUDIO)};
    ctx->channels = 1;
    ctx->sample_rate = 8000;
    // On failure the early return still frees the context through its deleter, and the caller gets
    // a null pointer to test.
    if (sonvid_open(ctx.get(), codec) < 0)
        return nullptr;
    return ctx;
}

// The coded bytes of v in the decoder's layout.
std::vector<uint8_t> coded(const Sonvid* codec, double v) {
    const int width = tq_pcm_float_width(codec->id);
    uint64_t bits;
    if (width == 4) {
        const float f = float(v);
        uint32_t b;
        std::memcpy(&b, &f, 4);
        // Going through a 32-bit integer puts the float's bits in the low half of bits on any
        // host, so the shifts below don't depend on the host's byte order.
        bits = b;
    } else {
        std::memcpy(&bits, &v, 8);
    }
    const bool be = codec->id == CODEC_ID_PCM_F32BE || codec->id == CODEC_ID_PCM_F64BE;
    std::vector<uint8_t> out(static_cast<size_t>(width), 0);
    // Byte i counts from the least significant: with width 4, byte 0 lands in out[3] for big
    // endian and in out[0] for little endian.
    for (int i = 0; i < width; i++)
        out[size_t(be ? width - 1 - i : i)] = uint8_t(bits >> (8 * i));
    return out;
}

TEST(PcmFloat, SamplesScaleRoundAndClip) {
    const double inf = std::numeric_limits<double>::infinity();
    // Samples scale by 32768 and exact halves round upwards: 1.5 gives 2, 0.5 gives 1, but -0.5
    // gives 0. NaN decodes to silence.
    const struct {
        double in;
        int16_t out;
    } cases[] = {
        {0.0, 0},           {0.5, 16384},        {-0.5, -16384},     {1.0, 32767},
        {-1.0, -32768},     {2.5, 32767},        {-7.0, -32768},     {inf, 32767},
        {-inf, -32768},     {std::nan(""), 0},   {1.5 / 32768, 2},   {0.5 / 32768, 1},
        {-0.5 / 32768, 0},  {-0.75 / 32768, -1}, {32766.4 / 32768, 32766},
    };
    for (Sonvid* const* c = tq_pcm_float_codecs; *c; c++) {
        ContextPtr ctx = open_decoder(*c);
        ASSERT_TRUE(ctx) << (*c)->name;
        for (const auto& k : cases) {
            const std::vector<uint8_t> in = coded(*c, k.in);
            // In: the buffer's capacity in bytes; out: the bytes written. It must therefore be set
            // again before each call.
            int size = SONVID_MAX_AUDIO_FRAME_SIZE;
            std::vector<int16_t> buf(size_t(size) / 2);
            ASSERT_EQ(sonvid_decode_audio2(ctx.get(), buf.data(), &size, in.data(), int(in.size())),
                      int(in.size()));
            ASSERT_EQ(size, 2);
            EXPECT_EQ(buf[0], k.out) << (*c)->name << " " << k.in;
        }
    }
}

TEST(PcmFloat, PacketsAreWholeSamplesAndCapacityBoundsTheInput) {
    for (Sonvid* const* c = tq_pcm_float_codecs; *c; c++) {
        ContextPtr ctx = open_decoder(*c);
        const int width = tq_pcm_float_width((*c)->id);
        std::vector<uint8_t> in;
        for (int i = 0; i < 100; i++) {
            // Steps of 1/128 are exact in both widths and decode to i * 256, below clipping even
            // at i = 99.
            const std::vector<uint8_t> one = coded(*c, i / 128.0);
            in.insert(in.end(), one.begin(), one.end());
        }
        std::vector<int16_t> out(100);
        // Room for 40 samples: 40 are decoded and 40 whole samples consumed.
        int size = 80;
        EXPECT_EQ((*c)->decode(ctx.get(), out.data(), &size, in.data(), int(in.size())),
                  40 * width);
        EXPECT_EQ(size, 80);
        EXPECT_EQ(out[39], 39 * 256);
        // A packet that ends inside a sample is refused whole.
        size = 200;
        EXPECT_EQ((*c)->decode(ctx.get(), out.data(), &size, in.data(), width + 1), -1);
        // A refusal also clears the size, so the 200 passed in can't be mistaken for output.
        EXPECT_EQ(size, 0);
        // The identities report their sample width.
        EXPECT_EQ(av_get_bits_per_sample((*c)->id), 8 * width);
    }
}

}  // namespace
