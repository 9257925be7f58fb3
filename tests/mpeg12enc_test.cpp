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
    int level;
    std::string text;
};
std::vector<LogLine>* g_log = nullptr;

void capture_log(void*, int level, const char* fmt, va_list vl) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, vl);
    if (g_log)
        g_log->push_back({level, buf});
}

// Collects av_log lines while alive.
struct LogCapture {
    std::vector<LogLine> lines;
    LogCapture() {
        g_log = &lines;
        av_log_set_callback(capture_log);
    }
    ~LogCapture() {
        av_log_set_callback(av_log_default_callback);
        g_log = nullptr;
    }
};

struct CtxCloser {
    void operator()(SonvidContext* c) const { sonvid_free_context(c); }
};
using CtxPtr = std::unique_ptr<SonvidContext, CtxCloser>;

CtxPtr video_context(int w, int h, int pix_fmt, AVRatio time_base) {
    CtxPtr ctx(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = pix_fmt;
    ctx->time_base = time_base;
    return ctx;
}

uint8_t identity_permutation[64];
const uint8_t* identity() {
    tq_idct_permutation(identity_permutation, IDCT_PERM_NONE);
    return identity_permutation;
}

// A string of '0' and '1' for the first n bits of a buffer.
std::string bit_string(const uint8_t* p, int64_t n) {
    std::string s;
    for (int64_t i = 0; i < n; i++)
        s += char('0' + ((p[i >> 3] >> (7 - (i & 7))) & 1));
    return s;
}

// The bits of a code of len bits.
std::string code_bits(unsigned code, int len) {
    std::string s;
    for (int i = len - 1; i >= 0; i--)
        s += char('0' + ((code >> i) & 1));
    return s;
}

bool have_tool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// ---- checks at open ------------------------------------------------------------------------

struct OpenCase {
    const char* name;
    int mpeg2;
    int pix_fmt;
    int w, h;
    AVRatio time_base;
    int strict;
    int profile, level;
    bool drop_frame;
    int ret;              // of the whole open
    const char* message;  // the one line logged, or null
    int message_level;
    int frame_rate_index, profile_out, level_out;  // when it succeeds
};

constexpr int U = PROFILE_UNKNOWN;
constexpr int YUV420 = PIX_FMT_YUV420P;
constexpr int YUV422 = PIX_FMT_YUV422P;

const OpenCase kOpenCases[] = {
    {"fps_25", 1, YUV420, 720, 576, {1, 25}, 0, U, U, false, 0, nullptr, 0, 3, 4, 8},
    {"fps_23_976", 1, YUV420, 720, 480, {1001, 24000}, 0, U, U, false, 0, nullptr, 0, 1, 4, 8},
    {"fps_29_97_drop_frame", 1, YUV420, 720, 480, {1001, 30000}, 0, U, U, true, 0, nullptr, 0, 4, 4, 8},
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
    {"profile_and_level_kept", 1, YUV420, 720, 576, {1, 25}, 0, 5, 10, false, 0, nullptr, 0, 3, 5, 10},
};

class OpenChecks : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenChecks, ResultAndMessage) {
    const OpenCase& c = GetParam();
    CtxPtr ctx = video_context(c.w, c.h, c.pix_fmt, c.time_base);
    ctx->strict_std_compliance = c.strict;
    ctx->profile = c.profile;
    ctx->level = c.level;
    if (c.drop_frame)
        ctx->flags2 |= CODEC_FLAG2_DROP_FRAME_TIMECODE;
    Mpeg12EncContext enc;
    LogCapture log;
    ASSERT_EQ(tq_mpeg1_encode_init(&enc, ctx.get(), c.mpeg2, identity()), 0);
    const int ret = tq_mpeg12_encode_check(&enc, ctx.get());
    EXPECT_EQ(ret, c.ret);
    if (c.message) {
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].text, c.message);
        EXPECT_EQ(log.lines[0].level, c.message_level);
    } else {
        EXPECT_TRUE(log.lines.empty()) << log.lines[0].text;
    }
    if (ret == 0) {
        EXPECT_EQ(enc.seq.frame_rate_index, c.frame_rate_index);
        EXPECT_EQ(enc.seq.profile, c.profile_out);
        EXPECT_EQ(enc.seq.level, c.level_out);
    }
}

INSTANTIATE_TEST_SUITE_P(Mpeg12Enc, OpenChecks, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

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
    matrix[10] = 0;
    ctx->intra_matrix = matrix;
    EXPECT_EQ(tq_mpeg1_encode_init(&enc, ctx.get(), 1, identity()), ERR_INVALID_DATA);
    ctx->intra_matrix = nullptr;
}

struct AspectCase {
    int mpeg2, w, h;
    AVRatio sar;
    int index;
};

TEST(Mpeg12EncOpen, AspectIndex) {
    const AspectCase cases[] = {
        {1, 720, 576, {16, 15}, 2},   // 4/3 * 576 / 720 = 16/15
        {1, 720, 576, {64, 45}, 3},   // 16/9 * 576 / 720
        {1, 720, 480, {0, 1}, 1},     // unknown counts as square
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

TEST(Mpeg12EncOpen, RateAndBufferFields) {
    EXPECT_EQ(tq_mpeg12_bit_rate_value(1, 0), 0x3FFFF);
    EXPECT_EQ(tq_mpeg12_bit_rate_value(0, 0), 0x3FFFF);
    EXPECT_EQ(tq_mpeg12_bit_rate_value(1, 9800000), 24500);
    EXPECT_EQ(tq_mpeg12_bit_rate_value(1, 9800001), 24501);  // rounded up
    EXPECT_EQ(tq_mpeg12_bit_rate_value(1, 200000000), 500000);  // the extension holds the rest
    EXPECT_EQ(tq_mpeg12_bit_rate_value(0, 200000000), 0x3FFFF);
    EXPECT_EQ(tq_mpeg12_bit_rate_value(1, 2147483647), 5368710);  // no overflow
    EXPECT_EQ(tq_mpeg12_vbv_size_units(1835008, 0), 112);        // DVD: 224 KiB
    EXPECT_EQ(tq_mpeg12_vbv_size_units(1835009, 0), 113);
    EXPECT_EQ(tq_mpeg12_vbv_size_units(0, 1150000), 20);          // VCD's 40 KiB by default
    EXPECT_GT(tq_mpeg12_vbv_size_units(0, 2147483647), 0);
}

// ---- headers read back ---------------------------------------------------------------------

struct HeaderCase {
    const char* name;
    int mpeg2, pix_fmt, w, h;
    AVRatio time_base;
    int maxrate, bufsize, bit_rate, me_range;
    int flags, flags2;
    int64_t timecode_start;
    int coded_number;  // of the key picture
    bool matrices;
    // expected
    int frame_rate_code, bit_rate_field, vbv_field, constrained, hours, minutes, seconds,
        frames;
};

constexpr int CGOP = CODEC_FLAG_CGOP;
constexpr int DROP = CODEC_FLAG2_DROP_FRAME_TIMECODE;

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

class HeaderRoundTrip : public ::testing::TestWithParam<HeaderCase> {};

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
    ctx->intra_matrix = ctx->inter_matrix = nullptr;

    std::vector<uint8_t> buf(1 << 16);
    BitWriter pb;
    init_put_bits(&pb, buf.data(), int64_t(buf.size()));
    // I (key), then P and B with their f_codes, then a second GOP.
    const int n0 = c.coded_number;
    Mpeg12PictureSettings pics[4];
    tq_mpeg12_picture_defaults(&pics[0], &enc, MPEG12_PICT_I, n0 + 2, n0);
    pics[0].intra_dc_precision = c.mpeg2 ? 2 : 0;
    pics[0].q_scale_type = c.mpeg2;
    pics[0].top_field_first = 1;
    tq_mpeg12_picture_defaults(&pics[1], &enc, MPEG12_PICT_P, n0 + 5, n0 + 1);
    pics[1].f_code = 3;
    pics[1].alternate_scan = c.mpeg2;
    pics[1].repeat_first_field = c.mpeg2;
    tq_mpeg12_picture_defaults(&pics[2], &enc, MPEG12_PICT_B, n0 + 3, n0 + 2);
    pics[2].f_code = 2;
    pics[2].b_code = 4;
    pics[2].intra_vlc_format = c.mpeg2;
    tq_mpeg12_picture_defaults(&pics[3], &enc, MPEG12_PICT_I, n0 + 14, n0 + 12);
    std::vector<int64_t> vbv_offsets;
    for (const Mpeg12PictureSettings& p : pics) {
        mpeg1_encode_picture_header(&enc, &pb, &p, 7);
        vbv_offsets.push_back(enc.vbv_delay_offset);
        EXPECT_EQ(enc.gop_picture_number, p.key_frame ? p.coded_number : n0);
    }
    flush_put_bits(&pb);
    const int64_t size = put_bits_ptr(&pb) - buf.data();
    // The VBV delay straddles three bytes; patch two pictures with values whose bits differ.
    ASSERT_EQ(tq_mpeg12_patch_vbv_delay(buf.data(), size, vbv_offsets[0], 0xA5C3), 0);
    ASSERT_EQ(tq_mpeg12_patch_vbv_delay(buf.data(), size, vbv_offsets[1], 0x1234), 0);
    EXPECT_EQ(tq_mpeg12_patch_vbv_delay(buf.data(), size, size - 2, 1), ERR_INVALID_DATA);
    const walker::Stream s = walker::walk(std::vector<uint8_t>(buf.begin(), buf.begin() + size));
    ASSERT_EQ(s.error, "");

    ASSERT_EQ(s.sequences.size(), 2u);
    const walker::SequenceHeader& sh = s.sequences[0];
    EXPECT_EQ(sh.width, c.w);
    EXPECT_EQ(sh.height, c.h);
    EXPECT_EQ(sh.aspect_code, tq_mpeg12_aspect_index(c.mpeg2, {16, 15}, c.w, c.h));
    EXPECT_EQ(sh.frame_rate_code, c.frame_rate_code);
    EXPECT_EQ(sh.bit_rate, c.bit_rate_field);
    EXPECT_EQ(sh.vbv_buffer_size, c.vbv_field);
    EXPECT_EQ(sh.constrained, c.constrained);
    EXPECT_EQ(sh.intra_matrix, c.matrices);
    EXPECT_EQ(sh.non_intra_matrix, c.matrices);
    if (c.matrices)
        for (int i = 0; i < 64; i++) {
            EXPECT_EQ(sh.intra_q[i], intra[walker::zigzag[i]]);
            EXPECT_EQ(sh.non_intra_q[i], inter[walker::zigzag[i]]);
        }
    EXPECT_EQ(sh.mpeg2, bool(c.mpeg2));
    if (c.mpeg2) {
        const int profile = enc.seq.profile, level = enc.seq.level;
        EXPECT_EQ(sh.profile_and_level, (profile == 0) << 7 | profile << 4 | level);
        EXPECT_EQ(sh.progressive_sequence, !(c.flags & CODEC_FLAG_ILDCT));
        EXPECT_EQ(sh.chroma_format, c.pix_fmt == YUV422 ? 2 : 1);
        EXPECT_EQ(sh.low_delay, 0);
        EXPECT_EQ(sh.frame_rate_ext_n, 0);
        EXPECT_EQ(sh.frame_rate_ext_d, 0);
    }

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
        EXPECT_EQ(p.vbv_delay, i == 0 ? 0xA5C3 : i == 1 ? 0x1234 : 0xFFFF);
        EXPECT_EQ(p.slices, 1);
        EXPECT_EQ(p.slice_rows, std::vector<int>{0});
        // qscale 7: code 7, or code 11 (quantiser 14) in the non-linear table.
        EXPECT_EQ(p.slice_quantiser_codes[0], pics[i].q_scale_type ? 11 : 7);
        EXPECT_EQ(p.full_pel_forward, 0);
        if (types[i] >= 2) {
            EXPECT_EQ(p.forward_f_code, c.mpeg2 ? 7 : pics[i].f_code);
        }
        if (types[i] == 3) {
            EXPECT_EQ(p.backward_f_code, c.mpeg2 ? 7 : pics[i].b_code);
        }
        EXPECT_EQ(p.has_coding_ext, bool(c.mpeg2));
        if (!c.mpeg2)
            continue;
        const int f = types[i] >= 2 ? pics[i].f_code : 15;
        const int b = types[i] == 3 ? pics[i].b_code : 15;
        EXPECT_EQ(p.f_code[0][0], f);
        EXPECT_EQ(p.f_code[0][1], f);
        EXPECT_EQ(p.f_code[1][0], b);
        EXPECT_EQ(p.f_code[1][1], b);
        EXPECT_EQ(p.intra_dc_precision, pics[i].intra_dc_precision);
        EXPECT_EQ(p.picture_structure, 3);
        EXPECT_EQ(p.top_field_first, enc.seq.progressive_sequence ? 0 : pics[i].top_field_first);
        EXPECT_EQ(p.frame_pred_frame_dct, enc.seq.progressive_sequence);
        EXPECT_EQ(p.concealment_motion_vectors, 0);
        EXPECT_EQ(p.q_scale_type, pics[i].q_scale_type);
        EXPECT_EQ(p.intra_vlc_format, pics[i].intra_vlc_format);
        EXPECT_EQ(p.alternate_scan, pics[i].alternate_scan);
        EXPECT_EQ(p.repeat_first_field, pics[i].repeat_first_field);
        EXPECT_EQ(p.progressive_frame, enc.seq.progressive_sequence);
        EXPECT_EQ(p.chroma_420_type, c.pix_fmt == YUV420 ? enc.seq.progressive_sequence : 0);
    }
    // The scan-offset user data sits between the picture coding extension and the slice.
    const uint8_t user[] = {0x00, 0x00, 0x01, 0xB2, 0x10, 0x0E, 0x00, 0x80, 0x81, 0x00,
                            0x80, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x01};
    const bool found = std::search(buf.begin(), buf.begin() + size, std::begin(user),
                                   std::end(user)) != buf.begin() + size;
    EXPECT_EQ(found, bool(c.flags & CODEC_FLAG_SCAN_OFFSET));
}

INSTANTIATE_TEST_SUITE_P(Mpeg12Enc, HeaderRoundTrip, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- exact bits of single macroblocks --------------------------------------------------------

struct MbFixture {
    CtxPtr ctx;
    Mpeg12EncContext enc{};
    Mpeg12PictureSettings pic{};
    Mpeg12SliceWriter w{};
    std::vector<uint8_t> buf = std::vector<uint8_t>(4096);
    int16_t blocks[8][64] = {};

    MbFixture(int mpeg2, int pict_type, int w_px = 64, int h_px = 32) {
        ctx = video_context(w_px, h_px, YUV420, {1, 25});
        EXPECT_EQ(tq_mpeg1_encode_init(&enc, ctx.get(), mpeg2, identity()), 0);
        EXPECT_EQ(tq_mpeg12_encode_check(&enc, ctx.get()), 0);
        tq_mpeg12_picture_defaults(&pic, &enc, pict_type, 0, 0);
        tq_mpeg12_slice_writer_init(&w, &enc, &pic, buf.data(), int64_t(buf.size()), 0, 4);
    }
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
        BitWriter copy = w.pb;
        flush_put_bits(&copy);
        return bit_string(buf.data(), put_bits_count(&w.pb));
    }
};

TEST(Mpeg12EncMb, EscapedLevels) {
    struct Case {
        int mpeg2, level;
        const char* level_bits;
    };
    const Case cases[] = {
        {0, 200, "0000000011001000"},   // MPEG-1 16-bit form: 0x00 then the level
        {0, -200, "1000000000111000"},  // 0x80 then level + 256
        {0, 127, "01111111"},
        {0, -127, "10000001"},
        {0, 41, "00101001"},            // beyond Table B.14's run-0 levels: 8 bits
        {1, 200, "000011001000"},       // MPEG-2: 12 bits two's complement
        {1, -2047, "100000000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        MbFixture f(c.mpeg2, MPEG12_PICT_P);
        Mpeg12MbDecision d = f.inter(0, 0);
        f.blocks[0][0] = int16_t(c.level);
        d.last_index[0] = 0;
        ASSERT_EQ(mpeg1_encode_mb(&f.w, &d), 0);
        // increment 1, No MC coded '01', pattern of block 0 only (32) '1010', escape,
        // run 0, the level, end of block.
        EXPECT_EQ(f.bits(), std::string("1") + "01" + "1010" + "000001" +
                                "000000" + c.level_bits + "10");
    }
}

TEST(Mpeg12EncMb, CoefficientCodes) {
    MbFixture f(1, MPEG12_PICT_P);
    Mpeg12MbDecision d = f.inter(0, 0);
    f.pic.frame_pred_frame_dct = 1;
    // A first coefficient of +-1 takes the short '1s'; later, run 0 level 1 is '11s'.
    f.blocks[0][tq_zigzag_direct[0]] = -1;
    f.blocks[0][tq_zigzag_direct[1]] = 1;
    f.blocks[0][tq_zigzag_direct[3]] = 1;   // run 1, level 1: '011s'
    f.blocks[0][tq_zigzag_direct[4]] = -2;  // run 0, level 2: '0100s'
    d.last_index[0] = 4;
    ASSERT_EQ(mpeg1_encode_mb(&f.w, &d), 0);
    EXPECT_EQ(f.bits(), std::string("1") + "01" + "1010" + "11" + "110" + "0110" + "01001" + "10");
}

TEST(Mpeg12EncMb, VectorDifferencesWrapAtTheFcodeRange) {
    // Decoded by the standard's rule, the sum of predictor and difference must come back
    // as the vector, over every f_code, predictors and vectors across the range.
    for (int f_code = 1; f_code <= 7; f_code++) {
        const int range = 16 << (f_code - 1);
        for (int pred = -range; pred < range; pred += range / 4 + 1) {
            for (int v = -range; v < range; v += range / 8 + 1) {
                MbFixture f(0, MPEG12_PICT_P);
                f.pic.f_code = f_code;
                f.w.mv_pred[0][0][0] = pred;
                f.w.mv_pred[0][1][0] = pred;
                Mpeg12MbDecision d = f.inter(v, 0);
                d.mv[0][0][0] = v;
                ASSERT_EQ(mpeg1_encode_mb(&f.w, &d), 0);
                // increment '1', '001', then motion_code of the x difference.
                const std::string b = f.bits();
                ASSERT_EQ(b.substr(0, 4), "1001");
                size_t i = 4;
                int diff = 0;
                if (b[i] == '1') {
                    i++;
                } else {
                    int code = -1;
                    for (int k = 1; k <= 16; k++) {
                        const int len = tq_mpeg12_mbMotionVectorTable[k][1];
                        if (b.compare(i, len, code_bits(tq_mpeg12_mbMotionVectorTable[k][0], len)) == 0) {
                            code = k;
                            i += len;
                            break;
                        }
                    }
                    ASSERT_GT(code, 0);
                    const int sign = b[i++] - '0';
                    int residual = 0;
                    for (int k = 0; k < f_code - 1; k++)
                        residual = residual * 2 + (b[i++] - '0');
                    const int magnitude = ((code - 1) << (f_code - 1)) + residual + 1;
                    diff = sign ? -magnitude : magnitude;
                }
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

}  // namespace
