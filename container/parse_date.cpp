// Date, duration, size and rate parsing for the command line.
#include "container/parse_date.h"

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "codec/frame_size.h"
#include "util/error.h"

namespace {

// Reads command-line text by trying fixed layouts in turn and converts calendar fields to and from
// second counts. parse_date joins the pieces: small_strptime matches a layout through read_field,
// read_seconds takes plain second counts, and mktimegm or mktime turns date fields into seconds
// before scaling and adding the fraction. mktimegm and brktimegm are inverse day-count
// calculations that rely on floor_div before 1970. No state is kept between calls.
constexpr int64_t US_PER_SECOND = 1000000;
// Largest whole number of seconds whose microseconds, plus a fraction, fit.
constexpr int64_t MAX_SECONDS = INT64_MAX / US_PER_SECOND - 1;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Floor division, so that years before 1 AD and negative times stay exact.
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Up to max_len digits forming a value in [lo, hi]; -1 otherwise.
int read_field(const char** pp, int lo, int hi, int max_len) {
    // The caller's position moves only on success. The ranges used here start at 0 or 1, so -1
    // cannot be a value.
    const char* p = *pp;
    int val = 0;
    for (int i = 0; i < max_len && is_digit(*p); i++, p++)
        val = val * 10 + (*p - '0');
    if (p == *pp || val < lo || val > hi)
        return -1;
    *pp = p;
    return val;
}

// Whole seconds the way strtol reads them, saturating instead of overflowing.
int64_t read_seconds(const char* p, const char** end) {
    const char* start = p;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    if (*p == '+')
        p++;
    // Without a digit, *end returns to the start, before blanks and sign. parse_date then still
    // finds the point in ".5" and returns 500000.
    if (!is_digit(*p)) {
        *end = start;
        return 0;
    }
    int64_t v = 0;
    // The test precedes the multiplication, so v * 10 cannot overflow; once v reaches MAX_SECONDS,
    // further digits leave it there.
    for (; is_digit(*p); p++)
        v = v > MAX_SECONDS / 10 ? MAX_SECONDS : std::min(v * 10 + (*p - '0'), MAX_SECONDS);
    *end = p;
    return v;
}

}  // namespace

// Walks format and text together. The end of the format is success even when text remains, so
// parse_date can go on with the time or fraction; text that ends too early fails on its
// terminator.
const char* small_strptime(const char* p, const char* fmt, struct tm* dt) {
    for (;;) {
        char c = *fmt++;
        if (c == '\0')
            return p;
        if (c == '%') {
            c = *fmt++;
            int val;
            switch (c) {
            case 'H':
                if ((val = read_field(&p, 0, 23, 2)) < 0)
                    return nullptr;
                dt->tm_hour = val;
                continue;
            case 'M':
                if ((val = read_field(&p, 0, 59, 2)) < 0)
                    return nullptr;
                dt->tm_min = val;
                continue;
            case 'S':
                if ((val = read_field(&p, 0, 59, 2)) < 0)
                    return nullptr;
                dt->tm_sec = val;
                continue;
            // The four-digit limit lets "%Y%m%d" split "20240115" into 2024, 01 and 15; 2024 is
            // stored as 124.
            case 'Y':
                if ((val = read_field(&p, 0, 9999, 4)) < 0)
                    return nullptr;
                dt->tm_year = val - 1900;
                continue;
            case 'm':
                if ((val = read_field(&p, 1, 12, 2)) < 0)
                    return nullptr;
                dt->tm_mon = val - 1;
                continue;
            case 'd':
                if ((val = read_field(&p, 1, 31, 2)) < 0)
                    return nullptr;
                dt->tm_mday = val;
                continue;
            case '%':
                break;   // a literal percent sign, matched below
            default:
                return nullptr;   // also a '%' ending the format
            }
        }
        if (c != *p)
            return nullptr;
        p++;
    }
}

int64_t mktimegm(const struct tm* tm) {
    int64_t y = int64_t{tm->tm_year} + 1900;
    int64_t m = tm->tm_mon;
    // Months outside 0-11 carry into the year, as timegm does.
    y += floor_div(m, 12);
    m -= floor_div(m, 12) * 12;
    // Counting from March puts the leap day last in the year.
    if (m < 2) {
        // January and February belong to the previous March-based year: January 1970 becomes y =
        // 1969 and, after the subtraction below, m = 10.
        m += 12;
        y--;
    }
    m -= 2;   // March = 0 ... February = 11
    // (153 * m + 2) / 5 is the number of days before month m: 0, 31, 61 and so on. For 1970-01-01
    // the terms are 718685 + 492 - 19 + 4 + 306 + 1 = 719469, so that day becomes 0.
    const int64_t days = 365 * y + floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400) +
                         (153 * m + 2) / 5 + tm->tm_mday - 719469;
    return days * 86400 + int64_t{tm->tm_hour} * 3600 + int64_t{tm->tm_min} * 60 + tm->tm_sec;
}

struct tm* brktimegm(int64_t seconds, struct tm* tm) {
    // Flooring keeps rem within 0 to 86399 for negative times: -1 gives day -1 and rem 86399,
    // which is 23:59:59 on 1969-12-31.
    const int64_t days = floor_div(seconds, 86400);
    const int64_t rem = seconds - days * 86400;
    // Civil date from a day count in 400-year eras of 146097 days, March-based.
    const int64_t z = days + 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    // The corrections remove leap days before dividing by 365. Day 0 has era = 4 and doe = 135080,
    // giving yoe = 369, doy = 306, mp = 10 and mday = 1: January of 369 + 1600 + 1 = 1970.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t mday = doy - (153 * mp + 2) / 5 + 1;
    const int64_t mon = mp < 10 ? mp + 2 : mp - 10;
    const int64_t year = yoe + era * 400 + (mon < 2);
    if (year - 1900 < INT32_MIN || year - 1900 > INT32_MAX)
        return nullptr;

    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static constexpr int MONTH_START[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    *tm = {};
    tm->tm_year = static_cast<int>(year - 1900);
    tm->tm_mon = static_cast<int>(mon);
    tm->tm_mday = static_cast<int>(mday);
    tm->tm_hour = static_cast<int>(rem / 3600);
    tm->tm_min = static_cast<int>(rem / 60 % 60);
    tm->tm_sec = static_cast<int>(rem % 60);
    // The table is for common years, so leap years add a day from March on: 2024-03-01 gives 59 +
    // 1 - 1 + 1 = 60.
    tm->tm_yday = MONTH_START[mon] + static_cast<int>(mday) - 1 + (leap && mon > 1);
    tm->tm_wday = static_cast<int>(days + 4 - floor_div(days + 4, 7) * 7);   // 1970-01-01 was a Thursday
    return tm;
}

int64_t av_gettime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t{tv.tv_sec} * US_PER_SECOND + tv.tv_usec;
}

namespace {

// The parser behind parse_date and av_parse_time; *end is set behind what was read.
int64_t parse_date_text(const char* text, int is_duration, const char** end) {
    static const char* const DATE_FORMATS[] = {"%Y-%m-%d", "%Y%m%d"};
    static const char* const TIME_FORMATS[] = {"%H:%M:%S", "%H%M%S"};

    const char* p = text;
    const char* q = nullptr;
    struct tm dt = {};
    bool negative = false;
    bool digits = true;   // whole seconds or a time of day were read
    int64_t t;

    if (is_duration) {
        if (*p == '-') {
            negative = true;
            p++;
        }
        q = small_strptime(p, TIME_FORMATS[0], &dt);
        if (q) {
            t = int64_t{dt.tm_hour} * 3600 + dt.tm_min * 60 + dt.tm_sec;
        } else {
            t = read_seconds(p, &q);
            digits = q != p;
        }
    } else {
        const int64_t now_us = av_gettime();
        const size_t len = std::strlen(text);
        const bool is_utc = len > 0 && (text[len - 1] == 'Z' || text[len - 1] == 'z');

        for (const char* f : DATE_FORMATS) {
            if ((q = small_strptime(p, f, &dt)))
                break;
        }
        if (q) {
            p = q;
        } else {
            const time_t now = static_cast<time_t>(now_us / US_PER_SECOND);
            if (is_utc)
                gmtime_r(&now, &dt);
            else
                localtime_r(&now, &dt);
            dt.tm_hour = dt.tm_min = dt.tm_sec = 0;
        }
        if (*p == 'T' || *p == 't' || *p == ' ')
            p++;
        for (const char* f : TIME_FORMATS) {
            if ((q = small_strptime(p, f, &dt)))
                break;
        }
        if (!q) {
            *end = text;
            return now_us;
        }
        if (is_utc) {
            t = mktimegm(&dt);
        } else {
            dt.tm_isdst = -1;   // let the zone rules decide
            t = mktime(&dt);
        }
    }

    t *= US_PER_SECOND;
    if (*q == '.') {
        q++;
        int64_t frac = 0;
        digits = digits || is_digit(*q);
        for (int64_t unit = 100000; unit >= 1 && is_digit(*q); unit /= 10, q++)
            frac += unit * (*q - '0');
        t += frac;
        while (is_digit(*q))   // below a microsecond: read, not counted
            q++;
    }
    if (!is_duration && (*q == 'Z' || *q == 'z'))
        q++;
    *end = digits ? q : text;
    return negative ? -t : t;
}

}  // namespace

int64_t parse_date(const char* text, int is_duration) {
    const char* end;
    return parse_date_text(text, is_duration, &end);
}

int av_parse_time(int64_t* us, const char* text, int is_duration) {
    // The one date without digits: what parse_date gives for a text with no time of day.
    if (!is_duration && std::strcmp(text, "now") == 0) {
        *us = av_gettime();
        return 0;
    }
    const char* end;
    const int64_t t = parse_date_text(text, is_duration, &end);
    // Digits are needed, and nothing may follow them.
    if (end == text || *end != '\0')
        return ERR_INVALID_DATA;
    if (is_duration && (t >= MAX_SECONDS * US_PER_SECOND || t <= -MAX_SECONDS * US_PER_SECOND))
        return -ERANGE;   // the count of seconds saturated
    *us = t;
    return 0;
}

int parse_image_size(int* width, int* height, const char* text) {
    return av_parse_video_frame_size(width, height, text);
}

int parse_frame_rate(int* num, int* den, const char* text) {
    AVRatio r;
    if (av_parse_video_frame_rate(&r, text) < 0)
        return -1;
    *num = r.num;
    *den = r.den;
    return 0;
}
