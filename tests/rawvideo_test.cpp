// Raw video: the codec against a plain row-by-row copy of every plane, short packets refused,
// and the headerless format that needs -s, -pix_fmt and -r to read anything.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec/pixfmt.h"
#include "codec/sonvid.h"
#include "container/demux.h"
#include "container/mux.h"
#include "container/url.h"
#include "util/mem.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs during static initialisation, before any test body, so the tests can look up codecs by id
// and formats by name without registering anything themselves. The returned value is there only to
// give the constant an initialiser.
const bool registered = [] {
    av_register_all();
    return true;
}();

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array;
        // the result is copied into path before the array goes out of scope.
        char pattern[] = "/tmp/tavrin-rawv-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// A file that cannot be opened gives an empty vector, which then shows up as a failed comparison
// in the caller.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// A fixed seed gives the same bytes on every run, so a failing comparison can be reproduced.
Bytes noise(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (uint8_t& x : b)
        x = uint8_t(gen());
    return b;
}

// Owns one codec context and frees it on scope exit, so an object must not be copied. Opening is
// left to the test, because some tests expect sonvid_open to refuse the parameters set here.
struct Codec {
    SonvidContext* c = sonvid_alloc_context2(CODEC_TYPE_VIDEO);
    Codec(int pix_fmt, int w, int h) {
        c->pix_fmt = pix_fmt;
        c->width = w;
        c->height = h;
        c->time_base = {1, 25};
    }
    ~Codec() { sonvid_free_context(c); }
};

// Plane geometry written out by hand, independent of the layout code: bytes per row and rows.
struct Plane {
    int bytes, rows;
};
// Subsampled dimensions round up, so an odd edge still gets a chroma sample. YUV420P at 17x9 gives
// 17x9 luma and two 9x5 chroma planes, 153 + 45 + 45 = 243 bytes. A format not listed yields no
// planes.
std::vector<Plane> planes_of(int pix_fmt, int w, int h) {
    switch (pix_fmt) {
    case PIX_FMT_YUV420P: return {{w, h}, {(w + 1) / 2, (h + 1) / 2}, {(w + 1) / 2, (h + 1) / 2}};
    case PIX_FMT_YUV422P: return {{w, h}, {(w + 1) / 2, h}, {(w + 1) / 2, h}};
    case PIX_FMT_YUV444P: return {{w, h}, {w, h}, {w, h}};
    case PIX_FMT_YUV410P: return {{w, h}, {(w + 3) / 4, (h + 3) / 4}, {(w + 3) / 4, (h + 3) / 4}};
    case PIX_FMT_RGB24: return {{3 * w, h}};
    case PIX_FMT_YUYV422: return {{2 * w, h}};
    case PIX_FMT_GRAY: return {{w, h}};
    case PIX_FMT_RGB32: return {{4 * w, h}};
    default: return {};
    }
}

TEST(RawVideoCodec, EncodesPlanesBackToBackAndDecodesThemBack) {
    const int formats[] = {PIX_FMT_YUV420P, PIX_FMT_YUV422P, PIX_FMT_YUV444P, PIX_FMT_YUV410P,
                           PIX_FMT_RGB24,   PIX_FMT_YUYV422, PIX_FMT_GRAY,    PIX_FMT_RGB32};
    // Apart from 16x16, the sizes do not divide evenly by the chroma steps: YUV410P at 33x7 needs
    // 9x2 chroma planes, and at 1x1 each plane still holds one byte.
    const int sizes[][2] = {{16, 16}, {17, 9}, {1, 1}, {33, 7}};
    for (int fmt : formats) {
        for (const auto& wh : sizes) {
            const int w = wh[0], h = wh[1];
            SCOPED_TRACE(std::string(sonvid_get_pix_fmt_name(fmt)) + " " + std::to_string(w) +
                         "x" + std::to_string(h));
            const std::vector<Plane> geo = planes_of(fmt, w, h);
            // Source planes with padded strides, so a stride mix-up shows.
            std::vector<Bytes> src;
            AVFrame* pic = sonvid_alloc_frame();
            Bytes expected;
            for (size_t i = 0; i < geo.size(); i++) {
                // The 13 extra bytes per row are noise too, so an encoder that copied padding
                // would fail the comparison. RGB24 at width 17 has 51 bytes of pixels in a stride
                // of 64.
                const int stride = geo[i].bytes + 13;
                // The seed differs for each plane, so swapped chroma planes do not compare equal.
                src.push_back(noise(size_t(stride) * geo[i].rows, unsigned(fmt * 100 + i)));
                // This pointer stays valid when src grows, since moving the inner vectors keeps
                // their heap buffers.
                pic->data[i] = src.back().data();
                pic->linesize[i] = stride;
                for (int y = 0; y < geo[i].rows; y++)
                    expected.insert(expected.end(), src[i].begin() + y * stride,
                                    src[i].begin() + y * stride + geo[i].bytes);
            }
            // Ties the library's size calculation to the hand-written geometry before the
            // encoder's output is judged by it.
            ASSERT_EQ(avpicture_get_size(fmt, w, h), int(expected.size()));

            Codec enc(fmt, w, h);
            ASSERT_EQ(sonvid_open(enc.c, sonvid_find_encoder(CODEC_ID_RAWVIDEO)), 0);
            // Tiny pictures need far less than the minimum buffer size, one byte for 1x1 gray, so
            // the buffer is raised to that minimum and only the first n bytes count as output.
            Bytes out(std::max<size_t>(expected.size(), SONVID_MIN_BUFFER_SIZE));
            pic->pts = 42;
            const int n = sonvid_encode_video(enc.c, out.data(), int(out.size()), pic);
            ASSERT_EQ(n, int(expected.size()));
            EXPECT_EQ(std::memcmp(out.data(), expected.data(), expected.size()), 0);
            ASSERT_NE(enc.c->last_coded_picture, nullptr);
            EXPECT_EQ(enc.c->last_coded_picture->pts, 42);
            EXPECT_TRUE(enc.c->last_coded_picture->is_keyframe);

            Codec dec(fmt, w, h);
            ASSERT_EQ(sonvid_open(dec.c, sonvid_find_decoder(CODEC_ID_RAWVIDEO)), 0);
            AVFrame* got = sonvid_alloc_frame();
            int got_picture = 0;
            // Trimmed to exactly one picture, so the decoder has no spare bytes to lean on.
            Bytes packet(out.begin(), out.begin() + n);
            EXPECT_EQ(sonvid_decode_video(dec.c, got, &got_picture, packet.data(), n), n);
            ASSERT_TRUE(got_picture);
            packet.assign(packet.size(), 0);   // the picture must not borrow the packet
            // Each side is stepped by its own stride, as the decoder may lay rows out differently
            // from the padded source; only the pixel bytes are compared.
            for (size_t i = 0; i < geo.size(); i++)
                for (int y = 0; y < geo[i].rows; y++)
                    ASSERT_EQ(std::memcmp(got->data[i] + y * got->linesize[i],
                                          src[i].data() + y * pic->linesize[i],
                                          size_t(geo[i].bytes)),
                              0)
                        << "plane " << i << " row " << y;
            av_free(got);
            av_free(pic);
        }
    }
}

TEST(RawVideoCodec, RefusesShortPacketsAndUnusableFormats) {
    Codec dec(PIX_FMT_YUV420P, 16, 16);
    ASSERT_EQ(sonvid_open(dec.c, sonvid_find_decoder(CODEC_ID_RAWVIDEO)), 0);
    AVFrame* got = sonvid_alloc_frame();
    // Starts at 1 so that the check below proves the decoder clears it on refusal.
    int got_picture = 1;
    // A 16x16 YUV420P picture takes 256 + 64 + 64 = 384 bytes, so this packet holds 383.
    Bytes packet(16 * 16 * 3 / 2 - 1, 0x80);
    EXPECT_LT(sonvid_decode_video(dec.c, got, &got_picture, packet.data(), int(packet.size())),
              0);
    EXPECT_FALSE(got_picture);
    packet.push_back(0x80);   // one more byte makes it a picture
    EXPECT_EQ(sonvid_decode_video(dec.c, got, &got_picture, packet.data(), int(packet.size())),
              int(packet.size()));
    EXPECT_TRUE(got_picture);
    av_free(got);

    Codec hw(PIX_FMT_XVMCMC, 16, 16);   // no pixel data to lay out
    EXPECT_LT(sonvid_open(hw.c, sonvid_find_encoder(CODEC_ID_RAWVIDEO)), 0);
    Codec none(PIX_FMT_NONE, 16, 16);
    EXPECT_LT(sonvid_open(none.c, sonvid_find_encoder(CODEC_ID_RAWVIDEO)), 0);
}

// ---- the headerless format -------------------------------------------------------------------

int open_raw(ConmuxContext** s, const std::string& path, AVOpenParams* ap) {
    return av_open_input_file(s, path.c_str(), av_find_input_format("rawvideo"), 0, ap);
}

TEST(RawVideoFormat, RefusesMissingSizeFormatOrRate) {
    TempDir dir;
    const std::string path = dir.file("in.yuv");
    // Six whole pictures of 384 bytes, so a refusal below comes from the parameters and not from a
    // lack of data.
    write_file(path, noise(6 * 16 * 16 * 3 / 2, 1));
    AVOpenParams good{};
    good.width = good.height = 16;
    good.pix_fmt = PIX_FMT_YUV420P;
    good.time_base = {1, 25};
    // Each copy spoils one aspect of parameters that are otherwise usable, so each refusal has a
    // single cause.
    AVOpenParams no_size = good, no_fmt = good, no_rate = good, no_layout = good, huge = good;
    no_size.width = 0;
    no_fmt.pix_fmt = PIX_FMT_NONE;
    no_rate.time_base = {0, 0};
    no_layout.pix_fmt = PIX_FMT_XVMCIDCT;
    // 2^20 squared is 2^40 pixels, a picture size that does not fit in a 32-bit int.
    huge.width = huge.height = 1 << 20;
    // The last case passes no parameters at all; the cast gives the list one element type.
    for (AVOpenParams* ap : {&no_size, &no_fmt, &no_rate, &no_layout, &huge,
                             static_cast<AVOpenParams*>(nullptr)}) {
        ConmuxContext* s = nullptr;
        EXPECT_LT(open_raw(&s, path, ap), 0);
        // A failed open must leave the pointer null, so the caller has nothing to close.
        EXPECT_EQ(s, nullptr);
    }
}

TEST(RawVideoFormat, ReadsOnePacketPerPictureAndWritesThemBack) {
    TempDir dir;
    const std::string in_path = dir.file("in.rgb"), out_path = dir.file("out.rgb");
    const int w = 20, h = 10, size = w * h * 3, pictures = 7;
    // Seven pictures of 600 bytes plus 100 more, 4300 in all; the loop below must return seven
    // packets and not an eighth short one.
    Bytes file = noise(size_t(size) * pictures + 100, 2);   // a cut-off picture at the end
    write_file(in_path, file);
    AVOpenParams ap{};
    ap.width = w;
    ap.height = h;
    ap.pix_fmt = PIX_FMT_RGB24;
    // A rate that is not a whole number shows whether the time base reaches the stream unrounded.
    ap.time_base = {1001, 30000};
    ConmuxContext* s = nullptr;
    ASSERT_EQ(open_raw(&s, in_path, &ap), 0);
    ASSERT_GE(av_find_stream_info(s), 0);
    const AVElemStream* st = s->streams[0];
    EXPECT_EQ(st->codec->codec_id, CODEC_ID_RAWVIDEO);
    EXPECT_EQ(st->codec->pix_fmt, PIX_FMT_RGB24);
    EXPECT_EQ(st->time_base.num, 1001);
    EXPECT_EQ(st->time_base.den, 30000);

    ConmuxContext* out = av_alloc_format_context();
    out->muxer = guess_format("rawvideo", nullptr, nullptr);
    ASSERT_NE(out->muxer, nullptr);
    AVElemStream* ost = av_new_stream(out, 0);
    ost->codec->codec_type = CODEC_TYPE_VIDEO;
    ost->codec->codec_id = CODEC_ID_RAWVIDEO;
    ost->codec->width = w;
    ost->codec->height = h;
    ost->codec->pix_fmt = PIX_FMT_RGB24;
    ost->codec->time_base = ap.time_base;
    ASSERT_EQ(url_fopen(&out->io, out_path.c_str(), URL_WRITE_ONLY), 0);
    ASSERT_EQ(av_set_parameters(out, nullptr), 0);
    ASSERT_EQ(av_write_header(out), 0);
    AVDataPacket pkt;
    int n = 0;
    // With one tick of the time base per picture, pts runs 0 to 6 in step with n.
    while (av_read_frame(s, &pkt) == 0) {
        EXPECT_EQ(pkt.size, size);
        EXPECT_EQ(pkt.pts, n);
        EXPECT_TRUE(pkt.flags & PACKET_KEY);
        ASSERT_EQ(av_interleaved_write_frame(out, &pkt), 0);
        av_free_packet(&pkt);
        n++;
    }
    EXPECT_EQ(n, pictures);
    ASSERT_EQ(av_write_trailer(out), 0);
    // Buffered output has to reach the file before it is read back for the comparison.
    put_flush_packet(&out->io);
    url_fclose(&out->io);
    sonvid_free_context(ost->codec);
    av_free(ost);
    av_free(out->priv);
    av_free_format_context(out);
    // Drops the 100-byte tail, leaving the 4200 bytes that the muxer was given.
    file.resize(size_t(size) * pictures);
    EXPECT_TRUE(read_file(out_path) == file);

    // Seeking lands on a picture boundary.
    ASSERT_GE(av_seek_frame(s, 0, 3, 0), 0);
    ASSERT_EQ(av_read_frame(s, &pkt), 0);
    EXPECT_EQ(std::memcmp(pkt.data, file.data() + 3 * size, size_t(size)), 0);
    av_free_packet(&pkt);
    av_close_input_file(s);
}

}  // namespace
