// Every -target preset end to end with the program's own encoders, judged by the tools that
// consume the discs: from a YUV4MPEG2 stream on standard input, from YUV4MPEG2 and a WAV
// file, and from a DVD program stream made by the mjpegtools (re-encoded: decoded, scaled,
// resampled). Each output must be accepted by vcdimager or dvdauthor without complaint about
// its streams, be described by mediainfo as the disc prescribes, pass the buffer verifier of
// mpeg_video_walker.h at the disc's buffer size and rate, decode in mpeg2dec picture for
// picture and in mpg123 or a52dec frame for frame, and keep audio and video together.
// Then the combinations a disc cannot carry, each refused with one line and exit 1.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/disc_media.h"
#include "tests/mpeg_video_walker.h"

namespace {
using namespace disc_media;

struct TargetCase {
    const char* name;
    const char* target;  // the -target text
    Source source;
    Norm source_norm;    // the rate of the source
    Norm out_norm;       // the norm the output must have
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

int rate_code(Norm n) { return n == PAL ? 3 : n == NTSC ? 4 : 1; }

// What each disc prescribes.
struct Disc {
    bool mpeg2;
    int w_pal, h_pal, w_ntsc, h_ntsc;
    double max_rate;   // bits per second; the sequence header's rate
    double buffer;     // bits
    bool constant;     // VCD: minrate = maxrate
    bool ac3;          // else layer II
    int audio_rate, audio_bit_rate;
};

Disc disc_of(const std::string& target) {
    if (target.find("svcd") != std::string::npos)
        return {true, 480, 576, 480, 480, 2516000, 1835008, false, false, 44100, 224000};
    if (target.find("vcd") != std::string::npos)
        return {false, 352, 288, 352, 240, 1150000, 327680, true, false, 44100, 224000};
    return {true, 720, 576, 720, 480, 9000000, 1835008, false, true, 48000, 448000};
}

constexpr int SOURCE_FRAMES = 40;

class TargetTest : public ::testing::TestWithParam<TargetCase> {
protected:
    void SetUp() override {
        if (tavrin().empty())
            GTEST_SKIP() << "TAVRIN_BINARY not set";
        for (const char* t : {"mpeg2enc", "mplex", "twolame", "sox", "mpeg2dec", "mpg123",
                              "a52dec", "mediainfo", "vcdimager", "dvdauthor"})
            if (!have_tool(t))
                GTEST_SKIP() << t << " missing";
    }

    TempDir dir;
};

TEST_P(TargetTest, DiscAcceptsIt) {
    const TargetCase& c = GetParam();
    const Disc disc = disc_of(c.target);
    const bool dvd = c.source != Source::Y4mStdin && c.source != Source::Y4mWav;
    const std::string inputs = make_source(dir, c.source, c.source_norm, SOURCE_FRAMES, dvd ? 720 : 640,
                                           dvd ? 480 : c.source_norm == PAL ? 512 : 432);
    ASSERT_NE(inputs, "") << "the source could not be made";
    const std::string out = dir / "out.mpg";
    // The scene's pixels are square; a disc shows 4:3.
    const std::string cmd = (c.source == Source::Y4mStdin ? "cat '" + dir / "src.y4m" + "' | " : "") +
                            ("'" + tavrin() + "' -y " + inputs + "-target " + c.target +
                             " -aspect 4:3 '" + out + "' 2>'" + dir / "run.err" + "'");
    ASSERT_EQ(run(cmd), 0) << read_text(dir / "run.err");
    const std::string log = read_text(dir / "run.err");
    EXPECT_EQ(log.find("buffer underflow"), std::string::npos) << log;
    EXPECT_EQ(log.find("packet too large"), std::string::npos) << log;

    const Norm norm = c.out_norm;
    const int w = norm == PAL ? disc.w_pal : disc.w_ntsc, h = norm == PAL ? disc.h_pal : disc.h_ntsc;
    const double rate = fps(norm);
    const int pictures = int(std::lround(SOURCE_FRAMES * rate / fps(c.source_norm)));

    // The program stream and its video.
    const ProgramStream ps = read_program_stream(read_bytes(out));
    ASSERT_EQ(ps.error, "");
    const walker::Stream vs = walker::walk(ps.video.data);
    ASSERT_EQ(vs.error, "");
    ASSERT_FALSE(vs.sequences.empty());
    const walker::SequenceHeader& seq = vs.sequences[0];
    EXPECT_EQ(seq.mpeg2, disc.mpeg2);
    EXPECT_EQ(seq.width, w);
    EXPECT_EQ(seq.height, h);
    EXPECT_EQ(seq.frame_rate_code, rate_code(norm));
    EXPECT_EQ(seq.bit_rate, int(disc.max_rate / 400));
    EXPECT_EQ(seq.vbv_buffer_size, int(disc.buffer / 16384));
    // 4:3: the display ratio for MPEG-2, the pixel shape of the norm for MPEG-1.
    EXPECT_EQ(seq.aspect_code, disc.mpeg2 ? 2 : norm == PAL ? 8 : 12);
    if (disc.mpeg2) {
        EXPECT_EQ(seq.profile_and_level, 0x48);  // main profile at main level
    }
    EXPECT_NEAR(double(vs.pictures.size()), pictures, 1.0);

    // The buffer verifier at the disc's rate and buffer size.
    ASSERT_FALSE(vs.pictures.empty());
    const bool variable = vs.pictures[0].vbv_delay == 0xFFFF;
    EXPECT_EQ(variable, !disc.constant);
    const walker::VbvResult vbv = walker::check_vbv(vs, disc.max_rate, disc.buffer, rate, variable);
    EXPECT_TRUE(vbv.ok) << vbv.problem;

    // mpeg2dec shows every picture.
    const Decoded dec = mpeg2dec_pictures(dir, ps.video.data);
    EXPECT_EQ(dec.pictures, int(vs.pictures.size()));
    EXPECT_EQ(dec.complaints, "");

    // The audio: the disc's codec, rate and bit rate, every frame decoded, and with the video.
    {
        const Bytes& es = disc.ac3 ? ps.ac3.data : ps.mpa.data;
        EXPECT_TRUE((disc.ac3 ? ps.mpa : ps.ac3).data.empty());
        const AudioFrames af = disc.ac3 ? count_ac3_frames(es) : count_mp2_frames(es);
        ASSERT_GT(af.frames, 0);
        EXPECT_EQ(af.sample_rate, disc.audio_rate);
        EXPECT_EQ(af.bit_rate, disc.audio_bit_rate);
        EXPECT_EQ(af.channels, 2);
        const int frame_samples = disc.ac3 ? 1536 : 1152;
        EXPECT_EQ(decoded_samples(dir, es, disc.ac3, 2), af.frames * frame_samples);

        const double picture = 1 / rate;
        const int64_t audio_pts = disc.ac3 ? ps.ac3.first_pts : ps.mpa.first_pts;
        ASSERT_GE(audio_pts, 0);
        ASSERT_GE(ps.video.first_pts, 0);
        EXPECT_LT(std::fabs(double(audio_pts - ps.video.first_pts) / 90000), picture);
        // The durations agree within a picture, beyond the last audio frame, which the
        // encoder fills up (with its delay, an AC-3 encoder adds up to a frame more).
        const double audio_frame = double(frame_samples) / af.sample_rate;
        const double audio_seconds = double(af.frames) * audio_frame;
        const double video_seconds = double(vs.pictures.size()) / rate;
        EXPECT_GT(audio_seconds, video_seconds - picture)
            << "audio " << audio_seconds << " s, video " << video_seconds << " s";
        EXPECT_LT(audio_seconds - audio_frame, video_seconds + picture)
            << "audio " << audio_seconds << " s, video " << video_seconds << " s";
    }

    // mediainfo's description.
    const std::string video = capture("mediainfo --Inform='Video;%Width%x%Height% %FrameRate% "
                                      "%DisplayAspectRatio/String%' '" + out + "'");
    char expected[64];
    std::snprintf(expected, sizeof expected, "%dx%d %.3f 4:3\n", w, h, rate);
    EXPECT_EQ(video, expected);
    const std::string video_rate =
        capture("mediainfo --Inform='Video;%BitRate_Maximum%|%BitRate_Mode%' '" + out + "'");
    EXPECT_EQ(video_rate, std::to_string(int(disc.max_rate)) + (disc.constant ? "|CBR\n" : "|VBR\n"));
    {
        const std::string audio = capture(
            "mediainfo --Inform='Audio;%Format% %BitRate% %SamplingRate% %Channels%' '" + out + "'");
        EXPECT_EQ(audio, std::string(disc.ac3 ? "AC-3 " : "MPEG Audio ") +
                             std::to_string(disc.audio_bit_rate) + " " +
                             std::to_string(disc.audio_rate) + " 2\n");
    }

    // The authoring tool of the disc.
    if (disc.ac3) {
        const std::string said = capture("dvdauthor -o '" + dir / "dvd" + "' -t '" + out + "' 2>&1");
        EXPECT_EQ(said.find("ERR:"), std::string::npos) << said;
        // DVD-Video has no 23.976 Hz coded rate: film is carried as 29.97 Hz with pulldown
        // flags, which the encoder does not write, and dvdauthor warns about the rate.
        if (norm != FILM) {
            EXPECT_EQ(said.find("WARN"), std::string::npos) << said;
        }
        EXPECT_EQ(run(std::string("VIDEO_FORMAT=") + (norm == PAL ? "PAL" : "NTSC") +
                      " dvdauthor -o '" + dir / "dvd" + "' -T >/dev/null 2>&1"),
                  0);
        EXPECT_TRUE(fs::exists(dir / "dvd/VIDEO_TS/VTS_01_1.VOB"));
    } else {
        const std::string said =
            capture(std::string("cd '") + dir.path.string() + "' && vcdimager -t " +
                    (disc.mpeg2 ? "svcd" : "vcd2") + " -c disc.cue -b disc.bin out.mpg 2>&1");
        EXPECT_NE(said.find("finished ok"), std::string::npos) << said;
        EXPECT_EQ(said.find("WARN"), std::string::npos) << said;
        EXPECT_EQ(said.find("ERR"), std::string::npos) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, TargetTest,
    ::testing::Values(
        TargetCase{"pal_vcd", "pal-vcd", Source::Y4mWav, PAL, PAL},
        TargetCase{"ntsc_vcd", "ntsc-vcd", Source::Y4mWav, NTSC, NTSC},
        TargetCase{"film_vcd", "film-vcd", Source::Y4mWav, FILM, FILM},
        TargetCase{"pal_svcd", "pal-svcd", Source::Y4mWav, PAL, PAL},
        TargetCase{"ntsc_svcd", "ntsc-svcd", Source::Y4mWav, NTSC, NTSC},
        TargetCase{"film_svcd", "film-svcd", Source::Y4mWav, FILM, FILM},
        TargetCase{"pal_dvd", "pal-dvd", Source::Y4mWav, PAL, PAL},
        TargetCase{"ntsc_dvd", "ntsc-dvd", Source::Y4mWav, NTSC, NTSC},
        TargetCase{"film_dvd", "film-dvd", Source::Y4mWav, FILM, FILM},
        // The norm found from the piped source; film material is an NTSC disc's.
        TargetCase{"vcd_stdin_pal", "vcd", Source::Y4mStdin, PAL, PAL},
        TargetCase{"svcd_stdin_ntsc", "svcd", Source::Y4mStdin, NTSC, NTSC},
        TargetCase{"dvd_stdin_film", "dvd", Source::Y4mStdin, FILM, NTSC},
        // DVDs re-encoded: 720x480 scaled, 48 kHz resampled to 44.1 kHz for the CDs.
        TargetCase{"vcd_from_dvd_ac3", "vcd", Source::DvdAc3, NTSC, NTSC},
        TargetCase{"svcd_from_dvd_lpcm", "svcd", Source::DvdLpcm, NTSC, NTSC},
        TargetCase{"dvd_from_dvd_mp2", "dvd", Source::DvdMp2, NTSC, NTSC},
        TargetCase{"pal_dvd_from_ntsc_dvd_ac3", "pal-dvd", Source::DvdAc3, NTSC, PAL}),
    [](const ::testing::TestParamInfo<TargetCase>& i) { return std::string(i.param.name); });

// Combinations a disc cannot carry: one line on standard error, exit 1, no file written.
TEST(TargetRefusals, OneLineAndExitOne) {
    if (tavrin().empty())
        GTEST_SKIP() << "TAVRIN_BINARY not set";
    if (!have_tool("sox"))
        GTEST_SKIP() << "sox missing";
    TempDir dir;
    write_scene(dir / "pal.y4m", 64, 48, 3, "25:1");
    write_scene(dir / "ntsc.y4m", 64, 48, 3, "30000:1001");
    ASSERT_EQ(run("sox -n -r 48000 -c 2 -b 16 '" + dir / "a.wav" + "' synth 0.2 sine 440 gain -3"), 0);
    ASSERT_EQ(run("'" + tavrin() + "' -y -i '" + dir / "ntsc.y4m" +
                  "' -vcodec mpeg2video '" + dir / "v.m2v" + "' >/dev/null 2>&1"),
              0);
    struct Refusal {
        const char* args;
        const char* message;
    };
    const Refusal cases[] = {
        {"-i pal.y4m -target vcd -vcodec mpeg2video",
         "Output file #0 (target vcd) takes mpeg1video video, not mpeg2video"},
        {"-i pal.y4m -target svcd -vcodec mpeg1video",
         "Output file #0 (target svcd) takes mpeg2video video, not mpeg1video"},
        {"-i pal.y4m -target dvd -vcodec rawvideo",
         "Output file #0 (target dvd) takes mpeg2video or mpeg1video video, not rawvideo"},
        {"-i pal.y4m -i a.wav -target pal-vcd -acodec ac3",
         "Output file #0 (target vcd) takes mp2 audio, not ac3"},
        {"-i pal.y4m -i a.wav -target svcd -acodec pcm_s16le",
         "Output file #0 (target svcd) takes mp2 audio, not pcm_s16le"},
        {"-i a.wav -target pal-dvd", "Output file #0 (target dvd) has no video stream, and the disc needs one"},
        {"-i pal.y4m -i a.wav -target pal-vcd -vn",
         "Output file #0 (target vcd) has no video stream, and the disc needs one"},
        {"-i pal.y4m -target pal-dvd -s 1920x1080",
         "Output file #0 (target dvd) cannot hold 1920x1080 pictures at 25.000 a second (it takes "
         "720x576, 704x576, 352x576 or 352x288)"},
        {"-i ntsc.y4m -target svcd -s 720x480",
         "Output file #0 (target svcd) cannot hold 720x480 pictures at 29.970 a second (it takes "
         "480x480 or 352x240)"},
        {"-i pal.y4m -target ntsc-vcd -s 352x288",
         "Output file #0 (target vcd) cannot hold 352x288 pictures at 29.970 a second (it takes "
         "352x240)"},
        {"-i pal.y4m -target pal-vcd -r 30",
         "Output file #0 (target vcd) takes 25, 29.970 or 23.976 pictures a second, not 30.000"},
        // A copied stream is judged as it is: 64x48 MPEG-2 video.
        {"-i v.m2v -target ntsc-dvd -vcodec copy",
         "Output file #0 (target dvd) cannot hold 64x48 pictures at 29.970 a second (it takes "
         "720x480, 704x480, 352x480 or 352x240)"},
        // The second output is a disc, the first not: both are left unwritten.
        {"-i pal.y4m -vcodec mpeg2video first.m2v -target pal-vcd -vcodec mpeg2video",
         "Output file #1 (target vcd) takes mpeg1video video, not mpeg2video"},
    };
    for (const Refusal& r : cases) {
        SCOPED_TRACE(r.args);
        fs::remove(dir / "out.mpg");
        fs::remove(dir / "first.m2v");
        const int status = run("cd '" + dir.path.string() + "' && '" + tavrin() + "' -y " + r.args +
                               " out.mpg </dev/null >/dev/null 2>err.txt");
        EXPECT_EQ(status, 1);
        std::string err = read_text(dir / "err.txt");
        while (!err.empty() && err.back() == '\n')
            err.pop_back();
        const std::string last = err.substr(err.rfind('\n') + 1);
        EXPECT_EQ(last, r.message);
        EXPECT_EQ(err.find("Error"), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(dir / "out.mpg"));
        EXPECT_FALSE(fs::exists(dir / "first.m2v"));
    }
    // Another muxer chosen after the preset lifts the disc's rules: the preset's settings
    // stay, the pictures can be any codec.
    EXPECT_EQ(run("cd '" + dir.path.string() + "' && '" + tavrin() +
                  "' -y -i pal.y4m -target pal-dvd -vcodec rawvideo -f yuv4mpegpipe o.y4m "
                  "</dev/null >/dev/null 2>&1"),
              0);
}

}  // namespace
