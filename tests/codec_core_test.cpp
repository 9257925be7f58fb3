// Opening and closing codec contexts, the encode and decode entry points, the stream
// description and the small helpers of the codec core.
#include "codec/sonvid.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/pixfmt.h"
#include "util/crc.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Contexts are owned through ContextPtr, so a test that leaves early on a failed ASSERT still
// frees its context. Freeing an open context also closes its codec, so calls.close can rise when a
// pointer goes out of scope or is reset.
struct FreeContext {
    void operator()(SonvidContext* c) const noexcept { sonvid_free_context(c); }
};
using ContextPtr = std::unique_ptr<SonvidContext, FreeContext>;

// Collects every message sent to the log while it lives.
class LogCapture {
public:
    // The target is set before the sink is installed, so the first message already has somewhere
    // to go. Both the callback and text_ are shared by the whole process: two captures alive at
    // once would overwrite each other's target.
    LogCapture() {
        text_ = &lines_;
        av_log_set_callback(sink);
    }
    // Reverse order of the constructor: the default callback returns first, then the pointer is
    // cleared, so the sink is no longer installed when lines_ is destroyed.
    ~LogCapture() {
        av_log_set_callback(av_log_default_callback);
        text_ = nullptr;
    }
    // Empties the buffer as it returns it, so each check covers just the messages logged since the
    // previous take().
    std::string take() { return std::exchange(lines_, std::string()); }

private:
    // Keeps messages whose level is exactly AV_LOG_ERROR and drops the others, so an empty take()
    // means no errors were logged, not that nothing was. A message longer than 511 characters is
    // cut to fit the line buffer.
    static void sink(void*, int level, const char* fmt, va_list vl) {
        char line[512];
        std::vsnprintf(line, sizeof(line), fmt, vl);
        if (text_ && level == AV_LOG_ERROR)
            *text_ += line;
    }
    // Static because the log callback is a plain function that gets no pointer to the capture
    // object.
    static inline std::string* text_ = nullptr;
    std::string lines_;
};

// What the test codecs saw.
struct Calls {
    // Counters for the codec callbacks below. They add up over all contexts in a test, so an
    // expected value covers calls made through earlier contexts too.
    int init = 0, encode = 0, decode = 0, close = 0, flush = 0;
    const void* data = nullptr;    // the last input record or buffer
    int got = 1;                   // what a decoder reports as got-picture
    // Returned by test_init; a test sets an error code here to make sonvid_open fail after it has
    // reached the codec.
    int init_result = 0;
};
// Global because the codec callbacks are plain functions with no other route to the test. The
// CodecCore fixture resets it before each of its tests.
Calls calls;

int test_init(SonvidContext*) noexcept {
    calls.init++;
    return calls.init_result;
}
// Returns the buffer size capped at 100 and writes nothing, so the result shows which size reached
// the codec: 10 gives 10, 50 gives 50, and SONVID_MIN_BUFFER_SIZE gives 100.
int test_encode(SonvidContext*, uint8_t*, int buf_size, void* data) noexcept {
    calls.encode++;
    calls.data = data;
    return buf_size > 100 ? 100 : buf_size;
}
// Reports all input as consumed and stores calls.got as the output size or got-picture flag. It
// never writes through out, which is what lets the audio tests pass a one-sample array while
// claiming a capacity of 192000 bytes.
int test_decode(SonvidContext*, void* out, int* out_size, const uint8_t*, int size) noexcept {
    calls.decode++;
    calls.data = out;
    *out_size = calls.got;
    return size;
}
int test_close(SonvidContext*) noexcept {
    calls.close++;
    return 0;
}
void test_flush(SonvidContext*) noexcept { calls.flush++; }

constexpr CodecID kTestId = static_cast<CodecID>(0x1F000);

// Builds a codec by value. A null encode or decode marks the operation as absent, and the entry
// points then return ERR_INVALID_DATA. An open context points at the codec it was given, so a
// local codec must be declared before its context in order to outlive it.
Sonvid make(const char* name, int type, CodecID id, bool enc, bool dec, int caps = 0,
            int priv_size = 0) {
    Sonvid c{};
    c.name = name;
    c.type = type;
    c.id = id;
    c.priv_size = priv_size;
    c.init = test_init;
    c.encode = enc ? test_encode : nullptr;
    c.close = test_close;
    c.decode = dec ? test_decode : nullptr;
    c.capabilities = caps;
    c.flush = test_flush;
    return c;
}

// The 64 bytes of private state let the open tests look at allocation and zeroing. Without
// CAP_DELAY, null or empty input is answered before it reaches the codec, except for subtitles.
Sonvid plain_codec = make("test_plain", CODEC_TYPE_VIDEO, kTestId, true, true, 0, 64);
// Differs in two ways: CAP_DELAY lets null or empty input through to the codec, and with no
// private size priv_state stays null after an open.
Sonvid delay_codec = make("test_delay", CODEC_TYPE_VIDEO, kTestId, true, true, CAP_DELAY);

// The capture is a fixture member, so it outlives the contexts local to a test body and still
// receives what their release may log.
class CodecCore : public ::testing::Test {
protected:
    void SetUp() override { calls = Calls{}; }
    // Uses EXPECT because the ASSERT macros return without a value and cannot be used in a
    // function that returns one. After a failed open the caller still gets the context, just not
    // an open one.
    ContextPtr open_context(const Sonvid* codec, int type = CODEC_TYPE_VIDEO) {
        ContextPtr c(sonvid_alloc_context2(type));
        EXPECT_TRUE(c);
        if (c) {
            EXPECT_EQ(sonvid_open(c.get(), codec), 0);
        }
        return c;
    }
    LogCapture log;
};

TEST_F(CodecCore, OpenAllocatesStateAndCloseReleasesIt) {
    ContextPtr c(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    // Both fields start with values that open must replace, so the checks below would notice if it
    // left them alone.
    c->frame_number = 17;
    c->codec_id = CODEC_ID_NONE;
    ASSERT_EQ(sonvid_open(c.get(), &plain_codec), 0);
    EXPECT_EQ(c->codec, &plain_codec);
    EXPECT_EQ(c->codec_id, kTestId);
    EXPECT_EQ(c->frame_number, 0);
    EXPECT_EQ(calls.init, 1);
    ASSERT_NE(c->priv_state, nullptr);
    const auto* priv = static_cast<const uint8_t*>(c->priv_state);
    for (int i = 0; i < plain_codec.priv_size; i++)
        ASSERT_EQ(priv[i], 0) << i;

    // A second open on an open context fails quietly and changes nothing.
    EXPECT_EQ(sonvid_open(c.get(), &delay_codec), -1);
    EXPECT_EQ(log.take(), "");
    EXPECT_EQ(c->codec, &plain_codec);
    EXPECT_EQ(calls.init, 1);

    // Close frees the private state and the picture pool; a closed context opens again.
    c->width = 64;
    c->height = 48;
    c->pix_fmt = PIX_FMT_YUV420P;
    AVFrame pic;
    sonvid_get_frame_defaults(&pic);
    // Takes a picture through the context's own callback so that the pool is populated; without it
    // the buffer_pool check after the close would prove nothing.
    ASSERT_EQ(c->get_buffer(c.get(), &pic), 0);
    EXPECT_EQ(sonvid_close(c.get()), 0);
    EXPECT_EQ(calls.close, 1);
    EXPECT_EQ(c->codec, nullptr);
    EXPECT_EQ(c->priv_state, nullptr);
    EXPECT_EQ(c->buffer_pool, nullptr);
    EXPECT_EQ(c->internal_buffer_count, 0);
    EXPECT_EQ(sonvid_close(c.get()), 0);    // closing again does nothing
    EXPECT_EQ(calls.close, 1);
    EXPECT_EQ(sonvid_open(c.get(), &delay_codec), 0);
    EXPECT_EQ(c->priv_state, nullptr);      // no private state declared
    EXPECT_EQ(sonvid_open(c.get(), nullptr), -1);
}

// The error from the codec's init comes out of sonvid_open unchanged. The codec pointer must be
// cleared on this path, because a context that still had one would count as open and the retry at
// the end would be refused with -1.
TEST_F(CodecCore, FailingInitLeavesTheContextClosed) {
    calls.init_result = ERR_NOT_SUPPORTED;
    ContextPtr c(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    EXPECT_EQ(sonvid_open(c.get(), &plain_codec), ERR_NOT_SUPPORTED);
    EXPECT_EQ(c->codec, nullptr);
    EXPECT_EQ(c->priv_state, nullptr);    // freed again (LeakSanitizer checks it)
    calls.init_result = 0;
    EXPECT_EQ(sonvid_open(c.get(), &plain_codec), 0);
}

// An unclosed context still owns its codec, its pictures and its workers; freeing the
// context closes the codec and releases the rest (LeakSanitizer checks it).
TEST_F(CodecCore, FreeingAnOpenContextClosesIt) {
    ContextPtr c = open_context(&plain_codec);
    c->width = 32;
    c->height = 32;
    c->pix_fmt = PIX_FMT_YUV420P;
    AVFrame pic;
    sonvid_get_frame_defaults(&pic);
    ASSERT_EQ(c->get_buffer(c.get(), &pic), 0);
    ASSERT_EQ(sonvid_thread_init(c.get(), 2), 0);
    // Runs the deleter while the codec is open, a picture is held and the workers exist, so the
    // single free has to deal with all three.
    c.reset();
    EXPECT_EQ(calls.close, 1);

    // A context that was never opened may still hold pictures.
    ContextPtr d(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    d->width = 16;
    d->height = 16;
    d->pix_fmt = PIX_FMT_GRAY;
    sonvid_get_frame_defaults(&pic);
    ASSERT_EQ(d->get_buffer(d.get(), &pic), 0);
    d.reset();
    // Still 1 from the first context: freeing one that was never opened releases its picture
    // without calling a codec's close.
    EXPECT_EQ(calls.close, 1);
}

// The fields up to lowres go into the context before the open; those from result on are what the
// call must return, leave in the context and log.
struct DimensionCase {
    const char* what;
    int width, height, storage_width, storage_height, lowres;
    int result;
    int want_width, want_height, want_storage_width, want_storage_height;
    const char* message;
};

TEST_F(CodecCore, OpenDerivesAndChecksDimensions) {
    // A coded size, when present, decides the picture size, which is divided by 2^lowres and
    // rounded up: 721x577 at lowres 2 gives (721+3)>>2 = 181 and (577+3)>>2 = 145. A lowres of
    // 1000 must end at 1x1, so it cannot be used directly as a shift count. Rejected sizes stay in
    // the context, and the message prints them unsigned, so -16 appears as 2^32 - 16 = 4294967280.
    const DimensionCase cases[] = {
        {"audio", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ""},
        {"width only: nothing copied", 16, 0, 0, 0, 0, 0, 16, 0, 0, 0, ""},
        {"coded width only", 0, 0, 16, 0, 0, -1, 0, 0, 16, 0, "picture size invalid (16x0)\n"},
        {"width and height", 720, 576, 0, 0, 0, 0, 720, 576, 720, 576, ""},
        {"lowres halves", 720, 576, 0, 0, 1, 0, 360, 288, 720, 576, ""},
        {"coded size wins", 10, 10, 721, 577, 2, 0, 181, 145, 721, 577, ""},
        {"huge lowres", 720, 576, 0, 0, 1000, 0, 1, 1, 720, 576, ""},
        {"too large", 100000, 100000, 0, 0, 0, -1, 100000, 100000, 100000, 100000,
         "picture size invalid (100000x100000)\n"},
        {"negative", -16, 16, 0, 0, 0, -1, -16, 16, -16, 16,
         "picture size invalid (4294967280x16)\n"},
    };
    for (const DimensionCase& k : cases) {
        // SetUp runs once for the whole table, so the counters are reset here; otherwise inits
        // from earlier rows would break the check for zero in the failing ones.
        calls = Calls{};
        ContextPtr c(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
        c->width = k.width;
        c->height = k.height;
        c->storage_width = k.storage_width;
        c->storage_height = k.storage_height;
        c->lowres = k.lowres;
        EXPECT_EQ(sonvid_open(c.get(), &plain_codec), k.result) << k.what;
        EXPECT_EQ(c->width, k.want_width) << k.what;
        EXPECT_EQ(c->height, k.want_height) << k.what;
        EXPECT_EQ(c->storage_width, k.want_storage_width) << k.what;
        EXPECT_EQ(c->storage_height, k.want_storage_height) << k.what;
        EXPECT_EQ(log.take(), k.message) << k.what;
        // A bad size has to be refused before the codec's init runs, and the context must be left
        // closed with no private state.
        if (k.result < 0) {
            EXPECT_EQ(c->codec, nullptr) << k.what;
            EXPECT_EQ(c->priv_state, nullptr) << k.what;
            EXPECT_EQ(calls.init, 0) << k.what;
        }
    }

    ContextPtr c(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    // Rounds up again: 1919/8 = 239.9 becomes 240, and 1081/8 = 135.1 becomes 136. The coded size
    // keeps the full values.
    c->lowres = 3;
    sonvid_set_dimensions(c.get(), 1919, 1081);
    EXPECT_EQ(c->storage_width, 1919);
    EXPECT_EQ(c->storage_height, 1081);
    EXPECT_EQ(c->width, 240);
    EXPECT_EQ(c->height, 136);
}

// An open or close that starts while another is running is refused with a message, and
// the guard is given back on every path.
int nested_open_result = 0;
int nested_close_result = 0;
// Runs inside the outer sonvid_open, while that call holds the guard, so both nested calls must be
// turned away.
int nesting_init(SonvidContext*) noexcept {
    SonvidContext* other = sonvid_alloc_context2(CODEC_TYPE_VIDEO);
    nested_open_result = sonvid_open(other, &plain_codec);
    // Closing a context that was never opened normally returns 0, so the -1 the test expects here
    // can come only from the guard.
    nested_close_result = sonvid_close(other);
    sonvid_free_context(other);
    return 0;
}
// The same probe from inside the outer sonvid_close, showing that close holds the guard while it
// calls the codec.
int nesting_close(SonvidContext*) noexcept {
    SonvidContext* other = sonvid_alloc_context2(CODEC_TYPE_VIDEO);
    nested_open_result = sonvid_open(other, &plain_codec);
    sonvid_free_context(other);
    return 0;
}

TEST_F(CodecCore, OverlappingOpenAndCloseAreRefused) {
    // Declared ahead of the contexts so that it is still alive when the one opened with it is
    // closed.
    Sonvid nesting = make("test_nesting", CODEC_TYPE_VIDEO, kTestId, false, true);
    nesting.init = nesting_init;
    nesting.close = nesting_close;
    const std::string refused = "insufficient thread locking around sonvid_open/close()\n";

    ContextPtr c(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    ASSERT_EQ(sonvid_open(c.get(), &nesting), 0);
    EXPECT_EQ(nested_open_result, -1);
    EXPECT_EQ(nested_close_result, -1);
    EXPECT_EQ(log.take(), refused + refused);
    EXPECT_EQ(calls.init, 0);    // the nested open never reached the codec

    // Cleared so that the -1 checked below must come from the open attempted during close, not
    // from the earlier one during init.
    nested_open_result = 0;
    EXPECT_EQ(sonvid_close(c.get()), 0);
    EXPECT_EQ(nested_open_result, -1);
    EXPECT_EQ(log.take(), refused);

    // Every refused and failed call gave the guard back.
    ContextPtr d(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    // A coded width without a height makes the open fail on the size check, after the guard was
    // taken. Had that path kept the guard, the next open would return -1 and log the locking
    // message, which the final log check would also catch.
    d->storage_width = 16;
    EXPECT_EQ(sonvid_open(d.get(), &plain_codec), -1);
    d->storage_width = 0;
    EXPECT_EQ(sonvid_open(d.get(), &plain_codec), 0);
    EXPECT_EQ(sonvid_close(d.get()), 0);
    EXPECT_EQ(log.take(), "picture size invalid (16x0)\n");
}

TEST_F(CodecCore, EncodeEntryPoints) {
    ContextPtr c = open_context(&plain_codec);
    c->width = 64;
    c->height = 48;
    std::vector<uint8_t> buf(SONVID_MIN_BUFFER_SIZE);
    AVFrame pic;
    sonvid_get_frame_defaults(&pic);

    // One byte under the minimum is refused before the codec is called; exactly the minimum, in
    // the next call, is accepted.
    EXPECT_EQ(sonvid_encode_video(c.get(), buf.data(), SONVID_MIN_BUFFER_SIZE - 1, &pic), -1);
    EXPECT_EQ(log.take(), "buffer smaller than minimum size\n");
    EXPECT_EQ(sonvid_encode_video(c.get(), buf.data(), SONVID_MIN_BUFFER_SIZE, &pic), 100);
    EXPECT_EQ(calls.data, &pic);
    EXPECT_EQ(c->frame_number, 1);
    // Without frames in flight a null picture produces nothing and is not counted.
    EXPECT_EQ(sonvid_encode_video(c.get(), buf.data(), SONVID_MIN_BUFFER_SIZE, nullptr), 0);
    EXPECT_EQ(calls.encode, 1);
    EXPECT_EQ(c->frame_number, 1);
    // The size is checked on each video call and not just at open, so a context that encoded a
    // moment ago is refused once its height is zero.
    c->height = 0;
    EXPECT_EQ(sonvid_encode_video(c.get(), buf.data(), SONVID_MIN_BUFFER_SIZE, &pic), -1);
    EXPECT_EQ(log.take(), "picture size invalid (64x0)\n");
    EXPECT_EQ(calls.encode, 1);

    // Audio has no size checks; subtitles always reach the codec.
    const int16_t samples[4] = {};
    // The height is still 0 here, so these calls also show that the picture size does not affect
    // audio or subtitles.
    EXPECT_EQ(sonvid_encode_audio(c.get(), buf.data(), 10, samples), 10);
    EXPECT_EQ(calls.data, samples);
    EXPECT_EQ(sonvid_encode_audio(c.get(), buf.data(), 10, nullptr), 0);
    EXPECT_EQ(calls.encode, 2);
    EXPECT_EQ(sonvid_encode_subtitle(c.get(), buf.data(), 50, nullptr), 50);
    EXPECT_EQ(calls.encode, 3);
    // One video, one audio and one subtitle call reached the codec, and each was counted; the null
    // video and null audio calls were not.
    EXPECT_EQ(c->frame_number, 3);
    EXPECT_EQ(log.take(), "");

    // A codec with frames in flight is drained with null input.
    ContextPtr d = open_context(&delay_codec);
    d->width = 64;
    d->height = 48;
    EXPECT_EQ(sonvid_encode_video(d.get(), buf.data(), SONVID_MIN_BUFFER_SIZE, nullptr), 100);
    EXPECT_EQ(sonvid_encode_audio(d.get(), buf.data(), 7, nullptr), 7);
    EXPECT_EQ(calls.encode, 5);
    // Drain calls count as frames as well: two null inputs, two frames.
    EXPECT_EQ(d->frame_number, 2);

    // Entry points need an open codec with the operation.
    ContextPtr closed(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    // The buffer and picture are valid, which leaves the missing codec as the reason for the
    // error.
    EXPECT_EQ(sonvid_encode_video(closed.get(), buf.data(), SONVID_MIN_BUFFER_SIZE, &pic),
              ERR_INVALID_DATA);
    Sonvid decoder_only = make("test_dec", CODEC_TYPE_AUDIO, kTestId, false, true);
    ContextPtr e = open_context(&decoder_only, CODEC_TYPE_AUDIO);
    EXPECT_EQ(sonvid_encode_audio(e.get(), buf.data(), 10, samples), ERR_INVALID_DATA);
}

TEST_F(CodecCore, DecodeVideoEntryPoint) {
    ContextPtr c = open_context(&plain_codec);
    AVFrame pic;
    sonvid_get_frame_defaults(&pic);
    const uint8_t in[16] = {};
    // Seeded with a value the decoder never reports, so a stale flag can be told from one the call
    // has written. The later resets to 7 do the same.
    int got = 7;

    EXPECT_EQ(sonvid_decode_video(c.get(), &pic, &got, in, 16), 16);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(c->frame_number, 1);
    calls.got = 0;
    EXPECT_EQ(sonvid_decode_video(c.get(), &pic, &got, in, 16), 16);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(c->frame_number, 1);    // counted only when a picture came out
    got = 7;
    // Empty input to a codec without CAP_DELAY clears the flag and returns 0 without a decode
    // call.
    EXPECT_EQ(sonvid_decode_video(c.get(), &pic, &got, in, 0), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(calls.decode, 2);

    c->storage_width = 16;    // a broken coded size stops decoding
    got = 7;
    // The flag must be cleared on the error path too, or a caller that looks at got alone would
    // take an old picture for a new one.
    EXPECT_EQ(sonvid_decode_video(c.get(), &pic, &got, in, 16), -1);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(log.take(), "picture size invalid (16x0)\n");
    EXPECT_EQ(sonvid_decode_video(c.get(), &pic, &got, in, -1), ERR_INVALID_DATA);
    EXPECT_EQ(calls.decode, 2);

    ContextPtr d = open_context(&delay_codec);
    calls.got = 1;
    // Draining returns 0 because no input was consumed, yet a picture came out. A drain loop
    // therefore has to look at got, not at the return value.
    EXPECT_EQ(sonvid_decode_video(d.get(), &pic, &got, nullptr, 0), 0);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(d->frame_number, 1);
    EXPECT_EQ(calls.decode, 3);
}

// The capacity is passed in through the same int that later carries the decoded size back out.
struct AudioCase {
    const char* what;
    int capacity, frame_size, channels, in_size;
    int result;
    const char* message;
};

TEST_F(CodecCore, DecodeAudioChecksTheCapacity) {
    // The need is frame_size * channels * 2 bytes: 48000 * 2 * 2 = 192000 just fits, and 48001
    // needs 192004. With INT_MAX the product in 32 bits would wrap to -4 and look small enough, so
    // the check must avoid that overflow. Input longer than the output buffer is refused as well.
    // Empty input returns 0 before the capacity is looked at, which is why a capacity of 10 passes
    // in the last row.
    const AudioCase cases[] = {
        {"enough", 192000, 48000, 2, 100, 100, ""},
        {"below the maximum frame", 100000, 0, 2, 100,
         -1, "buffer smaller than SONVID_MAX_AUDIO_FRAME_SIZE\n"},
        {"frame larger", 192000, 48001, 2, 100, -1, "buffer 192000 too small\n"},
        {"input larger", 200000, 0, 2, 200001, -1, "buffer 200000 too small\n"},
        {"frame size would wrap", 192000, INT_MAX, 2, 100, -1, "buffer 192000 too small\n"},
        {"empty input", 10, 48001, 2, 0, 0, ""},
    };
    for (const AudioCase& k : cases) {
        ContextPtr c = open_context(&plain_codec, CODEC_TYPE_AUDIO);
        c->frame_size = k.frame_size;
        c->channels = k.channels;
        // The extra byte keeps data() pointing at real storage in the row with empty input.
        std::vector<uint8_t> in(static_cast<size_t>(k.in_size) + 1);
        int size = k.capacity;
        calls.got = 1234;
        int16_t out[1];
        EXPECT_EQ(sonvid_decode_audio2(c.get(), out, &size, in.data(), k.in_size), k.result)
            << k.what;
        EXPECT_EQ(log.take(), k.message) << k.what;
        // Size and frame count are checked just for calls that reached the decoder.
        if (k.result > 0) {
            EXPECT_EQ(size, 1234) << k.what;
            EXPECT_EQ(c->frame_number, 1) << k.what;
        }
        if (k.in_size == 0) {
            EXPECT_EQ(size, 0) << k.what;
        }
    }

    // The older form assumes a capacity of exactly the maximum frame.
    ContextPtr c = open_context(&plain_codec, CODEC_TYPE_AUDIO);
    c->channels = 2;
    c->frame_size = 48000;
    const uint8_t in[4] = {};
    int16_t out[1];
    // Far below the needed capacity on purpose: the older form must treat this as output only, and
    // the call would fail if it read the 5 as a limit.
    int size = 5;
    calls.got = 4608;
    EXPECT_EQ(sonvid_decode_audio(c.get(), out, &size, in, 4), 4);
    EXPECT_EQ(size, 4608);
    c->frame_size = 48001;
    EXPECT_EQ(sonvid_decode_audio(c.get(), out, &size, in, 4), -1);
    EXPECT_EQ(log.take(), "buffer 192000 too small\n");
}

TEST_F(CodecCore, DecodeSubtitleCountsOnlySubtitles) {
    ContextPtr c = open_context(&plain_codec, CODEC_TYPE_SUBTITLE);
    AVSubtitle sub{};
    const uint8_t in[8] = {};
    int got = 9;
    calls.got = 0;
    EXPECT_EQ(sonvid_decode_subtitle(c.get(), &sub, &got, in, 8), 8);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(c->frame_number, 0);
    calls.got = 1;
    EXPECT_EQ(sonvid_decode_subtitle(c.get(), &sub, &got, in, 0), 0);    // no empty-input rule
    EXPECT_EQ(calls.data, &sub);
    EXPECT_EQ(c->frame_number, 1);

    sonvid_flush_buffers(c.get());
    EXPECT_EQ(calls.flush, 1);
    Sonvid no_flush = make("test_noflush", CODEC_TYPE_VIDEO, kTestId, false, true);
    no_flush.flush = nullptr;
    ContextPtr d = open_context(&no_flush);
    // A codec may leave flush null; the call must then do nothing, so the count stays at 1.
    sonvid_flush_buffers(d.get());
    EXPECT_EQ(calls.flush, 1);
}

// ---- stream description ------------------------------------------------------------------

Sonvid pcm_dec = make("pcm_s16le", CODEC_TYPE_AUDIO, CODEC_ID_PCM_S16LE, false, true);
Sonvid mp3_dec = make("mp3", CODEC_TYPE_AUDIO, CODEC_ID_MP3, false, true);
// This codec and the next share an id but not a name, so the printed name reveals whether the
// encoder or the decoder was looked up.
Sonvid vid_enc = make("testvideo", CODEC_TYPE_VIDEO, CODEC_ID_MPEG2VIDEO, true, false);
Sonvid vid_dec = make("testvideo_dec", CODEC_TYPE_VIDEO, CODEC_ID_MPEG2VIDEO, false, true);
Sonvid sub_dec = make("testsub", CODEC_TYPE_SUBTITLE, CODEC_ID_DVD_SUBTITLE, false, true);

// A nonzero encode asks for the encoder's view of the stream. Since setup is a plain function
// pointer, the lambdas in the table cannot capture anything.
struct DescriptionCase {
    const char* want;
    int encode;
    void (*setup)(SonvidContext*);
};

TEST(StreamDescription, DescribesEveryKindOfStream) {
    // Registration has to come first, because the descriptions take codec names from the
    // registered codecs and fall back to the label, the tag or the hex value when none matches.
    for (Sonvid* c : {&pcm_dec, &mp3_dec, &vid_enc, &vid_dec, &sub_dec})
        register_sonvid(c);
    const DescriptionCase cases[] = {
        {"Audio: pcm_s16le, 48000 Hz, stereo, 1536 kb/s", 0,
         [](SonvidContext* c) {
             c->codec_type = CODEC_TYPE_AUDIO;
             c->codec_id = CODEC_ID_PCM_S16LE;
             // 48000 Hz * 2 channels * 16 bits = 1536000 bit/s, printed as 1536 kb/s.
             c->sample_rate = 48000;
             c->channels = 2;
             c->bit_rate = 999000;    // PCM rates come from the sample format
         }},
        {"Audio: 0x0000, 44100 Hz, mono, 1058 kb/s", 0,
         [](SonvidContext* c) {
             c->codec_type = CODEC_TYPE_AUDIO;
             c->codec_id = CODEC_ID_PCM_S24LE;    // no decoder registered
             // 44100 * 24 bits = 1058400 bit/s, cut to 1058 kb/s. With neither a decoder nor a
             // label, the name falls back to the tag, which is still zero.
             c->sample_rate = 44100;
             c->channels = 1;
         }},
        {"Audio: mp2, 44100 Hz, 5:1, 128 kb/s", 0,
         [](SonvidContext* c) {
             c->codec_type = CODEC_TYPE_AUDIO;
             c->codec_id = CODEC_ID_MP3;
             c->sub_id = 2;
             c->sample_rate = 44100;
             c->channels = 6;
             c->bit_rate = 128000;
         }},
        {"Audio: mp1, 32000 Hz, 3 channels, 0 kb/s", 0,
         [](SonvidContext* c) {
             c->codec_type = CODEC_TYPE_AUDIO;
             c->codec_id = CODEC_ID_MP3;
             c->sub_id = 1;
             c->sample_rate = 32000;
             c->channels = 3;
             c->bit_rate = 999;    // below 1 kb/s: "0 kb/s" is still shown
         }},
        {"Audio: mp3", 0,
         [](SonvidContext* c) {
             c->codec_type = CODEC_TYPE_AUDIO;
             c->codec_id = CODEC_ID_MP3;
             c->sub_id = 3;
         }},
        {"Audio: lame, pass 2", 1,    // no encoder registered: the label
         [](SonvidContext* c) {
             c->codec_type = CODEC_TYPE_AUDIO;
             c->codec_id = CODEC_ID_MP3;
             c->sub_id = 2;    // the layer names only decoders
             std::strcpy(c->codec_label, "lame");
             c->flags = CODEC_FLAG_PASS2;
         }},
        {"Video: testvideo_dec (hq), yuv420p, 720x576, 8000 kb/s", 0,
         [](SonvidContext* c) {
             c->codec_id = CODEC_ID_MPEG2VIDEO;
             c->pix_fmt = PIX_FMT_YUV420P;
             c->width = 720;
             c->height = 576;
             // This setting adds the "(hq)". The quantiser range is absent even though qmin is
             // set, because it belongs to the encoder's view.
             c->mbd = 2;
             c->bit_rate = 8000000;
             c->qmin = 2;
             c->flags = CODEC_FLAG_PASS1;    // passes are shown only when encoding
         }},
        {"Video: testvideo, yuv420p, 720x576, q=2-31, pass 1, 200 kb/s", 1,
         [](SonvidContext* c) {
             c->codec_id = CODEC_ID_MPEG2VIDEO;
             c->pix_fmt = PIX_FMT_YUV420P;
             c->width = 720;
             c->height = 576;
             c->flags = CODEC_FLAG_PASS1;
             c->bit_rate = 200000;
         }},
        {"Video: testvideo, q=2-31, 200 kb/s", 1,
         [](SonvidContext* c) {
             // No picture size or pixel format is set, so both are left out. The 2-31 comes from
             // the defaults of the allocated context.
             c->codec_id = CODEC_ID_MPEG2VIDEO;
             c->bit_rate = 200000;
         }},
        {"Video: abcd / 0x64636261, 1 kb/s", 0,
         [](SonvidContext* c) {
             // The tag is read from its low byte up: 0x61, 0x62, 0x63, 0x64 spell "abcd". The rate
             // is cut, not rounded, so 1999 gives 1 kb/s.
             c->codec_tag = 0x64636261;
             c->bit_rate = 1999;
         }},
        {"Video: 0x0001", 0,
         [](SonvidContext* c) {
             c->codec_tag = 1;
             c->bit_rate = 0;
         }},
        {"Video: 0x64637f61", 0,
         [](SonvidContext* c) {
             c->codec_tag = 0x64637F61;    // DEL is not printable
             c->bit_rate = 0;
         }},
        {"Video: 0123456789abcdef0123456789ABCDEF", 0,
         [](SonvidContext* c) {
             // Copies 32 characters and no terminator, so printing the label must stop at the end
             // of the field.
             std::memcpy(c->codec_label, "0123456789abcdef0123456789ABCDEF", 32);    // full
             c->bit_rate = 0;
         }},
        {"Data: mpeg2ts", 0,
         [](SonvidContext* c) {
             c->codec_type = CODEC_TYPE_DATA;
             c->codec_id = CODEC_ID_MPEG2TS;
         }},
        {"Subtitle: testsub", 0,
         [](SonvidContext* c) {
             c->codec_type = CODEC_TYPE_SUBTITLE;
             c->codec_id = CODEC_ID_DVD_SUBTITLE;
         }},
        {"Invalid Codec type 7", 1,
         [](SonvidContext* c) {
             // An unknown type ends the description at once: the pass is not appended although
             // encode is 1 and the flag is set.
             c->codec_type = 7;
             c->flags = CODEC_FLAG_PASS1;
         }},
    };
    for (const DescriptionCase& k : cases) {
        ContextPtr c(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
        // Cleared before setup so that a bit rate shows up just where a case asks for one.
        c->bit_rate = 0;
        k.setup(c.get());
        char buf[256];
        // Filled with a visible character so that a missing terminator would make the comparison
        // fail.
        std::memset(buf, 'x', sizeof(buf));
        sonvid_string(buf, sizeof(buf), c.get(), k.encode);
        EXPECT_STREQ(buf, k.want);
    }
}

TEST(StreamDescription, TimeBaseAtDebugLevelAndTruncation) {
    ContextPtr c(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    c->codec_tag = 1;
    c->width = 352;
    c->height = 288;
    // Reduced for printing by the common divisor 2, giving 1/25. The 0/0 case below has a divisor
    // of 0, which must not be divided by.
    c->time_base = AVRatio{2, 50};
    c->bit_rate = 0;
    char buf[64];
    // The log level is global, so it is saved here and put back before the last checks, which also
    // show that the time base is gone without the debug level.
    const int level = av_log_level;
    av_log_set_level(AV_LOG_DEBUG);
    sonvid_string(buf, sizeof(buf), c.get(), 0);
    EXPECT_STREQ(buf, "Video: 0x0001, 352x288, 1/25");
    c->time_base = AVRatio{0, 0};    // nothing to reduce by
    sonvid_string(buf, sizeof(buf), c.get(), 0);
    EXPECT_STREQ(buf, "Video: 0x0001, 352x288, 0/0");
    av_log_set_level(level);
    sonvid_string(buf, sizeof(buf), c.get(), 0);
    EXPECT_STREQ(buf, "Video: 0x0001, 352x288");

    // Ten bytes hold nine characters and the terminator, so the text is cut after "Video: 0x".
    sonvid_string(buf, 10, c.get(), 0);
    EXPECT_STREQ(buf, "Video: 0x");
    buf[0] = 'q';
    // With size 0 not even a terminator may be written, so the marker byte survives.
    sonvid_string(buf, 0, c.get(), 0);
    EXPECT_EQ(buf[0], 'q');
}

// ---- helpers -------------------------------------------------------------------------------

TEST(CodecHelpers, PictureTypeLettersAndBitsPerSample) {
    // Types 0 to 7 are appended in order, then -1: values 1 to 6 have letters, while 0, 7 and -1
    // give '?'.
    EXPECT_EQ(std::string("?IPBSip??"), [] {
        std::string s;
        for (int t = 0; t <= 7; t++)
            s += av_get_pict_type_char(t);
        return s + av_get_pict_type_char(-1);
    }());

    struct Bits {
        int id, bits;
    };
    // The ids are written as numbers, so the table pins the numeric values as well as the sizes.
    // Several ids give 0, so code that divides by the result has to test it first.
    const Bits table[] = {
        {0x10000, 16}, {0x10001, 16}, {0x10002, 16}, {0x10003, 16}, {0x10004, 8},
        {0x10005, 8},  {0x10006, 8},  {0x10007, 8},  {0x10008, 32}, {0x10009, 32},
        {0x1000A, 32}, {0x1000B, 32}, {0x1000C, 24}, {0x1000D, 24}, {0x1000E, 24},
        {0x1000F, 24}, {0x10010, 24}, {0x10011, 32}, {0x10014, 64}, {0x10015, 0},
        {0x1100C, 4},  {0x1100F, 4},
        {0x11010, 3},  {0x11011, 2},  {0x11000, 0},  {0x11012, 0},  {0x15000, 0},
        {0, 0},        {2, 0},
    };
    for (const Bits& b : table)
        EXPECT_EQ(av_get_bits_per_sample(static_cast<CodecID>(b.id)), b.bits) << std::hex << b.id;
}

TEST(CodecHelpers, XiphLacing) {
    for (unsigned v : {0u, 1u, 254u, 255u, 256u, 509u, 510u, 511u, 100000u}) {
        // The lacing takes v/255 + 1 bytes, so at least seven filler bytes remain behind it to
        // show an overrun.
        std::vector<uint8_t> out(v / 255 + 8, 0xAA);
        const int n = av_xiphlacing(out.data(), v);
        // Reference: the lacing values add up to v and only the last is below 255.
        ASSERT_EQ(n, static_cast<int>(v / 255 + 1)) << v;
        unsigned sum = 0;
        for (int i = 0; i < n; i++) {
            sum += out[i];
            // A value that is a multiple of 255 needs a closing zero byte: 255 becomes 255, 0 and
            // 510 becomes 255, 255, 0, while 254 fits in one byte. 100000 takes 392 full bytes and
            // a final 40.
            EXPECT_EQ(out[i] == 255, i < n - 1) << v << " at " << i;
        }
        EXPECT_EQ(sum, v);
        EXPECT_EQ(out[n], 0xAA) << "wrote past the lacing for " << v;
    }
}

// The shared CRC tables against the published check values of "123456789".
TEST(CodecStartup, InitFillsTheSharedCrcTables) {
    sonvid_init();
    // The second call checks that init may be repeated without spoiling the tables.
    sonvid_init();
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // av_crc keeps its register byte-swapped with the CRC aligned to the top. The start value is
    // therefore shifted up and swapped, and the result is swapped back and shifted down: for 8
    // bits, a low byte of 0xF4 becomes 0xF4000000, and the shift by 24 leaves 0xF4. Widths must
    // lie between 1 and 32 to keep the shifts valid.
    auto crc = [&](const AVCRC* t, int bits, uint32_t init) {
        const uint32_t held = __builtin_bswap32(init << (32 - bits));
        return __builtin_bswap32(av_crc(t, held, check, sizeof(check))) >> (32 - bits);
    };
    // ASSERT stops the test here, since the lookups below would read through a null table.
    ASSERT_NE(av_crc04C11DB7, nullptr);
    ASSERT_NE(av_crc8005, nullptr);
    ASSERT_NE(av_crc07, nullptr);
    EXPECT_EQ(crc(av_crc04C11DB7, 32, 0xFFFFFFFF), 0x0376E6E7u);    // CRC-32/MPEG-2
    EXPECT_EQ(crc(av_crc8005, 16, 0), 0xFEE8u);                     // CRC-16/BUYPASS
    EXPECT_EQ(crc(av_crc07, 8, 0), 0xF4u);                          // CRC-8
}

}  // namespace
