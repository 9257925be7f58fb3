// MPEG-1/2 video decoder and picture geometry: odd picture sizes, sequence headers the decoder
// rejects (once reported, never laid out), sequences of another size cut together (also damaged,
// so that concealment predicts across the change), and pictures too large for any stream.
// mpeg2enc makes the streams, whose size fields are patched where a size mpeg2enc cannot write
// is needed; mpeg2dec (libmpeg2) judges the pictures.
#include <gtest/gtest.h>

#include <random>

#include "mpeg_video_support.h"

namespace {
using namespace mpeg_video_test;

bool peers_available() { return have_tool("mpeg2enc") && have_tool("mpeg2dec"); }

// Inserts `header` before every GOP header after the first one.
std::vector<uint8_t> insert_before_gops(const std::vector<uint8_t>& d,
                                        const std::vector<uint8_t>& header) {
    std::vector<uint8_t> out;
    bool first = true;
    for (size_t i = 0; i < d.size(); i++) {
        if (i + 4 <= d.size() && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0xB8) {
            if (!first)
                out.insert(out.end(), header.begin(), header.end());
            first = false;
        }
        out.push_back(d[i]);
    }
    return out;
}

// The first sequence header (12 bytes: no matrices) of an mpeg2enc stream.
std::vector<uint8_t> sequence_header(const std::vector<uint8_t>& d) {
    return {d.begin(), d.begin() + 12};
}

// ---- odd sizes ------------------------------------------------------------------------------
struct OddCase {
    const char* name;
    int coded_w, coded_h;  // what mpeg2enc encodes
    int w, h;              // what the patched headers say
    const char* args;
    const char* codec;
};

const OddCase kOdd[] = {
    {"mpeg2_720x405", 720, 416, 720, 405, "-f 3 -b 4000 -R 2", "mpeg2video"},
    {"mpeg1_353x241", 368, 256, 353, 241, "-f 0 -b 3000 -V 230 -R 2", "mpeg1video"},
};

class OddSizeTest : public ::testing::TestWithParam<OddCase> {};

TEST_P(OddSizeTest, DecodeLikeTheReferenceAndReachEveryRawOutput) {
    if (!peers_available())
        GTEST_SKIP() << "mpeg2enc or mpeg2dec missing";
    const OddCase& c = GetParam();
    TempDir dir;
    std::vector<uint8_t> stream = encode(dir, "in.m2v", c.coded_w, c.coded_h, 8, c.args);
    ASSERT_FALSE(stream.empty());
    patch_size(stream, c.w, c.h);
    const std::string file = dir / "odd.m2v";
    write_file(file, stream);

    std::vector<Picture> ref = reference_decode(file, dir / "ref");
    ASSERT_EQ(ref.size(), 8u);
    for (Picture& p : ref)
        p = crop420(p, c.w, c.h);
    const std::vector<Picture> ours = api_decode(stream, c.codec);
    ASSERT_EQ(ours.size(), ref.size());
    EXPECT_EQ(ours[0].w, c.w);
    EXPECT_EQ(ours[0].h, c.h);
    EXPECT_GE(worst_psnr(ours, ref), 45.0);

    const char* bin = tavrin_binary();
    if (!bin)
        return;
    const std::string raw = dir / "out.yuv", y4m = dir / "out.y4m", scaled = dir / "scaled.y4m";
    const std::string in = "'" + std::string(bin) + "' -y -i '" + file + "' ";
    ASSERT_EQ(run(in + "-f rawvideo '" + raw + "'"), 0);
    const std::vector<uint8_t> raw_bytes = read_file(raw);
    const size_t picture_bytes = size_t(c.w) * c.h + 2 * size_t((c.w + 1) / 2) * ((c.h + 1) / 2);
    ASSERT_EQ(raw_bytes.size(), ref.size() * picture_bytes);
    const std::vector<Picture> raw_pics = split_raw420(raw_bytes.data(), raw_bytes.size(), c.w, c.h);
    EXPECT_GE(worst_psnr(raw_pics, ref), 45.0);

    ASSERT_EQ(run(in + "-f yuv4mpegpipe '" + y4m + "'"), 0);
    const std::vector<uint8_t> y = read_file(y4m);
    const std::string header(y.begin(), std::find(y.begin(), y.end(), uint8_t('\n')));
    EXPECT_NE(header.find(" W" + std::to_string(c.w) + " H" + std::to_string(c.h) + " "),
              std::string::npos) << header;
    // After the header, every picture is "FRAME\n" and the raw picture.
    EXPECT_EQ(y.size(), header.size() + 1 + ref.size() * 6 + raw_bytes.size());

    ASSERT_EQ(run(in + "-s 352x200 -f yuv4mpegpipe '" + scaled + "'"), 0);
    const std::vector<uint8_t> s = read_file(scaled);
    const std::string sheader(s.begin(), std::find(s.begin(), s.end(), uint8_t('\n')));
    EXPECT_NE(sheader.find(" W352 H200 "), std::string::npos) << sheader;
    EXPECT_EQ(s.size(), sheader.size() + 1 + ref.size() * (6 + 352 * 200 * 3 / 2));
}

INSTANTIATE_TEST_SUITE_P(Peers, OddSizeTest, ::testing::ValuesIn(kOdd),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- sequence headers the decoder rejects ------------------------------------------------------
// A copy of the sequence header with the aspect index 0 before every GOP: ignored, and said
// once however often it comes.
TEST(Mpeg12Geometry, RejectedSequenceHeaderIsReportedOnce) {
    if (!peers_available())
        GTEST_SKIP() << "mpeg2enc or mpeg2dec missing";
    TempDir dir;
    const std::vector<uint8_t> stream =
        encode(dir, "in.m1v", 352, 288, 12, "-f 0 -b 3000 -V 230 -g 3 -G 3");
    ASSERT_FALSE(stream.empty());
    std::vector<uint8_t> bad = sequence_header(stream);
    bad[7] &= 0x0F;
    const std::vector<uint8_t> damaged = insert_before_gops(stream, bad);
    ASSERT_GT(damaged.size(), stream.size() + 2 * bad.size());
    LogCapture log;
    const std::vector<Picture> ours = api_decode(damaged, "mpeg1video");
    EXPECT_EQ(log.count("sequence header rejected (352x288, aspect 0"), 1u) << log.str();
    EXPECT_EQ(ours.size(), 12u);
}

// The parser reads the size of every sequence header, also of one the decoder then rejects
// (here a marker bit cleared in a 352x256 header). The pictures must still be laid out for
// the 352x288 sequence that decodes them: the smaller planes took 16-byte writes past their end.
TEST(Mpeg12Geometry, RejectedHeaderOfAnotherSizeLeavesThePicturesAlone) {
    if (!peers_available())
        GTEST_SKIP() << "mpeg2enc or mpeg2dec missing";
    TempDir dir;
    const std::vector<uint8_t> stream =
        encode(dir, "in.m1v", 352, 288, 12, "-f 0 -b 3000 -V 230 -R 2 -g 6 -G 6");
    ASSERT_FALSE(stream.empty());
    std::vector<uint8_t> bad = sequence_header(stream);
    bad[5] = uint8_t((bad[5] & 0xF0) | (256 >> 8));
    bad[6] = uint8_t(256 & 0xFF);
    bad[10] &= uint8_t(~0x20);
    const std::vector<Picture> clean = api_decode(stream, "mpeg1video");
    ASSERT_EQ(clean.size(), 12u);
    LogCapture log;
    const std::vector<Picture> ours = api_decode(insert_before_gops(stream, bad), "mpeg1video");
    ASSERT_EQ(ours.size(), clean.size());
    for (size_t i = 0; i < ours.size(); i++) {
        EXPECT_EQ(ours[i].h, 288) << "picture " << i;
        EXPECT_TRUE(ours[i] == clean[i]) << "picture " << i;
    }
    EXPECT_EQ(log.count("marker 0)"), 1u) << log.str();
}

// ---- sequences of another size cut together --------------------------------------------------
// Two whole streams one after the other: every picture of both comes out at its own size, the
// last reference picture of the first sequence included, as mpeg2dec shows them.
TEST(Mpeg12Geometry, SizeChangeBetweenSequencesKeepsEveryPicture) {
    if (!peers_available())
        GTEST_SKIP() << "mpeg2enc or mpeg2dec missing";
    TempDir dir;
    for (const char* args : {"-f 0 -b 3000 -V 230 -R 2", "-f 3 -b 4000 -R 2"}) {
        std::vector<uint8_t> a = encode(dir, "a.m2v", 352, 288, 7, args, 0);
        const std::vector<uint8_t> b = encode(dir, "b.m2v", 352, 240, 6, args, 1);
        ASSERT_FALSE(a.empty() || b.empty());
        a.insert(a.end(), b.begin(), b.end());
        const std::string file = dir / "ab.m2v";
        write_file(file, a);
        fs::remove_all(dir.path / "ref");
        std::vector<Picture> ref = reference_decode(file, dir / "ref");
        ASSERT_EQ(ref.size(), 13u) << args;
        for (size_t i = 0; i < ref.size(); i++)
            ref[i] = crop420(ref[i], 352, i < 7 ? 288 : 240);
        const std::vector<Picture> ours = api_decode(a);
        ASSERT_EQ(ours.size(), ref.size()) << args;
        for (size_t i = 0; i < ours.size(); i++)
            EXPECT_EQ(ours[i].h, ref[i].h) << args << " picture " << i;
        EXPECT_GE(worst_psnr(ours, ref), 45.0) << args;
    }
}

// A 352x288 stream cut mid-picture and followed by a 352x256 one whose slices are damaged:
// concealment predicts from references across the change. Nothing may be read or written
// outside the planes (the sanitizer build watches), and the pictures have the two sizes.
TEST(Mpeg12Geometry, DamagedSizeChangeConcealsInsideThePictures) {
    if (!have_tool("mpeg2enc"))
        GTEST_SKIP() << "mpeg2enc missing";
    TempDir dir;
    const std::vector<uint8_t> a = encode(dir, "a.m1v", 352, 288, 10, "-f 0 -b 3000 -V 230 -R 2", 0);
    const std::vector<uint8_t> b = encode(dir, "b.m1v", 352, 256, 10, "-f 0 -b 3000 -V 230 -R 2", 1);
    ASSERT_FALSE(a.empty() || b.empty());
    std::mt19937 rng(7);
    for (int round = 0; round < 6; round++) {
        std::vector<uint8_t> s(a.begin(), a.begin() + std::ptrdiff_t(a.size() * (3 + round) / 10));
        const size_t b_start = s.size();
        s.insert(s.end(), b.begin(), b.end());
        // Flip bits a few bytes into every third slice of the second stream.
        int slices = 0;
        for (size_t i = b_start; i + 16 < s.size(); i++)
            if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] >= 1 && s[i + 3] <= 0xAF &&
                ++slices % 3 == 0)
                s[i + 6 + rng() % 8] ^= uint8_t(1u << (rng() % 8));
        LogCapture log;
        const std::vector<Picture> ours = api_decode(s, "mpeg1video");
        ASSERT_FALSE(ours.empty()) << round;
        EXPECT_EQ(ours.front().h, 288) << round;
        EXPECT_EQ(ours.back().h, 256) << round;
        EXPECT_NE(log.str().find("concealing"), std::string::npos) << round;
    }
}

// ---- pictures too large for any stream -------------------------------------------------------
// A size extension damaged to 16382x16382 asked for 400 MB a picture: refused, said once.
// A real 1920x1088 stream still decodes.
TEST(Mpeg12Geometry, HugePicturesAreRefusedLargeOnesDecode) {
    if (!peers_available())
        GTEST_SKIP() << "mpeg2enc or mpeg2dec missing";
    TempDir dir;
    std::vector<uint8_t> small = encode(dir, "small.m2v", 352, 288, 6, "-f 3 -b 3000");
    ASSERT_FALSE(small.empty());
    patch_size(small, 16382, 16382);
    {
        LogCapture log;
        EXPECT_TRUE(api_decode(small).empty());
        EXPECT_EQ(log.count("picture size 16382x16382 refused"), 1u) << log.str();
    }
    const std::vector<uint8_t> hd =
        encode(dir, "hd.m2v", 1920, 1088, 3, "-f 3 --no-constraints -b 15000 -V 900");
    ASSERT_FALSE(hd.empty());
    std::vector<Picture> ref = reference_decode(dir / "hd.m2v", dir / "ref");
    ASSERT_EQ(ref.size(), 3u);
    const std::vector<Picture> ours = api_decode(hd);
    ASSERT_EQ(ours.size(), 3u);
    EXPECT_EQ(ours[0].w, 1920);
    EXPECT_GE(worst_psnr(ours, ref), 45.0);
}

}  // namespace
