// Stream analysis: codec parameters, frame-rate guesses, read-ahead packets handed out again,
// the read limits, identification of unknown audio, and start time, duration and bit rate
// estimation; then whole files made by sox and mplex.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "container/demux.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "tests/demux_test_support.h"

namespace {

std::string temp_path(const char* name) { return temp_path_for("stream_analysis_", name); }

// Captures what is logged at the information level and below.
std::string g_log;
// Messages above AV_LOG_INFO are dropped. The rest are appended with nothing between them, so a
// message logged in several calls reads as one piece of text. Nothing is cleared here: a test
// calls g_log.clear() before the part it wants to examine.
void capture_log(void*, int level, const char* fmt, va_list vl) {
    if (level > AV_LOG_INFO)
        return;
    char line[1024];
    // vsnprintf cuts a longer message to 1023 characters, so a search in g_log can rely on the
    // start of a message but not on a very long tail.
    std::vsnprintf(line, sizeof(line), fmt, vl);
    g_log += line;
}

// ---- a scripted demuxer --------------------------------------------------------------------

struct ScriptStream {
    // The defaults describe a video stream about which nothing is known: no codec, no width, no
    // pixel format and no times. Each test sets just the fields it needs.
    int type = CODEC_TYPE_VIDEO;
    CodecID id = CODEC_ID_NONE;
    // With this default, 3600 ticks are 40 ms, one frame at 25 frames per second.
    AVRatio time_base = {1, 90000};
    // A zero denominator stands for an unknown codec time base, and the analysis must not divide
    // by it.
    AVRatio codec_time_base = {0, 0};
    int sample_rate = 0;
    int width = 0;
    int pix_fmt = -1;
    int bit_rate = 0;
    int64_t start_time = NO_TIMESTAMP;
    int64_t duration = NO_TIMESTAMP;
};

struct ScriptPacket {
    int stream = 0;
    int64_t pts = NO_TIMESTAMP;
    int64_t dts = NO_TIMESTAMP;
    // One zero byte, so a packet that names no payload still has something to read.
    std::vector<uint8_t> data = {0};
    int duration = 0;
};

struct Script {
    std::vector<ScriptStream> streams;
    std::vector<ScriptPacket> packets;
    // Index of the packet to be handed out next. Tests also read it afterwards to see how far the
    // analysis went into the script.
    size_t next = 0;
};

// Not owned. The callbacks below take their script from here and not from the context, so opening
// a second script redirects reads on the first context as well. Finish reading one input before
// opening the next.
Script* g_script = nullptr;

// Streams are created in script order, so the index in ScriptPacket::stream is the index of the
// stream in the context.
int script_read_header(ConmuxContext* s, AVOpenParams*) noexcept {
    for (const ScriptStream& d : g_script->streams) {
        AVElemStream* st = av_new_stream(s, 0);
        if (!st)
            return ERR_NO_MEMORY;
        av_set_pts_info(st, 64, d.time_base.num, d.time_base.den);
        st->codec->codec_type = d.type;
        st->codec->codec_id = d.id;
        st->codec->time_base = d.codec_time_base;
        st->codec->sample_rate = d.sample_rate;
        st->codec->width = d.width;
        st->codec->pix_fmt = d.pix_fmt;
        st->codec->bit_rate = d.bit_rate;
        // Start time and duration are given in ticks of the stream's own time base, not in
        // microseconds.
        st->start_time = d.start_time;
        st->duration = d.duration;
    }
    return 0;
}

// Hands out one packet per call and returns ERR_IO after the last, which is how the analysis and
// av_read_frame learn that the input has ended.
int script_read_packet(ConmuxContext*, AVDataPacket* pkt) noexcept {
    Script* sc = g_script;
    if (sc->next >= sc->packets.size())
        return ERR_IO;
    const ScriptPacket& p = sc->packets[sc->next++];
    if (av_new_packet(pkt, static_cast<int>(p.data.size())) < 0)
        return ERR_NO_MEMORY;
    // An empty vector may return a null data pointer, which must not be passed to memcpy even with
    // a length of zero.
    if (!p.data.empty())
        std::memcpy(pkt->data, p.data.data(), p.data.size());
    pkt->stream_index = p.stream;
    pkt->pts = p.pts;
    pkt->dts = p.dts;
    pkt->duration = p.duration;
    return 0;
}

// There is no probe function, so this demuxer has to be passed explicitly when opening.
// FMT_NO_FILE is set because the name "script:" does not refer to a file that could be opened.
AVDemuxer script_demuxer = {
    .name = "script",
    .long_name = "scripted packets",
    .read_header = script_read_header,
    .read_packet = script_read_packet,
    .flags = FMT_NO_FILE,
};

// The script is kept by address, so it must outlive the reads on the returned input. In the tests
// the Script is declared before the InputPtr and is therefore destroyed after it.
InputPtr open_script(Script& sc) {
    g_script = &sc;
    ConmuxContext* s = nullptr;
    // EXPECT is used and not ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_EQ(av_open_input_file(&s, "script:", &script_demuxer, 0, nullptr), 0);
    return InputPtr(s);
}

// Walks the linked list of packets that the analysis read ahead and that av_read_frame has not
// handed out yet.
int buffered_packets(const ConmuxContext* s) {
    int n = 0;
    for (const AVPacketEntry* e = s->packet_buffer; e; e = e->next)
        n++;
    return n;
}

// Width and pixel format are enough for the analysis to treat the video parameters as known. The
// codec time base then decides whether it still reads packets to measure the frame rate.
ScriptStream video_with_parameters(AVRatio codec_tb) {
    ScriptStream v;
    v.codec_time_base = codec_tb;
    v.width = 352;
    v.pix_fmt = 0;
    return v;
}

// ---- frame rates -----------------------------------------------------------------------

TEST(FrameRate, FewIntervalsFallBackToTheSmallerOfCodecAndStreamRates) {
    // The guess is the smaller of the two rates, each the inverse of a time base. For codec 1/25
    // and stream 1/90000 the rates are 25 and 90000, so 25/1 is expected, and swapping the two
    // must give the same answer.
    struct Case {
        AVRatio codec_tb, stream_tb;
        AVRatio want;
    } cases[] = {
        {{1, 25}, {1, 90000}, {25, 1}},
        {{1, 90000}, {1, 25}, {25, 1}},
        {{1, 30}, {1, 30}, {30, 1}},
        {{0, 0}, {0, 0}, {0, 0}},   // nothing known, and nothing divided by zero
    };
    for (const Case& c : cases) {
        Script sc;
        ScriptStream v = video_with_parameters(c.codec_tb);
        v.time_base = c.stream_tb;
        sc.streams = {v};
        // A single packet gives no interval, so the time bases are all there is to go by.
        sc.packets = {{.dts = 0}};
        InputPtr in = open_script(sc);
        EXPECT_GE(av_find_stream_info(in.get()), 0);
        EXPECT_EQ(in->streams[0]->frame_rate_guess.num, c.want.num) << c.codec_tb.den;
        EXPECT_EQ(in->streams[0]->frame_rate_guess.den, c.want.den) << c.codec_tb.den;
    }
}

// The expected rate is 90000 * per / spacing. For 3003 that is 90000/3003 = 30000/1001, and for
// 15015 over 4 it is 360000/15015 = 24000/1001.
TEST(FrameRate, MeasuredFromTheSpacingOfTimestamps) {
    struct Case {
        // The divisor allows a spacing that is not a whole number of ticks: 15015/4 is 3753.75, so
        // the time stamps step by 3753 or 3754 before jitter is added.
        int64_t spacing, per;   // spacing / per ticks of 1/90000 between frames
        AVRatio want;
    } cases[] = {{3003, 1, {30000, 1001}}, {3600, 1, {25, 1}},       {3750, 1, {24, 1}},
                 {15015, 4, {24000, 1001}}, {1800, 1, {50, 1}},       {7200, 1, {25, 2}},
                 {3003, 2, {60000, 1001}}};
    for (const Case& c : cases) {
        Script sc;
        sc.streams = {video_with_parameters({1, 90000})};
        // 40 packets give 39 intervals, more than the 20 the analysis wants for a time base this
        // fine.
        for (int i = 0; i < 40; i++) {
            // Jitter of a few ticks, as muxers round.
            const int64_t jitter = (i * 7) % 3 - 1;
            // The jitter runs through -1, 0 and 1 as i grows. The first packet has none and stays
            // at exactly 1000, so the sequence has a fixed start.
            sc.packets.push_back({.dts = 1000 + i * c.spacing / c.per + (i ? jitter : 0)});
        }
        InputPtr in = open_script(sc);
        EXPECT_GE(av_find_stream_info(in.get()), 0);
        EXPECT_EQ(in->streams[0]->frame_rate_guess.num, c.want.num) << c.spacing;
        EXPECT_EQ(in->streams[0]->frame_rate_guess.den, c.want.den) << c.spacing;
    }
}

// ---- read-ahead and limits ----------------------------------------------------------------

TEST(Analysis, PacketsReadAheadComeOutFirstAndInOrder) {
    Script sc;
    sc.streams = {video_with_parameters({1, 90000}),
                  ScriptStream{.type = CODEC_TYPE_AUDIO, .id = CODEC_ID_PCM_S16LE}};
    // Each packet is recognisable by its size, 10 + i, and by its bytes, all equal to i. Even
    // packets belong to the video stream and odd ones to the audio stream, so a swap or a loss
    // shows up in the checks below.
    for (int i = 0; i < 60; i++)
        sc.packets.push_back({.stream = i % 2, .pts = i * 1800,
                              .data = std::vector<uint8_t>(static_cast<size_t>(10 + i), uint8_t(i))});
    // The audio stream never learns its sample rate: analysis reads everything.
    InputPtr in = open_script(sc);
    const int ret = av_find_stream_info(in.get());
    EXPECT_EQ(ret, 0);
    // The whole script now sits in the buffer, so the reads that follow are served from kept
    // packets.
    EXPECT_EQ(buffered_packets(in.get()), 60);
    for (int i = 0; i < 60; i++) {
        AVDataPacket pkt;
        ASSERT_EQ(av_read_frame(in.get(), &pkt), 0) << i;
        EXPECT_EQ(pkt.stream_index, i % 2);
        EXPECT_EQ(pkt.size, 10 + i);
        EXPECT_EQ(pkt.data[pkt.size - 1], uint8_t(i));
        EXPECT_EQ(pkt.data[pkt.size], 0);   // a kept packet owns a padded copy
        EXPECT_EQ(pkt.pts, i * 1800);
        // Each packet handed out belongs to the caller, who must free it before reusing the
        // structure.
        av_free_packet(&pkt);
    }
    AVDataPacket pkt;
    // With the buffer empty the read goes on to the demuxer, which is at its end too, so no packet
    // comes out twice.
    EXPECT_LT(av_read_frame(in.get(), &pkt), 0);
}

// The two halves differ in the codec time base. With 1/25 the analysis is content at once and
// returns 0, the number of packets it read. With 1/90000 it reads until it has its intervals.
TEST(Analysis, StopsWhenParametersAreKnownAndCountsPackets) {
    Script sc;
    sc.streams = {video_with_parameters({1, 25})};   // coarse codec time base: nothing to measure
    for (int i = 0; i < 10; i++)
        sc.packets.push_back({.dts = i});
    InputPtr in = open_script(sc);
    EXPECT_EQ(av_find_stream_info(in.get()), 0);
    EXPECT_EQ(buffered_packets(in.get()), 0);
    // The buffer being empty would also fit packets that were read and thrown away; the script's
    // cursor proves that the demuxer was not asked at all.
    EXPECT_EQ(sc.next, 0u);

    // A fine-grained time base wants 20 intervals: 21 packets.
    Script fine;
    fine.streams = {video_with_parameters({1, 90000})};
    // Far more packets than needed, so the result of 21 comes from the analysis being satisfied
    // and not from the end of the input.
    for (int i = 0; i < 100; i++)
        fine.packets.push_back({.dts = i * 3600});
    InputPtr in2 = open_script(fine);
    EXPECT_EQ(av_find_stream_info(in2.get()), 21);
    EXPECT_EQ(buffered_packets(in2.get()), 21);
}

TEST(Analysis, MissingParametersAreReportedAtTheEndOfInput) {
    // The callback applies to the whole process. It is put back further down, and no fatal
    // assertion stands in between that could leave the test early.
    av_log_set_callback(capture_log);
    g_log.clear();
    Script sc;
    // The defaults leave the width at 0 and the pixel format at -1, and two packets of one zero
    // byte teach the analysis nothing more.
    sc.streams = {ScriptStream{}};   // video with no size
    sc.packets = {{.dts = 0}, {.dts = 3600}};
    InputPtr in = open_script(sc);
    EXPECT_EQ(av_find_stream_info(in.get()), -1);
    EXPECT_NE(g_log.find("Could not find codec parameters ("), std::string::npos) << g_log;

    // One understood stream is enough for success; the other is still reported.
    g_log.clear();
    Script two;
    two.streams = {ScriptStream{}, ScriptStream{.type = CODEC_TYPE_AUDIO, .sample_rate = 8000}};
    two.packets = {{.stream = 0}, {.stream = 1}};
    InputPtr in2 = open_script(two);
    EXPECT_EQ(av_find_stream_info(in2.get()), 0);
    // The first match is also the last, so exactly one stream was reported. If there were no
    // message at all, both searches would return npos and compare equal, which is why the next
    // check is needed.
    EXPECT_EQ(g_log.find("Could not find codec parameters ("), g_log.rfind("Could not find"));
    EXPECT_NE(g_log.find("Could not find codec parameters ("), std::string::npos);
    av_log_set_callback(av_log_default_callback);

    // No streams at all: nothing needs work and nothing is read.
    Script none;
    InputPtr in3 = open_script(none);
    EXPECT_EQ(av_find_stream_info(in3.get()), 0);
}

// Two separate limits end the analysis here, and they differ in what they return: the byte limit
// gives the number of packets read, the duration limit gives 0.
TEST(Analysis, ReadLimitsBytesAndAnalysedDuration) {
    // Unknown audio needs work for ever: the 5000000-byte limit stops it.
    Script big;
    big.streams = {ScriptStream{.type = CODEC_TYPE_AUDIO, .sample_rate = 48000}};
    // 50 packets of 100000 bytes make 5000000 bytes. The script holds twice as many, so the limit
    // is what ends the reading.
    for (int i = 0; i < 100; i++)
        big.packets.push_back({.data = std::vector<uint8_t>(100000, 0x11)});
    InputPtr in = open_script(big);
    EXPECT_EQ(av_find_stream_info(in.get()), 50);
    EXPECT_EQ(buffered_packets(in.get()), 50);

    // One second per packet; durations count from the third packet, so the default
    // 3000000 microseconds are reached at the fifth.
    Script timed;
    timed.streams = {ScriptStream{.type = CODEC_TYPE_AUDIO, .sample_rate = 48000}};
    // 90000 ticks of 1/90000 are one second. Packets three, four and five add 1000000 microseconds
    // each and reach 3000000.
    for (int i = 0; i < 20; i++)
        timed.packets.push_back({.pts = i * 90000, .duration = 90000});
    InputPtr in2 = open_script(timed);
    EXPECT_EQ(av_find_stream_info(in2.get()), 0);
    // The return value is 0 in this case, so the number of packets read has to be taken from the
    // buffer.
    EXPECT_EQ(buffered_packets(in2.get()), 5);
}

// The length is checked before the comparison, so fewer than four bytes give a score of 0 and are
// never read past their end.
int fake_mp3_probe(AVProbeBuffer* p) noexcept {
    return p->byte_count >= 4 && std::memcmp(p->bytes, "MP3!", 4) == 0 ? 50 : 0;
}
int fake_ac3_probe(AVProbeBuffer* p) noexcept {
    return p->byte_count >= 4 && std::memcmp(p->bytes, "AC3!", 4) == 0 ? 50 : 0;
}
// Both fakes reuse the scripted callbacks to be complete entries. What tells them apart is the
// probe, and their magic bytes differ, so at most one of them recognises a payload.
AVDemuxer fake_mp3 = {.name = "mp3x", .long_name = "x", .probe = fake_mp3_probe,
                      .read_header = script_read_header, .read_packet = script_read_packet};
AVDemuxer fake_ac3 = {.name = "ac3x", .long_name = "x", .probe = fake_ac3_probe,
                      .read_header = script_read_header, .read_packet = script_read_packet};

TEST(Analysis, UnknownAudioIsIdentifiedByProbingItsPayload) {
    DemuxerList list{&fake_mp3, &fake_ac3};
    // The last case matches neither probe. The codec must then stay unknown and parsing must stay
    // off.
    struct Case {
        const char* magic;
        CodecID want;
        int want_mode;
    } cases[] = {{"MP3!", CODEC_ID_MP3, PARSE_FULL}, {"AC3!", CODEC_ID_AC3, PARSE_FULL},
                 {"????", CODEC_ID_NONE, PARSE_NONE}};
    for (const Case& c : cases) {
        Script sc;
        sc.streams = {ScriptStream{.type = CODEC_TYPE_AUDIO, .sample_rate = 48000}};
        // Every packet starts with the magic, so the payload is recognised whether it is probed
        // from one packet or from several joined together.
        for (int i = 0; i < 5; i++)
            sc.packets.push_back({.data = {uint8_t(c.magic[0]), uint8_t(c.magic[1]),
                                           uint8_t(c.magic[2]), uint8_t(c.magic[3]), 0, 0}});
        InputPtr in = open_script(sc);
        // The return value is left unchecked, because the cases are about the codec and the parse
        // mode alone.
        av_find_stream_info(in.get());
        EXPECT_EQ(in->streams[0]->codec->codec_id, c.want) << c.magic;
        EXPECT_EQ(in->streams[0]->parse_mode, c.want_mode) << c.magic;
    }
}

// ---- timing estimation -----------------------------------------------------------------

TEST(Timing, StreamTimesFillTheContextAndTheOtherStreams) {
    Script sc;
    // 90000 and 900000 ticks of 1/90000 are 1 s and 10 s, so the context gets 1000000 and 10000000
    // microseconds. The second stream has no times of its own and receives the same two values in
    // its 1/1000 ticks, 1000 and 10000.
    sc.streams = {ScriptStream{.type = CODEC_TYPE_AUDIO, .sample_rate = 8000, .start_time = 90000,
                               .duration = 900000},
                  ScriptStream{.type = CODEC_TYPE_AUDIO, .time_base = {1, 1000},
                               .sample_rate = 8000}};
    InputPtr in = open_script(sc);
    EXPECT_EQ(av_find_stream_info(in.get()), 0);
    EXPECT_EQ(in->start_time, 1000000);
    EXPECT_EQ(in->duration, 10000000);
    EXPECT_EQ(in->streams[1]->start_time, 1000);
    EXPECT_EQ(in->streams[1]->duration, 10000);
    EXPECT_EQ(in->bit_rate, 0);   // no file, no size
}

// A file of 1000-byte records: 'P' and a big-endian pts when timestamped, zeros otherwise.
constexpr int REC = 1000;

// All codec parameters are given here, so the analysis has nothing to learn from packets and the
// tests below exercise the timing estimation alone.
int rec_read_header(ConmuxContext* s, AVOpenParams*) noexcept {
    AVElemStream* st = av_new_stream(s, 0xC0);
    if (!st)
        return ERR_NO_MEMORY;
    st->codec->codec_type = CODEC_TYPE_AUDIO;
    st->codec->codec_id = CODEC_ID_PCM_S16LE;
    st->codec->sample_rate = 48000;
    st->codec->channels = 2;
    // The estimate from the file size depends on this rate: 64000 bits per second are 8000 bytes
    // per second.
    st->codec->bit_rate = 64000;
    return 0;
}

// A shorter record at the end of the file is still returned; no data or an error becomes ERR_IO.
int rec_read_packet(ConmuxContext* s, AVDataPacket* pkt) noexcept {
    const int n = av_get_packet(&s->io, pkt, REC);
    if (n <= 0)
        return ERR_IO;
    // The mark and the eight bytes of the time stamp need nine bytes, so a shorter tail is never
    // searched for one. Other records leave pkt->pts as it was.
    if (n >= 9 && pkt->data[0] == 'P') {
        uint64_t v = 0;
        for (int b = 1; b <= 8; b++)
            v = v << 8 | pkt->data[b];
        pkt->pts = static_cast<int64_t>(v);
    }
    return 0;
}

// The two entries share their callbacks, so a difference in how the analysis treats them can come
// from the names alone.
AVDemuxer rec_mpeg_demuxer = {.name = "mpeg", .long_name = "records named like a program stream",
                              .read_header = rec_read_header, .read_packet = rec_read_packet};
AVDemuxer rec_plain_demuxer = {.name = "records", .long_name = "records",
                               .read_header = rec_read_header, .read_packet = rec_read_packet};

// Writes at an absolute offset without filling the space before it, which keeps a 10 MB test file
// sparse. The offset must be a multiple of REC, or a reader stepping through from the start would
// not meet the mark at the head of a record.
void put_record(int fd, int64_t offset, int64_t pts) {
    uint8_t r[REC] = {'P'};
    for (int b = 1; b <= 8; b++)
        r[b] = static_cast<uint8_t>(static_cast<uint64_t>(pts) >> (64 - 8 * b));
    ASSERT_EQ(pwrite(fd, r, REC, offset), REC);
}

// The file has time stamps at its start and near its end and zeros elsewhere, so the duration has
// to come from looking at both ends.
TEST(Timing, ProgramStreamDurationFromFirstAndLastTimestamps) {
    const std::string path = temp_path("sparse.mpg");
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    put_record(fd, 0, 0);
    put_record(fd, 10000000 - 250000, 900000);
    put_record(fd, 10000000 - 2000, 899000);   // later but smaller: the largest counts
    // The last record ends at 9999000, so this extends the file by a final kilobyte of zeros, a
    // record without a time stamp.
    ASSERT_EQ(ftruncate(fd, 10000000), 0);
    close(fd);

    ConmuxContext* s = nullptr;
    ASSERT_EQ(av_open_input_file(&s, path.c_str(), &rec_mpeg_demuxer, 0, nullptr), 0);
    InputPtr in(s);
    EXPECT_EQ(av_find_stream_info(s), 0);
    EXPECT_EQ(s->file_size, 10000000);
    EXPECT_EQ(s->streams[0]->start_time, 0);
    EXPECT_EQ(s->streams[0]->duration, 900000);
    EXPECT_EQ(s->start_time, 0);
    EXPECT_EQ(s->duration, 10000000);
    // 900000 ticks are 10 s, and 10000000 bytes * 8 / 10 s give 8000000 bits per second.
    EXPECT_EQ(s->bit_rate, 8000000);
    EXPECT_EQ(url_ftell(&s->io), 0);   // back where analysis began
    AVDataPacket pkt;
    ASSERT_EQ(av_read_frame(s, &pkt), 0);
    EXPECT_EQ(pkt.pos, 0);
    EXPECT_EQ(pkt.pts, 0);
    av_free_packet(&pkt);
    std::remove(path.c_str());
}

TEST(Timing, DurationFromBitRateWhenNothingElseIsKnown) {
    const std::string path = temp_path("records.bin");
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // Zeros never start with 'P', so no record has a time stamp and the size and the bit rate
        // remain as the only sources.
        std::vector<uint8_t> zeros(80000, 0);
        std::fwrite(zeros.data(), 1, zeros.size(), f);
        std::fclose(f);
    }
    ConmuxContext* s = nullptr;
    ASSERT_EQ(av_open_input_file(&s, path.c_str(), &rec_plain_demuxer, 0, nullptr), 0);
    InputPtr in(s);
    EXPECT_EQ(av_find_stream_info(s), 0);
    EXPECT_EQ(s->streams[0]->start_time, 0);
    // 80000 * 8 / 64000 = 10 s, which is 900000 ticks of 1/90000.
    EXPECT_EQ(s->streams[0]->duration, 900000);   // 80000 bytes at 64 kbit/s: 10 s
    EXPECT_EQ(s->duration, 10000000);
    EXPECT_EQ(s->bit_rate, 64000);
    std::remove(path.c_str());
}

TEST(Timing, EmptyFileAndZeroTimeBasesDoNotDivideByZero) {
    const std::string path = temp_path("empty.mpg");
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    // Both ways of estimating are run on a size of zero: from time stamps and from the bit rate.
    // The duration must stay unset and not become 0.
    for (AVDemuxer* d : {&rec_mpeg_demuxer, &rec_plain_demuxer}) {
        ConmuxContext* s = nullptr;
        ASSERT_EQ(av_open_input_file(&s, path.c_str(), d, 0, nullptr), 0);
        InputPtr in(s);
        EXPECT_EQ(av_find_stream_info(s), 0);
        EXPECT_EQ(s->file_size, 0);
        EXPECT_EQ(s->duration, NO_TIMESTAMP);
    }
    std::remove(path.c_str());

    Script sc;
    // The first stream has zero denominators, the second a zero numerator. The second also states
    // a start time and a duration, but these cannot be converted, so the context's duration must
    // stay unset.
    sc.streams = {ScriptStream{.time_base = {0, 0}, .codec_time_base = {0, 0}},
                  ScriptStream{.type = CODEC_TYPE_AUDIO, .time_base = {0, 1}, .bit_rate = 1000,
                               .start_time = 5, .duration = 7}};
    for (int i = 0; i < 30; i++)
        sc.packets.push_back({.stream = i % 2, .pts = i, .dts = i, .duration = 3});
    InputPtr in = open_script(sc);
    EXPECT_EQ(av_find_stream_info(in.get()), -1);
    EXPECT_EQ(in->duration, NO_TIMESTAMP);
}

// ---- whole files from independent tools -------------------------------------------------

bool have_tool(const char* name) {
    // "command -v" exits with 0 when the shell finds the name. The name goes into the command
    // unquoted, so pass plain program names.
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

TEST(EndToEnd, WavFromSox) {
    if (!have_tool("sox") || !av_find_input_format("wav"))
        GTEST_SKIP() << "needs sox and the wav demuxer";
    const std::string path = temp_path("tone.wav");
    // 3.5 s at 22050 Hz with two 16-bit channels, that is 4 bytes per sample frame.
    const std::string cmd = "sox -n -r 22050 -c 2 -b 16 " + path + " synth 3.5 sine 440 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ConmuxContext* s = nullptr;
    // No demuxer is named, so the format has to be found by probing the file.
    ASSERT_EQ(av_open_input_file(&s, path.c_str(), nullptr, 0, nullptr), 0);
    InputPtr in(s);
    EXPECT_STREQ(s->demuxer->name, "wav");
    EXPECT_GE(av_find_stream_info(s), 0);
    ASSERT_EQ(s->stream_count, 1u);
    const SonvidContext* c = s->streams[0]->codec;
    EXPECT_EQ(c->sample_rate, 22050);
    EXPECT_EQ(c->channels, 2);
    ASSERT_NE(s->duration, NO_TIMESTAMP);
    EXPECT_NEAR(static_cast<double>(s->duration), 3500000.0, 50000.0);

    // Every sample comes out once, analysis read-ahead included.
    int64_t bytes = 0;
    AVDataPacket pkt;
    while (av_read_frame(s, &pkt) == 0) {
        bytes += pkt.size;
        av_free_packet(&pkt);
    }
    // 22050 * 7 / 2 = 77175 sample frames of 4 bytes, 308700 bytes in all. A kept packet that was
    // lost or given out twice would change this sum.
    EXPECT_EQ(bytes, int64_t{22050} * 7 / 2 * 4);

    // A seek in microseconds lands on the sample it names.
    ASSERT_EQ(av_seek_frame(s, -1, 1500000, SEEK_BACKWARD), 0);
    ASSERT_EQ(av_read_frame(s, &pkt), 0);
    const AVElemStream* st = s->streams[0];
    // pts * num / den turns ticks into seconds, whatever time base the demuxer chose.
    EXPECT_NEAR(static_cast<double>(pkt.pts) * st->time_base.num / st->time_base.den, 1.5, 0.01);
    av_free_packet(&pkt);
    std::remove(path.c_str());
}

// One program stream made by mjpegtools, twolame and sox, shared by the tests below.
class MplexFile : public ::testing::Test {
protected:
    // Runs once for the suite. If a tool is not there or a command fails, path_ stays empty, and
    // SetUp turns that into a skip for each test.
    static void SetUpTestSuite() {
        if (!have_tool("mplex") || !have_tool("mpeg2enc") || !have_tool("y4mcolorbars") ||
            !have_tool("twolame") || !have_tool("sox") || !av_find_input_format("mpeg"))
            return;
        const std::string base = temp_path("ps");
        const std::string m1v = base + ".m1v", mp2 = base + ".mp2", wav = base + ".wav";
        const std::string mpg = base + ".mpg";
        // 100 frames at 25 per second and a 4 s tone give both streams the same length. The steps
        // are joined with &&, so mplex runs only when both encoders have succeeded.
        const std::string cmd =
            "y4mcolorbars -n 100 -F 25:1 -W 352 -H 288 -S 420mpeg2 2>/dev/null | mpeg2enc -v 0 "
            "-f 0 -o " + m1v + " >/dev/null 2>&1 && sox -n -r 44100 -c 2 -b 16 " + wav +
            " synth 4 sine 440 2>/dev/null && twolame --quiet -b 192 " + wav + " " + mp2 +
            " && mplex -v 0 -f 0 -o " + mpg + " " + m1v + " " + mp2 + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0)
            path_ = mpg;
        // The intermediate files are removed whether or not the commands worked.
        for (const std::string& f : {m1v, mp2, wav})
            std::remove(f.c_str());
    }
    static void TearDownTestSuite() {
        if (!path_.empty())
            std::remove(path_.c_str());
    }
    void SetUp() override {
        if (path_.empty())
            GTEST_SKIP() << "needs mjpegtools, twolame, sox and the program stream demuxer";
    }
    // Shared by the tests of the suite, so they must leave the file unchanged. The damage test
    // writes to a copy of its own.
    static std::string path_;
};
std::string MplexFile::path_;

TEST_F(MplexFile, HasItsStreamsDurationAndSeeks) {
    const std::string mpg = path_;
    ConmuxContext* s = nullptr;
    ASSERT_EQ(av_open_input_file(&s, mpg.c_str(), nullptr, 0, nullptr), 0);
    InputPtr in(s);
    EXPECT_STREQ(s->demuxer->name, "mpeg");
    EXPECT_GE(av_find_stream_info(s), 0);
    // The order of the streams is not assumed; both are looked up by type, and -1 marks one that
    // was not found.
    int video = -1, audio = -1;
    for (uint32_t i = 0; i < s->stream_count; i++) {
        if (s->streams[i]->codec->codec_type == CODEC_TYPE_VIDEO)
            video = static_cast<int>(i);
        if (s->streams[i]->codec->codec_type == CODEC_TYPE_AUDIO)
            audio = static_cast<int>(i);
    }
    ASSERT_GE(video, 0);
    ASSERT_GE(audio, 0);
    EXPECT_EQ(s->streams[video]->codec->width, 352);
    EXPECT_EQ(s->streams[video]->codec->height, 288);
    EXPECT_EQ(s->streams[video]->frame_rate_guess.num, 25);
    EXPECT_EQ(s->streams[video]->frame_rate_guess.den, 1);
    EXPECT_EQ(s->streams[audio]->codec->sample_rate, 44100);
    ASSERT_NE(s->duration, NO_TIMESTAMP);
    EXPECT_NEAR(static_cast<double>(s->duration), 4000000.0, 300000.0);

    // Seek to two seconds: the next video frame starts there or later, not much later.
    ASSERT_EQ(av_seek_frame(s, -1, s->start_time + 2000000, 0), 0);
    AVDataPacket pkt;
    int64_t first_video_pts = NO_TIMESTAMP;
    // The limit of 200 packets keeps the test finite if the seek lands where no video time stamp
    // follows.
    for (int i = 0; i < 200 && first_video_pts == NO_TIMESTAMP; i++) {
        if (av_read_frame(s, &pkt) < 0)
            break;
        if (pkt.stream_index == video && pkt.pts != NO_TIMESTAMP)
            first_video_pts = pkt.pts;
        av_free_packet(&pkt);
    }
    ASSERT_NE(first_video_pts, NO_TIMESTAMP);
    const AVElemStream* vs = s->streams[video];
    // Seconds since the start of the file: the time stamp in ticks is converted with the stream's
    // time base, and the context's start time, kept in microseconds, is subtracted. The target is
    // 2.0, with a second of room on either side.
    const double t = static_cast<double>(first_video_pts) * vs->time_base.num / vs->time_base.den -
                     static_cast<double>(s->start_time) / 1e6;
    EXPECT_GT(t, 1.0);
    EXPECT_LT(t, 3.0);
}

// A file that cannot be opened gives an empty vector, which the caller notices by its size.
std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> v;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return v;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
        v.insert(v.end(), buf, buf + n);
    std::fclose(f);
    return v;
}

// Opens, analyses and reads a damaged copy to the end: an error or fewer packets, never a
// crash or a loop. Returns the packets read, or -1 when the copy could not be opened.
int read_damaged(const std::string& path, const std::vector<uint8_t>& bytes) {
    {
        // "wb" empties the copy first, so nothing from an earlier, longer version remains. The
        // file is closed before the demuxer opens it.
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f)
            return -1;
        if (!bytes.empty())
            std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    ConmuxContext* s = nullptr;
    if (av_open_input_file(&s, path.c_str(), nullptr, 0, nullptr) < 0)
        return -1;
    InputPtr in(s);
    av_find_stream_info(s);
    int packets = 0;
    AVDataPacket pkt;
    // The limits turn an endless stream of packets into a finite result. The counter goes on over
    // both loops, so the total can never pass 200000.
    while (packets < 100000 && av_read_frame(s, &pkt) == 0) {
        packets++;
        av_free_packet(&pkt);
    }
    // The result is ignored on purpose: reading on after a failed seek must end as well.
    av_seek_frame(s, -1, 1000000, 0);
    while (packets < 200000 && av_read_frame(s, &pkt) == 0) {
        packets++;
        av_free_packet(&pkt);
    }
    // The count covers the read from the start and the read after the seek, so for an intact file
    // it is larger than the number of packets in it.
    return packets;
}

TEST_F(MplexFile, TruncatedAndCorruptedCopiesEndCleanly) {
    const std::vector<uint8_t> whole = read_file(path_);
    // Without this size, whole.size() - 1000 could wrap around and the fixed cuts could lie beyond
    // the end.
    ASSERT_GT(whole.size(), 100000u);
    const std::string copy = temp_path("damaged.mpg");
    av_log_set_callback([](void*, int, const char*, va_list) {});
    const int full = read_damaged(copy, whole);
    EXPECT_GT(full, 100);
    // The cuts range from an empty file to one that lacks a single byte. A copy that cannot be
    // opened counts as -1 and so passes the comparison too.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{13}, size_t{2047}, size_t{2048}, size_t{5000},
                       whole.size() / 3, whole.size() / 2, whole.size() - 1000, whole.size() - 1}) {
        const std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<long>(cut));
        EXPECT_LE(read_damaged(copy, part), full) << "cut at " << cut;
    }
    uint32_t x = 99;
    for (int round = 0; round < 8; round++) {
        std::vector<uint8_t> bad = whole;
        for (int i = 0; i < 200; i++) {
            // A linear congruential generator with a fixed seed, so a given file is damaged the
            // same way on each run. The value picks the byte by its remainder and the bit by its
            // top three bits; x carries on between rounds, so each round damages different places.
            x = x * 1664525u + 1013904223u;
            bad[x % bad.size()] ^= static_cast<uint8_t>(1u << (x >> 29));
        }
        read_damaged(copy, bad);   // any outcome but a crash or a hang
    }
    av_log_set_callback(av_log_default_callback);
    std::remove(copy.c_str());
}

}  // namespace
