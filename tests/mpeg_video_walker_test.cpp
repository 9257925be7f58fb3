// The tests' own MPEG video header walker and buffer verifier, proven on mpeg2enc's
// streams before they judge the program's encoder: the headers read back as mpeg2enc
// was asked to write them, and its constant-rate streams pass the buffer check while
// a stream squeezed into too small a buffer fails it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/mpeg_video_walker.h"

namespace {
namespace fs = std::filesystem;

bool have_tool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/mpeg_video_walker_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const char* name) const { return (path / name).string(); }
};

// Moving texture with detail, so that pictures differ in size.
void write_y4m(const std::string& file, int w, int h, int frames, const char* rate) {
    std::ofstream f(file, std::ios::binary);
    f << "YUV4MPEG2 W" << w << " H" << h << " F" << rate << " Ip A1:1 C420jpeg\n";
    std::vector<uint8_t> y(size_t(w) * h), c(size_t(w / 2) * (h / 2), 128);
    uint32_t lcg = 7;
    for (int n = 0; n < frames; n++) {
        f << "FRAME\n";
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++) {
                double v = 128 + 60 * std::sin((i + 5.0 * n) / 6.0) * std::cos((j - 3.0 * n) / 5.0);
                lcg = lcg * 1664525u + 1013904223u;
                v += int(lcg >> 28) - 8;
                y[size_t(j) * w + i] = uint8_t(std::clamp(int(v), 0, 255));
            }
        f.write(reinterpret_cast<const char*>(y.data()), std::streamsize(y.size()));
        f.write(reinterpret_cast<const char*>(c.data()), std::streamsize(c.size()));
        f.write(reinterpret_cast<const char*>(c.data()), std::streamsize(c.size()));
    }
}

TEST(MpegVideoWalker, ReadsMpeg2encVcdAndDvdHeaders) {
    if (!have_tool("mpeg2enc"))
        GTEST_SKIP() << "mpeg2enc missing";
    TempDir tmp;
    struct Case {
        const char* what;
        int w, h;
        const char* rate;
        const char* args;
        bool mpeg2;
        int frame_rate_code;
        int bit_rate_field;  // units of 400 bit/s
        int vbv_units;       // units of 16384 bits
        int profile_and_level;
        int frames;
    } cases[] = {
        // mpeg2enc rounds the VCD rate up to 1152 kbit/s; its DVD streams carry the
        // largest rate, which is checked only through the buffer size.
        {"VCD", 352, 288, "25:1", "-f 1", false, 3, 2880, 20, 0, 30},
        {"DVD", 720, 576, "25:1", "-f 8 -b 5000", true, 3, 0, 112, 0x48, 14},
        {"NTSC DVD", 720, 480, "30000:1001", "-f 8 -b 4000", true, 4, 0, 112, 0x48, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string y4m = tmp / "in.y4m", m2v = tmp / "out.m2v";
        write_y4m(y4m, c.w, c.h, c.frames, c.rate);
        ASSERT_EQ(run("mpeg2enc " + std::string(c.args) + " -o '" + m2v + "' < '" + y4m + "'"), 0);
        const walker::Stream s = walker::walk(read_file(m2v));
        EXPECT_EQ(s.error, "");
        ASSERT_FALSE(s.sequences.empty());
        const walker::SequenceHeader& q = s.sequences[0];
        EXPECT_EQ(q.width, c.w);
        EXPECT_EQ(q.height, c.h);
        EXPECT_EQ(q.mpeg2, c.mpeg2);
        EXPECT_EQ(q.frame_rate_code, c.frame_rate_code);
        if (c.bit_rate_field) {
            EXPECT_EQ(q.bit_rate, c.bit_rate_field);
        }
        EXPECT_EQ(q.vbv_buffer_size, c.vbv_units);
        if (c.mpeg2) {
            EXPECT_EQ(q.profile_and_level, c.profile_and_level);
            EXPECT_EQ(q.chroma_format, 1);
        }
        ASSERT_EQ(int(s.pictures.size()), c.frames);
        EXPECT_TRUE(s.sequence_end);
        EXPECT_EQ(s.pictures[0].type, 1);
        // Every picture's bytes add up to the stream (less the end code).
        int64_t total = 0;
        for (const walker::PictureHeader& p : s.pictures) {
            EXPECT_GT(p.bytes, 0);
            EXPECT_EQ(p.has_coding_ext, c.mpeg2);
            if (c.mpeg2) {
                EXPECT_EQ(p.slices, (c.h + 15) / 16);  // one slice per row
            }
            total += p.bytes;
        }
        EXPECT_EQ(total + 4, int64_t(fs::file_size(m2v)));
        // GOP time codes count the pictures before each GOP.
        ASSERT_FALSE(s.gops.empty());
        const double fps = walker::frame_rate(q.frame_rate_code);
        const int per_second = int(std::lround(fps));
        size_t first_picture = 0;
        for (const walker::GopHeader& g : s.gops) {
            while (first_picture < s.pictures.size() && s.pictures[first_picture].offset < g.offset)
                first_picture++;
            EXPECT_EQ(g.marker, 1);
            EXPECT_EQ(int(g.seconds * per_second + g.pictures), int(first_picture));
        }
    }
}

// The verifier on constant-rate streams: mpeg2enc's VCD output (1150 kbit/s into a
// 40 KiB buffer) passes; the same pictures judged against a buffer a fifth as large
// or a rate a third as high fail.
TEST(MpegVideoWalker, VerifierPassesMpeg2encConstantRateAndCatchesSqueezes) {
    if (!have_tool("mpeg2enc"))
        GTEST_SKIP() << "mpeg2enc missing";
    TempDir tmp;
    const std::string y4m = tmp / "in.y4m", m2v = tmp / "out.m2v";
    write_y4m(y4m, 352, 288, 60, "25:1");
    ASSERT_EQ(run("mpeg2enc -f 1 -o '" + m2v + "' < '" + y4m + "'"), 0);
    const walker::Stream s = walker::walk(read_file(m2v));
    ASSERT_EQ(s.pictures.size(), 60u);
    const walker::SequenceHeader& q = s.sequences[0];
    const double rate = q.bit_rate * 400.0, buffer = q.vbv_buffer_size * 16384.0;
    const bool vbr = s.pictures[0].vbv_delay == 0xFFFF;
    const walker::VbvResult ok = walker::check_vbv(s, rate, buffer, 25, vbr);
    EXPECT_TRUE(ok.ok) << ok.problem << " (vbv_delay " << s.pictures[0].vbv_delay << ")";
    EXPECT_FALSE(walker::check_vbv(s, rate, buffer / 5, 25, vbr).ok);
    EXPECT_FALSE(walker::check_vbv(s, rate / 3, buffer, 25, vbr).ok);
}

// The constant-rate model on hand-made picture sizes (mpeg2enc marks its streams
// variable-rate, so this path has no peer): pictures of exactly one period's bits
// keep the buffer level (it drains only after the last byte); a picture larger than
// the fullness underflows; a run of tiny pictures in mid-stream overflows.
TEST(MpegVideoWalker, ConstantRateModel) {
    const double rate = 1152000, buffer = 327680, fps = 25;
    auto stream = [&](std::vector<int64_t> sizes, int vbv_delay) {
        walker::Stream s;
        int64_t at = 0;
        for (int64_t bytes : sizes) {
            walker::PictureHeader p;
            p.first_byte = p.offset = at;
            p.bytes = bytes;
            p.vbv_delay = vbv_delay;
            s.pictures.push_back(p);
            at += bytes;
        }
        return s;
    };
    const int64_t period_bytes = int64_t(rate / fps / 8);  // 5760
    const int half_buffer_delay = int(buffer / 2 / rate * 90000);
    std::vector<int64_t> steady(50, period_bytes);
    walker::VbvResult r = walker::check_vbv(stream(steady, half_buffer_delay), rate, buffer, fps, false);
    EXPECT_TRUE(r.ok) << r.problem;
    EXPECT_NEAR(r.max_fullness, buffer / 2, 64);

    std::vector<int64_t> spike = steady;
    spike[10] = int64_t(buffer / 8);  // a whole buffer's worth, more than is ever held
    r = walker::check_vbv(stream(spike, half_buffer_delay), rate, buffer, fps, false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.problem, "underflow at picture 10");

    std::vector<int64_t> tiny = steady;
    for (int i = 20; i < 30; i++)
        tiny[i] = 100;
    r = walker::check_vbv(stream(tiny, half_buffer_delay), rate, buffer, fps, false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.problem.rfind("overflow", 0), 0u) << r.problem;
}

}  // namespace
