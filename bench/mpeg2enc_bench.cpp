// MPEG-2 video encoding against mjpegtools' mpeg2enc in the same run: a 720x480 source of
// 300 moving pictures made here, coded as I- and P-pictures at 4000k by mpeg2enc -f 8 -n n
// -b 4000 (DVD) and by the program with its default settings and with the quality set
// (-mbd 2 -trellis 1 -cmp 2 -subcmp 2). For each: pictures per second (wall clock, one
// core, YUV4MPEG2 reading included), the Y-PSNR of mpeg2dec's decode against the source,
// the bit rate and the peak memory (/usr/bin/time). Then B-pictures against mpeg2enc -f 8
// -R 2 -b 4000 (its IBBP DVD mode) with the three planes' PSNR, the quality set on four
// slice threads, and an interlaced top-field-first source against mpeg2enc -I 1.
// Then the program's peak memory at 720x576. Usage: mpeg2enc_bench PATH_TO_TAVRIN [pictures]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Exit status 0 from the shell's command -v means the tool is on the PATH.
bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The moving scene: waves drifting, a sliding striped block and a little noise.
void write_y4m(const std::string& path, int w, int h, int frames, const char* rate) {
    // Writes one stream header, then for each picture a FRAME line and the Y, U and V planes in
    // 4:2:0. rate is a fraction such as "30000:1001". The content depends only on the arguments,
    // so every run encodes the same pictures.
    std::ofstream f(path, std::ios::binary);
    f << "YUV4MPEG2 W" << w << " H" << h << " F" << rate << " Ip A10:11 C420jpeg\n";
    // One full period in 256 entries, so masking an index with 255 wraps it smoothly, negative
    // values included.
    int sine[256];
    for (int i = 0; i < 256; i++)
        sine[i] = int(std::lrint(50 * std::sin(i * 2 * M_PI / 256)));
    std::vector<uint8_t> y(size_t(w) * h), c(size_t(w / 2) * (h / 2));
    uint32_t lcg = 1;
    for (int n = 0; n < frames; n++) {
        f << "FRAME\n";
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++) {
                // The two waves keep v between 53 and 203. They drift at different speeds across
                // and down the picture, so no single vector describes the scene.
                int v = 128 + sine[(i * 3 + 5 * n) & 255] + sine[(j * 4 - 3 * n) & 255] / 2;
                // Blocks of 40x48 repeat every 128 columns and 96 lines, moving 4 samples right
                // and 2 lines up per picture. The stripes depend on i alone, so they stand still
                // while the block edges slide over them.
                if (((i - 4 * n) & 127) < 40 && ((j + 2 * n) % 96) < 48)
                    v = 220 - (i % 9) * 10;
                lcg = lcg * 1664525u + 1013904223u;
                // The top three bits give 0 to 7, so the noise is -4 to 3. The low bits of such a
                // generator repeat after short periods.
                v += int(lcg >> 29) - 4;
                y[size_t(j) * w + i] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        f.write(reinterpret_cast<const char*>(y.data()), std::streamsize(y.size()));
        // The factor p + 1 gives V twice the slope of U, so the two planes differ.
        for (int p = 0; p < 2; p++) {
            for (int j = 0; j < h / 2; j++)
                for (int i = 0; i < w / 2; i++)
                    c[size_t(j) * (w / 2) + i] =
                        uint8_t(128 + sine[(i + j * (p + 1) + 2 * n) & 255] / 2);
            f.write(reinterpret_cast<const char*>(c.data()), std::streamsize(c.size()));
        }
    }
}

// The luma planes of a YUV4MPEG2 file.
std::vector<std::vector<uint8_t>> y4m_luma(const std::string& path, int w, int h) {
    // Keeps every luma plane in memory, about 104 MB for 300 pictures of 720x480. Chroma is
    // skipped.
    std::ifstream f(path, std::ios::binary);
    std::string line;
    std::getline(f, line);
    std::vector<std::vector<uint8_t>> out;
    // chroma covers both planes together here: 172800 bytes for 345600 of luma.
    const size_t luma = size_t(w) * h, chroma = luma / 2;
    // getline takes the FRAME line with its newline, which leaves the stream at the first luma
    // byte.
    while (std::getline(f, line)) {
        std::vector<uint8_t> y(luma);
        f.read(reinterpret_cast<char*>(y.data()), std::streamsize(luma));
        f.ignore(std::streamsize(chroma));
        // A luma plane cut short sets the fail bit, and the partial picture is dropped.
        if (!f)
            break;
        out.push_back(std::move(y));
    }
    return out;
}

// Mean and worst luma PSNR of mpeg2dec's pictures (pgmpipe) against the source.
bool decode_psnr(const std::string& es, const std::vector<std::vector<uint8_t>>& src, int w, int h,
                 double* mean, double* worst, int* pictures) {
    // A sequence end code makes mpeg2dec show the last pictures too.
    const std::string ended = es + ".end";
    // The end code goes on a copy, because the caller takes the bit rate from the size of the
    // original file.
    fs::copy_file(es, ended, fs::copy_options::overwrite_existing);
    {
        std::ofstream f(ended, std::ios::binary | std::ios::app);
        // The length is given explicitly, since the code starts with zero bytes that would end a C
        // string.
        f.write("\x00\x00\x01\xb7", 4);
    }
    FILE* p = popen(("mpeg2dec -o pgmpipe '" + ended + "' 2>/dev/null").c_str(), "r");
    if (!p)
        return false;
    double sum = 0;
    *worst = 99;
    *pictures = 0;
    std::vector<uint8_t> img;
    for (;;) {
        int pw = 0, ph = 0, maxv = 0;
        // Reads the PGM header only. A PGM picture here is taller than the video, as the chroma
        // lies below the luma.
        if (std::fscanf(p, "P5 %d %d %d", &pw, &ph, &maxv) != 3)
            break;
        // Takes exactly the one whitespace byte after the maximum value. A space in the scanf
        // format would also swallow leading pixel bytes that happen to look like whitespace.
        std::fgetc(p);
        img.resize(size_t(pw) * ph);
        if (std::fread(img.data(), 1, img.size(), p) != img.size())
            break;
        // Pictures are paired with the source by output order. One beyond the source's end, or of
        // another width, is counted but adds nothing to the sum.
        if (size_t(*pictures) < src.size() && pw == w) {
            double se = 0;
            const std::vector<uint8_t>& s = src[size_t(*pictures)];
            for (int j = 0; j < h; j++)
                for (int i = 0; i < w; i++) {
                    const double d = double(img[size_t(j) * pw + i]) - s[size_t(j) * w + i];
                    se += d * d;
                }
            // An exact match would divide by zero, so it counts as 99 dB. A mean squared error of
            // 4 gives 10 * log10(65025 / 4), about 42.1 dB.
            const double q = se == 0 ? 99 : 10 * std::log10(255.0 * 255 * w * h / se);
            sum += q;
            *worst = std::min(*worst, q);
        }
        (*pictures)++;
    }
    pclose(p);
    fs::remove(ended);
    *mean = *pictures ? sum / std::min<double>(*pictures, double(src.size())) : 0;
    // With no picture decoded the mean is 0 and the worst value keeps its starting 99.
    return *pictures > 0;
}

// ok stays false until a command has exited with status 0.
struct Run {
    double seconds = 0;
    long peak_kib = 0;
    bool ok = false;
};

// Runs a shell command under /usr/bin/time, on one core when taskset is there: wall
// seconds and peak resident memory.
Run timed(const std::string& cmd, const std::string& dir) {
    // The command is placed inside double quotes for an inner sh, so it may use single quotes
    // around paths but must hold no double quotes, dollar signs or backquotes. Its own "<" is
    // handled by that inner shell and feeds the encoder.
    Run r;
    // time writes to its own file because the command's stdout and stderr both go to /dev/null.
    // Each run overwrites it.
    const std::string rss = dir + "/rss.txt";
    const std::string pin = have("taskset") ? "taskset -c 0 " : "";
    const auto t0 = Clock::now();
    const int status = std::system(
        ("/usr/bin/time -f %M -o '" + rss + "' " + pin + "sh -c \"" + cmd + "\" >/dev/null 2>&1")
            .c_str());
    // Includes starting the shells, time and taskset, the same small overhead for every pinned
    // program.
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::ifstream f(rss);
    // %M is in KiB. After a failing command GNU time writes a message line first, so the number
    // cannot be read and the peak becomes 0.
    f >> r.peak_kib;
    r.ok = status == 0;
    return r;
}

// The same without pinning, for runs on several threads.
Run timed_unpinned(const std::string& cmd, const std::string& dir) {
    Run r;
    const std::string rss = dir + "/rss.txt";
    const auto t0 = Clock::now();
    // No taskset here: on a single core, four threads would show no gain.
    const int status = std::system(
        ("/usr/bin/time -f %M -o '" + rss + "' sh -c \"" + cmd + "\" >/dev/null 2>&1").c_str());
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::ifstream f(rss);
    f >> r.peak_kib;
    r.ok = status == 0;
    return r;
}

struct Result {
    // Only the pointer is kept, so the name must outlive the result; the callers pass string
    // literals.
    const char* name;
    Run run;
    // worst_psnr and pictures are filled for the luma-only measurements; those over three planes
    // leave them at 0.
    double fps = 0, kbps = 0, mean_psnr = 0, worst_psnr = 0;
    int pictures = 0;
};

void report(const Result& r) {
    std::printf(
        "%-34s %7.1f fps  %7.1f kbit/s  Y-PSNR %6.2f dB (worst %5.2f)  peak %6.1f MiB  %s\n",
        r.name, r.fps, r.kbps, r.mean_psnr, r.worst_psnr, r.run.peak_kib / 1024.0,
        r.run.ok ? "" : "FAILED");
}

// The moving scene sampled at field rate, top field first: the top field at time 2n, the
// bottom at 2n + 1, with a motion that is not uniform and fine horizontal lines.
void write_interlaced_y4m(const std::string& path, int w, int h, int frames) {
    std::ofstream f(path, std::ios::binary);
    // "It" declares the top field first, which has to agree with the time given to even and odd
    // lines below.
    f << "YUV4MPEG2 W" << w << " H" << h << " F30000:1001 It A10:11 C420jpeg\n";
    std::vector<uint8_t> y(size_t(w) * h), c(size_t(w / 2) * (h / 2));
    for (int n = 0; n < frames; n++) {
        f << "FRAME\n";
        for (int j = 0; j < h; j++) {
            // Even lines belong to the top field, odd ones to the bottom, one time step later. In
            // picture 3 they are sampled at 6 and 7.
            const double t = 2 * n + (j & 1);
            // Three samples per field plus a wobble of up to 5, so the displacement changes from
            // one field to the next.
            const double shift = 3 * t + 5 * std::sin(t * 1.3);
            for (int i = 0; i < w; i++) {
                const double x = i - shift;
                double v = 120 + 45 * std::sin(x / 6.0) + 30 * std::cos(j / 3.0 + x / 17.0);
                if (((j >> 1) % 5) == 0)
                    v += 40;
                // The 4000 keeps the argument of fmod positive, as a negative one would give a
                // negative remainder and pass the test. With 300 pictures the shift stays below
                // 1803. The result is a bright bar 24 samples wide every 160.
                if (std::fmod(x + 4000, 160) < 24)
                    v = 225;
                y[size_t(j) * w + i] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : int(v));
            }
        }
        f.write(reinterpret_cast<const char*>(y.data()), std::streamsize(y.size()));
        // U has vertical stripes; the term p * j slants those of V.
        for (int p = 0; p < 2; p++) {
            for (int j = 0; j < h / 2; j++)
                for (int i = 0; i < w / 2; i++)
                    c[size_t(j) * (w / 2) + i] =
                        uint8_t(128 + 30 * std::sin((i - 3.0 * n + p * j) / 9.0));
            f.write(reinterpret_cast<const char*>(c.data()), std::streamsize(c.size()));
        }
    }
}

// Mean Y, U and V PSNR of mpeg2dec's pictures (pgmpipe: Y over U and V side by side)
// against the YUV4MPEG2 source.
bool decode_psnr3(const std::string& es, const std::string& y4m, int w, int h, double psnr[3]) {
    // Unlike decode_psnr, this reads the source in step with the decoder's output, so just one
    // source picture is in memory at a time.
    const std::string ended = es + ".end";
    fs::copy_file(es, ended, fs::copy_options::overwrite_existing);
    {
        std::ofstream f(ended, std::ios::binary | std::ios::app);
        f.write("\x00\x00\x01\xb7", 4);
    }
    FILE* p = popen(("mpeg2dec -o pgmpipe '" + ended + "' 2>/dev/null").c_str(), "r");
    if (!p)
        return false;
    std::ifstream src(y4m, std::ios::binary);
    std::string line;
    std::getline(src, line);
    // One plane this time, a quarter of the luma, so a whole picture is luma + 2 * chroma, or
    // 518400 bytes at 720x480.
    const size_t luma = size_t(w) * h, chroma = luma / 4;
    std::vector<uint8_t> s(luma + 2 * chroma), img;
    double sum[3] = {};
    int pictures = 0;
    for (;;) {
        int pw = 0, ph = 0, maxv = 0;
        if (std::fscanf(p, "P5 %d %d %d", &pw, &ph, &maxv) != 3)
            break;
        std::fgetc(p);
        img.resize(size_t(pw) * ph);
        if (std::fread(img.data(), 1, img.size(), p) != img.size() || pw != w)
            break;
        // Whichever ends first, source or decoded pictures, ends the comparison, and the mean
        // covers the pairs compared so far.
        if (!std::getline(src, line) ||
            !src.read(reinterpret_cast<char*>(s.data()), std::streamsize(s.size())))
            break;
        double se[3] = {};
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++) {
                const double d = double(img[size_t(j) * pw + i]) - s[size_t(j) * w + i];
                se[0] += d * d;
            }
        for (int k = 1; k < 3; k++)
            for (int j = 0; j < h / 2; j++)
                for (int i = 0; i < w / 2; i++) {
                    const double d = double(img[size_t(h + j) * pw + (k - 1) * (w / 2) + i]) -
                                     s[luma + (k - 1) * chroma + size_t(j) * (w / 2) + i];
                    se[k] += d * d;
                }
        for (int k = 0; k < 3; k++) {
            const double n = k ? double(chroma) : double(luma);
            // Decibels are taken per picture and then averaged, which differs from the PSNR of the
            // mean error.
            sum[k] += se[k] == 0 ? 99 : 10 * std::log10(255.0 * 255 * n / se[k]);
        }
        pictures++;
    }
    pclose(p);
    fs::remove(ended);
    for (int k = 0; k < 3; k++)
        psnr[k] = pictures ? sum[k] / pictures : 0;
    return pictures > 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH_TO_TAVRIN [pictures]\n", argv[0]);
        return 2;
    }
    // A bare file name becomes a full path, so the shell runs that file and does not search the
    // PATH for it.
    const std::string tavrin = fs::absolute(argv[1]).string();
    // Text that is not a number gives 0 from atoi and is raised to 1.
    const int frames = argc > 2 ? std::max(1, std::atoi(argv[2])) : 300;
    for (const char* tool : {"mpeg2enc", "mpeg2dec"})
        if (!have(tool)) {
            // A missing tool ends with status 0, so it does not count as a failure.
            std::printf("SKIP: %s missing\n", tool);
            return 0;
        }
    char tmpl[] = "/tmp/mpeg2enc_bench_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const int w = 720, h = 480;
    const std::string y4m = dir + "/src.y4m";
    write_y4m(y4m, w, h, frames, "30000:1001");
    // Loaded once and shared by the three luma-only measurements.
    const auto src = y4m_luma(y4m, w, h);
    const double fps_rate = 30000.0 / 1001;

    // Encodes under the timer, then decodes the output untimed for quality, so the speed covers
    // the encoder alone.
    auto measure = [&](const char* name, const std::string& cmd, const std::string& out) {
        Result r;
        r.name = name;
        r.run = timed(cmd, dir);
        r.fps = frames / r.run.seconds;
        decode_psnr(out, src, w, h, &r.mean_psnr, &r.worst_psnr, &r.pictures);
        // Bits divided by playing time: 5005000 bytes for 300 pictures, which last 10.01 seconds,
        // is 4000 kbit/s. The test avoids a division by zero when nothing was decoded.
        if (r.pictures)
            r.kbps = double(fs::file_size(out)) * 8 * fps_rate / r.pictures / 1000;
        report(r);
        return r;
    };

    std::printf("%d pictures of 720x480 at 29.97 Hz, I- and P-pictures at 4000k\n", frames);
    const Result ref = measure(
        "mpeg2enc -f 8 -n n -b 4000",
        "mpeg2enc -f 8 -n n -b 4000 -o '" + dir + "/ref.m2v' < '" + y4m + "'", dir + "/ref.m2v");
    // Ends before the output options, so each run appends its own settings and file. -y lets it
    // overwrite without asking.
    const std::string base = "'" + tavrin + "' -y -i '" + y4m + "' -vcodec mpeg2video -b 4000k ";
    const Result def = measure("tavrin (defaults)", base + "-f mpeg2video '" + dir + "/def.m2v'",
                               dir + "/def.m2v");
    const Result hq =
        measure("tavrin -mbd 2 -trellis 1 -cmp 2 -subcmp 2",
                base + "-mbd 2 -trellis 1 -cmp 2 -subcmp 2 -f mpeg2video '" + dir + "/hq.m2v'",
                dir + "/hq.m2v");

    std::printf("defaults: %.1f times mpeg2enc's speed, %+.2f dB\n", def.fps / ref.fps,
                def.mean_psnr - ref.mean_psnr);
    std::printf("quality set: %.1f times mpeg2enc's speed, %+.2f dB at %+.1f%% of its bit rate\n",
                hq.fps / ref.fps, hq.mean_psnr - ref.mean_psnr, 100 * (hq.kbps / ref.kbps - 1));

    // B-pictures (mpeg2enc's IBBP DVD mode), slice threads and interlaced coding, with the
    // three planes' PSNR.
    auto measure3 = [&](const char* name, const std::string& cmd, const std::string& out,
                        const std::string& source, int threads_hint) {
        // Takes the source as a parameter, since the interlaced runs are compared with another
        // file. The rate is worked out over the pictures requested, not those decoded.
        Result r;
        r.name = name;
        // Threads run where the kernel finds free cores: pinned to four named cores of a
        // shared machine they would wait for whatever else runs there.
        r.run = threads_hint > 1 ? timed_unpinned(cmd, dir) : timed(cmd, dir);
        r.fps = frames / r.run.seconds;
        // The values stay 0 if the output cannot be decoded, and the line is still printed.
        double q[3] = {};
        decode_psnr3(out, source, w, h, q);
        if (fs::exists(out))
            r.kbps = double(fs::file_size(out)) * 8 * fps_rate / frames / 1000;
        std::printf(
            "%-44s %7.1f fps  %7.1f kbit/s  Y/U/V PSNR %6.2f %6.2f %6.2f dB  peak %6.1f MiB  %s\n",
            r.name, r.fps, r.kbps, q[0], q[1], q[2], r.run.peak_kib / 1024.0,
            r.run.ok ? "" : "FAILED");
        // The dB differences printed later are therefore luma only.
        r.mean_psnr = q[0];
        return r;
    };
    std::printf("\n%d pictures of 720x480 at 29.97 Hz, B-pictures at 4000k\n", frames);
    const Result bref =
        measure3("mpeg2enc -f 8 -R 2 -b 4000",
                 "mpeg2enc -f 8 -R 2 -b 4000 -o '" + dir + "/bref.m2v' < '" + y4m + "'",
                 dir + "/bref.m2v", y4m, 1);
    const Result bdef =
        measure3("tavrin -bf 2", base + "-bf 2 -f mpeg2video '" + dir + "/bdef.m2v'",
                 dir + "/bdef.m2v", y4m, 1);
    // Shared by the next two runs, so that they differ only in the thread count and the pinning.
    const std::string quality = "-bf 2 -mbd 2 -trellis 1 -cmp 2 -subcmp 2 ";
    const Result bhq =
        measure3("tavrin -bf 2 -mbd 2 -trellis 1 -cmp 2 -subcmp 2",
                 base + quality + "-f mpeg2video '" + dir + "/bhq.m2v'", dir + "/bhq.m2v", y4m, 1);
    const Result bt4 = measure3("tavrin (same) -threads 4, unpinned",
                                base + quality + "-threads 4 -f mpeg2video '" + dir + "/bt4.m2v'",
                                dir + "/bt4.m2v", y4m, 4);
    std::printf("-bf 2: %.1f times mpeg2enc -R 2's speed, %+.2f dB\n", bdef.fps / bref.fps,
                bdef.mean_psnr - bref.mean_psnr);
    std::printf("-bf 2 quality set: %.1f times its speed, %+.2f dB at %+.1f%% of its bit rate\n",
                bhq.fps / bref.fps, bhq.mean_psnr - bref.mean_psnr,
                100 * (bhq.kbps / bref.kbps - 1));
    // Compares an unpinned run with a pinned one, so other load on the machine affects the two
    // differently.
    std::printf("-threads 4: %.2f times one thread with the quality set\n", bt4.fps / bhq.fps);

    const std::string il = dir + "/il.y4m";
    write_interlaced_y4m(il, w, h, frames);
    std::printf("\n%d interlaced pictures (top field first) of 720x480, B-pictures at 4000k\n",
                frames);
    const Result iref =
        measure3("mpeg2enc -f 8 -I 1 -R 2 -b 4000",
                 "mpeg2enc -f 8 -I 1 -R 2 -b 4000 -o '" + dir + "/iref.m2v' < '" + il + "'",
                 dir + "/iref.m2v", il, 1);
    const std::string ibase =
        "'" + tavrin + "' -y -i '" + il + "' -vcodec mpeg2video -b 4000k -bf 2 ";
    const Result idef =
        measure3("tavrin -bf 2 -flags +ildct+ilme -top 1",
                 ibase + "-flags +ildct+ilme -top 1 -f mpeg2video '" + dir + "/idef.m2v'",
                 dir + "/idef.m2v", il, 1);
    const Result ihq = measure3(
        "tavrin (same) -mbd 2 -trellis 1 -cmp 2 -subcmp 2",
        ibase + "-flags +ildct+ilme -top 1 -mbd 2 -trellis 1 -cmp 2 -subcmp 2 -f mpeg2video '" +
            dir + "/ihq.m2v'",
        dir + "/ihq.m2v", il, 1);
    // The same interlaced source and options without the two interlacing flags and -top, so its dB
    // figure shows what those tools gain.
    const Result iprog =
        measure3("tavrin -bf 2 progressive coding", ibase + "-f mpeg2video '" + dir + "/iprog.m2v'",
                 dir + "/iprog.m2v", il, 1);
    std::printf(
        "interlaced: %.1f times mpeg2enc -I 1's speed, %+.2f dB; quality set %.1f times, %+.2f dB; "
        "progressive coding %+.2f dB\n",
        idef.fps / iref.fps, idef.mean_psnr - iref.mean_psnr, ihq.fps / iref.fps,
        ihq.mean_psnr - iref.mean_psnr, iprog.mean_psnr - iref.mean_psnr);

    // Peak memory at 720x576.
    const std::string pal = dir + "/pal.y4m";
    // At most 100 pictures, as this run is for peak memory only; neither speed nor quality is
    // reported.
    write_y4m(pal, 720, 576, std::min(frames, 100), "25:1");
    const Run p = timed("'" + tavrin + "' -y -i '" + pal +
                            "' -vcodec mpeg2video -b 6000k -f mpeg2video '" + dir + "/pal.m2v'",
                        dir);
    std::printf("tavrin 720x576 peak memory: %.1f MiB %s\n", p.peak_kib / 1024.0,
                p.ok ? "" : "FAILED");
    // Removes all sources and encoded streams together; the earlier returns come before the
    // directory is made.
    fs::remove_all(dir);
    return 0;
}
