// Date, duration, picture-size and frame-rate parsing; calendar maths against libc.
#include "container/parse_date.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <random>
#include <string>

#include "codec/frame_size.h"

namespace {

// Written as int64_t so that products such as 86399 * US (86,399,000,000) are computed in 64 bits;
// with a plain int they would overflow.
constexpr int64_t US = 1000000;

// The second argument of parse_date selects the mode: 1 reads a duration, 0 a date. Text with no
// leading number gives 0 here rather than an error, so a caller cannot tell "abc" from "0";
// av_parse_time below is the reader that can.
TEST(ParseDate, Durations) {
    struct Case {
        const char* text;
        int64_t want;
    } const cases[] = {
        {"1:30", 1 * US},   // H:M:S needs both colons; the integer reader stops at ':'
        {"-00:00:01.5", -1500000},
        {"90", 90 * US},
        {"01:02:03", 3723 * US},
        {"23:59:59.999999", 86399 * US + 999999},
        {"0.1234567", 123456},   // six fractional digits at most
        {"1.05", 1050000},
        {".5", 500000},
        {"-3", -3 * US},
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {"24:00:00", 24 * US},   // not a valid H:M:S, so just the leading integer
    };
    for (const Case& k : cases)
        EXPECT_EQ(parse_date(k.text, 1), k.want) << '"' << k.text << '"';
    // Absurd lengths saturate rather than wrap.
    const int64_t huge = parse_date("99999999999999999999999", 1);
    // The clamp value is bounded, not fixed. The next check adds 900000 to it, and that sum must
    // still fit in int64_t, so saturation has to leave room for a fraction of a second: above
    // INT64_MAX - 2000000 but no higher than INT64_MAX - 900000.
    EXPECT_GT(huge, INT64_MAX - 2 * US);
    // The fraction is added to the clamped magnitude before the sign is applied, so ".9" makes the
    // negative result larger in size by 900000.
    EXPECT_EQ(parse_date("-99999999999999999999999.9", 1), -(huge + 900000));
}

// The strict reader takes a text only when all of it is the date or duration, with the
// value parse_date gives; the same texts that parse_date reads partly are refused.
TEST(ParseTime, WholeTextsOnly) {
    // The expected value counts only in rows whose ret is 0; refused rows carry a dummy 0 there.
    // The code is -34 for a well-formed number that is too large and -22 for text that does not
    // match as a whole.
    struct Case {
        const char* text;
        int is_duration;
        int ret;
        int64_t want;
    } const cases[] = {
        {"90", 1, 0, 90 * US},
        {"-00:00:01.5", 1, 0, -1500000},
        {".5", 1, 0, 500000},
        {"1.", 1, 0, 1 * US},
        {"0.1234567", 1, 0, 123456},   // digits below a microsecond are read, not counted
        {"1:30", 1, -22, 0},           // parse_date reads 1 s of it
        {"1,5", 1, -22, 0},
        {"1e300", 1, -22, 0},
        {"10s", 1, -22, 0},
        {"", 1, -22, 0},
        {"-", 1, -22, 0},
        {".", 1, -22, 0},
        {"24:00:00", 1, -22, 0},
        {"99999999999999999999", 1, -34, 0},
        {"2024-02-29T12:34:56Z", 0, 0, 1709210096 * US},
        {"20240229t123456.25z", 0, 0, 1709210096 * US + 250000},
        {"2024-02-29", 0, -22, 0},     // no time of day: parse_date gives the current time
        {"2024-02-29T12:34:56Zx", 0, -22, 0},
        {"garbage", 0, -22, 0},
    };
    for (const Case& k : cases) {
        // A marker that no row expects as a result. If it is still there after a refusal, the
        // function left the caller's variable alone.
        int64_t got = -7;
        EXPECT_EQ(av_parse_time(&got, k.text, k.is_duration), k.ret) << '"' << k.text << '"';
        EXPECT_EQ(got, k.ret == 0 ? k.want : -7) << '"' << k.text << '"';
    }
    // The clock moves during the test, so "now" is bracketed between two readings instead of being
    // compared with one value.
    const int64_t before = av_gettime();
    int64_t now = 0;
    EXPECT_EQ(av_parse_time(&now, "now", 0), 0);
    EXPECT_GE(now, before);
    EXPECT_LE(now, av_gettime());
    // The word is a date, so the same text in duration mode must fail.
    EXPECT_EQ(av_parse_time(&now, "now", 1), -22);
}

// Expected values come from libc's timegm, in whole seconds, so callers multiply by US. The month
// is given as 1 to 12 and the year in full; struct tm wants months from 0 and years from 1900.
int64_t utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<int64_t>(timegm(&tm));
}

// The variants share one instant to show what is optional: T, t or a space between date and time,
// dashes and colons or none, Z in either case, and a fraction. The day is 29 February, so a wrong
// leap rule would shift the result by a day.
TEST(ParseDate, UtcDates) {
    const int64_t t = utc(2024, 2, 29, 12, 34, 56) * US;
    EXPECT_EQ(parse_date("2024-02-29T12:34:56Z", 0), t);
    EXPECT_EQ(parse_date("2024-02-29 12:34:56z", 0), t);
    EXPECT_EQ(parse_date("20240229t123456Z", 0), t);
    EXPECT_EQ(parse_date("2024-02-29T12:34:56.25Z", 0), t + 250000);
    EXPECT_EQ(parse_date("1999-12-31T23:59:59Z", 0), utc(1999, 12, 31, 23, 59, 59) * US);
    EXPECT_EQ(parse_date("1970-01-01T00:00:00Z", 0), 0);
}

// Without a trailing Z the text means local time. mktime supplies the expectation under the same
// TZ setting, so the test does not depend on the machine's zone.
TEST(ParseDate, LocalDates) {
    struct tm tm = {};
    tm.tm_year = 2023 - 1900;
    tm.tm_mon = 6;
    tm.tm_mday = 14;
    tm.tm_hour = 8;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    // Lets mktime work out whether summer time applies. The 0 left by the initialiser would claim
    // standard time and put a July date an hour off in zones that observe summer time.
    tm.tm_isdst = -1;
    EXPECT_EQ(parse_date("2023-07-14T08:05:09", 0), static_cast<int64_t>(mktime(&tm)) * US);
}

TEST(ParseDate, TodayAndNow) {
    // A time alone is today's date (UTC here); the day may turn over mid-test.
    const int64_t before = av_gettime();
    const int64_t got = parse_date("06:07:08Z", 0);
    const int64_t after = av_gettime();
    auto expect_for = [](int64_t now_us) {
        // Integer division drops the time of day: microseconds become seconds, then whole days,
        // then seconds at midnight UTC. The caller adds 06:07:08, which is 22028 s.
        const int64_t day = now_us / US / 86400 * 86400;
        return (day + 6 * 3600 + 7 * 60 + 8) * US;
    };
    EXPECT_TRUE(got == expect_for(before) || got == expect_for(after)) << got;
    // Without a parsable time of day the result is the current time.
    const int64_t now = parse_date("garbage", 0);
    EXPECT_GE(now, before);
    EXPECT_LE(now, av_gettime());
    // time() drops the fraction of the second, so the two clocks may differ by almost one second
    // even when both are right; the limit of two leaves slack for a slow run.
    EXPECT_LT(std::llabs(av_gettime() - static_cast<int64_t>(time(nullptr)) * US), 2 * US);
}

// small_strptime returns a pointer to the first character it did not read, or null when the text
// does not fit the format. Trailing text is therefore not an error, and the caller must check for
// it.
TEST(SmallStrptime, FieldsLimitsAndLiterals) {
    struct tm tm = {};
    const char* end = small_strptime("2024-12-31rest", "%Y-%m-%d", &tm);
    ASSERT_NE(end, nullptr);
    EXPECT_STREQ(end, "rest");
    EXPECT_EQ(tm.tm_year, 124);
    EXPECT_EQ(tm.tm_mon, 11);
    EXPECT_EQ(tm.tm_mday, 31);
    end = small_strptime("7:5:3", "%H:%M:%S", &tm);   // single digits are fine
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 7 * 3600 + 5 * 60 + 3);
    EXPECT_NE(small_strptime("50%", "%S%%", &tm), nullptr);
    // With no separator in the format the two-digit limit decides the split: 12 is the hour, 34
    // the minute, and "56" is left over.
    EXPECT_STREQ(small_strptime("123456", "%H%M", &tm), "56");   // two digits per field

    // Pairs of text and format. They cover values just outside each range, a format that ends in a
    // lone %, an unknown conversion, a literal that differs, and text that ends before the format
    // does.
    const char* const rejected[][2] = {
        {"24:00:00", "%H:%M:%S"}, {"12:60:00", "%H:%M:%S"}, {"12:00:60", "%H:%M:%S"},
        {"2024-13-01", "%Y-%m-%d"}, {"2024-00-01", "%Y-%m-%d"}, {"2024-01-32", "%Y-%m-%d"},
        {"2024-01-00", "%Y-%m-%d"}, {"x", "%H"}, {"12", "%"}, {"12", "%q"}, {"12-", "%H:"},
        {"50", "%S%%"},
    };
    for (const auto& r : rejected)
        EXPECT_EQ(small_strptime(r[0], r[1], &tm), nullptr) << r[0] << " with " << r[1];
}

// The fixed seed makes a failing instant repeatable, and the ASSERT forms stop at the first
// mismatch instead of reporting up to 100000 of them.
TEST(Calendar, MktimegmAndBrktimegmAgainstLibc) {
    std::mt19937_64 rng(3);
    // A 32-bit time_t limits what libc can confirm.
    const int64_t lo = sizeof(time_t) < 8 ? INT32_MIN : -62167219200;   // year 0
    const int64_t hi = sizeof(time_t) < 8 ? INT32_MAX : 253402300799;   // end of 9999
    for (int i = 0; i < 100000; i++) {
        // The span is taken as unsigned for the modulus and includes both ends. For a 64-bit
        // time_t it is 315,569,520,000 seconds, exactly 10000 Gregorian years.
        const int64_t secs = lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
        const time_t tt = static_cast<time_t>(secs);
        struct tm want, got;
        ASSERT_NE(gmtime_r(&tt, &want), nullptr);
        ASSERT_EQ(brktimegm(secs, &got), &got);
        ASSERT_EQ(got.tm_year, want.tm_year) << secs;
        ASSERT_EQ(got.tm_mon, want.tm_mon) << secs;
        ASSERT_EQ(got.tm_mday, want.tm_mday) << secs;
        ASSERT_EQ(got.tm_hour * 3600 + got.tm_min * 60 + got.tm_sec,
                  want.tm_hour * 3600 + want.tm_min * 60 + want.tm_sec)
            << secs;
        ASSERT_EQ(got.tm_wday, want.tm_wday) << secs;
        ASSERT_EQ(got.tm_yday, want.tm_yday) << secs;
        // The input is libc's broken-down time, not the one brktimegm made, so matching errors in
        // the two functions cannot cancel out.
        ASSERT_EQ(mktimegm(&want), secs);
    }
    // Out-of-range fields carry, as timegm's do.
    struct tm odd = {};
    odd.tm_year = 100;
    odd.tm_mon = 13;   // February 2001
    odd.tm_mday = 29;  // which has no 29th: 1 March
    odd.tm_hour = 25;
    EXPECT_EQ(mktimegm(&odd), utc(2001, 3, 2, 1, 0, 0));
    // A negative month must borrow from the year, so the division by 12 has to round down;
    // truncation would leave month -1 in 2000.
    odd.tm_mon = -1;   // December 1999
    odd.tm_mday = 1;
    odd.tm_hour = 0;
    EXPECT_EQ(mktimegm(&odd), utc(1999, 12, 1, 0, 0, 0));
    struct tm far;
    EXPECT_EQ(brktimegm(INT64_MAX, &far), nullptr);   // year beyond tm_year
}

// The last row sits just under the area limit: 32768 x 8191 passes here, while 32768 x 8192, which
// is 2^28 pixels, is refused in the next test.
TEST(FrameSize, AbbreviationsAndExplicitSizes) {
    struct Case {
        const char* text;
        int w, h;
    } const cases[] = {
        {"ntsc", 720, 480},     {"pal", 720, 576},     {"qntsc", 352, 240},   {"qpal", 352, 288},
        {"sntsc", 640, 480},    {"spal", 768, 576},    {"film", 352, 240},    {"ntsc-film", 352, 240},
        {"sqcif", 128, 96},     {"qcif", 176, 144},    {"cif", 352, 288},     {"4cif", 704, 576},
        {"qqvga", 160, 120},    {"qvga", 320, 240},    {"vga", 640, 480},     {"svga", 800, 600},
        {"xga", 1024, 768},     {"uxga", 1600, 1200},  {"qxga", 2048, 1536},  {"sxga", 1280, 1024},
        {"qsxga", 2560, 2048},  {"hsxga", 5120, 4096}, {"wvga", 852, 480},    {"wxga", 1366, 768},
        {"wsxga", 1600, 1024},  {"wuxga", 1920, 1200}, {"woxga", 2560, 1600}, {"wqsxga", 3200, 2048},
        {"wquxga", 3840, 2400}, {"whsxga", 6400, 4096}, {"whuxga", 7680, 4800}, {"cga", 320, 200},
        {"ega", 640, 350},      {"hd480", 852, 480},   {"hd720", 1280, 720},  {"hd1080", 1920, 1080},
        {"640x480", 640, 480},  {"320*240", 320, 240}, {"1x1", 1, 1},         {"32768x8191", 32768, 8191},
    };
    for (const Case& k : cases) {
        int w = 0, h = 0;
        EXPECT_EQ(parse_image_size(&w, &h, k.text), 0) << k.text;
        EXPECT_EQ(w, k.w) << k.text;
        EXPECT_EQ(h, k.h) << k.text;
    }
}

TEST(FrameSize, Rejections) {
    const char* const bad[] = {
        "0x480", "640x0", "-640x480", "640x-480", "x480", "640", "640x", "", "HD720", "pal ",
        "99999999999x480", "640x4294967776",   // would wrap to 480 in 32 bits
        "32769x2", "2x32769", "32768x8192",    // too large a side or area
    };
    for (const char* text : bad) {
        // Two different markers, so that a write to either output on failure shows, as does a swap
        // of the two.
        int w = 7, h = 9;
        EXPECT_EQ(parse_image_size(&w, &h, text), -1) << text;
        EXPECT_EQ(w, 7) << text;
        EXPECT_EQ(h, 9) << text;
    }
}

// Decimals are reduced and explicit fractions are not: 23.976 is 23976/1000, divided by 8 to give
// 2997/125, while "50/2" stays 50/2. Code that compares rates must not expect lowest terms.
TEST(FrameRate, AbbreviationsFractionsAndDecimals) {
    struct Case {
        const char* text;
        int num, den;
    } const cases[] = {
        {"ntsc", 30000, 1001}, {"qntsc", 30000, 1001}, {"sntsc", 30000, 1001}, {"pal", 25, 1},
        {"qpal", 25, 1},       {"spal", 25, 1},         {"film", 24, 1},        {"ntsc-film", 24000, 1001},
        {"25", 25, 1},         {"24000:1001", 24000, 1001}, {"30000/1001", 30000, 1001},
        {"29.97", 2997, 100},  {"50/2", 50, 2},         {"0.5", 1, 2},          {"1001000", 1001000, 1},
        {"23.976", 2997, 125},
    };
    for (const Case& k : cases) {
        int num = 0, den = 0;
        EXPECT_EQ(parse_frame_rate(&num, &den, k.text), 0) << k.text;
        EXPECT_EQ(num, k.num) << k.text;
        EXPECT_EQ(den, k.den) << k.text;
    }
    AVRatio r = {0, 0};
    EXPECT_EQ(av_parse_video_frame_rate(&r, "pal"), 0);
    EXPECT_EQ(r.num, 25);
}

// Both parts must be positive and fit in an int. Decimals that a float reader would accept, such
// as nan, inf, 1e30 and 1e-9, are refused too, and the outputs keep their old values.
TEST(FrameRate, Rejections) {
    const char* const bad[] = {
        "/5", ":5", "0", "0/1", "25/0", "-25", "-25/1", "25/-1", "abc", "x/5", "25/",
        "3000000000/1", "1/3000000000", "nan", "inf", "-inf", "1e30", "1e-9", "",
    };
    for (const char* text : bad) {
        int num = 7, den = 9;
        EXPECT_EQ(parse_frame_rate(&num, &den, text), -1) << text;
        EXPECT_EQ(num, 7) << text;
        EXPECT_EQ(den, 9) << text;
    }
}

}  // namespace
