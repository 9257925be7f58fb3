// B-pictures in the MPEG-1/2 video encoder: the coded order of GOPs with B-pictures
// (plain, strict and closed GOPs, a scene cut) read back from the stream by the tests'
// header walker; the count of B-pictures each b_strategy chooses on still and on
// changing content; and a table of search and decision settings whose streams the
// program's decoder reproduces exactly from the encoder's reconstruction, in display
// order, and libmpeg2's mpeg2dec decodes within 50 dB of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codec/mpegvideo_enc.h"
#include "codec/pixfmt.h"
#include "codec/sonvid.h"
#include "mpeg_video_support.h"
#include "mpeg_video_walker.h"
#include "util/mem.h"

namespace {
using namespace mpeg_video_test;

// A moving test picture: a drifting texture with a sliding bar; from picture `cut` on a
// different scene (another texture and brightness). kind 0 moves, 1 stands still, 2 is
// new noise every picture.
void make_picture(Picture& p, int n, int kind, int cut) {
    const bool second = cut >= 0 && n >= cut;
    const int t = kind == 1 ? 0 : n;
    uint32_t lcg = 777u + uint32_t(n) * 2654435761u;
    for (int j = 0; j < p.h; j++)
        for (int i = 0; i < p.w; i++) {
            // The second scene is a smooth ramp, which no vector into the first predicts.
            double v =
                second ? i * 255.0 / (p.w - 1)
                       : 128 + 50 * std::sin((i + 3 * t) / 9.0) + 40 * std::cos((j - 2 * t) / 7.0);
            if (!second && ((i - 4 * t) & 63) < 16)
                v = 220;
            if (kind == 2) {
                lcg = lcg * 1664525u + 1013904223u;
                v = double(lcg >> 24);
            }
            p.y[size_t(j) * p.w + i] = uint8_t(std::clamp(int(v), 0, 255));
        }
    for (int j = 0; j < p.ch; j++)
        for (int i = 0; i < p.cw; i++) {
            p.u[size_t(j) * p.cw + i] =
                uint8_t(second ? 90 : 128 + 30 * std::sin((i + j + 2 * t) / 6.0));
            p.v[size_t(j) * p.cw + i] = uint8_t(second ? 160 : 128 + 30 * std::cos((i - j) / 8.0));
        }
}

struct Settings {
    const char* codec = "mpeg2video";
    int w = 176, h = 144;
    int frames = 13;
    int kind = 0;
    int cut = -1;
    AVRatio time_base{1, 25};
    std::function<void(SonvidContext*)> setup;
};

struct Encoded {
    int open_ret = 0, encode_ret = 0;
    std::vector<uint8_t> stream;
    std::vector<int> types;        // coded order
    std::vector<int> display;      // display number of each coded picture
    std::map<int, Picture> recon;  // by display number
    std::vector<Picture> sources;  // display order
    uint64_t psnr_error[3] = {};
    std::string log;
};

Encoded encode(const Settings& st) {
    Encoded out;
    LogCapture log;
    sonvid_register_all();
    std::unique_ptr<SonvidContext, CtxCloser> ctx(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    ctx->width = st.w;
    ctx->height = st.h;
    ctx->pix_fmt = PIX_FMT_YUV420P;
    ctx->time_base = st.time_base;
    ctx->bit_rate = 800000;
    if (st.setup)
        st.setup(ctx.get());
    if (ctx->threads > 1)
        sonvid_thread_init(ctx.get(), ctx->threads);
    out.open_ret = sonvid_open(ctx.get(), sonvid_find_encoder_by_name(st.codec));
    if (out.open_ret < 0) {
        out.log = log.str();
        return out;
    }
    std::vector<uint8_t> buf(size_t(std::max(1 << 20, st.w * st.h * 4)));
    auto take = [&](int r) {
        if (r < 0 && out.encode_ret == 0)
            out.encode_ret = r;
        if (r <= 0)
            return;
        out.stream.insert(out.stream.end(), buf.begin(), buf.begin() + r);
        const AVFrame* rec = ctx->last_coded_picture;
        out.types.push_back(rec->pict_type);
        out.display.push_back(rec->display_index);
        out.recon[rec->display_index] = grab(*rec, ctx.get());
    };
    Picture src;
    src.w = st.w;
    src.h = st.h;
    src.cw = (st.w + 1) / 2;
    src.ch = (st.h + 1) / 2;
    src.pix_fmt = PIX_FMT_YUV420P;
    src.y.resize(size_t(src.w) * src.h);
    src.u.resize(size_t(src.cw) * src.ch);
    src.v.resize(size_t(src.cw) * src.ch);
    for (int n = 0; n < st.frames; n++) {
        make_picture(src, n, st.kind, st.cut);
        out.sources.push_back(src);
        AVFrame f;
        sonvid_get_frame_defaults(&f);
        f.data[0] = src.y.data();
        f.data[1] = src.u.data();
        f.data[2] = src.v.data();
        f.linesize[0] = src.w;
        f.linesize[1] = f.linesize[2] = src.cw;
        f.pts = n;
        if (ctx->flags & CODEC_FLAG_QSCALE)
            f.quality = ctx->global_quality;
        take(sonvid_encode_video(ctx.get(), buf.data(), int(buf.size()), &f));
    }
    for (int i = 0; i < 40; i++) {
        const int r = sonvid_encode_video(ctx.get(), buf.data(), int(buf.size()), nullptr);
        take(r);
        if (r <= 0)
            break;
    }
    for (int k = 0; k < 3; k++)
        out.psnr_error[k] = ctx->error[k];
    out.log = log.str();
    return out;
}

char type_letter(int t) { return t == 1 ? 'I' : t == 2 ? 'P' : t == 3 ? 'B' : '?'; }

// The coded order as the stream says it: each picture's type and display number,
// the GOP's pictures counted from where its header stands.
std::string stream_order(const std::vector<uint8_t>& es, std::string* closed = nullptr) {
    const walker::Stream s = walker::walk(es);
    std::string out;
    size_t gop = 0;
    int gop_start = 0;
    for (size_t i = 0; i < s.pictures.size(); i++) {
        const walker::PictureHeader& p = s.pictures[i];
        if (gop < s.gops.size() && s.gops[gop].offset < p.offset) {
            gop_start = int(i);
            if (closed)
                *closed += s.gops[gop].closed_gop ? 'c' : 'o';
            gop++;
        }
        if (!out.empty())
            out += ' ';
        out += type_letter(p.type) + std::to_string(gop_start + p.temporal_reference);
    }
    return out;
}

std::string encoder_order(const Encoded& e) {
    std::string out;
    for (size_t i = 0; i < e.types.size(); i++) {
        if (!out.empty())
            out += ' ';
        out += type_letter(e.types[i]) + std::to_string(e.display[i]);
    }
    return out;
}

// ---- coded order ---------------------------------------------------------------------------

struct OrderCase {
    const char* name;
    int frames;
    int cut;
    std::function<void(SonvidContext*)> setup;
    const char* order;
    const char* gops;  // c closed, o open, per GOP header
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

const auto bf2 = [](int flags, int flags2) {
    return [=](SonvidContext* c) {
        c->bf = 2;
        c->gop_length = 12;
        c->flags |= flags;
        c->flags2 |= flags2;
        if (flags & CODEC_FLAG_CGOP)
            c->sc_threshold = 1000000000;
    };
};

// clang-format off
const OrderCase kOrderCases[] = {
    {"plain", 17, -1, bf2(0, 0),
     "I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 I12 B10 B11 P15 B13 B14 P16", "oo"},
    {"strict_gop", 18, -1, bf2(0, CODEC_FLAG2_SGOP),
     "I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 P11 B10 I14 B12 B13 P17 B15 B16", "oo"},
    {"closed_gop", 14, -1, bf2(CODEC_FLAG_CGOP, 0),
     "I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 I10 P13 B11 B12", "cc"},
    // The reference at the cut becomes an I-picture; the B-pictures before it stay.
    {"scene_cut", 10, 6, bf2(0, 0), "I0 P3 B1 B2 I6 B4 B5 P9 B7 B8", "oo"},
    // The end of the input: the last run is shorter.
    {"flush", 5, -1, bf2(0, 0), "I0 P3 B1 B2 P4", "o"},
};
// clang-format on

class BPictureOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(BPictureOrder, StreamHoldsTheCodedOrder) {
    const OrderCase& c = GetParam();
    Settings st;
    st.frames = c.frames;
    st.cut = c.cut;
    st.setup = c.setup;
    const Encoded e = encode(st);
    ASSERT_EQ(e.open_ret, 0) << e.log;
    ASSERT_EQ(e.encode_ret, 0) << e.log;
    EXPECT_EQ(encoder_order(e), c.order);
    std::string gops;
    EXPECT_EQ(stream_order(e.stream, &gops), c.order);
    EXPECT_EQ(gops, c.gops);
}

INSTANTIATE_TEST_SUITE_P(Mpeg12, BPictureOrder, ::testing::ValuesIn(kOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first bf calls return nothing; the delay tells the caller so.
TEST(BPictureOrder, DelayIsTheQueue) {
    sonvid_register_all();
    std::unique_ptr<SonvidContext, CtxCloser> ctx(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    ctx->width = 64;
    ctx->height = 48;
    ctx->pix_fmt = PIX_FMT_YUV420P;
    ctx->time_base = AVRatio{1, 25};
    ctx->bf = 3;
    ASSERT_EQ(sonvid_open(ctx.get(), sonvid_find_encoder_by_name("mpeg2video")), 0);
    EXPECT_EQ(ctx->delay, 4);
    EXPECT_EQ(ctx->has_b_frames, 1);
}

// ---- how many B-pictures -------------------------------------------------------------------

int count_b(const Encoded& e) { return int(std::count(e.types.begin(), e.types.end(), 3)); }

Encoded with_strategy(int strategy, int kind) {
    Settings st;
    st.frames = 13;
    st.kind = kind;
    st.setup = [=](SonvidContext* c) {
        c->bf = 3;
        c->b_strategy = strategy;
        c->brd_scale = 1;
    };
    Encoded e = encode(st);
    EXPECT_EQ(e.encode_ret, 0) << e.log;
    EXPECT_EQ(stream_order(e.stream), encoder_order(e));
    return e;
}

// Strategy 1 counts the macroblocks that look new against the input before: none in
// a still scene (every run as long as allowed), nearly all in new noise (no B-pictures).
TEST(BPictureCount, ScoresFollowTheContent) {
    const Encoded still = with_strategy(1, 1);
    EXPECT_EQ(count_b(still), 9) << encoder_order(still);
    const Encoded noise = with_strategy(1, 2);
    EXPECT_EQ(count_b(noise), 0) << encoder_order(noise);
}

// The trial encode finds B-pictures cheaper in a moving scene, where they predict
// from both sides, than in noise, where nothing predicts.
TEST(BPictureCount, TrialEncodeFollowsTheContent) {
    const Encoded moving = with_strategy(2, 0);
    const Encoded noise = with_strategy(2, 2);
    EXPECT_GE(count_b(moving), 4) << encoder_order(moving);
    EXPECT_LT(count_b(noise), count_b(moving)) << encoder_order(noise);
}

TEST(BPictureCount, IllegalStrategyFailsThePicture) {
    Settings st;
    st.frames = 4;
    st.setup = [](SonvidContext* c) {
        c->bf = 2;
        c->b_strategy = 7;
    };
    const Encoded e = encode(st);
    EXPECT_LT(e.encode_ret, 0);
    EXPECT_NE(e.log.find("illegal b frame strategy\n"), std::string::npos);
}

// ---- streams: the program's decoder exactly, mpeg2dec within 50 dB -------------------------

struct StreamCase {
    const char* name;
    Settings st;
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

Settings with(std::function<void(SonvidContext*)> extra, const char* codec = "mpeg2video",
              int w = 176, int h = 144, int frames = 10) {
    Settings s;
    s.codec = codec;
    s.w = w;
    s.h = h;
    s.frames = frames;
    s.setup = [extra](SonvidContext* c) {
        c->bf = 2;
        c->flags |= CODEC_FLAG_PSNR;
        extra(c);
    };
    return s;
}

// clang-format off
const StreamCase kStreamCases[] = {
    {"dvd_720x480", with([](SonvidContext* c) { c->bit_rate = 4000000; c->gop_length = 12; },
                         "mpeg2video", 720, 480, 13)},
    {"mpeg1_odd_size", with([](SonvidContext* c) { c->bf = 3; }, "mpeg1video", 97, 61, 9)},
    {"b_strategy_1", with([](SonvidContext* c) { c->b_strategy = 1; c->b_sensitivity = 10; })},
    {"b_strategy_2", with([](SonvidContext* c) { c->b_strategy = 2; c->brd_scale = 1; })},
    {"b_strategy_2_full_size", with([](SonvidContext* c) { c->b_strategy = 2; c->mbd = 2; })},
    {"mbd_1", with([](SonvidContext* c) { c->mbd = 1; })},
    {"mbd_2_trellis_qprd", with([](SonvidContext* c) {
         c->mbd = 2; c->trellis = 1; c->flags |= CODEC_FLAG_QPRD; c->flags2 |= CODEC_FLAG2_SKIPRD; })},
    {"dia_small_and_funny", with([](SonvidContext* c) { c->dia_size = -1; c->pre_dia_size = 0; })},
    {"dia_sab", with([](SonvidContext* c) { c->dia_size = -4; })},
    {"dia_var", with([](SonvidContext* c) { c->dia_size = 4; })},
    {"dia_l2s", with([](SonvidContext* c) { c->dia_size = 258; })},
    {"dia_hex", with([](SonvidContext* c) { c->dia_size = 515; })},
    {"dia_umh", with([](SonvidContext* c) { c->dia_size = 784; })},
    {"bidir_refine_1", with([](SonvidContext* c) { c->bidir_refine = 1; })},
    {"bidir_refine_2_mbd_2", with([](SonvidContext* c) { c->bidir_refine = 2; c->mbd = 2; })},
    {"bidir_refine_3", with([](SonvidContext* c) { c->bidir_refine = 3; })},
    {"bidir_refine_4", with([](SonvidContext* c) { c->bidir_refine = 4; c->cmp = c->subcmp = 2; })},
    {"fixed_quantiser", with([](SonvidContext* c) {
         c->flags |= CODEC_FLAG_QSCALE; c->global_quality = 4 * 118; })},
    {"two_threads", with([](SonvidContext* c) { c->threads = 2; c->mbd = 2; }, "mpeg2video", 352, 288, 8)},
};
// clang-format on

class BPictureStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(BPictureStreams, DecodersAgreeWithTheReconstruction) {
    const StreamCase& c = GetParam();
    const Encoded e = encode(c.st);
    ASSERT_EQ(e.open_ret, 0) << e.log;
    ASSERT_EQ(e.encode_ret, 0) << e.log;
    ASSERT_EQ(e.recon.size(), size_t(c.st.frames));
    ASSERT_GT(count_b(e), 0) << encoder_order(e);
    EXPECT_EQ(stream_order(e.stream), encoder_order(e));

    // The program's decoder gives the reconstruction, in display order.
    const std::vector<Picture> ours = api_decode(e.stream, "mpeg2video");
    ASSERT_EQ(ours.size(), e.recon.size());
    for (size_t i = 0; i < ours.size(); i++)
        ASSERT_TRUE(ours[i] == e.recon.at(int(i)))
            << "picture " << i << ", " << psnr(ours[i], e.recon.at(int(i))) << " dB";

    // -psnr sums the squared errors of every picture, B-pictures included.
    uint64_t se = 0;
    for (size_t i = 0; i < e.sources.size(); i++) {
        const Picture& r = e.recon.at(int(i));
        for (size_t k = 0; k < r.y.size(); k++) {
            const int d = int(r.y[k]) - e.sources[i].y[k];
            se += uint64_t(d * d);
        }
        EXPECT_GT(psnr(r, e.sources[i]), 22.0) << "picture " << i;
    }
    EXPECT_EQ(e.psnr_error[0], se);

    if (!have_tool("mpeg2dec"))
        GTEST_SKIP() << "mpeg2dec missing";
    TempDir dir;
    std::vector<uint8_t> es = e.stream;
    for (uint8_t b : {0x00, 0x00, 0x01, 0xB7})
        es.push_back(b);
    const std::string file = dir / "es.m2v";
    write_file(file, es);
    const std::vector<Picture> ref = reference_decode(file, dir / "out");
    ASSERT_EQ(ref.size(), e.recon.size());
    for (size_t i = 0; i < ref.size(); i++)
        EXPECT_GE(psnr(crop420(ref[i], c.st.w, c.st.h), e.recon.at(int(i))), 50.0)
            << "picture " << i;
}

INSTANTIATE_TEST_SUITE_P(Mpeg12, BPictureStreams, ::testing::ValuesIn(kStreamCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every comparison function for all three uses gives a stream both decoders read.
TEST(BPictureStreams, EveryComparisonFunction) {
    std::string refused;
    for (int type = 0; type <= 14; type++) {
        SCOPED_TRACE("cmp " + std::to_string(type));
        Settings st = with(
            [type](SonvidContext* c) {
                c->cmp = c->subcmp = c->mbcmp = type | (type == 2 ? 256 : 0);
            },
            "mpeg2video", 64, 48, 7);
        const Encoded e = encode(st);
        if (e.open_ret < 0) {
            EXPECT_NE(e.log.find("internal error in cmp function selection\n"), std::string::npos);
            refused += std::to_string(type) + " ";
            continue;
        }
        ASSERT_EQ(e.encode_ret, 0) << e.log;
        ASSERT_GT(count_b(e), 0);
        const std::vector<Picture> ours = api_decode(e.stream, "mpeg2video");
        ASSERT_EQ(ours.size(), e.recon.size());
        for (size_t i = 0; i < ours.size(); i++)
            EXPECT_TRUE(ours[i] == e.recon.at(int(i))) << "picture " << i;
        if (!have_tool("mpeg2dec"))
            continue;
        TempDir dir;
        std::vector<uint8_t> es = e.stream;
        for (uint8_t b : {0x00, 0x00, 0x01, 0xB7})
            es.push_back(b);
        write_file(dir / "es.m2v", es);
        const std::vector<Picture> ref = reference_decode(dir / "es.m2v", dir / "out");
        ASSERT_EQ(ref.size(), e.recon.size());
        for (size_t i = 0; i < ref.size(); i++)
            EXPECT_GE(psnr(crop420(ref[i], 64, 48), e.recon.at(int(i))), 50.0) << "picture " << i;
    }
    // The encoder installs psnr, bit and rd itself: every type opens.
    EXPECT_EQ(refused, "");
}

// Slice threads with B-pictures: each thread count gives a stream both decoders read, as
// good as one thread's at the same rate (each thread's first row starts a slice, so the
// streams differ only there).
TEST(BPictureStreams, SliceThreadsMatchOneThread) {
    auto run = [](int threads) {
        Settings st = with(
            [threads](SonvidContext* c) {
                c->threads = threads;
                c->bit_rate = 4000000;
            },
            "mpeg2video", 720, 480, 13);
        return encode(st);
    };
    auto mean_psnr = [](const Encoded& e) {
        double sum = 0;
        for (size_t i = 0; i < e.sources.size(); i++)
            sum += psnr(e.recon.at(int(i)), e.sources[i]);
        return sum / double(e.sources.size());
    };
    const Encoded one = run(1);
    ASSERT_EQ(one.encode_ret, 0) << one.log;
    const double base = mean_psnr(one);
    for (int threads : {2, 4, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const Encoded e = run(threads);
        ASSERT_EQ(e.encode_ret, 0) << e.log;
        EXPECT_NEAR(mean_psnr(e), base, 0.1);
        EXPECT_NEAR(double(e.stream.size()), double(one.stream.size()),
                    0.05 * double(one.stream.size()));
        const walker::Stream ws = walker::walk(e.stream);
        ASSERT_FALSE(ws.pictures.empty());
        EXPECT_EQ(ws.pictures[0].slices, 30);
        const std::vector<Picture> ours = api_decode(e.stream, "mpeg2video");
        ASSERT_EQ(ours.size(), e.recon.size());
        for (size_t i = 0; i < ours.size(); i++)
            EXPECT_TRUE(ours[i] == e.recon.at(int(i))) << "picture " << i;
        if (!have_tool("mpeg2dec"))
            continue;
        TempDir dir;
        std::vector<uint8_t> es = e.stream;
        for (uint8_t b : {0x00, 0x00, 0x01, 0xB7})
            es.push_back(b);
        write_file(dir / "es.m2v", es);
        const std::vector<Picture> ref = reference_decode(dir / "es.m2v", dir / "out");
        ASSERT_EQ(ref.size(), e.recon.size());
        for (size_t i = 0; i < ref.size(); i++)
            EXPECT_GE(psnr(crop420(ref[i], 720, 480), e.recon.at(int(i))), 50.0) << "picture " << i;
    }
}

// A thread whose part of the output is too small fails the picture with a message; it
// writes nothing past its part (the sanitizer builds would see it).
TEST(BPictureStreams, ThreadOutputOverrunFailsThePicture) {
    for (int threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        LogCapture log;
        sonvid_register_all();
        std::unique_ptr<SonvidContext, CtxCloser> ctx(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
        ctx->width = 352;
        ctx->height = 288;
        ctx->pix_fmt = PIX_FMT_YUV420P;
        ctx->time_base = AVRatio{1, 25};
        ctx->threads = threads;
        ctx->flags |= CODEC_FLAG_QSCALE;
        if (threads > 1)
            sonvid_thread_init(ctx.get(), threads);
        ASSERT_EQ(sonvid_open(ctx.get(), sonvid_find_encoder_by_name("mpeg2video")), 0);
        Picture src;
        src.w = 352;
        src.h = 288;
        src.cw = 176;
        src.ch = 144;
        src.y.resize(352 * 288);
        src.u.resize(176 * 144);
        src.v.resize(176 * 144);
        make_picture(src, 0, 2, -1);
        AVFrame f;
        sonvid_get_frame_defaults(&f);
        f.data[0] = src.y.data();
        f.data[1] = src.u.data();
        f.data[2] = src.v.data();
        f.linesize[0] = 352;
        f.linesize[1] = f.linesize[2] = 176;
        f.pts = 0;
        f.quality = 118;  // noise at quantiser 1: far more than the buffer holds
        // The smallest buffer a caller may give: far less than a picture of noise.
        std::vector<uint8_t> buf(SONVID_MIN_BUFFER_SIZE);
        EXPECT_LT(sonvid_encode_video(ctx.get(), buf.data(), int(buf.size()), &f), 0);
        EXPECT_NE(log.str().find("encoded frame too large\n"), std::string::npos) << log.str();
    }
}

// A second pass takes the first pass's picture types, B-pictures included.
TEST(BPictureStreams, SecondPassKeepsTheTypes) {
    TempDir dir;
    std::vector<std::string> lines;
    std::string log_text;
    Encoded first;
    {
        Settings st = with([](SonvidContext* c) {
            c->flags |= CODEC_FLAG_PASS1;
            c->bf = 2;
        });
        st.frames = 12;
        // The statistics lines are read from the context after each picture.
        LogCapture log;
        sonvid_register_all();
        std::unique_ptr<SonvidContext, CtxCloser> ctx(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
        ctx->width = st.w;
        ctx->height = st.h;
        ctx->pix_fmt = PIX_FMT_YUV420P;
        ctx->time_base = st.time_base;
        ctx->bit_rate = 800000;
        st.setup(ctx.get());
        ASSERT_EQ(sonvid_open(ctx.get(), sonvid_find_encoder_by_name("mpeg2video")), 0);
        std::vector<uint8_t> buf(1 << 20);
        Picture src;
        src.w = st.w;
        src.h = st.h;
        src.cw = st.w / 2;
        src.ch = st.h / 2;
        src.y.resize(size_t(src.w) * src.h);
        src.u.resize(size_t(src.cw) * src.ch);
        src.v.resize(size_t(src.cw) * src.ch);
        for (int n = 0; n <= st.frames + 3; n++) {
            AVFrame f;
            AVFrame* fp = nullptr;
            if (n < st.frames) {
                make_picture(src, n, 0, -1);
                sonvid_get_frame_defaults(&f);
                f.data[0] = src.y.data();
                f.data[1] = src.u.data();
                f.data[2] = src.v.data();
                f.linesize[0] = src.w;
                f.linesize[1] = f.linesize[2] = src.cw;
                f.pts = n;
                fp = &f;
            }
            const int r = sonvid_encode_video(ctx.get(), buf.data(), int(buf.size()), fp);
            ASSERT_GE(r, 0) << log.str();
            if (r > 0) {
                first.types.push_back(ctx->last_coded_picture->pict_type);
                first.display.push_back(ctx->last_coded_picture->display_index);
                if (ctx->stats_out && ctx->stats_out[0])
                    lines.push_back(ctx->stats_out);
            }
        }
    }
    std::string stats;
    for (const std::string& l : lines)
        stats += l;
    Settings st = with([&stats](SonvidContext* c) {
        c->flags |= CODEC_FLAG_PASS2;
        c->stats_in = av_strdup(stats.c_str());
        c->b_strategy = 1;  // ignored in a second pass
    });
    st.frames = 12;
    const Encoded second = encode(st);
    ASSERT_EQ(second.encode_ret, 0) << second.log;
    EXPECT_NE(second.log.find("notice: b_frame_strategy only affects the first pass\n"),
              std::string::npos);
    EXPECT_EQ(encoder_order(second), encoder_order(first));
}

}  // namespace
