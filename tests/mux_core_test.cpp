// The muxing core: decoding-time interleaving across time bases, the timestamp completion and
// its error messages, truncation to the container's width, header checks, write failures on
// a full disk, frame-number patterns, the stream description and the video hook loader.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "codec/sonvid.h"
#include "container/demux.h"
#include "container/framehook.h"
#include "container/mux.h"
#include "container/url.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// ---- a muxer that records what reaches it ---------------------------------------------------

struct Written {
    // The record is a flat copy taken during the callback, because the packet itself may be freed
    // or its buffer reused before a test looks at it.
    int stream;
    int64_t pts, dts;
    int size;
    uint8_t first_byte;
    // Kept for comparing addresses, to tell a moved payload from a copied one. The memory may
    // already be freed when a test reads this field, so it must not be dereferenced; first_byte
    // carries the content instead.
    const uint8_t* data;
};
// Filled by both test muxers and cleared by the Output constructor, so two Output objects alive at
// once would mix their recordings.
std::vector<Written> written;
// What the next muxer calls return. A test that wants a failure sets it after building its Output,
// since the constructor puts it back to 0.
int write_result = 0;

// The packet is recorded before the result is returned, so a write that reports an error still
// leaves an entry in written.
int record_packet(ConmuxContext*, AVDataPacket* pkt) noexcept {
    // An empty packet may have no payload to read, so its first byte is recorded as 0.
    written.push_back({pkt->stream_index, pkt->pts, pkt->dts, pkt->size,
                       pkt->size > 0 ? pkt->data[0] : uint8_t{0}, pkt->data});
    return write_result;
}

// Without FMT_NO_TIMESTAMPS a packet out of order is an error here. FMT_NO_FILE lets the tests run
// without opening a byte stream, which leaves io.buffer null.
constinit AVMuxer record_muxer = {
    .name = "record",
    .long_name = "test recorder",
    .audio_codec = CODEC_ID_PCM_S16LE,
    .video_codec = CODEC_ID_MPEG1VIDEO,
    .write_packet = record_packet,
    .flags = FMT_NO_FILE,
};

// Shares the recorder with record_muxer, but its flag turns order errors into log messages while
// the packets still get through. It names no default codecs, so the streams must bring their own.
constinit AVMuxer tolerant_muxer = {
    .name = "tolerant",
    .long_name = "test recorder without timestamp checks",
    .write_packet = record_packet,
    .flags = FMT_NO_FILE | FMT_NO_TIMESTAMPS,
};

std::string log_text;
// Appends to log_text, so several calls build up one text that a test can compare as a whole.
// Messages above the current log level are dropped, and a single message is cut at 1023
// characters.
void capture_log(void*, int level, const char* fmt, va_list vl) {
    if (level > av_log_get_level())
        return;
    char line[1024];
    std::vsnprintf(line, sizeof(line), fmt, vl);
    log_text += line;
}

// Captures the log for one scope. The destructor also runs when an ASSERT leaves the test early,
// so later tests don't write into log_text. It installs the default callback, not the previous
// one, so an inner capture would end an outer one.
struct LogCapture {
    LogCapture() {
        log_text.clear();
        av_log_set_callback(capture_log);
    }
    ~LogCapture() { av_log_set_callback(av_log_default_callback); }
};

// An output context that frees its streams and byte stream as the front end does.
struct Output {
    // Initialised before the constructor body runs, which is why the body can use it straight
    // away.
    ConmuxContext* s = av_alloc_format_context();
    explicit Output(AVMuxer* m) {
        s->muxer = m;
        written.clear();
        write_result = 0;
    }
    ~Output() {
        // The private data and codec context hang off the stream, so they go before the stream
        // that points to them.
        for (uint32_t i = 0; i < s->stream_count; i++) {
            av_free(s->streams[i]->priv);
            sonvid_free_context(s->streams[i]->codec);
            av_free(s->streams[i]);
        }
        // A buffer exists when the test opened a file with url_fopen; with the recording muxers
        // there is nothing to close.
        if (s->io.buffer)
            url_fclose(&s->io);
        // Packets are still queued here when a test ended before the trailer. The head is moved on
        // before the entry is freed, so the loop never reads a freed entry.
        while (AVPacketEntry* e = s->packet_buffer) {
            s->packet_buffer = e->next;
            av_free_packet(&e->pkt);
            av_free(e);
        }
        av_free(s->priv);
        av_free_format_context(s);
    }
    // A frame lasts 1/25 s, which is 3600 units in the default time base of 1/90000; the tests
    // count in that step. The id passed is the number of streams so far, so the first stream gets
    // 0 and the second 1. Timestamps are 33 bits wide unless a test calls av_set_pts_info again.
    AVElemStream* video(int tb_num = 1, int tb_den = 90000) {
        AVElemStream* st = av_new_stream(s, int(s->stream_count));
        st->codec->codec_type = CODEC_TYPE_VIDEO;
        st->codec->codec_id = CODEC_ID_MPEG1VIDEO;
        st->codec->time_base = {1, 25};
        st->codec->width = 352;
        st->codec->height = 288;
        av_set_pts_info(st, 33, tb_num, tb_den);
        return st;
    }
    // The time base is one sample, so a packet of 1152 samples advances the clock by 1152 units. A
    // rate of 90000 makes these units equal to those of the default video stream.
    AVElemStream* audio(int rate = 44100) {
        AVElemStream* st = av_new_stream(s, int(s->stream_count));
        st->codec->codec_type = CODEC_TYPE_AUDIO;
        st->codec->codec_id = CODEC_ID_MP2;
        st->codec->sample_rate = rate;
        st->codec->channels = 2;
        st->codec->frame_size = 1152;
        av_set_pts_info(st, 33, 1, rate);
        return st;
    }
    // Parameters are set before the header is written, and a failure there is returned without
    // trying the header. Tests that change a stream must do so before this call.
    int start() {
        if (int ret = av_set_parameters(s, nullptr); ret < 0)
            return ret;
        return av_write_header(s);
    }
};

// A packet owning a small payload whose first byte tags it.
AVDataPacket make_packet(int stream, int64_t pts, int64_t dts, int size = 16, uint8_t tag = 0) {
    AVDataPacket p;
    // The payload is allocated here and belongs to whoever receives the returned packet; it has to
    // be released with av_free_packet unless the core takes it over.
    av_new_packet(&p, size);
    if (size > 0)
        std::memset(p.data, tag, size_t(size));
    p.stream_index = stream;
    p.pts = pts;
    p.dts = dts;
    return p;
}

// Sends one packet through the interleaving path and frees what is left of it whatever the result.
// If the core took the payload over, release is null by then and the queued data is not freed
// twice. Note that tag comes before size here, while make_packet takes size first.
int put(Output& o, int stream, int64_t pts, int64_t dts, uint8_t tag = 0, int size = 16) {
    AVDataPacket p = make_packet(stream, pts, dts, size, tag);
    const int ret = av_interleaved_write_frame(o.s, &p);
    av_free_packet(&p);
    return ret;
}

// Seconds as an exact fraction, for comparing packets of different time bases.
long double seconds(const ConmuxContext* s, const Written& w) {
    // Multiplying before dividing keeps the fraction: a dts of 3600 at 1/90000 gives 0.04 s,
    // directly comparable with 1764 at 1/44100.
    const AVRatio tb = s->streams[w.stream]->time_base;
    return static_cast<long double>(w.dts) * tb.num / tb.den;
}

// ---- interleaving -----------------------------------------------------------------------------

TEST(Interleave, OrdersByDecodingTimeAcrossTimeBases) {
    Output o(&record_muxer);
    o.video();   // 1/90000
    o.audio();   // 1/44100
    ASSERT_EQ(o.start(), 0);
    // Video every 3600 (1/25 s); audio every 1152 samples. Audio runs ahead of video here.
    uint8_t tag = 0;
    // Audio position in samples. The loop condition compares a/44100 with (v + 3600)/90000 by
    // cross-multiplying, so no rounding enters. Before the first video packet, audio at 0 and 1152
    // is sent, as the limit is 1764 samples.
    int64_t a = 0;
    for (int64_t v = 0; v < 30 * 3600; v += 3600) {
        while (a * 90000 <= (v + 3600) * 44100) {
            ASSERT_EQ(put(o, 1, a, a, tag++), 0);
            a += 1152;
        }
        ASSERT_EQ(put(o, 0, v, v, tag++), 0);
    }
    const size_t before_trailer = written.size();
    ASSERT_EQ(av_write_trailer(o.s), 0);
    // The tag doubles as a packet count: 30 video and 46 audio packets make 76, which still fits a
    // uint8_t. A longer run would wrap it and break this check.
    ASSERT_EQ(written.size(), size_t(tag));
    EXPECT_LT(before_trailer, written.size());   // the last ones wait for the trailer
    for (size_t i = 1; i < written.size(); i++)
        EXPECT_LE(seconds(o.s, written[i - 1]), seconds(o.s, written[i])) << "packet " << i;
}

TEST(Interleave, EqualTimeGoesAfterTheQueuedPacket) {
    Output o(&record_muxer);
    o.video(1, 90000);
    o.audio(90000);   // the same unit, so equal times are easy to make
    ASSERT_EQ(o.start(), 0);
    ASSERT_EQ(put(o, 1, 3600, 3600, 1), 0);   // audio first: waits for video
    ASSERT_EQ(put(o, 1, 7200, 7200, 2), 0);
    // Arrives last but belongs in the middle: it is placed behind the queued audio at 3600 and
    // ahead of the one at 7200, which gives the tag order 1, 3, 2.
    ASSERT_EQ(put(o, 0, 3600, 3600, 3), 0);   // video at the same time as the first audio
    ASSERT_EQ(av_write_trailer(o.s), 0);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0].first_byte, 1);
    EXPECT_EQ(written[1].first_byte, 3);
    EXPECT_EQ(written[2].first_byte, 2);
}

TEST(Interleave, SilentStreamHoldsEverythingUntilTheTrailer) {
    Output o(&record_muxer);
    o.video();
    o.audio();
    ASSERT_EQ(o.start(), 0);
    // Ten frames span only 0.36 s, far below the 10 s after which a silent stream stops holding
    // the others back, so nothing may leave the queue yet.
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(put(o, 0, i * 3600, i * 3600, uint8_t(i)), 0);
    EXPECT_TRUE(written.empty());
    ASSERT_EQ(av_write_trailer(o.s), 0);
    ASSERT_EQ(written.size(), 10u);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(written[i].first_byte, i);
}

// Video stops after 2 s, audio goes on to 60 s, video comes back at 50 s: while video is
// silent the audio may run at most 10 s ahead of what has been written, and every packet
// still comes out in decoding-time order, the resumed video included; also for a muxer
// that does not check timestamps (the null output).
class InterleaveEnded : public testing::TestWithParam<AVMuxer*> {};
INSTANTIATE_TEST_SUITE_P(Muxers, InterleaveEnded, testing::Values(&record_muxer, &tolerant_muxer));

TEST_P(InterleaveEnded, StreamThatStopsNoLongerHoldsBackTheOthers) {
    Output o(GetParam());
    o.video();   // 1/90000
    o.audio();   // 1/44100
    ASSERT_EQ(o.start(), 0);
    // This tag wraps around, because the run sends about 2600 packets. The number sent is
    // therefore kept in puts, and order is judged by time instead of by tag.
    uint8_t tag = 0;
    int64_t v = 0;
    size_t most_queued = 0;
    int puts = 0;
    // The limit is 60 s of audio, 60 * 44100 samples, with both sides scaled by 90000. The LL
    // suffix matters: the product is about 238 billion and would overflow an int.
    for (int64_t a = 0; a * 90000 < 60LL * 90000 * 44100; a += 1152) {
        // Taken once before the inner loop, which is enough: audio advances about 26 ms per round
        // and video 40 ms, so at most one video step falls into a round.
        const bool video_runs = v < 2 * 90000 || v >= 50 * 90000;
        while (v * 44100 <= a * 90000) {
            if (video_runs) {
                ASSERT_EQ(put(o, 0, v, v, tag++), 0);
                puts++;
            }
            // The video clock moves on during the gap as well, so the first frame after it carries
            // 50 s and not the time at which video stopped.
            v += 3600;
        }
        ASSERT_EQ(put(o, 1, a, a, tag++), 0);
        puts++;
        // Packets handed in minus packets written is the current queue length; the peak is taken
        // after the audio put, when the backlog can be longest.
        most_queued = std::max(most_queued, size_t(puts) - written.size());
    }
    // One audio packet lasts 1152/44100 s, so 10 s is about 383 packets, and the bound of 10.2 s
    // comes to 390.
    EXPECT_LT(most_queued, size_t(10.2 * 44100 / 1152));   // 10 s of audio and a little
    ASSERT_EQ(av_write_trailer(o.s), 0);
    ASSERT_EQ(written.size(), size_t(puts));
    for (size_t i = 1; i < written.size(); i++)
        EXPECT_LE(seconds(o.s, written[i - 1]), seconds(o.s, written[i])) << "packet " << i;
}

TEST(Interleave, TakesOverOwnedPayloadsAndCopiesBorrowedOnes) {
    Output o(&record_muxer);
    o.video();
    o.audio();
    ASSERT_EQ(o.start(), 0);

    // Audio stays silent throughout, so both video packets have to be queued and their ownership
    // in the queue can be examined.
    AVDataPacket owned = make_packet(0, 0, 0, 8, 0x11);
    uint8_t* payload = owned.data;
    ASSERT_EQ(av_interleaved_write_frame(o.s, &owned), 0);
    EXPECT_EQ(owned.release, nullptr);                 // the queue frees it now
    ASSERT_NE(o.s->packet_buffer, nullptr);
    EXPECT_EQ(o.s->packet_buffer->pkt.data, payload);   // moved, not copied

    uint8_t borrowed_bytes[8];
    std::memset(borrowed_bytes, 0x22, sizeof(borrowed_bytes));
    AVDataPacket borrowed;
    av_init_packet(&borrowed);
    borrowed.data = borrowed_bytes;
    borrowed.size = 8;
    borrowed.stream_index = 0;
    borrowed.pts = borrowed.dts = 3600;
    ASSERT_EQ(av_interleaved_write_frame(o.s, &borrowed), 0);
    // The second packet is still queued at this point. If the queue had kept the caller's pointer,
    // the trailer would write 0x33 instead of the expected 0x22.
    std::memset(borrowed_bytes, 0x33, sizeof(borrowed_bytes));   // the caller reuses its buffer

    ASSERT_EQ(av_write_trailer(o.s), 0);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].first_byte, 0x11);
    EXPECT_EQ(written[1].first_byte, 0x22);
}

// A packet that the queue would hand straight back reaches the muxer as it is: a borrowed
// payload (a raw picture in the encode buffer) is not copied, an owned one is taken over.
TEST(Interleave, PacketReleasedAtOnceIsWrittenWithoutACopy) {
    {
        Output o(&record_muxer);
        // With one stream, a single packet already completes the set, so nothing has to wait and
        // the muxer can be given the caller's own pointer.
        o.video();
        ASSERT_EQ(o.start(), 0);
        uint8_t picture[64];
        std::memset(picture, 0x44, sizeof(picture));
        AVDataPacket borrowed;
        av_init_packet(&borrowed);
        borrowed.data = picture;
        borrowed.size = int(sizeof(picture));
        borrowed.stream_index = 0;
        borrowed.pts = borrowed.dts = 0;
        ASSERT_EQ(av_interleaved_write_frame(o.s, &borrowed), 0);
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].data, picture);
        EXPECT_EQ(o.s->packet_buffer, nullptr);

        AVDataPacket owned = make_packet(0, 3600, 3600, 8, 0x55);
        const uint8_t* payload = owned.data;
        ASSERT_EQ(av_interleaved_write_frame(o.s, &owned), 0);
        EXPECT_EQ(owned.release, nullptr);   // freed by the core, not by the caller
        ASSERT_EQ(written.size(), 2u);
        EXPECT_EQ(written[1].data, payload);
        EXPECT_EQ(written[1].first_byte, 0x55);
        ASSERT_EQ(av_write_trailer(o.s), 0);
    }
    {
        // Two streams: a packet goes straight only when it is first and completes the set;
        // one that must wait behind a queued packet is copied and the order still holds.
        Output o(&record_muxer);
        // Both streams use 1/90000, so the times below compare directly. Audio at 7200 waits;
        // video at 3600 goes ahead of it at once; video at 9000 queues behind the audio and lets
        // it out; audio at 9550 comes last. That gives the order 1, 0, 2, 3.
        o.video(1, 90000);
        o.audio(90000);
        ASSERT_EQ(o.start(), 0);
        uint8_t bytes[4][8];
        // The tag picks a separate buffer for each packet, so comparing addresses later shows
        // which payloads were passed through and which were copied.
        auto put_borrowed = [&](int stream, int64_t t, int tag) {
            std::memset(bytes[tag], tag, sizeof(bytes[tag]));
            AVDataPacket p;
            av_init_packet(&p);
            p.data = bytes[tag];
            p.size = 8;
            p.stream_index = stream;
            p.pts = p.dts = t;
            return av_interleaved_write_frame(o.s, &p);
        };
        ASSERT_EQ(put_borrowed(1, 7200, 0), 0);   // audio waits for video: copied
        ASSERT_EQ(put_borrowed(0, 3600, 1), 0);   // earlier, completes the set: straight
        ASSERT_EQ(put_borrowed(0, 9000, 2), 0);   // later than the queued audio: copied
        ASSERT_EQ(put_borrowed(1, 7200 + 2350, 3), 0);
        for (auto& b : bytes)
            std::memset(b, 0xEE, sizeof(b));   // the caller reuses its buffers
        ASSERT_EQ(av_write_trailer(o.s), 0);
        ASSERT_EQ(written.size(), 4u);
        const int order[] = {1, 0, 2, 3};
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(written[size_t(i)].first_byte, order[i]) << i;
        // Equal addresses prove the direct path for packet 1; the two checks after it prove that
        // the packets which had to wait were written from other memory.
        EXPECT_EQ(written[0].data, bytes[1]);
        EXPECT_NE(written[1].data, bytes[0]);
        EXPECT_NE(written[2].data, bytes[2]);
    }
}

// ---- timestamps ---------------------------------------------------------------------------

TEST(MuxTimestamps, PacketsWithoutTimesFollowTheStreamClock) {
    Output o(&record_muxer);
    o.video();
    ASSERT_EQ(o.start(), 0);
    // The packets carry no duration either, so the step of 3600 has to come from the codec time
    // base of 1/25.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(put(o, 0, NO_TIMESTAMP, NO_TIMESTAMP), 0);
    ASSERT_EQ(written.size(), 3u);   // a single stream is never held back
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(written[i].pts, i * 3600);
        EXPECT_EQ(written[i].dts, i * 3600);
    }
}

TEST(MuxTimestamps, AudioClockCountsSamplesAndSkipsEmptyPackets) {
    Output o(&record_muxer);
    AVElemStream* st = o.audio(48000);
    // Replaces the 1/48000 unit chosen by audio(), so the clock has to convert samples into a
    // different unit. It must come before start().
    av_set_pts_info(st, 33, 1, 90000);
    ASSERT_EQ(o.start(), 0);
    // Copied after start(), once the clock is set up. Both the whole part and the fraction are
    // compared, so even an advance of less than one unit would be noticed.
    const AVFracTime untouched = st->pts_gen;
    ASSERT_EQ(put(o, 0, NO_TIMESTAMP, NO_TIMESTAMP, 0, 0), 0);   // dropped
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(st->pts_gen.val, untouched.val);
    EXPECT_EQ(st->pts_gen.num, untouched.num);
    // 1152 samples at 48 kHz are 2160 units of 1/90000: exact, no drift over many frames.
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(put(o, 0, NO_TIMESTAMP, NO_TIMESTAMP), 0);
    ASSERT_EQ(written.size(), 100u);
    // The first packet is at 0, so the hundredth is at 99 * 2160 = 213840.
    EXPECT_EQ(written[99].dts, 99 * 2160);
}

TEST(MuxTimestamps, BFramesGetDtsFromTheReorderBuffer) {
    Output o(&record_muxer);
    AVElemStream* st = o.video();
    st->codec->has_b_frames = 1;
    // Cut to 33 bits, a dts of -3600 would show up as 2^33 - 3600 = 8589930992, and the
    // comparisons below would fail.
    av_set_pts_info(st, 64, 1, 90000);   // the first dts is negative; keep it visible
    ASSERT_EQ(o.start(), 0);
    // Coded order I P B B P B B with display times 0 3 1 2 6 4 5 (units of 3600).
    const int64_t display[] = {0, 3, 1, 2, 6, 4, 5};
    // With a delay of one frame, the dts is the smaller of the two display times still held back.
    // In units of 3600 the result is -1 0 1 2 3 4 5: when 3 arrives after 0, it gets 0; when 6
    // arrives, it gets the 3 held until then.
    for (int64_t d : display) {
        AVDataPacket p = make_packet(0, d * 3600, NO_TIMESTAMP);
        // Set by hand, which is why put() is not used here. The first dts has no earlier display
        // time to draw on and lies one duration before the first pts.
        p.duration = 3600;
        ASSERT_EQ(av_interleaved_write_frame(o.s, &p), 0) << d;
        av_free_packet(&p);
    }
    ASSERT_EQ(written.size(), 7u);
    for (size_t i = 1; i < written.size(); i++)
        EXPECT_LT(written[i - 1].dts, written[i].dts);
    for (const Written& w : written)
        EXPECT_LE(w.dts, w.pts);
    EXPECT_EQ(written[0].dts, -3600);   // one frame of delay before the first picture
}

TEST(MuxTimestamps, OrderErrorsAreReportedWithTheirMessages) {
    struct Case {
        const char* what;
        // Times of the first packet, which has to succeed, then of the second, which is judged. In
        // the pts case dts rises from 0 to 7200, so the order check passes and the pts check alone
        // can fail.
        int64_t pts1, dts1, pts2, dts2;
        int expect;
        const char* message;
    } cases[] = {
        {"equal dts", 3600, 3600, 3600, 3600, -1,
         "error, non monotone timestamps 3600 >= 3600\n"},
        {"dts going back", 7200, 7200, 3600, 3600, -1,
         "error, non monotone timestamps 7200 >= 3600\n"},
        {"pts before dts", 0, 0, 3600, 7200, -1, "error, pts < dts\n"},
        {"a first 0 may repeat", 0, 0, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        Output o(&record_muxer);
        o.video();
        ASSERT_EQ(o.start(), 0);
        // Installed after the header is written, so header messages stay out. As the text is
        // compared in full, it also proves that the first packet logs nothing.
        LogCapture log;
        ASSERT_EQ(put(o, 0, c.pts1, c.dts1), 0) << c.what;
        EXPECT_EQ(put(o, 0, c.pts2, c.dts2), c.expect) << c.what;
        EXPECT_EQ(log_text, c.message) << c.what;
    }
}

TEST(MuxTimestamps, MuxersWithoutTimestampsTolerateDisorder) {
    Output o(&tolerant_muxer);
    o.video();
    ASSERT_EQ(o.start(), 0);
    LogCapture log;
    ASSERT_EQ(put(o, 0, 7200, 7200), 0);
    EXPECT_EQ(put(o, 0, 3600, 3600), 0);
    EXPECT_EQ(written.size(), 2u);
    // The complaint is still logged although the packet is accepted. With one stream nothing waits
    // in the queue, so the disorder reaches the muxer unsorted.
    EXPECT_NE(log_text.find("non monotone"), std::string::npos);
}

TEST(MuxTimestamps, TruncatedToTheContainerWidth) {
    Output o(&record_muxer);
    o.video();   // 33 bits
    ASSERT_EQ(o.start(), 0);
    // 2^33 + 5 has one bit more than the container holds; the low 33 bits leave 5.
    const int64_t t = (int64_t{1} << 33) + 5;
    ASSERT_EQ(put(o, 0, t, t), 0);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].pts, 5);
    EXPECT_EQ(written[0].dts, 5);
}

TEST(MuxTimestamps, DirectWriteChecksTooAndKeepsThePacket) {
    Output o(&record_muxer);
    o.video();
    ASSERT_EQ(o.start(), 0);
    AVDataPacket p = make_packet(0, 3600, 3600);
    EXPECT_EQ(av_write_frame(o.s, &p), 0);
    EXPECT_NE(p.release, nullptr);   // still the caller's
    LogCapture log;
    // Sending the same packet again repeats dts 3600 and fails the order check. The count of 1
    // below shows that it was refused before it reached the muxer.
    EXPECT_EQ(av_write_frame(o.s, &p), -1);
    av_free_packet(&p);
    EXPECT_EQ(written.size(), 1u);
    p = make_packet(5, 0, 0);
    EXPECT_EQ(av_write_frame(o.s, &p), ERR_INVALID_DATA);   // no such stream
    av_free_packet(&p);
}

// ---- header -----------------------------------------------------------------------------

TEST(MuxHeader, MissingParametersAreNamed) {
    struct Case {
        const char* what;
        // Breaks one parameter of the chosen stream. The lambdas capture nothing, so they convert
        // to plain function pointers.
        void (*spoil)(AVElemStream*);
        const char* message;
    } cases[] = {
        {"video time base", [](AVElemStream* st) { st->codec->time_base = {0, 25}; },
         "time base not set\n"},
        {"video size", [](AVElemStream* st) { st->codec->height = 0; }, "dimensions not set\n"},
        {"audio rate", [](AVElemStream* st) { st->codec->sample_rate = 0; },
         "sample rate not set\n"},
    };
    for (const Case& c : cases) {
        Output o(&record_muxer);
        AVElemStream* v = o.video();
        AVElemStream* a = o.audio();
        // The label decides which stream is spoiled: it must contain "audio" for an audio case,
        // and any other text selects the video stream.
        c.spoil(std::strstr(c.what, "audio") ? a : v);
        LogCapture log;
        EXPECT_EQ(o.start(), -1) << c.what;
        // An exact comparison, so the check has to stop at the first missing parameter instead of
        // going on to report others.
        EXPECT_EQ(log_text, c.message) << c.what;
    }
}

TEST(MuxHeader, StreamWithoutClockUnitIsRefused) {
    Output o(&record_muxer);
    AVElemStream* st = o.audio();
    // A numerator of 0 would make every timestamp worth zero seconds. This is refused with
    // ERR_INVALID_DATA, unlike the missing codec parameters above, which give -1.
    av_set_pts_info(st, 33, 0, 1);
    EXPECT_EQ(o.start(), ERR_INVALID_DATA);
}

// ---- write failures -----------------------------------------------------------------------

struct FullDisk : ::testing::Test {
    void SetUp() override {
        // On Linux, /dev/full opens normally but reports a full disk on writing. Systems without
        // it skip these tests.
        if (access("/dev/full", W_OK) != 0)
            GTEST_SKIP() << "no /dev/full";
        // guess_format finds real muxers by name, so they have to be registered before the test
        // body runs.
        av_register_all();
    }
};

TEST_F(FullDisk, WavHeaderFails) {
    Output o(guess_format("wav", nullptr, nullptr));
    ASSERT_NE(o.s->muxer, nullptr);
    ASSERT_EQ(url_fopen(&o.s->io, "/dev/full", URL_WRITE_ONLY), 0);
    // Built by hand because audio() would set MP2, while this case needs 16-bit PCM.
    AVElemStream* st = av_new_stream(o.s, 0);
    st->codec->codec_type = CODEC_TYPE_AUDIO;
    st->codec->codec_id = CODEC_ID_PCM_S16LE;
    st->codec->sample_rate = 8000;
    st->codec->channels = 1;
    EXPECT_LT(o.start(), 0);
}

TEST_F(FullDisk, RawPacketAndTrailerFail) {
    for (const char* name : {"mp2", "framecrc", "crc"}) {
        Output o(guess_format(name, nullptr, nullptr));
        ASSERT_NE(o.s->muxer, nullptr) << name;
        ASSERT_EQ(url_fopen(&o.s->io, "/dev/full", URL_WRITE_ONLY), 0);
        o.audio(48000);
        ASSERT_EQ(o.start(), 0) << name;
        int first_error = 0;
        // Up to 8 packets of 5000 bytes are sent, 40000 bytes at most, and the loop stops at the
        // first failure. The trailer is still written afterwards, since it must report the failure
        // too.
        for (int i = 0; i < 8 && first_error == 0; i++)
            first_error = put(o, 0, NO_TIMESTAMP, NO_TIMESTAMP, 1, 5000);
        const int trailer = av_write_trailer(o.s);
        // crc writes only at the end; the others fail on the first packet.
        if (std::strcmp(name, "crc") == 0) {
            EXPECT_EQ(first_error, 0);
            EXPECT_LT(trailer, 0) << name;
        } else {
            EXPECT_LT(first_error, 0) << name;
            EXPECT_LT(trailer, 0) << name;
        }
    }
}

TEST(MuxWrite, MuxerErrorStopsWriting) {
    Output o(&record_muxer);
    o.video();
    ASSERT_EQ(o.start(), 0);
    // Set after start(), so the failure comes from writing packets and not from the header.
    write_result = ERR_IO;
    EXPECT_EQ(put(o, 0, 0, 0), ERR_IO);
    EXPECT_EQ(put(o, 0, 3600, 3600), ERR_IO);
}

// ---- choosing a muxer -----------------------------------------------------------------------

TEST(MuxChoice, ByNameExtensionAndMime) {
    av_register_all();
    // The name takes precedence over the file, as "framecrc" with "x.wav" shows; extensions match
    // in either case, and a MIME type alone is enough.
    struct Case {
        const char* name;
        const char* file;
        const char* mime;
        const char* expect;
    } cases[] = {
        {nullptr, "out.wav", nullptr, "wav"},
        {nullptr, "OUT.WAV", nullptr, "wav"},
        {nullptr, "a.m2v", nullptr, "mpeg2video"},
        {nullptr, "a.mp2", nullptr, "mp2"},
        {nullptr, "a.ac3", nullptr, "ac3"},
        {nullptr, "a.ul", nullptr, "mulaw"},
        {"framecrc", "x.wav", nullptr, "framecrc"},
        {nullptr, nullptr, "audio/x-wav", "wav"},
        {"null", nullptr, nullptr, "null"},
    };
    for (const Case& c : cases) {
        const AVMuxer* m = guess_format(c.name, c.file, c.mime);
        ASSERT_NE(m, nullptr) << (c.file ? c.file : c.name);
        EXPECT_STREQ(m->name, c.expect);
    }
    EXPECT_EQ(guess_stream_format(nullptr, "a.unknownext", nullptr), nullptr);
    EXPECT_STREQ(guess_stream_format("wav", nullptr, nullptr)->name, "wav");
    const AVMuxer* wav = guess_format("wav", nullptr, nullptr);
    EXPECT_EQ(av_guess_codec(wav, nullptr, nullptr, nullptr, CODEC_TYPE_AUDIO),
              CODEC_ID_PCM_S16LE);
    // The WAV muxer has no codec for video or data, and this is answered with CODEC_ID_NONE
    // instead of falling back to the audio codec.
    EXPECT_EQ(av_guess_codec(wav, nullptr, nullptr, nullptr, CODEC_TYPE_VIDEO), CODEC_ID_NONE);
    EXPECT_EQ(av_guess_codec(wav, nullptr, nullptr, nullptr, CODEC_TYPE_DATA), CODEC_ID_NONE);
}

// ---- frame-number patterns ----------------------------------------------------------------

TEST(FrameFilename, Patterns) {
    // A failing call still leaves a terminated string holding what was produced so far: "%d%d"
    // writes the first number and then fails. Width includes the sign, so -42 in "%05d" becomes
    // "-0042". The size includes the terminator, so 6 leaves room for 5 characters.
    struct Case {
        const char* pattern;
        int number;
        int size;
        int ret;
        const char* expect;
    } cases[] = {
        {"img%03d.jpg", 7, 1024, 0, "img007.jpg"},
        {"a%%b%d", 12, 1024, 0, "a%b12"},
        {"img.jpg", 1, 1024, -1, "img.jpg"},
        {"%d%d", 1, 1024, -1, "1"},
        {"%x", 1, 1024, -1, ""},
        {"end%", 1, 1024, -1, "end"},
        {"%05d", -42, 1024, 0, "-0042"},
        {"%d", 123456, 6, -1, ""},               // 6 digits do not fit beside the terminator
        {"%d", 12345, 6, 0, "12345"},
        {"longname%d", 3, 6, -1, "longn"},       // plain characters are dropped, the number not
        {"%dlongname", 3, 6, 0, "3long"},
        {"%99999999999d", 1, 1024, -1, ""},      // an absurd width fails without overflow
    };
    for (const Case& c : cases) {
        char out[1024];
        // Filling the buffer makes a missing terminator show up as extra x characters in the
        // comparison.
        std::memset(out, 'x', sizeof(out));
        EXPECT_EQ(av_get_frame_filename(out, c.size, c.pattern, c.number), c.ret) << c.pattern;
        EXPECT_STREQ(out, c.expect) << c.pattern;
    }
    EXPECT_EQ(av_filename_number_test("img%03d.jpg"), 1);
    EXPECT_EQ(av_filename_number_test("img.jpg"), 0);
    EXPECT_EQ(av_filename_number_test(nullptr), 0);
}

// ---- stream description -------------------------------------------------------------------

TEST(DumpFormat, InputDurationStartAndStreams) {
    av_register_all();
    ConmuxContext* s = av_alloc_format_context();
    s->demuxer = av_find_input_format("wav");
    // In microseconds: 3725.5 s is 1 h, 2 min and 5.5 s. The bit rate of 1411200 is printed as
    // 1411 kb/s, with the remainder cut off.
    s->duration = 3725500000;
    s->start_time = 1500000;
    s->bit_rate = 1411200;
    AVElemStream* st = av_new_stream(s, 0);
    st->codec->codec_type = CODEC_TYPE_AUDIO;
    st->codec->codec_id = CODEC_ID_PCM_S16LE;
    st->codec->sample_rate = 44100;
    st->codec->channels = 2;
    // Four bytes, so the terminator is copied along with the three letters.
    std::memcpy(st->language, "eng", 4);
    {
        LogCapture log;
        dump_format(s, 0, "in.wav", 0);
        // rfind with position 0 can match only at the start, so this is a prefix test. The codec
        // details that follow are left open.
        EXPECT_EQ(log_text.rfind("Input #0, wav, from 'in.wav':\n"
                                 "  Duration: 01:02:05.5, start: 1.500000, bitrate: 1411 kb/s\n"
                                 "  Stream #0.0(eng): Audio",
                                 0),
                  0u)
            << log_text;
    }
    s->duration = NO_TIMESTAMP;
    s->start_time = NO_TIMESTAMP;
    s->bit_rate = 0;
    {
        LogCapture log;
        dump_format(s, 3, "x", 0);
        // An unknown start time drops the whole "start:" part, while an unknown duration and a bit
        // rate of 0 are shown as N/A.
        EXPECT_NE(log_text.find("  Duration: N/A, bitrate: N/A\n"), std::string::npos) << log_text;
    }
    av_close_input_file(s);
}

TEST(DumpFormat, OutputVideoRate) {
    Output o(&record_muxer);
    AVElemStream* st = o.video();
    LogCapture log;
    dump_format(o.s, 1, "out.mpg", 1);
    EXPECT_EQ(log_text.rfind("Output #1, record, to 'out.mpg':\n  Stream #1.0: Video", 0), 0u)
        << log_text;
    // No measured rate is set yet, so the codec time base of 1/25 is printed, marked (c). Once
    // frame_rate_guess is set, it wins: 30000/1001 gives 29.97, marked (r).
    EXPECT_NE(log_text.find(", 25.00 fps(c)\n"), std::string::npos) << log_text;
    st->frame_rate_guess = {30000, 1001};
    // The capture appends, so without this the second search would also look through the first
    // description.
    log_text.clear();
    dump_format(o.s, 1, "out.mpg", 1);
    EXPECT_NE(log_text.find(", 29.97 fps(r)\n"), std::string::npos) << log_text;
}

// ---- video hooks --------------------------------------------------------------------------

// Builds a tiny hook module with the system compiler; the tests skip without one.
struct HookModules : ::testing::Test {
    // Shared by the tests of this fixture; an empty string means that no modules are available.
    static inline std::string dir;
    static void SetUpTestSuite() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/tavrin-hook-XXXXXX";
        dir = mkdtemp(pattern);
        // A module must have the same word size as the process that loads it, so a 32-bit test
        // build asks the compiler for 32-bit code.
        const char* bits = sizeof(void*) == 4 ? " -m32" : "";
        // "good" accepts being run without arguments, refuses a single argument that starts with
        // x, and writes the sum of its numbers into the first pixel so that a call can be seen.
        // Its struct P must match the layout of PicturePlanes. The other two modules each lack one
        // entry point.
        const struct {
            const char* name;
            const char* source;
        } modules[] = {
            {"good", "#include <stdint.h>\n"
                     "struct P { uint8_t* data[4]; int linesize[4]; };\n"
                     "static int calls;\n"
                     "int Configure(void** ctx, int argc, char** argv) {\n"
                     "  *ctx = &calls; return argc == 2 && argv[1][0] == 'x' ? 1 : 0; }\n"
                     "void Process(void* ctx, struct P* p, int f, int w, int h, int64_t pts) {\n"
                     "  ++*(int*)ctx; p->data[0][0] = (uint8_t)(w + h + f + pts); }\n"
                     "void Release(void* ctx) { *(int*)ctx = -100; }\n"},
            {"noprocess", "int Configure(void** c, int n, char** v) { return 0; }\n"},
            {"noconfig", "void Process(void* c, void* p, int f, int w, int h, long long t) {}\n"},
        };
        for (const auto& m : modules) {
            const std::string src = dir + "/" + m.name + ".c";
            FILE* f = std::fopen(src.c_str(), "w");
            std::fputs(m.source, f);
            std::fclose(f);
            const std::string cmd = std::string("cc -shared -fPIC") + bits + " -o " + dir + "/" +
                                    m.name + ".so " + src + " 2>/dev/null";
            // Clearing the directory name is the signal on which SetUp skips the tests.
            if (std::system(cmd.c_str()) != 0)
                dir.clear();
        }
    }
    static void TearDownTestSuite() {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
    void SetUp() override {
        if (dir.empty())
            GTEST_SKIP() << "no C compiler for hook modules";
    }
    std::string path(const char* name) { return dir + "/" + name + ".so"; }
};

TEST_F(HookModules, LoadsConfiguresRunsAndReleases) {
    std::string p = path("good");
    // The first word is the module path itself, so Configure sees argc 1 and accepts.
    char* argv[] = {p.data()};
    ASSERT_EQ(frame_hook_add(1, argv), 0);
    uint8_t pixel = 0;
    PicturePlanes pic = {{&pixel, nullptr, nullptr, nullptr}, {1, 0, 0, 0}};
    frame_hook_process(&pic, 3, 10, 20, 7);
    // 3 + 10 + 20 + 7 = 40: the value proves that format, width, height and pts all reached the
    // module.
    EXPECT_EQ(pixel, 40);
    frame_hook_release();
    // The arguments are all 0 on purpose: a hook that was still listed would set the pixel to 0,
    // so the 40 below shows that none ran.
    frame_hook_process(&pic, 0, 0, 0, 0);   // the list is empty again
    EXPECT_EQ(pixel, 40);
}

TEST_F(HookModules, Failures) {
    std::string good = path("good"), noprocess = path("noprocess"), noconfig = path("noconfig");
    std::string missing = dir + "/missing.so";
    char bare[] = "good.so";
    char refuse[] = "x";
    struct Case {
        const char* what;
        // Holds pointers into the strings above, which therefore have to outlive the table.
        std::vector<char*> argv;
        int ret;
        const char* message;   // a prefix of the log
    } cases[] = {
        {"no words", {}, 2, ""},
        {"bare name", {bare}, -1, "good.so: "},
        {"missing file", {missing.data()}, -1, missing.c_str()},
        {"no Process", {noprocess.data()}, -2, "Failed to find Process entrypoint in "},
        {"arguments without Configure", {noconfig.data(), refuse}, -2,
         "Failed to find Configure entrypoint in "},
        {"Configure refuses", {good.data(), refuse}, -22, "Failed to Configure "},
    };
    // Not const, because frame_hook_add takes a char** and a const vector would not give one.
    for (Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(frame_hook_add(int(c.argv.size()), c.argv.data()), c.ret) << c.what;
        EXPECT_EQ(log_text.rfind(c.message, 0), 0u) << c.what << ": " << log_text;
    }
    char* argv[] = {noconfig.data()};
    EXPECT_EQ(frame_hook_add(1, argv), 0);   // no Configure is fine without arguments
    // Hooks sit in one list for the whole process, so this one must be removed or it would run in
    // later tests.
    frame_hook_release();
}

}  // namespace
