// The option engine, on a small record of every option type and on the codec table.
#include "codec/opt.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/sonvid.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// ---- log capture ---------------------------------------------------------------------------
std::string g_log;

void capture_log(void*, int level, const char* fmt, va_list vl) {
    char buf[1024];
    std::vsnprintf(buf, sizeof(buf), fmt, vl);
    g_log += std::to_string(level) + ":" + buf;
}

class LogCapture {
public:
    LogCapture() {
        g_log.clear();
        av_log_set_callback(capture_log);
    }
    ~LogCapture() { av_log_set_callback(av_log_default_callback); }
    std::string take() {
        std::string s;
        s.swap(g_log);
        return s;
    }
};

// ---- a record with one setting of every type -----------------------------------------------
struct TestRecord {
    const AVClassInfo* cls;
    int i;
    int f;           // flags
    int64_t i64;
    double d;
    float fl;
    char* s;
    AVRatio q;
    int tagged;      // flags without bits, for default masks
};

const AVOption test_options[] = {
    {"i", "an int", offsetof(TestRecord, i), AVOPT_INT, 7, -100, 100, PARAM_ENCODING, "mode"},
    {"fast", "fast mode", 0, AVOPT_CONST, 3, INT_MIN, INT_MAX, PARAM_ENCODING, "mode"},
    {"f", nullptr, offsetof(TestRecord, f), AVOPT_FLAGS, 0x10, INT_MIN, INT_MAX,
     PARAM_ENCODING | PARAM_VIDEO, "bits"},
    {"one", nullptr, 0, AVOPT_CONST, 1, INT_MIN, INT_MAX, PARAM_ENCODING, "bits"},
    {"two", nullptr, 0, AVOPT_CONST, 2, INT_MIN, INT_MAX, PARAM_DECODING, "bits"},
    {"i64", nullptr, offsetof(TestRecord, i64), AVOPT_INT64, 1e12, -9.3e18, 9.3e18,
     PARAM_AUDIO, nullptr},
    {"d", "a double", offsetof(TestRecord, d), AVOPT_DOUBLE, 0.25, -1e300, 1e300, PARAM_AUDIO,
     nullptr},
    {"fl", nullptr, offsetof(TestRecord, fl), AVOPT_FLOAT, 1.5, -FLT_MAX, FLT_MAX, PARAM_VIDEO,
     nullptr},
    {"s", nullptr, offsetof(TestRecord, s), AVOPT_STRING, 0, 0, 0, PARAM_DECODING, nullptr},
    {"q", nullptr, offsetof(TestRecord, q), AVOPT_RATIONAL, 0.75, -1000, 1000, PARAM_VIDEO,
     nullptr},
    {"tagged", nullptr, offsetof(TestRecord, tagged), AVOPT_INT, 5, INT_MIN, INT_MAX, 0,
     nullptr},
    {nullptr, nullptr, 0, AVOPT_INT, 0, 0, 0, 0, nullptr},
};

const AVClassInfo test_class = {"TestRecord", nullptr, test_options};

struct TestRecordHolder {
    TestRecord r{};
    TestRecordHolder() { r.cls = &test_class; }
    ~TestRecordHolder() { av_opt_free_strings(&r); }
};

// ---- codec contexts ------------------------------------------------------------------------
struct FreeContext {
    void operator()(SonvidContext* c) const noexcept { sonvid_free_context(c); }
};
using ContextPtr = std::unique_ptr<SonvidContext, FreeContext>;

ContextPtr video_context() { return ContextPtr(sonvid_alloc_context2(CODEC_TYPE_VIDEO)); }

// ============================================================================================

TEST(OptEngine, SetNumberStoresByType) {
    TestRecordHolder h;
    TestRecord& r = h.r;
    // A whole integer through av_set_int is exact; through text it passes single precision.
    EXPECT_NE(av_set_int(&r, "i", 42), nullptr);
    EXPECT_EQ(r.i, 42);
    EXPECT_NE(av_set_double(&r, "i", 2.5), nullptr);
    EXPECT_EQ(r.i, 2);    // nearest, ties to even
    EXPECT_NE(av_set_double(&r, "i", -3.7), nullptr);
    EXPECT_EQ(r.i, -4);
    EXPECT_NE(av_set_q(&r, "i", AVRatio{7, 2}), nullptr);
    EXPECT_EQ(r.i, 4);

    // 64-bit values keep every bit when given as an integer.
    EXPECT_NE(av_set_int(&r, "i64", 9000000000000000001LL), nullptr);
    EXPECT_EQ(r.i64, 9000000000000000001LL);
    EXPECT_EQ(av_get_int(&r, "i64", nullptr), 9000000000000000001LL);

    EXPECT_NE(av_set_q(&r, "d", AVRatio{1, 3}), nullptr);
    EXPECT_DOUBLE_EQ(r.d, 1.0 / 3.0);
    EXPECT_NE(av_set_q(&r, "fl", AVRatio{1, 3}), nullptr);
    EXPECT_EQ(r.fl, 1.0f / 3.0f);

    // Rationals: whole numerators keep their denominator, others are approximated.
    EXPECT_NE(av_set_q(&r, "q", AVRatio{6, 4}), nullptr);
    EXPECT_EQ(r.q.num, 6);
    EXPECT_EQ(r.q.den, 4);
    EXPECT_NE(av_set_double(&r, "q", 0.125), nullptr);
    EXPECT_EQ(r.q.num, 1);
    EXPECT_EQ(r.q.den, 8);
    // A negative denominator is folded into the numerator before the range check.
    EXPECT_NE(av_set_q(&r, "q", AVRatio{3, -4}), nullptr);
    EXPECT_EQ(r.q.num, -3);
    EXPECT_EQ(r.q.den, 4);

    // Constants and texts are not numbers.
    EXPECT_EQ(av_set_int(&r, "fast", 1), nullptr);
    EXPECT_EQ(av_set_int(&r, "s", 1), nullptr);
    EXPECT_EQ(av_set_int(&r, "nosuch", 1), nullptr);
}

TEST(OptEngine, OutOfRangeLeavesFieldAndLogs) {
    TestRecordHolder h;
    TestRecord& r = h.r;
    r.i = 9;
    LogCapture log;
    struct Case {
        const char* what;
        double num;
        int den;
    } cases[] = {
        {"above max", 101, 1},
        {"below min", -101, 1},
        {"NaN", NAN, 1},
        {"infinity", INFINITY, 1},
        {"zero denominator", 1, 0},
        {"0/0", 0, 0},
    };
    for (const Case& c : cases) {
        r.i = 9;
        const AVOption* o = (c.den == 1) ? av_set_double(&r, "i", c.num)
                                         : av_set_q(&r, "i", AVRatio{(int)c.num, c.den});
        EXPECT_EQ(o, nullptr) << c.what;
        EXPECT_EQ(r.i, 9) << c.what;
    }
    log.take();
    av_set_double(&r, "i", 101);
    EXPECT_EQ(log.take(), "0:Value 101.000000 for parameter 'i' out of range.\n");
    // The boundaries themselves are accepted.
    EXPECT_NE(av_set_double(&r, "i", 100), nullptr);
    EXPECT_NE(av_set_double(&r, "i", -100), nullptr);
    EXPECT_EQ(r.i, -100);
}

TEST(OptEngine, IntConversionSaturatesInsteadOfWrapping) {
    TestRecordHolder h;
    TestRecord& r = h.r;
    // INT_MAX is in range but its single-precision quotient is 2^31; it must not wrap.
    EXPECT_NE(av_set_string(&r, "tagged", "2147483647"), nullptr);
    EXPECT_EQ(r.tagged, INT_MAX);
    EXPECT_NE(av_set_int(&r, "tagged", INT_MIN), nullptr);
    EXPECT_EQ(r.tagged, INT_MIN);
    LogCapture log;
    EXPECT_EQ(av_set_int(&r, "tagged", int64_t{INT_MAX} + 1), nullptr);
    // The message names the value that was refused, also when it came as an integer.
    EXPECT_EQ(log.take(), "0:Value 2147483648.000000 for parameter 'tagged' out of range.\n");
    // Extreme 64-bit values are within the i64 range as doubles and saturate exactly.
    EXPECT_NE(av_set_int(&r, "i64", INT64_MAX), nullptr);
    EXPECT_EQ(r.i64, INT64_MAX);
    EXPECT_NE(av_set_int(&r, "i64", INT64_MIN), nullptr);
    EXPECT_EQ(r.i64, INT64_MIN);
}

TEST(OptEngine, GettersByType) {
    TestRecordHolder h;
    TestRecord& r = h.r;
    r.i = -5;
    r.f = 0x1234;
    r.i64 = -1234567890123LL;
    r.d = 2.75;
    r.fl = -1.5f;
    r.q = AVRatio{10, 4};
    char buf[64];
    const AVOption* e = nullptr;

    EXPECT_EQ(av_get_double(&r, "i", &e), -5.0);
    EXPECT_STREQ(e->name, "i");
    EXPECT_EQ(av_get_double(&r, "q", nullptr), 2.5);
    EXPECT_EQ(av_get_int(&r, "q", nullptr), 2);
    EXPECT_EQ(av_get_int(&r, "d", nullptr), 2);
    EXPECT_EQ(av_get_int(&r, "fl", nullptr), -1);

    AVRatio q = av_get_q(&r, "q", nullptr);
    EXPECT_EQ(q.num, 10);
    EXPECT_EQ(q.den, 4);
    q = av_get_q(&r, "i", nullptr);
    EXPECT_EQ(q.num, -5);
    EXPECT_EQ(q.den, 1);
    q = av_get_q(&r, "d", nullptr);
    EXPECT_EQ(q.num, 11);
    EXPECT_EQ(q.den, 4);

    struct Case {
        const char* name;
        const char* text;
    } cases[] = {
        {"i", "-5"}, {"f", "0x00001234"}, {"i64", "-1234567890123"},
        {"d", "2.750000"}, {"fl", "-1.500000"}, {"q", "10/4"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(av_get_string(&r, c.name, nullptr, buf, sizeof(buf)), c.text) << c.name;
    r.f = INT_MIN;
    EXPECT_STREQ(av_get_string(&r, "f", nullptr, buf, sizeof(buf)), "0x80000000");

    // Unknown names, constants and texts.
    EXPECT_TRUE(std::isnan(av_get_double(&r, "nosuch", &e)));
    EXPECT_EQ(e, nullptr);
    EXPECT_TRUE(std::isnan(av_get_double(&r, "fast", &e)));
    EXPECT_STREQ(e->name, "fast");
    EXPECT_TRUE(std::isnan(av_get_double(&r, "s", nullptr)));
    EXPECT_EQ(av_get_int(&r, "nosuch", nullptr), INT64_MIN);
    EXPECT_EQ(av_get_int(&r, "fast", nullptr), INT64_MIN);
    EXPECT_EQ(av_get_int(&r, "s", nullptr), INT64_MIN);
    q = av_get_q(&r, "s", nullptr);
    EXPECT_EQ(q.den, 0);
    EXPECT_EQ(av_get_string(&r, "nosuch", nullptr, buf, sizeof(buf)), nullptr);
    EXPECT_EQ(av_get_string(&r, "fast", nullptr, buf, sizeof(buf)), nullptr);

    // A 0/0 rational is not a number; a short buffer truncates.
    r.q = AVRatio{0, 0};
    EXPECT_TRUE(std::isnan(av_get_double(&r, "q", nullptr)));
    EXPECT_EQ(av_get_int(&r, "q", nullptr), INT64_MIN);
    EXPECT_STREQ(av_get_string(&r, "i64", nullptr, buf, 5), "-123");
}

TEST(OptEngine, TextSettingsOwnTheirCopy) {
    TestRecordHolder h;
    TestRecord& r = h.r;
    char text[] = "first";
    ASSERT_NE(av_set_string(&r, "s", text), nullptr);
    std::strcpy(text, "XXXXX");
    EXPECT_STREQ(r.s, "first");
    ASSERT_NE(av_set_string(&r, "s", "second"), nullptr);    // frees "first"
    EXPECT_STREQ(av_get_string(&r, "s", nullptr, nullptr, 0), "second");
    EXPECT_EQ(av_set_string(&r, "s", nullptr), nullptr);
    EXPECT_STREQ(r.s, "second");
    av_opt_free_strings(&r);
    EXPECT_EQ(r.s, nullptr);
    EXPECT_EQ(av_get_string(&r, "s", nullptr, nullptr, 0), nullptr);
}

TEST(OptEngine, FindNextAndDefaults) {
    TestRecordHolder h;
    TestRecord& r = h.r;
    EXPECT_EQ(av_find_opt(&r, "f", nullptr, 0, 0), &test_options[2]);
    EXPECT_EQ(av_find_opt(&r, "f", nullptr, PARAM_VIDEO, PARAM_VIDEO), &test_options[2]);
    EXPECT_EQ(av_find_opt(&r, "f", nullptr, PARAM_AUDIO, PARAM_AUDIO), nullptr);
    EXPECT_EQ(av_find_opt(&r, "one", "bits", 0, 0), &test_options[3]);
    EXPECT_EQ(av_find_opt(&r, "one", "mode", 0, 0), nullptr);
    EXPECT_EQ(av_find_opt(&r, "i", "bits", 0, 0), nullptr);    // "i" has unit "mode"
    EXPECT_EQ(av_find_opt(&r, "s", "bits", 0, 0), nullptr);    // no unit at all
    EXPECT_EQ(av_find_opt(nullptr, "i", nullptr, 0, 0), nullptr);

    int n = 0;
    for (const AVOption* o = av_next_option(&r, nullptr); o; o = av_next_option(&r, o))
        EXPECT_EQ(o, &test_options[n++]);
    EXPECT_EQ(n, 11);

    // Only the settings whose flags match the mask get their default.
    av_opt_set_defaults2(&r, PARAM_VIDEO, PARAM_VIDEO);
    EXPECT_EQ(r.i, 0);
    EXPECT_EQ(r.f, 0x10);
    EXPECT_EQ(r.fl, 1.5f);
    EXPECT_EQ(r.q.num, 3);
    EXPECT_EQ(r.q.den, 4);
    EXPECT_EQ(r.i64, 0);
    EXPECT_EQ(r.tagged, 0);
    av_opt_set_defaults(&r);
    EXPECT_EQ(r.i, 7);
    EXPECT_EQ(r.i64, 1000000000000LL);
    EXPECT_EQ(r.d, 0.25);
    EXPECT_EQ(r.tagged, 5);
    EXPECT_EQ(r.s, nullptr);

    // A record without a class has no options.
    struct Bare {
        const AVClassInfo* cls;
    } bare{nullptr};
    EXPECT_EQ(av_next_option(&bare, nullptr), nullptr);
    EXPECT_EQ(av_set_int(&bare, "i", 1), nullptr);
    av_opt_set_defaults(&bare);
}

TEST(OptEngine, TextTermsAndNames) {
    TestRecordHolder h;
    TestRecord& r = h.r;
    LogCapture log;
    struct Case {
        const char* setting;
        int start;
        const char* text;
        int64_t want;
    } cases[] = {
        {"i", 0, "fast", 3},          // constant of the setting's unit
        {"i", 0, "fast+1", 1},        // unsigned terms replace: the last one wins
        {"i", 0, "-fast", -3},        // "-" negates for non-flags settings
        {"i", 0, "default", 7},
        {"i", 0, "max", 100},
        {"i", 0, "min", -100},
        {"i", 5, "none", 0},
        {"i", 0, "all", -1},
        {"i", 0, "QP2LAMBDA/2-60", -60},
        {"i", 0, "2*PI", 6},
        {"i", 0, "E*10", 27},
        {"f", 8, "one", 1},
        {"f", 1, "+two", 3},          // the constant lookup follows the unit, not the flags
        {"f", 7, "-one", 6},
        {"f", 0, "all", -1},
        {"f", 0, "+one+two-one", 2},
    };
    for (const Case& c : cases) {
        log.take();
        r.i = r.f = c.start;
        EXPECT_NE(av_set_string(&r, c.setting, c.text), nullptr) << c.text << " " << log.take();
        EXPECT_EQ(av_get_int(&r, c.setting, nullptr), c.want) << c.text;
    }

    // A failing term ends the text; the terms before it stay applied.
    r.f = 0;
    EXPECT_EQ(av_set_string(&r, "f", "+one+two+0x4"), nullptr);
    EXPECT_EQ(r.f, 3);

    // "+two" starting from 1 gives 3; a flags replace drops the other bits.
    r.f = 1;
    av_set_string(&r, "f", "+two");
    EXPECT_EQ(r.f, 3);
    av_set_string(&r, "f", "two");
    EXPECT_EQ(r.f, 2);

    // Words of another unit are not constants here.
    log.take();
    r.i = 5;
    EXPECT_EQ(av_set_string(&r, "i", "one"), nullptr);
    EXPECT_EQ(r.i, 5);
    const std::string msg = log.take();
    EXPECT_EQ(msg.rfind("0:Unable to parse option value \"one\": ", 0), 0u) << msg;

    // An out-of-range term is skipped and the following terms still apply.
    log.take();
    EXPECT_NE(av_set_string(&r, "i", "500+8"), nullptr);
    EXPECT_EQ(r.i, 8);
    EXPECT_EQ(log.take(), "0:Value 500.000000 for parameter 'i' out of range.\n");

    // Empty texts and bare signs are unparsable.
    EXPECT_EQ(av_set_string(&r, "i", ""), nullptr);
    EXPECT_EQ(av_set_string(&r, "i", "+"), nullptr);
    EXPECT_EQ(av_set_string(&r, "i", "1+"), nullptr);
    EXPECT_EQ(r.i, 1);
}

TEST(OptEngine, LongTermsAreCutAt255Characters) {
    TestRecordHolder h;
    TestRecord& r = h.r;
    LogCapture log;
    // 255 characters of "1*1*...*1" followed by "7": cut there, "7" is a second term that
    // replaces the first; read whole it would be 17.
    std::string text;
    for (int k = 0; k < 127; k++)
        text += "1*";
    text += "1";
    ASSERT_EQ(text.size(), 255u);
    text += "7";
    EXPECT_NE(av_set_string(&r, "i", text.c_str()), nullptr) << log.take();
    EXPECT_EQ(r.i, 7);
}

TEST(OptEngine, ConstantAsOptionUpdatesItsUnit) {
    TestRecordHolder h;
    TestRecord& r = h.r;
    r.f = 0x100;
    r.i = 0;
    // The text is ignored; flags settings gain the bits, others take the value.
    EXPECT_EQ(av_set_string(&r, "two", "ignored"), &test_options[2]);
    EXPECT_EQ(r.f, 0x102);
    EXPECT_EQ(av_set_string(&r, "fast", nullptr), &test_options[0]);
    EXPECT_EQ(r.i, 3);
}

TEST(OptEngine, ShowListsSettingsAndConstants) {
    TestRecordHolder h;
    LogCapture log;
    EXPECT_EQ(av_opt_show(nullptr, nullptr), -1);
    EXPECT_EQ(av_opt_show(&h.r, nullptr), 0);
    // Only E or D entries; constants under their setting; the other unit's constant
    // ("two", D) is also listed because it has the decoding bit.
    EXPECT_EQ(log.take(),
              "1:TestRecord AVOptions:\n"
              "1:-i                 <int>   E.... an int\n"
              "1:   fast                    E.... fast mode\n"
              "1:-f                 <flags> E.V..\n"
              "1:   one                     E....\n"
              "1:   two                     .D...\n"
              "1:-s                 <string> .D...\n");
}

// ---- the codec table -----------------------------------------------------------------------

TEST(CodecOptions, RangesOfTheTable) {
    ContextPtr c = video_context();
    ASSERT_TRUE(c);
    LogCapture log;
    struct Case {
        const char* name;
        const char* text;
        bool accepted;
    } cases[] = {
        {"qmin", "0", false},     {"qmin", "52", false},     {"qmin", "51", true},
        {"qmax", "1", true},      {"qcomp", "0", false},     {"qcomp", "0.001", true},
        {"b_qoffset", "0", false}, {"b_qoffset", "0.001", true}, {"bt", "0", false},
        {"bf", "17", false},      {"bf", "16", true},        {"aspect", "11", false},
        {"aspect", "-1", false},  {"mblmax", "32768", false}, {"deblockalpha", "-7", false},
        {"deblockalpha", "-6", true}, {"crf", "51", true},   {"crf", "51.5", false},
        {"qsquish", "99", true},  {"qsquish", "100", false}, {"timecode_frame_start", "-1", false},
    };
    for (const Case& k : cases) {
        const double before = av_get_double(c.get(), k.name, nullptr);
        const AVOption* o = av_set_string(c.get(), k.name, k.text);
        if (k.accepted) {
            EXPECT_NE(o, nullptr) << k.name << "=" << k.text;
            EXPECT_EQ(log.take(), "") << k.name << "=" << k.text;
        } else {
            // Setting from text returns the entry, but the value is not stored.
            EXPECT_EQ(av_get_double(c.get(), k.name, nullptr), before) << k.name << "=" << k.text;
            EXPECT_NE(log.take().find("out of range"), std::string::npos)
                << k.name << "=" << k.text;
        }
    }
    EXPECT_EQ(c->qmin, 51);
    EXPECT_FLOAT_EQ(c->qcomp, 0.001f);
    EXPECT_EQ(av_set_double(c.get(), "qmin", 0), nullptr);
    EXPECT_EQ(log.take(), "0:Value 0.000000 for parameter 'qmin' out of range.\n");
}

TEST(CodecOptions, ValuesFromText) {
    ContextPtr c = video_context();
    ASSERT_TRUE(c);
    LogCapture log;

    // The quotient passes through single precision: 2^24 + 1 is not representable.
    ASSERT_NE(av_set_string(c.get(), "b", "16777217"), nullptr);
    EXPECT_EQ(c->bit_rate, 16777216);
    ASSERT_NE(av_set_string(c.get(), "b", "20000000"), nullptr);
    EXPECT_EQ(c->bit_rate, 20000000);
    ASSERT_NE(av_set_string(c.get(), "b", "100+200"), nullptr);
    EXPECT_EQ(c->bit_rate, 200);
    ASSERT_NE(av_set_int(c.get(), "b", 16777217), nullptr);
    EXPECT_EQ(c->bit_rate, 16777217);

    ASSERT_NE(av_set_string(c.get(), "me_method", "epzs"), nullptr);
    EXPECT_EQ(c->me_method, 5);
    ASSERT_NE(av_set_string(c.get(), "me", "hex"), nullptr);
    EXPECT_EQ(c->me_method, 7);
    ASSERT_NE(av_set_string(c.get(), "g", "2*25"), nullptr);
    EXPECT_EQ(c->gop_length, 50);
    ASSERT_NE(av_set_string(c.get(), "i_qfactor", "-0.8"), nullptr);
    EXPECT_FLOAT_EQ(c->i_qfactor, -0.8f);

    c->flags = 0;
    ASSERT_NE(av_set_string(c.get(), "flags", "+qpel+mv4"), nullptr);
    EXPECT_EQ(c->flags, CODEC_FLAG_QPEL | CODEC_FLAG_MV4);
    ASSERT_NE(av_set_string(c.get(), "flags", "+gray"), nullptr);
    EXPECT_EQ(c->flags, CODEC_FLAG_QPEL | CODEC_FLAG_MV4 | CODEC_FLAG_GRAY);
    ASSERT_NE(av_set_string(c.get(), "flags", "-gray"), nullptr);
    EXPECT_EQ(c->flags, CODEC_FLAG_QPEL | CODEC_FLAG_MV4);
    ASSERT_NE(av_set_string(c.get(), "flags", "gray"), nullptr);
    EXPECT_EQ(c->flags, 8192);
    ASSERT_NE(av_set_string(c.get(), "flags", "+cgop"), nullptr);
    EXPECT_EQ(c->flags, 8192 | INT_MIN);
    ASSERT_NE(av_set_string(c.get(), "flags", "-cgop"), nullptr);
    EXPECT_EQ(c->flags, 8192);

    ASSERT_NE(av_set_string(c.get(), "strict", "experimental"), nullptr);
    EXPECT_EQ(c->strict_std_compliance, -2);
    ASSERT_NE(av_set_string(c.get(), "strict", "-experimental"), nullptr);
    EXPECT_EQ(c->strict_std_compliance, 2);
    // "strict" as a value is the constant of the unit (1), not the setting.
    ASSERT_NE(av_set_string(c.get(), "strict", "strict"), nullptr);
    EXPECT_EQ(c->strict_std_compliance, 1);

    ASSERT_NE(av_set_string(c.get(), "aspect", "1.5"), nullptr);
    EXPECT_EQ(c->sample_aspect_ratio.num, 3);
    EXPECT_EQ(c->sample_aspect_ratio.den, 2);
    ASSERT_NE(av_set_string(c.get(), "aspect", "4"), nullptr);
    EXPECT_EQ(c->sample_aspect_ratio.num, 4);
    EXPECT_EQ(c->sample_aspect_ratio.den, 1);

    // An exponent is split at its sign: "1e" is not a number and the whole text fails.
    c->qblur = 0.5f;
    log.take();
    EXPECT_EQ(av_set_string(c.get(), "qblur", "1e-5"), nullptr);
    EXPECT_EQ(c->qblur, 0.5f);
    EXPECT_EQ(log.take().rfind("0:Unable to parse option value \"1e-5\": ", 0), 0u);

    // The cmp_func constants belong to several settings; me_method's "zero" comes first.
    ASSERT_NE(av_set_string(c.get(), "cmp", "satd+chroma"), nullptr);
    EXPECT_EQ(c->cmp, 256);
    ASSERT_NE(av_set_string(c.get(), "cmp", "zero"), nullptr);
    EXPECT_EQ(c->cmp, 7);
    ASSERT_NE(av_set_string(c.get(), "vismv", "bf"), nullptr);
    EXPECT_EQ(c->vismv, 2);
    ASSERT_NE(av_set_string(c.get(), "debug", "pict+er"), nullptr);
    EXPECT_EQ(c->debug, 1025);
    ASSERT_NE(av_set_string(c.get(), "debug", "-pict"), nullptr);
    EXPECT_EQ(c->debug, 1024);

    // stats and rc_eq are owned texts.
    ASSERT_NE(av_set_string(c.get(), "rc_eq", "tex^qComp*2"), nullptr);
    EXPECT_STREQ(c->rc_eq, "tex^qComp*2");
    ASSERT_NE(av_set_string(c.get(), "stats_out", "pass data"), nullptr);
    EXPECT_STREQ(c->stats_out, "pass data");
}

TEST(CodecOptions, ConstantNamesAsOptions) {
    ContextPtr c = video_context();
    ASSERT_TRUE(c);
    c->flags = CODEC_FLAG_GRAY;
    const AVOption* o = av_set_string(c.get(), "cgop", "whatever");
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->name, "flags");
    EXPECT_EQ(c->flags, CODEC_FLAG_GRAY | INT_MIN);

    c->cmp = c->subcmp = c->mbcmp = c->ildctcmp = c->precmp = c->skipcmp = 3;
    o = av_set_string(c.get(), "sad", nullptr);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->name, "skipcmp");
    for (int v : {c->cmp, c->subcmp, c->mbcmp, c->ildctcmp, c->precmp, c->skipcmp})
        EXPECT_EQ(v, 0);

    // "zero" is first a me_method constant: both me_method and me take 1.
    o = av_set_string(c.get(), "zero", "");
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->name, "me");
    EXPECT_EQ(c->me_method, 1);
    EXPECT_EQ(c->cmp, 0);

    // Where a setting and a constant share a name, the setting wins.
    ASSERT_NE(av_set_string(c.get(), "bf", "3"), nullptr);
    EXPECT_EQ(c->bf, 3);
    ASSERT_NE(av_set_string(c.get(), "ac", "2"), nullptr);
    EXPECT_EQ(c->channels, 2);
}

TEST(CodecOptions, ReadBack) {
    ContextPtr c = video_context();
    ASSERT_TRUE(c);
    const AVOption* e = nullptr;
    EXPECT_TRUE(std::isnan(av_get_double(c.get(), "rc_eq", &e)));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, AVOPT_STRING);
    EXPECT_TRUE(std::isnan(av_get_double(c.get(), "no_such_option", nullptr)));
    c->time_base = AVRatio{1001, 30000};
    EXPECT_DOUBLE_EQ(av_get_double(c.get(), "time_base", nullptr), 1001.0 / 30000.0);
    char buf[32];
    EXPECT_STREQ(av_get_string(c.get(), "time_base", nullptr, buf, sizeof(buf)), "1001/30000");
    EXPECT_STREQ(av_get_string(c.get(), "flags2", nullptr, buf, sizeof(buf)), "0x00000100");
    EXPECT_STREQ(av_get_string(c.get(), "qcomp", nullptr, buf, sizeof(buf)), "0.500000");
    EXPECT_STREQ(av_get_string(c.get(), "rc_eq", nullptr, buf, sizeof(buf)), "tex^qComp");
    EXPECT_EQ(av_get_string(c.get(), "gray", nullptr, buf, sizeof(buf)), nullptr);
}

TEST(CodecOptions, UnusualFields) {
    ContextPtr c = video_context();
    ASSERT_TRUE(c);
    LogCapture log;
    // timecode_frame_start is 64 bits wide; its option writes and reads the low half.
    c->timecode_frame_start = 0;
    ASSERT_NE(av_set_string(c.get(), "timecode_frame_start", "90000"), nullptr);
    EXPECT_EQ(c->timecode_frame_start, 90000);
    ASSERT_NE(av_set_int(c.get(), "timecode_frame_start", INT_MAX), nullptr);
    EXPECT_EQ(c->timecode_frame_start, INT_MAX);
    EXPECT_EQ(av_get_int(c.get(), "timecode_frame_start", nullptr), INT_MAX);
    EXPECT_EQ(av_set_int(c.get(), "timecode_frame_start", -1), nullptr);
    EXPECT_EQ(c->timecode_frame_start, INT_MAX);
    // Only the low half is written.
    c->timecode_frame_start = int64_t{5} << 32;
    ASSERT_NE(av_set_int(c.get(), "timecode_frame_start", 7), nullptr);
    EXPECT_EQ(c->timecode_frame_start, (int64_t{5} << 32) | 7);

    // codec_tag is unsigned: a four-character code with the high bit set round-trips.
    ASSERT_NE(av_set_int(c.get(), "codec_tag", 0x3247504D), nullptr);
    EXPECT_EQ(c->codec_tag, 0x3247504Du);
    ASSERT_NE(av_set_int(c.get(), "codec_tag", -1), nullptr);
    EXPECT_EQ(c->codec_tag, 0xFFFFFFFFu);

    // error is the int setting; the squared error sums beside it are untouched.
    c->error[0] = 77;
    ASSERT_NE(av_set_string(c.get(), "error", "5"), nullptr);
    EXPECT_EQ(c->error_rate, 5);
    EXPECT_EQ(c->error[0], 77u);
}

TEST(CodecOptions, ShowLines) {
    ContextPtr c = video_context();
    ASSERT_TRUE(c);
    LogCapture log;
    ASSERT_EQ(av_opt_show(c.get(), nullptr), 0);
    const std::string out = log.take();
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < out.size();) {
        const size_t end = out.find('\n', pos);
        lines.push_back(out.substr(pos, end - pos + 1));
        pos = end + 1;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "1:SonvidContext AVOptions:\n");
    EXPECT_EQ(lines[1], "1:-b                 <int>   E.V..\n");
    EXPECT_EQ(lines[2], "1:-ab                <int>   E..A.\n");
    EXPECT_EQ(lines[3], "1:-bt                <int>   E.V..\n");
    EXPECT_EQ(lines[4], "1:-flags             <flags> EDVA.\n");
    EXPECT_EQ(lines[5], "1:   mv4                     EDVA.\n");
    EXPECT_EQ(lines[36], "1:   cgop                    EDVA.\n");
    // sub_id has no bits and is not listed; me_method and its constants follow.
    EXPECT_EQ(lines[37], "1:-me_method         <int>   E.V.. set motion estimation method\n");
    EXPECT_EQ(lines[38], "1:   zero                    E.V..\n");

    auto has = [&](const std::string& l) {
        for (const std::string& x : lines)
            if (x == l)
                return true;
        return false;
    };
    EXPECT_TRUE(has("1:-qmin              <int>   E.V.. min video quantizer scale (VBR)\n"));
    EXPECT_TRUE(has("1:-rc_eq             <string> E.V.. set rate control equation\n"));
    EXPECT_TRUE(has("1:-aspect            <rational> E.V..\n"));
    EXPECT_TRUE(has("1:-debug             <flags> EDVAS print specific debug info\n"));
    EXPECT_TRUE(has("1:-qcomp             <float> E.V.. video quantizer scale compression (VBR)\n"));
    EXPECT_FALSE(has("1:-sub_id            <int>   .....\n"));
    // Every constant of cmp_func is listed under each of its six settings.
    int sad = 0;
    for (const std::string& x : lines)
        sad += x == "1:   sad                     E.V..\n";
    EXPECT_EQ(sad, 6);
}

}  // namespace
