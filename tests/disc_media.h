#pragma once
// Helpers of the tests that run the whole program on disc and recorder targets: a moving
// YUV4MPEG2 scene, a reader of MPEG program streams (MPEG-1 and MPEG-2 packs, VCD zero
// sectors) that hands back each stream's elementary bytes and first presentation time, and
// counters of MPEG audio layer II and AC-3 frames. They share no code with the program.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace disc_media {
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline std::string tavrin() {
    const char* p = std::getenv("TAVRIN_BINARY");
    return p ? p : "";
}

// Exit status of a shell command (128 + signal when it was killed).
inline int run(const std::string& cmd) {
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline bool have_tool(const char* t) {
    return run(std::string("command -v ") + t + " >/dev/null 2>&1") == 0;
}

// Standard output of a shell command.
inline std::string capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

inline Bytes read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string read_text(const fs::path& p) {
    const Bytes b = read_bytes(p);
    return std::string(b.begin(), b.end());
}

inline void write_bytes(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/disc_media_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Picture n of a moving scene: texture bands sliding at different speeds, a bright block
// moving across and drifting chroma, so that every picture differs and motion search works.
inline void scene_picture(int w, int h, int n, Bytes& out) {
    static thread_local Bytes texture, chroma;
    static thread_local int made_for = 0;
    if (made_for != w) {
        texture.resize(size_t(4 * w));
        chroma.resize(size_t(2 * w));
        for (size_t i = 0; i < texture.size(); i++)
            texture[i] = uint8_t(128 + 60 * std::sin(double(i) / 11.0) +
                                 30 * std::sin(double(i) / 3.7));
        for (size_t i = 0; i < chroma.size(); i++)
            chroma[i] = uint8_t(128 + 40 * std::sin(double(i) / 13.0));
        made_for = w;
    }
    out.resize(size_t(w) * h * 3 / 2);
    for (int j = 0; j < h; j++) {
        uint8_t* row = out.data() + size_t(j) * w;
        std::memcpy(row, &texture[size_t(3 * n + (j / 16) * 5 + j / 3) % size_t(3 * w)], size_t(w));
        if ((j + 2 * n) % 96 < 40)
            std::memset(row + (5 * n) % (w / 2), 220 - (j % 9) * 10, size_t(w / 4));
    }
    uint8_t* c = out.data() + size_t(w) * h;
    for (int p = 0; p < 2; p++)
        for (int j = 0; j < h / 2; j++)
            std::memcpy(c + (size_t(p) * (h / 2) + j) * size_t(w / 2),
                        &chroma[size_t(n + j * (p + 1)) % size_t(w)], size_t(w / 2));
}

// A YUV4MPEG2 file of the scene; rate as "25:1", aspect as "1:1" (or "0:0").
inline void write_scene(const std::string& path, int w, int h, int frames, const char* rate,
                        const char* aspect = "1:1") {
    std::ofstream f(path, std::ios::binary);
    f << "YUV4MPEG2 W" << w << " H" << h << " F" << rate << " Ip A" << aspect << " C420jpeg\n";
    Bytes pic;
    for (int n = 0; n < frames; n++) {
        scene_picture(w, h, n, pic);
        f << "FRAME\n";
        f.write(reinterpret_cast<const char*>(pic.data()), std::streamsize(pic.size()));
    }
}

enum Norm { PAL, NTSC, FILM };

inline const char* y4m_rate(Norm n) {
    return n == PAL ? "25:1" : n == NTSC ? "30000:1001" : "24000:1001";
}
inline double fps(Norm n) { return n == PAL ? 25.0 : n == NTSC ? 30000.0 / 1001 : 24000.0 / 1001; }

enum class Source {
    Y4mStdin,  // a YUV4MPEG2 scene piped in, with a WAV file
    Y4mWav,    // the scene and the WAV file
    DvdAc3,    // mpeg2enc -f 8 video and AC-3 audio in an mplex -f 8 program stream
    DvdLpcm,   // the same video with 48 kHz LPCM
    DvdMp2,    // the same video with twolame's layer II
};

// Makes a source of frames pictures of w x h at the rate of norm, with 48 kHz stereo audio
// exactly as long, and returns the program's input options for it ("" when a tool failed).
// The scene is dir/src.y4m; Y4mStdin expects it on standard input. The AC-3 of a DVD source
// comes from the program itself: no other AC-3 encoder is packaged.
inline std::string make_source(const TempDir& dir, Source source, Norm norm, int frames, int w,
                               int h) {
    write_scene(dir / "src.y4m", w, h, frames, y4m_rate(norm));
    const long samples = std::lround(frames * 48000 / fps(norm));
    if (run("sox -n -r 48000 -c 2 -b 16 '" + dir / "src.wav" + "' synth " + std::to_string(samples) +
            "s sine 440 sine 660 gain -3") != 0)
        return "";
    if (source == Source::Y4mStdin)
        return "-i - -i '" + dir / "src.wav" + "' ";
    if (source == Source::Y4mWav)
        return "-i '" + dir / "src.y4m" + "' -i '" + dir / "src.wav" + "' ";
    if (run("mpeg2enc -f 8 -a 2 -b 6000 -o '" + dir / "src.m2v" + "' < '" + dir / "src.y4m" +
            "' >/dev/null 2>&1") != 0)
        return "";
    std::string audio, make;
    if (source == Source::DvdAc3) {
        audio = dir / "src.ac3";
        make = "'" + tavrin() + "' -y -i '" + dir / "src.wav" + "' -acodec ac3 -ab 192k '" + audio + "'";
    } else if (source == Source::DvdMp2) {
        audio = dir / "src.mp2";
        make = "twolame -b 192 '" + dir / "src.wav" + "' '" + audio + "'";
    } else {
        audio = dir / "src.lpcm";
        make = "sox '" + dir / "src.wav" + "' -t raw -e signed -b 16 -B '" + audio + "'";
    }
    if (run(make + " >/dev/null 2>&1") != 0 ||
        run(std::string("mplex -f 8 ") + (source == Source::DvdLpcm ? "-L 48000:2:16 " : "") + "-o '" +
            dir / "src.mpg" + "' '" + dir / "src.m2v" + "' '" + audio + "' >/dev/null 2>&1") != 0)
        return "";
    return "-i '" + dir / "src.mpg" + "' ";
}

// One elementary stream of a program stream.
struct PsStream {
    Bytes data;
    int64_t first_pts = -1;  // 90 kHz, -1 when no packet carried one
    int packets = 0;
};

struct ProgramStream {
    PsStream video;  // 0xE0
    PsStream mpa;    // 0xC0
    PsStream ac3;    // private stream 1, sub-stream 0x80 (after its 3 header bytes)
    PsStream lpcm;   // private stream 1, sub-stream 0xA0 (after its 6 header bytes)
    int packs = 0, zero_sectors = 0;
    std::string error;
};

inline int64_t pes_timestamp(const uint8_t* p) {
    return int64_t(p[0] & 0x0E) << 29 | int64_t(p[1]) << 22 | int64_t(p[2] & 0xFE) << 14 |
           int64_t(p[3]) << 7 | p[4] >> 1;
}

// Walks the packs and packets of an MPEG-1 system stream or MPEG-2 program stream.
inline ProgramStream read_program_stream(const Bytes& d) {
    ProgramStream ps;
    size_t pos = 0;
    const size_t n = d.size();
    while (pos + 4 <= n) {
        if (d[pos] || d[pos + 1] || d[pos + 2] != 1) {
            // A VCD zero sector, or the end.
            size_t z = pos;
            while (z < n && !d[z] && !(z + 2 < n && d[z + 1] == 0 && d[z + 2] == 1))
                z++;
            if (z == pos) {
                ps.error = "no start code at " + std::to_string(pos);
                return ps;
            }
            ps.zero_sectors += int((z - pos) / 2324);
            pos = z;
            continue;
        }
        const int code = d[pos + 3];
        if (code == 0xB9) {
            pos += 4;
            continue;
        }
        if (code == 0xBA) {
            ps.packs++;
            if (pos + 14 > n) {
                ps.error = "short pack header";
                return ps;
            }
            pos += (d[pos + 4] >> 6) == 1 ? 14 + (d[pos + 13] & 7) : 12;
            continue;
        }
        if (code < 0xB9 || pos + 6 > n) {
            ps.error = "stray start code " + std::to_string(code) + " at " + std::to_string(pos);
            return ps;
        }
        const size_t len = size_t(d[pos + 4]) << 8 | d[pos + 5];
        const size_t end = pos + 6 + len;
        if (end > n) {
            ps.error = "packet past the end at " + std::to_string(pos);
            return ps;
        }
        PsStream* target = nullptr;
        if (code == 0xE0 || code == 0xC0 || code == 0xBD) {
            size_t h = pos + 6;
            int64_t pts = -1;
            if ((d[h] & 0xC0) == 0x80) {  // MPEG-2 PES header
                if (d[h + 1] & 0x80)
                    pts = pes_timestamp(&d[h + 3]);
                h += 3 + d[h + 2];
            } else {  // MPEG-1: stuffing, the buffer field, the timestamps
                while (h < end && d[h] == 0xFF)
                    h++;
                if ((d[h] & 0xC0) == 0x40)
                    h += 2;
                if ((d[h] & 0xF0) == 0x20) {
                    pts = pes_timestamp(&d[h]);
                    h += 5;
                } else if ((d[h] & 0xF0) == 0x30) {
                    pts = pes_timestamp(&d[h]);
                    h += 10;
                } else {
                    h += 1;
                }
            }
            if (code == 0xE0) {
                target = &ps.video;
            } else if (code == 0xC0) {
                target = &ps.mpa;
            } else if (h < end && d[h] == 0x80) {
                target = &ps.ac3;
                h += 4;
            } else if (h < end && d[h] == 0xA0) {
                target = &ps.lpcm;
                h += 7;
            }
            if (target && h <= end) {
                if (target->first_pts < 0)
                    target->first_pts = pts;
                target->packets++;
                target->data.insert(target->data.end(), d.begin() + long(h), d.begin() + long(end));
            }
        }
        pos = end;
    }
    return ps;
}

// Frames of an elementary stream of MPEG-1 audio layer II, or -1 at the first damage.
struct AudioFrames {
    int64_t frames = -1;
    int sample_rate = 0, channels = 0, bit_rate = 0;
};

inline AudioFrames count_mp2_frames(const Bytes& d) {
    static const int kbps[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
    static const int rates[4] = {44100, 48000, 32000, 0};
    AudioFrames r;
    r.frames = 0;
    size_t pos = 0;
    while (pos + 4 <= d.size()) {
        if (d[pos] != 0xFF || (d[pos + 1] & 0xFE) != 0xFC) {  // MPEG-1, layer II
            r.frames = -1;
            return r;
        }
        const int br = kbps[d[pos + 2] >> 4], sr = rates[(d[pos + 2] >> 2) & 3];
        if (!br || !sr) {
            r.frames = -1;
            return r;
        }
        r.sample_rate = sr;
        r.bit_rate = br * 1000;
        r.channels = (d[pos + 3] >> 6) == 3 ? 1 : 2;
        const size_t size = size_t(144000 * br / sr + ((d[pos + 2] >> 1) & 1));
        if (pos + size > d.size())
            break;  // a frame cut by the end is not counted
        pos += size;
        r.frames++;
    }
    return r;
}

inline AudioFrames count_ac3_frames(const Bytes& d) {
    static const int kbps[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                 192, 224, 256, 320, 384, 448, 512, 576, 640};
    AudioFrames r;
    r.frames = 0;
    size_t pos = 0;
    while (pos + 7 <= d.size()) {
        const int fscod = d[pos + 4] >> 6, code = d[pos + 4] & 0x3F;
        if (d[pos] != 0x0B || d[pos + 1] != 0x77 || code >= 38 || (fscod != 0 && fscod != 2)) {
            r.frames = -1;
            return r;
        }
        static const int front_channels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
        r.sample_rate = fscod == 0 ? 48000 : 32000;
        r.bit_rate = kbps[code / 2] * 1000;
        r.channels = front_channels[d[pos + 6] >> 5];
        const size_t size = size_t(kbps[code / 2]) * (fscod == 0 ? 4 : 6);
        if (pos + size > d.size())
            break;
        pos += size;
        r.frames++;
    }
    return r;
}

// Pictures that mpeg2dec decodes from an elementary stream (a sequence end code is added,
// without which it holds back the last pictures), and what it said besides its banner.
struct Decoded {
    int pictures = -1;
    std::string complaints;
};

inline Decoded mpeg2dec_pictures(const TempDir& dir, const Bytes& es) {
    Bytes ended = es;
    for (uint8_t b : {0, 0, 1, 0xB7})
        ended.push_back(b);
    write_bytes(dir / "decode.m2v", ended);
    Decoded r;
    const std::string out =
        capture("mpeg2dec -o md5 '" + dir / "decode.m2v" + "' 2>'" + dir / "decode.err" + "'");
    r.pictures = 0;
    for (char c : out)
        r.pictures += c == '\n';
    std::string line;
    std::ifstream err(dir / "decode.err");
    while (std::getline(err, line))
        if (!line.empty() && line.find("libmpeg2") == std::string::npos &&
            line.find("frames decoded") == std::string::npos)
            r.complaints += line + "\n";
    return r;
}

// Samples per channel that mpg123 (layer II) or a52dec (AC-3) decode from an elementary stream.
inline int64_t decoded_samples(const TempDir& dir, const Bytes& es, bool ac3, int channels) {
    write_bytes(dir / "audio.es", es);
    if (ac3) {
        if (run("a52dec -o wav '" + dir / "audio.es" + "' > '" + dir / "audio.wav" + "' 2>/dev/null") != 0)
            return -1;
        const auto size = int64_t(fs::file_size(dir / "audio.wav"));
        return (size - 44) / (2 * channels);
    }
    if (run("mpg123 -q -s '" + dir / "audio.es" + "' > '" + dir / "audio.raw" + "' 2>/dev/null") != 0)
        return -1;
    return int64_t(fs::file_size(dir / "audio.raw")) / (2 * channels);
}

}  // namespace disc_media
