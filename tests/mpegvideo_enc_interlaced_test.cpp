// Interlaced coding in the MPEG-2 video encoder: on a 720x480 top-field-first source
// made here (fields half a picture apart, moving, with fine horizontal detail) field DCT
// and field prediction are chosen, and not on a progressive source; the interlaced
// stream is better than the progressive coding of the same source at the same rate; the
// stream's picture coding extensions say what was set (top field first, frame or field
// prediction, alternate scan, the intra VLC table, the non-linear quantiser); and the
// program's decoder reproduces the reconstruction exactly while libmpeg2's mpeg2dec
// decodes it within 50 dB.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/mpegvideo_enc.h"
#include "codec/pixfmt.h"
#include "codec/sonvid.h"
#include "mpeg_video_support.h"
#include "mpeg_video_walker.h"

namespace {
using namespace mpeg_video_test;

// Picture n of a scene sampled at field rate: the top field at time 2n, the bottom at
// 2n + 1 (interlaced), or both at 2n (progressive). Thin horizontal lines and a texture
// drift sideways, a bar crosses the picture.
void make_picture(Picture& p, int n, bool interlaced) {
    for (int j = 0; j < p.h; j++) {
        const double t = 2 * n + (interlaced && (j & 1) ? 1 : 0);
        // The motion is not uniform: a field is not halfway between its neighbours.
        const double shift = 3 * t + 5 * std::sin(t * 1.3);
        for (int i = 0; i < p.w; i++) {
            const double x = i - shift;
            double v = 120 + 45 * std::sin(x / 6.0) + 30 * std::cos(j / 3.0 + x / 17.0);
            if (((j >> 1) % 5) == 0)
                v += 40;  // fine horizontal lines, two lines thick
            if (std::fmod(x + 4000, 160) < 24)
                v = 225;
            p.y[size_t(j) * p.w + i] = uint8_t(std::clamp(int(v), 0, 255));
        }
    }
    for (int j = 0; j < p.ch; j++)
        for (int i = 0; i < p.cw; i++) {
            const double x = i - 1.5 * 2 * n;
            p.u[size_t(j) * p.cw + i] = uint8_t(128 + 30 * std::sin(x / 9.0));
            p.v[size_t(j) * p.cw + i] = uint8_t(128 + 25 * std::cos((x + j) / 11.0));
        }
}

struct Encoded {
    int open_ret = 0, encode_ret = 0;
    std::vector<uint8_t> stream;
    std::vector<Picture> sources;
    std::vector<Picture> recon;  // display order
    int field_dct = 0, field_pred = 0;
    std::string log;
};

Encoded encode(bool interlaced_source, int frames, const std::function<void(SonvidContext*)>& setup,
               int w = 720, int h = 480) {
    Encoded out;
    LogCapture log;
    sonvid_register_all();
    std::unique_ptr<SonvidContext, CtxCloser> ctx(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = PIX_FMT_YUV420P;
    ctx->time_base = AVRatio{1001, 30000};
    ctx->bit_rate = 4000000;
    ctx->bf = 2;
    setup(ctx.get());
    if (ctx->threads > 1)
        sonvid_thread_init(ctx.get(), ctx->threads);
    out.open_ret = sonvid_open(ctx.get(), sonvid_find_encoder_by_name("mpeg2video"));
    if (out.open_ret < 0) {
        out.log = log.str();
        return out;
    }
    MpegEncoderState* e = static_cast<MpegEncoderState*>(ctx->priv_state);
    std::vector<uint8_t> buf(1 << 21);
    std::vector<std::pair<int, Picture>> recon;
    auto take = [&](int r) {
        if (r < 0 && out.encode_ret == 0)
            out.encode_ret = r;
        if (r <= 0)
            return;
        out.stream.insert(out.stream.end(), buf.begin(), buf.begin() + r);
        recon.emplace_back(ctx->last_coded_picture->display_index,
                           grab(*ctx->last_coded_picture, ctx.get()));
        out.field_dct += e->field_dct_mbs;
        out.field_pred += e->field_pred_mbs;
    };
    Picture src;
    src.w = w;
    src.h = h;
    src.cw = w / 2;
    src.ch = h / 2;
    src.y.resize(size_t(w) * h);
    src.u.resize(size_t(src.cw) * src.ch);
    src.v.resize(size_t(src.cw) * src.ch);
    for (int n = 0; n < frames; n++) {
        make_picture(src, n, interlaced_source);
        out.sources.push_back(src);
        AVFrame f;
        sonvid_get_frame_defaults(&f);
        f.data[0] = src.y.data();
        f.data[1] = src.u.data();
        f.data[2] = src.v.data();
        f.linesize[0] = w;
        f.linesize[1] = f.linesize[2] = src.cw;
        f.pts = n;
        f.is_interlaced = interlaced_source;
        f.top_field_first = 1;
        take(sonvid_encode_video(ctx.get(), buf.data(), int(buf.size()), &f));
    }
    for (int i = 0; i < 8; i++) {
        const int r = sonvid_encode_video(ctx.get(), buf.data(), int(buf.size()), nullptr);
        take(r);
        if (r <= 0)
            break;
    }
    std::sort(recon.begin(), recon.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& r : recon)
        out.recon.push_back(std::move(r.second));
    out.log = log.str();
    return out;
}

double mean_luma_psnr(const Encoded& e) {
    double sum = 0;
    for (size_t i = 0; i < e.recon.size(); i++) {
        double se = 0;
        for (size_t k = 0; k < e.recon[i].y.size(); k++) {
            const double d = double(e.recon[i].y[k]) - e.sources[i].y[k];
            se += d * d;
        }
        sum += 10 * std::log10(255.0 * 255.0 * double(e.recon[i].y.size()) / std::max(se, 1.0));
    }
    return sum / double(e.recon.size());
}

// Both decoders: ours exactly, mpeg2dec within 50 dB and without complaint.
void expect_decoders_agree(const Encoded& e, int w, int h) {
    const std::vector<Picture> ours = api_decode(e.stream, "mpeg2video");
    ASSERT_EQ(ours.size(), e.recon.size());
    for (size_t i = 0; i < ours.size(); i++)
        ASSERT_TRUE(ours[i] == e.recon[i])
            << "picture " << i << ", " << psnr(ours[i], e.recon[i]) << " dB";
    if (!have_tool("mpeg2dec"))
        GTEST_SKIP() << "mpeg2dec missing";
    TempDir dir;
    std::vector<uint8_t> es = e.stream;
    for (uint8_t b : {0x00, 0x00, 0x01, 0xB7})
        es.push_back(b);
    write_file(dir / "es.m2v", es);
    const std::vector<Picture> ref = reference_decode(dir / "es.m2v", dir / "out");
    ASSERT_EQ(ref.size(), e.recon.size());
    for (size_t i = 0; i < ref.size(); i++)
        EXPECT_GE(psnr(crop420(ref[i], w, h), e.recon[i]), 50.0) << "picture " << i;
}

const auto interlaced_flags = [](SonvidContext* c) {
    c->flags |= CODEC_FLAG_ILDCT | CODEC_FLAG_ILME;
};

TEST(InterlacedCoding, FieldModesOnInterlacedContentAndBetterThanProgressive) {
    // Long enough for the rate control to hold both streams to the rate.
    const int frames = 36;
    const Encoded il = encode(true, frames, [](SonvidContext* c) {
        interlaced_flags(c);
        c->bit_rate = 8000000;
    });
    ASSERT_EQ(il.open_ret, 0) << il.log;
    ASSERT_EQ(il.encode_ret, 0) << il.log;
    const Encoded prog = encode(true, frames, [](SonvidContext* c) { c->bit_rate = 8000000; });
    ASSERT_EQ(prog.encode_ret, 0) << prog.log;
    const int mbs = frames * 45 * 30;
    EXPECT_GT(il.field_dct, mbs / 10);
    EXPECT_GT(il.field_pred, mbs / 20);

    // The interlaced stream meets the rate; the progressive one cannot (its quantiser
    // reaches qmax) and still looks worse with more bits, so at the same rate it would
    // look worse still.
    const double nominal = 8000000.0 / 8 * frames * 1001 / 30000;
    EXPECT_NEAR(double(il.stream.size()), nominal, 0.05 * nominal);
    EXPECT_LE(double(il.stream.size()), double(prog.stream.size()));
    const double il_psnr = mean_luma_psnr(il), prog_psnr = mean_luma_psnr(prog);
    EXPECT_GT(il_psnr, prog_psnr + 1.0);
    std::printf(
        "Y-PSNR at 8000k, 36 pictures 720x480: interlaced %.2f dB (%zu bytes), "
        "progressive %.2f dB (%zu bytes); field DCT %d, field prediction %d of %d "
        "macroblocks\n",
        il_psnr, il.stream.size(), prog_psnr, prog.stream.size(), il.field_dct, il.field_pred, mbs);

    const walker::Stream ws = walker::walk(il.stream);
    ASSERT_FALSE(ws.sequences.empty());
    EXPECT_EQ(ws.sequences[0].progressive_sequence, 0);
    for (const walker::PictureHeader& p : ws.pictures) {
        EXPECT_EQ(p.top_field_first, 1);
        EXPECT_EQ(p.frame_pred_frame_dct, 0);
        EXPECT_EQ(p.progressive_frame, 0);
    }
    expect_decoders_agree(il, 720, 480);
}

// A progressive source gives the field modes (almost) nothing to win.
TEST(InterlacedCoding, ProgressiveContentStaysFrameCoded) {
    const Encoded e = encode(false, 7, interlaced_flags);
    ASSERT_EQ(e.encode_ret, 0) << e.log;
    const Encoded il = encode(true, 7, interlaced_flags);
    ASSERT_EQ(il.encode_ret, 0) << il.log;
    std::printf(
        "field DCT %d and field prediction %d on progressive content, %d and %d on "
        "interlaced, of %d macroblocks\n",
        e.field_dct, e.field_pred, il.field_dct, il.field_pred, 7 * 45 * 30);
    EXPECT_LT(e.field_dct * 5, il.field_dct);
    EXPECT_LT(e.field_pred * 5, il.field_pred);
    expect_decoders_agree(e, 720, 480);
}

// The picture-level choices of interlaced streams, each read back from the stream and
// decoded by both decoders.
struct FlagCase {
    const char* name;
    std::function<void(SonvidContext*)> setup;
    int alternate_scan, intra_vlc, q_scale_type, top_field_first;
};
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
const FlagCase kFlagCases[] = {
    {"alternate_scan", [](SonvidContext* c) { c->flags |= CODEC_FLAG_ALT; }, 1, 0, 0, 1},
    {"ildct_vsse_mbd2", [](SonvidContext* c) {
         c->flags |= CODEC_FLAG_ILDCT; c->ildctcmp = FF_CMP_VSSE; c->mbd = 2; }, 0, 0, 0, 1},
    {"ilme_ildct_sad_rd", [](SonvidContext* c) {
         c->flags |= CODEC_FLAG_ILDCT | CODEC_FLAG_ILME; c->ildctcmp = 0; c->mbd = 2;
         c->trellis = 1; }, 0, 0, 0, 1},
    {"ilme_alt_ivlc_nonlinear_threads", [](SonvidContext* c) {
         c->flags |= CODEC_FLAG_ILME | CODEC_FLAG_ALT | CODEC_FLAG_ILDCT;
         c->flags2 |= CODEC_FLAG2_IVLC | CODEC_FLAG2_NON_LINEAR_Q; c->qmax = 12; c->threads = 3; },
     1, 1, 1, 1},
};
// clang-format on

class InterlacedFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(InterlacedFlags, StreamSaysWhatWasSet) {
    const FlagCase& c = GetParam();
    const Encoded e = encode(true, 5, c.setup, 176, 144);
    ASSERT_EQ(e.open_ret, 0) << e.log;
    ASSERT_EQ(e.encode_ret, 0) << e.log;
    const walker::Stream ws = walker::walk(e.stream);
    ASSERT_EQ(ws.pictures.size(), 5u);
    for (const walker::PictureHeader& p : ws.pictures) {
        EXPECT_EQ(p.alternate_scan, c.alternate_scan);
        EXPECT_EQ(p.intra_vlc_format, c.intra_vlc);
        EXPECT_EQ(p.q_scale_type, c.q_scale_type);
        EXPECT_EQ(p.top_field_first, c.top_field_first);
        EXPECT_EQ(p.progressive_frame, 0);
    }
    expect_decoders_agree(e, 176, 144);
}

INSTANTIATE_TEST_SUITE_P(Mpeg2, InterlacedFlags, ::testing::ValuesIn(kFlagCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InterlacedCoding, Mpeg1RefusesInterlacing) {
    LogCapture log;
    sonvid_register_all();
    std::unique_ptr<SonvidContext, CtxCloser> ctx(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    ctx->width = 176;
    ctx->height = 144;
    ctx->pix_fmt = PIX_FMT_YUV420P;
    ctx->time_base = AVRatio{1, 25};
    ctx->flags |= CODEC_FLAG_ALT;
    EXPECT_LT(sonvid_open(ctx.get(), sonvid_find_encoder_by_name("mpeg1video")), 0);
    EXPECT_NE(log.str().find("interlacing not supported by codec\n"), std::string::npos);
}

}  // namespace
