// PCM codecs: every layout against the raw files sox writes and decodes, the G.711 tables
// against an exhaustive nearest-level search, packet sizing and refusals.
#include <gtest/gtest.h>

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

#include "codec/pcm.h"
#include "codec/sonvid.h"
#include "util/error.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;

// Lets the smart pointer release contexts through the library's own free call, so a test that
// leaves early through a failed ASSERT still gives its context back.
struct ContextDeleter {
    void operator()(SonvidContext* c) const noexcept { sonvid_free_context(c); }
};
using ContextPtr = std::unique_ptr<SonvidContext, ContextDeleter>;

// Registers the whole null-terminated table on each call, so the same codecs are registered many
// times in one run. Returns null when allocation or opening fails; in the second case the
// half-built context is freed on the way out.
ContextPtr open_codec(const Sonvid* codec, int channels = 1) {
    for (Sonvid* const* c = tq_pcm_codecs; *c; c++)
        register_sonvid(*c);
    ContextPtr ctx{sonvid_alloc_context2(CODEC_TYPE_AUDIO)};
    if (!ctx)
        return nullptr;
    // Must be set before the open call: encoder setup derives block_align from the channel count.
    ctx->channels = channels;
    ctx->sample_rate = 8000;
    if (sonvid_open(ctx.get(), codec) < 0)
        return nullptr;
    return ctx;
}

// Encodes everything in one mono call. The encoder takes as many samples as the output buffer has
// room for, so the buffer is sized to exactly one code per sample and the returned byte count must
// fill it.
std::vector<uint8_t> encode(const Sonvid* codec, const std::vector<int16_t>& s) {
    ContextPtr ctx = open_codec(codec);
    const int width = tq_pcm_sample_width(codec->id);
    std::vector<uint8_t> out(s.size() * size_t(width));
    const int n = sonvid_encode_audio(ctx.get(), out.data(), int(out.size()), s.data());
    EXPECT_EQ(n, int(out.size())) << codec->name;
    return out;
}

// Decodes a whole stream through the entry point, packet after packet.
std::vector<int16_t> decode(const Sonvid* codec, const std::vector<uint8_t>& bytes) {
    ContextPtr ctx = open_codec(codec);
    std::vector<int16_t> out, buf(SONVID_MAX_AUDIO_FRAME_SIZE / 2);
    const int width = tq_pcm_sample_width(codec->id);
    // A whole number of samples per packet, 3000 bytes for a 24-bit layout, because the decoder
    // refuses a packet that ends inside a sample. The last packet may be shorter.
    const size_t packet = size_t(width) * 1000;
    for (size_t pos = 0; pos < bytes.size();) {
        const int len = int(std::min(packet, bytes.size() - pos));
        // Goes in as the capacity in bytes and comes back as the bytes produced, so it has to be
        // reset for each packet and halved to count samples.
        int size = SONVID_MAX_AUDIO_FRAME_SIZE;
        const int used =
            sonvid_decode_audio2(ctx.get(), buf.data(), &size, bytes.data() + pos, len);
        EXPECT_EQ(used, len) << codec->name;
        // Without this exit a result of zero would repeat the same packet forever, and a negative
        // one would corrupt the unsigned position.
        if (used <= 0)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + size / 2);
        pos += size_t(used);
    }
    return out;
}

bool have_tool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Scratch directory that lives as long as the object and is removed with all its contents. Joining
// with a name yields a plain string, ready to be pasted into a shell command.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/pcm_test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Stream buffer iterators copy raw bytes without skipping whitespace. A file that can't be opened
// gives an empty vector, not an error.
std::vector<uint8_t> read_file(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies the bytes instead of casting the pointer, which avoids alignment and aliasing trouble.
// The samples are taken in host byte order, which agrees with the -L files only on a little-endian
// machine. An odd last byte is dropped.
std::vector<int16_t> as_s16(const std::vector<uint8_t>& b) {
    std::vector<int16_t> s(b.size() / 2);
    std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

// Every 16-bit value once, then a quiet sine (small codes) and loud noise.
std::vector<int16_t> test_signal() {
    std::vector<int16_t> s;
    // The counter is an int because an int16_t could never pass 32767 and end the loop. The three
    // parts add up to 65536 + 4000 + 4000 = 73536 samples.
    for (int v = -32768; v <= 32767; v++)
        s.push_back(int16_t(v));
    for (int n = 0; n < 4000; n++)
        s.push_back(int16_t(std::lrint(300 * std::sin(n * 0.05))));
    // A fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> any(-32768, 32767);
    for (int n = 0; n < 4000; n++)
        s.push_back(int16_t(any(rng)));
    return s;
}

struct SoxLayout {
    const Sonvid* codec;
    const char* sox;    // sox's description of the same layout
    bool exact;         // holds every 16-bit value
};
// Lists decoders only; the matching encoder is looked up by codec id. The sox options serve both
// directions, as output format when coding and as input format when decoding back. The s24daud
// layout is not here and has its own round-trip test.
const SoxLayout sox_layouts[] = {
    {&pcm_s16le_decoder, "-e signed -b 16 -L", true},
    {&pcm_s16be_decoder, "-e signed -b 16 -B", true},
    {&pcm_u16le_decoder, "-e unsigned -b 16 -L", true},
    {&pcm_u16be_decoder, "-e unsigned -b 16 -B", true},
    {&pcm_s8_decoder, "-e signed -b 8", false},
    {&pcm_u8_decoder, "-e unsigned -b 8", false},
    {&pcm_mulaw_decoder, "-e u-law -b 8", false},
    {&pcm_alaw_decoder, "-e a-law -b 8", false},
    {&pcm_s32le_decoder, "-e signed -b 32 -L", true},
    {&pcm_s32be_decoder, "-e signed -b 32 -B", true},
    {&pcm_u32le_decoder, "-e unsigned -b 32 -L", true},
    {&pcm_u32be_decoder, "-e unsigned -b 32 -B", true},
    {&pcm_s24le_decoder, "-e signed -b 24 -L", true},
    {&pcm_s24be_decoder, "-e signed -b 24 -B", true},
    {&pcm_u24le_decoder, "-e unsigned -b 24 -L", true},
    {&pcm_u24be_decoder, "-e unsigned -b 24 -B", true},
};

// Encoder and decoder of a layout are separate table entries sharing one id, so entries without an
// encode function are passed over. Returns null when the layout has no encoder.
const Sonvid* encoder_for(const Sonvid* decoder) {
    for (Sonvid* const* c = tq_pcm_codecs; *c; c++)
        if ((*c)->encode && (*c)->id == decoder->id)
            return *c;
    return nullptr;
}

TEST(Pcm, EveryLayoutMatchesSox) {
    if (!have_tool("sox"))
        GTEST_SKIP() << "sox not installed";
    TempDir dir;
    const auto signal = test_signal();
    {
        // The inner scope closes the stream, which flushes the file before sox reads it.
        std::ofstream out(dir / "base.raw", std::ios::binary);
        out.write(reinterpret_cast<const char*>(signal.data()), std::streamsize(signal.size() * 2));
    }
    const std::string base = "-t raw -r 8000 -c 1 -e signed -b 16 -L";
    for (const SoxLayout& k : sox_layouts) {
        const std::string coded = dir / (std::string(k.codec->name) + ".raw");
        const std::string ref = dir / (std::string(k.codec->name) + ".s16");
        // -D turns off dithering. Otherwise sox could add noise when reducing to 8 bits, and the
        // bytes would no longer be a fixed function of the signal.
        const std::string to = "sox -V1 -D " + base + " " + (dir / "base.raw") + " -t raw " +
                               k.sox + " " + coded;
        const std::string back = "sox -V1 -D -t raw -r 8000 -c 1 " + std::string(k.sox) + " " +
                                 coded + " " + base + " " + ref;
        ASSERT_EQ(std::system(to.c_str()), 0) << to;
        ASSERT_EQ(std::system(back.c_str()), 0) << back;
        const auto file = read_file(coded);
        const auto sox_decoded = as_s16(read_file(ref));

        // Decoding: the same samples sox gets from the same file.
        const auto ours = decode(k.codec, file);
        ASSERT_EQ(ours.size(), sox_decoded.size()) << k.codec->name;
        EXPECT_TRUE(ours == sox_decoded) << k.codec->name << " decodes differently from sox";

        // Encoding: the bytes sox wrote. Layouts that hold 16 bits take the signal itself;
        // the 8-bit ones take the decoded levels, which they must reproduce code for code.
        const Sonvid* enc = encoder_for(k.codec);
        ASSERT_TRUE(enc);
        // For an 8-bit layout, feeding decoded levels keeps rounding out of the comparison. Signed
        // 8-bit code 0x7F, for example, decodes to 32512 and must encode back to 0x7F.
        auto bytes = encode(enc, k.exact ? signal : ours);
        if (k.codec->id == CODEC_ID_PCM_MULAW) {
            // mu-law has a negative zero (0x7F) besides 0xFF; both decode to 0, and
            // encoding 0 gives 0xFF.
            for (size_t i = 0; i < bytes.size(); i++)
                if (file[i] == 0x7F && bytes[i] == 0xFF)
                    bytes[i] = 0x7F;
        }
        EXPECT_TRUE(bytes == file) << k.codec->name << " encodes differently from sox";
    }
}

TEST(Pcm, G711EncodersPickTheNearestLevel) {
    // For every sample the chosen code's level must be the nearest one up to the table's
    // resolution: 4 sample steps, and one table step more on the negative half, which
    // mirrors the positive one.
    for (const Sonvid* enc : {&pcm_mulaw_encoder, &pcm_alaw_encoder}) {
        const Sonvid* dec = enc == &pcm_mulaw_encoder ? &pcm_mulaw_decoder : &pcm_alaw_decoder;
        std::vector<uint8_t> codes(256);
        for (int c = 0; c < 256; c++)
            codes[size_t(c)] = uint8_t(c);
        // Decoding the codes 0 to 255 in order makes the result a lookup table: level[c] is the
        // sample value of code c.
        const auto level = decode(dec, codes);
        ASSERT_EQ(level.size(), 256u);
        std::vector<int16_t> all;
        for (int v = -32768; v <= 32767; v++)
            all.push_back(int16_t(v));
        const auto coded = encode(enc, all);
        for (size_t i = 0; i < all.size(); i++) {
            // Starts above any possible distance, since two 16-bit values differ by at most 65535.
            int best = 1 << 30;
            for (int c = 0; c < 256; c++)
                best = std::min(best, std::abs(level[size_t(c)] - all[i]));
            const int got = std::abs(level[coded[i]] - all[i]);
            // The 8 is the 4 sample steps of resolution plus one table step of 4. For mu-law
            // sample 32767 the nearest level is 32124, a distance of 643, so the chosen code may
            // be at most 651 away.
            ASSERT_LE(got, best + 8) << enc->name << " sample " << all[i];
        }
    }
}

TEST(Pcm, KnownValues) {
    // Unsigned layouts are offset by half their range: u8 0xFF gives (255 - 128) * 256 = 32512.
    // Wider words are cut, not rounded: s24be 0x123499 gives 0x1234, where rounding would give
    // 0x1235, and u32be 0x8001ABCD loses its offset and then its low half, leaving 1.
    struct Case {
        const Sonvid* codec;
        std::vector<uint8_t> bytes;
        std::vector<int16_t> samples;
    } decode_cases[] = {
        {&pcm_u8_decoder, {0x80, 0x00, 0xFF}, {0, -32768, 32512}},
        {&pcm_s8_decoder, {0x80, 0x7F, 0xFF}, {-32768, 32512, -256}},
        {&pcm_mulaw_decoder, {0xFF, 0x7F, 0x00, 0x80}, {0, 0, -32124, 32124}},
        {&pcm_alaw_decoder, {0xD5, 0x55, 0xAA, 0x2A}, {8, -8, 32256, -32256}},
        {&pcm_s24le_decoder, {0x00, 0x34, 0x12}, {0x1234}},
        {&pcm_s24be_decoder, {0x12, 0x34, 0x99}, {0x1234}},
        {&pcm_u32be_decoder, {0x80, 0x01, 0xAB, 0xCD}, {1}},
        {&pcm_s32le_decoder, {0xFF, 0xFF, 0x00, 0x80}, {-32768}},
    };
    for (const Case& k : decode_cases)
        EXPECT_EQ(decode(k.codec, k.bytes), k.samples) << k.codec->name;
    // The reverse direction pads the low bytes with zeros, so u24be turns 0x1234 into 0x9234
    // followed by 0x00. Narrowing to u8 also cuts: 32767 becomes 127 + 128 = 0xFF, where rounding
    // up would overflow the byte. A-law has no zero level, and 0 takes 0xD5, which decodes to 8.
    struct EncCase {
        const Sonvid* codec;
        std::vector<int16_t> samples;
        std::vector<uint8_t> bytes;
    } encode_cases[] = {
        {&pcm_u8_encoder, {-32768, 32767, 0}, {0x00, 0xFF, 0x80}},
        {&pcm_mulaw_encoder, {0}, {0xFF}},
        {&pcm_alaw_encoder, {0}, {0xD5}},
        {&pcm_s24le_encoder, {0x1234}, {0x00, 0x34, 0x12}},
        {&pcm_u24be_encoder, {0x1234}, {0x92, 0x34, 0x00}},
        {&pcm_s32le_encoder, {-2}, {0x00, 0x00, 0xFE, 0xFF}},
        {&pcm_u16le_encoder, {-32768}, {0x00, 0x00}},
        // 0x0001 reversed is 0x8000, shifted into the middle of the 24-bit word.
        {&pcm_s24daud_encoder, {1}, {0x08, 0x00, 0x00}},
    };
    for (const EncCase& k : encode_cases)
        EXPECT_EQ(encode(k.codec, k.samples), k.bytes) << k.codec->name;
}

TEST(Pcm, S24DaudRoundTripsEveryValue) {
    std::vector<int16_t> all;
    for (int v = -32768; v <= 32767; v++)
        all.push_back(int16_t(v));
    const auto bytes = encode(&pcm_s24daud_encoder, all);
    for (size_t i = 0; i < all.size(); i++) {
        // Rebuilds the big-endian 24-bit word. A round trip alone would pass if both directions
        // misplaced the bits alike, so the empty outer nibbles are checked too: -1 must give
        // 0x0FFFF0.
        const uint32_t w = uint32_t(bytes[3 * i]) << 16 | bytes[3 * i + 1] << 8 | bytes[3 * i + 2];
        ASSERT_EQ(w & 0xF0000F, 0u) << all[i];    // the reversed 16 bits sit in the middle
    }
    EXPECT_EQ(decode(&pcm_s24daud_decoder, bytes), all);
}

// Kept outside the tests because the log callback is a plain function and can't carry state. Lines
// pile up until a test clears them.
std::vector<std::string> captured;
// Formats each message into one string and ignores context and level. Text beyond 255 characters
// is cut.
void capture_log(void*, int, const char* fmt, va_list vl) {
    char line[256];
    std::vsnprintf(line, sizeof line, fmt, vl);
    captured.emplace_back(line);
}

// Calls the codec's decode function directly instead of the library entry point, so the return
// values and sizes are the codec's own.
TEST(Pcm, PacketSizing) {
    ContextPtr ctx = open_codec(&pcm_s16le_decoder);
    ASSERT_TRUE(ctx);
    std::vector<uint8_t> in(1000, 0x11);
    std::vector<int16_t> out(500);
    // The capacity bounds the input examined to half of it.
    int size = 1000;
    // Half of 1000 leaves 500 input bytes, or 250 samples, which again fill 500 output bytes. The
    // return value counts input consumed, while size counts output produced.
    EXPECT_EQ(ctx->codec->decode(ctx.get(), out.data(), &size, in.data(), 1000), 500);
    EXPECT_EQ(size, 500);
    size = 1000;
    EXPECT_EQ(ctx->codec->decode(ctx.get(), out.data(), &size, in.data(), 4), 4);
    EXPECT_EQ(size, 4);
    // Half of 1 is 0, so nothing is consumed. That is an empty result, not the -1 of a bad packet.
    size = 1;    // no whole sample fits
    EXPECT_EQ(ctx->codec->decode(ctx.get(), out.data(), &size, in.data(), 4), 0);
    EXPECT_EQ(size, 0);

    captured.clear();
    av_log_set_callback(capture_log);
    size = 1000;
    EXPECT_EQ(ctx->codec->decode(ctx.get(), out.data(), &size, in.data(), 5), -1);
    // Restored before the assertions, because a failed ASSERT leaves the test and would keep the
    // capture installed for later ones.
    av_log_set_callback(av_log_default_callback);
    EXPECT_EQ(size, 0);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_NE(captured[0].find("invalid PCM packet\n"), std::string::npos);

    // A 24-bit packet must be whole samples too.
    ContextPtr ctx24 = open_codec(&pcm_s24be_decoder);
    // Here the capture only keeps the message out of the test output; its text is not checked.
    av_log_set_callback(capture_log);
    size = 1000;
    EXPECT_EQ(ctx24->codec->decode(ctx24.get(), out.data(), &size, in.data(), 4), -1);
    av_log_set_callback(av_log_default_callback);
}

TEST(Pcm, EncoderSetupAndForeignIdentities) {
    for (Sonvid* const* c = tq_pcm_codecs; *c; c++) {
        if (!(*c)->encode)
            continue;
        // Two channels, so that block_align must really include the channel count: 6 for a 24-bit
        // layout, not 3.
        ContextPtr ctx = open_codec(*c, 2);
        ASSERT_TRUE(ctx) << (*c)->name;
        const int width = tq_pcm_sample_width((*c)->id);
        EXPECT_EQ(ctx->frame_size, 1);
        EXPECT_EQ(ctx->block_align, 2 * width) << (*c)->name;
        EXPECT_EQ(av_get_bits_per_sample((*c)->id), 8 * width) << (*c)->name;
        ASSERT_TRUE(ctx->last_coded_picture);
        EXPECT_EQ(ctx->last_coded_picture->is_keyframe, 1);
        // The output buffer decides how many samples are taken.
        int16_t in[4] = {1, 2, 3, 4};
        uint8_t out[16];
        // The room is one byte short of four samples, so three are written. With 4-byte samples
        // that is 15 bytes offered and 12 used, which fits the 16-byte array. Three is odd for two
        // channels: the encoder counts single samples, not channel pairs.
        EXPECT_EQ(sonvid_encode_audio(ctx.get(), out, 3 * width + width - 1, in), 3 * width);
    }
    // Expects the terminator right after 34 entries, so adding or removing a codec means changing
    // this index.
    EXPECT_EQ(tq_pcm_codecs[34], nullptr);

    // The shared operations refuse an identity outside the family.
    Sonvid foreign_enc = pcm_s16le_encoder, foreign_dec = pcm_s16le_decoder;
    foreign_enc.id = foreign_dec.id = CODEC_ID_MP2;
    ContextPtr ctx{sonvid_alloc_context2(CODEC_TYPE_AUDIO)};
    // The codec is attached by hand, without sonvid_open, so that each operation meets the foreign
    // id by itself.
    ctx->codec = &foreign_enc;
    int16_t s[2] = {};
    uint8_t b[8];
    EXPECT_EQ(foreign_enc.encode(ctx.get(), b, 8, s), -1);
    EXPECT_EQ(foreign_enc.init(ctx.get()), -1);
    ctx->codec = &foreign_dec;
    int size = 64;
    EXPECT_EQ(foreign_dec.decode(ctx.get(), s, &size, b, 2), -1);
    // Detached before the context is freed, since this codec was never opened on it.
    ctx->codec = nullptr;
}

}  // namespace
