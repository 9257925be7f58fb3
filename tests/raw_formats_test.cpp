// Raw outputs and the headerless PCM formats: payloads written exactly as given, the checksum
// outputs against zlib's Adler-32, the null output, and raw PCM read back byte for byte in
// every layout sox writes, with the rate and channel count that only the command line knows.
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec/sonvid.h"
#include "container/demux.h"
#include "container/mux.h"
#include "container/url.h"
#include "util/adler32.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The initializer runs before main starts the tests, so formats and codecs can be looked up
// without a fixture.
const bool registered = [] {
    av_register_all();
    return true;
}();

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // not a string literal.
        char pattern[] = "/tmp/tavrin-raw-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string& path) {
    const Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

// The same seed gives the same bytes, so a failure repeats. Each generator output contributes its
// low 8 bits.
Bytes noise(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (uint8_t& x : b)
        x = uint8_t(gen());
    return b;
}

// Calling adler32 with a null buffer returns zlib's start value, which then seeds the real call.
uint32_t zlib_adler(const Bytes& b) {
    return uint32_t(adler32(adler32(0, nullptr, 0), b.data(), uInt(b.size())));
}

bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// ---- Adler-32 -------------------------------------------------------------------------------

TEST(Adler32, MatchesZlibAcrossBlockBoundariesAndInPieces) {
    // 5552 is the longest run zlib sums before it must reduce modulo 65521, so the lengths around
    // it catch a reduction that comes one byte late. Length 0 must return the start value
    // unchanged.
    for (size_t n : {size_t{0}, size_t{1}, size_t{5551}, size_t{5552}, size_t{5553},
                     size_t{100000}}) {
        const Bytes rnd = noise(n, unsigned(n));
        EXPECT_EQ(av_adler32_update(ADLER32_INIT, rnd.data(), n), zlib_adler(rnd)) << n;
        const Bytes ones(n, 0xFF);   // the largest sums: overflow shows here first
        EXPECT_EQ(av_adler32_update(ADLER32_INIT, ones.data(), n), zlib_adler(ones)) << n;
    }
    const Bytes b = noise(20000, 7);
    uint32_t sum = ADLER32_INIT;
    // The sum must carry over between calls. 20000 bytes make 16 pieces of 1234 and a last one of
    // 256, which the min cuts to fit.
    for (size_t at = 0; at < b.size(); at += 1234)
        sum = av_adler32_update(sum, b.data() + at, std::min<size_t>(1234, b.size() - at));
    EXPECT_EQ(sum, zlib_adler(b));
}

// ---- writing ---------------------------------------------------------------------------------

struct RawOutput {
    // Owns a muxing context with its streams. The context is allocated before the constructor body
    // stores the muxer in it. Add the streams first, then call write() once.
    ConmuxContext* s = av_alloc_format_context();
    explicit RawOutput(const char* format) { s->muxer = guess_format(format, nullptr, nullptr); }
    ~RawOutput() {
        // Codec contexts go before the streams that point to them, and the context goes last
        // because the loop still reads its stream list.
        for (uint32_t i = 0; i < s->stream_count; i++) {
            sonvid_free_context(s->streams[i]->codec);
            av_free(s->streams[i]);
        }
        av_free(s->priv);
        av_free_format_context(s);
    }
    void add_audio(CodecID id, int rate, int channels) {
        // The current count becomes the new stream's number, so streams are numbered from 0 in the
        // order they are added.
        AVElemStream* st = av_new_stream(s, int(s->stream_count));
        st->codec->codec_type = CODEC_TYPE_AUDIO;
        st->codec->codec_id = id;
        st->codec->sample_rate = rate;
        st->codec->channels = channels;
        st->codec->frame_size = id == CODEC_ID_MP2 ? 1152 : 0;
        st->codec->bit_rate = 128000;
    }
    void add_video(CodecID id) {
        AVElemStream* st = av_new_stream(s, int(s->stream_count));
        st->codec->codec_type = CODEC_TYPE_VIDEO;
        st->codec->codec_id = id;
        // One tick per picture at 25 pictures a second. The checksum test relies on this for its
        // step of 90000 / 25 = 3600.
        st->codec->time_base = {1, 25};
        st->codec->width = 64;
        st->codec->height = 48;
    }
    // Writes the packets (stream, dts, payload) and returns the first failure, or 0.
    int write(const std::string& url, const std::vector<std::pair<int, Bytes>>& packets,
              bool with_times = false) {
        // A muxer with FMT_NO_FILE does its work without io, so io is neither opened here nor
        // flushed and closed at the end.
        const bool needs_file = !(s->muxer->flags & FMT_NO_FILE);
        if (needs_file)
            if (int ret = url_fopen(&s->io, url.c_str(), URL_WRITE_ONLY); ret < 0)
                return ret;
        // Parameters are set before the header is written, and a failure here skips the header,
        // the packets and the trailer.
        int ret = av_set_parameters(s, nullptr);
        if (ret >= 0)
            ret = av_write_header(s);
        int64_t t = 0;
        for (const auto& [stream, payload] : packets) {
            // The first error stops the writing but does not return at once, so the file below is
            // still closed and the error still reaches the caller.
            if (ret < 0)
                break;
            AVDataPacket p;
            av_new_packet(&p, int(payload.size()));
            // An empty payload is a valid packet, but its data pointer may be null, which memcpy
            // must not be given.
            if (!payload.empty())
                std::memcpy(p.data, payload.data(), payload.size());
            p.stream_index = stream;
            // Times start at 3600 and rise by one picture of 1/25 s in 1/90000 units. Without the
            // flag the packet keeps the times av_new_packet gave it.
            if (with_times)
                p.pts = p.dts = (t += 3600);
            ret = av_interleaved_write_frame(s, &p);
            // Runs before the error check of the next round, so the packet is released even when
            // writing it failed.
            av_free_packet(&p);
        }
        if (ret >= 0)
            ret = av_write_trailer(s);
        if (needs_file) {
            // Buffered bytes must be flushed before the close, or the end of the file could be
            // missing when a test reads it back. ret is left alone, so it still holds the first
            // failure.
            put_flush_packet(&s->io);
            url_fclose(&s->io);
        }
        return ret;
    }
};

TEST(RawMuxers, PayloadsAreWrittenAsTheyAre) {
    TempDir dir;
    struct Case {
        const char* format;
        bool video;
        CodecID id;
    } cases[] = {
        {"mp2", false, CODEC_ID_MP2},
        {"mp3", false, CODEC_ID_MP3},
        {"ac3", false, CODEC_ID_AC3},
        {"mpeg1video", true, CODEC_ID_MPEG1VIDEO},
        {"mpeg2video", true, CODEC_ID_MPEG2VIDEO},
        {"s16le", false, CODEC_ID_PCM_S16LE},
        {"s16be", false, CODEC_ID_PCM_S16BE},
        {"u16le", false, CODEC_ID_PCM_U16LE},
        {"u16be", false, CODEC_ID_PCM_U16BE},
        {"s8", false, CODEC_ID_PCM_S8},
        {"u8", false, CODEC_ID_PCM_U8},
        {"mulaw", false, CODEC_ID_PCM_MULAW},
        {"alaw", false, CODEC_ID_PCM_ALAW},
    };
    for (const Case& c : cases) {
        RawOutput out(c.format);
        ASSERT_NE(out.s->muxer, nullptr) << c.format;
        if (c.video)
            out.add_video(c.id);
        else
            out.add_audio(c.id, 48000, 2);
        std::vector<std::pair<int, Bytes>> packets;
        Bytes all;
        // The sizes run from 100 to 803 bytes and the content is random, not real frames. Framing,
        // padding or parsing added by a muxer would therefore show up in the comparison.
        for (int i = 0; i < 20; i++) {
            packets.push_back({0, noise(size_t(100 + i * 37), unsigned(i))});
            all.insert(all.end(), packets.back().second.begin(), packets.back().second.end());
        }
        const std::string path = dir.file(std::string("out.") + c.format);
        // Video packets are given times. Audio packets go in without them.
        ASSERT_EQ(out.write(path, packets, c.video), 0) << c.format;
        EXPECT_TRUE(read_file(path) == all) << c.format;
    }
}

TEST(RawMuxers, VideoElementaryStreamsTolerateTimestampDisorder) {
    TempDir dir;
    RawOutput out("mpeg2video");
    out.add_video(CODEC_ID_MPEG2VIDEO);
    const std::string path = dir.file("out.m2v");
    // The calls are made by hand because RawOutput::write produces rising times and so could not
    // create the disorder.
    ASSERT_EQ(url_fopen(&out.s->io, path.c_str(), URL_WRITE_ONLY), 0);
    ASSERT_EQ(av_write_header(out.s), 0);
    // The second packet goes back in time and the third repeats its timestamp. Both must still be
    // accepted.
    for (int64_t t : {7200, 3600, 3600}) {
        AVDataPacket p;
        av_new_packet(&p, 4);
        p.pts = p.dts = t;
        EXPECT_EQ(av_write_frame(out.s, &p), 0);
        av_free_packet(&p);
    }
    EXPECT_EQ(av_write_trailer(out.s), 0);
    put_flush_packet(&out.s->io);
    url_fclose(&out.s->io);
    // Three packets of 4 bytes. The payloads are not filled in, so the length is what can be
    // checked.
    EXPECT_EQ(read_file(path).size(), 12u);
}

TEST(RawMuxers, Mp2FromTwolameCopiesThroughUnchanged) {
    if (!have("twolame") || !have("sox"))
        GTEST_SKIP() << "twolame or sox not installed";
    TempDir dir;
    const std::string wav = dir.file("in.wav"), mp2 = dir.file("in.mp2"), out = dir.file("out.mp2");
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 -b 16 " + wav + " synth 1 sine 440 && "
                           "twolame --quiet -b 192 " + wav + " " + mp2).c_str()),
              0);
    ConmuxContext* in = nullptr;
    ASSERT_EQ(av_open_input_file(&in, mp2.c_str(), nullptr, 0, nullptr), 0);
    ASSERT_EQ(av_find_stream_info(in) >= 0, true);
    RawOutput o("mp2");
    o.add_audio(CODEC_ID_MP2, 48000, 2);
    std::vector<std::pair<int, Bytes>> packets;
    AVDataPacket p;
    // Each payload is copied before its packet is freed, so the input can be closed before
    // anything is written.
    while (av_read_frame(in, &p) >= 0) {
        packets.push_back({0, Bytes(p.data, p.data + p.size)});
        av_free_packet(&p);
    }
    av_close_input_file(in);
    ASSERT_EQ(o.write(out, packets), 0);
    // Equality with the source file covers both directions: the demuxer cut the stream without
    // loss, and the muxer added nothing.
    EXPECT_TRUE(read_file(out) == read_file(mp2));
}

TEST(ChecksumMuxers, FramecrcLinePerPacketAndCrcForTheFile) {
    TempDir dir;
    std::vector<std::pair<int, Bytes>> packets;
    Bytes all;
    for (int i = 0; i < 12; i++) {
        const int stream = i % 2;
        // Packet 5 is empty. It is the third packet of stream 1, so its line reads "1, 7200, 0,
        // 0x00000001": the checksum of no data is the start value 1.
        packets.push_back({stream, noise(size_t(i == 5 ? 0 : 50 + 300 * i), unsigned(i))});
        all.insert(all.end(), packets.back().second.begin(), packets.back().second.end());
    }

    RawOutput frames("framecrc");
    frames.add_video(CODEC_ID_RAWVIDEO);
    frames.add_video(CODEC_ID_RAWVIDEO);
    const std::string framecrc = dir.file("f.txt");
    ASSERT_EQ(frames.write(framecrc, packets), 0);
    // Each stream counts its own frames: dts 0, 3600, ... in 1/90000 for 1/25 pictures.
    std::string expect;
    // One counter per stream, because packets of the two streams alternate and each pair shares
    // the same time.
    int64_t dts[2] = {0, 0};
    for (const auto& [stream, payload] : packets) {
        char line[96];
        std::snprintf(line, sizeof(line), "%d, %lld, %d, 0x%08x\n", stream,
                      static_cast<long long>(dts[stream]), int(payload.size()),
                      unsigned(zlib_adler(payload)));
        dts[stream] += 3600;
        expect += line;
    }
    EXPECT_EQ(read_text(framecrc), expect);

    RawOutput whole("crc");
    whole.add_video(CODEC_ID_RAWVIDEO);
    whole.add_video(CODEC_ID_RAWVIDEO);
    const std::string crc = dir.file("c.txt");
    // One checksum runs over both streams in the order of writing. It matches the joined payloads
    // because the packets alternate with equal times, so interleaving has no reason to reorder
    // them.
    ASSERT_EQ(whole.write(crc, packets), 0);
    char line[32];
    std::snprintf(line, sizeof(line), "CRC=0x%08x\n", unsigned(zlib_adler(all)));
    EXPECT_EQ(read_text(crc), line);
}

TEST(NullMuxer, AcceptsEverythingAndWritesNothing) {
    RawOutput out("null");
    ASSERT_NE(out.s->muxer, nullptr);
    // Pins the exact flag set of the null muxer, so a change to any flag must be made here too.
    EXPECT_EQ(out.s->muxer->flags, 0xA1);
    out.add_video(CODEC_ID_RAWVIDEO);
    out.add_audio(CODEC_ID_PCM_S16LE, 44100, 2);
    std::vector<std::pair<int, Bytes>> packets = {{0, noise(1000, 1)}, {1, noise(4, 2)},
                                                  {0, noise(10, 3)}};
    EXPECT_EQ(out.write("", packets), 0);
    // The buffer stays null because write() did not open io for this muxer.
    EXPECT_EQ(out.s->io.buffer, nullptr);
}

// ---- raw PCM reading -------------------------------------------------------------------------

TEST(PcmDemuxers, NeedRateAndChannels) {
    TempDir dir;
    const std::string path = dir.file("x.raw");
    std::ofstream(path, std::ios::binary) << "0123456789";
    struct Case {
        int rate, channels;
    } bad[] = {{0, 0}, {8000, 0}, {0, 2}, {-8000, 1}, {8000, 100000}};
    for (const Case& c : bad) {
        // Clearing the structure leaves the rate and channel count as the only settings given.
        AVOpenParams ap = {};
        ap.sample_rate = c.rate;
        ap.channels = c.channels;
        ConmuxContext* s = nullptr;
        EXPECT_LT(av_open_input_file(&s, path.c_str(), av_find_input_format("s16le"), 0, &ap), 0)
            << c.rate << " " << c.channels;
        // A failed open must leave the pointer null, so there is nothing for the caller to close.
        EXPECT_EQ(s, nullptr);
    }
    ConmuxContext* s = nullptr;
    EXPECT_LT(av_open_input_file(&s, path.c_str(), av_find_input_format("s16le"), 0, nullptr), 0);
}

TEST(PcmDemuxers, ReadSoxRawInEveryLayout) {
    if (!have("sox"))
        GTEST_SKIP() << "sox not installed";
    TempDir dir;
    struct Case {
        const char* format;
        const char* sox_args;
        CodecID id;
        // Size of one sample of one channel. Multiplied by the channel count it gives the expected
        // block_align.
        int bytes;
    } cases[] = {
        {"s16le", "-e signed -b 16 -L", CODEC_ID_PCM_S16LE, 2},
        {"s16be", "-e signed -b 16 -B", CODEC_ID_PCM_S16BE, 2},
        {"u16le", "-e unsigned -b 16 -L", CODEC_ID_PCM_U16LE, 2},
        {"u16be", "-e unsigned -b 16 -B", CODEC_ID_PCM_U16BE, 2},
        {"s8", "-e signed -b 8", CODEC_ID_PCM_S8, 1},
        {"u8", "-e unsigned -b 8", CODEC_ID_PCM_U8, 1},
        {"mulaw", "-e u-law", CODEC_ID_PCM_MULAW, 1},
        {"alaw", "-e a-law", CODEC_ID_PCM_ALAW, 1},
    };
    for (const Case& c : cases) {
        // Five channels give sample frames of 5 or 10 bytes, sizes that are not powers of two, so
        // a packet size not rounded to whole frames is noticed.
        for (int channels : {1, 2, 5}) {
            // The rate changes with the channel count, so a value kept from an earlier open would
            // be noticed. It also divides evenly by 4, which the seek below needs.
            const int rate = 8000 * channels;
            const std::string path = dir.file(std::string(c.format) + ".raw");
            const std::string gen = "sox -n -r " + std::to_string(rate) + " -c " +
                                    std::to_string(channels) + " -t raw " + c.sox_args + " " +
                                    path + " synth 0.37 sine 200-2000";
            ASSERT_EQ(std::system(gen.c_str()), 0) << gen;
            AVOpenParams ap = {};
            ap.sample_rate = rate;
            ap.channels = channels;
            ConmuxContext* s = nullptr;
            ASSERT_EQ(av_open_input_file(&s, path.c_str(), av_find_input_format(c.format), 0, &ap),
                      0)
                << c.format;
            const SonvidContext* codec = s->streams[0]->codec;
            EXPECT_EQ(codec->codec_id, c.id);
            EXPECT_EQ(codec->sample_rate, rate);
            EXPECT_EQ(codec->channels, channels);
            EXPECT_EQ(codec->block_align, channels * c.bytes);
            Bytes got;
            AVDataPacket p;
            int64_t expect_pts = 0;
            while (av_read_frame(s, &p) >= 0) {
                EXPECT_EQ(p.size % codec->block_align, 0) << c.format;
                EXPECT_EQ(p.pts, expect_pts) << c.format;
                // pts counts sample frames, not bytes: a packet of 4000 bytes with a block_align
                // of 4 moves the expected time on by 1000.
                expect_pts += p.size / codec->block_align;
                got.insert(got.end(), p.data, p.data + p.size);
                av_free_packet(&p);
            }
            EXPECT_TRUE(got == read_file(path)) << c.format << " " << channels;

            // Seeking lands on a whole sample frame: a quarter second in.
            ASSERT_GE(av_seek_frame(s, 0, rate / 4, SEEK_BACKWARD), 0);
            // The read loop above ran to the end of the file, so this also shows that a seek makes
            // reading possible again.
            ASSERT_EQ(av_read_frame(s, &p), 0);
            // The position must match exactly. For two 16-bit channels at 16000 Hz that is sample
            // frame 4000, at byte 16000 of the data read earlier. The file lasts 0.37 s, so a
            // quarter second lies inside it.
            EXPECT_EQ(p.pts, rate / 4);
            EXPECT_EQ(0, std::memcmp(p.data, got.data() + size_t(rate / 4) * codec->block_align,
                                     size_t(p.size)));
            av_free_packet(&p);
            av_close_input_file(s);
        }
    }
}

}  // namespace
