// Error results that callers act on: opening an input picks the front end's message by the
// code, and a raw video codec's caller drops a bad packet but gives up a stream it cannot lay
// out, or offers a larger buffer.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codec/pixfmt.h"
#include "codec/sonvid.h"
#include "container/demux.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

using Bytes = std::vector<uint8_t>;

const bool registered = [] {
    av_register_all();
    return true;
}();

struct TempDir {
    std::string path;
    TempDir() {
        char pattern[] = "/tmp/tavrin-errnames-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

void put_tag(Bytes& b, const char* t) { b.insert(b.end(), t, t + 4); }
void put_le(Bytes& b, uint32_t v, int n) {
    for (int i = 0; i < n; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

// A RIFF/WAVE file with a 16-byte PCM "fmt " chunk and, when wanted, a "data" chunk.
Bytes wav(int channels, bool with_data) {
    Bytes b;
    put_tag(b, "RIFF");
    put_le(b, 0, 4);
    put_tag(b, "WAVE");
    put_tag(b, "fmt ");
    put_le(b, 16, 4);
    put_le(b, 1, 2);   // PCM
    put_le(b, uint32_t(channels), 2);
    put_le(b, 8000, 4);
    put_le(b, uint32_t(8000 * 2 * channels), 4);
    put_le(b, uint32_t(2 * channels), 2);
    put_le(b, 16, 2);
    Bytes samples(64, 0x10);
    if (with_data) {
        put_tag(b, "data");
        put_le(b, uint32_t(samples.size()), 4);
    } else {
        put_tag(b, "junk");   // a chunk that is not "data", to the end
        put_le(b, uint32_t(samples.size()), 4);
    }
    b.insert(b.end(), samples.begin(), samples.end());
    return b;
}

// The front end prints "no such file or directory", "Unknown format", "Error while parsing
// header" or "Error while opening file" from these codes.
TEST(ErrorNames, OpeningAnInputSaysWhatWentWrong) {
    TempDir dir;
    Bytes noise(4096);
    for (size_t i = 0; i < noise.size(); i++)
        noise[i] = uint8_t(i * 7 + 3);
    struct Case {
        const char* what;
        bool create;
        Bytes bytes;
        int result;
    } cases[] = {
        {"missing file", false, {}, ERR_NOT_FOUND},
        {"bytes no demuxer takes", true, noise, ERR_UNKNOWN_FORMAT},
        {"WAVE header with no channels", true, wav(0, true), ERR_INVALID_DATA},
        {"WAVE file without a data chunk", true, wav(1, false), -1},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("in.wav");
        std::filesystem::remove(path);
        if (c.create)
            write_file(path, c.bytes);
        ConmuxContext* s = nullptr;
        EXPECT_EQ(av_open_input_file(&s, path.c_str(), nullptr, 0, nullptr), c.result) << c.what;
        EXPECT_EQ(s, nullptr) << c.what;
    }
    // The good file opens, so the cases above fail for the reason they name.
    write_file(dir.file("good.wav"), wav(1, true));
    ConmuxContext* s = nullptr;
    ASSERT_EQ(av_open_input_file(&s, dir.file("good.wav").c_str(), nullptr, 0, nullptr), 0);
    av_close_input_file(s);
}

struct Codec {
    SonvidContext* c = sonvid_alloc_context2(CODEC_TYPE_VIDEO);
    Codec(int pix_fmt, int w, int h) {
        c->pix_fmt = pix_fmt;
        c->width = w;
        c->height = h;
        c->time_base = {1, 25};
    }
    ~Codec() {
        sonvid_close(c);
        sonvid_free_context(c);
    }
};

TEST(ErrorNames, RawVideoTellsABadPacketFromAStreamItCannotCode) {
    // A stream whose pixel format has no bytes to lay out cannot be coded at all.
    Codec hw_enc(PIX_FMT_XVMCMC, 16, 16), hw_dec(PIX_FMT_XVMCIDCT, 16, 16);
    EXPECT_EQ(sonvid_open(hw_enc.c, sonvid_find_encoder(CODEC_ID_RAWVIDEO)), ERR_NOT_SUPPORTED);
    EXPECT_EQ(sonvid_open(hw_dec.c, sonvid_find_decoder(CODEC_ID_RAWVIDEO)), ERR_NOT_SUPPORTED);

    // A packet short of a picture is dropped, and the decoder goes on with the next one.
    Codec dec(PIX_FMT_YUV420P, 16, 16);
    ASSERT_EQ(sonvid_open(dec.c, sonvid_find_decoder(CODEC_ID_RAWVIDEO)), 0);
    AVFrame* pic = sonvid_alloc_frame();
    int got = 1;
    Bytes packet(16 * 16 * 3 / 2 - 1, 0x80);
    EXPECT_EQ(sonvid_decode_video(dec.c, pic, &got, packet.data(), int(packet.size())),
              ERR_INVALID_DATA);
    EXPECT_FALSE(got);
    packet.push_back(0x80);
    EXPECT_EQ(sonvid_decode_video(dec.c, pic, &got, packet.data(), int(packet.size())),
              int(packet.size()));
    EXPECT_TRUE(got);

    // An output buffer short of the picture: the same call with room for it succeeds. The
    // codec core takes no buffer below 16384 bytes, so the picture is larger than that.
    Codec enc(PIX_FMT_YUV420P, 128, 128);
    ASSERT_EQ(sonvid_open(enc.c, sonvid_find_encoder(CODEC_ID_RAWVIDEO)), 0);
    const int size = 128 * 128 * 3 / 2;
    Bytes in(size_t(size), 0x40);
    PicturePlanes planes;
    ASSERT_EQ(avpicture_fill(&planes, in.data(), PIX_FMT_YUV420P, 128, 128), size);
    for (int i = 0; i < 4; i++) {
        pic->data[i] = planes.data[i];
        pic->linesize[i] = planes.linesize[i];
    }
    Bytes out(static_cast<size_t>(size));
    EXPECT_EQ(sonvid_encode_video(enc.c, out.data(), size - 1, pic), ERR_INVALID_DATA);
    EXPECT_EQ(sonvid_encode_video(enc.c, out.data(), size, pic), size);
    EXPECT_TRUE(out == in);
    av_free(pic);
}

}  // namespace
