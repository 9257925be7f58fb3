// The MPEG-1/2 video encoder through the codec API: every open-time check with its
// message; streams of every coding mode that the program's own decoder reproduces
// exactly from the encoder's reconstruction and that libmpeg2's mpeg2dec decodes
// within 50 dB of it; headers read back by the tests' walker and by mediainfo; rate
// control against its target, one and two passes; the VBV of ISO/IEC 13818-2 Annex C
// on DVD settings; motion search on static and moving content; time stamps; and the
// faults the encoder guards against.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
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

// ---- sources -------------------------------------------------------------------------------

// A picture the test owns, planes packed.
struct Source {
    // Luma size, then chroma size. Rows follow one another without padding, so sample (i, j) of
    // luma is y[j * w + i] and the line sizes handed to the encoder are w and cw.
    int w, h, cw, ch;
    std::vector<uint8_t> y, u, v;
    Source(int w_, int h_, int pix_fmt) : w(w_), h(h_) {
        // Chroma rounds up so that an odd last column or row still has a sample: 97x61 in 4:2:0
        // gives 49x31. 4:2:2 halves the width only and keeps all h rows.
        cw = (w + 1) / 2;
        ch = pix_fmt == PIX_FMT_YUV422P ? h : (h + 1) / 2;
        y.resize(size_t(w) * h);
        u.resize(size_t(cw) * ch);
        v.resize(size_t(cw) * ch);
    }
};

// A moving scene: sinusoids drifting, a sliding bright block and a little noise;
// `motion` 0 gives the same picture every time. The sinusoids are tabled per frame.
void scene(Source& s, int n, int motion = 1, int seed = 0, double contrast = 1.0, int noise = 1,
           int block = 1) {
    // Every movement below is a function of t, so motion 0 freezes the picture and motion 3 moves
    // it three times as far per picture. Per unit of t the column wave goes 3 samples left, the
    // row wave 2 lines down, and the block 4 samples right and 1 line up, so no single vector fits
    // the whole picture.
    const double t = n * motion;
    // The noise seed depends on n * motion, not on n alone: a still scene must not get fresh
    // noise, and a given picture number always gives the same samples, which keeps the tests
    // repeatable.
    uint32_t lcg = 12345u + uint32_t(seed) + uint32_t(n * motion) * 7919u;
    // Luma is the sum of a term in i and a term in j, so the sines are taken w + h times per
    // picture and not w * h times. That counts when 1800 pictures of 720x480 are drawn.
    std::vector<double> sx(size_t(s.w)), cy(size_t(s.h));
    for (int i = 0; i < s.w; i++)
        sx[size_t(i)] = 128 + 50 * contrast * std::sin((i + 3 * t) / 9.0);
    for (int j = 0; j < s.h; j++)
        cy[size_t(j)] = 40 * contrast * std::cos((j - 2 * t) / 7.0);
    for (int j = 0; j < s.h; j++) {
        uint8_t* row = &s.y[size_t(j) * s.w];
        // The block covers 24 of every 48 lines. t is not negative for the picture numbers and
        // motions used here, so the plain remainder stays within 0..47.
        const bool block_rows = block && ((j + int(t)) % 48) < 24;
        for (int i = 0; i < s.w; i++) {
            double v = sx[size_t(i)] + cy[size_t(j)];
            // The mask, unlike a remainder, keeps negative distances in 0..63: at i = 0 and t = 1
            // it gives -4 & 63 = 60, outside the 20 columns of the block, where -4 % 64 would be
            // -4 and count as inside.
            if (block_rows && ((i - int(4 * t)) & 63) < 20)
                v = 230 - (i % 7) * 12;
            // The generator steps at every sample, whether or not noise is added. Its top three
            // bits are the ones used: 0..7, less 4, gives noise of -4..3.
            lcg = lcg * 1664525u + 1013904223u;
            if (motion && noise)
                v += int(lcg >> 29) - 4;
            // At contrast 1 the waves stay within 38..218 and the block within 158..230, so noise
            // does not reach the limits; the clamp matters for larger contrasts.
            row[i] = uint8_t(std::clamp(int(v), 0, 255));
        }
    }
    // Chroma: a wave along i + j and one along i - 2j.
    const int span = s.cw + 2 * s.ch + 2;
    // One table per wave, long enough for both index forms. i + j ends at cw + ch - 2, and i - 2j
    // + 2ch runs from 2 to cw - 1 + 2ch. For 88x72 chroma that is 2..231 in a table of 234
    // entries.
    std::vector<uint8_t> wu(static_cast<size_t>(span)), wv(static_cast<size_t>(span));
    for (int k = 0; k < span; k++) {
        wu[size_t(k)] = uint8_t(
            std::clamp(int(128 + 40 * contrast * std::sin((k + 2 * t) / 11.0)), 0, 255));
        // The 2 * ch taken off here undoes the offset that the lookup adds to keep its index from
        // going negative, so the wave is really one in i - 2j.
        wv[size_t(k)] = uint8_t(
            std::clamp(int(128 + 40 * contrast * std::cos((k - 2 * s.ch + t) / 13.0)), 0, 255));
    }
    for (int j = 0; j < s.ch; j++)
        for (int i = 0; i < s.cw; i++) {
            s.u[size_t(j) * s.cw + i] = wu[size_t(i + j)];
            // In the last row, j = ch - 1, the first sample reads entry 2; without the 2 * ch it
            // would read far before the table.
            s.v[size_t(j) * s.cw + i] = wv[size_t(i - 2 * j + 2 * s.ch)];
        }
}

// Copies the planes, because encode() draws the next picture into the same Source while this one
// is kept for comparison.
Picture as_picture(const Source& s, int pix_fmt) {
    Picture p;
    p.w = s.w;
    p.h = s.h;
    p.cw = s.cw;
    p.ch = s.ch;
    p.pix_fmt = pix_fmt;
    p.y = s.y;
    p.u = s.u;
    p.v = s.v;
    return p;
}

// ---- encoding ------------------------------------------------------------------------------

using CtxPtr = std::unique_ptr<SonvidContext, CtxCloser>;

// One encoding job: the scene to draw, the basic context fields and a hook for the rest.
// make_context() applies the fields first and the hook last, so the hook wins. encode() sizes its
// buffers and draws from w, h and pix_fmt here, so a hook used with it must leave those three as
// they are.
struct Settings {
    const char* codec = "mpeg2video";
    int w = 176, h = 144;
    int pix_fmt = PIX_FMT_YUV420P;
    AVRatio time_base{1, 25};
    int frames = 12;
    int motion = 1;
    double contrast = 1.0;
    int noise = 1;
    int block = 1;
    // May be empty, which leaves the codec's defaults. It runs on the context before threads are
    // started and before it is opened.
    std::function<void(SonvidContext*)> setup;
};

// What encode() gathers. types, sizes, skip_counts and, when kept, recon have one entry per coded
// picture, so one index serves them all. recon follows coded order and sources display order;
// comparing them index by index is right only while no B-pictures reorder the stream and no
// picture is skipped.
struct Encoded {
    int open_ret = 0;
    int encode_ret = 0;  // the first negative result, else 0
    std::vector<uint8_t> stream;
    std::vector<Picture> recon;    // the encoder's reconstruction of each coded picture
    std::vector<Picture> sources;  // the inputs, in display order
    std::vector<int> types;        // picture types in coded order
    std::vector<int> sizes;        // bytes of each coded picture
    std::vector<int> skip_counts;
    std::vector<std::string> stats;  // statistics lines of a first pass
    // Squared error summed over all pictures for Y, U and V, copied from the context at the end of
    // the run.
    uint64_t psnr_error[3] = {};
    std::string log;
};

// Returns a context that is set up but not opened, so that callers can start a log capture or look
// at the result of the open themselves. The setup has to come before the thread start, since it is
// what sets the thread count, and the workers have to exist before the open.
CtxPtr make_context(const Settings& st) {
    sonvid_register_all();
    CtxPtr ctx(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    ctx->width = st.w;
    ctx->height = st.h;
    ctx->pix_fmt = st.pix_fmt;
    ctx->time_base = st.time_base;
    // Cases such as "defaults" pass nullptr as setup, and calling an empty std::function throws.
    if (st.setup)
        st.setup(ctx.get());
    // Slice threads run on real workers.
    if (ctx->threads > 1)
        sonvid_thread_init(ctx.get(), ctx->threads);
    return ctx;
}

// Looks for the sequence end code, 00 00 01 B7, in the last four bytes. The size test comes first
// because end() - 4 is not valid on a shorter vector.
bool ends_with_end_code(const std::vector<uint8_t>& es) {
    static constexpr uint8_t end[4] = {0x00, 0x00, 0x01, 0xB7};
    return es.size() >= 4 && std::equal(es.end() - 4, es.end(), end);
}

// Encodes st.frames pictures of the scene (keeping the reconstructions when asked),
// then drains the encoder.
Encoded encode(const Settings& st, bool keep = true) {
    // Failures are handed back in the result and not asserted here: open_ret says whether any
    // coding took place, encode_ret keeps the first error of the calls after it.
    Encoded out;
    LogCapture log;
    CtxPtr ctx = make_context(st);
    out.open_ret = sonvid_open(ctx.get(), sonvid_find_encoder_by_name(st.codec));
    // Copied at this point so that a refused open still brings its message back; a complete run
    // replaces it with the whole log at the end.
    out.log = log.str();
    if (out.open_ret < 0)
        return out;
    // At least 1 MiB, or four bytes per luma sample when that is more: 1382400 bytes for 720x480,
    // while 352x288 keeps the 1 MiB.
    std::vector<uint8_t> buf(std::max(1 << 20, st.w * st.h * 4));
    Source src(st.w, st.h, st.pix_fmt);
    // Takes in the result of one encode call. It has to run before the next call, because the
    // bytes are still in buf and the picture's data are read from the context. An error is
    // recorded and the run goes on; zero means that the call gave no output, as when a picture is
    // held back or skipped.
    auto take = [&](int r) {
        if (r < 0 && out.encode_ret == 0)
            out.encode_ret = r;
        if (r <= 0)
            return;
        // Appended ahead of the test for a lone end code: those four bytes belong to the stream
        // though they are no picture, so they must not add an entry to sizes, types or recon.
        out.stream.insert(out.stream.end(), buf.begin(), buf.begin() + r);
        // The drain's last call may give the sequence end code alone: no picture.
        if (r == 4 && buf[0] == 0 && buf[1] == 0 && buf[2] == 1 && buf[3] == 0xB7)
            return;
        out.sizes.push_back(r);
        const AVFrame* rec = ctx->last_coded_picture;
        out.types.push_back(rec->pict_type);
        out.skip_counts.push_back(ctx->skip_count);
        if (keep)
            out.recon.push_back(grab(*rec, ctx.get()));
        // The statistics pointer may be null and the text empty; both are passed over, so stats
        // holds real lines only and the two-pass test can count them against the pictures.
        if (ctx->stats_out && ctx->stats_out[0])
            out.stats.push_back(ctx->stats_out);
    };
    // src is redrawn in place for each picture. An encoder that holds pictures back for B-pictures
    // therefore cannot rely on these planes once its call has returned.
    for (int n = 0; n < st.frames; n++) {
        scene(src, n, st.motion, 0, st.contrast, st.noise, st.block);
        if (keep)
            out.sources.push_back(as_picture(src, st.pix_fmt));
        // A fresh frame with default fields for each call, so nothing carries over from the
        // picture before; only the planes, line sizes, time stamp and perhaps the quality are
        // filled in.
        AVFrame f;
        sonvid_get_frame_defaults(&f);
        f.data[0] = src.y.data();
        f.data[1] = src.u.data();
        f.data[2] = src.v.data();
        f.linesize[0] = src.w;
        f.linesize[1] = f.linesize[2] = src.cw;
        // In units of time_base, so consecutive numbers are one picture period apart.
        f.pts = n;
        // With a fixed quantiser the quality comes with each frame, so the context's global value
        // is handed on here. Without the flag the field keeps its default and rate control
        // decides.
        if (ctx->flags & CODEC_FLAG_QSCALE)
            f.quality = ctx->global_quality;
        take(sonvid_encode_video(ctx.get(), buf.data(), int(buf.size()), &f));
    }
    // Null frames ask for what is still held back. Four calls are enough for the two pictures that
    // bf = 2 can hold and for an end code of its own; the loop stops at the first call that gives
    // nothing or fails.
    for (int i = 0; i < 4; i++) {
        const int r = sonvid_encode_video(ctx.get(), buf.data(), int(buf.size()), nullptr);
        take(r);
        if (r <= 0)
            break;
    }
    // Has to be read before ctx goes out of scope at the return, since the sums live in the
    // context.
    for (int k = 0; k < 3; k++)
        out.psnr_error[k] = ctx->error[k];
    out.log = log.str();
    return out;
}

// Takes the stream by value and returns it with exactly one end code at its tail: encode()
// normally delivers one already, and a second would change what the reference decoder is given.
std::vector<uint8_t> with_end_code(std::vector<uint8_t> es) {
    if (ends_with_end_code(es))
        return es;
    for (uint8_t b : {0x00, 0x00, 0x01, 0xB7})
        es.push_back(b);
    return es;
}

// mpeg2dec's pictures of a stream, and its messages.
std::vector<Picture> mpeg2dec(const TempDir& dir, const std::vector<uint8_t>& es,
                              const char* name, std::string* messages) {
    // All files live under the caller's temporary directory with names derived from `name`: the
    // stream, a directory "name.d" for pictures and "name.err" for messages. The directory must
    // exist before the shell changes into it.
    const std::string file = dir / name;
    write_file(file, with_end_code(es));
    const std::string out_dir = file + ".d";
    fs::create_directories(out_dir);
    const std::string err = file + ".err";
    // This run is for the messages on standard error. It changes into the output directory first
    // because the pgm writer puts its files in the current one. The exit status is not looked at:
    // trouble shows in the messages or in the number of pictures. The paths stand in single quotes
    // and must not contain one.
    std::system(("cd '" + out_dir + "' && mpeg2dec -o pgm '" + file + "' > /dev/null 2> '" + err +
                 "'")
                    .c_str());
    const std::vector<uint8_t> text = read_file(err);
    *messages = std::string(text.begin(), text.end());
    std::vector<Picture> pics = reference_decode(file, out_dir);
    return pics;
}

// What mpeg2dec says beyond its banner and its closing count.
std::string complaints(const std::string& messages) {
    // Goes through the text line by line and keeps what is neither empty, the banner nor the
    // closing count, so an empty result means that the decoder had nothing to object to.
    std::string out;
    size_t at = 0;
    while (at < messages.size()) {
        size_t end = messages.find('\n', at);
        // A last line without a newline still counts. Its end is then the size of the text, and at
        // = end + 1 steps past it and ends the loop.
        if (end == std::string::npos)
            end = messages.size();
        const std::string line = messages.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line.find("libmpeg2") != std::string::npos ||
            line.find("frames decoded") != std::string::npos)
            continue;
        out += line + "\n";
    }
    return out;
}

// The mean of the pictures' own PSNR values, not the PSNR of the mean error. When the lists differ
// in length the surplus is left out, so callers check the counts first. A difference of 1 at every
// sample gives 10 * log10(65025), about 48.1 dB.
double mean_luma_psnr(const std::vector<Picture>& a, const std::vector<Picture>& b) {
    double sum = 0;
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
        double se = 0;
        for (size_t k = 0; k < a[i].y.size(); k++) {
            const double d = double(a[i].y[k]) - b[i].y[k];
            se += d * d;
        }
        // Equal pictures have no finite PSNR; they count as 99 dB so that the sum stays finite.
        sum += se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a[i].y.size()) / se);
    }
    // With nothing to compare the result is 0, which fails the callers' lower bounds instead of
    // passing as NaN or dividing by zero.
    return n ? sum / double(n) : 0;
}

// Standard output of a command without its trailing line ends, so that it can be compared with a
// literal. A pipe that cannot be opened gives an empty string, which a comparison with expected
// text then reports.
std::string shell_output(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    // The loop ends when fread returns 0, at the end of output or on an error. append takes the
    // count because the buffer carries no terminating zero.
    while (size_t n = std::fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// priv_state holds this type only once one of the MPEG video encoders has been opened on the
// context, so the callers open first.
MpegEncoderState* encoder_state(SonvidContext* c) {
    return static_cast<MpegEncoderState*>(c->priv_state);
}

// ---- the checks at open --------------------------------------------------------------------

struct OpenCase {
    // One combination of settings and what the open makes of it. A case with `opens` true and a
    // message is a warning: the open succeeds and must still say so. A null message leaves the log
    // unchecked.
    const char* name;
    const char* codec;
    std::function<void(SonvidContext*)> setup;
    bool opens;
    const char* message;  // a line the log must hold
};

// googletest finds this overload by argument lookup and prints the case's name in failure reports;
// without it the report would show the raw bytes of the struct.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
const OpenCase kOpenCases[] = {
    {"mpeg2_yuv444", "mpeg2video", [](SonvidContext* c) { c->pix_fmt = PIX_FMT_YUV444P; }, false,
     "only YUV420 and YUV422 are supported\n"},
    {"mpeg1_yuv422", "mpeg1video", [](SonvidContext* c) { c->pix_fmt = PIX_FMT_YUV422P; }, false,
     "only YUV420 is supported\n"},
    {"gop_too_large", "mpeg2video", [](SonvidContext* c) { c->gop_length = 601; }, true,
     "Warning keyframe interval too large! reducing it ...\n"},
    {"maxrate_without_bufsize", "mpeg2video", [](SonvidContext* c) { c->maxrate = 9000000; },
     false, "a vbv buffer size is needed, for encoding with a maximum bitrate\n"},
    {"minrate_not_maxrate", "mpeg2video", [](SonvidContext* c) {
         // Both limits are given, and with them a buffer: the case above shows that a maximum rate
         // without one is refused, which would hide the warning looked for here.
         c->minrate = 100000; c->maxrate = 9000000; c->bufsize = 1835008; }, true,
     "Warning min_rate > 0 but min_rate != max_rate isn't recommended!\n"},
    {"bitrate_below_minrate", "mpeg2video", [](SonvidContext* c) {
         // bit_rate is left at its default, which this case needs below 300000 and the next one
         // above 100000. A new default outside those bounds would break one of the two.
         c->minrate = c->maxrate = 300000; c->bufsize = 1835008; }, false,
     "bitrate below min bitrate\n"},
    {"bitrate_above_maxrate", "mpeg2video", [](SonvidContext* c) {
         c->maxrate = 100000; c->bufsize = 1835008; }, false, "bitrate above max bitrate\n"},
    {"vbv_too_small", "mpeg2video", [](SonvidContext* c) {
         // At 25 pictures a second 8000000 bit/s brings 320000 bits per picture, more than three
         // times what this buffer can hold.
         c->bit_rate = 8000000; c->maxrate = 9000000; c->bufsize = 100000; }, false,
     "VBV buffer too small for bitrate\n"},
    {"tolerance_too_small", "mpeg2video", [](SonvidContext* c) { c->rate_tolerance = 1000; },
     false, "bitrate tolerance too small for bitrate\n"},
    {"vbv_delay_unrepresentable", "mpeg2video", [](SonvidContext* c) {
         // vbv_delay is a 16-bit count of a 90 kHz clock. A full buffer of 1835008 bits at 400000
         // bit/s lasts 4.59 s, about 412877 ticks, far beyond 65535.
         c->bit_rate = c->minrate = c->maxrate = 400000; c->bufsize = 1835008; }, true,
     "Warning vbv_delay will be set to 0xFFFF (=VBR) as the specified vbv buffer is too large "
     "for the given bitrate!\n"},
    {"mv4", "mpeg2video", [](SonvidContext* c) { c->flags |= CODEC_FLAG_MV4; }, false,
     "4MV not supported by codec\n"},
    {"obmc_rd", "mpeg2video", [](SonvidContext* c) { c->flags |= CODEC_FLAG_OBMC; c->mbd = 2; },
     false, "OBMC is only supported with simple mb decision\n"},
    {"obmc", "mpeg2video", [](SonvidContext* c) { c->flags |= CODEC_FLAG_OBMC; }, false,
     "OBMC is only supported with H263(+)\n"},
    {"qpel", "mpeg2video", [](SonvidContext* c) { c->flags |= CODEC_FLAG_QPEL; }, false,
     "qpel not supported by codec\n"},
    {"partitioning", "mpeg2video", [](SonvidContext* c) { c->flags |= CODEC_FLAG_PART; }, false,
     "data partitioning not supported by codec\n"},
    {"interlaced_mpeg1", "mpeg1video", [](SonvidContext* c) { c->flags |= CODEC_FLAG_ILDCT; },
     false, "interlacing not supported by codec\n"},
    {"mpeg_quant", "mpeg2video", [](SonvidContext* c) { c->mpeg_quant = 1; }, false,
     "mpeg2 style quantization not supported by codec\n"},
    {"cbp_without_trellis", "mpeg2video", [](SonvidContext* c) { c->flags |= CODEC_FLAG_CBP; },
     false, "CBP RD needs trellis quant\n"},
    {"qprd_without_rd", "mpeg2video", [](SonvidContext* c) { c->flags |= CODEC_FLAG_QPRD; },
     false, "QP RD needs mbd=2\n"},
    {"closed_gop_scene_change", "mpeg2video", [](SonvidContext* c) { c->flags |= CODEC_FLAG_CGOP; },
     false, "closed gop with scene change detection arent supported yet, set threshold to "
     "1000000000\n"},
    {"closed_gop", "mpeg2video", [](SonvidContext* c) {
         // The same flag as in the case before, which is refused. This threshold is the value its
         // message asks for, so the pair shows both sides of the rule.
         c->flags |= CODEC_FLAG_CGOP; c->sc_threshold = 1000000000; }, true, nullptr},
    {"ivlc_mpeg1", "mpeg1video", [](SonvidContext* c) { c->flags2 |= CODEC_FLAG2_IVLC; }, false,
     "intra vlc table not supported by codec\n"},
    {"non_linear_mpeg1", "mpeg1video", [](SonvidContext* c) {
         // qmax is brought down to 12 so that the limit tested in the next case is already met and
         // the codec is the only thing left to refuse.
         c->flags2 |= CODEC_FLAG2_NON_LINEAR_Q; c->qmax = 12; }, false,
     "non linear quant is only available for mpeg2\n"},
    {"non_linear_qmax", "mpeg2video", [](SonvidContext* c) { c->flags2 |= CODEC_FLAG2_NON_LINEAR_Q; },
     false, "non linear quant only supports qmax <= 12 currently\n"},
    {"no_frame_rate", "mpeg2video", [](SonvidContext* c) { c->time_base = AVRatio{0, 1}; },
     false, "framerate not set\n"},
    {"me_threshold", "mpeg2video", [](SonvidContext* c) { c->me_threshold = 4194304; }, false,
     "me_threshold too large, max is 4194303\n"},
    {"mb_threshold", "mpeg2video", [](SonvidContext* c) { c->mb_threshold = 4194304; }, false,
     "mb_threshold too large, max is 4194303\n"},
    {"b_strategy_in_pass2", "mpeg2video", [](SonvidContext* c) {
         c->b_strategy = 1; c->flags |= CODEC_FLAG_PASS2; }, false,
     "notice: b_frame_strategy only affects the first pass\n"},
    {"common_factors", "mpeg2video", [](SonvidContext* c) { c->time_base = AVRatio{2, 50}; },
     true, "removing common factors from framerate\n"},
    {"too_many_threads", "mpeg2video", [](SonvidContext* c) { c->threads = 9; }, false,
     "too many threads\n"},
    {"unsupported_rate", "mpeg2video", [](SonvidContext* c) { c->time_base = AVRatio{1, 26}; },
     false, "MPEG1/2 does not support 26/1 fps\n"},
    {"level_without_profile", "mpeg2video", [](SonvidContext* c) { c->level = 8; }, false,
     "Set profile and level\n"},
    {"drop_frame_at_25", "mpeg2video", [](SonvidContext* c) {
         // The default time base is 1/25. Drop-frame labels exist to keep time code in step with
         // 30000/1001 pictures a second and mean nothing at 25.
         c->flags2 |= CODEC_FLAG2_DROP_FRAME_TIMECODE; }, false,
     "Drop frame time code only allowed with 1001/30000 fps\n"},
    // What this encoder adds: settings that would otherwise misbehave.
    {"b_pictures_with_low_delay", "mpeg2video", [](SonvidContext* c) {
         c->bf = 2; c->flags |= CODEC_FLAG_LOW_DELAY; }, false,
     "b frames cannot be used with low delay\n"},
    {"interlaced_dct_invalid_cmp", "mpeg2video", [](SonvidContext* c) {
         c->flags |= CODEC_FLAG_ILDCT; c->ildctcmp = 20; }, false,
     "internal error in cmp function selection\n"},
    {"too_tall", "mpeg2video", [](SonvidContext* c) { c->height = 2816; }, false,
     "picture size 176x2816 is larger than 4095x2800\n"},
    {"mpeg1_dc_precision", "mpeg1video", [](SonvidContext* c) { c->dc = 1; }, false,
     "intra dc precision 9 is not supported by codec\n"},
    {"invalid_cmp", "mpeg2video", [](SonvidContext* c) { c->cmp = 20; }, false,
     "internal error in cmp function selection\n"},
    {"coding_cmps_everywhere", "mpeg2video", [](SonvidContext* c) {
         // 4, 5 and 6 are the comparisons that really code the block: quantiser error, bits, and
         // both weighed together. Here they stand in every stage of the search, the interlaced
         // decision and frame skipping at once, to show that the open accepts them in each place.
         c->cmp = 4; c->subcmp = 6; c->mbcmp = 5; c->precmp = 6; c->preme = 2;
         c->flags |= CODEC_FLAG_ILDCT; c->ildctcmp = 6; c->skip_threshold = 10; c->skipcmp = 5; },
     true, nullptr},
    {"invalid_skipcmp", "mpeg2video", [](SonvidContext* c) {
         c->skip_threshold = 10; c->skipcmp = 99; }, false,
     "invalid comparison function for frame skipping\n"},
    {"lmin_above_lmax", "mpeg2video", [](SonvidContext* c) { c->lmin = 4000; }, false,
     "lmin (4000) must not be larger than lmax (3658)\n"},
    {"bad_rc_eq", "mpeg2video", [](SonvidContext* c) {
         // The context owns rc_eq, so the default string is freed before it is replaced, and the
         // new one has to come from av_strdup. The expression ends in an operator without a right
         // operand and so cannot be parsed.
         av_free(c->rc_eq); c->rc_eq = av_strdup("tex^qComp+"); }, false,
     "Error parsing rc_eq \"tex^qComp+\""},
    {"qblur_too_large", "mpeg2video", [](SonvidContext* c) { c->qblur = 1.5f; }, false,
     "qblur too large\n"},
    {"bufsize_without_maxrate", "mpeg2video", [](SonvidContext* c) { c->bufsize = 1835008; },
     true, "vbv buffer size without a maximum bitrate: no buffer model is kept\n"},
    {"defaults", "mpeg2video", nullptr, true, nullptr},
    {"defaults_mpeg1", "mpeg1video", nullptr, true, nullptr},
};
// clang-format on

class EncoderOpen : public ::testing::TestWithParam<OpenCase> {};

// The capture begins after make_context(), so a message found here comes from the open or what
// follows it, not from the setup. The log is added to each failed expectation, because the result
// alone would not say which check fired.
TEST_P(EncoderOpen, ResultAndMessage) {
    const OpenCase& c = GetParam();
    Settings st;
    st.codec = c.codec;
    st.setup = c.setup;
    CtxPtr ctx = make_context(st);
    LogCapture log;
    const int ret = sonvid_open(ctx.get(), sonvid_find_encoder_by_name(c.codec));
    EXPECT_EQ(ret >= 0, c.opens) << log.str();
    if (c.message) {
        EXPECT_NE(log.str().find(c.message), std::string::npos) << log.str();
    }
    if (ret >= 0) {
        // A successful open has to be matched by a close that reports no error. The expectation
        // after it holds for both ways out: a refused open and a close each leave the context
        // without a codec.
        EXPECT_EQ(sonvid_close(ctx.get()), 0);
    }
    EXPECT_EQ(ctx->codec, nullptr);
}

// The case name becomes part of the test name, so it must be unique in the table and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Mpeg12, EncoderOpen, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The comparisons that code the difference block, on flat differences of 1: the DCT
// puts 64 in the DC, which the non-intra quantiser at qscale q (flat matrix 16) takes
// to 64 / (16 q). At q = 4 that is level 1: run 0 level 1 as a first coefficient
// ("1s", 2 bits) and the end of block (2 bits); MPEG-1 reconstructs it as 11, which
// the inverse DCT gives back as 1 everywhere. At q = 5 the block codes to nothing: no
// bits (the coded block pattern leaves it out) and the whole difference as error.
TEST(EncoderCodingCmp, FlatDifferencesByHand) {
    // The comparison functions are called directly on the state of an opened encoder. No picture
    // is coded: the open has filled the function table and the matrices, and the test supplies the
    // quantiser.
    Settings st;
    st.codec = "mpeg1video";
    CtxPtr ctx = make_context(st);
    ASSERT_GE(sonvid_open(ctx.get(), sonvid_find_encoder_by_name("mpeg1video")), 0);
    MpegEncoderState* e = encoder_state(ctx.get());
    const DspTable& dsp = e->s.dsp;
    // Both blocks are packed 16x16, so line n starts at 16 * n and an 8x8 block is simply the
    // upper left corner of the same memory.
    constexpr int stride = 16;
    uint8_t a[16 * stride], b[16 * stride];
    std::fill(std::begin(a), std::end(a), uint8_t(100));
    std::fill(std::begin(b), std::end(b), uint8_t(99));
    struct Case {
        // size is the index into the function tables: 1 compares 8x8 samples, 0 compares 16x16.
        // The three results are the squared error after quantising, the bits, and the weighted sum
        // of the two.
        int qscale, size;
        const uint8_t* b;
        int psnr, bit, rd;
    } cases[] = {
        {4, 1, a, 0, 0, 0},      {4, 0, a, 0, 0, 0},  // no difference
        {4, 1, b, 0, 4, 55},     // 0 + (4 * 16 * 109 + 64) >> 7
        {4, 0, b, 0, 16, 218},   // four blocks: (16 * 16 * 109 + 64) >> 7
        {5, 1, b, 64, 0, 64},    {5, 0, b, 256, 0, 256},
        {40, 1, b, 64, 0, 64},   // a quantiser beyond 31 scores as 31
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("qscale " + std::to_string(c.qscale) + " size " + std::to_string(c.size));
        // The functions read the quantiser from the encoder state, so it must be set before the
        // calls. When the block codes to nothing the error is the flat difference itself: 64
        // samples of 1 give 64, and 256 samples give 256.
        e->qscale = c.qscale;
        const int h = c.size ? 8 : 16;
        EXPECT_EQ(dsp.quant_psnr[c.size](&e->s, a, c.b, stride, h), c.psnr);
        EXPECT_EQ(dsp.bit[c.size](&e->s, a, c.b, stride, h), c.bit);
        EXPECT_EQ(dsp.rd[c.size](&e->s, a, c.b, stride, h), c.rd);
    }

    // On busy content a 16x16 block scores as its four 8x8 blocks, and 16 wide by 8
    // lines (a field) as its two.
    uint32_t lcg = 1;
    // The top byte of the generator is taken, since the low bits of such a generator repeat after
    // a few steps. The second block goes on from the state the first one left, so the two differ.
    for (uint8_t& v : a)
        v = uint8_t((lcg = lcg * 1664525u + 1013904223u) >> 24);
    for (uint8_t& v : b)
        v = uint8_t((lcg = lcg * 1664525u + 1013904223u) >> 24);
    e->qscale = 3;
    // Each entry is itself a small table, so the loop variable points at it: f[1] is the 8 wide
    // form and f[0] the 16 wide form of the same comparison.
    for (const MeCmpFunc* f : {dsp.quant_psnr, dsp.bit, dsp.rd}) {
        int four = 0, two = 0;
        for (int k = 0; k < 4; k++) {
            // Start of the k-th 8x8 block with a stride of 16: 0, 8, 128 and 136. The first two
            // make up the upper eight lines, which is why `two` stops at k = 2.
            const int off = (k >> 1) * 8 * stride + (k & 1) * 8;
            four += f[1](&e->s, a + off, b + off, stride, 8);
            if (k < 2)
                two += f[1](&e->s, a + off, b + off, stride, 8);
        }
        // Without this the equalities below could hold as 0 == 0 and prove nothing.
        EXPECT_GT(four, 0);
        EXPECT_EQ(f[0](&e->s, a, b, stride, 16), four);
        EXPECT_EQ(f[0](&e->s, a, b, stride, 8), two);
    }
    EXPECT_EQ(sonvid_close(ctx.get()), 0);
}

// ---- streams: the program's decoder exactly, mpeg2dec within 50 dB -------------------------

struct StreamCase {
    // Name and settings of one stream. The test body is the same for all of them, so a new coding
    // mode is covered by adding a line to the table.
    const char* name;
    Settings st;
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

// Builds Settings for the tables in one expression. What it does not take, such as motion,
// contrast, noise and block, stays at its default and is set afterwards where a test needs it.
Settings sized(const char* codec, int w, int h, AVRatio tb, int frames,
               std::function<void(SonvidContext*)> setup = nullptr, int pix_fmt = PIX_FMT_YUV420P) {
    Settings s;
    s.codec = codec;
    s.w = w;
    s.h = h;
    s.time_base = tb;
    s.frames = frames;
    s.setup = std::move(setup);
    s.pix_fmt = pix_fmt;
    return s;
}

// Time bases, that is the length of a picture in seconds: 1001/30000 s is 29.97 pictures a second.
// The tables below copy these while they are initialised, so the definitions must stay above them
// in the file.
const AVRatio NTSC{1001, 30000}, PAL{1, 25};

// clang-format off
const StreamCase kStreamCases[] = {
    {"mpeg1_352x240", sized("mpeg1video", 352, 240, NTSC, 15, [](SonvidContext* c) { c->bit_rate = 1150000; })},
    {"mpeg1_352x288", sized("mpeg1video", 352, 288, PAL, 15, [](SonvidContext* c) { c->bit_rate = 1150000; })},
    {"mpeg2_720x480", sized("mpeg2video", 720, 480, NTSC, 8, [](SonvidContext* c) { c->bit_rate = 4000000; })},
    {"mpeg2_720x576", sized("mpeg2video", 720, 576, PAL, 8, [](SonvidContext* c) { c->bit_rate = 4000000; })},
    {"mbd_bits", sized("mpeg2video", 176, 144, PAL, 10, [](SonvidContext* c) { c->mbd = 1; })},
    {"mbd_rd_trellis_qprd", sized("mpeg2video", 176, 144, PAL, 10, [](SonvidContext* c) {
         // The combination is bound together by the checks at open: QPRD is refused unless mbd is
         // 2.
         c->mbd = 2; c->trellis = 1; c->flags |= CODEC_FLAG_QPRD | CODEC_FLAG_MV0;
         c->flags2 |= CODEC_FLAG2_SKIPRD; })},
    {"mpeg1_mbd_rd_cmp", sized("mpeg1video", 176, 144, PAL, 10, [](SonvidContext* c) {
         c->mbd = 2; c->cmp = c->subcmp = 2; c->mbcmp = 1; })},
    {"noise_shaping_and_reduction", sized("mpeg2video", 176, 144, PAL, 10, [](SonvidContext* c) {
         c->qns = 3; c->nr = 200; c->lelim = -4; c->celim = 7; })},
    {"adaptive_quantisation", sized("mpeg2video", 176, 144, PAL, 10, [](SonvidContext* c) {
         c->lumi_mask = 0.2f; c->dark_mask = 0.2f; c->p_mask = 0.3f; c->border_mask = 0.5f;
         c->scplx_mask = 0.2f; c->tcplx_mask = 0.1f; c->flags |= CODEC_FLAG_NAQ; })},
    {"non_linear_dc_precision_ivlc", sized("mpeg2video", 176, 144, PAL, 10, [](SonvidContext* c) {
         // qmax = 12 is the highest the open accepts with the non-linear quantiser. dc counts up
         // from 8 bits, as the message for dc = 1 shows, so 3 stands for 11 bits.
         c->flags2 |= CODEC_FLAG2_NON_LINEAR_Q | CODEC_FLAG2_IVLC; c->qmax = 12; c->dc = 3; })},
    {"yuv422", sized("mpeg2video", 176, 144, PAL, 8, [](SonvidContext* c) { c->mbd = 2; },
                     PIX_FMT_YUV422P)},
    {"odd_size", sized("mpeg2video", 170, 100, PAL, 8, nullptr)},
    {"odd_size_mpeg1", sized("mpeg1video", 97, 61, PAL, 8, nullptr)},
    {"intra_only_fixed_q", sized("mpeg2video", 176, 144, PAL, 6, [](SonvidContext* c) {
         // A GOP of one makes every picture intra. encode() copies global_quality, 354 here, into
         // each frame because QSCALE is set.
         c->gop_length = 1; c->flags |= CODEC_FLAG_QSCALE | CODEC_FLAG_PSNR;
         c->global_quality = 3 * 118; })},
    {"gray_rd", sized("mpeg2video", 176, 144, PAL, 6, [](SonvidContext* c) {
         c->flags |= CODEC_FLAG_GRAY; c->mbd = 2; })},
    {"mpeg1_packet_slices", sized("mpeg1video", 352, 288, PAL, 6, [](SonvidContext* c) { c->ps = 400; })},
    {"two_threads_preme", sized("mpeg2video", 352, 288, PAL, 8, [](SonvidContext* c) {
         c->threads = 2; c->preme = 2; c->last_pred = 2; c->dia_size = 3; })},
    {"four_threads_rd_masking", sized("mpeg1video", 352, 288, PAL, 6, [](SonvidContext* c) {
         c->threads = 4; c->mbd = 2; c->nr = 300; c->lumi_mask = 0.2f; c->ps = 700;
         c->flags |= CODEC_FLAG_PSNR; })},
    {"search_patterns", sized("mpeg2video", 176, 144, PAL, 8, [](SonvidContext* c) {
         c->dia_size = -3; c->pre_dia_size = 514; c->preme = 2; })},
    {"psnr_cmp", sized("mpeg2video", 176, 144, PAL, 8, [](SonvidContext* c) {
         // The same coding comparison in the search, its refinement and the macroblock decision,
         // so each candidate is scored by quantising it. The GOP of 4 puts two I-pictures into the
         // eight.
         c->cmp = c->subcmp = c->mbcmp = 4; c->gop_length = 4; })},
    {"bit_cmp_mpeg1", sized("mpeg1video", 176, 144, PAL, 8, [](SonvidContext* c) {
         c->cmp = c->subcmp = c->mbcmp = 5; c->precmp = 5; c->preme = 2; })},
    {"rd_cmp_chroma_two_threads", sized("mpeg2video", 352, 288, PAL, 6, [](SonvidContext* c) {
         c->cmp = c->subcmp = 6 | 256; c->mbcmp = 6; c->threads = 2; c->mbd = 2;
         c->flags |= CODEC_FLAG_ILDCT; c->ildctcmp = 6; })},
    {"custom_matrices_short_gop", sized("mpeg2video", 176, 144, PAL, 8, [](SonvidContext* c) {
         // Static because the context is given pointers and not copies: the arrays must still be
         // there long after this function has returned. They hold 8..71 for intra and 16..31 for
         // inter blocks, so no two intra weights are equal and a mistake in the order in which
         // they are written or read shows as a mismatch.
         static uint16_t intra[64], inter[64];
         for (int i = 0; i < 64; i++) { intra[i] = uint16_t(8 + i); inter[i] = uint16_t(16 + i / 4); }
         intra[0] = 8;
         c->intra_matrix = intra; c->inter_matrix = inter; c->gop_length = 4; })},
};
// clang-format on

class EncoderStreams : public ::testing::TestWithParam<StreamCase> {};

// Three comparisons of one stream, from the strictest to the loosest: the program's own decoder
// against the reconstruction, the reconstruction against the source, and a foreign decoder against
// the reconstruction. The first shows that encoder and decoder hold the same references, the
// second that they are references of the right scene.
TEST_P(EncoderStreams, DecodersAgreeWithTheReconstruction) {
    const StreamCase& c = GetParam();
    Settings st = c.st;
    Encoded enc = encode(st);
    ASSERT_EQ(enc.open_ret, 0) << enc.log;
    ASSERT_EQ(enc.encode_ret, 0) << enc.log;
    ASSERT_EQ(enc.recon.size(), size_t(st.frames));

    // The program's decoder reproduces the reconstruction bit for bit.
    const std::vector<Picture> ours = api_decode(enc.stream, "mpeg2video");
    // The mpeg2video decoder is used for the MPEG-1 streams as well. The counts are asserted
    // before the loop because it indexes both lists.
    ASSERT_EQ(ours.size(), enc.recon.size());
    for (size_t i = 0; i < ours.size(); i++)
        ASSERT_TRUE(ours[i] == enc.recon[i]) << "picture " << i << ", "
                                             << psnr(ours[i], enc.recon[i]) << " dB";

    // The reconstruction is a fair picture of the source.
    EXPECT_GT(mean_luma_psnr(enc.recon, enc.sources), 24.0);

    // Placed after the program's own checks, so a machine without the tool still runs those and
    // skips only the second opinion.
    if (!have_tool("mpeg2dec"))
        GTEST_SKIP() << "mpeg2dec missing";
    TempDir dir;
    std::string messages;
    const std::vector<Picture> ref = mpeg2dec(dir, enc.stream, "es.m2v", &messages);
    EXPECT_EQ(complaints(messages), "");
    // A 4:2:2 stream is thus checked only for complaints by the reference decoder; its samples
    // have already been compared exactly above.
    if (st.pix_fmt == PIX_FMT_YUV420P) {  // mpeg2dec's pgm output is 4:2:0 only
        ASSERT_EQ(ref.size(), enc.recon.size());
        for (size_t i = 0; i < ref.size(); i++) {
            // Streams code whole macroblocks, so a 170x100 picture is coded as 176x112. The extra
            // columns and rows are cut off before the comparison.
            const Picture r = crop420(ref[i], st.w, st.h);
            // Not exact equality: the standards allow inverse transforms to round differently, and
            // the small differences add up along P-pictures. 50 dB is a mean squared error of
            // about 0.65.
            EXPECT_GE(psnr(r, enc.recon[i]), 50.0) << "picture " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Mpeg12, EncoderStreams, ::testing::ValuesIn(kStreamCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 170x100 is not a multiple of 16 on purpose: the encoder's sums must cover the samples of the
// picture and not the padding that fills the last macroblocks. Any sample too many or too few
// breaks the equality.
TEST(EncoderStreams, PsnrSumsAreTheReconstructionsErrors) {
    Settings st = sized("mpeg2video", 170, 100, PAL, 5,
                        [](SonvidContext* c) { c->flags |= CODEC_FLAG_PSNR; });
    Encoded enc = encode(st);
    ASSERT_EQ(enc.encode_ret, 0) << enc.log;
    uint64_t se[3] = {};
    for (size_t i = 0; i < enc.recon.size(); i++) {
        const Picture& r = enc.recon[i];
        const Picture& s = enc.sources[i];
        using Plane = std::vector<uint8_t> Picture::*;
        // Pointers to members let one loop run over the three planes in the order in which the
        // encoder keeps its sums.
        const Plane planes[3] = {&Picture::y, &Picture::u, &Picture::v};
        for (int k = 0; k < 3; k++)
            for (size_t j = 0; j < (r.*planes[k]).size(); j++) {
                const int d = int((r.*planes[k])[j]) - (s.*planes[k])[j];
                // The difference is signed, at most 255 either way, so its square of up to 65025
                // fits an int; the sum over the pictures is kept in 64 bits like the encoder's.
                se[k] += uint64_t(d * d);
            }
    }
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(enc.psnr_error[k], se[k]) << "plane " << k;
}

// ---- headers -------------------------------------------------------------------------------

TEST(EncoderHeaders, ReadBackAsSet) {
    // Twenty pictures with a GOP of 15 give two GOPs, of 15 and 5 pictures, so the time code can
    // be checked once on each side of the minute, where drop-frame counting leaves out labels.
    Settings st = sized("mpeg2video", 720, 480, NTSC, 20, [](SonvidContext* c) {
        c->bit_rate = 5000000;
        c->maxrate = 9000000;
        c->bufsize = 1835008;
        c->sample_aspect_ratio = AVRatio{8, 9};  // 4:3 on 720x480
        c->gop_length = 15;
        c->flags2 |= CODEC_FLAG2_DROP_FRAME_TIMECODE;
        // Nine pictures before 00:01:00;02 (no labels 00 and 01 in minute one).
        c->timecode_frame_start = 1800 - 2 - 9;
    });
    Encoded enc = encode(st, false);
    ASSERT_EQ(enc.encode_ret, 0) << enc.log;
    const walker::Stream ws = walker::walk(enc.stream);
    ASSERT_EQ(ws.error, "");
    ASSERT_FALSE(ws.sequences.empty());
    const walker::SequenceHeader& sh = ws.sequences[0];
    EXPECT_TRUE(sh.mpeg2);
    EXPECT_EQ(sh.width, 720);
    EXPECT_EQ(sh.height, 480);
    // 720 * 8 / (480 * 9) is 4/3, which MPEG-2 codes as display ratio 2. MPEG-2 stores the shape
    // of the display and not of the sample.
    EXPECT_EQ(sh.aspect_code, 2);
    EXPECT_EQ(sh.frame_rate_code, 4);
    // The header counts in units of 400 bit/s, rounded up, and carries the maximum rate, not the
    // average of 5000000: 9000000 gives 22500.
    EXPECT_EQ(sh.bit_rate, (9000000 + 399) / 400);
    // Counted in units of 16384 bits: 1835008 is exactly 112 of them.
    EXPECT_EQ(sh.vbv_buffer_size, 1835008 / 16384);
    EXPECT_EQ(sh.profile_and_level, 0x48);  // Main profile, Main level
    EXPECT_EQ(sh.progressive_sequence, 1);
    EXPECT_EQ(sh.chroma_format, 1);
    ASSERT_EQ(ws.gops.size(), 2u);
    // GOP 1 starts at frame count 1789 (00:00:59;19); GOP 2 fifteen pictures later at
    // 1804, which drop-frame labels 00:01:00;06.
    EXPECT_EQ(ws.gops[0].drop_frame, 1);
    // 1789 is 59 * 30 + 19, and nothing has been dropped in minute zero. For the second GOP, 1804
    // plus the two dropped labels is 1806, that is 60 * 30 + 6.
    EXPECT_EQ(ws.gops[0].minutes, 0);
    EXPECT_EQ(ws.gops[0].seconds, 59);
    EXPECT_EQ(ws.gops[0].pictures, 19);
    EXPECT_EQ(ws.gops[1].minutes, 1);
    EXPECT_EQ(ws.gops[1].seconds, 0);
    EXPECT_EQ(ws.gops[1].pictures, 6);
    ASSERT_EQ(ws.pictures.size(), 20u);
    for (size_t i = 0; i < ws.pictures.size(); i++) {
        // Without B-pictures coded and display order are the same, so pictures 0 and 15 are intra
        // (1), the rest are P (2), and the temporal reference simply counts up from 0 again in
        // each GOP.
        EXPECT_EQ(ws.pictures[i].type, i % 15 == 0 ? 1 : 2) << i;
        EXPECT_EQ(ws.pictures[i].temporal_reference, int(i % 15)) << i;
        EXPECT_EQ(ws.pictures[i].slices, 30) << i;  // one slice per macroblock row
        EXPECT_EQ(ws.pictures[i].vbv_delay, 0xFFFF) << "variable rate";
    }

    // The headers have been checked with the tests' own walker by now; mediainfo adds a reader
    // that shares no code with this program.
    if (!have_tool("mediainfo"))
        GTEST_SKIP() << "mediainfo missing";
    TempDir dir;
    const std::string file = dir / "h.m2v";
    write_file(file, enc.stream);
    // The fields come back in one line with bars between them. The buffer size is reported in
    // bytes: 1835008 / 8 = 229376.
    EXPECT_EQ(shell_output("mediainfo --Inform='Video;%Format_Profile%|%FrameRate_Num%/"
                           "%FrameRate_Den%|%DisplayAspectRatio/String%|%BitRate_Maximum%|"
                           "%BufferSize%|%TimeCode_FirstFrame%' '" +
                           file + "'"),
              "Main@Main|30000/1001|4:3|9000000|229376|00:00:59;19");
}

// The settings are chosen to fall within MPEG-1's constrained parameters: 330 macroblocks, under
// 9900 of them a second, 1150000 bit/s and a buffer of 20 units, which is the most allowed. The
// short me_range keeps the vector codes small, which is a condition too. Raising any of these can
// clear the flag.
TEST(EncoderHeaders, Mpeg1SequenceAndConstrainedParameters) {
    Settings st = sized("mpeg1video", 352, 240, NTSC, 3, [](SonvidContext* c) {
        c->bit_rate = c->maxrate = c->minrate = 1150000;
        c->bufsize = 40 * 1024 * 8;
        c->me_range = 64;
    });
    Encoded enc = encode(st, false);
    ASSERT_EQ(enc.encode_ret, 0) << enc.log;
    const walker::Stream ws = walker::walk(enc.stream);
    ASSERT_EQ(ws.sequences.size(), 1u);
    EXPECT_FALSE(ws.sequences[0].mpeg2);
    EXPECT_EQ(ws.sequences[0].frame_rate_code, 4);
    // 1150000 / 400 is 2875 without a remainder, and the buffer of 327680 bits is 20 units of
    // 16384.
    EXPECT_EQ(ws.sequences[0].bit_rate, 2875);
    EXPECT_EQ(ws.sequences[0].vbv_buffer_size, 20);
    EXPECT_EQ(ws.sequences[0].constrained, 1);
    EXPECT_EQ(ws.sequences[0].aspect_code, 1);
    // With minrate, maxrate and bit_rate equal the pictures carry a real vbv_delay; 0xFFFF is the
    // mark of variable rate.
    for (const walker::PictureHeader& p : ws.pictures) {
        EXPECT_EQ(p.slices, 1) << "one slice per MPEG-1 picture";
        EXPECT_NE(p.vbv_delay, 0xFFFF) << "constant rate";
    }
}

// ---- rate control --------------------------------------------------------------------------

// The stream's bit rate in bit/s.
double stream_rate(const Encoded& e, const Settings& st) {
    // Bits per picture times pictures per second. The division is by the pictures actually coded,
    // so a lone end code adds four bytes and no picture. The multiplication starts from a double,
    // so no step is cut to an integer. At 1000k, 1800 pictures last 60.06 s and should take
    // 7507500 bytes.
    return double(e.stream.size()) * 8 * st.time_base.den / st.time_base.num /
           double(e.sizes.size());
}

// 60 s of moving 720x480 at 29.97 Hz: long enough that the default tolerance (bt,
// 4000000 bits, which one pass may run over by) is a small part of the whole.
constexpr int kRateFrames = 1800;

// The parameter is the target rate in bit/s.
class RateControl : public ::testing::TestWithParam<int> {};
// A type of its own, so that the two-pass test, which encodes everything twice, can run on fewer
// rates than the one-pass test.
class TwoPassRateControl : public ::testing::TestWithParam<int> {};

// The waves at half their contrast with the noise, without the striped block: at
// 720x480 its fixed-quantiser rates span 640k (quantiser 31) to 11200k (quantiser 2),
// so every target from 1000k to 8000k is within reach.
Settings rate_settings(int rate, int flags) {
    // rate and flags are captured by value, because the function object is kept in the result and
    // called after this function has returned.
    Settings st = sized("mpeg2video", 720, 480, NTSC, kRateFrames, [rate, flags](SonvidContext* c) {
        c->bit_rate = rate;
        c->flags |= flags;
    });
    st.contrast = 0.5;
    st.block = 0;
    return st;
}

TEST_P(RateControl, OnePassMeetsTheBitRate) {
    const int rate = GetParam();
    const Settings st = rate_settings(rate, 0);
    // Reconstructions are not kept: 1800 pictures of 720x480 would take over 900 MB, and as much
    // again for the sources.
    Encoded enc = encode(st, false);
    ASSERT_EQ(enc.encode_ret, 0) << enc.log;
    // The rate is a mean over coded pictures, so a dropped picture would go unnoticed in it; the
    // count makes sure that none was.
    ASSERT_EQ(enc.sizes.size(), size_t(kRateFrames));
    std::printf("one pass at %dk: %.4f of the target\n", rate / 1000, stream_rate(enc, st) / rate);
    EXPECT_NEAR(stream_rate(enc, st) / rate, 1.0, 0.03);
}

// The first pass writes one line of statistics per picture; these are joined into one text and
// given to a second encoder that codes the same scene. Knowing the cost of every picture in
// advance is why the result is held to 1 percent, where one pass is allowed 3.
TEST_P(TwoPassRateControl, TwoPassesMeetTheBitRate) {
    const int rate = GetParam();
    const Settings first = rate_settings(rate, CODEC_FLAG_PASS1);
    Encoded pass1 = encode(first, false);
    ASSERT_EQ(pass1.encode_ret, 0) << pass1.log;
    ASSERT_EQ(pass1.stats.size(), size_t(kRateFrames));
    std::string log;
    for (const std::string& line : pass1.stats)
        log += line;
    // Starts from the first pass's settings so that both passes see the same pictures, then
    // replaces the whole setup, which also drops the PASS1 flag.
    Settings second = first;
    // log is captured by reference; that holds because encode() runs the setup while this function
    // is still active.
    second.setup = [rate, &log](SonvidContext* c) {
        c->bit_rate = rate;
        c->flags |= CODEC_FLAG_PASS2;
        // The context gets a duplicate of its own, so its statistics do not depend on the local
        // string.
        c->stats_in = av_strdup(log.c_str());
    };
    Encoded pass2 = encode(second, false);
    ASSERT_EQ(pass2.open_ret, 0) << pass2.log;
    ASSERT_EQ(pass2.encode_ret, 0) << pass2.log;
    std::printf("two passes at %dk: %.4f of the target\n", rate / 1000,
                stream_rate(pass2, second) / rate);
    EXPECT_NEAR(stream_rate(pass2, second) / rate, 1.0, 0.01);
}

// Turns 1000000 into "1000k", since a bare parameter index in the test name would not say which
// rate failed.
auto rate_name = [](const auto& info) { return std::to_string(info.param / 1000) + "k"; };
INSTANTIATE_TEST_SUITE_P(Mpeg2, RateControl, ::testing::Values(1000000, 2000000, 4000000, 8000000),
                         rate_name);
// The ends of the range: the curve fit has the least room at 1000k and the most at 8000k.
INSTANTIATE_TEST_SUITE_P(Mpeg2, TwoPassRateControl, ::testing::Values(1000000, 8000000),
                         rate_name);

// The DVD's buffer: variable rate up to 9000k in 1835008 bits, and constant rate with
// minrate = maxrate = b; Annex C's verifier finds no underflow or overflow.
struct VbvCase {
    // minrate = 0 means variable rate; minrate equal to maxrate means constant rate. The test
    // derives from this which rules of the buffer model apply.
    const char* name;
    int bit_rate, minrate, maxrate;
    int motion = 1;  // 0: a still picture, whose P-pictures need stuffing at constant rate
};
class DvdBuffer : public ::testing::TestWithParam<VbvCase> {};

// The encoder keeps its own account of the buffer while coding; this test recomputes the fullness
// from nothing but the finished stream. The two have to agree, or a player with a buffer of this
// size would run dry or spill over.
TEST_P(DvdBuffer, AnnexCVerifierAccepts) {
    const VbvCase& v = GetParam();
    // v refers to the test's parameter, which outlives the call to encode(). 300 pictures are
    // about ten seconds; the still case needs no more than two.
    Settings st = sized("mpeg2video", 720, 480, NTSC, v.motion ? 300 : 60, [&v](SonvidContext* c) {
        c->bit_rate = v.bit_rate;
        c->minrate = v.minrate;
        c->maxrate = v.maxrate;
        c->bufsize = 1835008;
        // Playback starts with the buffer three quarters full, 1376256 bits, which leaves room for
        // the first I-picture to be taken out and for bits to come in.
        c->rc_init_occupancy = 1835008 * 3 / 4;
        c->gop_length = 15;
    });
    st.motion = v.motion;
    Encoded enc = encode(st, false);
    ASSERT_EQ(enc.encode_ret, 0) << enc.log;
    EXPECT_EQ(enc.log.find("rc buffer underflow"), std::string::npos);
    const walker::Stream ws = walker::walk(enc.stream);
    ASSERT_EQ(ws.pictures.size(), size_t(st.frames));
    const bool cbr = v.minrate == v.maxrate;
    if (!v.motion) {
        // Still pictures take far less than the rate brings: zero bytes fill the rest.
        int stuffed = 0;
        for (const walker::PictureHeader& p : ws.pictures) {
            // One past the last byte of the picture. Coded slice data cannot hold four zero bytes
            // in a row, since that would look like the start of a start code, so four zeros at the
            // end can only be stuffing.
            const size_t end = size_t(p.first_byte + p.bytes);
            stuffed += end >= 4 && enc.stream[end - 1] == 0 && enc.stream[end - 2] == 0 &&
                       enc.stream[end - 3] == 0 && enc.stream[end - 4] == 0;
        }
        // Not every picture has to be stuffed: I-pictures are large, and the P-pictures after them
        // may still be refining. More than half is enough to show that the filling works.
        EXPECT_GT(stuffed, st.frames / 2);
    }
    // The rate and size are taken from the sequence header, as a decoder would, and turned back
    // from units of 400 bit/s and 16384 bits. The last argument tells the model whether the rate
    // is variable; at constant rate bits keep arriving even when the buffer is full.
    const walker::VbvResult r =
        walker::check_vbv(ws, ws.sequences[0].bit_rate * 400.0,
                          ws.sequences[0].vbv_buffer_size * 16384.0, 30000.0 / 1001, !cbr);
    EXPECT_TRUE(r.ok) << r.problem << " (fullness " << r.min_fullness << ".." << r.max_fullness
                      << ")";
    if (cbr) {
        // At constant rate the stream carries the rate's bits less what stays in the
        // buffer: never more than the buffer apart.
        const double duration = st.frames * 1001.0 / 30000;
        // For the 300 pictures at 6000k that is 60060000 bits, give or take one buffer.
        EXPECT_NEAR(double(enc.stream.size()) * 8, v.bit_rate * duration, 1835008.0);
        // Every picture's vbv_delay is the time its start code waits in a decoder
        // following the first one's: removal a picture period apart, bits arriving at
        // the rate.
        const double rate = ws.sequences[0].bit_rate * 400.0, period = 1001.0 / 30000;
        // The moment the first picture leaves the buffer, counted from the arrival of the stream's
        // first bit: the time for all bytes up to and including its four-byte start code, plus its
        // own delay in ticks of 90 kHz.
        const double t0 = double(ws.pictures[0].offset + 4) * 8 / rate +
                          ws.pictures[0].vbv_delay / 90000.0;
        for (size_t n = 1; n < ws.pictures.size(); n++) {
            const double arrival = double(ws.pictures[n].offset + 4) * 8 / rate;
            // Picture n leaves n periods after the first; what lies between the arrival of its
            // start code and that moment is its delay. The margin of two ticks covers the rounding
            // of the coded values.
            const double expected = (t0 + double(n) * period - arrival) * 90000;
            ASSERT_NEAR(ws.pictures[n].vbv_delay, expected, 2.0) << "picture " << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Mpeg2, DvdBuffer,
                         ::testing::Values(VbvCase{"vbr_9000k", 6000000, 0, 9000000},
                                           VbvCase{"cbr_6000k", 6000000, 6000000, 6000000},
                                           VbvCase{"cbr_9000k", 9000000, 9000000, 9000000},
                                           VbvCase{"cbr_9000k_still", 9000000, 9000000, 9000000, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EncoderBuffer, LargePicturesAreCodedAgainUntilTheyFit) {
    // A tiny buffer: every first attempt at the starting lambda overshoots a third of
    // it, so pictures are coded again at higher lambdas.
    auto tight = [](SonvidContext* c) {
        // 400000 bit/s at 25 pictures a second is 16000 bits per picture on average, so the buffer
        // holds some twelve pictures and an I-picture at low quantisers takes a large part of it.
        c->bit_rate = c->maxrate = 400000;
        c->bufsize = 200000;
        c->rc_init_occupancy = 150000;
        c->lmax = 31 * 118;
    };
    Settings st = sized("mpeg2video", 352, 288, PAL, 10, tight);
    Encoded enc = encode(st, false);
    ASSERT_EQ(enc.encode_ret, 0) << enc.log;
    // Without the follow-up the same settings give larger pictures.
    Settings loose = st;
    // Replaces the tight setup completely: same rate and scene, but no maximum rate and no buffer,
    // hence no limit on a single picture.
    loose.setup = [](SonvidContext* c) { c->bit_rate = 400000; };
    Encoded free_run = encode(loose, false);
    // The first picture is compared because it starts from the same state in both runs; later ones
    // depend on what each run has spent so far.
    EXPECT_LT(enc.sizes[0], free_run.sizes[0]);
    // The limit in bits is 50000 for a third of the starting occupancy plus 16000 for one picture
    // period, 66000 in all, or 8250 bytes.
    for (int size : enc.sizes)
        EXPECT_LE(size * 8, 150000 / 3 + 400000 / 25) << "a picture beyond a third of the buffer";
}

// ---- motion search -------------------------------------------------------------------------


// Encodes pictures of the scene moving `motion` samples each through a context kept
// open, calling check after every coded picture.
void encode_with(const Settings& st, const std::function<void(SonvidContext*, int)>& check) {
    // encode() has destroyed its context when it returns, and with it the vectors. Here the
    // callback sees the encoder's state straight after each picture, before the next one
    // overwrites it.
    CtxPtr ctx = make_context(st);
    ASSERT_EQ(sonvid_open(ctx.get(), sonvid_find_encoder_by_name(st.codec)), 0);
    std::vector<uint8_t> buf(1 << 20);
    Source src(st.w, st.h, st.pix_fmt);
    for (int n = 0; n < st.frames; n++) {
        scene(src, n, st.motion);
        AVFrame f;
        sonvid_get_frame_defaults(&f);
        f.data[0] = src.y.data();
        f.data[1] = src.u.data();
        f.data[2] = src.v.data();
        f.linesize[0] = src.w;
        f.linesize[1] = f.linesize[2] = src.cw;
        f.pts = n;
        f.quality = ctx->global_quality;
        // Each call has to deliver its picture at once, so st must not ask for B-pictures or frame
        // skipping; otherwise the picture number given to check would not match the picture just
        // coded.
        ASSERT_GT(sonvid_encode_video(ctx.get(), buf.data(), int(buf.size()), &f), 0);
        check(ctx.get(), n);
    }
}

// The vectors of the inter macroblocks of the P picture just coded (which become the
// temporal predictors of the next).
template <class F>
void for_each_inter_vector(SonvidContext* ctx, F f) {
    // The state belongs to the last P-picture. After an I-picture there are no new vectors to
    // read, so the callers leave those pictures out.
    const MpegEncoderState* e = encoder_state(ctx);
    const MpegVideoState* s = &e->s;
    for (int y = 0; y < s->mb_rows; y++)
        for (int x = 0; x < s->mb_cols; x++) {
            // Rows are mb_row_stride entries apart, not mb_cols; counting in mb_cols would drift
            // into the wrong macroblock from the second row on.
            const int xy = y * s->mb_row_stride + x;
            // Intra macroblocks have no vector of their own and are passed over. The two
            // components are horizontal and vertical, in half samples.
            if (e->mb_type[xy] & CANDIDATE_INTER)
                f(x, y, e->p_mv_prev[xy][0], e->p_mv_prev[xy][1]);
        }
}

TEST(MotionSearch, StaticContentGivesZeroVectorsAndSkips) {
    Settings st = sized("mpeg2video", 352, 288, PAL, 6, [](SonvidContext* c) {
        // A fixed quantiser takes rate control out of the test: the quantiser does not change from
        // picture to picture, so once the error is refined nothing is left to code.
        c->flags |= CODEC_FLAG_QSCALE;
        c->global_quality = 4 * 118;
    });
    st.motion = 0;
    // 352 / 16 by 288 / 16: 396 macroblocks.
    const int mbs = 22 * 18;
    int last_skips = 0;
    encode_with(st, [&](SonvidContext* ctx, int n) {
        if (n == 0)
            return;
        EXPECT_EQ(ctx->last_coded_picture->pict_type, PICT_TYPE_P);
        int inter = 0;
        for_each_inter_vector(ctx, [&](int x, int y, int mx, int my) {
            inter++;
            EXPECT_EQ(mx, 0) << "mb " << x << "," << y;
            EXPECT_EQ(my, 0) << "mb " << x << "," << y;
        });
        // Every macroblock must be inter coded. Without this the vector checks could pass simply
        // because there were few vectors to look at.
        EXPECT_EQ(inter, mbs);
        // The first P pictures still refine the I-picture's quantisation error; then
        // every macroblock is skipped but the first and last of each row, which its
        // slice keeps.
        EXPECT_GE(ctx->skip_count, last_skips) << "picture " << n;
        last_skips = ctx->skip_count;
        if (n >= 3) {
            // Two per row in 18 rows cannot be skipped, so 396 - 36 = 360 are.
            EXPECT_EQ(ctx->skip_count, mbs - 2 * 18) << "picture " << n;
        }
    });
}

TEST(MotionSearch, VectorsStayWithinMeRange) {
    // Fast motion (three times the scene's speed) against small ranges: every vector of
    // every inter macroblock stays within the range, in half samples.
    for (int range : {8, 32}) {
        // A range of 8 allows vectors from -8 to 7 half samples, that is from -4 to 3.5 samples;
        // 32 allows -16 to 15.5 samples.
        Settings st = sized("mpeg2video", 352, 288, PAL, 6,
                            [range](SonvidContext* c) { c->me_range = range; });
        // At this speed the block moves 12 samples, or 24 half samples, per picture: out of reach
        // for the small range and within the large one.
        st.motion = 3;
        int max_seen = 0;
        encode_with(st, [&](SonvidContext* ctx, int n) {
            // Scene change detection is on, so a picture of this fast scene may turn intra; it
            // would bring no new vectors.
            if (n == 0 || ctx->last_coded_picture->pict_type != PICT_TYPE_P)
                return;
            for_each_inter_vector(ctx, [&](int x, int y, int mx, int my) {
                for (int v : {mx, my}) {
                    max_seen = std::max(max_seen, std::abs(v));
                    EXPECT_LT(v, range) << "mb " << x << "," << y;
                    EXPECT_GE(v, -range) << "mb " << x << "," << y;
                }
            });
        });
        // Guards against a search that stays near zero and so keeps within any range.
        EXPECT_GT(max_seen, range / 2) << "the scene moves beyond the range";
    }
}

// A fixed quantiser on moving content: a larger pattern search or a better
// comparison does not lose quality.
TEST(MotionSearch, BetterSearchesDoNotLoseQuality) {
    // Encodes the same scene at the same quantiser with one search setting changed, and returns
    // quality and size. Both are needed: at a fixed quantiser a poorer search shows mainly as more
    // bits.
    auto run = [](std::function<void(SonvidContext*)> extra) {
        Settings st = sized("mpeg2video", 352, 288, PAL, 12, [extra](SonvidContext* c) {
            c->flags |= CODEC_FLAG_QSCALE;
            c->global_quality = 4 * 118;
            // The base run passes nullptr and so changes nothing.
            if (extra)
                extra(c);
        });
        st.motion = 2;
        Encoded enc = encode(st);
        EXPECT_EQ(enc.encode_ret, 0) << enc.log;
        return std::make_pair(mean_luma_psnr(enc.recon, enc.sources), enc.stream.size());
    };
    const auto base = run(nullptr);
    for (auto extra : std::vector<std::function<void(SonvidContext*)>>{
             [](SonvidContext* c) { c->dia_size = 2; },
             [](SonvidContext* c) { c->dia_size = 4; },
             [](SonvidContext* c) { c->cmp = c->subcmp = 2; },
             [](SonvidContext* c) { c->subcmp = c->mbcmp = 1; },
         }) {
        const auto better = run(extra);
        // At the same quantiser the quality stays (a few hundredths of a dB either way)
        // and the better search needs no more bits for it.
        EXPECT_GE(better.first, base.first - 0.05);
        // A better score for single blocks does not ensure fewer bits for the whole stream, so 2
        // percent more is accepted.
        EXPECT_LE(double(better.second), double(base.second) * 1.02);
    }
}

// ---- time stamps and the queue -------------------------------------------------------------

TEST(EncoderInput, TimeStamps) {
    // No pictures are asked for in the settings, because the test feeds its own frames. One still
    // picture serves for all five calls; only the time stamp changes.
    Settings st = sized("mpeg2video", 64, 48, PAL, 0, nullptr);
    CtxPtr ctx = make_context(st);
    ASSERT_EQ(sonvid_open(ctx.get(), sonvid_find_encoder_by_name("mpeg2video")), 0);
    std::vector<uint8_t> buf(1 << 18);
    Source src(64, 48, PIX_FMT_YUV420P);
    scene(src, 0);
    AVFrame f;
    sonvid_get_frame_defaults(&f);
    f.data[0] = src.y.data();
    f.data[1] = src.u.data();
    f.data[2] = src.v.data();
    f.linesize[0] = 64;
    f.linesize[1] = f.linesize[2] = 32;
    LogCapture log;
    // The second 1 is refused and must not move the encoder's notion of the last stamp, or the 2
    // after it would fail as well. The picture without a stamp then gets the last one plus one, 3.
    const int64_t stamps[] = {0, 1, 1, 2, NO_TIMESTAMP};
    const int expect[] = {1, 1, -1, 1, 1};
    for (int i = 0; i < 5; i++) {
        f.pts = stamps[i];
        const int r = sonvid_encode_video(ctx.get(), buf.data(), int(buf.size()), &f);
        // A positive result is a size in bytes that the test does not care about, so it is folded
        // to 1; zero and errors are compared as they are.
        EXPECT_EQ(r > 0 ? 1 : r, expect[i]) << "picture " << i;
        // The last picture was given no stamp to compare with; its guessed value is checked after
        // the loop.
        if (r > 0 && i < 4) {
            EXPECT_EQ(ctx->last_coded_picture->pts, stamps[i]);
        }
    }
    EXPECT_NE(log.str().find("Error, Invalid timestamp=1, last=1\n"), std::string::npos);
    EXPECT_NE(log.str().find("Warning: AVFrame.pts=? trying to guess (3)\n"), std::string::npos);
    EXPECT_EQ(ctx->last_coded_picture->pts, 3);
}

TEST(EncoderInput, GopAndForcedIntraPictures) {
    Settings st = sized("mpeg2video", 64, 48, PAL, 0, [](SonvidContext* c) {
        c->gop_length = 5;
        // Otherwise a detected cut could add an I-picture of its own, and the pattern of types
        // would no longer follow from the GOP length and the request alone.
        c->sc_threshold = 1000000000;  // no scene cuts
    });
    CtxPtr ctx = make_context(st);
    ASSERT_EQ(sonvid_open(ctx.get(), sonvid_find_encoder_by_name("mpeg2video")), 0);
    std::vector<uint8_t> buf(1 << 18);
    Source src(64, 48, PIX_FMT_YUV420P);
    std::string types;
    for (int n = 0; n < 13; n++) {
        scene(src, n);
        AVFrame f;
        sonvid_get_frame_defaults(&f);
        f.data[0] = src.y.data();
        f.data[1] = src.u.data();
        f.data[2] = src.v.data();
        f.linesize[0] = 64;
        f.linesize[1] = f.linesize[2] = 32;
        f.pts = n;
        // Zero leaves the choice to the encoder.
        f.pict_type = n == 7 ? PICT_TYPE_I : 0;  // the caller asks for an I-picture
        ASSERT_GT(sonvid_encode_video(ctx.get(), buf.data(), int(buf.size()), &f), 0);
        types += av_get_pict_type_char(ctx->last_coded_picture->pict_type);
    }
    // Picture 5 is intra because the GOP of 5 is full. The request at 7 starts the count anew, so
    // the next one comes at 7 + 5 = 12 and not at 10.
    EXPECT_EQ(types, "IPPPPIPIPPPPI");
}

TEST(EncoderInput, SceneCutBecomesAnIntraPicture) {
    Settings st = sized("mpeg2video", 176, 144, PAL, 0, nullptr);
    CtxPtr ctx = make_context(st);
    ASSERT_EQ(sonvid_open(ctx.get(), sonvid_find_encoder_by_name("mpeg2video")), 0);
    std::vector<uint8_t> buf(1 << 18);
    Source a(176, 144, PIX_FMT_YUV420P), b(176, 144, PIX_FMT_YUV420P);
    // Pictures 0 and 1 are both this one, so the P-picture between the start and the cut has a
    // perfect reference and gives the detector a quiet moment to compare with.
    scene(a, 0);
    // An unrelated picture: a smooth ramp, which no vector predicts.
    for (int j = 0; j < 144; j++)
        for (int i = 0; i < 176; i++)
            b.y[size_t(j) * 176 + i] = uint8_t(i * 255 / 175);
    std::fill(b.u.begin(), b.u.end(), 90);
    std::fill(b.v.begin(), b.v.end(), 160);
    std::string types;
    for (int n = 0; n < 4; n++) {
        const Source& s = n < 2 ? a : b;
        AVFrame f;
        sonvid_get_frame_defaults(&f);
        // AVFrame has pointers to writable samples only, while both sources are reached through a
        // const reference here.
        f.data[0] = const_cast<uint8_t*>(s.y.data());
        f.data[1] = const_cast<uint8_t*>(s.u.data());
        f.data[2] = const_cast<uint8_t*>(s.v.data());
        f.linesize[0] = 176;
        f.linesize[1] = f.linesize[2] = 88;
        f.pts = n;
        ASSERT_GT(sonvid_encode_video(ctx.get(), buf.data(), int(buf.size()), &f), 0);
        types += av_get_pict_type_char(ctx->last_coded_picture->pict_type);
    }
    EXPECT_EQ(types, "IPIP");
}

TEST(EncoderInput, FrameSkippingDropsUnchangedPictures) {
    Settings st = sized("mpeg2video", 176, 144, PAL, 6, [](SonvidContext* c) {
        // The pictures are identical, so their difference is zero and far below this threshold
        // whatever the comparison.
        c->skip_threshold = 100000000;
        c->skip_exp = 1;
        c->skipcmp = 0;  // sad
    });
    st.motion = 0;
    Encoded enc = encode(st, false);
    ASSERT_EQ(enc.encode_ret, 0) << enc.log;
    // encode() leaves a lone end code out of sizes, so this counts the pictures alone. For a
    // skipped picture the encode call returns 0, which is not an error.
    EXPECT_EQ(enc.sizes.size(), 1u) << "only the first picture is coded";
}

// A stream ends with one sequence end code, which decoders wait for before they show the
// last reference picture: on the last drained picture when B-pictures held pictures back,
// alone when the last picture had left already, and also when frame skipping drops the
// pictures the drain would have coded.
TEST(EncoderStreams, EndWithOneSequenceEndCode) {
    // pictures is the number the reference decoder must show. In the skipping case nine pictures
    // go in, all alike, and one comes out.
    struct Case {
        const char* name;
        int bf;
        bool skip;
        size_t pictures;  // that a decoder shows
    };
    for (const Case& c : {Case{"I and P", 0, false, 9}, Case{"B-pictures", 2, false, 9},
                          Case{"skipped while draining", 2, true, 1}}) {
        SCOPED_TRACE(c.name);
        // c is captured by value; the inner parameter is called ctx so as not to hide it.
        Settings st = sized("mpeg2video", 176, 144, PAL, 9, [c](SonvidContext* ctx) {
            ctx->bf = c.bf;
            if (c.skip) {
                ctx->skip_threshold = 100000000;
                ctx->skip_exp = 1;
                ctx->skipcmp = 0;
            }
        });
        // The pictures have to be identical for skipping to drop them; the other two cases need
        // the moving scene.
        if (c.skip)
            st.motion = 0;
        Encoded enc = encode(st, false);
        ASSERT_EQ(enc.encode_ret, 0) << enc.log;
        ASSERT_TRUE(ends_with_end_code(enc.stream));
        size_t codes = 0;
        // Written as i + 4 <= size, so that a stream shorter than four bytes does not make the
        // unsigned bound wrap around. Together with the check that the stream ends in the code, a
        // count of one also rules out an end code in the middle.
        for (size_t i = 0; i + 4 <= enc.stream.size(); i++)
            codes += enc.stream[i] == 0 && enc.stream[i + 1] == 0 && enc.stream[i + 2] == 1 &&
                     enc.stream[i + 3] == 0xB7;
        EXPECT_EQ(codes, 1u);
        if (!have_tool("mpeg2dec"))
            GTEST_SKIP() << "mpeg2dec missing";
        TempDir dir;
        std::string messages;
        // The decoder's count shows that the last reference picture came out; with_end_code() adds
        // nothing here, since the stream has been checked to end with the code.
        EXPECT_EQ(mpeg2dec(dir, enc.stream, "es.m2v", &messages).size(), c.pictures);
        EXPECT_EQ(complaints(messages), "");
    }
}

// ---- faults guarded against ----------------------------------------------------------------

TEST(EncoderFaults, ErrorRateAboveHundredIsClamped) {
    // The open accepts a rate of 250 and all four pictures are still coded, with no error from any
    // call.
    Settings st = sized("mpeg2video", 176, 144, PAL, 4, [](SonvidContext* c) { c->error_rate = 250; });
    Encoded enc = encode(st, false);
    ASSERT_EQ(enc.open_ret, 0);
    EXPECT_EQ(enc.encode_ret, 0) << enc.log;
    EXPECT_EQ(enc.sizes.size(), 4u);
}

// The expression parses, so the open succeeds; it has no value for any tex, being infinity less
// infinity, or 0/0 when tex is 0. The failure can therefore come only when a picture is coded, and
// must reach the caller as an error and not as a quantiser made from NaN.
TEST(EncoderFaults, RcEqWithoutAFiniteValueFailsThePicture) {
    Settings st = sized("mpeg2video", 176, 144, PAL, 3, [](SonvidContext* c) {
        av_free(c->rc_eq);
        c->rc_eq = av_strdup("tex/0-tex/0");  // NaN
    });
    Encoded enc = encode(st, false);
    ASSERT_EQ(enc.open_ret, 0);
    EXPECT_LT(enc.encode_ret, 0);
    EXPECT_NE(enc.log.find("Error evaluating rc_eq \"tex/0-tex/0\"\n"), std::string::npos) << enc.log;
}

TEST(EncoderFaults, DamagedPassLogIsRefusedWithItsLine) {
    Settings st = sized("mpeg2video", 176, 144, PAL, 0, [](SonvidContext* c) {
        c->flags |= CODEC_FLAG_PASS2;
        c->stats_in = av_strdup(
            "in:0 out:0 type:1 q:236 itex:100 ptex:0 mv:0 misc:10 fcode:1 bcode:1 mc-var:5 "
            "var:5 icount:99 skipcount:0 hbits:40;\n"
            "in:1 out:1 type:2 q:236 itex:0 ptex:junk mv:0 misc:10 fcode:1 bcode:1 mc-var:5 "
            "var:5 icount:0 skipcount:0 hbits:40;\n");
    });
    Encoded enc = encode(st, false);
    EXPECT_LT(enc.open_ret, 0);
    EXPECT_NE(enc.log.find("statistics are damaged at line 2"), std::string::npos) << enc.log;
}

TEST(EncoderFaults, OutputBufferTooSmallIsReported) {
    Settings st = sized("mpeg2video", 720, 576, PAL, 0, nullptr);
    CtxPtr ctx = make_context(st);
    ASSERT_EQ(sonvid_open(ctx.get(), sonvid_find_encoder_by_name("mpeg2video")), 0);
    Source src(720, 576, PIX_FMT_YUV420P);
    scene(src, 0);
    AVFrame f;
    sonvid_get_frame_defaults(&f);
    f.data[0] = src.y.data();
    f.data[1] = src.u.data();
    f.data[2] = src.v.data();
    f.linesize[0] = 720;
    f.linesize[1] = f.linesize[2] = 360;
    f.pts = 0;
    // The smallest buffer the interface names, against an intra picture of 1620 macroblocks, which
    // cannot fit into it at the starting quantiser.
    std::vector<uint8_t> buf(SONVID_MIN_BUFFER_SIZE);
    LogCapture log;
    // The call has to come back with an error, having noticed the end of the buffer instead of
    // writing past it.
    EXPECT_EQ(sonvid_encode_video(ctx.get(), buf.data(), int(buf.size()), &f), -1);
    EXPECT_NE(log.str().find("encoded frame too large\n"), std::string::npos);
}

}  // namespace
