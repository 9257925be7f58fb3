// The raw elementary-stream demuxers (MPEG video, MPEG audio, AC-3): probing against each other
// and against a program stream, and frames cut by the parsers checked against mediainfo, against
// the start codes and sync words of the file, and against liba52's frame lengths.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// liba52's header is plain C and uses the fixed-width types without including them.
extern "C" {
#include <a52dec/a52.h>
}

#include "codec/sonvid.h"
#include "container/conmux.h"
#include "container/demux.h"
#include "util/error.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Lets InputPtr close the input when a failed ASSERT or a skip returns early from a test.
struct CloseInput {
    void operator()(ConmuxContext* s) const noexcept { av_close_input_file(s); }
};
using InputPtr = std::unique_ptr<ConmuxContext, CloseInput>;

// The shell's own lookup sets the exit status, so the tool itself is not started.
bool have_tool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is flushed and closed on return, so a demuxer can open the path right after the call.
// An existing file is replaced.
void write_file(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Lines longer than the buffer arrive in pieces and are joined again. If the command cannot start
// the result is empty, which atoi in the callers turns into 0 and so into a failed count.
std::string shell_output(const std::string& cmd) {
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, f))
            out += buf;
        pclose(f);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// AC-3 frames from the codec library's own encoder: a stereo tone at 48 kHz.
Bytes encode_ac3(int frames) {
    // Each failure path returns an empty buffer, which media() reports as a missing input so that
    // the test is skipped.
    Bytes out;
    Sonvid* enc = sonvid_find_encoder(CODEC_ID_AC3);
    if (!enc)
        return out;
    SonvidContext* ctx = sonvid_alloc_context();
    ctx->sample_rate = 48000;
    ctx->channels = 2;
    ctx->bit_rate = 192000;
    if (sonvid_open(ctx, enc) < 0) {
        sonvid_free_context(ctx);
        return out;
    }
    // frame_size is read after the encoder has been opened and counts samples per channel, so
    // interleaved stereo needs twice as many values.
    std::vector<int16_t> samples(static_cast<size_t>(ctx->frame_size) * 2);
    std::vector<uint8_t> buf(8192);
    for (int f = 0; f < frames; f++) {
        // i / 2 gives both channels the same value, and f * 1536 carries the phase over from one
        // frame to the next. The ramp repeats after 109 samples, about 440 Hz, and runs from
        // -10000 to 11600, well inside int16_t.
        for (size_t i = 0; i < samples.size(); i++)
            samples[i] = static_cast<int16_t>(((f * 1536 + static_cast<int>(i / 2)) % 109) * 200 - 10000);
        const int n = sonvid_encode_audio(ctx, buf.data(), static_cast<int>(buf.size()), samples.data());
        if (n > 0)
            out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    sonvid_close(ctx);
    sonvid_free_context(ctx);
    return out;
}

// Inputs are made on first use, each with what it needs.
struct Recipe {
    // The command runs inside the media directory and must leave its output under this name.
    // Entries in needs are generated first.
    const char* file;
    std::vector<const char*> needs;
    const char* command;
};

// The tests hard-code what these commands produce: picture sizes, rates, channel counts and frame
// periods. The 3000-byte tag padding of a.mp3 also decides how far a probe must look. Change a
// command and its expected values together.
const Recipe recipes[] = {
    {"v1.m1v", {}, "y4mcolorbars -S 420mpeg2 -F 25:1 -n 25 -W 352 -H 288 | mpeg2enc -f 1 -o v1.m1v"},
    {"v8.m2v", {},
     "y4mcolorbars -S 420mpeg2 -F 30000:1001 -n 25 -W 352 -H 240 | mpeg2enc -f 8 -o v8.m2v"},
    {"a.wav", {}, "sox -n -r 44100 -c 2 -b 16 a.wav synth 1.5 sine 440"},
    {"m.wav", {}, "sox -n -r 24000 -c 1 -b 16 m.wav synth 1.5 sine 300"},
    {"a.mp2", {"a.wav"}, "twolame -b 224 a.wav a.mp2"},
    {"a.mp3", {"a.wav"}, "lame --quiet -t --id3v2-only --tt Tone --pad-id3v2-size 3000 a.wav a.mp3"},
    {"m.mp3", {"m.wav"}, "lame --quiet -t m.wav m.mp3"},
    {"vcd.mpg", {"v1.m1v", "a.mp2"}, "mplex -f 1 -o vcd.mpg v1.m1v a.mp2"},
};

struct MediaDir {
    fs::path dir;
    bool tools = false;
    // Runs at process exit, since the one lasting instance is static. The error_code overload
    // keeps a failed removal from throwing out of a destructor.
    ~MediaDir() {
        std::error_code ec;
        if (!dir.empty())
            fs::remove_all(dir, ec);
    }
};

MediaDir& media_dir() {
    // The tool search runs once per process. dir is still empty when this lambda returns, so
    // destroying a temporary copy of r could not delete the directory.
    static MediaDir m = [] {
        MediaDir r;
        r.tools = true;
        for (const char* t : {"y4mcolorbars", "mpeg2enc", "mplex", "twolame", "lame", "sox", "mediainfo"})
            r.tools = r.tools && have_tool(t);
        return r;
    }();
    if (m.tools && m.dir.empty()) {
        // The process id keeps test programs that run in parallel out of each other's files.
        m.dir = fs::temp_directory_path() / ("tavrin_rawdemux_" + std::to_string(::getpid()));
        fs::create_directories(m.dir);
    }
    return m;
}

// The path of a generated input, or an empty path when the tools are missing or fail.
fs::path media(const char* file) {
    // Tests share inputs through this function, which builds a file when it is first asked for and
    // hands back the same path afterwards.
    MediaDir& m = media_dir();
    if (!m.tools)
        return {};
    const fs::path out = m.dir / file;
    // An empty file is left behind by a failed tool and does not count as made, so it is generated
    // again.
    if (fs::exists(out) && fs::file_size(out) > 0)
        return out;
    // This input comes from the library under test and not from a tool, so it has no recipe.
    // Registration must come before encode_ac3 looks up its encoder.
    if (std::strcmp(file, "a.ac3") == 0) {
        av_register_all();
        const Bytes ac3 = encode_ac3(40);
        if (ac3.empty())
            return {};
        write_file(out, ac3);
        return out;
    }
    for (const Recipe& r : recipes) {
        if (std::strcmp(r.file, file) != 0)
            continue;
        // The recursion follows the dependencies: vcd.mpg needs a.mp2, which needs a.wav. It ends
        // because the bottom recipes need nothing.
        for (const char* need : r.needs)
            if (media(need).empty())
                return {};
        // The parentheses make the redirection cover the whole pipeline. A pipeline reports the
        // status of its last command, so the output is also checked for existence and size.
        const std::string cmd = "cd " + m.dir.string() + " && (" + r.command + ") >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0 || !fs::exists(out) || fs::file_size(out) == 0)
            return {};
        return out;
    }
    return {};
}

class RawDemux : public ::testing::Test {
protected:
    void SetUp() override { av_register_all(); }
};

// GTEST_SKIP returns from the enclosing function, so the macro belongs in a test body that returns
// void. Inside a loop over cases, one missing input ends the whole test and not just that case.
#define NEED_MEDIA(var, file)                                                       \
    const fs::path var = media(file);                                               \
    if (var.empty())                                                                \
        GTEST_SKIP() << "mjpegtools, twolame, lame, sox, mediainfo or the AC-3 encoder missing"

// A null fmt leaves the choice to probing, while a given one forces the demuxer. Failure comes
// back as a null pointer for the caller to assert on.
InputPtr open_path(const fs::path& p, AVDemuxer* fmt = nullptr) {
    ConmuxContext* ctx = nullptr;
    if (av_open_input_file(&ctx, p.c_str(), fmt, 0, nullptr) < 0)
        return nullptr;
    return InputPtr(ctx);
}

// Holds its own copy of the payload, because the packet is released before the next one is read.
struct Frame {
    Bytes data;
    int64_t pts, dts;
};

std::vector<Frame> read_frames(ConmuxContext* ctx) {
    std::vector<Frame> out;
    AVDataPacket pkt;
    // The guard bounds the loop, so a demuxer that keeps returning packets fails a later check and
    // does not hang the test.
    for (int guard = 0; guard < 100000 && av_read_frame(ctx, &pkt) == 0; guard++) {
        out.push_back({Bytes(pkt.data, pkt.data + pkt.size), pkt.pts, pkt.dts});
        av_free_packet(&pkt);
    }
    return out;
}

// Scores the first size bytes, or the whole file if it is shorter. The zero padding lies past the
// length given to the probe, so it can be read but does not count as data. An unknown demuxer
// gives -1.
int probe_score(const char* demuxer, const Bytes& file, int size) {
    AVDemuxer* d = av_find_input_format(demuxer);
    if (!d)
        return -1;
    Bytes b(file.begin(), file.begin() + std::min<long>(size, static_cast<long>(file.size())));
    const int n = static_cast<int>(b.size());
    b.resize(b.size() + PROBE_PADDING_SIZE, 0);
    AVProbeBuffer pb{"", b.data(), n};
    return d->probe(&pb);
}

// A score of 25 is the dividing line: a file's own demuxer must exceed it and the other two must
// not. For vcd.mpg that means all three raw probes stay low. Opening without a format then checks
// the real selection.
TEST_F(RawDemux, EachFileIsTakenByItsOwnDemuxer) {
    struct Case {
        const char* file;
        const char* demuxer;
    } cases[] = {
        {"v1.m1v", "mpegvideo"}, {"v8.m2v", "mpegvideo"}, {"a.mp2", "mp3"}, {"a.mp3", "mp3"},
        {"m.mp3", "mp3"},        {"a.ac3", "ac3"},         {"vcd.mpg", "mpeg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        NEED_MEDIA(input, c.file);
        const Bytes file = read_file(input);
        for (const char* other : {"mpegvideo", "mp3", "ac3"}) {
            // 8 KiB: enough to see past the 3 KiB tag of a.mp3.
            const int score = probe_score(other, file, 8192);
            if (std::strcmp(other, c.demuxer) == 0)
                EXPECT_GT(score, 25) << other;
            else
                EXPECT_LE(score, 25) << other;
        }
        InputPtr ctx = open_path(input);
        ASSERT_TRUE(ctx);
        EXPECT_STREQ(ctx->demuxer->name, c.demuxer);
    }
}

// Two stray audio start codes inside the frames make the program-stream probe guess a bare
// PES stream; frames chained from the first byte still win (one AC-3 file of our encoder
// in about sixty held such a pair and could not be read).
TEST_F(RawDemux, FramesFromTheFirstByteOutrankStrayStartCodes) {
    for (const char* file : {"a.ac3", "a.mp2"}) {
        SCOPED_TRACE(file);
        NEED_MEDIA(input, file);
        Bytes b = read_file(input);
        ASSERT_GT(b.size(), 3000u);
        // Both offsets lie within the 2048 bytes that are probed. The codes overwrite bytes and
        // are not inserted, so the file length and the spacing of the frames stay the same.
        for (size_t at : {size_t(700), size_t(1900)}) {
            const uint8_t code[] = {0, 0, 1, 0xC0};
            std::memcpy(b.data() + at, code, sizeof(code));
        }
        // Pins the rival score, so the next check shows that the raw demuxer wins by rank and not
        // because the program-stream probe found nothing.
        EXPECT_EQ(probe_score("mpeg", b, 2048), 52);
        const char* own = std::strcmp(file, "a.ac3") == 0 ? "ac3" : "mp3";
        EXPECT_GT(probe_score(own, b, 2048), 52);
        const fs::path damaged = media_dir().dir / (std::string("stray_") + file);
        write_file(damaged, b);
        InputPtr ctx = open_path(damaged);
        ASSERT_TRUE(ctx);
        EXPECT_STREQ(ctx->demuxer->name, own);
    }
}

// A single valid header may occur by chance in other data, so without a following frame or picture
// it must stay at or below 25. The noise is computed from the index and is the same on each run.
TEST_F(RawDemux, ProbesRejectLoneHeadersAndNoise) {
    Bytes noise(4096);
    for (size_t i = 0; i < noise.size(); i++)
        noise[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    Bytes one_mpa = {0xFF, 0xFB, 0x90, 0x44};   // one valid header in silence
    one_mpa.resize(4096, 0);
    Bytes one_seq = {0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x13};   // a sequence header, no pictures
    one_seq.resize(4096, 0);
    for (const Bytes* b : {&noise, &one_mpa, &one_seq})
        for (const char* d : {"mpegvideo", "mp3", "ac3"})
            EXPECT_LE(probe_score(d, *b, 4096), 25) << d;
}

// MPEG video: the frames are the file cut at picture boundaries, one per picture start code,
// with the sequence parameters read by analysis.
TEST_F(RawDemux, MpegVideoFramesFollowThePictures) {
    struct Case {
        const char* file;
        CodecID codec;
        int width, height;
        // 1200000 / 25 is 48000, and 1200000 * 1001 / 30000 is 40040.
        int64_t ticks;   // frame period in the 1.2 MHz stream clock
    } cases[] = {
        {"v1.m1v", CODEC_ID_MPEG1VIDEO, 352, 288, 48000},
        {"v8.m2v", CODEC_ID_MPEG2VIDEO, 352, 240, 40040},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        NEED_MEDIA(input, c.file);
        const Bytes file = read_file(input);
        int pictures = 0;
        // Counts the bytes 0, 0, 1, 0, the picture start code. Writing the bound as i + 3 avoids
        // the wraparound that size() - 3 would give on a tiny file.
        for (size_t i = 0; i + 3 < file.size(); i++)
            if (file[i] == 0 && file[i + 1] == 0 && file[i + 2] == 1 && file[i + 3] == 0)
                pictures++;
        const int mediainfo = std::atoi(
            shell_output("mediainfo --Inform='Video;%FrameCount%' " + input.string()).c_str());
        EXPECT_EQ(pictures, mediainfo);

        InputPtr ctx = open_path(input);
        ASSERT_TRUE(ctx);
        // Without a picture decoder the analysis cannot find the pixel format; the parser
        // still reads the sequence header.
        av_find_stream_info(ctx.get());
        ASSERT_EQ(ctx->stream_count, 1u);
        const SonvidContext* codec = ctx->streams[0]->codec;
        EXPECT_EQ(codec->codec_type, CODEC_TYPE_VIDEO);
        EXPECT_EQ(codec->codec_id, c.codec);
        EXPECT_EQ(codec->width, c.width);
        EXPECT_EQ(codec->height, c.height);

        const std::vector<Frame> frames = read_frames(ctx.get());
        ASSERT_EQ(static_cast<int>(frames.size()), pictures);
        // Comparing the joined frames with the file shows that no byte was lost, repeated or
        // moved, including headers that lie between pictures.
        Bytes joined;
        for (const Frame& f : frames)
            joined.insert(joined.end(), f.data.begin(), f.data.end());
        EXPECT_TRUE(joined == file);
        for (size_t k = 1; k < frames.size(); k++)
            EXPECT_EQ(frames[k].dts - frames[k - 1].dts, c.ticks) << k;
    }
}

// MPEG audio: a leading ID3v2 tag is skipped, each frame starts with a sync word, and time
// counts in samples.
TEST_F(RawDemux, MpegAudioFramesSkipTheTagAndCountSamples) {
    struct Case {
        const char* file;
        int rate, channels, samples_per_frame;
    } cases[] = {
        {"a.mp2", 44100, 2, 1152},
        {"a.mp3", 44100, 2, 1152},
        {"m.mp3", 24000, 1, 576},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        NEED_MEDIA(input, c.file);
        const Bytes file = read_file(input);
        // The tag length is stored in four bytes of 7 bits each and leaves out the 10-byte tag
        // header. Bytes 0, 0, 23, 56 mean 23 * 128 + 56 = 3000, so the audio would start at 3010.
        size_t tag = 0;
        if (file.size() > 10 && std::memcmp(file.data(), "ID3", 3) == 0)
            tag = 10 + (size_t{file[6]} << 21 | size_t{file[7]} << 14 | size_t{file[8]} << 7 | file[9]);
        const int mediainfo = std::atoi(
            shell_output("mediainfo --Inform='Audio;%FrameCount%' " + input.string()).c_str());

        InputPtr ctx = open_path(input);
        ASSERT_TRUE(ctx);
        EXPECT_EQ(ctx->payload_start, static_cast<int64_t>(tag));
        ASSERT_GE(av_find_stream_info(ctx.get()), 0);
        const SonvidContext* codec = ctx->streams[0]->codec;
        EXPECT_EQ(codec->codec_type, CODEC_TYPE_AUDIO);
        EXPECT_EQ(codec->sample_rate, c.rate);
        EXPECT_EQ(codec->channels, c.channels);

        const std::vector<Frame> frames = read_frames(ctx.get());
        EXPECT_EQ(static_cast<int>(frames.size()), mediainfo);
        Bytes joined;
        for (const Frame& f : frames) {
            // The size check comes first because the next lines index into the frame. The sync
            // word is 11 set bits: the first byte and the top three bits of the second.
            ASSERT_GE(f.data.size(), 4u);
            EXPECT_EQ(f.data[0], 0xFF);
            EXPECT_EQ(f.data[1] & 0xE0, 0xE0);
            joined.insert(joined.end(), f.data.begin(), f.data.end());
        }
        EXPECT_TRUE(joined == Bytes(file.begin() + static_cast<long>(tag), file.end()));
        // With a time base of one over the sample rate, a timestamp is a sample count, so each
        // frame must advance by its own number of samples.
        EXPECT_EQ(ctx->streams[0]->time_base.num, 1);
        EXPECT_EQ(ctx->streams[0]->time_base.den, c.rate);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0].dts, 0);
        for (size_t k = 1; k < frames.size(); k++)
            EXPECT_EQ(frames[k].dts - frames[k - 1].dts, c.samples_per_frame) << k;
    }
}

TEST_F(RawDemux, Ac3FramesHaveTheLengthsLiba52Reads) {
    NEED_MEDIA(input, "a.ac3");
    const Bytes file = read_file(input);
    InputPtr ctx = open_path(input);
    ASSERT_TRUE(ctx);
    EXPECT_STREQ(ctx->demuxer->name, "ac3");
    const std::vector<Frame> frames = read_frames(ctx.get());
    ASSERT_EQ(frames.size(), 40u);
    EXPECT_EQ(frames[0].dts, 0);
    // Walks the file by the lengths liba52 reads, independently of the demuxer. A length of zero
    // means no valid header at this position, and the loop must stop there because later offsets
    // would be wrong.
    size_t at = 0;
    for (size_t k = 0; k < frames.size(); k++) {
        int flags = 0, rate = 0, bit_rate = 0;
        const int len = a52_syncinfo(const_cast<uint8_t*>(file.data() + at), &flags, &rate, &bit_rate);
        ASSERT_GT(len, 0) << k;
        EXPECT_EQ(rate, 48000);
        ASSERT_EQ(frames[k].data.size(), static_cast<size_t>(len)) << k;
        EXPECT_TRUE(std::equal(frames[k].data.begin(), frames[k].data.end(), file.begin() + static_cast<long>(at)));
        at += static_cast<size_t>(len);
        if (k > 0) {
            EXPECT_EQ(frames[k].dts - frames[k - 1].dts, 1536) << k;
        }
    }
    // Ending exactly at the file size shows that the 40 frames cover the file with no tail left
    // over.
    EXPECT_EQ(at, file.size());
    EXPECT_EQ(ctx->streams[0]->codec->codec_id, CODEC_ID_AC3);
    EXPECT_EQ(ctx->streams[0]->codec->sample_rate, 48000);
}

// Cut and damaged raw files end early; they never crash or hang.
TEST_F(RawDemux, DamagedFilesEndEarly) {
    const std::pair<const char*, const char*> cases[] = {
        {"v1.m1v", "mpegvideo"}, {"a.mp3", "mp3"}, {"a.ac3", "ac3"}};
    for (const auto& [name, demuxer] : cases) {
        SCOPED_TRACE(name);
        NEED_MEDIA(input, name);
        const Bytes file = read_file(input);
        const fs::path damaged = input.parent_path() / "damaged.bin";
        for (int round = 0; round < 12; round++) {
            // The cut runs from 1/13 to 12/13 of the file, so the end is missing in each round.
            Bytes b(file.begin(), file.begin() + static_cast<long>(file.size() * (round + 1) / 13));
            // Start and stride change with the round, so the damage hits different places. The XOR
            // value runs from 0x5A to 0x65 and is not zero, so each chosen byte really changes.
            for (size_t i = static_cast<size_t>(round) * 37; i < b.size(); i += 211 + static_cast<size_t>(round))
                b[i] = static_cast<uint8_t>(b[i] ^ (0x5A + round));
            write_file(damaged, b);
            // The demuxer is forced because probing might reject a damaged file, and the test
            // would then not reach the parser.
            InputPtr ctx = open_path(damaged, av_find_input_format(demuxer));
            ASSERT_TRUE(ctx);
            // The result is ignored: analysis may fail on such input, and reading must still come
            // to an end afterwards.
            av_find_stream_info(ctx.get());
            size_t total = 0;
            for (const Frame& f : read_frames(ctx.get()))
                total += f.data.size();
            // A demuxer may drop damaged data but must not return more bytes than the file holds.
            EXPECT_LE(total, b.size());
        }
    }
}

}  // namespace
