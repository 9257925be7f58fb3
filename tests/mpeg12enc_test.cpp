// MPEG-1/2 video bitstream writer: the checks at open with their messages, headers read
// back by the tests' own walker, exact bit patterns of escapes and skips, and whole
// streams made from decisions taken here (quantised with the encoder's quantiser,
// reconstructed here by the standard's rules) that the program's decoder must reproduce
// exactly and libmpeg2's mpeg2dec within 50 dB.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "codec/dsputil.h"
#include "codec/mpeg12_tables.h"
#include "codec/mpeg12enc.h"
#include "codec/mpegvideo_quant.h"
#include "codec/parser.h"
#include "codec/pixfmt.h"
#include "codec/sonvid.h"
#include "mpeg_video_walker.h"
#include "util/log.h"

namespace {
namespace fs = std::filesystem;

// ---- helpers -------------------------------------------------------------------------------

struct LogLine {
    // The AV_LOG_* level the message was logged at. OpenChecks compares it with the expected one,
    // so a warning raised as an error would be noticed.
    int level;
    std::string text;
};
// Where capture_log stores lines. It is null while no LogCapture is alive, and messages that
// arrive then are dropped.
std::vector<LogLine>* g_log = nullptr;

// Formats into a fixed buffer, so a message longer than 511 characters is stored cut short. The
// text keeps its trailing newline, which is why the expected messages in kOpenCases end in \n.
void capture_log(void*, int level, const char* fmt, va_list vl) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, vl);
    if (g_log)
        g_log->push_back({level, buf});
}

// Collects av_log lines while alive.
struct LogCapture {
    std::vector<LogLine> lines;
    // The pointer is set before the callback is installed, so the first message already has a
    // place to go. There is one global pointer, so two captures must not be alive at once: the
    // second would take over the lines, and its end would leave the first with none.
    LogCapture() {
        g_log = &lines;
        av_log_set_callback(capture_log);
    }
    // Takes the steps of the constructor in reverse: the library goes back to its default logger
    // first, and then the pointer to the dying vector is cleared.
    ~LogCapture() {
        av_log_set_callback(av_log_default_callback);
        g_log = nullptr;
    }
};

// Lets a unique_ptr free the context, so a test that returns early from a failed ASSERT does not
// leak it.
struct CtxCloser {
    void operator()(SonvidContext* c) const { sonvid_free_context(c); }
};
using CtxPtr = std::unique_ptr<SonvidContext, CtxCloser>;

// Sets the four fields that the open checks need in common. Other fields keep the values from
// sonvid_alloc_context2 until a test changes them, which it must do before tq_mpeg1_encode_init to
// have an effect there.
CtxPtr video_context(int w, int h, int pix_fmt, AVRatio time_base) {
    CtxPtr ctx(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = pix_fmt;
    ctx->time_base = time_base;
    return ctx;
}

// Static storage, so the pointer handed to tq_mpeg1_encode_init stays valid for as long as an
// encoder may hold it. Each call of identity() fills the table again with the same values.
uint8_t identity_permutation[64];
const uint8_t* identity() {
    tq_idct_permutation(identity_permutation, IDCT_PERM_NONE);
    return identity_permutation;
}

// A string of '0' and '1' for the first n bits of a buffer.
std::string bit_string(const uint8_t* p, int64_t n) {
    // Bits are taken from the top of each byte down, the order in which a video bitstream is read:
    // byte 0xA0 with n = 3 gives "101".
    std::string s;
    for (int64_t i = 0; i < n; i++)
        s += char('0' + ((p[i >> 3] >> (7 - (i & 7))) & 1));
    return s;
}

// The bits of a code of len bits.
std::string code_bits(unsigned code, int len) {
    // Keeps leading zeros, which are part of a variable-length code: code 2 of length 3 gives
    // "010".
    std::string s;
    for (int i = len - 1; i >= 0; i--)
        s += char('0' + ((code >> i) & 1));
    return s;
}

// Asks the shell, so the answer follows the PATH of the test run. The exit status is 0 when the
// name resolves, and the tool itself is not started.
bool have_tool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// ---- checks at open ------------------------------------------------------------------------

struct OpenCase {
    const char* name;
    // 1 for MPEG-2 and 0 for MPEG-1, passed straight to tq_mpeg1_encode_init.
    int mpeg2;
    int pix_fmt;
    int w, h;
    AVRatio time_base;
    // strict_std_compliance: 0 is normal and lower values allow more. In the table 15 fps opens
    // from -1 on, while 26 fps is still refused at -1 and opens at -2 with a message.
    int strict;
    // The requested values; U leaves the choice to the encoder. A level without a profile is
    // refused, but a profile without a level is completed: profile 1 at 1920x1080 in 4:2:2 gets
    // level 4.
    int profile, level;
    bool drop_frame;
    int ret;              // of the whole open
    const char* message;  // the one line logged, or null
    int message_level;
    int frame_rate_index, profile_out, level_out;  // when it succeeds
};

// Short names that keep each row of the tables below readable.
constexpr int U = PROFILE_UNKNOWN;
constexpr int I = MPEG12_PICT_I, P = MPEG12_PICT_P, B = MPEG12_PICT_B;
constexpr int YUV420 = PIX_FMT_YUV420P;
constexpr int YUV422 = PIX_FMT_YUV422P;

// clang-format off
const OpenCase kOpenCases[] = {
    {"fps_25", 1, YUV420, 720, 576, {1, 25}, 0, U, U, false, 0, nullptr, 0, 3, 4, 8},
    {"fps_23_976", 1, YUV420, 720, 480, {1001, 24000}, 0, U, U, false, 0, nullptr, 0, 1, 4, 8},
    {"fps_29_97_drop_frame", 1, YUV420, 720, 480, {1001, 30000}, 0, U, U, true, 0, nullptr, 0,
     4, 4, 8},
    {"fps_60", 1, YUV420, 1280, 720, {1, 60}, 0, U, U, false, 0, nullptr, 0, 8, 4, 6},
    {"fps_15_strict_normal", 0, YUV420, 352, 288, {1, 15}, 0, U, U, false, -1,
     "MPEG1/2 does not support 15/1 fps\n", AV_LOG_ERROR, 0, 0, 0},
    {"fps_15_inofficial", 0, YUV420, 352, 288, {1, 15}, -1, U, U, false, 0, nullptr, 0, 9, 4, 8},
    {"fps_26", 1, YUV420, 720, 576, {1, 26}, 0, U, U, false, -1,
     "MPEG1/2 does not support 26/1 fps\n", AV_LOG_ERROR, 0, 0, 0},
    {"fps_26_inofficial", 1, YUV420, 720, 576, {1, 26}, -1, U, U, false, -1,
     "MPEG1/2 does not support 26/1 fps\n", AV_LOG_ERROR, 0, 0, 0},
    {"fps_26_experimental", 1, YUV420, 720, 576, {1, 26}, -2, U, U, false, 0,
     "MPEG1/2 does not support 26/1 fps, there may be AV sync issues\n", AV_LOG_INFO, 3, 4, 8},
    {"drop_frame_at_25", 1, YUV420, 720, 576, {1, 25}, 0, U, U, true, -1,
     "Drop frame time code only allowed with 1001/30000 fps\n", AV_LOG_ERROR, 0, 0, 0},
    {"level_without_profile", 1, YUV420, 720, 576, {1, 25}, 0, U, 8, false, -1,
     "Set profile and level\n", AV_LOG_ERROR, 0, 0, 0},
    {"hd_1080", 1, YUV420, 1920, 1080, {1, 25}, 0, U, U, false, 0, nullptr, 0, 3, 4, 4},
    {"high_1440", 1, YUV420, 1440, 1080, {1, 25}, 0, U, U, false, 0, nullptr, 0, 3, 4, 6},
    {"main_577_lines", 1, YUV420, 720, 577 + 1, {1, 25}, 0, U, U, false, 0, nullptr, 0, 3, 4, 6},
    {"422_608_lines", 1, YUV422, 720, 608, {1, 25}, 0, U, U, false, 0, nullptr, 0, 3, 0, 5},
    {"422_hd", 1, YUV422, 1920, 1080, {1, 25}, 0, U, U, false, 0, nullptr, 0, 3, 0, 2},
    {"422_main_profile", 1, YUV422, 720, 576, {1, 25}, 0, 4, U, false, -1,
     "Only High(1) and 4:2:2(0) profiles support 4:2:2 color sampling\n", AV_LOG_ERROR, 0, 0, 0},
    {"422_high_profile", 1, YUV422, 1920, 1080, {1, 25}, 0, 1, U, false, 0, nullptr, 0, 3, 1, 4},
    {"profile_and_level_kept", 1, YUV420, 720, 576, {1, 25}, 0, 5, 10, false, 0, nullptr, 0,
     3, 5, 10},
};
// clang-format on

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

// Each row of kOpenCases becomes a separate test, so one failing combination does not hide the
// others.
class OpenChecks : public ::testing::TestWithParam<OpenCase> {};

// Runs init and then the check, the two steps of an open. Each row must pass init, so the refusals
// in this table come from tq_mpeg12_encode_check alone; the refusals of init have their own test
// below.
TEST_P(OpenChecks, ResultAndMessage) {
    const OpenCase& c = GetParam();
    CtxPtr ctx = video_context(c.w, c.h, c.pix_fmt, c.time_base);
    ctx->strict_std_compliance = c.strict;
    ctx->profile = c.profile;
    ctx->level = c.level;
    if (c.drop_frame)
        ctx->flags2 |= CODEC_FLAG2_DROP_FRAME_TIMECODE;
    Mpeg12EncContext enc;
    // Starts before init, so a stray message from either call breaks the count of lines below.
    LogCapture log;
    ASSERT_EQ(tq_mpeg1_encode_init(&enc, ctx.get(), c.mpeg2, identity()), 0);
    const int ret = tq_mpeg12_encode_check(&enc, ctx.get());
    EXPECT_EQ(ret, c.ret);
    if (c.message) {
        // An ASSERT, because the next two lines index the first element, which does not exist if
        // nothing was logged.
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].text, c.message);
        EXPECT_EQ(log.lines[0].level, c.message_level);
    } else {
        // The streamed operand is evaluated only when the expectation fails, that is when there is
        // at least one line, so lines[0] is not touched on an empty vector.
        EXPECT_TRUE(log.lines.empty()) << log.lines[0].text;
    }
    // After a refusal the sequence fields are not looked at; the zeros in those table rows are
    // placeholders.
    if (ret == 0) {
        EXPECT_EQ(enc.seq.frame_rate_index, c.frame_rate_index);
        EXPECT_EQ(enc.seq.profile, c.profile_out);
        EXPECT_EQ(enc.seq.level, c.level_out);
    }
}

// The generator turns the row's name into the test's name, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Mpeg12Enc, OpenChecks, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// These inputs are turned down by tq_mpeg1_encode_init itself, before any rate or level is looked
// at. One context is reused, and each step puts right the field that the step before had made
// invalid.
TEST(Mpeg12EncOpen, RefusesWhatTheSyntaxCannotCarry) {
    CtxPtr ctx = video_context(352, 288, YUV422, {1, 25});
    Mpeg12EncContext enc;
    EXPECT_EQ(tq_mpeg1_encode_init(&enc, ctx.get(), 0, identity()), ERR_INVALID_DATA)
        << "MPEG-1 has no 4:2:2";
    ctx->pix_fmt = PIX_FMT_YUV444P;
    EXPECT_EQ(tq_mpeg1_encode_init(&enc, ctx.get(), 1, identity()), ERR_INVALID_DATA);
    ctx->pix_fmt = YUV420;
    uint16_t matrix[64];
    std::fill(matrix, matrix + 64, 16);
    // A single zero entry makes the matrix invalid: the standard forbids it, since a quantiser
    // matrix value is a divisor in the encoder.
    matrix[10] = 0;
    ctx->intra_matrix = matrix;
    EXPECT_EQ(tq_mpeg1_encode_init(&enc, ctx.get(), 1, identity()), ERR_INVALID_DATA);
    // The context was declared before the matrix and so is destroyed after it. Clearing the field
    // keeps a pointer to a dead array out of the context when it is freed.
    ctx->intra_matrix = nullptr;
}

struct AspectCase {
    int mpeg2, w, h;
    // Sample aspect ratio, not display aspect. MPEG-2 codes the display aspect, so the picture
    // size takes part in the choice; MPEG-1 codes the pel aspect, which is the inverse of this
    // ratio.
    AVRatio sar;
    int index;
};

TEST(Mpeg12EncOpen, AspectIndex) {
    const AspectCase cases[] = {
        {1, 720, 576, {16, 15}, 2},  // 4/3 * 576 / 720 = 16/15
        {1, 720, 576, {64, 45}, 3},  // 16/9 * 576 / 720
        {1, 720, 480, {0, 1}, 1},    // unknown counts as square
        {1, 720, 576, {1, 1}, 1},
        {1, 720, 576, {1, 10}, 1},    // far from every code: never a reserved one
        {0, 720, 576, {16, 15}, 8},   // 1 / 0.9157 is the nearest pel aspect
        {0, 352, 240, {10, 11}, 12},  // 1 / 1.0950
        {0, 352, 288, {0, 1}, 1},
    };
    for (const AspectCase& c : cases)
        EXPECT_EQ(tq_mpeg12_aspect_index(c.mpeg2, c.sar, c.w, c.h), c.index)
            << c.mpeg2 << " " << c.w << "x" << c.h << " " << c.sar.num << "/" << c.sar.den;
}

// The bit rate field counts units of 400 bit/s: 9800000 / 400 = 24500, and one bit more rounds up
// to 24501. The buffer field counts units of 16384 bits: 1835008 / 16384 = 112. A rate of 0 means
// unknown and gives the 18-bit maximum 0x3FFFF, which is also where MPEG-1 rates are capped,
// having no extension for higher bits.
TEST(Mpeg12EncOpen, RateAndBufferFields) {
    EXPECT_EQ(tq_mpeg12_bit_rate_value(1, 0), 0x3FFFF);
    EXPECT_EQ(tq_mpeg12_bit_rate_value(0, 0), 0x3FFFF);
    EXPECT_EQ(tq_mpeg12_bit_rate_value(1, 9800000), 24500);
    EXPECT_EQ(tq_mpeg12_bit_rate_value(1, 9800001), 24501);     // rounded up
    EXPECT_EQ(tq_mpeg12_bit_rate_value(1, 200000000), 500000);  // the extension holds the rest
    EXPECT_EQ(tq_mpeg12_bit_rate_value(0, 200000000), 0x3FFFF);
    EXPECT_EQ(tq_mpeg12_bit_rate_value(1, 2147483647), 5368710);  // no overflow
    EXPECT_EQ(tq_mpeg12_vbv_size_units(1835008, 0), 112);         // DVD: 224 KiB
    EXPECT_EQ(tq_mpeg12_vbv_size_units(1835009, 0), 113);
    EXPECT_EQ(tq_mpeg12_vbv_size_units(0, 1150000), 20);  // VCD's 40 KiB by default
    // With no buffer size given, the units are derived from the bit rate. The largest int must not
    // overflow on the way to a negative or zero size; the exact value is left open.
    EXPECT_GT(tq_mpeg12_vbv_size_units(0, 2147483647), 0);
}

// ---- headers read back ---------------------------------------------------------------------

struct HeaderCase {
    const char* name;
    int mpeg2, pix_fmt, w, h;
    AVRatio time_base;
    // maxrate and not bit_rate feeds the rate field: mpeg2_dvd has 9800000 and 6000000 and reads
    // back 24500. me_range matters for MPEG-1's constrained flag: both MPEG-1 rows with a me_range
    // of 16 could claim it, but the one without a known maximum rate reads back 0.
    int maxrate, bufsize, bit_rate, me_range;
    int flags, flags2;
    // In frames, and added to the picture's number before conversion: 25 * 3600 - 1 plus coded
    // number 1 is 90000 frames, which at 25 fps reads 01:00:00:00.
    int64_t timecode_start;
    int coded_number;  // of the key picture
    bool matrices;
    // expected
    int frame_rate_code, bit_rate_field, vbv_field, constrained, hours, minutes, seconds, frames;
};

constexpr int CGOP = CODEC_FLAG_CGOP;
constexpr int DROP = CODEC_FLAG2_DROP_FRAME_TIMECODE;

// clang-format off
const HeaderCase kHeaderCases[] = {
    {"mpeg1_vcd", 0, YUV420, 352, 288, {1, 25}, 1150000, 327680, 1150000, 16, 0, 0, 0, 0, false,
     3, 2875, 20, 1, 0, 0, 0, 0},
    {"mpeg1_not_constrained", 0, YUV420, 352, 288, {1, 25}, 1150000, 327680, 1150000, 0, 0, 0, 0,
     250, true, 3, 2875, 20, 0, 0, 0, 10, 0},
    {"mpeg1_vbr_max", 0, YUV420, 352, 240, {1001, 30000}, 0, 0, 1150000, 16, CGOP, 0, 0, 0, false,
     4, 0x3FFFF, 20, 0, 0, 0, 0, 0},
    {"mpeg2_dvd", 1, YUV420, 720, 576, {1, 25}, 9800000, 1835008, 6000000, 0, 0, 0, 0, 90000,
     true, 3, 24500, 112, 0, 1, 0, 0, 0},
    {"mpeg2_drop_frame_10min", 1, YUV420, 720, 480, {1001, 30000}, 0, 1835008, 0, 0, CGOP, DROP,
     0, 17982, false, 4, 0x3FFFF, 112, 0, 0, 10, 0, 0},
    {"mpeg2_drop_frame_1min", 1, YUV420, 720, 480, {1001, 30000}, 0, 1835008, 0, 0, 0, DROP, 0,
     1800, false, 4, 0x3FFFF, 112, 0, 0, 1, 0, 2},
    {"mpeg2_timecode_start", 1, YUV422, 720, 608, {1, 25}, 50000000, 9437184, 0, 0, 0, 0,
     25 * 3600 - 1, 1, false, 3, 125000, 576, 0, 1, 0, 0, 0},
    {"mpeg2_high_rate_interlaced", 1, YUV420, 1920, 1080, {1001, 60000}, 200000000, 8000000, 0,
     0, CODEC_FLAG_ILDCT | CODEC_FLAG_SCAN_OFFSET, 0, 0, 7, false, 7, 500000, 489, 0, 0, 0, 0, 7},
};
// clang-format on

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

// One test per row of kHeaderCases.
class HeaderRoundTrip : public ::testing::TestWithParam<HeaderCase> {};

// Writes the headers of four pictures without macroblocks, patches two delays in the finished
// bytes and parses the result with the walker, which shares no code with the writer under test.
// Values the writer derives are compared with the row, and values the test sets are compared with
// the settings.
TEST_P(HeaderRoundTrip, WalkerReadsWhatWasSet) {
    const HeaderCase& c = GetParam();
    CtxPtr ctx = video_context(c.w, c.h, c.pix_fmt, c.time_base);
    ctx->maxrate = c.maxrate;
    ctx->bufsize = c.bufsize;
    ctx->bit_rate = c.bit_rate;
    ctx->me_range = c.me_range;
    ctx->flags = c.flags;
    ctx->flags2 = c.flags2;
    ctx->timecode_frame_start = c.timecode_start;
    ctx->sample_aspect_ratio = {16, 15};
    uint16_t intra[64], inter[64];
    for (int i = 0; i < 64; i++) {
        // 8 to 71 and 255 down to 192: no value repeats within or across the two matrices, so a
        // wrong scan order or swapped matrices cannot go unnoticed.
        intra[i] = uint16_t(8 + i);
        inter[i] = uint16_t(255 - i);
    }
    if (c.matrices) {
        ctx->intra_matrix = intra;
        ctx->inter_matrix = inter;
    }
    Mpeg12EncContext enc;
    ASSERT_EQ(tq_mpeg1_encode_init(&enc, ctx.get(), c.mpeg2, identity()), 0);
    ASSERT_EQ(tq_mpeg12_encode_check(&enc, ctx.get()), 0);
    // The headers written below must still carry the matrices, so writing them cannot depend on
    // these two context fields. Clearing them here also keeps pointers to the local arrays out of
    // the context when it is freed.
    ctx->intra_matrix = ctx->inter_matrix = nullptr;

    std::vector<uint8_t> buf(1 << 16);
    BitWriter pb;
    init_put_bits(&pb, buf.data(), int64_t(buf.size()));
    // I (key), then P and B with their f_codes, then a second GOP.
    const int n0 = c.coded_number;
    Mpeg12PictureSettings pics[4];
    // The last two arguments are the display number and the coded number. The temporal reference
    // is the display number less the coded number of the GOP's first picture, so this one gets n0
    // + 2 - n0 = 2, and the second I-picture gets n0 + 14 - (n0 + 12) = 2 again.
    tq_mpeg12_picture_defaults(&pics[0], &enc, MPEG12_PICT_I, n0 + 2, n0);
    // Each option is switched on in some pictures and left off in others, so a flag written in the
    // wrong place or carried over from the picture before shows up. MPEG-1 has no such fields and
    // keeps zeros.
    pics[0].intra_dc_precision = c.mpeg2 ? 2 : 0;
    pics[0].q_scale_type = c.mpeg2;
    pics[0].top_field_first = 1;
    tq_mpeg12_picture_defaults(&pics[1], &enc, MPEG12_PICT_P, n0 + 5, n0 + 1);
    pics[1].f_code = 3;
    pics[1].alternate_scan = c.mpeg2;
    pics[1].repeat_first_field = c.mpeg2;
    tq_mpeg12_picture_defaults(&pics[2], &enc, MPEG12_PICT_B, n0 + 3, n0 + 2);
    pics[2].f_code = 2;
    // The B-picture's backward f_code differs from its forward one, so that swapping the two would
    // be seen.
    pics[2].b_code = 4;
    pics[2].intra_vlc_format = c.mpeg2;
    tq_mpeg12_picture_defaults(&pics[3], &enc, MPEG12_PICT_I, n0 + 14, n0 + 12);
    std::vector<int64_t> vbv_offsets;
    for (const Mpeg12PictureSettings& p : pics) {
        mpeg1_encode_picture_header(&enc, &pb, &p, 7);
        // Must be read right after the header is written, because the next picture overwrites it.
        // It locates the delay field for the patches below.
        vbv_offsets.push_back(enc.vbv_delay_offset);
        // A key picture starts a GOP and becomes its origin; the P and the B that follow keep n0.
        EXPECT_EQ(enc.gop_picture_number, p.key_frame ? p.coded_number : n0);
    }
    flush_put_bits(&pb);
    const int64_t size = put_bits_ptr(&pb) - buf.data();
    // The VBV delay straddles three bytes; patch two pictures with values whose bits differ.
    ASSERT_EQ(tq_mpeg12_patch_vbv_delay(buf.data(), size, vbv_offsets[0], 0xA5C3), 0);
    ASSERT_EQ(tq_mpeg12_patch_vbv_delay(buf.data(), size, vbv_offsets[1], 0x1234), 0);
    // Only two bytes are left at this offset, and the field needs three, so the patch must be
    // refused rather than write past the end.
    EXPECT_EQ(tq_mpeg12_patch_vbv_delay(buf.data(), size, size - 2, 1), ERR_INVALID_DATA);
    // Only the written bytes are passed on. The walker would otherwise read the unused rest of the
    // 64 KiB buffer as well.
    const walker::Stream s = walker::walk(std::vector<uint8_t>(buf.begin(), buf.begin() + size));
    ASSERT_EQ(s.error, "");

    // Each of the two I-pictures is a key picture and repeats the sequence header; only the first
    // one is compared.
    ASSERT_EQ(s.sequences.size(), 2u);
    const walker::SequenceHeader& sh = s.sequences[0];
    EXPECT_EQ(sh.width, c.w);
    EXPECT_EQ(sh.height, c.h);
    // The expectation comes from the encoder's own function. This checks that the value reaches
    // the header, while its correctness is the subject of the AspectIndex test.
    EXPECT_EQ(sh.aspect_code, tq_mpeg12_aspect_index(c.mpeg2, {16, 15}, c.w, c.h));
    EXPECT_EQ(sh.frame_rate_code, c.frame_rate_code);
    EXPECT_EQ(sh.bit_rate, c.bit_rate_field);
    EXPECT_EQ(sh.vbv_buffer_size, c.vbv_field);
    EXPECT_EQ(sh.constrained, c.constrained);
    EXPECT_EQ(sh.intra_matrix, c.matrices);
    EXPECT_EQ(sh.non_intra_matrix, c.matrices);
    if (c.matrices)
        for (int i = 0; i < 64; i++) {
            // Matrices travel in zigzag order. The walker keeps them in the order read, so its
            // entry i is compared with the natural position zigzag[i].
            EXPECT_EQ(sh.intra_q[i], intra[walker::zigzag[i]]);
            EXPECT_EQ(sh.non_intra_q[i], inter[walker::zigzag[i]]);
        }
    EXPECT_EQ(sh.mpeg2, bool(c.mpeg2));
    if (c.mpeg2) {
        const int profile = enc.seq.profile, level = enc.seq.level;
        // The 4:2:2 profile, number 0 here, is signalled by the escape bit at the top: profile 0
        // with level 5 gives 0x85, and profile 4 with level 8 gives 0x48.
        EXPECT_EQ(sh.profile_and_level, (profile == 0) << 7 | profile << 4 | level);
        // The sequence counts as progressive unless interlaced DCT was requested. Several picture
        // fields checked below follow from this one flag.
        EXPECT_EQ(sh.progressive_sequence, !(c.flags & CODEC_FLAG_ILDCT));
        EXPECT_EQ(sh.chroma_format, c.pix_fmt == YUV422 ? 2 : 1);
        EXPECT_EQ(sh.low_delay, 0);
        EXPECT_EQ(sh.frame_rate_ext_n, 0);
        EXPECT_EQ(sh.frame_rate_ext_d, 0);
    }

    // As many GOP headers as I-pictures. The time code is checked for the first, whose number the
    // table row gives.
    ASSERT_EQ(s.gops.size(), 2u);
    const walker::GopHeader& g = s.gops[0];
    EXPECT_EQ(g.drop_frame, bool(c.flags2 & DROP));
    EXPECT_EQ(g.hours, c.hours);
    EXPECT_EQ(g.minutes, c.minutes);
    EXPECT_EQ(g.seconds, c.seconds);
    EXPECT_EQ(g.pictures, c.frames);
    EXPECT_EQ(g.marker, 1);
    EXPECT_EQ(g.closed_gop, bool(c.flags & CGOP));
    EXPECT_EQ(g.broken_link, 0);

    ASSERT_EQ(s.pictures.size(), 4u);
    const int refs[4] = {2, 5, 3, 2};  // display number - the GOP's first coded number
    const int types[4] = {1, 2, 3, 1};
    for (int i = 0; i < 4; i++) {
        const walker::PictureHeader& p = s.pictures[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(p.temporal_reference, refs[i]);
        EXPECT_EQ(p.type, types[i]);
        // Pictures 0 and 1 show the patched values. The other two keep 0xFFFF, which the standard
        // reserves for variable bit rate, so this also proves that the patches did not touch a
        // neighbour.
        EXPECT_EQ(p.vbv_delay, i == 0 ? 0xA5C3 : i == 1 ? 0x1234 : 0xFFFF);
        // The picture header call also opens the first slice, at row 0, which is why a slice is
        // seen although no macroblock was written.
        EXPECT_EQ(p.slices, 1);
        EXPECT_EQ(p.slice_rows, std::vector<int>{0});
        // qscale 7: code 7, or code 11 (quantiser 14) in the non-linear table.
        EXPECT_EQ(p.slice_quantiser_codes[0], pics[i].q_scale_type ? 11 : 7);
        EXPECT_EQ(p.full_pel_forward, 0);
        if (types[i] >= 2) {
            // MPEG-2 keeps the old f_code fields in the picture header but fills them with 7; the
            // real codes are in the picture coding extension, checked further down.
            EXPECT_EQ(p.forward_f_code, c.mpeg2 ? 7 : pics[i].f_code);
        }
        if (types[i] == 3) {
            EXPECT_EQ(p.backward_f_code, c.mpeg2 ? 7 : pics[i].b_code);
        }
        EXPECT_EQ(p.has_coding_ext, bool(c.mpeg2));
        if (!c.mpeg2)
            continue;
        // A direction the picture type does not use is written as 15: both for an I-picture, and
        // the backward one for a P-picture.
        const int f = types[i] >= 2 ? pics[i].f_code : 15;
        const int b = types[i] == 3 ? pics[i].b_code : 15;
        EXPECT_EQ(p.f_code[0][0], f);
        EXPECT_EQ(p.f_code[0][1], f);
        EXPECT_EQ(p.f_code[1][0], b);
        EXPECT_EQ(p.f_code[1][1], b);
        EXPECT_EQ(p.intra_dc_precision, pics[i].intra_dc_precision);
        EXPECT_EQ(p.picture_structure, 3);
        // In a progressive sequence top_field_first is expected as 0 even for picture 0, where the
        // settings ask for 1. The interlaced row is where the setting must come through.
        EXPECT_EQ(p.top_field_first, enc.seq.progressive_sequence ? 0 : pics[i].top_field_first);
        EXPECT_EQ(p.frame_pred_frame_dct, enc.seq.progressive_sequence);
        EXPECT_EQ(p.concealment_motion_vectors, 0);
        EXPECT_EQ(p.q_scale_type, pics[i].q_scale_type);
        EXPECT_EQ(p.intra_vlc_format, pics[i].intra_vlc_format);
        EXPECT_EQ(p.alternate_scan, pics[i].alternate_scan);
        EXPECT_EQ(p.repeat_first_field, pics[i].repeat_first_field);
        EXPECT_EQ(p.progressive_frame, enc.seq.progressive_sequence);
        // In 4:2:0 this flag has to equal progressive_frame, and in 4:2:2 it must be 0.
        EXPECT_EQ(p.chroma_420_type, c.pix_fmt == YUV420 ? enc.seq.progressive_sequence : 0);
    }
    // The scan-offset user data sits between the picture coding extension and the slice.
    const uint8_t user[] = {0x00, 0x00, 0x01, 0xB2, 0x10, 0x0E, 0x00, 0x80, 0x81, 0x00, 0x80,
                            0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x01};
    const bool found = std::search(buf.begin(), buf.begin() + size, std::begin(user),
                                   std::end(user)) != buf.begin() + size;
    // Works in both directions: the data must be present with the flag and absent without it.
    EXPECT_EQ(found, bool(c.flags & CODEC_FLAG_SCAN_OFFSET));
}

INSTANTIATE_TEST_SUITE_P(Mpeg12Enc, HeaderRoundTrip, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- exact bits of single macroblocks --------------------------------------------------------

struct MbFixture {
    // Holds a writer together with the encoder, picture settings and buffer it works on. Tests
    // change pic after construction and expect the writer to follow, so these members must stay
    // where they are; do not copy or move a fixture.
    CtxPtr ctx;
    Mpeg12EncContext enc{};
    Mpeg12PictureSettings pic{};
    Mpeg12SliceWriter w{};
    std::vector<uint8_t> buf = std::vector<uint8_t>(4096);
    int16_t blocks[8][64] = {};

    // The default size is 4 x 2 macroblocks. No picture or slice header is written, so bits()
    // begins with the first bit of the first macroblock. EXPECT is used because an ASSERT cannot
    // return from a constructor. The last argument of the writer's init is the quantiser scale, 4.
    MbFixture(int mpeg2, int pict_type, int w_px = 64, int h_px = 32) {
        ctx = video_context(w_px, h_px, YUV420, {1, 25});
        EXPECT_EQ(tq_mpeg1_encode_init(&enc, ctx.get(), mpeg2, identity()), 0);
        EXPECT_EQ(tq_mpeg12_encode_check(&enc, ctx.get()), 0);
        tq_mpeg12_picture_defaults(&pic, &enc, pict_type, 0, 0);
        tq_mpeg12_slice_writer_init(&w, &enc, &pic, buf.data(), int64_t(buf.size()), 0, 4);
    }
    // Makes a forward-predicted macroblock with no coefficients: a last_index of -1 marks an empty
    // block. The decision points at the fixture's blocks, so a test can fill in levels after this
    // call as long as it also sets last_index.
    Mpeg12MbDecision inter(int mx, int my) {
        Mpeg12MbDecision d{};
        d.pred_dirs = MPEG12_DIR_FORWARD;
        d.mv[0][0][0] = mx;
        d.mv[0][0][1] = my;
        d.blocks = blocks;
        std::fill(d.last_index, d.last_index + 8, -1);
        return d;
    }
    std::string bits() {
        // The flush pads the last byte and is done on a copy, so the real writer can go on from
        // where it stands. The copy shares the same buffer, and the count comes from the original,
        // which leaves the padding out of the string.
        BitWriter copy = w.pb;
        flush_put_bits(&copy);
        return bit_string(buf.data(), put_bits_count(&w.pb));
    }
};

// Checks the two escape formats. MPEG-1 uses 8 bits up to +-127 and 16 bits beyond, while MPEG-2
// uses 12 bits for any level: -2047 becomes 4096 - 2047 = 2049, or 100000000001.
TEST(Mpeg12EncMb, EscapedLevels) {
    struct Case {
        int mpeg2, level;
        const char* level_bits;
    };
    const Case cases[] = {
        {0, 200, "0000000011001000"},   // MPEG-1 16-bit form: 0x00 then the level
        {0, -200, "1000000000111000"},  // 0x80 then level + 256
        {0, 127, "01111111"},          {0, -127, "10000001"},
        {0, 41, "00101001"},       // beyond Table B.14's run-0 levels: 8 bits
        {1, 200, "000011001000"},  // MPEG-2: 12 bits two's complement
        {1, -2047, "100000000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        // A new fixture for each level, since a second macroblock in the same writer would be
        // coded after the bits and predictors of the first.
        MbFixture f(c.mpeg2, MPEG12_PICT_P);
        Mpeg12MbDecision d = f.inter(0, 0);
        // Position 0 comes first in any scan, which makes the run 0. In an inter macroblock it is
        // an ordinary coefficient, with no separate DC code.
        f.blocks[0][0] = int16_t(c.level);
        d.last_index[0] = 0;
        ASSERT_EQ(mpeg1_encode_mb(&f.w, &d), 0);
        // increment 1, No MC coded '01', pattern of block 0 only (32) '1010', escape,
        // run 0, the level, end of block.
        EXPECT_EQ(f.bits(),
                  std::string("1") + "01" + "1010" + "000001" + "000000" + c.level_bits + "10");
    }
}

TEST(Mpeg12EncMb, CoefficientCodes) {
    MbFixture f(1, MPEG12_PICT_P);
    Mpeg12MbDecision d = f.inter(0, 0);
    // With this flag at 1 an MPEG-2 macroblock header carries no motion type and no dct_type bits,
    // so the expected string needs none.
    f.pic.frame_pred_frame_dct = 1;
    // A first coefficient of +-1 takes the short '1s'; later, run 0 level 1 is '11s'.
    f.blocks[0][tq_zigzag_direct[0]] = -1;
    // Positions are given by scan index, so the gap at index 2 is what makes the run of 1 before
    // index 3.
    f.blocks[0][tq_zigzag_direct[1]] = 1;
    f.blocks[0][tq_zigzag_direct[3]] = 1;   // run 1, level 1: '011s'
    f.blocks[0][tq_zigzag_direct[4]] = -2;  // run 0, level 2: '0100s'
    // The index of the last non-zero level in scan order, not the number of levels: there are four
    // levels here and the last is at 4.
    d.last_index[0] = 4;
    ASSERT_EQ(mpeg1_encode_mb(&f.w, &d), 0);
    // The final bit of each code is the sign, 1 for negative: '1' + '1' for the leading -1, '11' +
    // '0', '011' + '0', '0100' + '1', and then '10' for end of block.
    EXPECT_EQ(f.bits(), std::string("1") + "01" + "1010" + "11" + "110" + "0110" + "01001" + "10");
}

// A P macroblock with a zero vector and no coefficients is skipped except where a slice
// begins or must end; a B macroblock when it repeats the previous directions with the
// predicted vectors.
TEST(Mpeg12EncMb, SkipRules) {
    // One macroblock and whether it may be skipped. mvx is the horizontal vector in half samples,
    // used for both directions; the vertical one stays 0.
    struct Step {
        int mpeg2, type, mb_x, mb_y;
        bool intra;
        int dirs, mvx;
        bool coefficients;
        int expect;  // 1 skipped, 0 written
    };
    constexpr int F = MPEG12_DIR_FORWARD, Bk = MPEG12_DIR_BACKWARD;
    // 4 x 2 macroblocks, one slice per picture (MPEG-2: the second row starts one).
    // clang-format off
        const std::vector<std::vector<Step>> pictures = {
        {{1, P, 0, 0, false, F, 0, false, 0},    // the slice's first
         {1, P, 1, 0, false, F, 0, false, 1},
         {1, P, 2, 0, false, F, 2, false, 0},    // a vector
         {1, P, 3, 0, false, F, 0, false, 0}},   // the row's last in MPEG-2
        {{0, P, 0, 0, false, F, 0, true, 0},
         {0, P, 1, 0, false, F, 0, true, 0},     // coefficients
         {0, P, 2, 0, false, F, 0, false, 1},
         {0, P, 3, 0, false, F, 0, false, 1},    // MPEG-1 slices go on past the row
         {0, P, 0, 1, false, F, 0, false, 1},
         {0, P, 1, 1, false, F, 0, false, 1},
         {0, P, 2, 1, false, F, 0, false, 1},
         {0, P, 3, 1, false, F, 0, false, 0}},   // but the picture ends with a coded one
        {{1, B, 0, 0, false, F, 4, false, 0},
         {1, B, 1, 0, false, F, 4, false, 1},    // same direction, predicted vector
         {1, B, 2, 0, false, F, 6, false, 0},    // another vector
         {1, B, 3, 0, false, F, 6, false, 0}},
        {{1, B, 0, 0, false, F | Bk, 4, false, 0},
         {1, B, 1, 0, false, F, 4, false, 0},    // other directions
         {1, B, 2, 0, true, 0, 0, false, 0},
         {1, B, 3, 0, false, F, 0, false, 0}},   // after intra (and the row's last)
    };
    // clang-format on
    for (size_t k = 0; k < pictures.size(); k++) {
        const std::vector<Step>& steps = pictures[k];
        // One fixture serves the whole picture, because a skip depends on what came before: the
        // slice's start, the last directions and the vector predictors. The steps must therefore
        // run in order.
        MbFixture f(steps[0].mpeg2, steps[0].type);
        for (const Step& st : steps) {
            SCOPED_TRACE(testing::Message()
                         << "picture " << k << " mb " << st.mb_x << "," << st.mb_y);
            // The writer does not advance by itself; the caller sets the position before each
            // macroblock.
            f.w.mb_x = st.mb_x;
            f.w.mb_y = st.mb_y;
            if (st.mpeg2 && st.mb_x == 0 && st.mb_y > 0)
                tq_mpeg1_encode_slice_header(&f.w);
            Mpeg12MbDecision d = f.inter(st.mvx, 0);
            d.intra = st.intra;
            d.pred_dirs = st.dirs;
            // The backward vector gets the same value, so the step with both directions has a
            // valid pair. For forward-only steps it is ignored.
            d.mv[1][0][0] = st.mvx;
            // The level is present in each step, but it counts only when last_index says so. Steps
            // without coefficients thus also show that the writer goes by last_index and not by
            // the contents of the block.
            f.blocks[0][0] = 3;
            if (st.coefficients || st.intra)
                d.last_index[0] = 0;
            // An intra macroblock sends the DC of each of its six blocks, so none of them may be
            // marked empty.
            for (int n = 1; n < 6 && st.intra; n++)
                d.last_index[n] = 0;
            EXPECT_EQ(mpeg1_encode_mb(&f.w, &d), st.expect);
        }
    }
}

TEST(Mpeg12EncMb, VectorDifferencesWrapAtTheFcodeRange) {
    // Decoded by the standard's rule, the sum of predictor and difference must come back
    // as the vector, over every f_code, predictors and vectors across the range.
    for (int f_code = 1; f_code <= 7; f_code++) {
        // Half samples: f_code 1 allows -16 to 15, and each further code doubles this, up to -1024
        // to 1023 for f_code 7.
        const int range = 16 << (f_code - 1);
        // The step is a little more than a quarter of the range, so that the values do not all
        // fall on multiples of a power of two: for range 16 they are -16, -11, -6, -1, 4, 9 and
        // 14.
        for (int pred = -range; pred < range; pred += range / 4 + 1) {
            for (int v = -range; v < range; v += range / 8 + 1) {
                MbFixture f(0, MPEG12_PICT_P);
                f.pic.f_code = f_code;
                // The state that an earlier macroblock would leave behind is set by hand. Both
                // horizontal predictors of the forward direction get the value, and the vertical
                // ones stay 0.
                f.w.mv_pred[0][0][0] = pred;
                f.w.mv_pred[0][1][0] = pred;
                Mpeg12MbDecision d = f.inter(v, 0);
                d.mv[0][0][0] = v;
                ASSERT_EQ(mpeg1_encode_mb(&f.w, &d), 0);
                // increment '1', '001', then motion_code of the x difference.
                const std::string b = f.bits();
                // A zero vector takes this form as well: the slice's first macroblock may not be
                // skipped, and without coefficients there is no 'No MC, coded' type to use.
                ASSERT_EQ(b.substr(0, 4), "1001");
                size_t i = 4;
                int diff = 0;
                // A single '1' is motion_code 0: the difference is zero, and neither a sign nor a
                // residual follows.
                if (b[i] == '1') {
                    i++;
                } else {
                    int code = -1;
                    // The table holds the code and its length without the sign bit. No code is a
                    // prefix of another, so the first match is the right one.
                    for (int k = 1; k <= 16; k++) {
                        const int len = tq_mpeg12_mbMotionVectorTable[k][1];
                        if (b.compare(i, len,
                                      code_bits(tq_mpeg12_mbMotionVectorTable[k][0], len)) == 0) {
                            code = k;
                            i += len;
                            break;
                        }
                    }
                    // Stops before the sign and residual are read from the wrong place when no
                    // code matched.
                    ASSERT_GT(code, 0);
                    const int sign = b[i++] - '0';
                    int residual = 0;
                    // The residual has f_code - 1 bits, the low part of the magnitude; f_code 1
                    // has none.
                    for (int k = 0; k < f_code - 1; k++)
                        residual = residual * 2 + (b[i++] - '0');
                    // For f_code 3, code 2 and residual 1 the magnitude is (1 << 2) + 1 + 1 = 6.
                    // The final 1 is there because a zero difference has its own code.
                    const int magnitude = ((code - 1) << (f_code - 1)) + residual + 1;
                    diff = sign ? -magnitude : magnitude;
                }
                // Wrapping lets a small code stand for a long jump. With f_code 1, predictor 14
                // and vector -16 the difference is -30, sent as +2; 14 + 2 = 16 lies outside the
                // range, and 16 - 32 gives -16.
                int rebuilt = pred + diff;
                if (rebuilt < -range)
                    rebuilt += 2 * range;
                if (rebuilt >= range)
                    rebuilt -= 2 * range;
                EXPECT_EQ(rebuilt, v) << "f_code " << f_code << " pred " << pred;
                EXPECT_EQ(b.substr(i, 1), "1") << "zero y difference";
            }
        }
    }
}

// ---- streams made from decisions ------------------------------------------------------------

struct Plane {
    // Samples are packed without padding: the line stride equals w. Code below relies on this when
    // it compares or copies whole vectors.
    int w = 0, h = 0;
    std::vector<uint8_t> p;
    void alloc(int width, int height) {
        w = width;
        h = height;
        // Also clears the old contents, so a plane can be allocated again.
        p.assign(size_t(w) * h, 0);
    }
    uint8_t& at(int x, int y) { return p[size_t(y) * w + x]; }
    uint8_t at(int x, int y) const { return p[size_t(y) * w + x]; }
};

struct Frame {
    Plane c[3];
    // Compares the samples only. Two planes with the same number of samples but other proportions
    // are not told apart, so check the sizes separately where they may differ.
    bool operator==(const Frame& o) const {
        return c[0].p == o.c[0].p && c[1].p == o.c[1].p && c[2].p == o.c[2].p;
    }
};

// Noise as a function of position and picture number, with no state. The same picture comes out on
// each call, which a reproducible stream needs. The multiplications wrap, as is defined for
// unsigned types.
uint32_t hash32(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352d;
    x ^= x >> 15;
    x *= 0x846ca68b;
    x ^= x >> 16;
    return x;
}

// A moving test picture of the coded size: smooth waves, a sliding hard-edged checker
// (large coefficients, so low quantisers need escapes) and noise; samples past the
// visible w x h repeat the edge, as the encoder core reads them.
Frame source_picture(int n, int w, int h, int coded_w, int coded_h, int chroma_format) {
    Frame f;
    const int cw = coded_w / 2, ch = chroma_format == 1 ? coded_h / 2 : coded_h;
    // The visible chroma size is rounded up, so an odd luma column or line still has its chroma
    // sample.
    const int vis_cw = (w + 1) / 2, vis_ch = chroma_format == 1 ? (h + 1) / 2 : h;
    f.c[0].alloc(coded_w, coded_h);
    f.c[1].alloc(cw, ch);
    f.c[2].alloc(cw, ch);
    for (int y = 0; y < coded_h; y++)
        for (int x = 0; x < coded_w; x++) {
            // With w = 200 the coded width is 208, and columns 200 to 207 repeat column 199.
            const int xs = std::min(x, w - 1), ys = std::min(y, h - 1);
            double v = 128 + 60 * std::sin((xs + 3 * n) / 5.0) + 50 * std::cos((ys - 2 * n) / 4.0);
            // Squares of 3 x 3 samples alternate between 5 and 250. The right edge moves 4 samples
            // for each picture, which makes blocks change from flat to hard-edged between
            // pictures.
            if (xs > w / 3 && xs < w / 2 + 4 * n && ys < h / 2)
                v = (((xs + 2 * n) / 3 + ys / 3) & 1) ? 250 : 5;
            // Adds -4 to 4. Without noise, many inter blocks would quantise to nothing at low
            // scales.
            v += int(hash32(uint32_t(xs * 7919 + ys * 104729 + n * 13)) % 9) - 4;
            f.c[0].at(x, y) = uint8_t(std::clamp(int(v), 0, 255));
        }
    for (int k = 1; k < 3; k++)
        for (int y = 0; y < ch; y++)
            for (int x = 0; x < cw; x++) {
                // The clamp uses the visible chroma size, so the padding repeats the chroma edge
                // just as the luma padding repeats its own.
                const int xs = std::min(x, vis_cw - 1), ys = std::min(y, vis_ch - 1);
                const double v = 128 + 70 * std::sin((xs * k + 2 * ys + 3 * n) / 6.0) +
                                 (((xs / 2 + ys / 2) & 1) && xs < cw / 3 ? 50 : 0);
                f.c[k].at(x, y) = uint8_t(std::clamp(int(v), 0, 255));
            }
    return f;
}

// Prediction by the standard's half-sample rule (averages round up); hx, hy in half samples.
void predict(const Plane& ref, int hx, int hy, int bw, int bh, uint8_t* out) {
    // Splits a position into the whole sample and the half: 5 gives sample 2 and fraction 1. The
    // shift and the mask agree for negative values too, but those are refused by the next line.
    const int x0 = hx >> 1, y0 = hy >> 1, fx = hx & 1, fy = hy & 1;
    // An extra column or line is needed only where the position has a half, so a block may end
    // exactly at the edge when it has none. A failure here returns from this function alone;
    // encode_stream goes on with its macroblock.
    ASSERT_TRUE(x0 >= 0 && y0 >= 0 && x0 + bw + fx <= ref.w && y0 + bh + fy <= ref.h);
    for (int j = 0; j < bh; j++)
        for (int i = 0; i < bw; i++) {
            // With a fraction of 0 the neighbour is the sample itself, so nothing outside the
            // block is read at the edge.
            const int a = ref.at(x0 + i, y0 + j), b = ref.at(x0 + i + fx, y0 + j);
            const int c = ref.at(x0 + i, y0 + j + fy), d = ref.at(x0 + i + fx, y0 + j + fy);
            // Averages round up: 10 and 11 give 11. The two-way and four-way cases are rounded
            // once, not in stages.
            out[j * bw + i] = uint8_t(fx && fy ? (a + b + c + d + 2) >> 2
                                      : fx     ? (a + b + 1) >> 1
                                      : fy     ? (a + c + 1) >> 1
                                               : a);
        }
}

// Inverse quantisation of ISO/IEC 11172-2 2.4.4 and 13818-2 7.4, levels in natural order.
void dequantise(const int16_t* level, int16_t* out, bool intra, bool mpeg2, int qscale,
                int dc_precision, const uint16_t* matrix) {
    // The encoder's qscale is half of the standard's quantiser_scale. Working from qscale makes
    // this function independent of how the linear or non-linear table codes it.
    const int quantiser_scale = 2 * qscale;
    int sum = 0;
    for (int k = 0; k < 64; k++) {
        const int l = level[k];
        int v;
        if (intra && k == 0) {
            // The intra DC has its own step and uses neither the matrix nor the quantiser: 8 at
            // precision 0, then 4 and 2, down to 1 at precision 3.
            v = l * (8 >> dc_precision);
        } else if (l == 0) {
            v = 0;
        } else {
            const int a = std::abs(l);
            // For level 3, scale 8 and matrix value 16, intra gives 3 * 8 * 16 / 16 = 24 and inter
            // gives 7 * 8 * 16 / 32 = 28. In MPEG-1 the 28 is even and becomes 27. Working on the
            // magnitude and putting the sign on last makes -3 give exactly -27.
            v = intra ? a * quantiser_scale * matrix[k] / 16
                      : (2 * a + 1) * quantiser_scale * matrix[k] / 32;
            if (!mpeg2 && !(v & 1))
                v -= 1;  // MPEG-1 makes every reconstruction odd
            v = l < 0 ? -v : v;
        }
        // Saturation comes before the sum, because the mismatch rule below counts the saturated
        // values.
        v = std::clamp(v, -2048, 2047);
        out[k] = int16_t(v);
        sum += v;
    }
    // MPEG-2 makes the sum of the coefficients odd by flipping the lowest bit of the last one.
    // This happens even where that coefficient was 0, so it is part of the exact match with a
    // decoder.
    if (mpeg2 && !(sum & 1))
        out[63] ^= 1;  // mismatch control
}

struct PictureShape {
    int type;
    int qscale;
    // For the forward vectors. encode_stream gives the backward ones a code one lower, but at
    // least 1, so that B-pictures mix two ranges.
    int f_code;
    int dc_precision;
    // Intra VLC table, alternate scan and non-linear quantiser scale. MPEG-1 has none of them, and
    // its rows keep 0 here.
    bool ivlc, alt, non_linear;
};

struct StreamShape {
    const char* name;
    int mpeg2, chroma_format, w, h;
    std::vector<PictureShape> pictures;  // in coded order
    int mbs_per_slice;  // MPEG-1: a slice every so many macroblocks, 0: one per picture
    bool custom_matrices;
    bool expect_escapes;      // some levels beyond every table code
    bool interlaced = false;  // MPEG-2 interlaced sequence: field vectors and field DCT
};

// Counts what the drawn decisions really produced. The test demands non-zero counts, so a change
// to the sequence of decisions that loses a macroblock type fails instead of quietly testing less.
struct StreamStats {
    int skipped = 0, intra_in_p = 0, no_mc = 0, mc_coded = 0, mc_not_coded = 0, quant_changes = 0;
    int b_forward = 0, b_backward = 0, b_both = 0, b_skipped = 0, field_mbs = 0, field_dct = 0;
    int big_levels = 0;  // |level| > 40: always escaped
    int mpeg1_long = 0;  // |level| > 127: the 16-bit MPEG-1 form
};

struct EncodedStream {
    std::vector<uint8_t> es;
    // Moved here from coded order at the end of encode_stream, so the index agrees with the order
    // in which a decoder puts pictures out.
    std::vector<Frame> recon;  // coded size, display order
    StreamStats stats;
};

// One field of a plane: every second line from parity.
Plane field_of(const Plane& p, int parity) {
    Plane f;
    f.alloc(p.w, p.h / 2);
    for (int y = 0; y < f.h; y++)
        std::copy_n(p.p.begin() + ptrdiff_t(2 * y + parity) * p.w, p.w,
                    f.p.begin() + ptrdiff_t(y) * f.w);
    return f;
}

// The decisions of one macroblock, as the test's model of an encoder takes them.
struct TestMb {
    bool intra = false;
    // A bit mask: bit 0 is forward, bit 1 is backward, and 3 is both. It stays 0 in an I-picture.
    int dirs = 0;
    bool field = false;
    // In half samples; vertical values of field vectors count half lines of a field. The second
    // vector is used with field prediction only.
    int mv[2][2][2] = {};  // [dir][vector][x, y]
    // Which field the vector refers to, 0 for the top and 1 for the bottom.
    int fsel[2][2] = {};
    int dct_type = 0;
    bool drop = false;  // code no coefficients
    // First a flag asking for a new quantiser, then replaced by the real difference, which may
    // turn out to be 0.
    int dquant = 0;
};

// Takes the decisions a simple encoder would (modes drawn from a fixed sequence, vectors
// random within the f_code's range and the picture), quantises with the encoder's
// quantiser, writes with the writer and reconstructs by the standard.
void encode_stream(const StreamShape& shape, int permutation, EncodedStream* out) {
    const int mb_cols = (shape.w + 15) / 16, mb_rows = (shape.h + 15) / 16;
    // The coded size in whole macroblocks: 200 x 120 becomes 208 x 128.
    const int W = 16 * mb_cols, H = 16 * mb_rows;
    const int nblocks = shape.chroma_format == 2 ? 8 : 6;
    const int cmh = shape.chroma_format == 2 ? 16 : 8;  // chroma lines of a macroblock
    CtxPtr ctx = video_context(shape.w, shape.h, shape.chroma_format == 2 ? YUV422 : YUV420, {1, 25});
    if (shape.interlaced)
        ctx->flags |= CODEC_FLAG_ILDCT | CODEC_FLAG_ILME;
    uint16_t intra_m[64], inter_m[64];
    // The local copies are always filled, because dequantise needs the matrices even when the
    // encoder is left to use its defaults. The custom ones start at 8 and 12 and grow with the
    // position, so no entry is 0.
    for (int i = 0; i < 64; i++) {
        intra_m[i] = shape.custom_matrices ? uint16_t(8 + (i % 8) * 3 + (i / 8) * 2)
                                          : tq_mpeg1_default_intra_matrix[i];
        inter_m[i] = shape.custom_matrices ? uint16_t(12 + (i % 8) + (i / 8) * 3) : 16;
    }
    if (shape.custom_matrices) {
        ctx->intra_matrix = intra_m;
        ctx->inter_matrix = inter_m;
    }
    DspTable dsp;
    dsputil_init(&dsp, nullptr);
    // The type and the table must be changed together. The quantiser takes its order of levels
    // from dsp, and the writer below gets the same table; if the two differed, levels would be
    // read from the wrong positions.
    dsp.idct_permutation_type = permutation;
    tq_idct_permutation(dsp.idct_permutation, permutation);
    Mpeg12EncContext enc;
    ASSERT_EQ(tq_mpeg1_encode_init(&enc, ctx.get(), shape.mpeg2, dsp.idct_permutation), 0);
    ASSERT_EQ(tq_mpeg12_encode_check(&enc, ctx.get()), 0);

    // Display numbers: a reference picture is shown after the B-pictures coded after it.
    const int count = int(shape.pictures.size());
    std::vector<int> display(static_cast<size_t>(count));
    {
        int shown = 0, held = -1;
        for (int k = 0; k < count; k++) {
            if (shape.pictures[size_t(k)].type == MPEG12_PICT_B) {
                display[size_t(k)] = shown++;
            } else {
                if (held >= 0)
                    display[size_t(held)] = shown++;
                held = k;
            }
        }
        if (held >= 0)
            display[size_t(held)] = shown++;
    }
    // Indexed in coded order here, because references are looked up by coded index.
    std::vector<Frame> recon(static_cast<size_t>(count));

    std::vector<uint8_t>& es = out->es;
    // Four bytes for each luma sample and some room for headers. The pictures are written one
    // after another into this buffer, which must not be resized while a writer points into it.
    es.assign(size_t(W) * H * 4 * shape.pictures.size() + 4096, 0);
    int64_t offset = 0;
    // The fixed seed makes two runs over the same shape take the same decisions, on which the
    // permutation test at the end relies.
    uint32_t lcg = 12345;
    auto rnd = [&lcg](int n) {
        lcg = lcg * 1664525u + 1013904223u;
        // The lowest 8 bits are dropped, because the low bits of a generator modulo a power of two
        // repeat after short periods. n must not be 0.
        return int((lcg >> 8) % uint32_t(n));
    };
    int older_ref = -1, newer_ref = -1;  // coded indices of the two latest references
    for (int pn = 0; pn < count; pn++) {
        const PictureShape& ps = shape.pictures[size_t(pn)];
        SCOPED_TRACE(pn);
        // The source is drawn for the time of display, not of coding, so a B-picture really lies
        // between its two references.
        const Frame src =
            source_picture(display[size_t(pn)], shape.w, shape.h, W, H, shape.chroma_format);
        Frame& rec = recon[size_t(pn)];
        rec.c[0].alloc(W, H);
        rec.c[1].alloc(W / 2, cmh * mb_rows);
        rec.c[2].alloc(W / 2, cmh * mb_rows);
        // Forward and backward references, whole and by field.
        const Frame* refs[2] = {nullptr, nullptr};
        if (ps.type == MPEG12_PICT_P) {
            ASSERT_GE(newer_ref, 0);
            // A P-picture predicts from the latest reference. A B-picture takes the older one as
            // forward and the newer as backward, since the newer one was coded first but is shown
            // after it.
            refs[0] = &recon[size_t(newer_ref)];
        } else if (ps.type == MPEG12_PICT_B) {
            ASSERT_GE(older_ref, 0);
            refs[0] = &recon[size_t(older_ref)];
            refs[1] = &recon[size_t(newer_ref)];
        }
        Plane ref_fields[2][3][2];
        // Field planes are split off once per picture and only for interlaced shapes, as field
        // prediction is drawn nowhere else.
        for (int dir = 0; dir < 2; dir++)
            if (refs[dir] && shape.interlaced)
                for (int k = 0; k < 3; k++)
                    for (int parity = 0; parity < 2; parity++)
                        ref_fields[dir][k][parity] = field_of(refs[dir]->c[k], parity);

        MpegQuantSettings set{};
        set.mpeg2 = shape.mpeg2;
        set.qmin = 1;
        // These options must agree with those given to the writer in pic below. The quantiser
        // picks its scan and DC step from them, and the writer codes the levels on the same
        // assumption.
        set.intra_dc_precision = ps.dc_precision;
        set.intra_vlc_format = ps.ivlc;
        set.alternate_scan = ps.alt;
        set.ibias = set.pbias = QUANT_BIAS_DEFAULT;
        set.intra_matrix = shape.custom_matrices ? intra_m : nullptr;
        set.inter_matrix = shape.custom_matrices ? inter_m : nullptr;
        auto quant = std::make_unique<MpegQuantiser>();
        ASSERT_EQ(tq_quant_init(quant.get(), &set, &dsp), 0);
        MpegQuantThread qt;
        tq_quant_thread_init(&qt, quant.get());

        Mpeg12PictureSettings pic;
        tq_mpeg12_picture_defaults(&pic, &enc, ps.type, display[size_t(pn)], pn);
        pic.f_code = ps.f_code;
        // Also serves P-pictures, where it has no effect.
        pic.b_code = std::max(1, ps.f_code - 1);
        pic.intra_dc_precision = ps.dc_precision;
        pic.intra_vlc_format = ps.ivlc;
        pic.alternate_scan = ps.alt;
        pic.q_scale_type = ps.non_linear;
        pic.top_field_first = shape.interlaced;
        Mpeg12SliceWriter w;
        // A new writer for each picture, starting at a byte boundary behind the one before and
        // limited to what is left of the buffer.
        tq_mpeg12_slice_writer_init(&w, &enc, &pic, es.data() + offset, int64_t(es.size()) - offset,
                                    0, ps.qscale);
        mpeg1_encode_picture_header(&enc, &w.pb, &pic, ps.qscale);
        int64_t header_bits = put_bits_count(&w.pb);
        // Sets the mark from which the writer counts bits. Without it the headers would be charged
        // to the first macroblock, and the sum of the counters at the end of the picture would not
        // agree with header_bits left out.
        w.last_bits = header_bits;
        int slice_x = 0, slice_y = 0, intra_count = 0, skip_count = 0;
        // The non-linear table has the scales 2 to 24 in steps of 2, that is qscale 1 to 12, but
        // not 26. Beyond 12 the reconstruction with 2 * qscale would no longer be what the stream
        // says.
        const int qmax = ps.non_linear ? 12 : 31;
        const bool field_ok = !pic.frame_pred_frame_dct;
        // The standard's vector predictors and the previous macroblock's directions, as
        // the test follows them (for its own skip expectations).
        int pmv[2][2][2] = {};
        // Is 0 at the start of a slice and after an intra macroblock, where a B macroblock may not
        // be skipped since there is nothing to repeat.
        int prev_dirs = 0;

        // Whether a vector keeps the prediction inside the reference picture.
        auto inside = [&](int mb_x, int mb_y, const int v[2], bool field) {
            // Half samples, so a macroblock is 32 units wide. A field has half the lines, so a
            // macroblock takes 16 units of height there and the picture has H instead of 2 * H.
            const int px = 32 * mb_x + v[0];
            const int py = (field ? 16 : 32) * mb_y + v[1];
            return px >= 0 && px <= 2 * W - 32 && py >= 0 &&
                   py <= (field ? H : 2 * H) - (field ? 16 : 32);
        };
        auto random_vector = [&](int mb_x, int mb_y, int f_code, bool field, int v[2]) {
            const int range = 16 << (f_code - 1);
            for (int k = 0; k < 2; k++) {
                const int pos = k ? (field ? 16 : 32) * mb_y : 32 * mb_x;
                const int limit = k ? (field ? H : 2 * H) - (field ? 16 : 32) : 2 * W - 32;
                // Both bounds are cut to the picture. Zero is always allowed, so the interval is
                // never empty and rnd gets at least 1. In the first column with f_code 1 and W =
                // 208 the vector lies between 0 and 15.
                const int lo = std::max(-range, -pos), hi = std::min(range - 1, limit - pos);
                v[k] = lo + rnd(hi - lo + 1);
            }
        };

        for (int mb_y = 0; mb_y < mb_rows; mb_y++) {
            for (int mb_x = 0; mb_x < mb_cols; mb_x++) {
                const int index = mb_y * mb_cols + mb_x;
                const bool row_slice = shape.mpeg2 && mb_x == 0 && mb_y > 0;
                // A slice can only begin where no skipped macroblocks are pending, since the last
                // macroblock of a slice must be coded. If one is pending at index 7, the next
                // chance is index 14, so slices may be longer than asked.
                const bool mid_slice = !shape.mpeg2 && shape.mbs_per_slice && index > 0 &&
                                       index % shape.mbs_per_slice == 0 && w.skip_run == 0;
                w.mb_x = mb_x;
                w.mb_y = mb_y;
                if (row_slice || mid_slice) {
                    // The slice header's bits go into header_bits and the writer's mark is moved
                    // behind them, for the same reason as with the picture header.
                    const int64_t before = put_bits_count(&w.pb);
                    tq_mpeg1_encode_slice_header(&w);
                    header_bits += put_bits_count(&w.pb) - before;
                    w.last_bits = put_bits_count(&w.pb);
                    slice_x = mb_x;
                    slice_y = mb_y;
                    // The writer starts a slice with zero predictors, and the test's copy has to
                    // follow before the next decision is drawn.
                    std::memset(pmv, 0, sizeof pmv);
                    prev_dirs = 0;
                }

                // The macroblock's decision.
                TestMb m;
                const int f_codes[2] = {pic.f_code, pic.b_code};
                if (ps.type == MPEG12_PICT_I) {
                    m.intra = true;
                    if (rnd(4) == 0)
                        m.dquant = 1;
                } else {
                    // The P range ends at mode 10 and the B range at 11, so the dropped variant of
                    // the last case occurs in B-pictures only.
                    const int mode = rnd(ps.type == MPEG12_PICT_P ? 11 : 12);
                    m.dirs = MPEG12_DIR_FORWARD;
                    if (ps.type == MPEG12_PICT_B)
                        m.dirs = 1 + rnd(3);
                    // Until the switch is left, m.mv[0][0][0] is not a vector but a note of its
                    // kind: 0 for zero, 1 for random, 2 for the predictors. It is moved to kind
                    // and cleared below.
                    switch (mode) {
                    case 0: m.intra = true; break;
                    case 1:
                        m.intra = true;
                        m.dquant = 1;
                        break;
                    // In a P-picture a zero vector without coefficients is what gives skipped
                    // macroblocks.
                    case 2: m.drop = true; [[fallthrough]];  // zero vector
                    case 3: break;
                    case 4: m.dquant = 1; break;  // zero vector, new quantiser
                    case 5: m.drop = true; [[fallthrough]];
                    case 6: m.mv[0][0][0] = 1; break;  // random vectors below
                    case 7:
                        m.mv[0][0][0] = 1;
                        m.dquant = 1;
                        break;
                    case 8: m.mv[0][0][0] = 2; break;  // the predictors (skip in B)
                    case 9:
                        m.mv[0][0][0] = 2;
                        m.drop = true;
                        break;
                    default:
                        // Field prediction is asked for only where the picture allows it;
                        // elsewhere the case is an ordinary random frame vector.
                        m.field = field_ok;
                        m.mv[0][0][0] = 1;
                        m.drop = mode == 11;
                        break;
                    }
                    // Repeating the directions together with the predicted vectors is what makes a
                    // B macroblock skippable. After a slice start or intra there is nothing to
                    // repeat, and the drawn directions stay.
                    if (m.mv[0][0][0] == 2 && ps.type == MPEG12_PICT_B && prev_dirs)
                        m.dirs = prev_dirs;
                    const int kind = m.mv[0][0][0];
                    // Must be cleared for intra and zero-vector macroblocks too, or the note would
                    // be coded as a vector of 1 or 2 half samples.
                    m.mv[0][0][0] = 0;
                    for (int dir = 0; dir < 2 && !m.intra; dir++) {
                        if (!(m.dirs & (1 << dir)))
                            continue;
                        for (int k = 0; k < (m.field ? 2 : 1); k++) {
                            int* v = m.mv[dir][k];
                            if (kind == 1) {
                                random_vector(mb_x, mb_y, f_codes[dir], m.field, v);
                                if (m.field) {
                                    // mpeg2dec does not wrap a field vector's vertical
                                    // difference at the f_code's range as the standard
                                    // does, so the test keeps that difference within it.
                                    const int p = pmv[dir][k][1] >> 1;
                                    const int range = 16 << (f_codes[dir] - 1);
                                    v[1] = std::clamp(v[1], p - range, p + range - 1);
                                }
                            } else if (kind == 2) {
                                // After field vectors the frame predictor may lie
                                // beyond the f_code's range, which no vector may.
                                v[0] = pmv[dir][0][0];
                                v[1] = pmv[dir][0][1];
                                // Only the vertical part is checked against the range: the
                                // horizontal one was itself a legal vector, while a field vector
                                // of 20 leaves a vertical predictor of 40, beyond the 31 allowed
                                // with f_code 2.
                                const int range = 16 << (f_codes[dir] - 1);
                                if (!inside(mb_x, mb_y, v, false) || v[1] < -range || v[1] >= range)
                                    v[0] = v[1] = 0;
                            }
                            m.fsel[dir][k] = m.field ? rnd(2) : 0;
                        }
                    }
                }
                if (m.dquant) {
                    // Moves the scale by up to 3 either way and stays within the valid range. The
                    // result can equal the old scale, and dquant is then 0.
                    const int q = std::clamp(w.qscale + rnd(7) - 3, 1, qmax);
                    m.dquant = q - w.qscale;
                }
                // dct_type is sent only with coefficients, so a macroblock that drops them keeps
                // 0.
                if (!pic.frame_pred_frame_dct && !m.drop)
                    m.dct_type = rnd(2);
                const int q_mb = w.qscale + m.dquant;

                // Prediction of the whole macroblock: luma 16x16, chroma 8 x cmh.
                uint8_t pred[3][256];
                if (!m.intra) {
                    uint8_t part[2][3][256];
                    // Counts the directions done. The first fills part[0] even when it is
                    // backward, so the single-direction case below can always take part[0].
                    int used = 0;
                    for (int dir = 0; dir < 2; dir++) {
                        if (!(m.dirs & (1 << dir)))
                            continue;
                        for (int k = 0; k < 3; k++) {
                            const int bw = k ? 8 : 16, bh = k ? cmh : 16;
                            const int x0 = k ? 8 * mb_x : 16 * mb_x,
                                      y0 = k ? cmh * mb_y : 16 * mb_y;
                            if (!m.field) {
                                const int* v = m.mv[dir][0];
                                // Chroma vectors are the luma ones divided by 2 towards zero, so
                                // -3 becomes -1; a shift would give -2. In 4:2:2 the chroma has
                                // full height, and the vertical part is left as it is.
                                const int vy = k && shape.chroma_format == 1 ? v[1] / 2 : v[1];
                                predict(refs[dir]->c[k], 2 * x0 + (k ? v[0] / 2 : v[0]),
                                        2 * y0 + vy, bw, bh, part[used][k]);
                                continue;
                            }
                            // Each field of the macroblock has its own vector and its own choice
                            // of reference field, and is predicted as a block of half the height.
                            for (int f = 0; f < 2; f++) {  // the macroblock's top and bottom lines
                                const int* v = m.mv[dir][f];
                                const int vy = k && shape.chroma_format == 1 ? v[1] / 2 : v[1];
                                uint8_t half[128];
                                // The start line within the field is y0 / 2, which in half samples
                                // is y0 itself.
                                predict(ref_fields[dir][k][m.fsel[dir][f]],
                                        2 * x0 + (k ? v[0] / 2 : v[0]), y0 + vy, bw, bh / 2, half);
                                for (int j = 0; j < bh / 2; j++)
                                    std::copy(half + j * bw, half + (j + 1) * bw,
                                              part[used][k] + (2 * j + f) * bw);
                            }
                        }
                        used++;
                    }
                    // With two directions the predictions are averaged, rounding up: 10 and 11
                    // give 11.
                    for (int k = 0; k < 3; k++)
                        for (int i = 0; i < 256; i++)
                            pred[k][i] = used == 2
                                             ? uint8_t((part[0][k][i] + part[1][k][i] + 1) >> 1)
                                             : part[0][k][i];
                }

                // Block n's sample (i, j): plane, and position within the macroblock.
                auto where = [&](int n, int i, int j, int* plane, int* x, int* y) {
                    // With field DCT, luma blocks 0 and 1 hold the even lines and 2 and 3 the odd
                    // ones. In 4:2:2 the chroma pairs 4, 5 and 6, 7 are split likewise, while
                    // 4:2:0 chroma ignores dct_type. The quantising loop and the reconstruction
                    // share this mapping, so they cannot disagree about a sample's place.
                    if (n < 4) {
                        *plane = 0;
                        *x = 8 * (n & 1) + i;
                        *y = m.dct_type ? (n >> 1) + 2 * j : 8 * (n >> 1) + j;
                    } else {
                        *plane = 1 + (n & 1);
                        *x = i;
                        const int half = (n - 4) >> 1;
                        *y = shape.chroma_format == 2 && m.dct_type ? half + 2 * j : 8 * half + j;
                    }
                };

                alignas(16) int16_t levels[8][64];
                Mpeg12MbDecision d{};
                d.intra = m.intra;
                d.pred_dirs = m.dirs;
                d.field = m.field;
                std::memcpy(d.mv, m.mv, sizeof d.mv);
                std::memcpy(d.field_select, m.fsel, sizeof d.field_select);
                d.dct_type = m.dct_type;
                d.dquant = m.dquant;
                d.blocks = levels;
                for (int n = 0; n < nblocks; n++) {
                    for (int j = 0; j < 8; j++)
                        for (int i = 0; i < 8; i++) {
                            int plane, x, y;
                            where(n, i, j, &plane, &x, &y);
                            const int bw = plane ? 8 : 16;
                            const int s = src.c[plane].at((plane ? 8 : 16) * mb_x + x,
                                                          (plane ? cmh : 16) * mb_y + y);
                            // Intra blocks hold the samples themselves, without an offset of 128;
                            // inter blocks hold the difference to the prediction.
                            levels[n][j * 8 + i] =
                                int16_t(m.intra ? s : s - pred[plane][y * bw + x]);
                        }
                    int overflow = 0;
                    // Transforms and quantises in place. The levels come back in the permuted
                    // order of dsp, and the result is the scan index of the last non-zero one.
                    int last = dct_quantize_c(&qt, levels[n], n, q_mb, m.intra, &overflow);
                    const uint8_t* scan =
                        (m.intra ? quant->intra_scan : quant->inter_scan).permutated;
                    // A level can exceed what the syntax carries at low scales. Levels are clamped
                    // as an encoder would do, and the last index is found again; for intra it
                    // starts at 0, because the DC is sent even when it is 0.
                    if (overflow) {
                        last = m.intra ? 0 : -1;
                        for (int i = 0; i < 64; i++) {
                            int16_t& l = levels[n][scan[i]];
                            l = int16_t(std::clamp(int(l), quant->min_level, quant->max_level));
                            if (l)
                                last = std::max(last, i);
                        }
                    }
                    // The levels must be cleared as well as marked empty, so that the counts below
                    // see nothing.
                    if (m.drop) {
                        std::fill(levels[n], levels[n] + 64, 0);
                        last = -1;
                    }
                    d.last_index[n] = last;
                    // The intra DC is left out, because it is coded by its own size codes and
                    // never as an escape.
                    for (int i = (m.intra ? 1 : 0); i < 64; i++) {
                        const int a = std::abs(levels[n][i]);
                        out->stats.big_levels += a > 40;
                        out->stats.mpeg1_long += !shape.mpeg2 && a > 127;
                    }
                    // Reconstruction.
                    alignas(16) int16_t natural[64], coef[64] = {};
                    // Undoes the permutation, since dequantise and tq_simple_idct are both used in
                    // natural order whatever order the writer is tested with.
                    for (int k = 0; k < 64; k++)
                        natural[k] = levels[n][dsp.idct_permutation[k]];
                    // An empty block leaves the residual at zero, and no mismatch control applies
                    // to it: the result is the plain prediction.
                    if (last >= 0) {
                        dequantise(natural, coef, m.intra, shape.mpeg2, q_mb, ps.dc_precision,
                                   m.intra ? intra_m : inter_m);
                        tq_simple_idct(coef);
                    }
                    for (int j = 0; j < 8; j++)
                        for (int i = 0; i < 8; i++) {
                            int plane, x, y;
                            where(n, i, j, &plane, &x, &y);
                            const int bw = plane ? 8 : 16;
                            const int base = m.intra ? 0 : pred[plane][y * bw + x];
                            rec.c[plane].at((plane ? 8 : 16) * mb_x + x,
                                            (plane ? cmh : 16) * mb_y + y) =
                                uint8_t(std::clamp(base + coef[j * 8 + i], 0, 255));
                        }
                }
                bool coded = m.intra;
                for (int n = 0; n < nblocks; n++)
                    coded = coded || d.last_index[n] >= 0;
                // The first and last macroblock of a slice must be coded. An MPEG-2 slice ends
                // with each row here, an MPEG-1 one at the end of the picture; slices that begin
                // mid-row need no rule of their own, as they start only when no skip is pending.
                const bool first = mb_x == slice_x && mb_y == slice_y;
                const bool must =
                    first || (shape.mpeg2 ? mb_x == mb_cols - 1 : index == mb_cols * mb_rows - 1);
                bool expect_skip = !m.intra && !coded && !m.field && !must;
                if (ps.type == MPEG12_PICT_P) {
                    // Only the zero vector can be skipped in a P-picture, whatever the predictors
                    // are. A B-picture instead compares with the predictors of the directions in
                    // use.
                    expect_skip = expect_skip && !m.mv[0][0][0] && !m.mv[0][0][1];
                } else if (ps.type == MPEG12_PICT_B) {
                    expect_skip = expect_skip && prev_dirs == m.dirs;
                    for (int dir = 0; dir < 2; dir++)
                        if (m.dirs & (1 << dir))
                            expect_skip = expect_skip && m.mv[dir][0][0] == pmv[dir][0][0] &&
                                          m.mv[dir][0][1] == pmv[dir][0][1];
                }

                // Must come before the macroblock is written, because the price depends on the
                // predictors, skip run and quantiser that writing changes. It has to equal the
                // bits really spent, or mode decisions based on it would be wrong.
                const int priced = tq_mpeg12_mb_bits(&w, &d);
                const int64_t before = put_bits_count(&w.pb);
                const int old_q = w.qscale;
                const int r = mpeg1_encode_mb(&w, &d);
                ASSERT_EQ(r, expect_skip ? 1 : 0) << "macroblock " << mb_x << "," << mb_y;
                EXPECT_EQ(put_bits_count(&w.pb) - before, priced);
                // A macroblock without coefficients cannot carry a new quantiser, so the change
                // asked for is lost and the old scale stays in force.
                EXPECT_EQ(w.qscale, coded ? q_mb : old_q);

                // The standard's predictor rules.
                if (m.intra) {
                    // Intra resets the predictors, and so does a skip in a P-picture. A skip in a
                    // B-picture reaches none of these branches: it repeats the last vectors, so
                    // the predictors stay.
                    std::memset(pmv, 0, sizeof pmv);
                    prev_dirs = 0;
                } else if (ps.type == MPEG12_PICT_P && r == 1) {
                    std::memset(pmv, 0, sizeof pmv);
                } else if (r == 0) {
                    for (int dir = 0; dir < 2; dir++) {
                        if (!(m.dirs & (1 << dir)))
                            continue;
                        for (int k = 0; k < 2; k++) {
                            // A frame vector sets both predictors. Field vectors set one each,
                            // with the vertical part doubled to frame units. The predictors of a
                            // direction not used keep their values.
                            const int* v = m.mv[dir][m.field ? k : 0];
                            pmv[dir][k][0] = v[0];
                            pmv[dir][k][1] = m.field ? 2 * v[1] : v[1];
                        }
                    }
                    prev_dirs = m.dirs;
                }

                intra_count += m.intra;
                skip_count += r == 1;
                StreamStats& st = out->stats;
                // Only the forward vector is looked at, since the flag is used for P-pictures
                // alone.
                const bool zero = !m.field && !m.mv[0][0][0] && !m.mv[0][0][1];
                if (ps.type == MPEG12_PICT_P) {
                    st.skipped += r == 1;
                    st.intra_in_p += m.intra;
                    st.no_mc += !m.intra && coded && zero;
                    st.mc_coded += !m.intra && coded && !zero;
                    st.mc_not_coded += !m.intra && !coded && r == 0;
                } else if (ps.type == MPEG12_PICT_B && !m.intra) {
                    st.b_skipped += r == 1;
                    st.b_forward += m.dirs == MPEG12_DIR_FORWARD;
                    st.b_backward += m.dirs == MPEG12_DIR_BACKWARD;
                    st.b_both += m.dirs == 3;
                }
                st.field_mbs += m.field;
                st.field_dct += coded && m.dct_type;
                st.quant_changes += coded && m.dquant != 0;
            }
        }
        // The counters rate control reads add up to the macroblocks' bits.
        EXPECT_EQ(w.misc_bits + w.mv_bits + w.i_tex_bits + w.p_tex_bits,
                  put_bits_count(&w.pb) - header_bits);
        EXPECT_EQ(w.i_count, intra_count);
        EXPECT_EQ(w.skip_count, skip_count);
        // Pads to a whole byte, so that the next picture's start code begins on a byte boundary.
        flush_put_bits(&w.pb);
        // Stops before offset is advanced by a writer that ran out of room.
        ASSERT_FALSE(put_bits_overflowed(&w.pb));
        offset += put_bits_ptr(&w.pb) - w.pb.buf;
        // B-pictures are never referred to, so they leave the two references as they are.
        if (ps.type != MPEG12_PICT_B) {
            older_ref = newer_ref;
            newer_ref = pn;
        }
    }
    // The sequence end code tells the decoder that no further picture follows. The buffer is then
    // cut to what was really written.
    const uint8_t end[4] = {0, 0, 1, 0xB7};
    std::copy(end, end + 4, es.begin() + offset);
    es.resize(size_t(offset) + 4);
    out->recon.resize(size_t(count));
    // From coded to display order. The pictures are moved, so recon must not be used after this.
    for (int k = 0; k < count; k++)
        out->recon[size_t(display[size_t(k)])] = std::move(recon[size_t(k)]);
}

// Closes the parser on each way out of sonvid_decode.
struct ParserCloser {
    void operator()(AVParserState* p) const { av_parser_close(p); }
};

// The program's decoder, fed through the MPEG video parser; pictures cropped to w x h.
std::vector<Frame> sonvid_decode(const std::vector<uint8_t>& data, int* errors) {
    sonvid_register_all();
    std::vector<Frame> pics;
    CtxPtr ctx(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    // On failure the caller gets an empty list and a raised error count, and both of its checks on
    // them fail.
    if (sonvid_open(ctx.get(), sonvid_find_decoder_by_name("mpegvideo")) < 0) {
        ++*errors;
        return pics;
    }
    std::unique_ptr<AVParserState, ParserCloser> parser(av_parser_init(CODEC_ID_MPEG2VIDEO));
    AVFrame frame;
    // Copies line by line, because the decoder's linesize may be larger than the picture is wide.
    // The chroma size is rounded up: a width of 201 would give 101 samples.
    auto grab = [&]() {
        Frame f;
        int sx = 0, sy = 0;
        sonvid_get_chroma_sub_sample(ctx->pix_fmt, &sx, &sy);
        const int dims[3][2] = {
            {ctx->width, ctx->height},
            {(ctx->width + (1 << sx) - 1) >> sx, (ctx->height + (1 << sy) - 1) >> sy},
            {(ctx->width + (1 << sx) - 1) >> sx, (ctx->height + (1 << sy) - 1) >> sy}};
        for (int k = 0; k < 3; k++) {
            f.c[k].alloc(dims[k][0], dims[k][1]);
            for (int y = 0; y < dims[k][1]; y++)
                std::memcpy(&f.c[k].at(0, y), frame.data[k] + y * frame.linesize[k],
                            size_t(dims[k][0]));
        }
        pics.push_back(std::move(f));
    };
    size_t pos = 0;
    for (;;) {
        // The input goes in pieces of at most 4096 bytes, so pictures are split at arbitrary
        // points and the parser has to join them. After the last byte there is one more call with
        // n = 0, which lets the parser hand out the picture it still holds.
        const int n = int(std::min<size_t>(4096, data.size() - pos));
        uint8_t* buf = nullptr;
        int size = 0;
        pos += size_t(av_parser_parse(parser.get(), ctx.get(), &buf, &size, data.data() + pos, n,
                                      NO_TIMESTAMP, NO_TIMESTAMP));
        // A packet is decoded until it is used up. A return of 0 ends the loop, which would
        // otherwise spin on the same bytes.
        while (size > 0) {
            int got = 0;
            sonvid_get_frame_defaults(&frame);
            const int r = sonvid_decode_video(ctx.get(), &frame, &got, buf, size);
            if (r < 0) {
                ++*errors;
                break;
            }
            if (got)
                grab();
            if (r == 0)
                break;
            buf += r;
            size -= r;
        }
        if (n == 0)
            break;
    }
    // Decoding an empty packet draws out the picture kept back for reordering: the last reference
    // is shown only when the next reference or the end arrives.
    int got = 0;
    sonvid_get_frame_defaults(&frame);
    if (sonvid_decode_video(ctx.get(), &frame, &got, nullptr, 0) >= 0 && got)
        grab();
    return pics;
}

// The reconstruction covers whole macroblocks, while the decoder's pictures have the visible size.
// Chroma is rounded up in the same way as in source_picture.
Frame crop(const Frame& f, int w, int h, int chroma_format) {
    Frame c;
    const int cw = (w + 1) / 2, ch = chroma_format == 1 ? (h + 1) / 2 : h;
    const int dims[3][2] = {{w, h}, {cw, ch}, {cw, ch}};
    for (int k = 0; k < 3; k++) {
        c.c[k].alloc(dims[k][0], dims[k][1]);
        for (int y = 0; y < dims[k][1]; y++)
            for (int x = 0; x < dims[k][0]; x++)
                c.c[k].at(x, y) = f.c[k].at(x, y);
    }
    return c;
}

// One figure over the samples of the three planes together. Planes of different size give 0, the
// worst result, and identical frames give 99, as the logarithm has no finite value there. The 50
// dB asked for below allows a mean squared error of 0.65.
double psnr(const Frame& a, const Frame& b) {
    double se = 0;
    size_t n = 0;
    for (int k = 0; k < 3; k++) {
        if (a.c[k].p.size() != b.c[k].p.size())
            return 0;
        for (size_t i = 0; i < a.c[k].p.size(); i++) {
            const double d = double(a.c[k].p[i]) - b.c[k].p[i];
            se += d * d;
        }
        n += a.c[k].p.size();
    }
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

struct TempDir {
    fs::path path;
    TempDir() {
        // A writable array and not a pointer to a literal, because mkdtemp replaces the X
        // characters in place.
        char tmpl[] = "/tmp/mpeg12enc_test_XXXXXX";
        path = mkdtemp(tmpl);
    }
    // Removes the directory with the pictures in it, also when a check has failed.
    ~TempDir() { fs::remove_all(path); }
};

std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    // A missing file gives an empty vector, which mpeg2dec_decode takes as the end of the numbered
    // pictures.
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// mpeg2dec -o pgm: one file per picture of the coded size, the chroma rows below the
// luma with Cb and Cr side by side. Its complaints go to *messages.
std::vector<Frame> mpeg2dec_decode(const std::vector<uint8_t>& es, int coded_h,
                                   std::string* messages) {
    TempDir dir;
    {
        // The inner scope closes the file, so its contents are on disk before mpeg2dec is started.
        std::ofstream f(dir.path / "in.m2v", std::ios::binary);
        f.write(reinterpret_cast<const char*>(es.data()), std::streamsize(es.size()));
    }
    const std::string cmd =
        "cd '" + dir.path.string() + "' && mpeg2dec -o pgm in.m2v >out.txt 2>err.txt";
    std::vector<Frame> pics;
    if (std::system(cmd.c_str()) != 0)
        *messages += "mpeg2dec failed\n";
    // Past its banner and closing count, every line is a complaint.
    const std::vector<uint8_t> err = read_file(dir.path / "err.txt");
    std::string line;
    // Runs one step past the end, so a last line without a newline is examined too.
    for (size_t i = 0; i <= err.size(); i++) {
        if (i < err.size() && err[i] != '\n') {
            line += char(err[i]);
            continue;
        }
        if (!line.empty() && line.rfind("libmpeg2-", 0) != 0 &&
            line.find(" frames decoded in ") == std::string::npos)
            *messages += line + "\n";
        line.clear();
    }
    for (int n = 0;; n++) {
        const std::vector<uint8_t> data = read_file(dir.path / (std::to_string(n) + ".pgm"));
        if (data.empty())
            break;
        int w = 0, th = 0, maxv = 0, off = 0;
        const std::string head(data.begin(), data.begin() + std::min<size_t>(data.size(), 64));
        // %n gives the position right after the maximum value, and it is not counted in sscanf's
        // result, hence 3.
        if (std::sscanf(head.c_str(), "P5 %d %d %d%n", &w, &th, &maxv, &off) != 3)
            break;
        // Exactly one whitespace byte separates the header from the samples. Skipping more would
        // lose samples whose value happens to look like a space.
        const uint8_t* base = data.data() + off + 1;
        Frame f;
        // The rows left below the luma are chroma: coded_h / 2 for 4:2:0 and coded_h for 4:2:2, so
        // the format need not be passed in.
        const int ch = th - coded_h;
        f.c[0].alloc(w, coded_h);
        f.c[1].alloc(w / 2, ch);
        f.c[2].alloc(w / 2, ch);
        std::copy(base, base + size_t(w) * coded_h, f.c[0].p.begin());
        for (int y = 0; y < ch; y++) {
            const uint8_t* row = base + size_t(w) * (coded_h + y);
            std::copy(row, row + w / 2, &f.c[1].at(0, y));
            std::copy(row + w / 2, row + w, &f.c[2].at(0, y));
        }
        pics.push_back(std::move(f));
    }
    return pics;
}

// clang-format off
const StreamShape kStreams[] = {
    {"mpeg1_intra_cif", 0, 1, 352, 288,
     {{I, 1, 1, 0, 0, 0, 0}, {I, 8, 1, 0, 0, 0, 0}, {I, 31, 1, 0, 0, 0, 0}}, 0, false, true},
    {"mpeg1_ip_odd_size", 0, 1, 200, 120,
     {{I, 2, 1, 0, 0, 0, 0}, {P, 2, 1, 0, 0, 0, 0}, {P, 5, 2, 0, 0, 0, 0}, {P, 9, 4, 0, 0, 0, 0}}, 0,
     false, true},
    {"mpeg1_large_vectors", 0, 1, 720, 576,
     {{I, 6, 1, 0, 0, 0, 0}, {P, 6, 5, 0, 0, 0, 0}, {P, 6, 7, 0, 0, 0, 0}}, 0, false, false},
    {"mpeg1_slices_mid_row", 0, 1, 352, 240,
     {{I, 4, 1, 0, 0, 0, 0}, {P, 4, 3, 0, 0, 0, 0}}, 7, true, false},
    {"mpeg2_intra_options", 1, 1, 352, 288,
     {{I, 1, 1, 0, 0, 0, 0}, {I, 3, 1, 1, 1, 0, 0}, {I, 5, 1, 2, 0, 1, 1}, {I, 2, 1, 3, 1, 1, 1}}, 0,
     false, true},
    {"mpeg2_intra_422", 1, 2, 176, 144,
     {{I, 2, 1, 0, 0, 0, 0}, {I, 6, 1, 2, 1, 1, 1}}, 0, false, true},
    {"mpeg2_p_fcodes", 1, 1, 720, 576,
     {{I, 4, 1, 1, 0, 0, 0}, {P, 4, 1, 1, 0, 0, 0}, {P, 6, 3, 1, 0, 1, 1}, {P, 5, 5, 1, 1, 0, 0},
      {P, 8, 7, 1, 0, 0, 1}, {P, 3, 2, 1, 0, 0, 0}},
     0, false, false},
    {"mpeg2_p_422", 1, 2, 176, 144,
     {{I, 3, 1, 0, 0, 0, 0}, {P, 3, 2, 0, 0, 0, 0}, {P, 7, 3, 3, 1, 1, 1}}, 0, false, false},
    {"mpeg2_odd_size_matrices", 1, 1, 200, 120,
     {{I, 2, 1, 2, 1, 0, 0}, {P, 3, 2, 2, 0, 1, 0}, {P, 4, 1, 0, 0, 0, 1}}, 0, true, true},
    {"mpeg1_ipbb", 0, 1, 352, 240,
     {{I, 4, 1, 0, 0, 0, 0}, {P, 4, 3, 0, 0, 0, 0}, {B, 5, 2, 0, 0, 0, 0}, {B, 3, 4, 0, 0, 0, 0},
      {P, 6, 2, 0, 0, 0, 0}, {B, 6, 3, 0, 0, 0, 0}},
     0, false, false},
    {"mpeg2_ipbb_progressive", 1, 1, 352, 288,
     {{I, 4, 1, 1, 0, 0, 0}, {P, 4, 3, 1, 0, 0, 0}, {B, 5, 2, 1, 1, 0, 1}, {B, 3, 4, 1, 0, 1, 0}},
     0, false, false},
    {"mpeg2_interlaced_fields", 1, 1, 352, 288,
     {{I, 3, 1, 2, 1, 1, 0}, {P, 4, 3, 2, 0, 1, 0}, {B, 5, 3, 2, 0, 1, 1}, {P, 6, 4, 2, 1, 0, 1},
      {B, 4, 2, 2, 0, 0, 0}},
     0, false, false, true},
    {"mpeg2_interlaced_422_odd", 1, 2, 200, 120,
     {{I, 3, 1, 0, 0, 0, 0}, {P, 4, 2, 0, 0, 1, 0}, {B, 5, 2, 0, 0, 0, 0}},
     0, false, false, true},
};
// clang-format on

void PrintTo(const StreamShape& s, std::ostream* os) { *os << s.name; }

// One test per row of kStreams.
class StreamFromDecisions : public ::testing::TestWithParam<StreamShape> {};

TEST_P(StreamFromDecisions, DecodersReproduceTheReconstruction) {
    const StreamShape& shape = GetParam();
    LogCapture log;  // the quantiser's note on its reciprocal range is expected
    EncodedStream s;
    encode_stream(shape, IDCT_PERM_NONE, &s);
    // A failed ASSERT inside encode_stream returns only from that function. Without this the test
    // would go on to decode a half-made stream.
    if (HasFatalFailure())
        return;
    const bool has_p = std::any_of(shape.pictures.begin(), shape.pictures.end(),
                                   [](const PictureShape& p) { return p.type == P; });
    if (has_p) {  // every P macroblock type occurs
        EXPECT_GT(s.stats.skipped, 0);
        EXPECT_GT(s.stats.intra_in_p, 0);
        EXPECT_GT(s.stats.no_mc, 0);
        EXPECT_GT(s.stats.mc_coded, 0);
        EXPECT_GT(s.stats.mc_not_coded, 0);
    }
    const bool has_b = std::any_of(shape.pictures.begin(), shape.pictures.end(),
                                   [](const PictureShape& p) { return p.type == B; });
    if (has_b) {  // every B direction set, and skips
        EXPECT_GT(s.stats.b_forward, 0);
        EXPECT_GT(s.stats.b_backward, 0);
        EXPECT_GT(s.stats.b_both, 0);
        EXPECT_GT(s.stats.b_skipped, 0);
    }
    if (shape.interlaced) {
        EXPECT_GT(s.stats.field_mbs, 0);
        EXPECT_GT(s.stats.field_dct, 0);
    }
    EXPECT_GT(s.stats.quant_changes, 0);
    if (shape.expect_escapes) {
        EXPECT_GT(s.stats.big_levels, 0);
        // The 16-bit escape exists in MPEG-1 only, so MPEG-2 shapes are not asked for it.
        if (!shape.mpeg2) {
            EXPECT_GT(s.stats.mpeg1_long, 0);
        }
    }

    int errors = 0;
    // Forgets what the quantiser logged while encoding, so that the search for errors below sees
    // the decoder's messages only.
    log.lines.clear();
    const std::vector<Frame> ours = sonvid_decode(s.es, &errors);
    EXPECT_EQ(errors, 0);
    // An ASSERT, because the loop uses the index of one list in the other.
    ASSERT_EQ(ours.size(), s.recon.size());
    for (size_t i = 0; i < ours.size(); i++)
        EXPECT_TRUE(ours[i] == crop(s.recon[i], shape.w, shape.h, shape.chroma_format))
            << "picture " << i << ": "
            << psnr(ours[i], crop(s.recon[i], shape.w, shape.h, shape.chroma_format)) << " dB";
    for (const LogLine& l : log.lines)
        if (l.level == AV_LOG_ERROR)
            ADD_FAILURE() << "decoder said: " << l.text;

    // Skips only now, after the program's own decoder has been checked, so that part runs on
    // machines without mpeg2dec as well.
    if (!have_tool("mpeg2dec"))
        GTEST_SKIP() << "mpeg2dec missing";
    std::string messages;
    // The picture height rounded up to whole macroblocks, which is the luma height in mpeg2dec's
    // files.
    const std::vector<Frame> theirs = mpeg2dec_decode(s.es, 16 * ((shape.h + 15) / 16), &messages);
    EXPECT_EQ(messages, "");
    ASSERT_EQ(theirs.size(), s.recon.size());
    // Compared uncropped, since both sides have the coded size. An exact match is not asked for,
    // because the standard leaves the IDCT's rounding to the decoder.
    for (size_t i = 0; i < theirs.size(); i++)
        EXPECT_GE(psnr(theirs[i], s.recon[i]), 50.0) << "picture " << i;
}

INSTANTIATE_TEST_SUITE_P(Mpeg12Enc, StreamFromDecisions, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

// The writer reads levels through the IDCT's permutation: another permutation gives the
// same stream.
TEST(Mpeg12EncStream, SameBitsUnderAnyCoefficientPermutation) {
    // Chosen by position: index 6 is mpeg2_p_fcodes, which mixes intra and inter blocks, both
    // scans and both intra tables. Inserting a row earlier in kStreams would silently pick another
    // shape.
    const StreamShape& shape = kStreams[6];
    LogCapture log;
    EncodedStream plain, permuted;
    encode_stream(shape, IDCT_PERM_NONE, &plain);
    encode_stream(shape, IDCT_PERM_LIBMPEG2, &permuted);
    // The drawn decisions are the same in both runs because of the fixed seed, so any difference
    // in the bytes comes from the order in which levels were stored or read.
    EXPECT_TRUE(plain.es == permuted.es);
}

}  // namespace
