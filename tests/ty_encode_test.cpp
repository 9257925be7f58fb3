// TY recordings of re-encoded sources: the program's MPEG-2 video with its layer II or AC-3
// audio, from a YUV4MPEG2 scene with a WAV file and from DVD program streams whose audio is
// AC-3, LPCM or layer II, at the picture sizes TiVo recorders use. The independent reader of
// ty_reader.h must accept each recording; the video and audio it takes out again must decode
// in mpeg2dec picture for picture and in mpg123 or a52dec frame for frame.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/disc_media.h"
#include "tests/mpeg_video_walker.h"
#include "tests/ty_reader.h"

namespace {
using namespace disc_media;

struct TyCase {
    const char* name;
    Source source;
    int width, height;
    bool ac3;  // else layer II
};

void PrintTo(const TyCase& c, std::ostream* os) { *os << c.name; }

constexpr int FRAMES = 40;

class TyEncodeTest : public ::testing::TestWithParam<TyCase> {
protected:
    void SetUp() override {
        if (tavrin().empty())
            GTEST_SKIP() << "TAVRIN_BINARY not set";
        for (const char* t : {"mpeg2enc", "mplex", "twolame", "sox", "mpeg2dec", "mpg123", "a52dec"})
            if (!have_tool(t))
                GTEST_SKIP() << t << " missing";
    }
    TempDir dir;
};

TEST_P(TyEncodeTest, ReaderAndDecodersAcceptIt) {
    const TyCase& c = GetParam();
    const std::string inputs = make_source(dir, c.source, NTSC, FRAMES, 720, 480);
    ASSERT_NE(inputs, "") << "the source could not be made";
    const std::string ty = dir / "out.ty";
    const std::string cmd = "'" + tavrin() + "' -y " + inputs + "-vcodec mpeg2video -b 4000k -s " +
                            std::to_string(c.width) + "x" + std::to_string(c.height) +
                            " -aspect 4:3 -acodec " + (c.ac3 ? "ac3" : "mp2") + " -ab 192k '" + ty +
                            "' 2>'" + dir / "run.err" + "'";
    ASSERT_EQ(run(cmd), 0) << read_text(dir / "run.err");

    const tyreader::Result r = tyreader::read_file(ty);
    EXPECT_TRUE(r.ok()) << r.error_text();
    EXPECT_TRUE(r.has_xml);
    EXPECT_GT(r.video_pes, 0);

    const walker::Stream vs = walker::walk(r.video);
    ASSERT_EQ(vs.error, "");
    ASSERT_FALSE(vs.sequences.empty());
    EXPECT_TRUE(vs.sequences[0].mpeg2);
    EXPECT_EQ(vs.sequences[0].width, c.width);
    EXPECT_EQ(vs.sequences[0].height, c.height);
    EXPECT_EQ(vs.sequences[0].frame_rate_code, 4);
    EXPECT_EQ(int(vs.pictures.size()), FRAMES);
    const Decoded dec = mpeg2dec_pictures(dir, r.video);
    EXPECT_EQ(dec.pictures, FRAMES);
    EXPECT_EQ(dec.complaints, "");

    const Bytes& es = c.ac3 ? r.ac3 : r.audio;
    EXPECT_TRUE((c.ac3 ? r.audio : r.ac3).empty());
    const AudioFrames af = c.ac3 ? count_ac3_frames(es) : count_mp2_frames(es);
    ASSERT_GT(af.frames, 0);
    EXPECT_EQ(af.sample_rate, 48000);
    EXPECT_EQ(af.bit_rate, 192000);
    const int frame_samples = c.ac3 ? 1536 : 1152;
    EXPECT_EQ(decoded_samples(dir, es, c.ac3, 2), af.frames * frame_samples);
    // All the audio is there: the source's samples, within the last frame (and the delay
    // of an AC-3 encoder, a frame more at most).
    const double audio_seconds = double(af.frames) * frame_samples / 48000;
    const double video_seconds = FRAMES * 1001.0 / 30000;
    EXPECT_GT(audio_seconds, video_seconds - 1001.0 / 30000) << audio_seconds;
    EXPECT_LT(audio_seconds, video_seconds + 2.0 * frame_samples / 48000) << audio_seconds;
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, TyEncodeTest,
    ::testing::Values(TyCase{"y4m_720x480_mp2", Source::Y4mWav, 720, 480, false},
                      TyCase{"y4m_544x480_ac3", Source::Y4mWav, 544, 480, true},
                      TyCase{"y4m_480x480_mp2", Source::Y4mWav, 480, 480, false},
                      TyCase{"y4m_352x480_ac3", Source::Y4mWav, 352, 480, true},
                      TyCase{"dvd_ac3_to_ac3", Source::DvdAc3, 720, 480, true},
                      TyCase{"dvd_ac3_to_mp2", Source::DvdAc3, 544, 480, false},
                      TyCase{"dvd_lpcm_to_mp2", Source::DvdLpcm, 720, 480, false},
                      TyCase{"dvd_lpcm_to_ac3", Source::DvdLpcm, 480, 480, true}),
    [](const ::testing::TestParamInfo<TyCase>& i) { return std::string(i.param.name); });

}  // namespace
