// Picture-size and frame-rate parsers.
#include "codec/frame_size.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// Names match whole and case-sensitively, so "hd720" is found here while "HD720" goes on to the
// number parser and fails there.
struct SizeAbbr {
    const char* abbr;
    int width;
    int height;
};

constexpr SizeAbbr SIZE_ABBRS[] = {
    {"ntsc", 720, 480},      {"pal", 720, 576},       {"qntsc", 352, 240},
    {"qpal", 352, 288},      {"sntsc", 640, 480},     {"spal", 768, 576},
    {"film", 352, 240},      {"ntsc-film", 352, 240}, {"sqcif", 128, 96},
    {"qcif", 176, 144},      {"cif", 352, 288},       {"4cif", 704, 576},
    {"qqvga", 160, 120},     {"qvga", 320, 240},      {"vga", 640, 480},
    {"svga", 800, 600},      {"xga", 1024, 768},      {"uxga", 1600, 1200},
    {"qxga", 2048, 1536},    {"sxga", 1280, 1024},    {"qsxga", 2560, 2048},
    {"hsxga", 5120, 4096},   {"wvga", 852, 480},      {"wxga", 1366, 768},
    {"wsxga", 1600, 1024},   {"wuxga", 1920, 1200},   {"woxga", 2560, 1600},
    {"wqsxga", 3200, 2048},  {"wquxga", 3840, 2400},  {"whsxga", 6400, 4096},
    {"whuxga", 7680, 4800},  {"cga", 320, 200},       {"ega", 640, 350},
    {"hd480", 852, 480},     {"hd720", 1280, 720},    {"hd1080", 1920, 1080},
};
// Adding or dropping a row without changing this count stops the build.
static_assert(std::size(SIZE_ABBRS) == 36);

// Rates are looked up apart from sizes: "film" stands in both tables, as 352x240 and as 24/1,
// while "hd720" names a size but no rate.
struct RateAbbr {
    const char* abbr;
    int num;
    int den;
};

constexpr RateAbbr RATE_ABBRS[] = {
    {"ntsc", 30000, 1001}, {"pal", 25, 1},  {"qntsc", 30000, 1001}, {"qpal", 25, 1},
    {"sntsc", 30000, 1001}, {"spal", 25, 1}, {"film", 24, 1},       {"ntsc-film", 24000, 1001},
};

// Fractional rates are approximated with terms up to this.
constexpr int RATE_MAX_TERM = 1001000;

// strtol that fails on overflow of int instead of wrapping or saturating.
// Returns false when no digits were read or the value does not fit.
bool read_int(const char* p, const char** end, int* value) {
    char* e;
    // strtoll reports overflow through errno but leaves it alone on success, so a stale ERANGE
    // would reject a good number.
    errno = 0;
    // Read wider than int, so 3000000000 arrives intact and the range test can refuse it. *end is
    // set even when the result is false.
    const long long v = std::strtoll(p, &e, 10);
    *end = e;
    if (e == p || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *value = static_cast<int>(v);
    return true;
}

}  // namespace

int av_parse_video_frame_size(int* width, int* height, const char* text) {
    int w = 0, h = 0;
    bool found = false;
    for (const SizeAbbr& a : SIZE_ABBRS) {
        if (!std::strcmp(a.abbr, text)) {
            w = a.width;
            h = a.height;
            found = true;
            break;
        }
    }
    if (!found) {
        const char* p = text;
        if (!read_int(p, &p, &w))
            return -1;
        // In "352x288" p stands at the x and moves on to 288. At the terminator it stays put, so
        // "352" fails the second read for want of digits instead of running past the string.
        if (*p)
            p++;   // the separator, whatever it is
        if (!read_int(p, &p, &h))
            return -1;
    }
    // 16384x16384 is 268435456, one above the area limit, and fails although both sides pass;
    // 32768x8191 is accepted.
    if (w < 1 || h < 1 || w > TQ_MAX_FRAME_SIDE || h > TQ_MAX_FRAME_SIDE ||
        static_cast<int64_t>(w) * h > TQ_MAX_FRAME_AREA)
        return -1;
    *width = w;
    *height = h;
    return 0;
}

int av_parse_video_frame_rate(AVRatio* rate, const char* text) {
    for (const RateAbbr& a : RATE_ABBRS) {
        if (!std::strcmp(a.abbr, text)) {
            *rate = {a.num, a.den};
            return 0;
        }
    }
    AVRatio r;
    const char* sep = std::strchr(text, '/');
    if (!sep)
        sep = std::strchr(text, ':');
    if (sep) {
        const char* p;
        // The numerator must end exactly at the separator, so "25 /1" fails. Terms are kept as
        // written: "50/2" is stored as 50/2, not 25/1.
        if (sep == text || !read_int(text, &p, &r.num) || p != sep || !read_int(sep + 1, &p, &r.den))
            return -1;
    } else {
        const double x = std::strtod(text, nullptr);
        // Beyond the term limit av_d2q would saturate to a different rate.
        if (!std::isfinite(x) || x > RATE_MAX_TERM)
            return -1;
        r = av_d2q(x, RATE_MAX_TERM);
    }
    // Text without a leading number makes strtod return 0, and that zero rate is refused here, as
    // are negative terms and a zero denominator.
    if (r.num <= 0 || r.den <= 0)
        return -1;
    *rate = r;
    return 0;
}
