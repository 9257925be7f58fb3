// YUV4MPEG2: streams from y4mcolorbars read and written back byte for byte, our output fed
// to mjpegtools, and malformed or cut headers refused without reading past what is there.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/pixfmt.h"
#include "codec/sonvid.h"
#include "container/demux.h"
#include "container/mux.h"
#include "container/url.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The lambda runs during static initialization, before any test starts, so the lookups by name or
// file name in the tests find the formats already registered.
const bool registered = [] {
    av_register_all();
    return true;
}();

// Owns one scratch directory per test. Tests declare it before any Input, so it is destroyed last
// and the files are closed before the tree is removed, also when an ASSERT returns early.
struct TempDir {
    std::string path;
    TempDir() {
        // Has to be a writable array, not a pointer to a literal, as mkdtemp replaces the X's in
        // place.
        char pattern[] = "/tmp/tavrin-y4m-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// A file that cannot be opened comes back as an empty vector, not as an error, so callers notice
// it only through their own comparisons.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Opening truncates the file, which lets the loops below reuse one path for inputs of different
// lengths.
void write_file(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Asks the shell, whose exit status is 0 when the tool is found. The name goes into the command
// unquoted, so pass plain words only.
bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The result is the raw status from std::system, so compare it with 0 only; it is not the tool's
// exit code.
int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Opens a file with the YUV4MPEG2 demuxer named outright, so no probing takes part. The result
// stays in ret for the test to judge, since several tests expect the open to fail.
struct Input {
    ConmuxContext* s = nullptr;
    int ret;
    explicit Input(const std::string& path) {
        ret = av_open_input_file(&s, path.c_str(), av_find_input_format("yuv4mpegpipe"), 0,
                                 nullptr);
    }
    // Runs after a failed open too, when s is expected to be still null.
    ~Input() { av_close_input_file(s); }
};

// Copies every packet of in to a new YUV4MPEG2 file, as a stream copy would.
int copy_to_y4m(const std::string& in_path, const std::string& out_path, int* pictures) {
    // Closed by its destructor on each way out, including the early return; the output context has
    // to be taken down by hand at the end.
    Input in(in_path);
    if (in.ret < 0)
        return in.ret;
    ConmuxContext* out = av_alloc_format_context();
    out->muxer = guess_format("yuv4mpegpipe", nullptr, nullptr);
    AVElemStream* ost = av_new_stream(out, 0);
    const SonvidContext* ic = in.s->streams[0]->codec;
    SonvidContext* oc = ost->codec;   // the parameters a stream copy takes over
    oc->codec_type = ic->codec_type;
    oc->codec_id = ic->codec_id;
    oc->width = ic->width;
    oc->height = ic->height;
    oc->pix_fmt = ic->pix_fmt;
    oc->time_base = ic->time_base;
    oc->sample_aspect_ratio = ic->sample_aspect_ratio;
    oc->sub_id = ic->sub_id;
    oc->bit_rate = ic->bit_rate;
    // From here ret carries the first error: each later step runs only while it is not negative,
    // and the clean-up below is reached either way.
    int ret = url_fopen(&out->io, out_path.c_str(), URL_WRITE_ONLY);
    if (ret >= 0)
        ret = av_set_parameters(out, nullptr);
    if (ret >= 0)
        ret = av_write_header(out);
    *pictures = 0;
    AVDataPacket pkt;
    // Testing ret first stops the reading once a write has failed. Any nonzero result from the
    // reader counts as the end of the input.
    while (ret >= 0 && av_read_frame(in.s, &pkt) == 0) {
        ret = av_interleaved_write_frame(out, &pkt);
        // The packet is still ours after the write and is freed whether or not the write
        // succeeded.
        av_free_packet(&pkt);
        ++*pictures;
    }
    if (ret >= 0)
        ret = av_write_trailer(out);
    // Buffered bytes must be flushed before the close, and both come before the context holding io
    // is freed.
    put_flush_packet(&out->io);
    url_fclose(&out->io);
    // The order matters: the codec context is reached through the stream, and priv through out, so
    // each holder is freed after what it holds.
    sonvid_free_context(ost->codec);
    av_free(ost);
    av_free(out->priv);
    av_free_format_context(out);
    return ret;
}

// ---- round trips through mjpegtools ---------------------------------------------------------

struct BarsCase {
    const char* args;   // y4mcolorbars options
    int pix_fmt;
    int width, height;
};

TEST(Yuv4mpeg, ColorbarsReadAndWrittenBackAreByteIdentical) {
    if (!have("y4mcolorbars"))
        GTEST_SKIP() << "y4mcolorbars not installed";
    // 420mpeg2 and 420jpeg both open as PIX_FMT_YUV420P, so the pixel format check cannot tell
    // them apart. Only the byte comparison shows whether the chroma tag, interlacing, rate and
    // aspect survived the copy.
    const BarsCase cases[] = {
        {"-S 420mpeg2 -W 64 -H 48", PIX_FMT_YUV420P, 64, 48},
        {"-S 420jpeg -W 176 -H 144 -F 25:1 -A 59:54 -I t", PIX_FMT_YUV420P, 176, 144},
        {"-S 444 -W 48 -H 32 -F 30000:1001 -I b", PIX_FMT_YUV444P, 48, 32},
        {"-S 420mpeg2 -W 720 -H 576 -F 50:2 -A 0:0", PIX_FMT_YUV420P, 720, 576},
    };
    TempDir dir;
    for (const BarsCase& c : cases) {
        const std::string src = dir.file("bars.y4m"), dst = dir.file("copy.y4m");
        ASSERT_EQ(run(std::string("y4mcolorbars -v 0 -n 5 ") + c.args + " > " + src), 0);
        {
            // The inner scope closes this reader before copy_to_y4m opens the same file again.
            Input in(src);
            ASSERT_EQ(in.ret, 0) << c.args;
            ASSERT_EQ(in.s->stream_count, 1u);
            const SonvidContext* v = in.s->streams[0]->codec;
            EXPECT_EQ(v->codec_id, CODEC_ID_RAWVIDEO);
            EXPECT_EQ(v->pix_fmt, c.pix_fmt) << c.args;
            EXPECT_EQ(v->width, c.width);
            EXPECT_EQ(v->height, c.height);
        }
        int pictures = 0;
        ASSERT_EQ(copy_to_y4m(src, dst, &pictures), 0) << c.args;
        EXPECT_EQ(pictures, 5);
        const Bytes a = read_file(src), b = read_file(dst);
        // Sizes are compared first so that a failure tells a missing or extra part from changed
        // bytes; the next check reports only true or false.
        EXPECT_EQ(a.size(), b.size()) << c.args;
        EXPECT_TRUE(a == b) << c.args;
    }
}

TEST(Yuv4mpeg, PacketsArePicturesWithTimestampsInFrames) {
    if (!have("y4mcolorbars"))
        GTEST_SKIP() << "y4mcolorbars not installed";
    TempDir dir;
    const std::string src = dir.file("bars.y4m");
    ASSERT_EQ(run("y4mcolorbars -v 0 -n 3 -S 420jpeg -W 32 -H 16 -F 24000:1001 > " + src), 0);
    Input in(src);
    ASSERT_EQ(in.ret, 0);
    const AVElemStream* st = in.s->streams[0];
    // The time base is the inverse of the 24000:1001 rate, so one tick is one frame and the
    // timestamps below are simply 0, 1, 2.
    EXPECT_EQ(st->time_base.num, 1001);
    EXPECT_EQ(st->time_base.den, 24000);
    EXPECT_EQ(st->codec->sample_aspect_ratio.num, 10);   // y4mcolorbars' default
    EXPECT_EQ(st->codec->sample_aspect_ratio.den, 11);
    const Bytes file = read_file(src);
    // find gives the index of the first line end, and one more makes it the header length, which
    // is where the first FRAME line starts.
    const size_t header = std::string(file.begin(), file.end()).find('\n') + 1;
    // 512 luma bytes plus two quarter-size chroma planes of 128 each, 768 in all.
    const int size = 32 * 16 * 3 / 2;
    AVDataPacket pkt;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(av_read_frame(in.s, &pkt), 0);
        EXPECT_EQ(pkt.size, size);
        EXPECT_EQ(pkt.pts, i);
        EXPECT_TRUE(pkt.flags & PACKET_KEY);
        // Each frame takes 6 + 768 = 774 bytes, so picture 1 starts at header + 780.
        const size_t at = header + size_t(i) * (6 + size) + 6;   // after "FRAME\n"
        EXPECT_EQ(std::memcmp(pkt.data, file.data() + at, size_t(size)), 0);
        av_free_packet(&pkt);
    }
    // After the third picture the reader must report an error or end, not a short or repeated
    // packet.
    EXPECT_LT(av_read_frame(in.s, &pkt), 0);
}

// Our muxer fed from synthetic pictures; mjpegtools must take the result.
TEST(Yuv4mpeg, OutputIsAcceptedByMjpegtools) {
    if (!have("y4mscaler") || !have("mpeg2enc"))
        GTEST_SKIP() << "y4mscaler or mpeg2enc missing";
    TempDir dir;
    const std::string path = dir.file("ours.y4m");
    {
        ConmuxContext* out = av_alloc_format_context();
        // Chosen by the .y4m file name this time, where the other tests ask for the format by its
        // short name.
        out->muxer = guess_format(nullptr, path.c_str(), nullptr);
        ASSERT_NE(out->muxer, nullptr);
        ASSERT_STREQ(out->muxer->name, "yuv4mpegpipe");
        AVElemStream* st = av_new_stream(out, 0);
        st->codec->codec_type = CODEC_TYPE_VIDEO;
        st->codec->codec_id = CODEC_ID_RAWVIDEO;
        st->codec->width = 96;
        st->codec->height = 64;
        st->codec->pix_fmt = PIX_FMT_YUV420P;
        // Seconds per frame; the header checked below shows it inverted, as F25:1.
        st->codec->time_base = {1, 25};
        st->codec->sample_aspect_ratio = {1, 1};   // y4mscaler will not scale an unknown one
        ASSERT_EQ(url_fopen(&out->io, path.c_str(), URL_WRITE_ONLY), 0);
        ASSERT_EQ(av_set_parameters(out, nullptr), 0);
        ASSERT_EQ(av_write_header(out), 0);
        const int size = avpicture_get_size(PIX_FMT_YUV420P, 96, 64);
        for (int i = 0; i < 12; i++) {
            AVDataPacket p;
            ASSERT_EQ(av_new_packet(&p, size), 0);
            // The first 6144 bytes are luma, a ramp that stays within 16 to 215; the rest is
            // chroma at the neutral 128. The ramp moves by 7 per picture, so pictures differ: byte
            // 0 is 16 in picture 0 and 23 in picture 1.
            for (int k = 0; k < size; k++)
                p.data[k] = uint8_t(k < 96 * 64 ? 16 + (k + i * 7) % 200 : 128);
            p.stream_index = 0;
            p.pts = p.dts = i;
            p.flags = PACKET_KEY;
            ASSERT_EQ(av_interleaved_write_frame(out, &p), 0);
            av_free_packet(&p);
        }
        ASSERT_EQ(av_write_trailer(out), 0);
        // The file must be complete on disk before it is read back and handed to the tools.
        put_flush_packet(&out->io);
        url_fclose(&out->io);
        sonvid_free_context(st->codec);
        av_free(st);
        av_free(out->priv);
        av_free_format_context(out);
    }
    const Bytes b = read_file(path);
    // The expected line is 41 bytes, so 48 hold it whole. Without a line end in them, find gives
    // npos, adding one wraps to 0, and the empty string fails the comparison.
    const std::string head(b.begin(), b.begin() + 48);
    EXPECT_EQ(head.substr(0, head.find('\n') + 1),
              "YUV4MPEG2 W96 H64 F25:1 Ip A1:1 C420jpeg\n");
    const std::string scaled = dir.file("scaled.y4m");
    ASSERT_EQ(run("y4mscaler -v 0 -O size=48x32 < " + path + " > " + scaled + " 2>/dev/null"), 0);
    Input in(scaled);   // and what it wrote is readable here
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ(in.s->streams[0]->codec->width, 48);
    int n = 0;
    AVDataPacket pkt;
    while (av_read_frame(in.s, &pkt) == 0) {
        av_free_packet(&pkt);
        n++;
    }
    // Scaling changes the picture size but not the number of pictures.
    EXPECT_EQ(n, 12);
    const std::string m1v = dir.file("out.m1v");
    ASSERT_EQ(run("mpeg2enc -v 0 -f 0 -o " + m1v + " < " + path + " 2>/dev/null"), 0);
    // Only a floor to show that the encoder produced a stream; its content is not decoded.
    EXPECT_GT(std::filesystem::file_size(m1v), 100u);
}

TEST(Yuv4mpeg, MuxerRefusesWhatItCannotTag) {
    // The first two pair raw video with pixel formats to be refused. The last has an accepted
    // pixel format, so there the codec alone must cause the refusal.
    struct Case {
        CodecID codec;
        int pix_fmt;
    } cases[] = {{CODEC_ID_RAWVIDEO, PIX_FMT_RGB24}, {CODEC_ID_RAWVIDEO, PIX_FMT_YUYV422},
                 {CODEC_ID_MPEG1VIDEO, PIX_FMT_YUV420P}};
    for (const Case& c : cases) {
        ConmuxContext* out = av_alloc_format_context();
        out->muxer = guess_format("yuv4mpegpipe", nullptr, nullptr);
        AVElemStream* st = av_new_stream(out, 0);
        st->codec->codec_type = CODEC_TYPE_VIDEO;
        st->codec->codec_id = c.codec;
        st->codec->width = 16;
        st->codec->height = 16;
        st->codec->pix_fmt = c.pix_fmt;
        st->codec->time_base = {1, 25};
        // Output goes to memory, so no file is needed.
        ASSERT_EQ(url_open_dyn_buf(&out->io), 0);
        ASSERT_EQ(av_set_parameters(out, nullptr), 0);
        // av_set_parameters has to succeed just before, which pins the refusal to the header step.
        // No trailer follows a failed header.
        EXPECT_LT(av_write_header(out), 0) << c.pix_fmt;
        uint8_t* bytes = nullptr;
        // Closing hands the buffer over to the caller, who frees it; its content does not matter
        // here.
        url_close_dyn_buf(&out->io, &bytes);
        av_free(bytes);
        sonvid_free_context(st->codec);
        av_free(st);
        av_free(out->priv);
        av_free_format_context(out);
    }
}

// ---- malformed input --------------------------------------------------------------------------

TEST(Yuv4mpeg, MalformedHeadersFailCleanly) {
    // 16 luma bytes and two chroma planes of 4. A full picture follows each header, so an open
    // cannot fail merely for want of data.
    const std::string body = "FRAME\n" + std::string(24, 'x');   // one 4x4 4:2:0 picture
    const char* bad[] = {
        "YUV4MPEG2 W4 F25:1 C420jpeg\n",                 // no height
        "YUV4MPEG2 W0 H4 F25:1\n",                       // zero width
        "YUV4MPEG2 W-4 H4 F25:1\n",
        "YUV4MPEG2 W4 H4 F25:0\n",                       // no frame rate
        "YUV4MPEG2 W4 H4\n",
        "YUV4MPEG2 W4 H4 F25\n",                         // rate without denominator
        "YUV4MPEG2 W4x H4 F25:1\n",                      // junk behind a number
        "YUV4MPEG2 W99999999999 H4 F25:1\n",             // does not fit an int
        "YUV4MPEG2 W100000 H100000 F25:1\n",             // rejected by the size check
        "YUV4MPEG2 W4 H4 F25:1 C420weird\n",
        "YUV4MPEG2 W4 H4 F25:1 Iz\n",
        "YUV4MPEG2 W4 H4 F25:1",                         // no end of line
        "YUV4MPEG W4 H4 F25:1\n",                        // wrong magic
        "",
    };
    TempDir dir;
    const std::string path = dir.file("bad.y4m");
    for (const char* h : bad) {
        // The body is joined on directly, so the entry without a line end is read as F25:1FRAME,
        // and the empty entry gives a file that begins with FRAME.
        write_file(path, text(std::string(h) + body));
        Input in(path);
        EXPECT_LT(in.ret, 0) << h;
        // A failed open must leave no context behind, which ~Input relies on as well.
        EXPECT_EQ(in.s, nullptr);
    }
    // A header far longer than any real one is refused, not buffered without end.
    write_file(path, text("YUV4MPEG2 W4 H4 F25:1 " + std::string(100000, 'X') + "\n" + body));
    // X tags are accepted in the next test, so it is the length of this line that must get it
    // refused.
    Input in(path);
    EXPECT_LT(in.ret, 0);
}

TEST(Yuv4mpeg, TolerantOfOptionalAndUnknownTags) {
    TempDir dir;
    const std::string path = dir.file("ok.y4m");
    const std::string pic(16, 'y');   // 4x4 mono
    // Aspect and interlacing are absent, X and Z tags are present, two spaces stand in a row, and
    // the second FRAME line carries a parameter. The last picture has 7 of its 16 bytes.
    write_file(path, text("YUV4MPEG2 W4 H4 F30:1 Cmono XYSCSS=MONO  Zfuture\nFRAME\n" + pic +
                          "FRAME Ixyz\n" + pic + "FRAME\n" + pic.substr(0, 7)));
    Input in(path);
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ(in.s->streams[0]->codec->pix_fmt, PIX_FMT_GRAY);
    AVDataPacket pkt;
    int n = 0;
    while (av_read_frame(in.s, &pkt) == 0) {
        EXPECT_EQ(pkt.size, 16);
        av_free_packet(&pkt);
        n++;
    }
    EXPECT_EQ(n, 2);   // the cut-off third picture is dropped
}

TEST(Yuv4mpeg, CorruptFrameLinesAndCutsEndReading) {
    if (!have("y4mcolorbars"))
        GTEST_SKIP() << "y4mcolorbars not installed";
    TempDir dir;
    const std::string src = dir.file("bars.y4m"), cut = dir.file("cut.y4m");
    ASSERT_EQ(run("y4mcolorbars -v 0 -n 4 -S 420jpeg -W 32 -H 32 > " + src), 0);
    const Bytes whole = read_file(src);
    // Frames are 6 + 1536 = 1542 bytes, which shares no factor with 97, so the cuts fall at
    // different places within a frame: in the header, in FRAME lines and in picture data.
    for (size_t len = 0; len < whole.size(); len += 97) {
        for (int flip = 0; flip < 2; flip++) {
            Bytes b(whole.begin(), whole.begin() + std::ptrdiff_t(len));
            // An empty prefix has no byte to change. Otherwise the middle byte always changes, as
            // the mask is not zero; short prefixes are hit in the header, longer ones in the
            // frames.
            if (flip && len > 0)
                b[len / 2] ^= 0x5A;
            write_file(cut, b);
            Input in(cut);
            // Refusing the file is a valid outcome here; only files that do open are held to the
            // checks below.
            if (in.ret < 0)
                continue;
            AVDataPacket pkt;
            int n = 0;
            // The bound on n ends the loop even if a damaged file made the reader return packets
            // without end.
            while (av_read_frame(in.s, &pkt) == 0 && n < 10) {
                EXPECT_EQ(pkt.size, 32 * 32 * 3 / 2);
                av_free_packet(&pkt);
                n++;
            }
            // A prefix of a four-picture file cannot hold more than four.
            EXPECT_LE(n, 4);
        }
    }
}

TEST(Yuv4mpeg, ProbeRecognisesTheMagic) {
    TempDir dir;
    // The name has no extension and the open below passes no format, so only the content can
    // identify the file. Input is not used, as it would name the demuxer itself.
    const std::string path = dir.file("noext");
    write_file(path, text("YUV4MPEG2 W4 H4 F25:1 Cmono\nFRAME\n" + std::string(16, 'a')));
    ConmuxContext* s = nullptr;
    ASSERT_EQ(av_open_input_file(&s, path.c_str(), nullptr, 0, nullptr), 0);
    EXPECT_STREQ(s->demuxer->name, "yuv4mpegpipe");
    av_close_input_file(s);
}

}  // namespace
