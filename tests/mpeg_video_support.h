/*
 * Runs a generated scene through external MPEG-2 tools and through the codec library so that the
 * results can be compared plane by plane. Frames are written as Y4M, encoded into a byte vector
 * that may have its headers patched, then decoded either in-process through the parser or by
 * mpeg2dec into numbered files. Both decoding routes end in the same packed picture type, which
 * the equality and PSNR functions take. Tool failures come back as empty results, so a caller has
 * to check for emptiness before comparing. Log capture uses process-wide text and the library's
 * single log callback, so only one capture should live at a time.
 */
#pragma once
// Helpers of the MPEG video tests that make streams with mpeg2enc and judge them with
// mpeg2dec: scratch directories, a moving scene, header patching, decoding through the
// codec API and through mpeg2dec, and picture comparison.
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
#include <mutex>
#include <string>
#include <vector>

#include "codec/parser.h"
#include "codec/pixfmt.h"
#include "codec/sonvid.h"
#include "util/log.h"

namespace mpeg_video_test {
namespace fs = std::filesystem;

inline bool have_tool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns the raw status of std::system, so only the test against 0 is meaningful. The redirection
// binds to the last command of a compound line.
inline int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

inline const char* tavrin_binary() {
    const char* bin = std::getenv("TAVRIN_BINARY");
    return bin && access(bin, X_OK) == 0 ? bin : nullptr;
}

// A missing or unreadable file gives an empty vector, which reference_decode uses to find the end
// of the numbered pictures.
inline std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, const std::vector<uint8_t>& data) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Owns a directory for its lifetime. Pass it by reference: a copy would name the same directory
// and delete it when the copy dies.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char tmpl[] = "/tmp/mpeg_video_test_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const char* name) const { return (path / name).string(); }
};

// A moving scene of 4:2:0 pictures (sinusoids, a sliding block, a little noise); seed
// changes the scene, so that two streams cut together differ.
inline void write_y4m(const std::string& file, int w, int h, int frames, bool interlaced,
                      int seed = 0) {
    std::ofstream f(file, std::ios::binary);
    f << "YUV4MPEG2 W" << w << " H" << h << " F25:1 I" << (interlaced ? 't' : 'p')
      << " A1:1 C420jpeg\n";
    // Chroma planes are half size rounded down, so w and h should be even to match what a 4:2:0
    // reader expects.
    std::vector<uint8_t> y(size_t(w) * h), c(size_t(w / 2) * (h / 2));
    // The noise depends only on the seed, so the same arguments give the same file each time.
    uint32_t lcg = 1 + uint32_t(seed);
    for (int n = 0; n < frames; n++) {
        f << "FRAME\n";
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++) {
                // Odd lines of an interlaced frame are sampled half a frame later, which puts real
                // motion between the two fields.
                const double t = n + (interlaced && (j & 1) ? 0.5 : 0.0);
                double v = 128 + 50 * std::sin((i + 3 * t + 7 * seed) / 9.0) +
                           40 * std::cos((j - 2 * t) / (7.0 + seed));
                // The mask keeps the column non-negative when the block has moved past i: at i =
                // 0, t = 1, -4 & 63 is 60. The 20 by 24 block repeats every 64 columns and 48
                // rows, going right 4 pixels and up one line per frame.
                if (((i - int(4 * t)) & 63) < 20 && ((j + int(t)) % 48) < 24)
                    v = 230 - (i % 7) * 12;
                lcg = lcg * 1664525u + 1013904223u;
                // The top three bits give 0 to 7, so the noise is -4 to 3.
                v += int(lcg >> 29) - 4;
                y[size_t(j) * w + i] = uint8_t(std::clamp(int(v), 0, 255));
            }
        f.write(reinterpret_cast<const char*>(y.data()), std::streamsize(y.size()));
        for (int p = 0; p < 2; p++) {
            for (int j = 0; j < h / 2; j++)
                for (int i = 0; i < w / 2; i++)
                    c[size_t(j) * (w / 2) + i] = uint8_t(std::clamp(
                        int(128 + 40 * std::sin((i + j * (p + 1) + 2 * n + seed) / 11.0)), 0, 255));
            f.write(reinterpret_cast<const char*>(c.data()), std::streamsize(c.size()));
        }
    }
}

// Encodes the scene with mpeg2enc; the stream's bytes, empty when mpeg2enc failed.
inline std::vector<uint8_t> encode(const TempDir& dir, const std::string& name, int w, int h,
                                   int frames, const std::string& args, int seed = 0,
                                   bool interlaced = false) {
    const std::string y4m = (dir.path / (name + ".y4m")).string();
    const std::string out = (dir.path / name).string();
    write_y4m(y4m, w, h, frames, interlaced, seed);
    // args is left unquoted so that it can hold several options. On failure the Y4M file stays
    // until the TempDir is destroyed.
    if (run("mpeg2enc " + args + " -o '" + out + "' < '" + y4m + "'") != 0)
        return {};
    fs::remove(y4m);
    return read_file(out);
}

// Rewrites the size in every sequence header, sequence extension and sequence display
// extension of an elementary stream.
inline void patch_size(std::vector<uint8_t>& d, int w, int h) {
    // Twelve bytes is the furthest reach below: a display extension with colour description ends
    // at q[3], which is d[i + 11]. Picture data is never changed, only header fields.
    for (size_t i = 0; i + 12 <= d.size(); i++) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1)
            continue;
        uint8_t* p = &d[i + 4];
        if (d[i + 3] == 0xB3) {
            // Low 12 bits of each dimension: 1920x1080 is 0x780 and 0x438, giving bytes 78 04 38.
            p[0] = uint8_t(w >> 4);
            p[1] = uint8_t(((w & 15) << 4) | ((h >> 8) & 15));
            p[2] = uint8_t(h);
        } else if (d[i + 3] == 0xB5 && p[0] >> 4 == 1) {
            // Bits 12 and 13 of each dimension go here, with the width's pair split across two
            // bytes. A width of 4100 leaves 4 in the sequence header and 1 here.
            p[1] = uint8_t((p[1] & 0xFE) | ((w >> 13) & 1));
            p[2] = uint8_t((p[2] & 0x1F) | (((w >> 12) & 1) << 7) | (((h >> 12) & 3) << 5));
        } else if (d[i + 3] == 0xB5 && p[0] >> 4 == 2) {
            // 14-bit display width, marker, 14-bit display height after the video format
            // and the optional colour description.
            const int skip = (p[0] & 1) ? 3 : 0;
            uint8_t* q = p + 1 + skip;
            const uint32_t bits = uint32_t(w & 0x3FFF) << 15 | 1u << 14 | uint32_t(h & 0x3FFF);
            q[0] = uint8_t(bits >> 21);
            q[1] = uint8_t(bits >> 13);
            q[2] = uint8_t(bits >> 5);
            // The two sizes and the marker take 29 bits, so the last byte keeps its low three
            // bits.
            q[3] = uint8_t((q[3] & 0x07) | ((bits & 31) << 3));
        }
    }
}

// A decoded 4:2:0 or 4:2:2 picture, planes packed.
struct Picture {
    // Luma size, then chroma size. Equality looks only at the plane bytes, so dimensions and
    // pix_fmt need their own check; pix_fmt stays -1 except in pictures from grab.
    int w = 0, h = 0, cw = 0, ch = 0;
    int pix_fmt = -1;
    std::vector<uint8_t> y, u, v;
    bool operator==(const Picture& o) const { return y == o.y && u == o.u && v == o.v; }
};

// mpeg2dec -o pgm: one file per picture at the coded size, Y over U and V side by side.
inline std::vector<Picture> reference_decode(const std::string& stream, const std::string& dir) {
    fs::create_directories(dir);
    // The stream path must be absolute, because the shell changes directory before mpeg2dec opens
    // it.
    if (run("cd '" + dir + "' && mpeg2dec -o pgm '" + stream + "'") != 0)
        return {};
    std::vector<Picture> pics;
    for (int n = 0;; n++) {
        const std::vector<uint8_t> data = read_file(fs::path(dir) / (std::to_string(n) + ".pgm"));
        int w = 0, th = 0, maxv = 0, off = 0;
        if (data.empty() || std::sscanf(reinterpret_cast<const char*>(data.data()), "P5 %d %d %d%n",
                                        &w, &th, &maxv, &off) != 3)
            break;
        // %n stops right after the maximum value; one whitespace byte still separates it from the
        // pixels.
        off++;
        Picture pic;
        pic.w = w;
        // The image height is luma plus half as much chroma: 864 rows mean 576 of luma and 288
        // rows holding U on the left and V on the right.
        pic.h = th * 2 / 3;
        pic.cw = w / 2;
        pic.ch = pic.h / 2;
        const uint8_t* base = data.data() + off;
        pic.y.assign(base, base + size_t(w) * pic.h);
        for (int j = 0; j < pic.ch; j++) {
            const uint8_t* row = base + size_t(w) * (pic.h + j);
            pic.u.insert(pic.u.end(), row, row + pic.cw);
            pic.v.insert(pic.v.end(), row + pic.cw, row + 2 * pic.cw);
        }
        pics.push_back(std::move(pic));
    }
    return pics;
}

// The top-left w x h of a 4:2:0 picture, chroma rounded up.
inline Picture crop420(const Picture& p, int w, int h) {
    // The source must be at least w by h. An odd 175x143 crop keeps 88x72 chroma.
    Picture c;
    c.w = w;
    c.h = h;
    c.cw = (w + 1) / 2;
    c.ch = (h + 1) / 2;
    for (int j = 0; j < h; j++)
        c.y.insert(c.y.end(), p.y.begin() + j * p.w, p.y.begin() + j * p.w + w);
    for (int j = 0; j < c.ch; j++) {
        c.u.insert(c.u.end(), p.u.begin() + j * p.cw, p.u.begin() + j * p.cw + c.cw);
        c.v.insert(c.v.end(), p.v.begin() + j * p.cw, p.v.begin() + j * p.cw + c.cw);
    }
    return c;
}

// Raw 4:2:0 pictures of w x h back to back (chroma rounded up), as rawvideo writes them.
inline std::vector<Picture> split_raw420(const uint8_t* d, size_t size, int w, int h) {
    const size_t cw = size_t(w + 1) / 2, ch = size_t(h + 1) / 2;
    const size_t luma = size_t(w) * h, frame = luma + 2 * cw * ch;
    std::vector<Picture> pics;
    // An incomplete picture at the end is dropped. For 5x3, a frame is 15 + 2 * 3 * 2 = 27 bytes.
    for (size_t off = 0; off + frame <= size; off += frame) {
        Picture p;
        p.w = w;
        p.h = h;
        p.cw = int(cw);
        p.ch = int(ch);
        const uint8_t* b = d + off;
        p.y.assign(b, b + luma);
        p.u.assign(b + luma, b + luma + cw * ch);
        p.v.assign(b + luma + cw * ch, b + frame);
        pics.push_back(std::move(p));
    }
    return pics;
}

// Pools the squared error of all three planes, so in 4:2:0 luma carries two thirds of the weight.
// Planes of different sizes score 0.
inline double psnr(const Picture& a, const Picture& b) {
    if (a.y.size() != b.y.size() || a.u.size() != b.u.size() || a.v.size() != b.v.size())
        return 0;
    double se = 0;
    size_t n = 0;
    using Plane = std::vector<uint8_t> Picture::*;
    for (Plane pl : {&Picture::y, &Picture::u, &Picture::v}) {
        const auto& pa = a.*pl;
        const auto& pb = b.*pl;
        for (size_t i = 0; i < pa.size(); i++) {
            const double d = double(pa[i]) - pb[i];
            se += d * d;
        }
        n += pa.size();
    }
    // 99 stands for identical pictures and avoids dividing by zero. An error of 1 in every sample
    // gives about 48.1 dB.
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

// The worst PSNR over the pictures both lists have.
inline double worst_psnr(const std::vector<Picture>& a, const std::vector<Picture>& b) {
    // Stays 99 when either list is empty, and surplus pictures are ignored, so compare the list
    // lengths separately.
    double worst = 99;
    for (size_t i = 0; i < std::min(a.size(), b.size()); i++)
        worst = std::min(worst, psnr(a[i], b[i]));
    return worst;
}

// Copies row by row to leave out the linesize padding. Call it before the next decode call, since
// the size and format are read from the context.
inline Picture grab(const AVFrame& f, const SonvidContext* ctx) {
    Picture p;
    int sx = 0, sy = 0;
    sonvid_get_chroma_sub_sample(ctx->pix_fmt, &sx, &sy);
    p.w = ctx->width;
    p.h = ctx->height;
    p.pix_fmt = ctx->pix_fmt;
    p.cw = (p.w + (1 << sx) - 1) >> sx;
    p.ch = (p.h + (1 << sy) - 1) >> sy;
    for (int j = 0; j < p.h; j++)
        p.y.insert(p.y.end(), f.data[0] + j * f.linesize[0], f.data[0] + j * f.linesize[0] + p.w);
    for (int j = 0; j < p.ch; j++) {
        p.u.insert(p.u.end(), f.data[1] + j * f.linesize[1], f.data[1] + j * f.linesize[1] + p.cw);
        p.v.insert(p.v.end(), f.data[2] + j * f.linesize[2], f.data[2] + j * f.linesize[2] + p.cw);
    }
    return p;
}

struct CtxCloser {
    void operator()(SonvidContext* c) const { sonvid_free_context(c); }
};
struct ParserCloser {
    void operator()(AVParserState* p) const { av_parser_close(p); }
};

// Cuts the stream with the MPEG video parser and decodes every picture through the codec
// API (a picture's size is the context's after the call that gave it), draining at the end.
inline std::vector<Picture> api_decode(const std::vector<uint8_t>& data,
                                       const char* codec = "mpeg2video", size_t chunk = 4096) {
    sonvid_register_all();
    std::vector<Picture> pics;
    std::unique_ptr<SonvidContext, CtxCloser> ctx(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    // A failed open returns an empty list, just like a stream that yields no pictures.
    if (sonvid_open(ctx.get(), sonvid_find_decoder_by_name(codec)) < 0)
        return pics;
    std::unique_ptr<AVParserState, ParserCloser> parser(av_parser_init(CODEC_ID_MPEG2VIDEO));
    AVFrame frame;
    auto decode = [&](const uint8_t* buf, int size) {
        // One parser buffer may need several calls, each advancing by the bytes consumed. An
        // error, no progress or 1000 calls ends the loop; a picture delivered with r == 0 is still
        // kept.
        for (int guard = 0; size > 0 && guard < 1000; guard++) {
            int got = 0;
            sonvid_get_frame_defaults(&frame);
            const int r = sonvid_decode_video(ctx.get(), &frame, &got, buf, size);
            if (r < 0)
                break;
            if (got)
                pics.push_back(grab(frame, ctx.get()));
            if (r == 0)
                break;
            buf += r;
            size -= r;
        }
    };
    for (size_t pos = 0;;) {
        // Becomes 0 once the data is used up. Such empty calls make the parser release its last
        // picture, and the loop ends when one returns nothing.
        const int n = int(std::min(chunk, data.size() - pos));
        uint8_t* out = nullptr;
        int out_size = 0;
        const int used = av_parser_parse(parser.get(), ctx.get(), &out, &out_size,
                                         data.data() + pos, n, NO_TIMESTAMP, NO_TIMESTAMP);
        // The parser may consume less than it was offered, so the rest is offered again.
        pos += size_t(used);
        if (out_size > 0)
            decode(out, out_size);
        if (n == 0 && out_size <= 0)
            break;
    }
    // A null buffer of size 0 asks the decoder for pictures it still holds back; at most four are
    // taken.
    for (int i = 0; i < 4; i++) {
        int got = 0;
        sonvid_get_frame_defaults(&frame);
        sonvid_decode_video(ctx.get(), &frame, &got, nullptr, 0);
        if (!got)
            break;
        pics.push_back(grab(frame, ctx.get()));
    }
    return pics;
}

// Collects what the codec library logs while it lives (thread-safe: slice threads log too).
class LogCapture {
public:
    LogCapture() {
        // Cleared before the sink is installed, so older text is gone and the first new message is
        // kept.
        text().clear();
        av_log_set_callback(&LogCapture::sink);
    }
    // Restores the library's default callback, not whichever one was set before.
    ~LogCapture() { av_log_set_callback(av_log_default_callback); }
    std::string str() const {
        std::lock_guard<std::mutex> lock(mutex());
        return text();
    }
    size_t count(const std::string& needle) const {
        // Searches a copy, so the lock is not held meanwhile. Overlapping matches count: "aa"
        // occurs twice in "aaa".
        const std::string t = str();
        size_t n = 0;
        for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1))
            n++;
        return n;
    }

private:
    // Static because the callback is a plain function without an object to reach.
    static std::string& text() {
        static std::string t;
        return t;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static void sink(void*, int, const char* fmt, va_list vl) {
        // Formatted into a local buffer before taking the lock; messages over 1023 characters are
        // cut. The level is ignored.
        char line[1024];
        std::vsnprintf(line, sizeof(line), fmt, vl);
        std::lock_guard<std::mutex> lock(mutex());
        text() += line;
    }
};

}  // namespace mpeg_video_test
