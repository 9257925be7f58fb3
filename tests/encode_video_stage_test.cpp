// The video stage's conversions together with the MPEG-2 encoder, judged by mpeg2dec: the
// picture limit, rate changes by duplicating and dropping, the display aspect, scaling,
// cropping and padding, and -sameq on a decoded source. The headers are read by
// mpeg_video_walker.h; picture content is compared with the source where it is known.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/disc_media.h"
#include "tests/mpeg_video_walker.h"

namespace {
using namespace disc_media;

constexpr int W = 720, H = 480, FRAMES = 30;

// The luma planes of mpeg2dec's pictures of an elementary stream (a sequence end code is
// added so that it shows the last ones too).
std::vector<Bytes> decoded_luma(const TempDir& dir, const Bytes& es, int* w, int* h) {
    Bytes ended = es;
    for (uint8_t b : {0, 0, 1, 0xB7})
        ended.push_back(b);
    write_bytes(dir / "luma.m2v", ended);
    std::vector<Bytes> out;
    FILE* p = popen(("mpeg2dec -o pgmpipe '" + dir / "luma.m2v" + "' 2>/dev/null").c_str(), "r");
    if (!p)
        return out;
    for (;;) {
        int pw = 0, ph = 0, maxv = 0;
        if (std::fscanf(p, "P5 %d %d %d", &pw, &ph, &maxv) != 3)
            break;
        std::fgetc(p);
        Bytes img(size_t(pw) * ph);
        if (std::fread(img.data(), 1, img.size(), p) != img.size())
            break;
        *w = pw;
        *h = ph * 2 / 3;
        img.resize(size_t(*w) * *h);
        out.push_back(std::move(img));
    }
    pclose(p);
    return out;
}

// Luma PSNR of a w x h area of a decoded picture at (x, y) against the source picture's area
// at (sx, sy).
double area_psnr(const Bytes& dec, int dw, int x, int y, const Bytes& src, int sx, int sy, int w,
                 int h) {
    double se = 0;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            const double d = double(dec[size_t(y + j) * dw + x + i]) -
                             src[size_t(sy + j) * W + sx + i];
            se += d * d;
        }
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255 * w * h / se);
}

double mean_level(const Bytes& dec, int dw, int x, int y, int w, int h) {
    double sum = 0;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++)
            sum += dec[size_t(y + j) * dw + x + i];
    return sum / (double(w) * h);
}

struct StageCase {
    const char* name;
    const char* args;
    int width, height;
    int rate_code;   // frame_rate_code of the output
    int aspect_code;
    int pictures;    // expected, +-1 where the rate changes
    // Where the cropped source sits in the output: source area (sx, sy) of w x h at (x, y);
    // w = 0 when the picture was scaled and only the size is judged.
    int sx, sy, x, y, w, h;
    // A pad band to be black: at (px, py), pw x ph; pw = 0 for none.
    int px, py, pw, ph;
};

void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

class VideoStageTest : public ::testing::TestWithParam<StageCase> {
protected:
    void SetUp() override {
        if (tavrin().empty())
            GTEST_SKIP() << "TAVRIN_BINARY not set";
        if (!have_tool("mpeg2dec"))
            GTEST_SKIP() << "mpeg2dec missing";
        write_scene(dir / "src.y4m", W, H, FRAMES, "30000:1001", "10:11");
    }
    TempDir dir;
};

TEST_P(VideoStageTest, EncodesWhatWasAsked) {
    const StageCase& c = GetParam();
    const std::string out = dir / "out.m2v";
    ASSERT_EQ(run("'" + tavrin() + "' -y -i '" + dir / "src.y4m" + "' -vcodec mpeg2video -b 6000k " +
                  c.args + " '" + out + "' 2>'" + dir / "run.err" + "'"),
              0)
        << read_text(dir / "run.err");
    const Bytes es = read_bytes(out);
    const walker::Stream vs = walker::walk(es);
    ASSERT_EQ(vs.error, "");
    ASSERT_FALSE(vs.sequences.empty());
    EXPECT_EQ(vs.sequences[0].width, c.width);
    EXPECT_EQ(vs.sequences[0].height, c.height);
    EXPECT_EQ(vs.sequences[0].frame_rate_code, c.rate_code);
    EXPECT_EQ(vs.sequences[0].aspect_code, c.aspect_code);
    // At a new rate the count is the source's length in output pictures, less up to two at
    // the end: duplicates follow a picture's start time, and no later picture makes up the
    // last one's time.
    if (c.rate_code == 4) {
        EXPECT_EQ(int(vs.pictures.size()), c.pictures);
    } else {
        EXPECT_LE(int(vs.pictures.size()), c.pictures + 1);
        EXPECT_GE(int(vs.pictures.size()), c.pictures - 2);
    }

    int dw = 0, dh = 0;
    const std::vector<Bytes> dec = decoded_luma(dir, es, &dw, &dh);
    ASSERT_EQ(dec.size(), vs.pictures.size());
    ASSERT_EQ(dw, c.width);
    ASSERT_EQ(dh, c.height);
    if (c.w && c.rate_code == 4) {
        Bytes src;
        for (size_t n = 0; n < dec.size(); n++) {
            scene_picture(W, H, int(n), src);
            EXPECT_GT(area_psnr(dec[n], dw, c.x, c.y, src, c.sx, c.sy, c.w, c.h), 30.0)
                << "picture " << n;
        }
    }
    if (c.pw) {
        for (size_t n = 0; n < dec.size(); n++)
            EXPECT_NEAR(mean_level(dec[n], dw, c.px, c.py, c.pw, c.ph), 16, 2) << "picture " << n;
    }
}

// The source: 30 pictures of 720x480 at 29.97 Hz with 10:11 pixels (4:3).
INSTANTIATE_TEST_SUITE_P(
    Stage, VideoStageTest,
    ::testing::Values(
        StageCase{"plain", "", 720, 480, 4, 2, 30, 0, 0, 0, 0, 720, 480, 0, 0, 0, 0},
        StageCase{"vframes", "-vframes 10", 720, 480, 4, 2, 10, 0, 0, 0, 0, 720, 480, 0, 0, 0, 0},
        // 29.97 Hz to 25 Hz drops, to 50 Hz and 59.94 Hz duplicates, to 23.976 Hz drops.
        StageCase{"rate_25_drops", "-r 25", 720, 480, 3, 2, 25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        StageCase{"rate_50_dups", "-r 50", 720, 480, 6, 2, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        StageCase{"rate_5994_dups", "-r 60000/1001", 720, 480, 7, 2, 60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        StageCase{"rate_film_drops", "-r 24000/1001", 720, 480, 1, 2, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        StageCase{"aspect_16_9", "-aspect 16:9", 720, 480, 4, 3, 30, 0, 0, 0, 0, 720, 480, 0, 0, 0, 0},
        StageCase{"aspect_221", "-aspect 2.21", 720, 480, 4, 4, 30, 0, 0, 0, 0, 720, 480, 0, 0, 0, 0},
        StageCase{"aspect_square", "-aspect 1.5", 720, 480, 4, 1, 30, 0, 0, 0, 0, 720, 480, 0, 0, 0, 0},
        StageCase{"scale", "-s 352x240", 352, 240, 4, 2, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        // Cropping keeps the source's pixels where they were, less the bands.
        StageCase{"crop", "-croptop 32 -cropbottom 16 -cropleft 16 -cropright 32", 672, 432, 4, 2, 30,
                  16, 32, 0, 0, 672, 432, 0, 0, 0, 0},
        // Padding puts black bands around the picture, cropped or not.
        StageCase{"pad", "-padtop 16 -padbottom 32 -padleft 16 -padright 16", 752, 528, 4, 2, 30, 0, 0,
                  16, 16, 720, 480, 0, 496, 752, 32},
        StageCase{"crop_pad", "-croptop 48 -cropbottom 48 -padtop 48 -padbottom 48", 720, 480, 4, 2,
                  30, 0, 48, 0, 48, 720, 384, 0, 0, 720, 48},
        StageCase{"crop_scale_pad",
                  "-croptop 16 -cropbottom 16 -s 704x416 -padtop 32 -padbottom 32 -padleft 8 "
                  "-padright 8",
                  720, 480, 4, 2, 30, 0, 0, 0, 0, 0, 0, 8, 448, 704, 32}),
    [](const ::testing::TestParamInfo<StageCase>& i) { return std::string(i.param.name); });

// -sameq re-encodes a decoded MPEG-2 source at least as finely as it was coded: every picture
// comes out, close to the source's own decode.
TEST(SameQuality, FollowsTheSource) {
    if (tavrin().empty())
        GTEST_SKIP() << "TAVRIN_BINARY not set";
    for (const char* t : {"mpeg2enc", "mpeg2dec"})
        if (!have_tool(t))
            GTEST_SKIP() << t << " missing";
    TempDir dir;
    write_scene(dir / "src.y4m", 352, 240, 20, "30000:1001", "10:11");
    ASSERT_EQ(run("mpeg2enc -f 3 -b 2000 -o '" + dir / "src.m2v" + "' < '" + dir / "src.y4m" +
                  "' >/dev/null 2>&1"),
              0);
    ASSERT_EQ(run("'" + tavrin() + "' -y -i '" + dir / "src.m2v" + "' -vcodec mpeg2video -sameq '" +
                  dir / "out.m2v" + "' 2>/dev/null"),
              0);
    int sw = 0, sh = 0, ow = 0, oh = 0;
    const std::vector<Bytes> src = decoded_luma(dir, read_bytes(dir / "src.m2v"), &sw, &sh);
    const std::vector<Bytes> out = decoded_luma(dir, read_bytes(dir / "out.m2v"), &ow, &oh);
    ASSERT_EQ(src.size(), 20u);
    ASSERT_EQ(out.size(), src.size());
    ASSERT_EQ(ow, sw);
    for (size_t n = 0; n < out.size(); n++) {
        double se = 0;
        for (size_t i = 0; i < out[n].size(); i++)
            se += (double(out[n][i]) - src[n][i]) * (double(out[n][i]) - src[n][i]);
        EXPECT_GT(10 * std::log10(255.0 * 255 * double(out[n].size()) / std::max(se, 1.0)), 40.0)
            << "picture " << n;
    }
}

}  // namespace
