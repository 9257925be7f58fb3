// MPEG-1/2 video decoder: streams from mpeg2enc decoded through the codec API and the
// program against libmpeg2's mpeg2dec, slice threads against one thread, damaged streams,
// and the common-state helpers (start codes, edge emulation, coefficient limits).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "codec/mpeg12_tables.h"
#include "codec/mpeg12dec.h"
#include "codec/mpegvideo.h"
#include "codec/parser.h"
#include "codec/pixfmt.h"
#include "codec/sonvid.h"
#include "util/cpu.h"
#include "util/log.h"
#include "util/rational.h"

namespace {
namespace fs = std::filesystem;

// ---- helpers ------------------------------------------------------------------------------
bool have_tool(const char* name) {
    // The shell's own lookup decides: command -v exits with 0 when it finds the tool on the PATH,
    // and the redirects keep its output off the test log. The name goes into the command line
    // without quotes, so callers pass plain literals.
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A file that cannot be opened gives an empty vector and no error, so a missing file shows up
// later as a failed size, header or picture count check in the test that reads it.
std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::vector<uint8_t>& data) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

struct TempDir {
    fs::path path;
    // mkdtemp overwrites the six X characters in place, which is why the template is a writable
    // array and not a pointer to a string literal. The unique directory lets several runs of the
    // tests go on side by side.
    TempDir() {
        char tmpl[] = "/tmp/mpeg12dec_test_XXXXXX";
        path = mkdtemp(tmpl);
    }
    // A failed ASSERT returns early from the test body, and a GTEST_SKIP does too; the destructor
    // still removes the directory with the streams and the reference pictures in it.
    ~TempDir() { fs::remove_all(path); }
    // Gives a string and not a path, because the callers mostly splice the name into shell
    // commands between single quotes. The result is absolute, which reference_decode relies on
    // when it changes directory.
    std::string operator/(const char* name) const { return (path / name).string(); }
};

// The result is the raw status of std::system, of which the tests use just zero or non-zero. The
// redirect is appended at the end, so in a "cd ... && tool" command it applies to the tool, the
// last command of the chain.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A moving synthetic scene: drifting sinusoids, a sliding textured block and a
// little noise, so that P and B pictures carry real motion and residuals.
void write_y4m(const std::string& file, int w, int h, int frames, bool interlaced) {
    std::ofstream f(file, std::ios::binary);
    f << "YUV4MPEG2 W" << w << " H" << h << " F25:1 I" << (interlaced ? 't' : 'p')
      << " A1:1 C420jpeg\n";
    // One chroma buffer at half width and height serves U and then V, so w and h have to be even
    // for the planes to match what a 4:2:0 reader expects.
    std::vector<uint8_t> y(size_t(w) * h), c(size_t(w / 2) * (h / 2));
    // The noise generator starts from a fixed seed, so the same arguments give the same file on
    // each run. The sums in kPinned depend on that: a change to the seed, the noise or the scene
    // changes the encoded streams and makes the pinned values useless.
    uint32_t lcg = 1;
    for (int n = 0; n < frames; n++) {
        f << "FRAME\n";
        for (int j = 0; j < h; j++) {
            for (int i = 0; i < w; i++) {
                // Interlaced material: the bottom field is half a frame later.
                const double t = n + (interlaced && (j & 1) ? 0.5 : 0.0);
                // With t counted in frames, the sine pattern shifts 3 samples to the left per
                // frame and the cosine pattern 2 lines down. Luma stays between 38 and 218 here,
                // before the block and the noise are added.
                double v = 128 + 50 * std::sin((i + 3 * t) / 9.0) + 40 * std::cos((j - 2 * t) / 7.0);
                // Masking with 63 also wraps negative values, where % would not: column 0 at t = 1
                // gives -4 & 63 = 60, which is outside the 20 wide stripe. The stripes repeat
                // every 64 columns and move right by 4 samples per frame, in bands of 24 lines
                // that move up by one.
                if (((i - int(4 * t)) & 63) < 20 && ((j + int(t)) % 48) < 24)
                    v = 230 - (i % 7) * 12;
                lcg = lcg * 1664525u + 1013904223u;
                // The top three bits of the generator give 0 to 7, so the noise added to a sample
                // is -4 to 3.
                v += int(lcg >> 29) - 4;
                y[size_t(j) * w + i] = uint8_t(std::clamp(int(v), 0, 255));
            }
        }
        f.write(reinterpret_cast<const char*>(y.data()), std::streamsize(y.size()));
        // U and V differ by the slope p + 1 of their pattern, so a decoder that swapped the two
        // planes would not pass. Chroma moves with the whole frame number, for interlaced material
        // as well.
        for (int p = 0; p < 2; p++) {
            for (int j = 0; j < h / 2; j++)
                for (int i = 0; i < w / 2; i++)
                    c[size_t(j) * (w / 2) + i] = uint8_t(std::clamp(
                        int(128 + 40 * std::sin((i + j * (p + 1) + 2 * n) / 11.0)), 0, 255));
            f.write(reinterpret_cast<const char*>(c.data()), std::streamsize(c.size()));
        }
    }
}

// A decoded 4:2:0 or 4:2:2 picture, planes packed.
struct Picture {
    int w = 0, h = 0, cw = 0, ch = 0;
    int pict_type = 0;
    std::vector<uint8_t> y, u, v;
    // Equality looks at the samples alone. The picture type is left out on purpose of use:
    // pictures read back from a reference decoder carry type 0, and they still have to compare
    // equal to decoded ones.
    bool operator==(const Picture& o) const { return y == o.y && u == o.u && v == o.v; }
};

// mpeg2dec -o pgm: one file per picture, Y over the U and V rows side by side.
std::vector<Picture> reference_decode(const std::string& stream, const std::string& dir,
                                      bool program_stream = false) {
    // mpeg2dec numbers its output files from 0 in the current directory, so it runs inside a
    // directory of its own, and the stream has to be given as an absolute path. An empty result
    // means that the tool failed or wrote nothing; callers check the count before they compare.
    fs::create_directories(dir);
    const std::string cmd = "cd '" + dir + "' && mpeg2dec " + (program_stream ? "-s " : "") +
                            "-o pgm '" + stream + "'";
    if (run(cmd) != 0)
        return {};
    std::vector<Picture> pics;
    // The files are read in number order, which is output order, until the first number that does
    // not exist.
    for (int n = 0;; n++) {
        const fs::path p = fs::path(dir) / (std::to_string(n) + ".pgm");
        if (!fs::exists(p))
            break;
        std::vector<uint8_t> data = read_file(p);
        // th is the height of the whole image, luma plus half as many rows of chroma. The scan has
        // to convert three values; %n stores how many characters the header took and does not
        // count towards the result.
        int w = 0, th = 0, maxv = 0, off = 0;
        if (std::sscanf(reinterpret_cast<const char*>(data.data()), "P5 %d %d %d%n", &w, &th, &maxv,
                        &off) != 3)
            break;
        off++;  // the single white-space byte after the maximum
        Picture pic;
        pic.w = w;
        // A 288 line picture arrives as 432 rows, and 432 * 2 / 3 gives 288 again. That holds for
        // 4:2:0 output alone, so the 4:2:2 test reads its image by itself.
        pic.h = th * 2 / 3;
        pic.cw = w / 2;
        pic.ch = pic.h / 2;
        const uint8_t* base = data.data() + off;
        pic.y.assign(base, base + size_t(w) * pic.h);
        // Each row below the luma holds cw samples of U and then cw samples of V, together the
        // full width w.
        for (int j = 0; j < pic.ch; j++) {
            const uint8_t* row = base + size_t(w) * (pic.h + j);
            pic.u.insert(pic.u.end(), row, row + pic.cw);
            pic.v.insert(pic.v.end(), row + pic.cw, row + 2 * pic.cw);
        }
        pics.push_back(std::move(pic));
    }
    return pics;
}

// The top-left w x h of a 4:2:0 picture (mpeg2dec writes the coded size).
Picture crop420(const Picture& p, int w, int h) {
    // Coded sizes are whole macroblocks: a 200x120 stream comes back as 208x128 with 104x64 chroma
    // and is cut to 200x120 with 100x60. When the size already fits, the picture is returned as it
    // is.
    if (p.w == w && p.h == h)
        return p;
    Picture c;
    c.w = w;
    c.h = h;
    c.cw = (w + 1) / 2;
    c.ch = (h + 1) / 2;
    c.pict_type = p.pict_type;
    for (int j = 0; j < h; j++)
        c.y.insert(c.y.end(), p.y.begin() + j * p.w, p.y.begin() + j * p.w + w);
    for (int j = 0; j < c.ch; j++) {
        c.u.insert(c.u.end(), p.u.begin() + j * p.cw, p.u.begin() + j * p.cw + c.cw);
        c.v.insert(c.v.end(), p.v.begin() + j * p.cw, p.v.begin() + j * p.cw + c.cw);
    }
    return c;
}

// Copies the visible samples row by row, because linesize can be larger than the width, and packs
// the planes so that whole vectors can be compared. The copy also makes the result independent of
// what later decode calls do with the frame. The size comes from the context, so call it right
// after the decode call that gave the frame.
Picture grab(const AVFrame& f, const SonvidContext* ctx) {
    Picture p;
    int sx = 0, sy = 0;
    sonvid_get_chroma_sub_sample(ctx->pix_fmt, &sx, &sy);
    p.w = ctx->width;
    p.h = ctx->height;
    // Rounds the chroma size up: a width of 5 with a shift of 1 gives (5 + 1) >> 1 = 3.
    p.cw = (p.w + (1 << sx) - 1) >> sx;
    p.ch = (p.h + (1 << sy) - 1) >> sy;
    p.pict_type = f.pict_type;
    for (int j = 0; j < p.h; j++)
        p.y.insert(p.y.end(), f.data[0] + j * f.linesize[0], f.data[0] + j * f.linesize[0] + p.w);
    for (int j = 0; j < p.ch; j++) {
        p.u.insert(p.u.end(), f.data[1] + j * f.linesize[1], f.data[1] + j * f.linesize[1] + p.cw);
        p.v.insert(p.v.end(), f.data[2] + j * f.linesize[2], f.data[2] + j * f.linesize[2] + p.cw);
    }
    return p;
}

// One figure for the whole picture: squared errors of Y, U and V are summed and divided by the
// total sample count, so luma weighs four times as much as either chroma plane in 4:2:0. Planes of
// different size give 0, which fails each threshold in use; identical pictures give 99 in place of
// infinity.
double psnr(const Picture& a, const Picture& b) {
    if (a.y.size() != b.y.size() || a.u.size() != b.u.size())
        return 0;
    double se = 0;
    size_t n = 0;
    using Plane = std::vector<uint8_t> Picture::*;
    for (Plane pl : {&Picture::y, &Picture::u, &Picture::v}) {
        const auto& pa = a.*pl;
        const auto& pb = b.*pl;
        for (size_t i = 0; i < pa.size(); i++) {
            const double d = double(pa[i]) - pb[i];
            se += d * d;
        }
        n += pa.size();
    }
    if (se == 0)
        return 99;
    // For a feel of the limits used below: 45 dB is a mean squared error of about 2.1 and 40 dB
    // one of about 6.5.
    return 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

// Deleter for unique_ptr, so that the early returns of api_decode free the context too;
// ParserCloser does the same for the parser.
struct CtxCloser {
    void operator()(SonvidContext* c) const { sonvid_free_context(c); }
};
struct ParserCloser {
    void operator()(AVParserState* p) const { av_parser_close(p); }
};

struct DecodeOptions {
    const char* codec = "mpeg2video";
    // A value above 1 makes api_decode set up slice threads before it opens the codec; with 1 no
    // thread call is made.
    int threads = 1;
    // Has to be above 0, because the parse loop takes an empty piece for the end of the stream.
    size_t chunk = 4096;   // bytes per parser call
    int flags = 0;
    int flags2 = 0;
    // When false, the whole stream goes to the decoder as one buffer and chunk has no effect. The
    // crafted streams use that to keep the parser out of the test.
    bool use_parser = true;
};

struct DecodeResult {
    std::vector<Picture> pics;
    // Counts decode calls with a negative result. Damage that the decoder conceals does not show
    // here, so tests for damage look at the log instead.
    int errors = 0;
    // Stays false when the thread setup or the open failed, which tells that case from a stream
    // that gave no pictures.
    bool opened = false;
};

// Cuts the stream with the MPEG video parser and decodes every picture through the
// codec API, draining the decoder at the end.
DecodeResult api_decode(const std::vector<uint8_t>& data, const DecodeOptions& opt = {}) {
    sonvid_register_all();
    DecodeResult res;
    // The context is declared before the parser, so at the end of the function the parser is
    // closed first and the context it was used with is freed after it.
    std::unique_ptr<SonvidContext, CtxCloser> ctx(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    ctx->flags |= opt.flags;
    ctx->flags2 |= opt.flags2;
    if (opt.threads > 1 && sonvid_thread_init(ctx.get(), opt.threads) < 0)
        return res;
    if (sonvid_open(ctx.get(), sonvid_find_decoder_by_name(opt.codec)) < 0)
        return res;
    res.opened = true;
    std::unique_ptr<AVParserState, ParserCloser> parser(av_parser_init(CODEC_ID_MPEG2VIDEO));
    AVFrame frame;
    // A buffer can hold more than one picture, so the loop moves on by the number of bytes the
    // decoder reports and calls again with the rest. An error drops the rest of this buffer but
    // not the packets that follow. The guard of 1000 calls makes sure that damaged input cannot
    // keep the loop going.
    auto decode = [&](const uint8_t* buf, int size) {
        int guard = 0;
        while (size > 0 && guard++ < 1000) {
            int got = 0;
            sonvid_get_frame_defaults(&frame);
            const int r = sonvid_decode_video(ctx.get(), &frame, &got, buf, size);
            if (r < 0) {
                res.errors++;
                break;
            }
            // Looked at before the test for r == 0, so that a picture delivered by a call that
            // consumed nothing is still kept.
            if (got)
                res.pics.push_back(grab(frame, ctx.get()));
            if (r == 0)
                break;
            buf += r;
            size -= r;
        }
    };
    if (!opt.use_parser) {
        decode(data.data(), int(data.size()));
    } else {
        size_t pos = 0;
        // At the end of the data n becomes 0, and the parser, called with an empty piece, hands
        // out the picture it was still collecting. The loop therefore ends only when the input is
        // empty and the parser has nothing more to give.
        for (;;) {
            const int n = int(std::min(opt.chunk, data.size() - pos));
            uint8_t* out = nullptr;
            int out_size = 0;
            const int used = av_parser_parse(parser.get(), ctx.get(), &out, &out_size,
                                             data.data() + pos, n, NO_TIMESTAMP, NO_TIMESTAMP);
            pos += size_t(used);
            if (out_size > 0)
                decode(out, out_size);
            if (n == 0 && out_size <= 0)
                break;
        }
    }
    // A null buffer asks for pictures held back for reordering. The loop stops at the first call
    // without one, and the limit of four bounds it if the decoder kept returning pictures.
    for (int i = 0; i < 4; i++) {
        int got = 0;
        sonvid_get_frame_defaults(&frame);
        sonvid_decode_video(ctx.get(), &frame, &got, nullptr, 0);
        if (!got)
            break;
        res.pics.push_back(grab(frame, ctx.get()));
    }
    return res;
}

struct Comparison {
    // Without pictures to compare, worst stays at 99 and would pass a threshold, so tests check
    // the picture counts before they look at these figures.
    double mean = 0, worst = 99;
};

// Pairs the pictures by position up to the shorter list and says nothing about a difference in
// length. One missing picture at the front would shift each later pair and show as a very low
// figure.
Comparison compare(const std::vector<Picture>& ours, const std::vector<Picture>& ref) {
    Comparison c;
    const size_t n = std::min(ours.size(), ref.size());
    for (size_t i = 0; i < n; i++) {
        const double p = psnr(ours[i], ref[i]);
        if (std::getenv("MPEG12_VERBOSE"))  // per-picture figures when chasing a fault
            std::printf("  picture %zu type %d: %.2f dB\n", i, ours[i].pict_type, p);
        c.mean += p;
        c.worst = std::min(c.worst, p);
    }
    if (n)
        c.mean /= double(n);
    return c;
}

// One missing tool is enough to skip the tests that call this, including those that just encode
// and compare two of our own decodes.
bool peers_available() {
    return have_tool("mpeg2enc") && have_tool("mpeg2dec") && have_tool("mplex");
}

// ---- streams from mpeg2enc against mpeg2dec -------------------------------------------------
struct StreamCase {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    int w, h, frames;
    bool interlaced;
    const char* args;  // mpeg2enc options
    const char* codec;
};

// Each row picks an encoder path by its options. The 200x120 row is the one whose size is not
// whole macroblocks and so needs cropping, and the row with 10 bit DC precision opens the decoder
// as "mpegvideo", so that the lookup under this name is covered as well.
const StreamCase kStreams[] = {
    {"mpeg1_vcd_b", 352, 288, 14, false, "-f 1 -R 2", "mpeg1video"},
    {"mpeg1_vcd_ip", 352, 240, 8, false, "-f 1 -R 0 -g 4 -G 4", "mpeg1video"},
    {"mpeg2_svcd_b", 480, 576, 10, false, "-f 4 -a 2 -R 2", "mpeg2video"},
    {"mpeg2_dvd_progressive_b", 720, 576, 10, false, "-f 8 -R 2", "mpeg2video"},
    {"mpeg2_dvd_interlaced_b", 720, 576, 10, true, "-f 8 -R 2 -I 1", "mpeg2video"},
    {"mpeg2_interlaced_dualprime", 352, 288, 10, true, "-f 3 -b 3000 -R 0 -I 1 --dualprime-mpeg2",
     "mpeg2video"},
    {"mpeg2_dc_precision_10", 352, 288, 8, false, "-f 3 -b 6000 -R 2 -D 10 -q 3", "mpegvideo"},
    {"mpeg2_small_odd_size", 200, 120, 9, true, "-f 3 -b 1500 -R 1 -I 1", "mpeg2video"},
    // Non-default quantiser matrices: the non-intra path that reads the matrix.
    {"mpeg2_kvcd_matrices", 352, 288, 8, false, "-f 3 -b 3000 -R 2 -K kvcd", "mpeg2video"},
};

class StreamTest : public ::testing::TestWithParam<StreamCase> {};

// Encodes the scene, decodes it with both decoders and compares picture by picture. The limit is
// 45 dB and not equality, since two inverse transforms may round differently and the difference
// adds up through predicted pictures.
TEST_P(StreamTest, MatchesReferenceDecoder) {
    if (!peers_available())
        GTEST_SKIP() << "mpeg2enc, mplex or mpeg2dec missing";
    const StreamCase& c = GetParam();
    TempDir dir;
    const std::string y4m = dir / "in.y4m", m2v = dir / "in.m2v";
    write_y4m(y4m, c.w, c.h, c.frames, c.interlaced);
    ASSERT_EQ(run("mpeg2enc " + std::string(c.args) + " -o '" + m2v + "' < '" + y4m + "'"), 0);
    std::vector<Picture> ref = reference_decode(m2v, dir / "ref");
    ASSERT_FALSE(ref.empty());
    for (Picture& p : ref)
        p = crop420(p, c.w, c.h);

    DecodeOptions opt;
    opt.codec = c.codec;
    const DecodeResult ours = api_decode(read_file(m2v), opt);
    ASSERT_TRUE(ours.opened);
    EXPECT_EQ(ours.errors, 0);
    // The counts have to agree before anything else is compared, since compare pairs pictures by
    // index.
    ASSERT_EQ(ours.pics.size(), ref.size());
    ASSERT_EQ(ours.pics[0].w, ref[0].w);
    ASSERT_EQ(ours.pics[0].h, ref[0].h);
    const Comparison cmp = compare(ours.pics, ref);
    std::printf("%s: %zu pictures, PSNR against mpeg2dec mean %.2f dB, worst %.2f dB\n", c.name,
                ref.size(), cmp.mean, cmp.worst);
    EXPECT_GE(cmp.worst, 45.0);

    // The same stream without the parser, in one buffer, and in small parser pieces.
    opt.use_parser = false;
    // Here the samples must be identical, because the same decoder runs twice. With many pictures
    // in one buffer, it is the loop over consumed bytes in api_decode that steps from one to the
    // next.
    const DecodeResult whole = api_decode(read_file(m2v), opt);
    ASSERT_EQ(whole.pics.size(), ours.pics.size());
    for (size_t i = 0; i < whole.pics.size(); i++)
        EXPECT_TRUE(whole.pics[i] == ours.pics[i]) << "picture " << i;
}

INSTANTIATE_TEST_SUITE_P(Peers, StreamTest, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// ---- slice threads ------------------------------------------------------------------------
TEST(Mpeg12Threads, TwoFourAndEightThreadsGiveThePicturesOfOne) {
    if (!peers_available())
        GTEST_SKIP() << "mpeg2enc missing";
    struct Case {
        const char* what;
        int w, h, frames;
        bool interlaced;
        const char* args;
        const char* codec;
    };
    const Case cases[] = {
        {"interlaced frame pictures", 720, 576, 8, true, "-f 8 -R 2 -I 1", "mpeg2video"},
        {"MPEG-1 with B pictures", 352, 288, 8, false, "-f 1 -R 2", "mpeg1video"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string y4m = dir / "in.y4m", m2v = dir / "in.m2v";
        write_y4m(y4m, c.w, c.h, c.frames, c.interlaced);
        ASSERT_EQ(run("mpeg2enc " + std::string(c.args) + " -o '" + m2v + "' < '" + y4m + "'"), 0);
        const std::vector<uint8_t> data = read_file(m2v);
        DecodeOptions opt;
        opt.codec = c.codec;
        const DecodeResult one = api_decode(data, opt);
        ASSERT_EQ(one.pics.size(), size_t(c.frames)) << c.what;
        for (int threads : {2, 4, 8}) {
            opt.threads = threads;
            const DecodeResult many = api_decode(data, opt);
            ASSERT_TRUE(many.opened) << c.what << ", " << threads;
            ASSERT_EQ(many.pics.size(), one.pics.size()) << c.what << ", " << threads;
            for (size_t i = 0; i < one.pics.size(); i++)
                EXPECT_TRUE(many.pics[i] == one.pics[i])
                    << c.what << ", " << threads << " threads, picture " << i;
        }
    }
}

// A reference picture's slices may still run when its decode call has returned: a flush or
// a close in that state waits for them, and the caller may reuse its buffer at once.
TEST(Mpeg12Threads, FlushAndCloseWaitForSlicesStillRunning) {
    if (!peers_available())
        GTEST_SKIP() << "mpeg2enc missing";
    TempDir dir;
    const std::string y4m = dir / "in.y4m", m2v = dir / "in.m2v";
    write_y4m(y4m, 720, 576, 10, false);
    ASSERT_EQ(run("mpeg2enc -f 8 -R 2 -o '" + m2v + "' < '" + y4m + "'"), 0);
    const std::vector<uint8_t> data = read_file(m2v);
    const DecodeResult one = api_decode(data);
    ASSERT_EQ(one.pics.size(), 10u);
    // Each picture's bytes, as the parser cuts them.
    std::vector<std::vector<uint8_t>> units;
    {
        std::unique_ptr<AVParserState, ParserCloser> parser(av_parser_init(CODEC_ID_MPEG2VIDEO));
        std::unique_ptr<SonvidContext, CtxCloser> pctx(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
        size_t pos = 0;
        for (;;) {
            const int n = int(std::min<size_t>(4096, data.size() - pos));
            uint8_t* out = nullptr;
            int out_size = 0;
            pos += size_t(av_parser_parse(parser.get(), pctx.get(), &out, &out_size,
                                          data.data() + pos, n, NO_TIMESTAMP, NO_TIMESTAMP));
            if (out_size > 0)
                units.emplace_back(out, out + out_size);
            if (n == 0 && out_size <= 0)
                break;
        }
    }
    ASSERT_GE(units.size(), 4u);
    for (int stop : {2, 3, 4}) {
        std::unique_ptr<SonvidContext, CtxCloser> ctx(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
        ASSERT_EQ(sonvid_thread_init(ctx.get(), 4), 0);
        ASSERT_EQ(sonvid_open(ctx.get(), &mpeg2video_decoder), 0);
        AVFrame frame;
        std::vector<Picture> pics;
        const auto decode = [&](std::vector<uint8_t> unit) {  // a copy, spoilt after the call
            int got = 0;
            sonvid_get_frame_defaults(&frame);
            sonvid_decode_video(ctx.get(), &frame, &got, unit.data(), int(unit.size()));
            std::fill(unit.begin(), unit.end(), uint8_t(0xFF));
            if (got)
                pics.push_back(grab(frame, ctx.get()));
        };
        for (int i = 0; i < stop; i++)
            decode(units[size_t(i)]);
        sonvid_flush_buffers(ctx.get());
        pics.clear();
        for (const auto& unit : units)
            decode(unit);
        for (int i = 0; i < 4; i++) {
            int got = 0;
            sonvid_get_frame_defaults(&frame);
            sonvid_decode_video(ctx.get(), &frame, &got, nullptr, 0);
            if (!got)
                break;
            pics.push_back(grab(frame, ctx.get()));
        }
        ASSERT_EQ(pics.size(), one.pics.size()) << "flushed after " << stop;
        for (size_t i = 0; i < pics.size(); i++)
            EXPECT_TRUE(pics[i] == one.pics[i]) << "flushed after " << stop << ", picture " << i;
        // Closed in the middle of a reference picture's slices.
        for (int i = 0; i < stop; i++)
            decode(units[size_t(i)]);
    }
}

TEST(Mpeg12Threads, MoreThreadsThanRowsOrNineFailTheInit) {
    sonvid_register_all();
    for (int threads : {9, 3}) {
        SonvidContext* ctx = sonvid_alloc_context2(CODEC_TYPE_VIDEO);
        // Sets the count directly and not through sonvid_thread_init, so that the check in
        // MPV_common_init is what gets tested. Both 9 and 3 exceed the two macroblock rows of the
        // 32x32 picture.
        ctx->threads = threads;
        ASSERT_EQ(sonvid_open(ctx, &mpeg2video_decoder), 0);
        // No sequence header has been decoded, so the size, flags and pixel format that the init
        // reads are filled in by hand. That has to come after the open, as it goes through the
        // decoder's private state.
        auto* d = static_cast<MpegDecoderState*>(ctx->priv_state);
        d->s.width = 32;
        d->s.height = 32;  // two rows of macroblocks
        d->s.flags = ctx->flags;
        ctx->pix_fmt = PIX_FMT_YUV420P;
        EXPECT_EQ(MPV_common_init(&d->s), -1) << threads;
        // A refused init has to leave the state marked as not set up, and the context is then
        // freed in that condition.
        EXPECT_EQ(d->s.context_initialized, 0);
        sonvid_free_context(ctx);
    }
}

}  // namespace

namespace {

// ---- hand-made streams: one 16x16 intra picture ------------------------------------------
struct Bits {
    std::vector<uint8_t> bytes;
    // Both 0 and 8 mean that the next bit starts a new byte: 0 before anything is written, 8 when
    // the last byte is full or has been closed by align.
    int used = 0;  // bits in the last byte
    // Writes the low n bits of v, highest first, as the MPEG syntax needs them: put(3, 4) writes
    // the bits 1, 0, 0. Higher bits of v are ignored.
    void put(int n, uint32_t v) {
        for (int i = n - 1; i >= 0; i--) {
            if (used == 0 || used == 8) {
                bytes.push_back(0);
                used = 0;
            }
            bytes.back() |= uint8_t(((v >> i) & 1) << (7 - used));
            used++;
        }
    }
    // Declares the last byte full. Bytes are added as zero, so the bits skipped are the zero
    // stuffing that the standard asks for before a start code.
    void align() { used = 8; }
    // Writes the prefix 00 00 01 and the low byte of the code, so 0x1B3 becomes 00 00 01 B3. The
    // next put begins on a fresh byte.
    void start_code(uint32_t code) {
        align();
        for (uint8_t b : {uint8_t(0), uint8_t(0), uint8_t(1), uint8_t(code)})
            bytes.push_back(b);
        used = 8;
    }
};

struct Crafted {
    bool mpeg2 = false;
    // The five bit quantiser code of the slice, 1 to 31. Which scale it stands for depends on
    // nonlinear, which is written in MPEG-2 streams only.
    int qcode = 8;
    bool nonlinear = false;
    int matrix = 0;  // load an intra matrix of this value (0: default)
    // Writes block 0's coefficients after its DC; the end of block follows.
    void (*block0)(Bits&, bool mpeg2) = nullptr;
    // When set, a P picture follows whose one macroblock codes only block 0 (no motion
    // compensation): this writes its coefficients, then the end of block.
    void (*p_block0)(Bits&, bool mpeg2) = nullptr;
};

// Writes the escape code 000001, six bits of run and the level in two's complement: -127 becomes
// 0x81 in 8 bits and -2047 becomes 0x801 in 12. The short MPEG-1 form reaches just to 127 either
// way, so larger levels need MPEG-2 here.
void put_escape(Bits& b, bool mpeg2, int run, int level) {
    b.put(6, 1);
    b.put(6, uint32_t(run));
    if (mpeg2)
        b.put(12, uint32_t(level) & 0xFFF);
    else
        b.put(8, uint32_t(level) & 0xFF);
}

// A progressive frame's picture coding extension with the four f_codes given.
void put_coding_extension(Bits& b, const Crafted& c, uint32_t f_codes) {
    // Has to come directly after the picture header it extends. f_codes packs four nibbles,
    // forward horizontal and vertical, then backward; 15 marks a direction that the picture does
    // not use.
    b.start_code(0x1B5);
    b.put(4, 8);
    b.put(16, f_codes);
    b.put(2, 0);        // intra_dc_precision
    b.put(2, 3);        // frame
    b.put(1, 0);
    b.put(1, 1);        // frame_pred_frame_dct
    b.put(1, 0);
    b.put(1, c.nonlinear ? 1 : 0);
    // Zero for intra_vlc_format keeps the coefficient table whose end of block is the two bits 10
    // that the stream writers put, and zero for alternate_scan, next, keeps the zigzag order by
    // which the tests place their expected coefficients.
    b.put(1, 0);
    b.put(1, 0);
    b.put(1, 0);
    b.put(1, 1);
    b.put(1, 1);        // progressive frame
    b.put(1, 0);
}

std::vector<uint8_t> crafted_stream(const Crafted& c) {
    Bits b;
    b.start_code(0x1B3);
    b.put(12, 16);
    b.put(12, 16);
    b.put(4, 1);
    b.put(4, 3);
    b.put(18, 1000);
    b.put(1, 1);
    b.put(10, 20);
    b.put(1, 0);
    b.put(1, c.matrix ? 1 : 0);
    // The same value in all 64 places makes the order in which the matrix is sent irrelevant. Each
    // entry has 8 bits, so 255 is the largest.
    if (c.matrix)
        for (int i = 0; i < 64; i++)
            b.put(8, uint32_t(c.matrix));
    b.put(1, 0);
    if (c.mpeg2) {
        b.start_code(0x1B5);
        b.put(4, 1);
        b.put(1, 0);
        b.put(3, 4);
        b.put(4, 8);
        b.put(1, 1);   // progressive
        b.put(2, 1);   // 4:2:0
        b.put(4, 0);
        b.put(12, 0);
        b.put(1, 1);
        b.put(8, 0);
        b.put(1, 1);   // low delay: the picture comes out at once
        b.put(7, 0);
    }
    b.start_code(0x100);
    b.put(10, 0);
    b.put(3, 1);
    b.put(16, 0xFFFF);
    b.put(1, 0);
    if (c.mpeg2)
        put_coding_extension(b, c, 0xFFFF);
    b.start_code(0x101);
    b.put(5, uint32_t(c.qcode));
    b.put(1, 0);
    b.put(1, 1);  // address increment 1
    b.put(1, 1);  // intra
    // DC size 0 means no change from the predictor, which starts a slice at 128. The six blocks
    // are therefore flat mid-grey, a DC coefficient of 128 * 8 = 1024, unless block0 adds
    // something.
    for (int n = 0; n < 6; n++) {
        if (n < 4)
            b.put(3, 4);  // luma DC size 0
        else
            b.put(2, 0);  // chroma DC size 0
        if (n == 0 && c.block0)
            c.block0(b, c.mpeg2);
        b.put(2, 2);  // end of block
    }
    if (c.p_block0) {
        b.start_code(0x100);
        b.put(10, 1);
        b.put(3, 2);  // P
        b.put(16, 0xFFFF);
        b.put(1, 0);  // full_pel_forward_vector
        b.put(3, 1);  // forward_f_code
        b.put(1, 0);
        if (c.mpeg2)
            put_coding_extension(b, c, 0x11FF);  // forward f_codes 1, backward 15
        b.start_code(0x101);
        b.put(5, uint32_t(c.qcode));
        b.put(1, 0);
        b.put(1, 1);  // address increment 1
        b.put(2, 1);  // coded, no motion compensation
        // Pattern 32 has just the highest of its six bits set, which is the one for block 0. Table
        // entries are pairs of code and length, while put wants the length first.
        b.put(tq_mpeg12_mbPatTable[32][1], tq_mpeg12_mbPatTable[32][0]);  // block 0 only
        c.p_block0(b, c.mpeg2);
        b.put(2, 2);  // end of block
    }
    b.start_code(0x1B7);
    // Zero bytes behind the end code cannot form the prefix 00 00 01, so they add no further unit
    // to the stream.
    for (int i = 0; i < 8; i++)
        b.bytes.push_back(0);
    return b.bytes;
}

// Log lines seen while a test runs; slice threads log at the same time.
std::vector<std::string>* g_log_lines = nullptr;
// Guards both the pointer and the vector behind it, since capture_log can run on several slice
// threads at once.
std::mutex g_log_mutex;
// The text is formatted into a local buffer before the lock is taken, so threads wait just for the
// append. Messages of each level are kept, cut at 511 characters, and dropped when no LogCapture
// is alive.
void capture_log(void*, int, const char* fmt, va_list vl) {
    char line[512];
    std::vsnprintf(line, sizeof(line), fmt, vl);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_log_lines)
        g_log_lines->push_back(line);
}
struct LogCapture {
    std::vector<std::string> lines;
    // The target is set before the callback goes in, and the destructor takes them down in the
    // opposite order. Both are global, so one LogCapture may be alive at a time.
    LogCapture() {
        g_log_lines = &lines;
        av_log_set_callback(capture_log);
    }
    ~LogCapture() {
        av_log_set_callback(av_log_default_callback);
        g_log_lines = nullptr;
    }
    // Searches for part of a line and takes no lock, so call it after the decode has returned and
    // its threads are idle.
    bool saw(const char* text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
};

// Block 0 of the crafted picture through the portable simple IDCT (no permutation).
std::vector<uint8_t> expected_block0(const int16_t (&coefs)[64]) {
    // The transform takes a writable block, so it gets an aligned copy and the caller's
    // coefficients stay as they are. The result is 64 packed samples, in the same layout that
    // decoded_block0 returns.
    alignas(16) int16_t block[64];
    std::memcpy(block, coefs, sizeof(block));
    uint8_t out[64];
    tq_simple_idct_put(out, 8, block);
    return {out, out + 64};
}

std::vector<uint8_t> decoded_block0(const std::vector<uint8_t>& stream, const char* codec) {
    DecodeOptions opt;
    opt.codec = codec;
    opt.use_parser = false;
    const DecodeResult r = api_decode(stream, opt);
    std::vector<uint8_t> out;
    // Without a picture the result is empty, which can't equal the 64 expected samples, so the
    // comparing test fails instead of reading a picture that is not there.
    if (r.pics.empty())
        return out;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            out.push_back(r.pics[0].y[size_t(y) * 16 + x]);
    return out;
}

struct SimdOff {
    SimdOff() { tq_set_cpu_mask(0); }
    ~SimdOff() { tq_set_cpu_mask(CPU_FLAG_ALL); }
};

// A 4:2:2 intra picture of two macroblocks whose eight blocks each carry their own DC,
// so that block order and placement (Cb and Cr alternating, upper then lower) show.
void put_dc(Bits& b, bool luma, int diff) {
    static const uint32_t lum_code[9] = {4, 0, 1, 5, 6, 14, 30, 62, 126};
    static const int lum_len[9] = {3, 2, 2, 3, 3, 4, 5, 6, 7};
    static const uint32_t chr_code[9] = {0, 1, 2, 6, 14, 30, 62, 126, 254};
    static const int chr_len[9] = {2, 2, 2, 3, 4, 5, 6, 7, 8};
    // size is the number of bits in |diff|, and a negative difference is sent as diff + 2^size -
    // 1. For a luma DC of 40 after 128 the difference is -88: size 7, code 62 in 6 bits, then -88
    // + 127 = 39 in 7 bits. The tables end at size 8, so differences have to stay within 255.
    int size = 0;
    for (int a = diff < 0 ? -diff : diff; a; a >>= 1)
        size++;
    if (luma)
        b.put(lum_len[size], lum_code[size]);
    else
        b.put(chr_len[size], chr_code[size]);
    if (size)
        b.put(size, uint32_t(diff > 0 ? diff : diff + (1 << size) - 1));
}

std::vector<uint8_t> crafted_422_stream(const int (&dc)[2][8]) {
    Bits b;
    b.start_code(0x1B3);
    b.put(12, 32);
    b.put(12, 16);
    b.put(4, 1);
    b.put(4, 3);
    b.put(18, 1000);
    b.put(1, 1);
    b.put(10, 20);
    b.put(3, 0);
    b.start_code(0x1B5);
    b.put(4, 1);
    b.put(8, 0x85);  // 4:2:2 profile at main level
    b.put(1, 1);
    b.put(2, 2);     // 4:2:2
    b.put(4, 0);
    b.put(12, 0);
    b.put(1, 1);
    b.put(8, 0);
    b.put(1, 1);
    b.put(7, 0);
    b.start_code(0x100);
    b.put(10, 0);
    b.put(3, 1);
    b.put(16, 0xFFFF);
    b.put(1, 0);
    b.start_code(0x1B5);
    b.put(4, 8);
    b.put(16, 0xFFFF);
    b.put(2, 0);
    b.put(2, 3);
    b.put(1, 0);
    b.put(1, 1);
    b.put(5, 0);
    b.put(1, 0);
    b.put(1, 1);
    b.put(1, 0);
    b.start_code(0x101);
    b.put(5, 4);
    b.put(1, 0);
    // Each component has its own predictor, reset to 128 at the start of the slice and replaced by
    // each block's DC after it is coded. Writer and decoder have to follow the same order, or an
    // error in one block would carry over to the next ones.
    int pred[3] = {128, 128, 128};
    for (int mb = 0; mb < 2; mb++) {
        b.put(1, 1);  // increment 1
        b.put(1, 1);  // intra
        for (int n = 0; n < 8; n++) {
            // Blocks 0 to 3 are luma; 4, 5, 6 and 7 alternate between Cb and Cr, so they map to
            // components 1, 2, 1 and 2.
            const int comp = n < 4 ? 0 : 1 + ((n - 4) & 1);
            put_dc(b, comp == 0, dc[mb][n] - pred[comp]);
            pred[comp] = dc[mb][n];
            b.put(2, 2);
        }
    }
    b.start_code(0x1B7);
    for (int i = 0; i < 8; i++)
        b.bytes.push_back(0);
    return b.bytes;
}

TEST(Mpeg12Chroma422, IntraBlocksLandWhereTheReferencePutsThem) {
    if (!have_tool("mpeg2dec"))
        GTEST_SKIP() << "mpeg2dec missing";
    // The sixteen values are all different, so a block put in the wrong place or plane cannot
    // match by chance.
    const int dc[2][8] = {{40, 90, 140, 200, 60, 180, 100, 20}, {230, 10, 120, 70, 150, 30, 220, 110}};
    TempDir dir;
    const std::string file = dir / "c422.m2v";
    write_file(file, crafted_422_stream(dc));
    DecodeOptions opt;
    opt.use_parser = false;
    const DecodeResult ours = api_decode(read_file(file), opt);
    ASSERT_EQ(ours.pics.size(), 1u);
    const Picture& p = ours.pics[0];
    ASSERT_EQ(p.cw, 16);
    ASSERT_EQ(p.ch, 16);
    // Every 8x8 block is flat at its DC.
    for (int mb = 0; mb < 2; mb++)
        for (int n = 0; n < 8; n++) {
            // Where block n should lie. For macroblock 0 and n = 6 this gives x0 = 0 and y0 = 8 in
            // the U plane, the lower Cb block, whose value is 100. One sample inside each block is
            // enough here, as the comparison with mpeg2dec below covers the full planes.
            const int x0 = n < 4 ? mb * 16 + (n & 1) * 8 : mb * 8;
            const int y0 = n < 4 ? (n >> 1) * 8 : ((n - 4) >> 1) * 8;
            const auto& plane = n < 4 ? p.y : ((n - 4) & 1) ? p.v : p.u;
            const int stride = n < 4 ? p.w : p.cw;
            EXPECT_EQ(plane[size_t(y0 + 3) * stride + x0 + 3], dc[mb][n]) << mb << " " << n;
        }
    // mpeg2dec writes Y over rows of U and V side by side (16 chroma rows here).
    fs::create_directories(dir.path / "ref");
    // reference_decode cannot serve here: it takes two thirds of the rows for luma, while 4:2:2
    // has as many chroma rows as luma rows.
    ASSERT_EQ(run("cd '" + (dir.path / "ref").string() + "' && mpeg2dec -o pgm '" + file + "'"), 0);
    const std::vector<uint8_t> pgm = read_file(dir.path / "ref" / "0.pgm");
    int w = 0, h = 0, maxv = 0, off = 0;
    ASSERT_EQ(std::sscanf(reinterpret_cast<const char*>(pgm.data()), "P5 %d %d %d%n", &w, &h, &maxv,
                          &off),
              3);
    ASSERT_EQ(w, 32);
    ASSERT_EQ(h, 32);
    // One more byte is skipped for the single white space that ends the header.
    const uint8_t* base = pgm.data() + off + 1;
    // The blocks are flat, which leaves nothing for the two transforms to round differently, so
    // exact equality is asked for.
    EXPECT_TRUE(std::equal(p.y.begin(), p.y.end(), base));
    for (int j = 0; j < 16; j++) {
        // A chroma row of the image is 32 bytes wide: U in the first 16 and V in the 16 after it.
        EXPECT_TRUE(std::equal(p.u.begin() + j * 16, p.u.begin() + j * 16 + 16, base + 32 * (16 + j)))
            << "U row " << j;
        EXPECT_TRUE(std::equal(p.v.begin() + j * 16, p.v.begin() + j * 16 + 16,
                               base + 32 * (16 + j) + 16))
            << "V row " << j;
    }
}

// Field pictures: an I frame coded as two intra fields with flat blocks, then a P frame
// as two fields predicting with zero vectors: the top field from the previous frame's
// bottom field, the bottom field from the top field just decoded (opposite parity in the
// same frame). Every sample of the second frame is then the first frame's bottom field.
std::vector<uint8_t> crafted_field_stream(const int (&dc)[2][2][6]) {
    // The values are indexed by field, macroblock and block. A 32x32 frame has fields of 32x16,
    // one row of two macroblocks, so each field picture needs just the one slice 0x101.
    Bits b;
    b.start_code(0x1B3);
    b.put(12, 32);
    b.put(12, 32);
    b.put(4, 1);
    b.put(4, 3);
    b.put(18, 1000);
    b.put(1, 1);
    b.put(10, 20);
    b.put(3, 0);
    b.start_code(0x1B5);
    b.put(4, 1);
    b.put(8, 0x48);  // main profile, main level
    b.put(1, 0);     // interlaced sequence
    b.put(2, 1);
    b.put(4, 0);
    b.put(12, 0);
    b.put(1, 1);
    b.put(8, 0);
    b.put(1, 0);
    b.put(7, 0);
    for (int frame = 0; frame < 2; frame++) {
        for (int field = 0; field < 2; field++) {
            const bool intra = frame == 0;
            b.start_code(0x100);
            // The two fields of a frame share one temporal reference; they are told apart by the
            // picture structure written in the extension.
            b.put(10, uint32_t(frame));
            b.put(3, intra ? 1 : 2);
            b.put(16, 0xFFFF);
            if (!intra)
                b.put(4, 7);  // full_pel 0, forward f_code 7 (MPEG-2: unused)
            b.put(1, 0);
            b.start_code(0x1B5);
            b.put(4, 8);
            // The intra fields mark their forward vectors as unused with 15, while the P fields
            // need f_code 1, with which a motion code has no extra bits after it.
            b.put(4, intra ? 15 : 1);
            b.put(4, intra ? 15 : 1);
            b.put(8, 0xFF);
            b.put(2, 0);
            b.put(2, uint32_t(field + 1));  // top, then bottom
            b.put(1, 0);
            b.put(1, 0);  // frame_pred_frame_dct
            b.put(5, 0);
            b.put(1, 0);
            b.put(1, 0);  // progressive_frame
            b.put(1, 0);
            b.start_code(0x101);
            b.put(5, 4);
            b.put(1, 0);
            int pred[3] = {128, 128, 128};
            for (int mb = 0; mb < 2; mb++) {
                b.put(1, 1);  // increment 1
                if (intra) {
                    b.put(1, 1);
                    for (int n = 0; n < 6; n++) {
                        const int comp = n < 4 ? 0 : n - 3;
                        put_dc(b, comp == 0, dc[field][mb][n] - pred[comp]);
                        pred[comp] = dc[field][mb][n];
                        b.put(2, 2);
                    }
                } else {
                    // Not coded means that no pattern and no coefficients follow, so the
                    // macroblock is exactly its prediction.
                    b.put(3, 1);                      // forward, not coded
                    b.put(2, 1);                      // field motion
                    b.put(1, field == 0 ? 1 : 0);     // the bottom, then the top field
                    // Motion code 0 leaves the vector equal to its predictor. The predictors are
                    // zero at the start of the slice and stay so, which makes both vectors zero.
                    // The first bit is the horizontal part, the second the vertical.
                    b.put(1, 1);                      // motion code 0
                    b.put(1, 1);
                }
            }
        }
    }
    b.start_code(0x1B7);
    for (int i = 0; i < 8; i++)
        b.bytes.push_back(0);
    return b.bytes;
}

TEST(Mpeg12Fields, FieldPicturesPlaceLinesAndPredictAcrossFields) {
    const int dc[2][2][6] = {{{40, 90, 140, 200, 60, 180}, {230, 10, 120, 70, 150, 30}},
                             {{20, 220, 110, 50, 100, 160}, {80, 170, 250, 35, 90, 200}}};
    const std::vector<uint8_t> stream = crafted_field_stream(dc);
    DecodeOptions opt;
    opt.use_parser = false;
    LogCapture log;
    const DecodeResult ours = api_decode(stream, opt);
    ASSERT_EQ(ours.pics.size(), 2u);
    const Picture& f0 = ours.pics[0];
    // Frame 0: line y belongs to field y & 1, at field line y / 2.
    for (int y = 0; y < 32; y++)
        for (int mb = 0; mb < 2; mb++)
            for (int half = 0; half < 2; half++) {
                const int fl = y >> 1;  // field line 0..15
                const int n = (fl >> 3) * 2 + half;
                ASSERT_EQ(f0.y[size_t(y) * 32 + mb * 16 + half * 8], dc[y & 1][mb][n])
                    << "line " << y << " mb " << mb;
            }
    // Frame 1: everything is frame 0's bottom field.
    const Picture& f1 = ours.pics[1];
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++)
            ASSERT_EQ(f1.y[size_t(y) * 32 + x], f0.y[size_t((y | 1)) * 32 + x]) << y << "," << x;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            ASSERT_EQ(f1.u[size_t(y) * 16 + x], f0.u[size_t((y | 1)) * 16 + x]) << y << "," << x;

    if (!have_tool("mpeg2dec"))
        GTEST_SKIP() << "mpeg2dec missing";
    TempDir dir;
    const std::string file = dir / "fields.m2v";
    write_file(file, stream);
    const std::vector<Picture> ref = reference_decode(file, dir / "ref");
    ASSERT_EQ(ref.size(), 2u);
    for (size_t i = 0; i < 2; i++)
        EXPECT_TRUE(ref[i] == ours.pics[i]) << "picture " << i;
}

// An interlaced 32x48 I frame of flat blocks (a different level in every 8-line band and
// column), then a P frame. Its macroblock (0,1) predicts with two field vectors of 7 lines
// down, which leave the vertical predictor at 28 half-lines, outside the range of f_code 1
// ([-16, 15]); macroblock (1,1) then codes a frame vector with zero differentials. The sum
// wraps to -4: two lines up. All other macroblocks copy with zero vectors.
std::vector<uint8_t> crafted_wrap_stream() {
    Bits b;
    b.start_code(0x1B3);
    b.put(12, 32);
    b.put(12, 48);
    b.put(4, 1);
    b.put(4, 3);
    b.put(18, 1000);
    b.put(1, 1);
    b.put(10, 20);
    b.put(3, 0);
    b.start_code(0x1B5);
    b.put(4, 1);
    b.put(8, 0x48);  // main profile, main level
    b.put(1, 0);     // interlaced sequence
    b.put(2, 1);
    b.put(4, 0);
    b.put(12, 0);
    b.put(1, 1);
    b.put(8, 0);
    b.put(1, 0);
    b.put(7, 0);
    const auto put_mv_code = [&b](int code) {
        b.put(tq_mpeg12_mbMotionVectorTable[code][1], tq_mpeg12_mbMotionVectorTable[code][0]);
        if (code)
            b.put(1, 0);  // positive; f_code 1 has no residual
    };
    for (int frame = 0; frame < 2; frame++) {
        const bool intra = frame == 0;
        b.start_code(0x100);
        b.put(10, uint32_t(frame));
        b.put(3, intra ? 1 : 2);
        b.put(16, 0xFFFF);
        if (!intra)
            b.put(4, 7);
        b.put(1, 0);
        b.start_code(0x1B5);
        b.put(4, 8);
        b.put(16, intra ? 0xFFFF : 0x11FF);
        b.put(2, 0);
        b.put(2, 3);  // frame picture
        b.put(1, 1);  // top field first
        b.put(1, 0);  // frame_pred_frame_dct
        b.put(5, 0);
        b.put(1, 0);
        b.put(1, 0);  // progressive_frame
        b.put(1, 0);
        for (int row = 0; row < 3; row++) {
            b.start_code(uint32_t(0x101 + row));
            b.put(5, 4);
            b.put(1, 0);
            int pred[3] = {128, 128, 128};
            for (int mb = 0; mb < 2; mb++) {
                b.put(1, 1);  // increment 1
                if (intra) {
                    b.put(1, 1);
                    b.put(1, 0);  // frame DCT
                    for (int n = 0; n < 6; n++) {
                        const int comp = n < 4 ? 0 : n - 3;
                        const int band = row * 2 + (n < 4 ? n >> 1 : 0);
                        const int dc = comp ? 60 + 40 * comp + 20 * mb : 20 + 35 * band + 15 * mb;
                        put_dc(b, comp == 0, dc - pred[comp]);
                        pred[comp] = dc;
                        b.put(2, 2);
                    }
                } else if (row == 1 && mb == 0) {
                    b.put(3, 1);  // forward, not coded
                    b.put(2, 1);  // field motion
                    for (int j = 0; j < 2; j++) {
                        b.put(1, uint32_t(j));  // same-parity field
                        put_mv_code(0);
                        put_mv_code(14);
                    }
                } else {
                    b.put(3, 1);
                    b.put(2, 2);  // frame motion
                    put_mv_code(0);
                    put_mv_code(0);
                }
            }
        }
    }
    b.start_code(0x1B7);
    for (int i = 0; i < 8; i++)
        b.bytes.push_back(0);
    return b.bytes;
}

TEST(Mpeg12Vectors, APredictorOutsideTheRangeWrapsEvenForAZeroDifferential) {
    const std::vector<uint8_t> stream = crafted_wrap_stream();
    DecodeOptions opt;
    opt.use_parser = false;
    LogCapture log;
    const DecodeResult ours = api_decode(stream, opt);
    ASSERT_EQ(ours.pics.size(), 2u);
    EXPECT_FALSE(log.saw("concealing"));
    const Picture& i = ours.pics[0];
    const Picture& p = ours.pics[1];
    for (int y = 16; y < 32; y++)
        for (int x = 16; x < 32; x++)
            ASSERT_EQ(p.y[size_t(y) * 32 + x], i.y[size_t(y - 2) * 32 + x]) << y << "," << x;
    if (!have_tool("mpeg2dec"))
        GTEST_SKIP() << "mpeg2dec missing";
    TempDir dir;
    const std::string file = dir / "wrap.m2v";
    write_file(file, stream);
    const std::vector<Picture> ref = reference_decode(file, dir / "ref");
    ASSERT_EQ(ref.size(), 2u);
    // mpeg2dec pads an interlaced sequence's pictures to a multiple of 32 lines.
    for (size_t n = 0; n < 2; n++)
        EXPECT_TRUE(crop420(ref[n], 32, 48) == ours.pics[n]) << "picture " << n;
}

// An MPEG-1 intra picture of 2x2 macroblocks whose slices are given as (vertical position,
// first column, luma DC of each macroblock): MPEG-1 slices run on across rows.
struct CraftedSlice {
    int v, first_col;
    std::vector<int> dc;
};
std::vector<uint8_t> crafted_slices_stream(const std::vector<CraftedSlice>& slices, int rows = 2) {
    Bits b;
    b.start_code(0x1B3);
    b.put(12, 32);
    b.put(12, uint32_t(16 * rows));
    b.put(4, 1);
    b.put(4, 3);
    b.put(18, 1000);
    b.put(1, 1);
    b.put(10, 20);
    b.put(3, 0);
    b.start_code(0x100);
    b.put(10, 0);
    b.put(3, 1);
    b.put(16, 0xFFFF);
    b.put(1, 0);
    for (const CraftedSlice& sl : slices) {
        b.start_code(uint32_t(0x101 + sl.v));
        b.put(5, 4);
        b.put(1, 0);
        int pred = 128;
        for (size_t mb = 0; mb < sl.dc.size(); mb++) {
            const int incr = mb == 0 ? sl.first_col + 1 : 1;
            b.put(tq_mpeg12_mbAddrIncrTable[incr - 1][1], tq_mpeg12_mbAddrIncrTable[incr - 1][0]);
            b.put(1, 1);  // intra
            for (int n = 0; n < 6; n++) {
                put_dc(b, n < 4, n < 4 ? sl.dc[mb] - pred : 0);
                if (n < 4)
                    pred = sl.dc[mb];
                b.put(2, 2);
            }
        }
    }
    b.start_code(0x1B7);
    for (int i = 0; i < 8; i++)
        b.bytes.push_back(0);
    return b.bytes;
}

// With two threads the second begins at the slice of row 1. A slice of the first thread that
// runs on into row 1 keeps the macroblocks before that slice's first one, and stops where it
// begins even when, damaged, it would go on: the threads never write one macroblock both.
TEST(Mpeg12Threads, ASliceRunningIntoTheNextThreadsRowsStopsWhereThatThreadBegins) {
    struct Case {
        const char* what;
        std::vector<CraftedSlice> slices;
        int want[4];  // luma of the macroblocks in raster order
    };
    const Case cases[] = {
        {"the first slice ends inside row 1", {{0, 0, {40, 80, 120}}, {1, 1, {160}}},
         {40, 80, 120, 160}},
        {"the first slice overlaps the second", {{0, 0, {40, 80, 120, 200}}, {1, 1, {160}}},
         {40, 80, 120, 160}},
        {"the second slice starts the row", {{0, 0, {40, 80}}, {1, 0, {120, 160}}},
         {40, 80, 120, 160}},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> stream = crafted_slices_stream(c.slices);
        DecodeOptions opt;
        opt.codec = "mpeg1video";
        opt.use_parser = false;
        LogCapture log;
        const DecodeResult one = api_decode(stream, opt);
        ASSERT_EQ(one.pics.size(), 1u) << c.what;
        for (int mb = 0; mb < 4; mb++)
            EXPECT_EQ(one.pics[0].y[size_t(mb / 2) * 16 * 32 + (mb % 2) * 16 + 5], c.want[mb])
                << c.what << ", macroblock " << mb;
        opt.threads = 2;
        const DecodeResult two = api_decode(stream, opt);
        ASSERT_EQ(two.pics.size(), 1u) << c.what;
        EXPECT_TRUE(two.pics[0] == one.pics[0]) << c.what;
        EXPECT_FALSE(log.saw("concealing")) << c.what;
    }
    // Rows are shared out one by one to whichever thread is free, more rows than threads: a
    // slice running on over a row in which no slice starts, two slices in one row, and a
    // missing macroblock that concealment fills the same way whatever the thread count.
    const std::vector<CraftedSlice> tall = {{0, 0, {40, 80, 120}}, {1, 1, {160}},
                                            {2, 0, {200}},         {2, 1, {30}},
                                            {3, 0, {60, 90, 150, 210}}, {5, 1, {100}}};
    const int want[12] = {40, 80, 120, 160, 200, 30, 60, 90, 150, 210, -1, 100};
    const std::vector<uint8_t> stream = crafted_slices_stream(tall, 6);
    DecodeOptions tall_opt;
    tall_opt.codec = "mpeg1video";
    tall_opt.use_parser = false;
    const DecodeResult tall_one = api_decode(stream, tall_opt);
    ASSERT_EQ(tall_one.pics.size(), 1u);
    for (int mb = 0; mb < 12; mb++)
        if (want[mb] >= 0) {
            EXPECT_EQ(tall_one.pics[0].y[size_t(mb / 2) * 16 * 32 + (mb % 2) * 16 + 5], want[mb])
                << "macroblock " << mb;
        }
    for (int threads : {2, 3, 4, 6}) {
        tall_opt.threads = threads;
        // Rows finish in a different order from run to run: repeat to meet more of them.
        for (int run = 0; run < 20; run++) {
            const DecodeResult many = api_decode(stream, tall_opt);
            ASSERT_EQ(many.pics.size(), 1u) << threads;
            ASSERT_TRUE(many.pics[0] == tall_one.pics[0]) << threads << " threads, run " << run;
        }
    }
    // Field pictures with two threads: the second field predicts from the first.
    const int dc[2][2][6] = {{{40, 90, 140, 200, 60, 180}, {230, 10, 120, 70, 150, 30}},
                             {{20, 220, 110, 50, 100, 160}, {80, 170, 250, 35, 90, 200}}};
    DecodeOptions opt;
    opt.use_parser = false;
    const DecodeResult one = api_decode(crafted_field_stream(dc), opt);
    opt.threads = 2;
    const DecodeResult two = api_decode(crafted_field_stream(dc), opt);
    ASSERT_EQ(one.pics.size(), 2u);
    ASSERT_EQ(two.pics.size(), 2u);
    for (size_t i = 0; i < 2; i++)
        EXPECT_TRUE(two.pics[i] == one.pics[i]) << "field picture " << i;
}

TEST(Mpeg12Coefficients, SaturateAfterDequantisation) {
    SimdOff portable;
    // Level 127 (MPEG-1) and 2047 (MPEG-2) at the largest quantiser and matrix: far
    // beyond 2047 before saturation.
    for (bool mpeg2 : {false, true}) {
        Crafted c;
        c.mpeg2 = mpeg2;
        // Without saturation these would be huge. In MPEG-1, code 31 is a scale of 62 and (127 *
        // 62 * 255) >> 4 is 125491; in MPEG-2 the nonlinear scale for 31 is 112 and the result is
        // above 3.6 million. Both have to end at -2048.
        c.qcode = 31;
        c.nonlinear = mpeg2;
        c.matrix = 255;
        c.block0 = [](Bits& b, bool m2) { put_escape(b, m2, 0, m2 ? -2047 : -127); };
        int16_t coefs[64] = {};
        coefs[0] = 1024;
        coefs[tq_zigzag_direct[1]] = -2048;
        if (mpeg2)
            coefs[63] = 1;  // mismatch control: 1024 - 2048 is even
        EXPECT_EQ(decoded_block0(crafted_stream(c), mpeg2 ? "mpeg2video" : "mpeg1video"),
                  expected_block0(coefs))
            << (mpeg2 ? "MPEG-2" : "MPEG-1");
    }
}

TEST(Mpeg12Coefficients, MismatchControlTogglesTheLastCoefficient) {
    SimdOff portable;
    struct Case {
        int level;   // escape level at scan index 1, quantiser code 1 (q = 2)
        int matrix;  // flat intra matrix
        int value;   // (|level| * 2 * matrix) >> 4, signed
        int coef63;  // 1 when DC 1024 + value is even
    };
    // Level -3 with matrix 16 gives -((3 * 2 * 16) >> 4) = -6, and 1024 - 6 = 1018 is even, so the
    // last coefficient becomes 1. Level 3 with matrix 8 gives 3, and 1027 is odd, so it stays 0.
    for (const Case& k : {Case{1, 16, 2, 1}, Case{-3, 16, -6, 1}, Case{3, 8, 3, 0},
                          Case{-5, 8, -5, 0}}) {
        Crafted c;
        c.mpeg2 = true;
        c.qcode = 1;
        c.matrix = k.matrix;
        // block0 is a plain function pointer and takes no lambda with captures, so the level is
        // handed over in a static that is set again for each case.
        static int level;
        level = k.level;
        c.block0 = [](Bits& b, bool) { put_escape(b, true, 0, level); };
        int16_t coefs[64] = {};
        coefs[0] = 1024;
        coefs[tq_zigzag_direct[1]] = int16_t(k.value);
        coefs[63] = int16_t(k.coef63);
        EXPECT_EQ(decoded_block0(crafted_stream(c), "mpeg2video"), expected_block0(coefs))
            << k.level;
    }
}

TEST(Mpeg12Coefficients, RunPastTheLastCoefficientIsAnErrorNotAWrite) {
    for (bool mpeg2 : {false, true}) {
        LogCapture log;
        Crafted c;
        c.mpeg2 = mpeg2;
        // Runs of 40 and 40: the second lands at scan index 81.
        c.block0 = [](Bits& b, bool m2) {
            // The DC holds scan index 0, so the first escape lands at 0 + 40 + 1 = 41 and the
            // second at 41 + 39 + 1 = 81, past the last index 63.
            put_escape(b, m2, 40, 5);
            put_escape(b, m2, 39, 5);
        };
        DecodeOptions opt;
        opt.codec = mpeg2 ? "mpeg2video" : "mpeg1video";
        opt.use_parser = false;
        // The test looks for the log message and the concealed picture and not at r.errors: damage
        // inside a slice must not cost the picture.
        const DecodeResult r = api_decode(crafted_stream(c), opt);
        EXPECT_TRUE(log.saw("ac-tex damaged at 0 0")) << mpeg2;
        // The damaged macroblock is concealed (no reference: interpolated grey).
        ASSERT_EQ(r.pics.size(), 1u);
        EXPECT_EQ(r.pics[0].y[0], 128);
    }
}

// Short codes carry their run in the first table lookup; one that runs past the end of
// the block is damage too, whichever its level.
TEST(Mpeg12Coefficients, TableCodeRunPastTheLastCoefficientIsAnError) {
    for (bool mpeg2 : {false, true}) {
        for (int level : {1, 2}) {
            LogCapture log;
            Crafted c;
            c.mpeg2 = mpeg2;
            static int k;
            k = level;
            // An escape to scan index 62, then run 2 ('0101s') or run 1, level 2
            // ('0001 10s'), which lands past 63.
            c.p_block0 = [](Bits& b, bool m2) {
                // A non-intra block has no separate DC, so counting starts one place earlier than
                // in an intra block and run 62 lands on 62, still legal. The short code then leads
                // to 62 + 2 + 1 = 65 or to 62 + 1 + 1 = 64.
                put_escape(b, m2, 62, 1);
                if (k == 1)
                    b.put(5, 0xA);
                else
                    b.put(7, 0xC);
            };
            DecodeOptions opt;
            opt.codec = mpeg2 ? "mpeg2video" : "mpeg1video";
            opt.use_parser = false;
            api_decode(crafted_stream(c), opt);
            EXPECT_TRUE(log.saw("ac-tex damaged at 0 0")) << mpeg2 << " level " << level;
        }
    }
}

}  // namespace

namespace {

// ---- band callback ------------------------------------------------------------------------
// Bands show the pictures in display order: rows of the previous reference while a
// reference decodes, rows of a B picture as they are made (all in its top 16 lines).
std::vector<Picture>* g_bands = nullptr;
// A band with y = 0 opens a new picture, and the following bands fill the last one, so they have
// to arrive in order and from one thread. y is the place in the output picture, while offset says
// where the rows lie in the source; the two differ for B pictures.
void collect_band(SonvidContext* ctx, const AVFrame* src, int offset[4], int y, int, int h) noexcept {
    if (y == 0) {
        Picture p;
        p.w = ctx->width;
        p.h = ctx->height;
        p.cw = p.w / 2;
        p.ch = p.h / 2;
        // Rows that no band delivers stay zero and then fail the comparison with the plain decode.
        p.y.assign(size_t(p.w) * p.h, 0);
        p.u.assign(size_t(p.cw) * p.ch, 0);
        p.v.assign(size_t(p.cw) * p.ch, 0);
        g_bands->push_back(std::move(p));
    }
    Picture& p = g_bands->back();
    for (int r = 0; r < h; r++)
        std::memcpy(&p.y[size_t(y + r) * p.w], src->data[0] + offset[0] + r * src->linesize[0],
                    size_t(p.w));
    // Chroma has half the rows, so y and h are halved; both have to be even for the rows to line
    // up.
    for (int r = 0; r < h / 2; r++)
        for (int c = 1; c <= 2; c++)
            std::memcpy(&(c == 1 ? p.u : p.v)[size_t(y / 2 + r) * p.cw],
                        src->data[c] + offset[c] + r * src->linesize[c], size_t(p.cw));
}

TEST(Mpeg12Bands, BandsAssembleTheOutputPictures) {
    if (!peers_available())
        GTEST_SKIP() << "mpeg2enc missing";
    TempDir dir;
    const std::string y4m = dir / "in.y4m", m2v = dir / "in.m2v";
    write_y4m(y4m, 352, 288, 8, false);
    ASSERT_EQ(run("mpeg2enc -f 8 -R 2 -o '" + m2v + "' < '" + y4m + "'"), 0);
    const std::vector<uint8_t> data = read_file(m2v);
    const DecodeResult plain = api_decode(data);

    std::vector<Picture> bands;
    g_bands = &bands;
    sonvid_register_all();
    SonvidContext* ctx = sonvid_alloc_context2(CODEC_TYPE_VIDEO);
    // Set before the open and before the first picture, so that no band is missed; g_bands
    // likewise has to point at the vector before decoding starts.
    ctx->slice_ready = collect_band;
    ASSERT_EQ(sonvid_open(ctx, &mpeg2video_decoder), 0);
    AVParserState* parser = av_parser_init(CODEC_ID_MPEG2VIDEO);
    size_t pos = 0;
    for (;;) {
        const int n = int(std::min<size_t>(4096, data.size() - pos));
        uint8_t* out = nullptr;
        int out_size = 0;
        pos += size_t(av_parser_parse(parser, ctx, &out, &out_size, data.data() + pos, n,
                                      NO_TIMESTAMP, NO_TIMESTAMP));
        // The pictures returned by the decode call are ignored, as the test is about what the
        // callback saw. At the end of the data the last packet from the parser is still decoded
        // here before the loop stops.
        if (out_size > 0) {
            AVFrame f;
            int got = 0;
            sonvid_decode_video(ctx, &f, &got, out, out_size);
        }
        if (n == 0)
            break;
    }
    av_parser_close(parser);
    sonvid_free_context(ctx);
    g_bands = nullptr;
    // The last reference only comes out when the decoder is drained: no bands for it.
    ASSERT_EQ(bands.size() + 1, plain.pics.size());
    for (size_t i = 0; i < bands.size(); i++)
        EXPECT_TRUE(bands[i] == plain.pics[i]) << "picture " << i;
}

// ---- damaged streams ----------------------------------------------------------------------
// Every picture that comes out must have the stream's size, and decoding must end.
void decode_damaged(const std::vector<uint8_t>& data, size_t expect_max_pictures, int threads) {
    DecodeOptions opt;
    opt.threads = threads;
    const DecodeResult r = api_decode(data, opt);
    ASSERT_TRUE(r.opened);
    // Two pictures above the count of the undamaged stream are allowed, since altered bytes can
    // happen to form another picture start code. Decode errors are not counted against the stream
    // here.
    EXPECT_LE(r.pics.size(), expect_max_pictures + 2);
    for (const Picture& p : r.pics) {
        // The size is fixed, so callers have to encode their streams at 352x288.
        EXPECT_EQ(p.w, 352);
        EXPECT_EQ(p.h, 288);
    }
}

TEST(Mpeg12Damage, CutAndCorruptedStreamsDecodeWhatTheyCan) {
    if (!peers_available())
        GTEST_SKIP() << "mpeg2enc missing";
    TempDir dir;
    const std::string y4m = dir / "in.y4m", m2v = dir / "in.m2v";
    write_y4m(y4m, 352, 288, 10, true);
    ASSERT_EQ(run("mpeg2enc -f 3 -b 4000 -R 2 -I 1 -o '" + m2v + "' < '" + y4m + "'"), 0);
    const std::vector<uint8_t> clean = read_file(m2v);
    const size_t pictures = api_decode(clean).pics.size();
    ASSERT_EQ(pictures, 10u);

    LogCapture log;  // keep the many damage messages off the test output
    // A fixed seed gives the same damage on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    // Cut at many points: a prefix decodes to at most the pictures it holds.
    for (int k = 1; k <= 24; k++) {
        // Cuts at 1/25 to 24/25 of the stream, mostly in the middle of a picture.
        const size_t cut = clean.size() * size_t(k) / 25;
        decode_damaged({clean.begin(), clean.begin() + std::ptrdiff_t(cut)}, pictures, 1);
    }
    // Corrupt bytes, burst errors and dropped ranges.
    size_t concealed_runs = 0;
    for (int trial = 0; trial < 30; trial++) {
        std::vector<uint8_t> bad = clean;
        const int kind = trial % 3;
        if (kind == 0) {
            // The mask is 1 to 255 and never 0, so each hit does change its byte.
            for (int i = 0; i < 20; i++)
                bad[rng() % bad.size()] ^= uint8_t(1 + rng() % 255);
        } else if (kind == 1) {
            // Stays 200 bytes away from both ends, which leaves the opening headers alone and
            // keeps the 64 byte burst within the vector.
            const size_t at = 200 + rng() % (bad.size() - 400);
            for (size_t i = at; i < at + 64; i++)
                bad[i] = uint8_t(rng());
        } else {
            // The upper limit leaves room for the 1500 bytes that are removed: at most size - 1801
            // + 1500, still inside the stream.
            const size_t at = 200 + rng() % (bad.size() - 2000);
            bad.erase(bad.begin() + std::ptrdiff_t(at), bad.begin() + std::ptrdiff_t(at + 1500));
        }
        // Lines of the trial before must go, or its messages would be counted for this one.
        log.lines.clear();
        // Odd trials use 4 threads. As the kind of damage repeats every three trials, each kind is
        // run with one thread and with four.
        decode_damaged(bad, pictures, trial % 2 ? 4 : 1);
        concealed_runs += log.saw("concealing");
    }
    // Guards the test itself: if the damage rarely reached the slices, the loop above would pass
    // without having tried concealment.
    EXPECT_GT(concealed_runs, 10u);
}

TEST(Mpeg12Damage, BrokenHeadersAreIgnored) {
    LogCapture log;
    Crafted c;
    std::vector<uint8_t> good = crafted_stream(c);
    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
    };
    // Offsets into the sequence header: 4-6 size, 7 aspect and rate, 10 the marker bit (0x20).
    // An odd size is legal and decodes (Mpeg12Geometry).
    for (const Case& k : {Case{"width 0", 4, 0x00}, Case{"aspect 0", 7, 0x03},
                          Case{"rate 15", 7, 0x1F}, Case{"marker 0", 10, uint8_t(good[10] & ~0x20)}}) {
        std::vector<uint8_t> s = good;
        if (k.offset == 4) {
            s[4] = 0;
            s[5] &= 0x0F;
        } else {
            s[k.offset] = k.value;
        }
        DecodeOptions opt;
        opt.codec = "mpeg1video";
        opt.use_parser = false;
        EXPECT_TRUE(api_decode(s, opt).pics.empty()) << k.what;
    }
    DecodeOptions opt;
    opt.codec = "mpeg1video";
    opt.use_parser = false;
    EXPECT_EQ(api_decode(good, opt).pics.size(), 1u);
}

// A stream cut at a later GOP: with an open GOP the B pictures before the I lack their
// earlier reference and are skipped (mpeg2dec shows them predicted from the I alone);
// with closed GOPs they only need the I and are decoded.
TEST(Mpeg12Damage, StreamCutAtALaterGop) {
    if (!peers_available())
        GTEST_SKIP() << "mpeg2enc missing";
    for (bool closed : {false, true}) {
        TempDir dir;
        const std::string y4m = dir / "in.y4m", m2v = dir / "in.m2v", cut = dir / "cut.m2v";
        write_y4m(y4m, 176, 144, 30, false);
        // The second sequence header is where the cut is made, so the options have to give fixed
        // groups of 9 pictures with a header repeated at each one.
        ASSERT_EQ(run(std::string("mpeg2enc -f 3 -b 2000 -R 2 -s -g 9 -G 9 ") + (closed ? "-c " : "") +
                      "-o '" + m2v + "' < '" + y4m + "'"),
                  0);
        const std::vector<uint8_t> data = read_file(m2v);
        size_t at = 0;  // the second sequence header
        // The search begins at byte 4, past the header that opens the stream.
        for (size_t i = 4; i + 4 <= data.size(); i++)
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB3) {
                at = i;
                break;
            }
        ASSERT_GT(at, 0u);
        write_file(cut, {data.begin() + std::ptrdiff_t(at), data.end()});
        std::vector<Picture> ref = reference_decode(cut, dir / "ref");
        const DecodeResult ours = api_decode(read_file(cut));
        // With two B pictures between references, an open group starts with two that need the
        // picture before the cut. They are missing from our output, so they are taken off the
        // front of the reference list before the two are paired.
        const size_t skipped = closed ? 0 : 2;
        ASSERT_EQ(ours.pics.size() + skipped, ref.size()) << closed;
        ref.erase(ref.begin(), ref.begin() + std::ptrdiff_t(skipped));
        EXPECT_GE(compare(ours.pics, ref).worst, 45.0) << closed;

        // A seek: part of the first GOP, a flush, then the cut stream in the same
        // context gives what a fresh decoder gives, and the flush returns every buffer.
        SonvidContext* ctx = sonvid_alloc_context2(CODEC_TYPE_VIDEO);
        ASSERT_EQ(sonvid_open(ctx, &mpeg2video_decoder), 0);
        std::vector<Picture> after;
        auto feed = [&](const uint8_t* p, size_t n, std::vector<Picture>* keep) {
            // One buffer per picture: cut before every picture start code.
            size_t start = 0;
            // Starts at 1, so that a start code at the very front does not give an empty buffer,
            // and i == n sends what is left. The first buffer of a stream thus holds just its
            // headers, and each later one a picture with whatever headers follow it.
            for (size_t i = 1; i <= n; i++) {
                const bool cut_here = i == n || (i + 4 <= n && p[i] == 0 && p[i + 1] == 0 &&
                                                  p[i + 2] == 1 && p[i + 3] == 0);
                if (!cut_here)
                    continue;
                AVFrame f;
                int got = 0;
                sonvid_decode_video(ctx, &f, &got, p + start, int(i - start));
                if (got && keep)
                    keep->push_back(grab(f, ctx));
                start = i;
            }
        };
        // Stops halfway to the second header, so the decoder still holds references and perhaps
        // part of a picture when the flush comes. The pictures are dropped, as no vector is given.
        feed(data.data(), at / 2, nullptr);
        sonvid_flush_buffers(ctx);
        // Has to be checked here, before the tail is fed and the decoder takes new buffers.
        EXPECT_EQ(ctx->internal_buffer_count, 0) << closed;
        const std::vector<uint8_t> tail = read_file(cut);
        feed(tail.data(), tail.size(), &after);
        // Drains as api_decode does, so that the two lists are of the same length.
        for (int i = 0; i < 2; i++) {
            AVFrame f;
            int got = 0;
            sonvid_decode_video(ctx, &f, &got, nullptr, 0);
            if (got)
                after.push_back(grab(f, ctx));
        }
        sonvid_free_context(ctx);
        ASSERT_EQ(after.size(), ours.pics.size()) << closed;
        for (size_t i = 0; i < after.size(); i++)
            EXPECT_TRUE(after[i] == ours.pics[i]) << closed << " picture " << i;
    }
}

// ---- the program: elementary and program streams ------------------------------------------
const char* tavrin_binary() {
    // The path comes from the environment, and a file that is absent or not executable counts as
    // not given; the test that needs it is then skipped.
    const char* bin = std::getenv("TAVRIN_BINARY");
    return bin && access(bin, X_OK) == 0 ? bin : nullptr;
}

std::vector<Picture> read_raw420(const std::string& file, int w, int h) {
    const std::vector<uint8_t> d = read_file(file);
    const size_t frame = size_t(w) * h * 3 / 2;
    std::vector<Picture> pics;
    // A last piece shorter than a frame is ignored, so a cut file shows as a lower count. At
    // 352x288 a frame is 152064 bytes, with U from 101376 and V from 126720.
    for (size_t off = 0; off + frame <= d.size(); off += frame) {
        Picture p;
        p.w = w;
        p.h = h;
        p.cw = w / 2;
        p.ch = h / 2;
        const uint8_t* b = d.data() + off;
        p.y.assign(b, b + size_t(w) * h);
        p.u.assign(b + size_t(w) * h, b + size_t(w) * h * 5 / 4);
        p.v.assign(b + size_t(w) * h * 5 / 4, b + frame);
        pics.push_back(std::move(p));
    }
    return pics;
}

std::vector<Picture> read_y4m_pictures(const std::string& file, int w, int h) {
    const std::vector<uint8_t> d = read_file(file);
    std::vector<Picture> pics;
    const size_t frame = size_t(w) * h * 3 / 2;
    size_t pos = 0;
    // Leaves pos just past the newline, or past the end of the data when there is none; the loop
    // condition then stops the reading.
    auto next_line = [&]() {
        while (pos < d.size() && d[pos] != '\n')
            pos++;
        pos++;
    };
    next_line();  // stream header
    // Six bytes are the least a frame line takes, the word and its newline. next_line then skips
    // to the line's end, so parameters after the word do no harm.
    while (pos + 6 <= d.size() && std::memcmp(d.data() + pos, "FRAME", 5) == 0) {
        next_line();
        if (pos + frame > d.size())
            break;
        std::vector<uint8_t> one(d.begin() + std::ptrdiff_t(pos),
                                 d.begin() + std::ptrdiff_t(pos + frame));
        pos += frame;
        Picture p;
        p.w = w;
        p.h = h;
        p.cw = w / 2;
        p.ch = h / 2;
        p.y.assign(one.begin(), one.begin() + std::ptrdiff_t(w * h));
        p.u.assign(one.begin() + std::ptrdiff_t(w * h), one.begin() + std::ptrdiff_t(w * h * 5 / 4));
        p.v.assign(one.begin() + std::ptrdiff_t(w * h * 5 / 4), one.end());
        pics.push_back(std::move(p));
    }
    return pics;
}

TEST(Mpeg12Program, ElementaryAndProgramStreamsMatchTheReference) {
    if (!peers_available() || !tavrin_binary())
        GTEST_SKIP() << "peers or the tavrin binary missing";
    TempDir dir;
    const std::string y4m = dir / "in.y4m", m2v = dir / "in.m2v", mpg = dir / "in.mpg";
    const int w = 352, h = 288;
    write_y4m(y4m, w, h, 12, false);
    ASSERT_EQ(run("mpeg2enc -f 8 -R 2 -o '" + m2v + "' < '" + y4m + "'"), 0);
    ASSERT_EQ(run("mplex -f 8 -o '" + mpg + "' '" + m2v + "'"), 0);
    std::vector<Picture> ref = reference_decode(m2v, dir / "ref");
    ASSERT_EQ(ref.size(), 12u);
    const std::string bin = tavrin_binary();

    struct Out {
        const char* input;
        const char* format;
        const char* file;
    };
    // The program stream wraps the same m2v, so one reference list decoded from the elementary
    // stream serves the three runs. Separate output names keep a run from reading the file of an
    // earlier one.
    for (const Out& o : {Out{"in.m2v", "rawvideo", "out.yuv"}, Out{"in.m2v", "yuv4mpegpipe", "out.y4m"},
                         Out{"in.mpg", "rawvideo", "ps.yuv"}}) {
        const std::string out = dir / o.file;
        const std::string cmd = "'" + bin + "' -y -i '" + (dir.path / o.input).string() + "' -f " +
                                o.format + " '" + out + "'";
        const int rc = run(cmd);
        ASSERT_EQ(rc, 0) << cmd;
        // The reader follows the output format; both cut the data into the same packed planes, so
        // one comparison fits either.
        const std::vector<Picture> ours = std::string(o.format) == "rawvideo"
                                              ? read_raw420(out, w, h)
                                              : read_y4m_pictures(out, w, h);
        ASSERT_EQ(ours.size(), ref.size()) << o.input << " -> " << o.format;
        const Comparison cmp = compare(ours, ref);
        std::printf("tavrin %s -f %s: mean %.2f dB, worst %.2f dB\n", o.input, o.format, cmp.mean,
                    cmp.worst);
        EXPECT_GE(cmp.worst, 45.0) << o.input << " -> " << o.format;
    }
}

// ---- common-state helpers -----------------------------------------------------------------
// The short cuts of the DSP table, portable and with every instruction set the processor
// has, against the simple IDCT itself.
TEST(Mpeg12Idct, DcOnlyShortCutEqualsTheSimpleIdct) {
    for (unsigned mask : {0u, CPU_FLAG_ALL}) {
        tq_set_cpu_mask(mask);
        DspTable dsp;
        dsputil_init(&dsp, nullptr);
        tq_set_cpu_mask(CPU_FLAG_ALL);
        std::mt19937 rng(3);
        for (int c = -2048; c <= 2047; c++) {
            alignas(16) int16_t block[64] = {};
            uint8_t want[64], got[64], base[64];
            for (uint8_t& b : base)
                b = uint8_t(rng());
            block[0] = int16_t(c);
            tq_simple_idct_put(want, 8, block);
            tq_idct_dc_put(got, 8, c);
            ASSERT_EQ(0, std::memcmp(want, got, 64)) << "put " << c;
            std::memcpy(want, base, 64);
            std::memcpy(got, base, 64);
            std::memset(block, 0, sizeof(block));
            block[0] = int16_t(c);
            tq_simple_idct_add(want, 8, block);
            dsp.idct_dc_add(got, 8, c);
            ASSERT_EQ(0, std::memcmp(want, got, 64)) << "add " << c << " mask " << mask;
        }
    }
}

TEST(Mpeg12Idct, DcWithMismatchBitShortCutEqualsTheSimpleIdct) {
    std::mt19937 rng(5);
    for (unsigned mask : {0u, unsigned(CPU_FLAG_SSE2), CPU_FLAG_ALL}) {
        tq_set_cpu_mask(mask);
        DspTable dsp;
        dsputil_init(&dsp, nullptr);
        tq_set_cpu_mask(CPU_FLAG_ALL);
        for (int c63 : {1, -1})
            for (int c = -2048; c <= 2047; c++) {
                uint8_t want[64], got[64], base[64];
                for (uint8_t& b : base)
                    b = uint8_t(rng());
                for (bool add : {false, true}) {
                    alignas(16) int16_t block[64] = {};
                    block[0] = int16_t(c);
                    block[63] = int16_t(c63);
                    std::memcpy(want, base, 64);
                    std::memcpy(got, base, 64);
                    if (add) {
                        tq_simple_idct_add(want, 8, block);
                        dsp.idct_dc63_add(got, 8, c, c63);
                    } else {
                        tq_simple_idct_put(want, 8, block);
                        dsp.idct_dc63_put(got, 8, c, c63);
                    }
                    ASSERT_EQ(0, std::memcmp(want, got, 64))
                        << c << " " << c63 << " " << add << " mask " << mask;
                }
            }
    }
}

TEST(Mpeg12Idct, PortableAndSimdDecodesAreIdentical) {
    if (!peers_available())
        GTEST_SKIP() << "mpeg2enc missing";
    TempDir dir;
    const std::string y4m = dir / "in.y4m", m2v = dir / "in.m2v";
    write_y4m(y4m, 352, 288, 8, true);
    ASSERT_EQ(run("mpeg2enc -f 3 -b 5000 -R 2 -I 1 -o '" + m2v + "' < '" + y4m + "'"), 0);
    const std::vector<uint8_t> data = read_file(m2v);
    const DecodeResult simd = api_decode(data);
    DecodeResult portable;
    {
        // The inner scope ends the guard right after the decode, so SIMD is back on for the tests
        // that follow.
        SimdOff off;
        portable = api_decode(data);
    }
    ASSERT_EQ(simd.pics.size(), portable.pics.size());
    for (size_t i = 0; i < simd.pics.size(); i++)
        EXPECT_TRUE(simd.pics[i] == portable.pics[i]) << "picture " << i;
}

// Decoded pictures pinned to the checksums the decoder gave before its fast paths were
// tuned: any change to coefficient decoding, the transforms or motion compensation that
// moves a single sample shows here, with SIMD and without. The stream's own checksum
// guards the premise: another mpeg2enc build may encode the same scene differently.
uint64_t fnv1a(uint64_t h, const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes)
        h = (h ^ b) * 0x100000001B3ull;
    return h;
}

struct PinnedStream {
    const char* name;
    int w, h, frames;
    bool interlaced;
    const char* args;
    uint64_t stream_sum, pictures_sum;
};

// To add a row, put in any two sums and run the test: the first failure prints the stream's sum,
// and once that is right the next prints the sum of the pictures. Both hold only for the scene
// that write_y4m draws.
const PinnedStream kPinned[] = {
    {"mpeg1_b", 352, 288, 9, false, "-f 1 -R 2", 0xa374499e3aeaf687, 0xf1f5a0cfb8145fd9},
    {"mpeg2_progressive_hq", 352, 288, 7, false, "-f 3 -b 9000 -q 2 -R 2", 0x739c125430cec45a, 0x4a2ccfddf108af66},
    {"mpeg2_interlaced_frames", 352, 288, 7, true, "-f 8 -R 2 -I 1", 0x99293abe5b07fd6e, 0xec00280639ab17a3},
    {"mpeg2_dualprime_dc10", 352, 288, 6, true, "-f 3 -b 3000 -R 0 -I 1 -D 10 --dualprime-mpeg2",
     0xca361778fbe1e955, 0x24e13ca2af707b18},
};

TEST(Mpeg12Pinned, PicturesKeepTheirChecksums) {
    if (!peers_available())
        GTEST_SKIP() << "mpeg2enc missing";
    TempDir dir;
    for (const PinnedStream& c : kPinned) {
        SCOPED_TRACE(c.name);
        const std::string y4m = dir / "in.y4m", m2v = dir / "in.m2v";
        write_y4m(y4m, c.w, c.h, c.frames, c.interlaced);
        ASSERT_EQ(run("mpeg2enc " + std::string(c.args) + " -o '" + m2v + "' < '" + y4m + "'"), 0);
        const std::vector<uint8_t> data = read_file(m2v);
        const uint64_t stream_sum = fnv1a(0xCBF29CE484222325ull, data);
        if (stream_sum != c.stream_sum) {
            ADD_FAILURE() << std::hex << "stream 0x" << stream_sum << " (this mpeg2enc encodes "
                          << "differently; the pinned pictures do not apply)";
            continue;
        }
        for (bool simd : {true, false}) {
            tq_set_cpu_mask(simd ? CPU_FLAG_ALL : 0);
            const DecodeResult r = api_decode(data);
            tq_set_cpu_mask(CPU_FLAG_ALL);
            EXPECT_EQ(r.errors, 0);
            EXPECT_EQ(int(r.pics.size()), c.frames);
            uint64_t h = 0xCBF29CE484222325ull;
            for (const Picture& p : r.pics)
                h = fnv1a(fnv1a(fnv1a(h, p.y), p.u), p.v);
            EXPECT_EQ(h, c.pictures_sum) << std::hex << "pictures 0x" << h
                                         << (simd ? " with SIMD" : " portable");
        }
    }
}

// CODEC_FLAG2_FAST drops the non-intra matrix and mismatch control: with the default
// matrix only the mismatch bit differs, so the pictures stay within a hair of the exact ones.
TEST(Mpeg12Fast, FastFlagStaysCloseToTheExactDecode) {
    if (!peers_available())
        GTEST_SKIP() << "mpeg2enc missing";
    TempDir dir;
    const std::string y4m = dir / "in.y4m", m2v = dir / "in.m2v";
    write_y4m(y4m, 352, 288, 7, false);
    ASSERT_EQ(run("mpeg2enc -f 3 -b 6000 -R 2 -o '" + m2v + "' < '" + y4m + "'"), 0);
    const std::vector<uint8_t> data = read_file(m2v);
    const DecodeResult exact = api_decode(data);
    DecodeOptions opt;
    opt.flags2 = CODEC_FLAG2_FAST;
    const DecodeResult fast = api_decode(data, opt);
    EXPECT_EQ(fast.errors, 0);
    ASSERT_EQ(fast.pics.size(), exact.pics.size());
    const Comparison cmp = compare(fast.pics, exact.pics);
    // Looser than the 45 dB used against mpeg2dec, since small differences in reference pictures
    // are carried on into the pictures predicted from them.
    EXPECT_GE(cmp.worst, 40.0);
}

TEST(Mpeg12StartCodes, FoundAcrossBufferBoundaries) {
    const uint8_t stream[] = {0x12, 0x00, 0x00, 0x01, 0xB3, 0x55, 0x00, 0x00, 0x00,
                              0x01, 0x00, 0x77, 0x00, 0x00, 0x01, 0x01, 0x00};
    // Every split point finds the same codes at the same offsets.
    for (size_t split = 0; split <= sizeof(stream); split++) {
        std::vector<std::pair<uint32_t, size_t>> found;
        // The state carries the last bytes seen from one call to the next, which is how a code cut
        // in two is found. All ones cannot be mistaken for the zeros of a prefix.
        uint32_t st = ~0u;
        for (int part = 0; part < 2; part++) {
            const uint8_t* begin = stream + (part ? split : 0);
            const uint8_t* end = part ? stream + sizeof(stream) : stream + split;
            const uint8_t* p = begin;
            while (p < end) {
                p = tq_find_start_code(p, end, &st);
                if ((st & 0xFFFFFF00u) == 0x100u) {
                    // The returned pointer is just past the code's last byte: B3 is at index 4, so
                    // 5 is recorded.
                    found.emplace_back(st, size_t(p - stream));
                    // Resetting the state makes the next code build up from fresh bytes, with none
                    // of this one's counted again.
                    st = ~0u;
                }
            }
        }
        const std::vector<std::pair<uint32_t, size_t>> want = {
            {0x1B3, 5}, {0x100, 11}, {0x101, 16}};
        EXPECT_EQ(found, want) << "split at " << split;
    }
}

TEST(Mpeg12EdgeEmulation, OutsideSamplesRepeatTheNearestEdge) {
    // A 6x5 plane with distinct samples; blocks inside, overlapping and entirely outside.
    const int W = 6, H = 5, S = 24;
    std::vector<uint8_t> plane(size_t(S) * 40, 0);
    uint8_t* origin = plane.data() + S * 12 + 9;  // room around the plane for wild pointers
    // Row in the tens and column in the units, so a wrong value in a failure message names the
    // sample it came from: 43 is row 4, column 3.
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            origin[y * S + x] = uint8_t(10 * y + x);
    struct Case {
        int x, y;
    };
    for (const Case& c : {Case{1, 1}, Case{-2, -1}, Case{4, 3}, Case{-9, 2}, Case{2, -8},
                          Case{10, 9}, Case{-12, -12}}) {
        // The destination uses the same stride as the plane, four rows of 24, of which the first
        // four samples are checked.
        uint8_t buf[S * 4] = {};
        const int bw = 4, bh = 4;
        tq_emulated_edge_mc(buf, origin + c.y * S + c.x, S, bw, bh, c.x, c.y, W, H);
        for (int y = 0; y < bh; y++)
            for (int x = 0; x < bw; x++) {
                const int sx = std::clamp(c.x + x, 0, W - 1), sy = std::clamp(c.y + y, 0, H - 1);
                // An entirely outside block is first moved to overlap the plane by one.
                int ex = sx, ey = sy;
                if (c.x >= W)
                    ex = W - 1;
                if (c.y >= H)
                    ey = H - 1;
                // Moved so that its last column lies on column 0, the block reads 1 - 4 + x, which
                // is -3 to 0 and clamps to the left edge in all four columns.
                if (c.x <= -bw)
                    ex = std::clamp(1 - bw + x, 0, W - 1);
                if (c.y <= -bh)
                    ey = std::clamp(1 - bh + y, 0, H - 1);
                EXPECT_EQ(buf[y * S + x], 10 * ey + ex) << c.x << "," << c.y << " at " << x << "," << y;
            }
    }
}

// Slice reports mark a run of macroblocks in raster order, which crosses rows of a table
// with a stride wider than the picture; checked against a per-macroblock model.
TEST(Mpeg12Concealment, SliceReportsMarkExactlyTheirMacroblocks) {
    auto s = std::make_unique<MpegVideoState>();
    const int cols = 5, rows = 4, stride = cols + 1;
    s->mb_cols = cols;
    s->mb_rows = rows;
    s->mb_row_stride = stride;
    s->picture_structure = PICT_FRAME;
    // The stride leaves one spare entry per row, and there is one more at the end. The whole table
    // is compared, so a mark written outside the picture is caught.
    std::vector<uint8_t> table(size_t(stride) * rows + 1, 0);
    s->error_status_table = table.data();
    struct Case {
        int sx, sy, ex, ey, status;
    };
    const Case cases[] = {
        {0, 0, 4, 3, ER_ALL_ENDS},              // the whole picture intact
        {3, 0, 1, 2, ER_AC_END | ER_DC_END},    // across two row ends
        {2, 1, 2, 1, ER_ALL_ERRORS},            // one macroblock damaged
        {4, 1, 0, 2, ER_MV_ERROR},              // last of a row to first of the next
        {1, 2, 3, 9, ER_ALL_ENDS},              // end past the picture: clamped
        {2, 3, 0, 3, ER_AC_ERROR | ER_DC_END},  // end before start with an error
        {2, 3, 0, 3, ER_ALL_ENDS},              // end before start, no error: ignored
        {0, 4, 3, 4, ER_ALL_ERRORS},            // start below the picture: ignored
    };
    std::mt19937 rng(3);
    for (const Case& c : cases) {
        // Random contents show bits wrongly cleared as well as bits wrongly set, which a zeroed
        // table would hide.
        for (uint8_t& e : table)
            e = uint8_t(rng());
        std::vector<uint8_t> want = table;
        const int start = c.sy * cols + c.sx, total = cols * rows;
        int end = c.ey * cols + c.ex;
        const bool errors = c.status & ER_ALL_ERRORS;
        // A report that ends before it starts still marks its first macroblock when it carries an
        // error: from (2, 3) to (0, 3), entry 17 alone.
        if (end < start && errors)
            end = start;
        if (end >= start && start < total) {
            for (int i = start; i <= std::min(end, total - 1); i++) {
                // Turns a raster number into a table place with the wider stride: macroblock 11 is
                // row 2, column 1 and lies at 2 * 6 + 1 = 13.
                uint8_t& e = want[size_t(i / cols * stride + i % cols)];
                // Error bits are added to what is there, and end bits in the same status are left
                // out. A report without errors clears the old error bits and sets its end bits.
                e = errors ? uint8_t(e | (c.status & ER_ALL_ERRORS))
                           : uint8_t((e & ~ER_ALL_ERRORS) | (c.status & ER_ALL_ENDS));
            }
        }
        tq_er_add_slice(s.get(), c.sx, c.sy, c.ex, c.ey, c.status);
        EXPECT_EQ(table, want) << c.sx << "," << c.sy << " to " << c.ex << "," << c.ey;
    }
}

}  // namespace
