// The command-line parser, the option handlers worth checking alone, and the catch-all route.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/opt.h"
#include "codec/sonvid.h"
#include "container/conmux.h"
#include "container/url.h"
#include "frontend/cmdline.h"
#include "frontend/frontend_state.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// argv as parse_options sees it; the strings live as long as the object.
struct Argv {
    // ptrs points into the strings of words, so words must not change once the pointers are taken,
    // and a copied Argv would still point into the object it was copied from.
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        // The program name has to go in before any pointer is taken, because inserting at the
        // front moves the other strings and may reallocate the vector. parse_options finds it as
        // argv[0], which is why the tests expect messages starting with "tavrin:".
        words.insert(words.begin(), "tavrin");
        for (std::string& s : words)
            ptrs.push_back(s.data());
        // The closing null follows the argv convention. It is not part of argc(), which counts
        // words: parse({"-n"}) gives argc 2 and three pointers.
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char** argv() { return ptrs.data(); }
};

// Shared by all tests in the process, so a test that compares it has to start from an empty list,
// either through the fixture or by clearing it.
std::vector<std::string> seen_files;
void collect_file(const char* name) { seen_files.emplace_back(name); }

void parse(std::vector<std::string> words, const CliOption* table = options) {
    // The argument strings die when this function returns. A test that reads stored text
    // afterwards, such as test_text, therefore relies on the parser having made its own copy;
    // collect_file copies names for the same reason.
    Argv a(std::move(words));
    parse_options(a.argc(), a.argv(), table, collect_file);
}

// The option variables are globals, so one test could disturb the next. The fixture builds and
// frees the front end's state around each test, while plain variables such as padcolor, verbose
// and the map counters are put back by the tests that change them.
class FrontendState : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs on contexts
        // that were not set up. TearDown still runs in that case.
        ASSERT_EQ(frontend_state_init(), 0);
        set_option_names.clear();
        seen_files.clear();
        av_log_set_level(1);
    }
    void TearDown() override {
        frontend_state_free();
        // The level is set again on the way out because -v and -debug change it for the whole
        // process, and the tests outside this fixture do not set it themselves.
        av_log_set_level(1);
    }
};

// ---- pad colour ------------------------------------------------------------------------------

TEST(PadColour, FixedPoints) {
    struct Case {
        int rgb, y, u, v;
    } cases[] = {
        {0xFFFFFF, 255, 128, 128},
        {0x000000, 0, 128, 128},
        {0xFF0000, 76, 85, 255},   // pure red: V saturates at the top
        {0x0000FF, 29, 255, 107},  // pure blue: U saturates at the top
    };
    // std::hex makes a failure print the colour as it is written in the table, for example ff0000
    // instead of 16711680.
    for (const Case& c : cases) {
        int yuv[3];
        rgb_to_yuv_pad(c.rgb, yuv);
        EXPECT_EQ(yuv[0], c.y) << std::hex << c.rgb;
        EXPECT_EQ(yuv[1], c.u) << std::hex << c.rgb;
        EXPECT_EQ(yuv[2], c.v) << std::hex << c.rgb;
    }
}

TEST(PadColour, MatchesFloatingPointBt601) {
    // The integer weights approximate BT.601; every result stays a byte and within one step.
    for (int r = 0; r < 256; r += 15) {
        // Steps of 15 end exactly on 255 (17 * 15), so the grid holds 18 values per channel and
        // includes the corners of the colour cube, where U and V reach their extremes.
        for (int g = 0; g < 256; g += 15) {
            for (int b = 0; b < 256; b += 15) {
                int yuv[3];
                rgb_to_yuv_pad((r << 16) | (g << 8) | b, yuv);
                const double y = 0.299 * r + 0.587 * g + 0.114 * b;
                const double u = 128 + 0.5 * b - 0.168736 * r - 0.331264 * g;
                const double v = 128 + 0.5 * r - 0.418688 * g - 0.081312 * b;
                // The tolerance also has to cover saturation: for pure red the exact V is 128 +
                // 127.5 = 255.5, while the stored value stops at 255.
                EXPECT_NEAR(yuv[0], y, 1.0) << r << "," << g << "," << b;
                EXPECT_NEAR(yuv[1], u, 1.0) << r << "," << g << "," << b;
                EXPECT_NEAR(yuv[2], v, 1.0) << r << "," << g << "," << b;
                for (int k = 0; k < 3; k++) {
                    EXPECT_GE(yuv[k], 0);
                    EXPECT_LE(yuv[k], 255);
                }
            }
        }
    }
}

TEST_F(FrontendState, PadColourOption) {
    EXPECT_EQ(padcolor[0], 16);  // the default is video black
    EXPECT_EQ(padcolor[1], 128);
    EXPECT_EQ(padcolor[2], 128);
    parse({"-padcolor", "ffffff"});
    EXPECT_EQ(padcolor[0], 255);
    // EXPECT_EXIT runs the statement in a child process and matches the pattern against its
    // standard error. The exit ends just the child, and nothing the child changed reaches this
    // test.
    EXPECT_EXIT(parse({"-padcolor", "not hex"}), ::testing::ExitedWithCode(1),
                "Incorrect pad color");
    // This text begins with four valid hex digits, so it is refused only if the whole argument has
    // to be a number.
    EXPECT_EXIT(parse({"-padcolor", "ff00gg"}), ::testing::ExitedWithCode(1),
                "Incorrect pad color");
    EXPECT_EXIT(parse({"-padcolor", "-1"}), ::testing::ExitedWithCode(1), "Incorrect pad color");
    // Seven digits: a valid hex number, but above FFFFFF and so no 24-bit colour.
    EXPECT_EXIT(parse({"-padcolor", "1FFFFFF"}), ::testing::ExitedWithCode(1),
                "Incorrect pad color");
    // The defaults are written back because this test begins by checking them; otherwise a
    // repeated run in the same process would fail.
    padcolor[0] = 16;
    padcolor[1] = padcolor[2] = 128;
}

// ---- quantizer matrices ----------------------------------------------------------------------

std::string count_list(int n, int first = 1) {
    // Joins n consecutive numbers with commas and no trailing comma, so count_list(3, 5) is
    // "5,6,7" and the text holds n - 1 commas.
    std::string s;
    for (int i = 0; i < n; i++)
        s += (i ? "," : "") + std::to_string(first + i);
    return s;
}

TEST(Matrix, CommaCountAndValues) {
    uint16_t m[64];
    // The result is the index of the last coefficient, not the number of coefficients: 64 values
    // give 63. The option handlers depend on this to tell a full matrix from a short one.
    EXPECT_EQ(parse_matrix_coeffs(m, count_list(64).c_str()), 63);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(m[i], i + 1);

    // Cleared first, since the previous call already left 63 in m[62] and the check below would
    // pass without any parsing.
    memset(m, 0, sizeof(m));
    EXPECT_EQ(parse_matrix_coeffs(m, count_list(63).c_str()), 62);
    EXPECT_EQ(m[62], 63);

    // The 65th value and anything after it is ignored.
    memset(m, 0, sizeof(m));
    EXPECT_EQ(parse_matrix_coeffs(m, (count_list(65, 100) + ",junk").c_str()), 63);
    // The list runs from 100 to 164, so the last slot holds 163; 164 and the junk after it have no
    // slot.
    EXPECT_EQ(m[63], 163);

    // One number and an empty text both give 0, so the result alone does not tell them apart.
    EXPECT_EQ(parse_matrix_coeffs(m, "7"), 0);
    EXPECT_EQ(parse_matrix_coeffs(m, ""), 0);
    // Blanks before a number are skipped; out-of-range numbers clamp to 16 bits.
    EXPECT_EQ(parse_matrix_coeffs(m, " 5, 99999999999999999999, -3"), 2);
    EXPECT_EQ(m[0], 5);
    EXPECT_EQ(m[1], 65535);
    // Negative numbers clamp to 0 instead of wrapping round to a large 16-bit value.
    EXPECT_EQ(m[2], 0);
}

TEST_F(FrontendState, MatrixOptions) {
    parse({"-intra_matrix", count_list(64), "-inter_matrix", count_list(64, 2)});
    // Asserted, not merely expected, because the lines below read through both pointers.
    ASSERT_NE(intra_matrix, nullptr);
    ASSERT_NE(inter_matrix, nullptr);
    EXPECT_EQ(intra_matrix[0], 1);
    // The second list starts at 2, so its value at index 63 is 65; matrices swapped between the
    // two options would show up here.
    EXPECT_EQ(inter_matrix[63], 65);
    const std::string m63 = count_list(63);
    // 63 values make the parser return 62, and that index is the one the message reports. The list
    // can go into the pattern as it is, because digits and commas have no special meaning in a
    // regular expression.
    EXPECT_EXIT(parse({"-intra_matrix", m63}), ::testing::ExitedWithCode(1),
                "Syntax error in matrix \"" + m63 + "\" at coeff 62");
    // This list has the full 64 values, so the count is accepted and the refusal comes from the
    // zero at index 0.
    EXPECT_EXIT(parse({"-inter_matrix", "0," + count_list(63)}), ::testing::ExitedWithCode(1),
                "Matrix coefficient 0 of");
}

// ---- codec tags ------------------------------------------------------------------------------

TEST(CodecTag, NumberOrFourCharacterCode) {
    // A text that reads as a number gives that number; otherwise its characters fill the tag from
    // the lowest byte up. 'X' 0x58, 'V' 0x56, 'I' 0x49 and 'D' 0x44 make 0x44495658, the same
    // value the hexadecimal and decimal rows spell out.
    struct Case {
        const char* text;
        unsigned tag;
    } cases[] = {
        {"XVID", 0x44495658u},
        {"0x44495658", 0x44495658u},
        {"1145656920", 0x44495658u},
        {"010", 8u},                // automatic base: octal
        {"0x10", 16u},
        {"DX50extra", 0x30355844u},  // only four characters count
        {"ab", 0x6261u},             // shorter texts stop at their end
        {"", 0u},
        {"\xff\xff\xff\xff", 0xFFFFFFFFu},
        {"-1", 0xFFFFFFFFu},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_codec_tag(c.text), c.tag) << '"' << c.text << '"';
}

TEST_F(FrontendState, TagOptions) {
    // One option takes the character route and the other the number route, and the different
    // values show that each reaches its own variable.
    parse({"-vtag", "XVID", "-atag", "0x55"});
    EXPECT_EQ(video_codec_tag, 0x44495658u);
    EXPECT_EQ(audio_codec_tag, 0x55u);
    video_codec_tag = audio_codec_tag = 0;
}

// ---- stream maps -----------------------------------------------------------------------------

TEST_F(FrontendState, StreamMaps) {
    // Each -map adds an entry at this index, so the count must start at zero for the comparison by
    // position below.
    nb_stream_maps = 0;
    parse({"-map", "0:1", "-map", "0x1:010:2:3", "-map", "2.5"});
    ASSERT_EQ(nb_stream_maps, 3);
    // With two numbers the sync pair repeats the first pair, so "0:1" becomes {0, 1, 0, 1}.
    // Numbers use automatic base, which turns 010 into 8, and the separator may be something other
    // than a colon, as "2.5" shows.
    const StreamMap want[] = {{0, 1, 0, 1}, {1, 8, 2, 3}, {2, 5, 2, 5}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(stream_maps[i].file_index, want[i].file_index) << i;
        EXPECT_EQ(stream_maps[i].stream_index, want[i].stream_index) << i;
        EXPECT_EQ(stream_maps[i].sync_file_index, want[i].sync_file_index) << i;
        EXPECT_EQ(stream_maps[i].sync_stream_index, want[i].sync_stream_index) << i;
    }
    nb_meta_data_maps = 0;
    parse({"-map_meta_data", "1:0x2"});
    ASSERT_EQ(nb_meta_data_maps, 1);
    // The first number is the output file and the second the input file.
    EXPECT_EQ(meta_data_maps[0].out_file, 1);
    EXPECT_EQ(meta_data_maps[0].in_file, 2);

    // A map is two or four numbers and nothing else.
    for (const char* bad : {"4", "0:", "0:1x", "0:1:2", "0:1:2:3:4", "a:1", "0:99999999999"})
        EXPECT_EXIT(parse({"-map", bad}), ::testing::ExitedWithCode(1),
                    "^tavrin: invalid value '" + std::string(bad) + "' for option '-map'\n$")
            << bad;
    EXPECT_EXIT(parse({"-map_meta_data", "1"}), ::testing::ExitedWithCode(1),
                "invalid value '1' for option '-map_meta_data'");

    // Pretends the table is full, so that one more map hits the limit without adding
    // MAX_STREAM_MAPS entries first.
    nb_stream_maps = MAX_STREAM_MAPS;
    EXPECT_EXIT(parse({"-map", "0:0"}), ::testing::ExitedWithCode(1), "Too many stream maps");
    nb_stream_maps = 0;
    nb_meta_data_maps = 0;
}

// ---- the catch-all route ---------------------------------------------------------------------

int64_t get(void* ctx, const char* name) {
    return av_get_int(ctx, name, nullptr);
}

TEST_F(FrontendState, CatchAllReachesTheContextsOfTheOptionsTypes) {
    // These pointers are valid for this test only, as the fixture sets the contexts up again for
    // each test.
    SonvidContext* video = codec_opts[CODEC_TYPE_VIDEO];
    SonvidContext* audio = codec_opts[CODEC_TYPE_AUDIO];
    SonvidContext* data = codec_opts[CODEC_TYPE_DATA];
    SonvidContext* subtitle = codec_opts[CODEC_TYPE_SUBTITLE];

    // b is a video option: video and data contexts get it.
    parse({"-b", "800k"});
    // The suffix k multiplies by 1000, not 1024. The audio context keeps its own 64000, which
    // shows that the value did not spread to it.
    EXPECT_EQ(get(video, "b"), 800000);
    EXPECT_EQ(get(data, "b"), 800000);
    EXPECT_EQ(get(audio, "b"), 64000);

    // The type letter picks one context and the name is recorded without it.
    parse({"-ab", "32k", "-vg", "2*25", "-sdebug", "pict"});
    EXPECT_EQ(get(audio, "ab"), 32000);
    EXPECT_EQ(get(data, "ab"), 32000);  // ab exists, so the data context gets it too
    // Values may be expressions: 2*25 is stored as 50. No option is called "vg", so the data
    // context is not reached by the full name and keeps 12.
    EXPECT_EQ(get(video, "g"), 50);
    EXPECT_EQ(get(data, "g"), 12);
    EXPECT_EQ(get(subtitle, "debug"), 1);

    // A constant given as an option records the setting it changed.
    parse({"-gray", "ignored"});
    // Masked because the flags hold other bits too; the constant has to add its own bit. The word
    // "ignored" is there because the catch-all entry takes an argument even when the name alone
    // decides.
    EXPECT_EQ(get(video, "flags") & 8192, 8192);

    // Container options.
    parse({"-probesize", "5000"});
    EXPECT_EQ(get(format_opts, "probesize"), 5000);

    // Copied into strings so that the comparison is by text and not by pointer. The order is that
    // of the command line, and an option that reached two contexts, like b, is recorded once.
    const std::vector<std::string> names(set_option_names.begin(), set_option_names.end());
    const std::vector<std::string> want = {"b", "ab", "g", "debug", "flags", "probesize"};
    EXPECT_EQ(names, want);

    // Repetitions are kept.
    parse({"-b", "1000k"});
    EXPECT_EQ(set_option_names.size(), want.size() + 1);
    // The repeated name goes to the end even though b is already first in the list, so the list is
    // a log of settings and not a set.
    EXPECT_STREQ(set_option_names.back(), "b");
}

TEST_F(FrontendState, CatchAllRefusals) {
    // Called directly because the return value is what matters here; through parse() a refusal
    // ends the process, as the last check shows.
    EXPECT_EQ(opt_default("bogus", "1"), -1);
    EXPECT_EQ(opt_default("xqmin", "3"), -1);      // x is no type letter
    EXPECT_EQ(opt_default("flags", "+foo"), -1);  // the option system cannot parse it
    EXPECT_EQ(opt_default("a", "1"), -1);         // a type letter alone names nothing
    // A refused option must leave no trace, or a setting that was never made would count as given.
    EXPECT_TRUE(set_option_names.empty());
    EXPECT_EXIT(parse({"-flags", "+foo"}), ::testing::ExitedWithCode(1),
                "tavrin: unrecognized option '-flags'");
}

TEST_F(FrontendState, VerbosityAndDebug) {
    parse({"-v", "0"});
    // -v sets two things, the front end's own verbosity and the library's log level, and both are
    // checked. The value -1 further down also shows that an argument may begin with a dash.
    EXPECT_EQ(verbose, 0);
    EXPECT_EQ(av_log_get_level(), 0);
    parse({"-v", "-1"});
    EXPECT_EQ(verbose, -1);
    EXPECT_EQ(av_log_get_level(), -1);
    // A debug setting on the video context raises logging to debugging detail.
    parse({"-debug", "0"});
    // A debug value of zero does not raise the level, so the -1 set by -v stays.
    EXPECT_EQ(av_log_get_level(), -1);
    parse({"-debug", "mv"});
    EXPECT_EQ(av_log_get_level(), 2);
    // Only the video context counts.
    parse({"-vdebug", "0", "-v", "1", "-sdebug", "pict"});
    // -vdebug 0 first undoes the mv that the video context received above. After that the level
    // comes from -v 1, and the debug setting on the subtitle context leaves it alone.
    EXPECT_EQ(av_log_get_level(), 1);
    verbose = 1;
}

// ---- the parser itself -----------------------------------------------------------------------

int test_int = 0;
// These variables are the storage behind test_table. They keep their values between tests, so a
// test should check what it has just set and not assume a zero start.
int64_t test_int64 = 0;
float test_float = 0;
char* test_text = nullptr;
int test_flag = 0;
std::string handler_seen;
// An option without an argument may hand its handler a null pointer, which a std::string must not
// be built from.
void test_handler(const char* arg) { handler_seen = arg ? arg : "(none)"; }
int test_named(const char* name, const char* arg) {
    handler_seen = std::string(name) + "=" + arg;
    // strcmp gives 0 on a match, so the name "refuse" yields -1 and any other name yields 0,
    // meaning accepted.
    return strcmp(name, "refuse") ? 0 : -1;
}

// The union member filled in must agree with the KIND bits, since the parser chooses the member by
// them; no KIND bit means a plain handler. The entry with the null name ends the table, and
// "default" receives options that match no other entry.
const CliOption test_table[] = {
    {"n", ARG_REQUIRED | KIND_INT, {.int_dst = &test_int}, "an int", "n"},
    {"big", ARG_REQUIRED | KIND_INT64, {.int64_dst = &test_int64}, "an int64", "n"},
    {"f", ARG_REQUIRED | KIND_FLOAT, {.float_dst = &test_float}, "a float", "x"},
    {"txt", ARG_REQUIRED | KIND_TEXT, {.text_dst = &test_text}, "text", "t"},
    {"on", KIND_FLAG, {.int_dst = &test_flag}, "a flag", nullptr},
    {"go", 0, {.handler = test_handler}, "no argument", nullptr},
    {"with", ARG_REQUIRED, {.handler = test_handler}, "an argument", "a"},
    {"default", ARG_REQUIRED | KIND_NAMED_HANDLER, {.named_handler = test_named}, "", ""},
    {nullptr, 0, {.dst = nullptr}, nullptr, nullptr},
};

TEST(Parser, StoresByKind) {
    seen_files.clear();
    // An option that needs an argument takes the next word whatever it looks like: -with swallows
    // "-x" and -big reads a negative number too large for 32 bits. The handlers share
    // handler_seen, so just the last call can be checked.
    parse({"-n", "42", "-big", "-9000000000", "-f", "2.5", "-txt", "one", "-txt", "two", "-on",
           "-go", "-with", "-x", "-anything", "v"},
          test_table);
    EXPECT_EQ(test_int, 42);
    EXPECT_EQ(test_int64, -9000000000LL);
    EXPECT_FLOAT_EQ(test_float, 2.5f);
    EXPECT_STREQ(test_text, "two");  // the earlier copy is released
    EXPECT_EQ(test_flag, 1);
    // The unknown option went to the named handler under its typed name.
    EXPECT_EQ(handler_seen, "anything=v");
    EXPECT_TRUE(seen_files.empty());

    // The extreme values of both integer kinds are valid; the overflow check must refuse only what
    // lies beyond them.
    parse({"-n", "-2147483648", "-big", "9223372036854775807", "-f", "-1e-3"}, test_table);
    EXPECT_EQ(test_int, INT32_MIN);
    EXPECT_EQ(test_int64, INT64_MAX);
    EXPECT_FLOAT_EQ(test_float, -1e-3f);
}

// A number must be read whole and fit its kind; the refusal names the option as typed.
TEST(Parser, RefusesNumbersThatDoNotParseWhole) {
    // The integer rows cover text, trailing characters, an empty value, a blank at the end and
    // 2147483648, one past the largest int. 0x10 is refused because these options read decimal
    // only, unlike -map. For floats, overflow, nan and inf count as invalid even though the
    // standard conversion functions accept the last two.
    const struct {
        const char* option;
        const char* value;
    } cases[] = {
        {"-n", "abc"},         {"-n", "12abc"},   {"-n", ""},        {"-n", "1.5"},
        {"-n", "2147483648"},  {"-n", "0x10"},    {"-n", "5 "},      {"-big", "1e3"},
        {"-big", "99999999999999999999"},         {"-f", "loud"},    {"-f", "1,5"},
        {"-f", "1e400"},       {"-f", "nan"},     {"-f", "inf"},     {"-f", "2.5x"},
    };
    for (const auto& c : cases) {
        // The anchors make the pattern cover the whole standard error output, so an extra message
        // would fail too. A dot in a value such as 1.5 matches any character here, which is loose
        // but enough.
        EXPECT_EXIT(parse({c.option, c.value}, test_table), ::testing::ExitedWithCode(1),
                    "^tavrin: invalid value '" + std::string(c.value) + "' for option '" +
                        c.option + "'\n$")
            << c.option << " " << c.value;
    }
}

// Ranges are looked up by the option's variable.
TEST(Parser, RefusesValuesOutsideTheirRange) {
    // Each row holds the address of the variable, the lowest and highest value and the text for
    // the message. The null address ends the list.
    const CliRange ranges[] = {{&test_int, 1, 8, "1 to 8"},
                               {&test_float, 0, 10, "0 to 10"},
                               {nullptr, 0, 0, nullptr}};
    // 8 and 0 sit exactly on a limit, which shows that both ends belong to the range.
    Argv ok({"-n", "8", "-f", "0", "-big", "-5"});
    parse_options(ok.argc(), ok.argv(), test_table, collect_file, ranges);
    EXPECT_EQ(test_int, 8);
    EXPECT_EQ(test_int64, -5);   // no range for it
    for (const auto& [option, value] : std::vector<std::pair<std::string, std::string>>{
             {"-n", "0"}, {"-n", "9"}, {"-f", "-0.5"}, {"-f", "10.01"}}) {
        // A named object, because the pointers from argv() must stay valid for the whole call.
        Argv a({option, value});
        // The escaped parentheses are the ones printed in the message; the plain ones group the
        // two range texts, so one pattern serves both options.
        EXPECT_EXIT(parse_options(a.argc(), a.argv(), test_table, collect_file, ranges),
                    ::testing::ExitedWithCode(1),
                    "^tavrin: value '" + value + "' for option '" + option +
                        "' is out of range \\((1 to 8|0 to 10)\\)\n$")
            << option << " " << value;
    }
}

TEST(Parser, FileNames) {
    seen_files.clear();
    // A lone "-" is a file name. The first "--" ends the options and is dropped, so the "-n" and
    // the second "--" after it are collected as names, although both would mean something else
    // earlier in the line.
    parse({"a.mpg", "-", "-on", "--", "-n", "--", "b"}, test_table);
    const std::vector<std::string> want = {"a.mpg", "-", "-n", "--", "b"};
    EXPECT_EQ(seen_files, want);
}

TEST(Parser, Errors) {
    EXPECT_EXIT(parse({"-n"}, test_table), ::testing::ExitedWithCode(1),
                "^tavrin: missing argument for option '-n'\n$");
    // Here the catch-all handler is called and returns -1; the parser turns that into the same
    // message as for an unknown option.
    EXPECT_EXIT(parse({"-refuse", "1"}, test_table), ::testing::ExitedWithCode(1),
                "^tavrin: unrecognized option '-refuse'\n$");
    // Without a "default" entry the parser has nowhere to send an unknown name and must refuse it
    // by itself.
    const CliOption no_default[] = {test_table[0],
                                    {nullptr, 0, {.dst = nullptr}, nullptr, nullptr}};
    EXPECT_EXIT(parse({"-zz"}, no_default), ::testing::ExitedWithCode(1),
                "^tavrin: unrecognized option '-zz'\n$");
}

TEST(Parser, HelpListing) {
    const std::string long_label(80, 'L');
    const CliOption table[] = {
        {"a", ARG_REQUIRED | GROUP_VIDEO, {.handler = test_handler}, "video a", "x"},
        {"b", GROUP_AUDIO, {.handler = test_handler}, "audio b", nullptr},
        {"c", ARG_REQUIRED | GROUP_VIDEO, {.handler = test_handler}, nullptr, nullptr},
        {"d", ARG_REQUIRED | GROUP_VIDEO, {.handler = test_handler}, "cut", long_label.c_str()},
        {nullptr, 0, {.dst = nullptr}, nullptr, nullptr},
    };
    testing::internal::CaptureStdout();
    // An entry is listed when its flags, reduced to the mask in the third argument, equal the
    // fourth. b reduces to GROUP_AUDIO and is left out; c has no help text and still gets its
    // line.
    show_help_options(table, "Video:\n", GROUP_VIDEO | GROUP_AUDIO, GROUP_VIDEO);
    show_help_options(table, "Grab:\n", GROUP_GRAB, GROUP_GRAB);  // no member: no header
    const std::string out = testing::internal::GetCapturedStdout();
    // The name field is cut to 63 characters.
    const std::string cut = "d " + std::string(61, 'L');
    // An argument without a label still gets its blank: "c " padded to 17, then two blanks.
    EXPECT_EQ(out, "Video:\n-a x                video a\n-c" + std::string(18, ' ') + "\n-" + cut +
                       "  cut\n");
}

TEST(PrintError, Messages) {
    // The last two rows share one text: a code without a message of its own falls back to the
    // general one.
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {-84, "f: Unknown format\n"},
        {-33, "f: Incorrect image filename syntax.\nUse '%d' to specify the image number:\n"
              "  for img1.jpg, img2.jpg, ..., use 'img%d.jpg';\n"
              "  for img001.jpg, img002.jpg, ..., use 'img%03d.jpg'.\n"},
        {-22, "f: Error while parsing header\n"},
        {-12, "f: memory allocation error occured\n"},
        {-5, "f: I/O error occured\nUsually that means that input file is truncated and/or "
             "corrupted.\n"},
        {-2, "f: no such file or directory\n"},
        {-1, "f: Error while opening file\n"},
        {-38, "f: Error while opening file\n"},
    };
    for (const Case& c : cases) {
        // Captured anew for each code, so the comparison covers everything that one call printed.
        testing::internal::CaptureStderr();
        print_error("f", c.code);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text) << c.code;
    }
}

// ---- -x --------------------------------------------------------------------------------------

TEST_F(FrontendState, XmlFileIsReadWhole) {
    register_protocol(&file_protocol);   // -x reads through the protocol layer
    // A writable array, because mkstemp replaces the X characters in place with the name it
    // created.
    char path[] = "/tmp/cmdline_test_xmlXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Exactly the maximum size, so the limit itself must still be accepted. The different first
    // and last characters reveal a lost byte or a shifted start.
    std::string text(XML_MAX_SIZE, 'x');
    text.front() = '<';
    text.back() = '>';
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    parse({"-x", path});
    // Asserted because the next line reads xml_size bytes from the buffer.
    ASSERT_EQ(xml_size, XML_MAX_SIZE);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(xml_buf), xml_size), text);
    // A second -x replaces the first.
    FILE* f = fopen(path, "w");
    fputs("<b/>", f);
    fclose(f);
    parse({"-x", path});
    // The new text is far shorter than the old one, so a size left over from the first file would
    // show here.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(xml_buf), xml_size), "<b/>");
    unlink(path);
    // A missing file leaves no description and is kept for the report after parsing.
    av_freep(&xml_buf);
    // Buffer and size belong together; clearing both lets the checks below prove that the failed
    // open set neither.
    xml_size = 0;
    testing::internal::CaptureStdout();
    parse({"-x", path});
    // Nothing may be printed while options are being parsed; the failure shows up only as a name
    // in xml_unopened_names.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(xml_unopened_names, std::vector<std::string>{path});
    EXPECT_EQ(xml_buf, nullptr);
    EXPECT_EQ(xml_size, 0);
}

// ---- registries seen by the listing and the name options ---------------------------------------

int dummy_encode(SonvidContext*, uint8_t*, int, void*) noexcept { return 0; }
int dummy_decode(SonvidContext*, void*, int*, const uint8_t*, int) noexcept { return 0; }

// Static objects, because the registries refer to the records themselves: the -f checks compare
// the addresses found with these variables. The records must therefore outlive every lookup.
AVDemuxer test_mpeg_demuxer{};
AVDemuxer test_wav_demuxer{};
AVMuxer test_mpeg_muxer{};
AVMuxer test_ty_muxer{};
AVMuxer test_image2_muxer{};
AVMuxer test_low_muxer{};
Sonvid test_video_encoder{};
Sonvid test_video_decoder{};
Sonvid test_audio_decoder{};
Sonvid test_data_codec{};

// Fills in one of the two function pointers, which makes the record an encoder or a decoder. A
// codec with both directions needs two records of the same name, like tvid below.
void set_codec(Sonvid* c, const char* name, int type, CodecID id, bool encoder, int caps) {
    c->name = name;
    c->type = type;
    c->id = id;
    if (encoder)
        c->encode = dummy_encode;
    else
        c->decode = dummy_decode;
    c->capabilities = caps;
}

void register_test_records() {
    // More than one test calls this, and the records must enter the registries of a process once.
    // A call inside EXPECT_EXIT sets the flag in the child only, so the parent can still register
    // them later.
    static bool done = false;
    if (done)
        return;
    done = true;
    test_mpeg_demuxer.name = "tmpeg";
    test_mpeg_demuxer.long_name = "demuxer long name";
    test_wav_demuxer.name = "twav";  // no long name
    test_mpeg_muxer.name = "tmpeg";
    test_mpeg_muxer.long_name = "muxer long name";
    test_ty_muxer.name = "tty";
    test_ty_muxer.long_name = "ty muxer";
    test_ty_muxer.flags = FMT_NO_FILE;   // the test opens no files
    test_image2_muxer.name = "image2";
    test_image2_muxer.long_name = "image sequence";
    test_low_muxer.name = "000";  // sorts too low to be listed
    test_low_muxer.long_name = "hidden";
    // Two records with one name: the listing merges them, the first registered gives the type.
    set_codec(&test_video_encoder, "tvid", CODEC_TYPE_VIDEO, CODEC_ID_MPEG2VIDEO, true,
              CAP_DRAW_HORIZ_BAND);
    set_codec(&test_video_decoder, "tvid", CODEC_TYPE_AUDIO, CODEC_ID_MPEG2VIDEO, false,
              CAP_TRUNCATED | CAP_DIRECT_BUFFERS);
    set_codec(&test_audio_decoder, "taud", CODEC_TYPE_AUDIO, CODEC_ID_MP2, false, 0);
    set_codec(&test_data_codec, "tdata", CODEC_TYPE_DATA, CODEC_ID_MP2, true, 0);
    // The order of registration is not the sorted one (twav before tmpeg, tty before image2), so
    // the sorted output must come from the listing itself.
    av_register_input_format(&test_wav_demuxer);
    av_register_input_format(&test_mpeg_demuxer);
    av_register_output_format(&test_ty_muxer);
    av_register_output_format(&test_mpeg_muxer);
    av_register_output_format(&test_image2_muxer);
    av_register_output_format(&test_low_muxer);
    // The encoder goes in ahead of the decoder of the same name; reversed, tvid would be listed
    // with the audio letter of the decoder.
    register_sonvid(&test_video_encoder);
    register_sonvid(&test_audio_decoder);
    register_sonvid(&test_video_decoder);
    register_sonvid(&test_data_codec);
}

// A file that cannot be opened gives an empty string, which the checks on the listing then report
// as missing text.
std::string read_file(const char* path) {
    std::string text;
    if (FILE* f = fopen(path, "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            text.append(buf, n);
        fclose(f);
    }
    return text;
}

TEST(Formats, ListingMergesNamesInByteOrder) {
    char path[] = "/tmp/cmdline_test_formatsXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Registration and listing run in the child, whose standard output goes to the file because
    // EXPECT_EXIT looks at standard error alone. show_formats ends the process itself with code 1,
    // so a failed redirection uses 3 to stay distinguishable.
    EXPECT_EXIT(
        {
            register_test_records();
            if (!freopen(path, "w", stdout))
                exit(3);
            show_formats();
        },
        ::testing::ExitedWithCode(1), "");
    const std::string out = read_file(path);
    unlink(path);
    // Only the records of this test are compared; registered formats of the build may sit
    // between them.
    auto line_of = [&](const std::string& name, size_t from) {
        for (size_t pos = from; pos < out.size();) {
            const size_t end = out.find('\n', pos);
            const std::string line = out.substr(pos, end - pos);
            // The name must stand between blanks or end the line, so a longer name containing it
            // does not match.
            if (line.find(" " + name + " ") != std::string::npos || line.ends_with(" " + name))
                return line;
            pos = end + 1;
        }
        return std::string("(missing)");
    };
    // Splits the output: searches from this offset skip the format lines, where the same name
    // could appear as well.
    const size_t codecs = out.find("\nCodecs:\n");
    ASSERT_NE(codecs, std::string::npos);
    EXPECT_EQ(line_of("image2", 0), "  E image2          image sequence");
    // Demuxer and muxer share this name and become one line with both letters; the long name shown
    // is the muxer's.
    EXPECT_EQ(line_of("tmpeg", 0), " DE tmpeg           muxer long name");
    EXPECT_EQ(line_of("tty", 0), "  E tty             ty muxer");
    EXPECT_EQ(line_of("twav", 0), " D  twav             ");
    EXPECT_EQ(out.find(" 000 "), std::string::npos);
    EXPECT_LT(out.find(" image2 "), out.find(" tmpeg "));
    EXPECT_LT(out.find(" tmpeg "), out.find(" tty "));
    EXPECT_LT(out.find(" tty "), out.find(" twav "));
    // D and E come from the two records, V from the one registered first. The last three letters
    // join the capabilities of both, since neither record has all of them.
    EXPECT_EQ(line_of("tvid", codecs), " DEVSDT tvid");
    EXPECT_EQ(line_of("taud", codecs), " D A    taud");
    // The data type has no letter of its own and is shown as a question mark.
    EXPECT_EQ(line_of("tdata", codecs), "  E?    tdata");
    EXPECT_LT(out.find(" taud\n"), out.find(" tdata\n"));
    EXPECT_LT(out.find(" tdata\n"), out.find(" tvid\n"));
}

TEST_F(FrontendState, NamesResolveThroughTheRegistries) {
    register_test_records();
    // Zeroed so that the values checked below can only come from this test's options.
    video_codec_id = audio_codec_id = 0;
    video_stream_copy = 0;
    parse({"-vcodec", "tvid", "-acodec", "taud"});
    EXPECT_EQ(video_codec_id, CODEC_ID_MPEG2VIDEO);
    EXPECT_EQ(audio_codec_id, CODEC_ID_MP2);
    parse({"-vcodec", "copy"});
    // "copy" is a keyword of the option and not a codec name; it sets the flag instead of choosing
    // an id.
    EXPECT_EQ(video_stream_copy, 1);
    // A codec of another type does not count.
    EXPECT_EXIT(parse({"-vcodec", "taud"}), ::testing::ExitedWithCode(1), "Unknown codec 'taud'");
    // tdata is a registered encoder, so it is its type that makes the lookup fail.
    EXPECT_EXIT(parse({"-acodec", "tdata"}), ::testing::ExitedWithCode(1),
                "Unknown codec 'tdata'");

    // -f finds demuxers and muxers alike; pgmyuv stands for image2.
    parse({"-f", "twav"});
    EXPECT_EQ(file_iformat, &test_wav_demuxer);
    // One direction is enough for -f: twav has no muxer, so the output side stays null and the
    // option is still accepted.
    EXPECT_EQ(file_oformat, nullptr);
    parse({"-f", "tmpeg"});
    EXPECT_EQ(file_iformat, &test_mpeg_demuxer);
    EXPECT_EQ(file_oformat, &test_mpeg_muxer);
    testing::internal::CaptureStderr();
    parse({"-f", "pgmyuv"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pgmyuv format is deprecated, use image2\n");
    EXPECT_EQ(file_oformat, &test_image2_muxer);
    // Replacing the name with image2 would lose what was asked for, so this flag remembers that
    // the old name was used.
    EXPECT_EQ(pgmyuv_compatibility_hack, 1);

    // An output file takes the forced muxer and clears it.
    nb_output_files = 0;
    parse({"-f", "tty", "recording.mpg"}, options);
    EXPECT_EQ(seen_files.size(), 1u);  // parse() routes file names to the collector...
    open_output_file("recording.mpg");  // ...so the output operation is called directly
    ASSERT_EQ(nb_output_files, 1);
    // The forced muxer wins over whatever the .mpg ending would suggest.
    EXPECT_EQ(output_files[0]->muxer, &test_ty_muxer);
    EXPECT_STREQ(output_files[0]->filename, "recording.mpg");
    EXPECT_EQ(file_oformat, nullptr);
    // With the forced muxer gone, the format has to be found from the file name, and this ending
    // matches none.
    EXPECT_EXIT(open_output_file("x.unknown"), ::testing::ExitedWithCode(1),
                "Unable for find a suitable output format for 'x.unknown'");
    // The test opened the file itself, so it also frees it and clears the slot and the count;
    // otherwise later code could reach the freed entry.
    free_output_file(output_files[0]);
    output_files[0] = nullptr;
    nb_output_files = 0;
    file_iformat = nullptr;
    pgmyuv_compatibility_hack = 0;
    video_codec_id = audio_codec_id = video_stream_copy = 0;
}

// ---- the table -------------------------------------------------------------------------------

TEST(OptionTable, NinetyEightEntriesWithDefaultLast) {
    int n = 0;
    // The table carries no length; its end is the entry with a null name.
    while (options[n].name)
        n++;
    EXPECT_EQ(n, 98);
    EXPECT_STREQ(options[0].name, "L");
    EXPECT_STREQ(options[n - 1].name, "default");
    EXPECT_EQ(options[n - 1].flags,
              ARG_REQUIRED | KIND_NAMED_HANDLER | GROUP_VIDEO | GROUP_AUDIO | GROUP_EXPERT);
    // Each entry has exactly one way to take its value.
    for (int i = 0; i < n; i++) {
        const int kinds = options[i].flags & (KIND_FLAG | KIND_TEXT | KIND_INT | KIND_FLOAT |
                                              KIND_NAMED_HANDLER | KIND_INT64);
        // kinds & (kinds - 1) removes the lowest set bit, so zero means at most one kind: 4 & 3 is
        // 0, but 6 & 5 is 4. No bit at all is allowed and stands for a plain handler.
        EXPECT_TRUE(kinds == 0 || (kinds & (kinds - 1)) == 0) << options[i].name;
        EXPECT_NE(options[i].target.dst, nullptr) << options[i].name;
        // These kinds store a value read from the next word, so an entry without ARG_REQUIRED
        // would have nothing to store.
        if (options[i].flags & (KIND_TEXT | KIND_INT | KIND_FLOAT | KIND_INT64)) {
            EXPECT_TRUE(options[i].flags & ARG_REQUIRED) << options[i].name;
        }
        // Comparing with the earlier entries covers each pair once. Duplicate names would make one
        // of the two entries ambiguous on the command line.
        for (int j = 0; j < i; j++)
            EXPECT_STRNE(options[i].name, options[j].name);
    }
}

}  // namespace
