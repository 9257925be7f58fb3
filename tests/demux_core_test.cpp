// The demuxing core against small demuxers defined here: probing order and scores, pipes
// that keep their probed bytes, timestamp inference, parsers cutting packets, genpts, the
// index and seeking.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/parser.h"
#include "container/demux.h"
#include "util/error.h"
#include "util/mem.h"
#include "tests/demux_test_support.h"

namespace {

// Runs the demuxing entry points against demuxers whose callbacks live here. Most tests fill a
// Script and open it with open_script; av_read_frame then pulls the scripted packets through
// script_read_packet. The probing tests swap the registered demuxers through DemuxerList and steer
// the answers with score globals, while the seeking tests write files of fixed-size records and
// read them back with the rec_ callbacks. The callbacks reach test data through file-level
// globals, so a test has to set those before it opens an input and keep the data alive until the
// input is closed.
std::string temp_path(const char* name) { return temp_path_for("demux_core_", name); }

// The ASSERT macros need a void function and return from this helper alone: after a failed write
// the calling test is marked as failed but keeps running.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // An empty vector still leaves a zero-length file, created or truncated by the "wb" open, and
    // MissingFileAndEmptyFile depends on that.
    if (!bytes.empty()) {
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
}

// A linear congruential generator with a fixed seed, so every run gets the same bytes and a
// shorter pattern is a prefix of a longer one. The output comes from bits 16 to 23 of the state
// because the lowest bits of such a generator repeat after short cycles. The first state is
// 3554416254, which gives 0xDC.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 12345;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

// ---- a scripted demuxer: streams and packets come from the test ------------------------

struct ScriptStream {
    int type = CODEC_TYPE_VIDEO;
    CodecID id = CODEC_ID_NONE;
    AVRatio time_base = {1, 90000};
    // 0/0 means that no frame rate is known up front. The frame duration then has to come from the
    // stream's time base, from the sample counts or from what a parser finds in the data.
    AVRatio codec_time_base = {0, 0};
    // Width of the stream's timestamps as handed to av_set_pts_info. With 33 bits they wrap at
    // 8589934592, which the wrap test relies on.
    int bits = 33;
    int has_b_frames = 0;
    // With PARSE_NONE the scripted packets come out whole; PARSE_FULL sends them through the
    // codec's parser, which may cut or join them.
    int parse_mode = PARSE_NONE;
    int sample_rate = 0;
    int channels = 0;
    int frame_size = 0;
    int width = 0;
    int pix_fmt = -1;
    int bit_rate = 0;
};

struct ScriptPacket {
    int stream = 0;
    int64_t pts = NO_TIMESTAMP;
    int64_t dts = NO_TIMESTAMP;
    // One byte by default, so a packet that is given nothing but timestamps still carries a
    // payload.
    std::vector<uint8_t> data = {0};
    int duration = 0;
    int flags = 0;
};

// The streams and packets are the input, while next and offset are playback state that
// script_read_packet advances. Playing a script again takes a reset of next by hand, since opening
// it does not rewind.
struct Script {
    std::vector<ScriptStream> streams;
    std::vector<ScriptPacket> packets;
    size_t next = 0;
    int64_t offset = 0;   // byte position of the next packet
    // Returned by every read past the last packet. It is looked up at each call, so a test can
    // change it between reads, for instance from ERR_AGAIN to ERR_IO.
    int end_code = ERR_IO;
};

// Borrowed pointer to the script being played. The reads use it too, not just the header, so two
// scripted inputs cannot be read in turn with different scripts.
Script* g_script = nullptr;

// Creates the streams in script order, so ScriptPacket::stream is simply an index into
// Script::streams. A stream that cannot be created fails the whole open.
int script_read_header(ConmuxContext* s, AVOpenParams*) noexcept {
    for (const ScriptStream& d : g_script->streams) {
        AVElemStream* st = av_new_stream(s, 0);
        if (!st)
            return ERR_NO_MEMORY;
        av_set_pts_info(st, d.bits, d.time_base.num, d.time_base.den);
        SonvidContext* c = st->codec;
        c->codec_type = d.type;
        c->codec_id = d.id;
        c->time_base = d.codec_time_base;
        c->has_b_frames = d.has_b_frames;
        c->sample_rate = d.sample_rate;
        c->channels = d.channels;
        c->frame_size = d.frame_size;
        c->width = d.width;
        c->pix_fmt = d.pix_fmt;
        c->bit_rate = d.bit_rate;
        st->parse_mode = d.parse_mode;
    }
    return 0;
}

// Copies the payload into a fresh packet and leaves the script's own bytes alone, so a script can
// be played again. The position is the running sum of the payload sizes: packets of 100, 500 and 7
// bytes start at 0, 100 and 600.
int script_read_packet(ConmuxContext*, AVDataPacket* pkt) noexcept {
    Script* sc = g_script;
    if (sc->next >= sc->packets.size())
        return sc->end_code;
    const ScriptPacket& p = sc->packets[sc->next];
    if (av_new_packet(pkt, static_cast<int>(p.data.size())) < 0)
        return ERR_NO_MEMORY;
    // The data() of an empty vector may be null, and memcpy must not be given a null pointer even
    // for zero bytes.
    if (!p.data.empty())
        std::memcpy(pkt->data, p.data.data(), p.data.size());
    // These assignments have to follow av_new_packet, which resets the timestamps and the
    // position.
    pkt->stream_index = p.stream;
    pkt->pts = p.pts;
    pkt->dts = p.dts;
    pkt->duration = p.duration;
    pkt->flags = p.flags;
    pkt->pos = sc->offset;
    sc->offset += static_cast<int64_t>(p.data.size());
    sc->next++;
    return 0;
}

// FMT_NO_FILE lets a made-up name such as "script:" or "x" open without a file behind it. Tests
// that need other behaviour change a copy, so this shared one stays as it is.
AVDemuxer script_demuxer = {
    .name = "script",
    .long_name = "scripted packets",
    .read_header = script_read_header,
    .read_packet = script_read_packet,
    .flags = FMT_NO_FILE,
};

// The script must outlive the returned input, because g_script keeps pointing at it. The tests
// declare the Script first, so the input is destroyed before it. The format flags are set after
// the open and therefore act on the reads but not on the header. A failed open is recorded as a
// test failure and gives back an empty pointer.
InputPtr open_script(Script& sc, int format_flags = 0) {
    g_script = &sc;
    ConmuxContext* s = nullptr;
    EXPECT_EQ(av_open_input_file(&s, "script:", &script_demuxer, 0, nullptr), 0);
    if (s)
        s->format_flags = format_flags;
    return InputPtr(s);
}

// Holds the packet's fields without its data, since read_all frees each packet before the next
// read.
struct Got {
    int stream;
    int64_t pts, dts;
    int duration, flags, size;
};

// Collects packets until a read returns anything but 0, without telling an end from an error. The
// limit keeps a demuxer that never ends from hanging the test.
std::vector<Got> read_all(ConmuxContext* s, int limit = 1000) {
    std::vector<Got> out;
    AVDataPacket pkt;
    // The limit is tested before the read, so reaching it does not fetch a packet that would then
    // be dropped without being freed.
    while (limit-- > 0 && av_read_frame(s, &pkt) == 0) {
        out.push_back({pkt.stream_index, pkt.pts, pkt.dts, pkt.duration, pkt.flags, pkt.size});
        av_free_packet(&pkt);
    }
    return out;
}

// ---- probing ---------------------------------------------------------------------------

std::vector<int> g_probe_sizes;
// Scores that the two probes answer with. They keep their value from one test to the next, so a
// test that registers these demuxers sets the ones it needs.
int g_score_a = 0, g_score_b = 0;

// Logs the number of bytes offered at each call, which lets a test check the exact sequence of
// probe sizes. The log grows across opens and has to be cleared before each one that is checked.
int probe_a(AVProbeBuffer* p) noexcept {
    g_probe_sizes.push_back(p->byte_count);
    return g_score_a;
}
int probe_b(AVProbeBuffer*) noexcept { return g_score_b; }
// Takes nothing from the input, so the payload begins at byte 0 and the first packet starts with
// the very bytes that were probed.
int probe_read_header(ConmuxContext* s, AVOpenParams*) noexcept {
    return av_new_stream(s, 0) ? 0 : ERR_NO_MEMORY;
}
// Passes the input on in pieces of up to 4096 bytes. A short count still makes a packet; 0 or an
// error code ends the stream.
int probe_read_packet(ConmuxContext* s, AVDataPacket* pkt) noexcept {
    const int n = av_get_packet(&s->io, pkt, 4096);
    return n > 0 ? 0 : ERR_IO;
}

AVDemuxer probe_a_demuxer = {.name = "a", .long_name = "a", .probe = probe_a,
                             .read_header = probe_read_header, .read_packet = probe_read_packet};
AVDemuxer probe_b_demuxer = {.name = "b", .long_name = "b", .probe = probe_b,
                             .read_header = probe_read_header, .read_packet = probe_read_packet};
// Has no probe function and can be found by extension alone. The list mixes cases so that
// "clip.bar" matching "BAR" shows that case is ignored.
AVDemuxer ext_demuxer = {.name = "ext", .long_name = "ext", .read_header = probe_read_header,
                         .read_packet = probe_read_packet, .extensions = "foo,BAR"};
// Combines FMT_NO_FILE with an extension, which makes it eligible just while no byte stream is
// open.
AVDemuxer nofile_demuxer = {.name = "nofile", .long_name = "nofile", .read_header = probe_read_header,
                            .read_packet = probe_read_packet, .flags = FMT_NO_FILE,
                            .extensions = "dev"};

TEST(Probe, HighestScoreWinsAndTiesGoToTheFirstRegistered) {
    DemuxerList list{&probe_a_demuxer, &probe_b_demuxer};
    uint8_t bytes[64] = {};
    AVProbeBuffer pd = {"x", bytes, 32};
    struct Case {
        int a, b;
        AVDemuxer* want;
    } cases[] = {
        {10, 20, &probe_b_demuxer}, {20, 10, &probe_a_demuxer}, {40, 40, &probe_a_demuxer},
        {0, 0, nullptr},            {0, 1, &probe_b_demuxer},
    };
    // A score of 0 is a refusal, not a low bid: 0 against 0 yields no demuxer, while 0 against 1
    // picks b. The tie at 40 goes to a because it stands first in the list.
    for (const Case& c : cases) {
        g_score_a = c.a;
        g_score_b = c.b;
        EXPECT_EQ(av_probe_input_format(&pd, 1), c.want) << c.a << " vs " << c.b;
    }
    // Demuxers that need a byte stream are not asked before one is open.
    g_score_a = g_score_b = 100;
    EXPECT_EQ(av_probe_input_format(&pd, 0), nullptr);
}

// The second argument of av_probe_input_format splits the candidates. With 1 the demuxers that
// read a byte stream are considered, with 0 those flagged FMT_NO_FILE, so the same name
// "/dev/video.dev" matches in one call and not in the other. The buffer is null with a count of 0,
// so the match has to come from the name.
TEST(Probe, ExtensionsAndNoFileDemuxers) {
    DemuxerList list{&ext_demuxer, &nofile_demuxer};
    AVProbeBuffer pd = {"clip.bar", nullptr, 0};
    EXPECT_EQ(av_probe_input_format(&pd, 1), &ext_demuxer);
    // What counts is the text after the last dot, so the "bar" in the middle must not match.
    pd.filename = "clip.bar.baz";
    EXPECT_EQ(av_probe_input_format(&pd, 1), nullptr);
    pd.filename = "/dev/video.dev";
    EXPECT_EQ(av_probe_input_format(&pd, 0), &nofile_demuxer);
    EXPECT_EQ(av_probe_input_format(&pd, 1), nullptr);
}

TEST(Probe, OpenTakesAnExtensionMatchAtTheFirstProbeSize) {
    // Makes probe_a refuse the content, which leaves the extension as the one ground for a match.
    g_score_a = 0;
    DemuxerList list{&probe_a_demuxer, &ext_demuxer};
    const std::string path = temp_path("clip.foo");
    write_file(path, pattern(100000));
    g_probe_sizes.clear();
    ConmuxContext* s = nullptr;
    ASSERT_EQ(av_open_input_file(&s, path.c_str(), nullptr, 0, nullptr), 0);
    InputPtr in(s);
    EXPECT_EQ(s->demuxer, &ext_demuxer);
    // A single entry shows two things: the probing demuxer was asked as well, and the extension
    // match was strong enough to stop the probe buffer from doubling past 2048 bytes.
    EXPECT_EQ(g_probe_sizes, std::vector<int>{2048});
    EXPECT_EQ(s->payload_start, 0);
    std::remove(path.c_str());
}

TEST(Probe, UnknownInputIsReadUpToOneMebibyteThenRefused) {
    DemuxerList list{&probe_a_demuxer};
    const std::string path = temp_path("unknown.bin");
    // Longer than the largest probe, 1048576 bytes, so it is the limit and not the end of the file
    // that stops the probing.
    write_file(path, pattern(1500000));
    // Ten probes, each twice the size before: 2048 times 2 to the 9th is 1048576.
    const std::vector<int> all = {2048, 4096, 8192, 16384, 32768, 65536, 131072, 262144, 524288, 1048576};

    g_score_a = 0;
    g_probe_sizes.clear();
    ConmuxContext* s = reinterpret_cast<ConmuxContext*>(&g_score_a);   // must be cleared
    EXPECT_EQ(av_open_input_file(&s, path.c_str(), nullptr, 0, nullptr), ERR_UNKNOWN_FORMAT);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(g_probe_sizes, all);

    // A score of exactly 25 is not enough until the last, largest probe.
    g_score_a = 25;
    g_probe_sizes.clear();
    ASSERT_EQ(av_open_input_file(&s, path.c_str(), nullptr, 0, nullptr), 0);
    av_close_input_file(s);
    EXPECT_EQ(g_probe_sizes, all);

    // One point above the threshold is accepted at once, so the log holds just the first probe
    // size.
    g_score_a = 26;
    g_probe_sizes.clear();
    ASSERT_EQ(av_open_input_file(&s, path.c_str(), nullptr, 0, nullptr), 0);
    av_close_input_file(s);
    EXPECT_EQ(g_probe_sizes, std::vector<int>{2048});
    std::remove(path.c_str());
}

// Both cases fail and leave the context pointer null, but for different reasons. The missing file
// fails in the open, where just the sign of the result is checked; the empty one opens, yet gives
// the probes nothing to recognise and ends as an unknown format.
TEST(Probe, MissingFileAndEmptyFile) {
    DemuxerList list{&probe_a_demuxer};
    ConmuxContext* s = nullptr;
    EXPECT_LT(av_open_input_file(&s, temp_path("does-not-exist").c_str(), nullptr, 0, nullptr), 0);
    EXPECT_EQ(s, nullptr);
    const std::string path = temp_path("empty");
    write_file(path, {});
    g_score_a = 0;
    EXPECT_EQ(av_open_input_file(&s, path.c_str(), nullptr, 0, nullptr), ERR_UNKNOWN_FORMAT);
    std::remove(path.c_str());
}

// The probe only answers once it has seen 64 KiB, more than the byte stream buffers, so
// the pipe must give back every byte the probe consumed.
std::vector<uint8_t> g_pipe_bytes;
// Compares the whole probe buffer with what the writer sends, so a buffer put together wrongly as
// it grows scores 0. The score of 60 is above the threshold of 25, which ends the probing at 65536
// bytes, the sixth size.
int probe_pipe(AVProbeBuffer* p) noexcept {
    if (p->byte_count < 65536)
        return 0;
    return std::memcmp(p->bytes, g_pipe_bytes.data(), static_cast<size_t>(p->byte_count)) == 0 ? 60 : 0;
}
AVDemuxer pipe_demuxer = {.name = "pipetest", .long_name = "pipe", .probe = probe_pipe,
                          .read_header = probe_read_header, .read_packet = probe_read_packet};

TEST(Probe, PipeKeepsEveryProbedByte) {
    DemuxerList list{&pipe_demuxer};
    g_pipe_bytes = pattern(300000);
    // Without this, writing to a pipe whose reading end is closed would kill the test process.
    // With the signal ignored, write fails and the writer's loop breaks.
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The "pipe:" input reads descriptor 0, so the test puts its pipe there and keeps a copy of
    // the real standard input to restore for the tests that follow.
    const int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    ASSERT_EQ(dup2(fds[0], 0), 0);
    // Leaves descriptor 0 as the sole reading end. Putting the saved standard input back later
    // then really closes the pipe, which is what releases a blocked writer.
    close(fds[0]);
    // The writer needs its own thread: 300000 bytes are more than a pipe usually buffers, so
    // writing them all before reading would block for good.
    std::thread writer([fd = fds[1]] {
        // Small writes, so reads return short counts as pipes do.
        for (size_t off = 0; off < g_pipe_bytes.size(); off += 1000) {
            const size_t n = std::min<size_t>(1000, g_pipe_bytes.size() - off);
            if (write(fd, g_pipe_bytes.data() + off, n) != static_cast<ssize_t>(n))
                break;
        }
        // Closing the writing end is what gives the reader its end of file; otherwise the read
        // loop would wait for more data.
        close(fd);
    });

    ConmuxContext* s = nullptr;
    // The result is kept and asserted at the end. Returning from here would destroy a thread that
    // has not been joined, which terminates the program, and would leave standard input
    // redirected.
    const int ret = av_open_input_file(&s, "pipe:", nullptr, 0, nullptr);
    std::vector<uint8_t> got;
    if (ret == 0) {
        AVDataPacket pkt;
        while (av_read_frame(s, &pkt) == 0) {
            got.insert(got.end(), pkt.data, pkt.data + pkt.size);
            av_free_packet(&pkt);
        }
        av_close_input_file(s);
    }
    // Closing the reading end first lets a writer that is still blocked fail and finish.
    dup2(saved_stdin, 0);
    close(saved_stdin);
    writer.join();
    ASSERT_EQ(ret, 0);
    // Compares inside EXPECT_TRUE so that a mismatch reports the length and does not print both
    // vectors of 300000 bytes.
    EXPECT_TRUE(got == g_pipe_bytes) << "read " << got.size() << " bytes";
}

TEST(Open, FailingHeaderLeavesNoContextAndPreallocatedContextIsUsed) {
    Script sc;
    // The second open runs script_read_header, which dereferences g_script, so even a script
    // without streams has to be in place.
    g_script = &sc;
    // A copy, so that replacing read_header does not affect the other tests that use
    // script_demuxer.
    AVDemuxer failing = script_demuxer;
    failing.read_header = [](ConmuxContext* s, AVOpenParams*) noexcept {
        av_new_stream(s, 1);   // the half-built stream must not leak
        return ERR_INVALID_DATA;
    };
    ConmuxContext* s = nullptr;
    EXPECT_EQ(av_open_input_file(&s, "x", &failing, 0, nullptr), ERR_INVALID_DATA);
    EXPECT_EQ(s, nullptr);

    ConmuxContext* mine = av_alloc_format_context();
    ASSERT_NE(mine, nullptr);
    AVOpenParams ap{};
    // Tells the open to use the context that the pointer already refers to. Without the flag the
    // incoming value is ignored and overwritten, as the probing test with a bogus pointer shows.
    // Closing the input releases the caller's context too.
    ap.flags = OPEN_PREALLOCATED;
    s = mine;
    ASSERT_EQ(av_open_input_file(&s, "x", &script_demuxer, 0, &ap), 0);
    EXPECT_EQ(s, mine);
    EXPECT_STREQ(s->filename, "x");
    EXPECT_EQ(s->start_time, NO_TIMESTAMP);
    av_close_input_file(s);
}

// ---- streams and packets ---------------------------------------------------------------

TEST(Streams, TwentyAtMostWithDefaults) {
    Script sc;
    InputPtr in = open_script(sc);
    ConmuxContext* s = in.get();
    for (int i = 0; i < MAX_STREAMS; i++) {
        AVElemStream* st = av_new_stream(s, 0xC0 + i);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->index, i);
        EXPECT_EQ(st->codec->bit_rate, 0);
        EXPECT_EQ(st->time_base.num, 1);
        EXPECT_EQ(st->time_base.den, 90000);
        EXPECT_EQ(st->timestamp_bits, 33);
        EXPECT_EQ(st->next_dts, NO_TIMESTAMP);
        EXPECT_EQ(st->reorder_pts[4], NO_TIMESTAMP);
    }
    // One stream past MAX_STREAMS gives a null pointer and leaves the count as it was. The literal
    // 20 below also pins the value of MAX_STREAMS itself.
    EXPECT_EQ(av_new_stream(s, 1), nullptr);
    EXPECT_EQ(s->stream_count, 20u);
    EXPECT_EQ(av_find_default_stream_index(s), 0);
    for (int i = 0; i < 20; i++)
        s->streams[i]->codec->codec_type = i == 5 ? CODEC_TYPE_VIDEO : CODEC_TYPE_AUDIO;
    // The first video stream is preferred, even with five audio streams in front of it.
    EXPECT_EQ(av_find_default_stream_index(s), 5);
}

TEST(Packets, PaddingOwnershipAndDuplication) {
    AVDataPacket p;
    // Fills the structure with garbage so that a field av_new_packet forgets to set cannot look
    // right by chance.
    std::memset(&p, 0xAA, sizeof(p));
    ASSERT_EQ(av_new_packet(&p, 5), 0);
    EXPECT_EQ(p.size, 5);
    EXPECT_EQ(p.release, av_destruct_packet);
    EXPECT_EQ(p.pts, NO_TIMESTAMP);
    EXPECT_EQ(p.pos, -1);
    for (int i = 0; i < PACKET_PADDING_SIZE; i++)
        EXPECT_EQ(p.data[5 + i], 0);
    av_free_packet(&p);
    EXPECT_EQ(p.data, nullptr);
    EXPECT_EQ(p.size, 0);
    EXPECT_EQ(av_new_packet(&p, -1), ERR_NO_MEMORY);

    uint8_t borrowed[3] = {1, 2, 3};
    // av_init_packet sets the bookkeeping fields, and the caller then supplies data and size. Its
    // release function does not free the data, which marks the payload as borrowed.
    av_init_packet(&p);
    p.data = borrowed;
    p.size = 3;
    EXPECT_EQ(p.release, av_destruct_packet_nofree);
    // Duplicating replaces the borrowed pointer with an owned copy plus zero padding and switches
    // the release function, so the packet no longer depends on the array above.
    ASSERT_EQ(av_dup_packet(&p), 0);
    EXPECT_NE(p.data, borrowed);
    EXPECT_EQ(p.release, av_destruct_packet);
    EXPECT_EQ(std::memcmp(p.data, borrowed, 3), 0);
    EXPECT_EQ(p.data[3], 0);
    uint8_t* owned = p.data;
    ASSERT_EQ(av_dup_packet(&p), 0);   // already owned: unchanged
    EXPECT_EQ(p.data, owned);
    av_free_packet(&p);
}

TEST(Packets, GetPacketReadsWhatTheFileHolds) {
    const std::string path = temp_path("getpacket");
    const std::vector<uint8_t> bytes = pattern(3000);
    write_file(path, bytes);
    AVByteIO io{};
    ASSERT_EQ(url_fopen(&io, path.c_str(), URL_READ_ONLY), 0);
    // Leaves 2000 of the 3000 bytes. The packet's position must be 1000, where its data starts,
    // and not where the stream stands after the read.
    url_fskip(&io, 1000);
    AVDataPacket p;
    // A size field claiming far more than the file holds gets what is there.
    EXPECT_EQ(av_get_packet(&io, &p, 1 << 30), 2000);
    EXPECT_EQ(p.pos, 1000);
    EXPECT_EQ(p.size, 2000);
    EXPECT_EQ(std::memcmp(p.data, bytes.data() + 1000, 2000), 0);
    // The zero padding follows the bytes that were really read, not the size that was asked for.
    EXPECT_EQ(p.data[2000], 0);
    av_free_packet(&p);
    // At the end of the file the result is 0 and not an error code, which is why probe_read_packet
    // takes 0 as the end.
    EXPECT_EQ(av_get_packet(&io, &p, 100), 0);
    url_fclose(&io);
    std::remove(path.c_str());
}

TEST(Diagnostics, HexAndPacketDumpLayout) {
    char* text = nullptr;
    size_t len = 0;
    // The memory stream sets the text and the length when it is flushed or closed, so the text is
    // used after fclose. It belongs to the caller and is released with free.
    FILE* f = open_memstream(&text, &len);
    ASSERT_NE(f, nullptr);
    // Sixteen bytes fill one line of the dump and the last two start a second, short one. The
    // bytes 0, 0x7F and 0xFF are not printable and show as dots in the text column.
    const uint8_t bytes[18] = {'H', 'i', 0, 0x7F, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'z', 0xFF};
    av_hex_dump(f, bytes, 18);
    AVDataPacket p;
    av_init_packet(&p);
    p.data = nullptr;
    // A size of 7 with null data is fine here because the last argument of av_pkt_dump, 0, leaves
    // the payload out. The times are in microseconds and are printed in seconds, so 1500000
    // becomes 1.500.
    p.size = 7;
    p.stream_index = 2;
    p.flags = PACKET_KEY;
    p.duration = 1500000;
    p.dts = 2000000;
    av_pkt_dump(f, &p, 0);
    std::fclose(f);
    // On the short line the 14 missing bytes take three columns each and one space closes the last
    // byte, 43 spaces in all, so the text column stays aligned.
    const std::string want =
        "00000000  48 69 00 7f 41 42 43 44 45 46 47 48 49 4a 4b 4c Hi..ABCDEFGHIJKL\n"
        "00000010  7a ff" + std::string(14 * 3 + 1, ' ') + "z.\n" +
        "stream #2:\n  keyframe=1\n  duration=1.500\n  dts=2.000  pts=N/A\n  size=7\n";
    EXPECT_EQ(std::string(text), want);
    std::free(text);
}

// ---- timestamp inference ---------------------------------------------------------------

TEST(Timestamps, FrameDurationsFromTimeBasesAndSampleCounts) {
    AVElemStream st{};
    SonvidContext codec{};
    st.codec = &codec;
    AVDataPacket pkt{};
    AVParserState pc{};
    // The expected num/den is the frame's duration in seconds, with 0/0 for unknown. A repeated
    // field turns 1/25 into 3/50, a frame and a half, but just when a parser is passed. PCM goes
    // by size: 4000 bytes in 2 channels of 2 bytes are 1000 samples. With a bit rate, 1536 bytes
    // at 384000 bits per second last 32 ms, which is 1536 samples at 48 kHz.
    struct Case {
        const char* what;
        int type;
        AVRatio st_tb, codec_tb;
        int repeat;
        bool with_parser;
        int frame_size, sample_rate, channels, bit_rate, size;
        CodecID id;
        int64_t num, den;
    } cases[] = {
        {"codec 1/25", CODEC_TYPE_VIDEO, {1, 90000}, {1, 25}, 0, true, 0, 0, 0, 0, 0, CODEC_ID_NONE, 1, 25},
        {"repeat field", CODEC_TYPE_VIDEO, {1, 90000}, {1, 25}, 1, true, 0, 0, 0, 0, 0, CODEC_ID_NONE, 3, 50},
        {"repeat ignored without parser", CODEC_TYPE_VIDEO, {1, 90000}, {1, 25}, 1, false, 0, 0, 0, 0, 0, CODEC_ID_NONE, 1, 25},
        {"stream 1/25", CODEC_TYPE_VIDEO, {1, 25}, {1, 90000}, 0, false, 0, 0, 0, 0, 0, CODEC_ID_NONE, 1, 25},
        {"both fine", CODEC_TYPE_VIDEO, {1, 90000}, {1, 90000}, 0, false, 0, 0, 0, 0, 0, CODEC_ID_NONE, 0, 0},
        {"zero bases", CODEC_TYPE_VIDEO, {0, 0}, {0, 0}, 0, false, 0, 0, 0, 0, 0, CODEC_ID_NONE, 0, 0},
        {"mp2 frame", CODEC_TYPE_AUDIO, {1, 90000}, {0, 0}, 0, false, 1152, 44100, 2, 0, 400, CODEC_ID_MP2, 1152, 44100},
        {"pcm", CODEC_TYPE_AUDIO, {1, 90000}, {0, 0}, 0, false, 1, 8000, 2, 0, 4000, CODEC_ID_PCM_S16LE, 1000, 8000},
        {"pcm no channels", CODEC_TYPE_AUDIO, {1, 90000}, {0, 0}, 0, false, 0, 8000, 0, 0, 4000, CODEC_ID_PCM_S16LE, 0, 0},
        {"by bit rate", CODEC_TYPE_AUDIO, {1, 90000}, {0, 0}, 0, false, 0, 48000, 2, 384000, 1536, CODEC_ID_AC3, 1536, 48000},
        {"no bit rate", CODEC_TYPE_AUDIO, {1, 90000}, {0, 0}, 0, false, 0, 48000, 2, 0, 1536, CODEC_ID_AC3, 0, 0},
        {"data", CODEC_TYPE_DATA, {1, 25}, {1, 25}, 0, false, 0, 0, 0, 0, 0, CODEC_ID_NONE, 0, 0},
    };
    // The structures are shared between the cases, so each pass sets every input field again and
    // nothing carries over.
    for (const Case& c : cases) {
        codec.codec_type = c.type;
        codec.codec_id = c.id;
        st.time_base = c.st_tb;
        codec.time_base = c.codec_tb;
        pc.repeat_fields = c.repeat;
        codec.frame_size = c.frame_size;
        codec.sample_rate = c.sample_rate;
        codec.channels = c.channels;
        codec.bit_rate = c.bit_rate;
        pkt.size = c.size;
        // Starting from -1 shows that the function writes both results even when the duration is
        // unknown and 0 is expected.
        int64_t num = -1, den = -1;
        tq_compute_frame_duration(&num, &den, &st, c.with_parser ? &pc : nullptr, &pkt);
        EXPECT_EQ(num, c.num) << c.what;
        EXPECT_EQ(den, c.den) << c.what;
    }
}

TEST(Timestamps, DurationsAndPtsFilledWithoutParser) {
    Script sc;
    sc.streams = {ScriptStream{.codec_time_base = {1, 25}},
                  ScriptStream{.time_base = {1, 25}},
                  ScriptStream{.type = CODEC_TYPE_AUDIO, .id = CODEC_ID_MP2, .sample_rate = 44100,
                               .channels = 2, .frame_size = 1152}};
    // Stream 0 has a first pts only; stream 1 none at all.
    sc.packets = {{.stream = 0, .pts = 900}, {.stream = 0}, {.stream = 0},
                  {.stream = 1},             {.stream = 1}, {.stream = 2, .pts = 0},
                  {.stream = 2}};
    InputPtr in = open_script(sc);
    const std::vector<Got> got = read_all(in.get());
    ASSERT_EQ(got.size(), 7u);
    // Each stream runs on its own clock. Stream 0 adds 90000 / 25 = 3600 per packet to its first
    // pts of 900. Stream 1 starts from 0 and adds one tick of 1/25. Stream 2 adds 1152 * 90000 /
    // 44100 = 2351.02, rounded to 2351.
    const int64_t want_pts[] = {900, 4500, 8100, 0, 1, 0, 2351};
    const int want_dur[] = {3600, 3600, 3600, 1, 1, 2351, 2351};
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].pts, want_pts[i]) << i;
        EXPECT_EQ(got[i].dts, want_pts[i]) << i;
        EXPECT_EQ(got[i].duration, want_dur[i]) << i;
    }
    // Audio packets are key frames; video without a parser keeps the demuxer's flags.
    EXPECT_EQ(got[5].flags & PACKET_KEY, PACKET_KEY);
    EXPECT_EQ(got[0].flags & PACKET_KEY, 0);
}

TEST(Timestamps, ThirtyThreeBitWrapFollowsTheStream) {
    Script sc;
    sc.streams = {ScriptStream{.codec_time_base = {1, 25}}};
    sc.packets = {{.pts = 8589934590 - 3600}, {.pts = 5}, {.pts = 5 + 3600}};
    InputPtr in = open_script(sc);
    const std::vector<Got> got = read_all(in.get());
    ASSERT_EQ(got.size(), 3u);
    // The second packet is expected at 8589934590. Its pts of 5 is far below that, so one period
    // of 2 to the 33rd, 8589934592, is added: 8589934597, seven ticks past the expected time. The
    // third packet must stay in the same period.
    EXPECT_EQ(got[1].pts, 8589934597);
    EXPECT_EQ(got[2].pts, 8589934597 + 3600);
}

TEST(Timestamps, PtsOneFrameEarlyIsCorrected) {
    // A pts that lies within an eighth of a frame of one frame before the expected time is
    // taken for a late container's rounding and moved up a frame.
    Script sc;
    sc.streams = {ScriptStream{.codec_time_base = {1, 25}}};
    sc.packets = {{.pts = 0}, {.pts = 3600}, {.pts = 3601}, {.pts = 20000}};
    InputPtr in = open_script(sc);
    const std::vector<Got> got = read_all(in.get());
    ASSERT_EQ(got.size(), 4u);
    // After 3600 the next expected time is 7200. The pts 3601 is one tick from 3600, well within
    // 3600 / 8 = 450, so it becomes 3601 + 3600 = 7201. The last pts, 20000, is not near one frame
    // before its expected time and is kept.
    EXPECT_EQ(got[2].pts, 7201);
    EXPECT_EQ(got[3].pts, 20000);
}

// A minimal MPEG-1 video elementary stream: a sequence header at 25 frames per second, then
// one picture (header and one slice) per packet.
std::vector<uint8_t> mpeg1_picture(int temporal_ref, int type, bool sequence_header) {
    std::vector<uint8_t> v;
    if (sequence_header) {
        // 352x288, aspect 1, rate code 3 (25 fps), bit rate 0x3FFFF, marker, vbv 20.
        v.insert(v.end(), {0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x13, 0xFF, 0xFF, 0xE0, 0xA0});
        v.insert(v.end(), {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x00});   // GOP
    }
    // The temporal reference has ten bits: the upper eight fill one byte and the lower two lead
    // the next, followed by three bits of picture type. Reference 5 with type 2 gives the bytes
    // 0x01 and 0x57. The remaining ones are a 16-bit field that spans three bytes.
    v.insert(v.end(), {0, 0, 1, 0x00, static_cast<uint8_t>(temporal_ref >> 2),
                       static_cast<uint8_t>(((temporal_ref & 3) << 6) | (type << 3) | 0x7),
                       0xFF, 0xF8});
    // The slice body must not contain 0, 0, 1, or the parser would see a start code in the middle
    // of the picture.
    v.insert(v.end(), {0, 0, 1, 0x01, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC});
    return v;
}

TEST(Timestamps, BFrameReorderGivesReferencesThePreviousReferencePts) {
    Script sc;
    sc.streams = {ScriptStream{.id = CODEC_ID_MPEG1VIDEO, .has_b_frames = 1,
                               .parse_mode = PARSE_FULL}};
    // Coding order I P B B P B B with display times 1 4 2 3 7 5 6 (frames of 3600).
    const int types[] = {1, 2, 3, 3, 2, 3, 3};
    const int display[] = {1, 4, 2, 3, 7, 5, 6};
    for (int i = 0; i < 7; i++)
        sc.packets.push_back({.pts = display[i] * 3600,
                              .data = mpeg1_picture(display[i], types[i], i == 0)});
    InputPtr in = open_script(sc);
    const std::vector<Got> got = read_all(in.get());
    ASSERT_EQ(got.size(), 7u);
    // In frames of 3600. A B picture is shown as soon as it is decoded, so its dts equals its pts.
    // A reference takes the pts of the reference before it: the P shown at 4 gets 1, the one shown
    // at 7 gets 4. The first picture has none before it and lands one frame below zero.
    const int64_t want_dts[] = {-1, 1, 2, 3, 4, 5, 6};
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(got[i].pts, display[i] * 3600) << i;
        EXPECT_EQ(got[i].dts, want_dts[i] * 3600) << i;
        EXPECT_EQ(got[i].duration, 3600) << i;
        EXPECT_EQ(got[i].flags, types[i] == 1 ? PACKET_KEY : 0) << i;
    }
    // The script leaves the codec time base at 0/0, so the 25 can come from nowhere but the
    // sequence header that the parser read. The durations of 3600 follow from it.
    EXPECT_EQ(in->streams[0]->codec->time_base.den, 25);
}

// Four MPEG-1 layer II frames at 48 kHz and 128 kbit/s (384 bytes each), cut into raw
// packets at arbitrary places.
std::vector<uint8_t> mp2_frames(int count) {
    std::vector<uint8_t> v;
    for (int i = 0; i < count; i++) {
        const size_t at = v.size();
        // Each frame has its own filler value, so frames swapped or mixed up in the output are
        // noticed. With the few frames used here the filler stays far from 0xFF and cannot pass
        // for the start of a header. The length follows from the rates: 1152 / 48000 s at 128000
        // bits per second is 384 bytes.
        v.resize(at + 384, static_cast<uint8_t>(i + 1));
        v[at] = 0xFF;
        v[at + 1] = 0xFD;
        v[at + 2] = 0x84;
        v[at + 3] = 0x00;
    }
    return v;
}

TEST(Parsing, ParserCutsRawPacketsIntoFramesAndDrainsAtTheEnd) {
    const std::vector<uint8_t> stream = mp2_frames(6);
    struct Cut {
        const char* what;
        std::vector<size_t> sizes;
    } cuts[] = {
        {"one packet", {stream.size()}},
        {"odd pieces", {100, 500, 7, 900, 300, 1000}},
        {"frame sized", {384, 384, 384, 384, 384, 384}},
    };
    for (const Cut& cut : cuts) {
        Script sc;
        sc.streams = {ScriptStream{.type = CODEC_TYPE_AUDIO, .id = CODEC_ID_MP2,
                                   .parse_mode = PARSE_FULL}};
        size_t off = 0;
        int64_t pts = 0;
        for (size_t n : cut.sizes) {
            // The listed sizes may run past the end. In "odd pieces" the first five add up to 1807
            // of 2304 bytes, so the final 1000 shrinks to 497.
            n = std::min(n, stream.size() - off);
            sc.packets.push_back({.pts = pts, .data = std::vector<uint8_t>(
                                                  stream.begin() + off, stream.begin() + off + n)});
            off += n;
            pts += 100000;
        }
        InputPtr in = open_script(sc);
        std::vector<uint8_t> joined;
        int frames = 0;
        AVDataPacket pkt;
        while (av_read_frame(in.get(), &pkt) == 0) {
            EXPECT_EQ(pkt.size, 384) << cut.what;
            // The parser lends these frames and the packet does not own them, so the bytes are
            // copied into joined before the next read.
            EXPECT_EQ(pkt.release, av_destruct_packet_nofree) << cut.what;
            EXPECT_EQ(pkt.flags & PACKET_KEY, PACKET_KEY) << cut.what;
            // 1152 samples at 48 kHz, once the parser trusts the sample rate (second header)
            if (frames > 0) {
                EXPECT_EQ(pkt.duration, 2160) << cut.what;
            }
            joined.insert(joined.end(), pkt.data, pkt.data + pkt.size);
            frames++;
            av_free_packet(&pkt);
        }
        EXPECT_EQ(frames, 6) << cut.what;
        EXPECT_TRUE(joined == stream) << cut.what;
        EXPECT_EQ(in->streams[0]->codec->sample_rate, 48000) << cut.what;
    }
}

// A picture the video parser joins from several raw packets comes out with its own block (the
// interleaving queue then keeps it without a copy); one that lies wholly in a packet is lent
// until the next read. Either way the bytes are the picture's; an owned block has the 8 zero
// bytes behind it that every payload of its own has.
TEST(Parsing, JoinedPicturesOwnTheirBlockAndPicturesInOnePacketAreLent) {
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<uint8_t> stream;
    for (int i = 0; i < 6; i++) {
        pictures.push_back(mpeg1_picture(i, i == 0 ? 1 : 2, i == 0));
        // Picture i grows by 40 * i bytes of its own nonzero filler, so the pictures differ in
        // length and content and the filler cannot form a start code.
        pictures.back().resize(pictures.back().size() + 40 * size_t(i), uint8_t(0x11 * (i + 1)));
        stream.insert(stream.end(), pictures.back().begin(), pictures.back().end());
    }
    struct Cut {
        const char* what;
        std::vector<size_t> sizes;
        std::vector<bool> owned;  // per picture
    } cuts[] = {
        // Each picture ends where the next one's start code is found in the same packet; the
        // last is held until the end of the input.
        {"one packet", {stream.size()}, {false, false, false, false, false, true}},
        {"a packet per picture",
         {pictures[0].size(), pictures[1].size(), pictures[2].size(), pictures[3].size(),
          pictures[4].size(), pictures[5].size()},
         {true, true, true, true, true, true}},
        // 3 bytes into the next picture: its start code is split, so the picture ends inside
        // bytes already held and they must come back in front of the next picture.
        {"start codes split",
         {pictures[0].size() + 2, pictures[1].size(), pictures[2].size() + 1, 7,
          pictures[3].size() + pictures[4].size() - 8, 1000},
         {true, true, true, true, true, true}},
    };
    for (const Cut& cut : cuts) {
        Script sc;
        sc.streams = {ScriptStream{.id = CODEC_ID_MPEG1VIDEO, .parse_mode = PARSE_FULL}};
        size_t off = 0;
        for (size_t n : cut.sizes) {
            // Clamps the last size as well. The pictures are 38, 58, 98, 138, 178 and 218 bytes
            // long, 728 in total; in the split case the first five packets take 512, so the 1000
            // becomes 216. The first packet there is 40 bytes long and ends two bytes into the
            // second picture.
            n = std::min(n, stream.size() - off);
            sc.packets.push_back(
                {.data = std::vector<uint8_t>(stream.begin() + off, stream.begin() + off + n)});
            off += n;
        }
        // Guards the table itself: sizes that do not cover the stream would cut the last picture
        // short and make the comparisons below misleading.
        ASSERT_EQ(off, stream.size()) << cut.what;
        InputPtr in = open_script(sc);
        AVDataPacket pkt;
        size_t n = 0;
        std::vector<AVDataPacket> kept;  // owned payloads outlive later reads
        while (av_read_frame(in.get(), &pkt) == 0) {
            ASSERT_LT(n, pictures.size()) << cut.what;
            const std::vector<uint8_t>& want = pictures[n];
            EXPECT_TRUE(std::vector<uint8_t>(pkt.data, pkt.data + pkt.size) == want)
                << cut.what << ": picture " << n;
            // The release function tells an owned payload from a lent one. The cast is needed
            // because an element of a vector<bool> is a proxy object.
            EXPECT_EQ(pkt.release == av_destruct_packet, bool(cut.owned[n]))
                << cut.what << ": picture " << n;
            if (pkt.release == av_destruct_packet) {
                for (int k = 0; k < PACKET_PADDING_SIZE; k++)
                    EXPECT_EQ(pkt.data[pkt.size + k], 0) << cut.what << ": picture " << n;
                // Copies the packet structure but not its data, so ownership moves to the list and
                // the payload is freed once, after the final check. Freeing it here too would
                // release it twice.
                kept.push_back(pkt);
            } else
                av_free_packet(&pkt);
            n++;
        }
        EXPECT_EQ(n, pictures.size()) << cut.what;
        // Matches the kept packets with the pictures they came from by stepping over those that
        // were lent. For "one packet" the single kept entry is picture 5.
        size_t k = 0;
        for (AVDataPacket& p : kept) {
            while (k < cut.owned.size() && !cut.owned[k])
                k++;
            EXPECT_TRUE(k < pictures.size() &&
                        std::vector<uint8_t>(p.data, p.data + p.size) == pictures[k])
                << cut.what << ": kept picture " << k;
            k++;
            av_free_packet(&p);
        }
    }
}

TEST(Parsing, GenericIndexRecordsWhereEachKeyFrameStarts) {
    const std::vector<uint8_t> stream = mp2_frames(6);
    Script sc;
    sc.streams = {ScriptStream{.type = CODEC_TYPE_AUDIO, .id = CODEC_ID_MP2, .parse_mode = PARSE_FULL,
                               .sample_rate = 48000}};
    // Offsets in the stream where raw packets begin, chosen so that frames start in the middle of
    // packets. Just the first packet has a pts, so the later timestamps follow from the frame
    // durations.
    const size_t cuts[] = {0, 100, 600, 607, 1500, 1900, stream.size()};
    for (size_t i = 0; i + 1 < std::size(cuts); i++)
        sc.packets.push_back({.pts = i == 0 ? 0 : NO_TIMESTAMP,
                              .data = std::vector<uint8_t>(stream.begin() + cuts[i],
                                                           stream.begin() + cuts[i + 1])});
    AVDemuxer indexing = script_demuxer;
    // Asks the core to build the index while reading, since the scripted demuxer adds no entries
    // of its own.
    indexing.flags |= FMT_GENERIC_INDEX;
    g_script = &sc;
    ConmuxContext* s = nullptr;
    ASSERT_EQ(av_open_input_file(&s, "script:", &indexing, 0, nullptr), 0);
    InputPtr in(s);
    const std::vector<Got> got = read_all(s);
    ASSERT_EQ(got.size(), 6u);
    const AVElemStream* st = s->streams[0];
    ASSERT_EQ(st->nb_index_entries, 6);
    for (int i = 0; i < 6; i++) {
        // The entry holds the byte where the frame itself begins, not the start of the raw packet.
        // Frame 1 starts at 384, inside the packet that covers 100 to 600.
        EXPECT_EQ(st->index_entries[i].pos, 384 * i) << i;
        EXPECT_EQ(st->index_entries[i].timestamp, got[static_cast<size_t>(i)].dts) << i;
        EXPECT_EQ(st->index_entries[i].flags, unsigned{INDEX_KEYFRAME});
    }
}

TEST(Parsing, DiscardedStreamIsNotParsedAndMissingParserPassesPacketsWhole) {
    Script sc;
    sc.streams = {ScriptStream{.type = CODEC_TYPE_AUDIO, .id = CODEC_ID_MP2, .parse_mode = PARSE_FULL},
                  ScriptStream{.type = CODEC_TYPE_AUDIO, .id = CODEC_ID_PCM_S16LE,
                               .parse_mode = PARSE_FULL, .sample_rate = 8000, .channels = 1}};
    sc.packets = {{.stream = 0, .data = mp2_frames(3)},
                  {.stream = 1, .data = std::vector<uint8_t>(800, 1)},
                  {.stream = 0, .data = mp2_frames(1)}};
    InputPtr in = open_script(sc);
    in->streams[0]->discard = DISCARD_ALL;
    const std::vector<Got> got = read_all(in.get());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].stream, 1);
    EXPECT_EQ(got[0].size, 800);
    EXPECT_EQ(got[0].duration, 4500);   // 400 samples at 8 kHz
    // No parser is found for PCM, so the stream falls back to passing packets whole and the mode
    // is changed to show it.
    EXPECT_EQ(in->streams[1]->parse_mode, PARSE_NONE);
}

TEST(ReadFrame, GenptsTakesThePtsFromTheNextNonBFrame) {
    Script sc;
    // A data stream gets no duration of its own, so the core has nothing to guess a pts from and
    // the effect of the flag stands alone.
    sc.streams = {ScriptStream{.type = CODEC_TYPE_DATA, .has_b_frames = 2}};
    sc.packets = {{.dts = 0}, {.pts = 1, .dts = 1}, {.pts = 5, .dts = 2}, {.dts = 3}};
    {
        InputPtr in = open_script(sc, FORMAT_FLAG_GENPTS);
        const std::vector<Got> got = read_all(in.get());
        ASSERT_EQ(got.size(), 4u);
        // Packet 1 has equal pts and dts, which marks it as a B frame, and is passed over. Packet
        // 2 has pts 5 and dts 2, so it is a reference, and its dts of 2 becomes the pts of packet
        // 0.
        EXPECT_EQ(got[0].pts, 2);
        EXPECT_EQ(got[1].pts, 1);
        EXPECT_EQ(got[2].pts, 5);
        EXPECT_EQ(got[3].pts, NO_TIMESTAMP);   // nothing follows it
    }
    // Rewinds the same script for a second input without the flag. The inner block has closed the
    // first input by now.
    sc.next = 0;
    InputPtr in = open_script(sc);
    const std::vector<Got> got = read_all(in.get());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].pts, NO_TIMESTAMP);
}

TEST(ReadFrame, GenptsReadAheadStaysBoundedWhenNoPtsEverComes) {
    Script sc;
    sc.streams = {ScriptStream{.type = CODEC_TYPE_DATA, .has_b_frames = 2}};
    // No packet here can supply the missing pts, so an unlimited search would queue the whole
    // input before the first packet came out.
    for (int i = 0; i < 3000; i++)
        sc.packets.push_back({.dts = i});
    InputPtr in = open_script(sc, FORMAT_FLAG_GENPTS);
    int count = 0, most = 0;
    AVDataPacket pkt;
    while (av_read_frame(in.get(), &pkt) == 0) {
        EXPECT_EQ(pkt.dts, count);
        count++;
        av_free_packet(&pkt);
        int held = 0;
        // Counts the packets queued behind the one just returned. Following the maximum over all
        // reads catches a queue that grows at any point.
        for (const AVPacketEntry* e = in->packet_buffer; e; e = e->next)
            held++;
        most = std::max(most, held);
    }
    EXPECT_EQ(count, 3000);
    EXPECT_LE(most, 1024);
}

TEST(ReadFrame, TryAgainPassesThroughWithoutDraining) {
    Script sc;
    sc.streams = {ScriptStream{.type = CODEC_TYPE_AUDIO, .id = CODEC_ID_MP2, .parse_mode = PARSE_FULL}};
    sc.packets = {{.data = mp2_frames(2)}};
    sc.end_code = ERR_AGAIN;
    InputPtr in = open_script(sc);
    AVDataPacket pkt;
    int frames = 0, ret;
    while ((ret = av_read_frame(in.get(), &pkt)) == 0) {
        frames++;
        av_free_packet(&pkt);
    }
    EXPECT_EQ(ret, ERR_AGAIN);
    // Turns the pause into a real end, after which the reads may flush what the parser still
    // holds.
    sc.end_code = ERR_IO;
    while ((ret = av_read_frame(in.get(), &pkt)) == 0) {
        frames++;
        av_free_packet(&pkt);
    }
    EXPECT_EQ(ret, ERR_IO);
    // Counted over both loops: the pause neither lost a frame nor delivered one twice.
    EXPECT_EQ(frames, 2);
}

// ---- index -----------------------------------------------------------------------------

TEST(Index, SearchFollowsKeyFramesAndDirection) {
    AVElemStream st{};
    for (int64_t ts : {0, 10, 20})
        ASSERT_GE(av_add_index_entry(&st, ts * 100, ts, 0, 0, INDEX_KEYFRAME), 0);
    // The wanted value is an index into the entries at 0, 10 and 20, or -1 if none lies in that
    // direction. For 15 the forward search gives entry 2 and the backward one entry 1, while an
    // exact match is the same both ways.
    struct Case {
        int64_t ts;
        int flags, want;
    } all_keys[] = {{15, 0, 2}, {15, SEEK_BACKWARD, 1}, {25, 0, -1}, {25, SEEK_BACKWARD, 2},
                    {-5, SEEK_BACKWARD, -1}, {-5, 0, 0}, {10, 0, 1}, {10, SEEK_BACKWARD, 1}};
    for (const Case& c : all_keys)
        EXPECT_EQ(av_index_search_timestamp(&st, c.ts, c.flags), c.want) << c.ts << "/" << c.flags;

    // Entry 10 becomes a non-key frame.
    ASSERT_EQ(av_add_index_entry(&st, 1000, 10, 0, 0, 0), 1);
    // With 10 no longer a key frame, a search for it moves on to entry 2 or back to entry 0.
    // SEEK_ANY accepts the exact entry regardless of its flag.
    const Case mixed[] = {{10, 0, 2}, {10, SEEK_BACKWARD, 0}, {10, SEEK_ANY, 1},
                          {10, SEEK_ANY | SEEK_BACKWARD, 1}};
    for (const Case& c : mixed)
        EXPECT_EQ(av_index_search_timestamp(&st, c.ts, c.flags), c.want) << c.ts << "/" << c.flags;
    // The stream is a local structure without a context to clean up after it, so its entry array
    // is freed by hand.
    av_free(st.index_entries);

    AVElemStream empty{};
    EXPECT_EQ(av_index_search_timestamp(&empty, 0, 0), -1);
    EXPECT_EQ(av_index_search_timestamp(&empty, 0, SEEK_BACKWARD), -1);
}

TEST(Index, InsertKeepsOrderAndDistancesNeverShrink) {
    AVElemStream st{};
    av_add_index_entry(&st, 0, 0, 10, 0, INDEX_KEYFRAME);
    av_add_index_entry(&st, 2000, 20, 10, 0, INDEX_KEYFRAME);
    av_add_index_entry(&st, 1000, 10, 10, 500, 0);
    // The size 0x3FFFFFFF is 2 to the 30th minus 1 and must come back whole, while the extra flag
    // bit 4 must be dropped. The result 2 is the slot between 10 and 20.
    EXPECT_EQ(av_add_index_entry(&st, 1500, 15, 0x3FFFFFFF, 0, INDEX_KEYFRAME | 4), 2);
    ASSERT_EQ(st.nb_index_entries, 4);
    const int64_t ts[] = {0, 10, 15, 20};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(st.index_entries[i].timestamp, ts[i]);
    EXPECT_EQ(st.index_entries[2].size, 0x3FFFFFFFu);
    EXPECT_EQ(st.index_entries[2].flags, unsigned{INDEX_KEYFRAME});

    // Same position and timestamp as an existing entry, so it is updated in place: the flag
    // becomes key, but the larger distance of 500 wins over the new 100.
    EXPECT_EQ(av_add_index_entry(&st, 1000, 10, 10, 100, INDEX_KEYFRAME), 1);
    EXPECT_EQ(st.index_entries[1].keyframe_distance, 500);
    EXPECT_EQ(st.index_entries[1].flags, unsigned{INDEX_KEYFRAME});
    EXPECT_EQ(av_add_index_entry(&st, 1100, 10, 10, 100, 0), 1);   // another packet: replaced
    EXPECT_EQ(st.index_entries[1].keyframe_distance, 100);
    EXPECT_EQ(st.nb_index_entries, 4);

    // Many entries in random order come out sorted.
    std::vector<int64_t> seen;
    uint32_t x = 7;
    for (int i = 0; i < 3000; i++) {
        x = x * 1664525u + 1013904223u;
        av_add_index_entry(&st, i, x % 100000, 0, 0, INDEX_KEYFRAME);
    }
    // The comparison is strict because a timestamp drawn twice replaces its entry. That is also
    // why the loop runs to the entry count and not to 3000.
    for (int i = 1; i < st.nb_index_entries; i++)
        ASSERT_LT(st.index_entries[i - 1].timestamp, st.index_entries[i].timestamp);
    av_free(st.index_entries);
}

// ---- seeking over a file of fixed-size records ------------------------------------------

// Each 64-byte record: 'R', 'K' (key) or 'N', the pts as 8 big-endian bytes, then filler.
constexpr int REC = 64;

// Record 0 is a key record for any key_every, which must not be 0. The timestamp is stored with
// its highest byte first: 480 ends in 0x01 at byte 8 and 0xE0 at byte 9.
std::vector<uint8_t> records(int count, int key_every, int64_t step) {
    std::vector<uint8_t> v(static_cast<size_t>(count) * REC, 0x55);
    for (int i = 0; i < count; i++) {
        uint8_t* r = &v[static_cast<size_t>(i) * REC];
        r[0] = 'R';
        r[1] = i % key_every == 0 ? 'K' : 'N';
        const uint64_t pts = static_cast<uint64_t>(i * step);
        for (int b = 0; b < 8; b++)
            r[2 + b] = static_cast<uint8_t>(pts >> (56 - 8 * b));
    }
    return v;
}

int64_t rec_pts(const uint8_t* r) {
    uint64_t v = 0;
    for (int b = 0; b < 8; b++)
        v = v << 8 | r[2 + b];
    return static_cast<int64_t>(v);
}

int rec_read_header(ConmuxContext* s, AVOpenParams*) noexcept {
    AVElemStream* st = av_new_stream(s, 0);
    if (!st)
        return ERR_NO_MEMORY;
    // Data streams get no inferred durations, so the timestamps come out as the records hold them.
    // The time base below is a millisecond, with 64 bits so that nothing wraps.
    st->codec->codec_type = CODEC_TYPE_DATA;
    av_set_pts_info(st, 64, 1, 1000);
    return 0;
}

int rec_read_packet(ConmuxContext* s, AVDataPacket* pkt) noexcept {
    const int n = av_get_packet(&s->io, pkt, REC);
    // A partial record counts as the end of the stream. It still holds a buffer that has to be
    // freed, while a result of 0 or less leaves nothing to free.
    if (n < REC) {
        if (n > 0)
            av_free_packet(pkt);
        return ERR_IO;
    }
    pkt->pts = pkt->dts = rec_pts(pkt->data);
    if (pkt->data[1] == 'K') {
        pkt->flags |= PACKET_KEY;
        // Fills the index as the key records go by. The variant without read_timestamp depends on
        // these entries for its seeks.
        av_add_index_entry(s->streams[0], pkt->pos, pkt->pts, REC, 0, INDEX_KEYFRAME);
    }
    return 0;
}

int g_timestamp_reads = 0;

// Key frames only, so a search lands where decoding can start.
int64_t rec_read_timestamp(ConmuxContext* s, int, int64_t* pos, int64_t limit) noexcept {
    g_timestamp_reads++;
    // Rounds the starting offset up to a record boundary, so 65 becomes 128, and then walks record
    // by record without starting one at or past the limit. Each step moves the stream, so the
    // caller cannot expect its read position to survive. The offset is written back only when a
    // key record is found.
    for (int64_t p = (*pos + REC - 1) / REC * REC; p < limit; p += REC) {
        uint8_t r[REC];
        if (url_fseek(&s->io, p, SEEK_SET) < 0 || get_buffer(&s->io, r, REC) < REC)
            return NO_TIMESTAMP;
        if (r[1] == 'K') {
            *pos = p;
            return rec_pts(r);
        }
    }
    return NO_TIMESTAMP;
}

AVDemuxer rec_demuxer = {.name = "rec", .long_name = "records", .read_header = rec_read_header,
                         .read_packet = rec_read_packet};
// Differs from rec_demuxer in its read_timestamp, which allows a binary search through the file;
// the other finds its way through the index built while reading.
AVDemuxer rec_ts_demuxer = {.name = "rects", .long_name = "records", .read_header = rec_read_header,
                            .read_packet = rec_read_packet, .read_timestamp = rec_read_timestamp};

class RecordSeek : public ::testing::TestWithParam<AVDemuxer*> {};

TEST_P(RecordSeek, LandsOnTheKeyFrameAroundTheTarget) {
    const std::string path = temp_path("records");
    constexpr int count = 5000;   // 320000 bytes; pts i * 40, a key frame every 12
    write_file(path, records(count, 12, 40));
    ConmuxContext* s = nullptr;
    ASSERT_EQ(av_open_input_file(&s, path.c_str(), GetParam(), 0, nullptr), 0);
    InputPtr in(s);

    // Reads one packet to see where the seek landed. The timestamps in the file start at 0, so -1
    // cannot be confused with one of them.
    auto next_pts = [&] {
        AVDataPacket pkt;
        if (av_read_frame(s, &pkt) < 0)
            return int64_t{-1};
        const int64_t pts = pkt.pts;
        av_free_packet(&pkt);
        return pts;
    };
    const int64_t key_step = 12 * 40;
    // The last record is 4999, and 4999 / 12 = 416 in whole numbers, so the last key frame is at
    // 416 * 480 = 199680.
    const int64_t last_key = (count - 1) / 12 * key_step;
    const int64_t targets[] = {0, 1, 480, 481, 50000, 123457, last_key - 1, last_key};
    for (int64_t target : targets) {
        // Reference: the first key frame at or after, the last at or before.
        const int64_t forward = (target + key_step - 1) / key_step * key_step;
        // Rounds down to a multiple of 480, where the line above rounds up. For 123457 that gives
        // 123360 backward and 123840 forward; for a target on a key frame both are the target.
        const int64_t backward = target / key_step * key_step;
        ASSERT_EQ(av_seek_frame(s, 0, target, 0), 0) << target;
        EXPECT_EQ(next_pts(), forward) << target;
        ASSERT_EQ(av_seek_frame(s, 0, target, SEEK_BACKWARD), 0) << target;
        EXPECT_EQ(next_pts(), backward) << target;
    }
    // In microseconds through the default stream.
    ASSERT_EQ(av_seek_frame(s, -1, 9600000, SEEK_BACKWARD), 0);
    EXPECT_EQ(next_pts(), 9600);
    // Reading forward finds no key frame beyond the last one.
    if (GetParam() == &rec_demuxer) {
        EXPECT_EQ(av_seek_frame(s, 0, last_key + 1, 0), -1);
    }
    EXPECT_EQ(av_seek_frame(s, 3, 0, 0), -1);

    // Byte seeks are clamped to the file.
    ASSERT_EQ(av_seek_frame(s, 0, 1 << 30, SEEK_BYTE), 0);
    // A target beyond the end stops at the last byte, 319999, and not at the file size.
    EXPECT_EQ(url_ftell(&s->io), int64_t{count} * REC - 1);
    ASSERT_EQ(av_seek_frame(s, 0, -100, SEEK_BYTE), 0);
    EXPECT_EQ(url_ftell(&s->io), 0);
    std::remove(path.c_str());
}

// Runs the test once per demuxer and uses the demuxer's name as the suffix, so those names have to
// be unique and fit for a test name.
INSTANTIATE_TEST_SUITE_P(GenericAndBinary, RecordSeek, ::testing::Values(&rec_demuxer, &rec_ts_demuxer),
                         [](const auto& info) { return std::string(info.param->name); });

TEST(BinarySeek, InterpolationNeedsFewReads) {
    const std::string path = temp_path("records_big");
    constexpr int count = 50000;
    write_file(path, records(count, 1, 40));
    ConmuxContext* s = nullptr;
    ASSERT_EQ(av_open_input_file(&s, path.c_str(), &rec_ts_demuxer, 0, nullptr), 0);
    InputPtr in(s);
    // Reset after the open so that the count covers the seek alone.
    g_timestamp_reads = 0;
    ASSERT_EQ(av_seek_frame_binary(s, 0, 40 * 31337, 0), 0);
    // The stream must stand at the start of the target record, 31337 * 64 = 2005568, and the
    // stream's next dts must agree with it.
    EXPECT_EQ(url_ftell(&s->io), int64_t{31337} * REC);
    EXPECT_EQ(s->streams[0]->next_dts, 40 * 31337);
    EXPECT_LT(g_timestamp_reads, 40);
    std::remove(path.c_str());
}

TEST(BinarySeek, SmallFilesAndTimestamplessTails) {
    struct Case {
        const char* what;
        int records;
        size_t zero_tail;
        int target_record;
    } cases[] = {{"smaller than one search window", 10, 0, 5},
                 {"100 KB without timestamps at the end", 3000, 100000, 2999},
                 {"first record", 3000, 100000, 0}};
    for (const Case& c : cases) {
        const std::string path = temp_path("records_small");
        std::vector<uint8_t> bytes = records(c.records, 1, 40);
        // The zero bytes hold no 'K', so rec_read_timestamp finds nothing in them. To learn the
        // last timestamp the seek has to look back past 100000 bytes to record 2999, which starts
        // at 191936.
        bytes.resize(bytes.size() + c.zero_tail, 0);
        write_file(path, bytes);
        ConmuxContext* s = nullptr;
        ASSERT_EQ(av_open_input_file(&s, path.c_str(), &rec_ts_demuxer, 0, nullptr), 0);
        InputPtr in(s);
        ASSERT_EQ(av_seek_frame(s, 0, 40 * c.target_record, 0), 0) << c.what;
        EXPECT_EQ(url_ftell(&s->io), int64_t{c.target_record} * REC) << c.what;
        std::remove(path.c_str());
    }
}

TEST(BinarySeek, NoTimestampsAnywhereFails) {
    const std::string path = temp_path("records_none");
    // Without a key marker anywhere the search has no first or last timestamp to work between, and
    // the seek must report failure.
    write_file(path, std::vector<uint8_t>(10000, 0));
    ConmuxContext* s = nullptr;
    ASSERT_EQ(av_open_input_file(&s, path.c_str(), &rec_ts_demuxer, 0, nullptr), 0);
    InputPtr in(s);
    EXPECT_EQ(av_seek_frame(s, 0, 100, 0), -1);
    EXPECT_EQ(av_seek_frame_binary(s, -1, 100, 0), -1);
    std::remove(path.c_str());
}

TEST(Seek, UpdateCurDtsRescalesEveryStream) {
    Script sc;
    sc.streams = {ScriptStream{}, ScriptStream{.time_base = {1, 1000}}, ScriptStream{.time_base = {0, 0}}};
    InputPtr in = open_script(sc);
    // 270000 ticks of 1/90000 are 3 seconds, which is 3000 in the stream counting milliseconds. A
    // time base of 0/0 cannot be converted to, so the third stream keeps its unknown dts.
    av_update_cur_dts(in.get(), in->streams[0], 90000 * 3);
    EXPECT_EQ(in->streams[0]->next_dts, 270000);
    EXPECT_EQ(in->streams[1]->next_dts, 3000);
    EXPECT_EQ(in->streams[2]->next_dts, NO_TIMESTAMP);
}

}  // namespace
