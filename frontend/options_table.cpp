// The program's option table and the handlers of its non-storing options.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "codec/frame_size.h"
#include "codec/opt.h"
#include "codec/pixfmt.h"
#include "codec/resample.h"
#include "codec/sonvid.h"
#include "container/conmux.h"
#include "container/parse_date.h"
#include "container/url.h"
#include "frontend/cmdline.h"
#include "frontend/frontend_state.h"
#include "frontend/target.h"
#include "util/avstring.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Holds the table that maps each command-line option to a variable or a handler, together with the
// handlers that check a value before storing it. Results go into shared front-end globals, which
// the stream and output functions read when an output file is created, so an option must come
// before the file it is meant for. A few handlers act on what exists already: the crop options
// shrink the current frame size, and the new-stream options extend the latest output file. Names
// the table lacks go to opt_default, which tries the codec, format and scaler contexts in turn. A
// bad value ends the program with a message instead of returning an error.
[[noreturn]] void fail(const char* message) {
    fputs(message, stderr);
    exit_program(1);
}

// ---- informational -------------------------------------------------------------------------

void opt_show_license(const char*) { show_license(); }
void opt_show_help(const char*) { show_help(); }
void opt_show_version(const char*) { show_version(); }
void opt_show_formats(const char*) { show_formats(); }

// ---- files and formats ---------------------------------------------------------------------

}  // namespace

// Looks the name up both as an input and as an output format, because it is not yet known which
// kind of file follows. One match is enough, so either global may be left null. open_output_file
// clears both after use, so a forced format does not carry over to the next output.
void opt_format(const char* arg) {
    // pgmyuv used to be its own format; it survives as image2 with the pgmyuv codec.
    if (!strcmp(arg, "pgmyuv")) {
        // The flag must be set before arg is replaced, since after that nothing tells this request
        // from a plain image2 one.
        pgmyuv_compatibility_hack = 1;
        fprintf(stderr, "pgmyuv format is deprecated, use image2\n");
        arg = "image2";
    }
    file_iformat = av_find_input_format(arg);
    file_oformat = guess_format(arg, nullptr, nullptr);
    if (!file_iformat && !file_oformat) {
        fprintf(stderr, "Unknown input or output format: %s\n", arg);
        exit_program(1);
    }
}

namespace {

void opt_input_file(const char* arg) { open_input_file(arg); }

void opt_xml_file(const char* arg);

// Reads up to count integers (any base prefix), each followed by exactly one separator
// character, except the last, which ends the text. Returns how many were read, or -1 when the
// text is not such a list.
int read_index_list(const char* arg, int* values, int count) {
    // For "0:1" with count 4, the first pass stores 0 and steps over the colon, the second stores
    // 1, meets the end of the text and returns 2. A trailing separator, as in "0:1:", leaves an
    // empty number and is refused.
    const char* p = arg;
    for (int i = 0; i < count; i++) {
        char* end = nullptr;
        // strtoll reports overflow through errno and leaves it alone on success, so an old ERANGE
        // would make a good number look bad.
        errno = 0;
        const long long v = strtoll(p, &end, 0);
        // The range is tested on the 64-bit value, before the cast below could change it. end == p
        // means that no digits were found, as with an empty field.
        if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
            return ERR_INVALID_DATA;
        values[i] = static_cast<int>(v);
        if (*end == '\0')
            return i + 1;
        // Steps over one separator without looking at it, so "0:1" and "0.1" read the same.
        p = end + 1;
    }
    return ERR_INVALID_DATA;   // text after the last value
}

void opt_map(const char* arg) {
    // The limit is tested before anything is parsed, so the index taken from nb_stream_maps below
    // stays inside the array.
    if (nb_stream_maps >= MAX_STREAM_MAPS)
        fail("Too many stream maps\n");
    int v[4];
    const int n = read_index_list(arg, v, 4);
    // Three numbers are refused because a sync file without a sync stream is half a reference. The
    // error return is negative and fails the same test. The code below reads v, so it counts on
    // cli_invalid_value not returning.
    if (n != 2 && n != 4)
        cli_invalid_value(arg);
    StreamMap* m = &stream_maps[nb_stream_maps++];
    m->file_index = v[0];
    m->stream_index = v[1];
    // With two numbers the stream is its own sync reference: "0:1" stores file 0, stream 1 and
    // sync 0:1, while "0:1:0:0" syncs the same stream to 0:0.
    m->sync_file_index = n == 4 ? v[2] : v[0];
    m->sync_stream_index = n == 4 ? v[3] : v[1];
}

void opt_map_meta_data(const char* arg) {
    if (nb_meta_data_maps >= MAX_META_DATA_MAPS)
        fail("Too many meta data maps\n");
    int v[2];
    // Both numbers are required; a single one returns 1 and a third makes the list invalid, so
    // neither gets past this test.
    if (read_index_list(arg, v, 2) != 2)
        cli_invalid_value(arg);
    MetaDataMap* m = &meta_data_maps[nb_meta_data_maps++];
    // The output file comes first in the text, the reverse of -map, which starts with the input:
    // "1:0" means output 1 takes its data from input 0.
    m->out_file = v[0];
    m->in_file = v[1];
}

// Times must stay far inside the 64-bit microsecond range, so that offsets, start times and
// their differences never overflow.
constexpr int64_t MAX_TIME_HOURS = 1000000;
// This comes to 3.6e15 microseconds, about 2500 times below the 64-bit limit of 9.2e18, which
// leaves room to add or subtract several such times.
constexpr int64_t MAX_TIME_US = MAX_TIME_HOURS * 3600 * 1000000;

// Shared by the options that take a duration. Returns microseconds; the caller decides whether a
// time before zero makes sense.
int64_t read_time(const char* arg, bool allow_negative) {
    int64_t t = 0;
    // The last argument 1 asks for a duration, whereas opt_rec_timestamp passes 0 to read a date.
    const int ret = av_parse_time(&t, arg, 1);
    // A well-formed time that is too large comes back as -ERANGE and is let through here, so that
    // the next test can report it as out of range, not as malformed.
    if (ret < 0 && ret != -ERANGE)
        cli_invalid_value(arg);
    // ret must be tested again before t is used, since t holds no usable time after -ERANGE.
    if (ret < 0 || t > MAX_TIME_US || t < (allow_negative ? -MAX_TIME_US : 0))
        cli_value_out_of_range(arg, allow_negative ? "-1000000 to 1000000 hours"
                                                   : "0 to 1000000 hours");
    return t;
}

void opt_recording_time(const char* arg) { recording_time = read_time(arg, false); }
void opt_start_time(const char* arg) { start_time = read_time(arg, false); }
// An offset may move timestamps either way, so this one accepts negative times; a recording length
// or a start time below zero is refused.
void opt_input_ts_offset(const char* arg) { input_ts_offset = read_time(arg, true); }

void opt_rec_timestamp(const char* arg) {
    int64_t t;
    if (av_parse_time(&t, arg, 0) < 0)
        cli_invalid_value(arg);
    // The parser yields microseconds and rec_timestamp holds whole seconds. open_output_file
    // copies it into the file's file_time.
    rec_timestamp = t / 1000000;
}

// An integer handler value, refused with the option's name unless whole and within [lo, hi].
int read_int_value(const char* arg, int lo, int hi, const char* range) {
    // v has no starting value, so the tests below rely on cli_invalid_value not returning.
    int v;
    if (!cli_parse_int(arg, &v))
        cli_invalid_value(arg);
    // Both ends are allowed. The range text is what the user sees, so it has to be changed
    // together with lo and hi.
    if (v < lo || v > hi)
        cli_value_out_of_range(arg, range);
    return v;
}

// For options where any int is acceptable. The limits are those of the type, so the range test
// cannot fail and its empty text is not shown.
int read_any_int(const char* arg) { return read_int_value(arg, INT32_MIN, INT32_MAX, ""); }

// ---- general -------------------------------------------------------------------------------

void opt_verbose(const char* arg) {
    verbose = read_any_int(arg);
    // The level is passed on at once, so messages logged while the rest of the command line is
    // handled already follow it.
    av_log_set_level(verbose);
}

void opt_target(const char* arg) { set_target(arg); }

// new_video_stream and new_audio_stream start codec threads for values above 1 and copy the number
// into the encoder in any case when encoding.
void opt_thread_count(const char* arg) { thread_count = read_any_int(arg); }

// ---- video ---------------------------------------------------------------------------------

// The size parser reads "WxH" (any one character between) or an abbreviation and ignores what
// follows; a text with more after the height is no size. An abbreviation is the only text the
// parser takes that does not start with "W?H".
bool size_text_is_whole(const char* text) {
    // "640x480" stops at the x, then at the end of the text, and passes. "640x480x2" stops at the
    // second x and fails. "vga" has no leading digits and is left to the parser.
    char* end = nullptr;
    strtol(text, &end, 10);
    if (end == text || *end == '\0')
        return true;   // an abbreviation, or a width alone, which the parser refuses
    // end is not at the terminator here, so end + 1 is still inside the text or on its terminator.
    const char* h = end + 1;
    strtol(h, &end, 10);
    // A name such as "4cif" gets this far with 4 read as a width, but no digits follow the c, so
    // it also passes to the parser.
    return end == h || *end == '\0';   // no height: the parser refuses it
}

// Likewise for rates: "N/D", "N:D", a decimal number or an abbreviation, with nothing after.
bool rate_text_is_whole(const char* text) {
    char* end = nullptr;
    // The separator decides how the text is read. For "30000/1001" just the part after the slash
    // is checked for a clean end; whatever stands before it is the parser's concern.
    if (const char* sep = strpbrk(text, "/:")) {
        strtol(sep + 1, &end, 10);
        return *end == '\0';
    }
    strtod(text, &end);
    // "29.97" ends cleanly and passes, "25x" stops at the x and fails, and "ntsc" yields no number
    // at all and is left to the parser as an abbreviation.
    return end == text || *end == '\0';
}

}  // namespace

void opt_frame_rate(const char* arg) {
    // The text check comes first because the parser ignores trailing characters and would accept
    // "25x" as 25. The rate is stored as a fraction, frame_rate over frame_rate_base, which
    // new_video_stream turns upside down into the time base.
    if (!rate_text_is_whole(arg) || parse_frame_rate(&frame_rate, &frame_rate_base, arg) < 0)
        fail("Incorrect frame rate\n");
}

void opt_frame_size(const char* arg) {
    // Overwrites the current width and height, including any reduction made by earlier crop
    // options, so the size belongs before the crops.
    if (!size_text_is_whole(arg) || parse_image_size(&frame_width, &frame_height, arg) < 0)
        fail("Incorrect frame size\n");
    // Both sides must be even. The crop and pad handlers refuse odd bands as well, so later
    // changes to the size keep it even.
    if (frame_width % 2 != 0 || frame_height % 2 != 0)
        fail("Frame size must be a multiple of 2\n");
}

namespace {

void opt_frame_aspect_ratio(const char* arg) {
    // Zero stands for "no valid ratio yet": every failed branch below leaves it untouched, and one
    // test at the end refuses it.
    double ar = 0;
    char* end = nullptr;
    if (const char* colon = strchr(arg, ':')) {
        const long long x = strtoll(arg, &end, 10);
        long long y = 0;
        // The second number is read just when the first one ends exactly at the colon. In "16x:9"
        // it ends at the x, y stays 0 and the ratio is refused; "16:9" gives 16 / 9, about 1.778.
        if (end == colon)
            y = strtoll(colon + 1, &end, 10);
        if (x > 0 && y > 0 && *end == '\0')
            ar = static_cast<double>(x) / static_cast<double>(y);
    } else {
        // strtod also accepts "nan" and "inf". The comparisons below turn both away: NaN fails d >
        // 0, and infinity exceeds 3.4e38, which lies just under the largest float.
        const double d = strtod(arg, &end);
        // Junk after the number, a negative ratio or one without a float value is no ratio.
        if (end != arg && *end == '\0' && d > 0 && d <= 3.4e38)
            ar = d;
    }
    // Written as a negated comparison so that a NaN would be refused too, which ar <= 0 would let
    // through.
    if (!(ar > 0))
        fail("Incorrect aspect ratio specification.\n");
    frame_aspect_ratio = static_cast<float>(ar);
}

}  // namespace

void opt_pix_fmt(const char* arg) {
    if (!strcmp(arg, "list"))
        list_pix_fmts();
    const int fmt = sonvid_get_pix_fmt(arg);
    // The upper bound matters as much as the sign, since PIX_FMT_NB is a count and not a format.
    if (fmt < 0 || fmt >= PIX_FMT_NB) {
        fprintf(stderr, "Unknown pixel format requested: %s\n", arg);
        exit_program(1);
    }
    // This is a request, not a promise: new_video_stream falls back to the first format in the
    // encoder's list when the list does not contain this one.
    frame_pix_fmt = fmt;
}

namespace {

// The two messages that differ between the sides of the picture, so that crop_band and pad_band
// can share their checks and still name the right option.
struct BandTexts {
    const char* incorrect;
    const char* odd;
};

// A crop band shrinks the current picture, so it must come after the size is known.
void crop_band(const char* arg, int* band, int* dimension, const BandTexts& texts,
               bool vertical) {
    int v;
    // A value that is no integer and a negative one get the same message. Both must go before the
    // next tests, which assume v >= 0.
    if (!cli_parse_int(arg, &v) || v < 0)
        fail(texts.incorrect);
    if (v % 2 != 0)
        fail(texts.odd);
    // At least one row or column has to remain, so a band equal to the whole side is refused. With
    // a height of 480, croptop 16 leaves 464, and cropbottom is then measured against 464. While
    // the side is still 0, even a band of 0 fails.
    if (v >= *dimension)
        fail(vertical ? "Vertical crop dimensions are outside the range of the original image.\n"
                        "Remember to crop first and scale second.\n"
                      : "Horizontal crop dimensions are outside the range of the original image.\n"
                        "Remember to crop first and scale second.\n");
    *band = v;
    *dimension -= v;
}

// Top and bottom both reduce frame_height, and left and right both reduce frame_width, so the
// second band of a pair is checked against what the first one left.
void opt_crop_top(const char* arg) {
    crop_band(arg, &frame_topBand, &frame_height,
              {"Incorrect top crop size\n", "Top crop size must be a multiple of 2\n"}, true);
}
void opt_crop_bottom(const char* arg) {
    crop_band(arg, &frame_bottomBand, &frame_height,
              {"Incorrect bottom crop size\n", "Bottom crop size must be a multiple of 2\n"},
              true);
}
void opt_crop_left(const char* arg) {
    crop_band(arg, &frame_leftBand, &frame_width,
              {"Incorrect left crop size\n", "Left crop size must be a multiple of 2\n"}, false);
}
void opt_crop_right(const char* arg) {
    crop_band(arg, &frame_rightBand, &frame_width,
              {"Incorrect right crop size\n", "Right crop size must be a multiple of 2\n"},
              false);
}

// Unlike a crop, a pad leaves the frame size alone. new_video_stream adds the pads when it sets
// the encoder's size, so they may be given before or after the frame size.
void pad_band(const char* arg, int* band, const BandTexts& texts) {
    // A band wider than the largest picture could only overflow the padded size.
    int v;
    if (!cli_parse_int(arg, &v) || v < 0 || v > TQ_MAX_FRAME_SIDE)
        fail(texts.incorrect);
    if (v % 2 != 0)
        fail(texts.odd);
    *band = v;
}

void opt_pad_top(const char* arg) {
    pad_band(arg, &frame_padtop,
             {"Incorrect top pad size\n", "Top pad size must be a multiple of 2\n"});
}
void opt_pad_bottom(const char* arg) {
    pad_band(arg, &frame_padbottom,
             {"Incorrect bottom pad size\n", "Bottom pad size must be a multiple of 2\n"});
}
void opt_pad_left(const char* arg) {
    pad_band(arg, &frame_padleft,
             {"Incorrect left pad size\n", "Left pad size must be a multiple of 2\n"});
}
void opt_pad_right(const char* arg) {
    pad_band(arg, &frame_padright,
             {"Incorrect right pad size\n", "Right pad size must be a multiple of 2\n"});
}

void opt_pad_color(const char* arg) {
    char* end = nullptr;
    errno = 0;
    // Base 16 with an optional 0x prefix: "FF8000" and "0xFF8000" both give 0xFF8000, red in the
    // top byte and blue in the lowest.
    const long long rgb = strtoll(arg, &end, 16);
    // Beyond six hex digits the components no longer fit a byte and Y, U, V leave 0..255.
    if (end == arg || *end != '\0' || errno == ERANGE || rgb < 0 || rgb > 0xFFFFFF) {
        fprintf(stderr, "Incorrect pad color: %s (use 000000 to FFFFFF)\n", arg);
        exit_program(1);
    }
    // The pad bands are filled in YUV, so the colour is converted once here and kept in that form
    // in padcolor.
    rgb_to_yuv_pad(static_cast<int>(rgb), padcolor);
}

void opt_qscale(const char* arg) {
    float q = 0;
    // Zero must be refused because new_video_stream takes a video_qscale of 0 as "not set". The
    // negated form also turns NaN away. At the top value the later scaling by 118 gives 30090,
    // well inside an int.
    if (!cli_parse_float(arg, &q) || !(q > 0 && q <= 255))
        fail("qscale must be > 0.0 and <= 255\n");
    video_qscale = q;
}

void opt_qdiff(const char* arg) {
    int q = 0;
    if (!cli_parse_int(arg, &q) || q < 1 || q > 31)
        fail("qdiff must be >= 1 and <= 31\n");
    video_qdiff = q;
}

// Keeps the pointer without copying, so the argument text must outlive the option parsing.
// new_video_stream duplicates it for each encoder.
void opt_rc_eq(const char* arg) { video_rc_eq = arg; }
// Also kept as a plain pointer. Its syntax is not checked here; parse_rc_override reads it when a
// video stream is created, so a mistake is reported at that point.
void opt_rc_override(const char* arg) { video_rc_override_string = arg; }

// Serves the three media types. The new-stream functions clear both results after use, so a choice
// holds for one stream; if a codec and "copy" are both pending, copy wins there.
void choose_codec(const char* arg, int type, int* codec_id, int* stream_copy) {
    if (!strcmp(arg, "copy")) {
        *stream_copy = 1;
        return;
    }
    // The type must match as well as the name, so an audio codec's name given to the video option
    // is reported as unknown. The first match in the list decides.
    for (const Sonvid* p = first_sonvid; p; p = p->next) {
        if (p->type == type && !strcmp(p->name, arg)) {
            *codec_id = static_cast<int>(p->id);
            return;
        }
    }
    fprintf(stderr, "Unknown codec '%s'\n", arg);
    exit_program(1);
}

void opt_video_codec(const char* arg) {
    choose_codec(arg, CODEC_TYPE_VIDEO, &video_codec_id, &video_stream_copy);
}
void opt_audio_codec(const char* arg) {
    choose_codec(arg, CODEC_TYPE_AUDIO, &audio_codec_id, &audio_stream_copy);
}
void opt_subtitle_codec(const char* arg) {
    choose_codec(arg, CODEC_TYPE_SUBTITLE, &subtitle_codec_id, &subtitle_stream_copy);
}

void opt_me_threshold(const char* arg) { me_threshold = read_any_int(arg); }
void opt_strict(const char* arg) { strict = read_any_int(arg); }

void opt_pass(const char* arg) {
    int pass = 0;
    // new_video_stream turns 1 and 2 into separate encoder flags. It reads any other value as no
    // multi-pass coding, so a wrong number has to stop here.
    if (!cli_parse_int(arg, &pass) || (pass != 1 && pass != 2))
        fail("pass number can be only 1 or 2\n");
    do_pass = pass;
}

void opt_vstats_file(const char* arg) {
    // The text is copied because it may not outlive the call: opt_vstats passes a buffer on its
    // own stack.
    char* copy = av_strdup(arg);
    if (!copy)
        fail("memory allocation error occured\n");
    av_free(vstats_filename);
    vstats_filename = copy;
}

void opt_vstats(const char*) {
    char filename[40];
    const time_t now = time(nullptr);
    struct tm today = {};
    localtime_r(&now, &today);
    // The name is built from the local time of day, so 13:45:02 gives "vstats_134502.log". That is
    // 17 characters and fits the buffer easily.
    snprintf(filename, sizeof(filename), "vstats_%02d%02d%02d.log", today.tm_hour, today.tm_min,
             today.tm_sec);
    opt_vstats_file(filename);
}

void opt_vhook(const char* arg) {
    using_vhook = 1;
    std::vector<std::string> words;
    split_vhook_words(arg, &words);
    // A hook needs at least its module path.
    if (words.empty()) {
        fprintf(stderr, "Failed to add video hook function: %s\n", arg);
        exit_program(1);
    }
    // The words are moved, not copied, and hooks are kept in the order in which they were given.
    vhook_modules.push_back(std::move(words));
}

void set_matrix(uint16_t** dest, const char* arg) {
    // Starts out zeroed, so an entry the parser does not write stays 0 and is caught by the range
    // test below.
    uint16_t* m = static_cast<uint16_t*>(av_mallocz(64 * sizeof(uint16_t)));
    if (!m)
        fail("memory allocation error occured\n");
    const int commas = parse_matrix_coeffs(m, arg);
    // 64 values have 63 commas between them, so a lower count means the list ended early. The
    // count is also the index of the last value reached, which the message reports.
    if (commas < 63) {
        fprintf(stderr, "Syntax error in matrix \"%s\" at coeff %d\n", arg, commas);
        exit_program(1);
    }
    // The quantiser divides by every coefficient, and a matrix entry is one byte in the stream.
    for (int i = 0; i < 64; i++) {
        if (m[i] < 1 || m[i] > 255) {
            fprintf(stderr, "Matrix coefficient %d of \"%s\" must be between 1 and 255\n", i, arg);
            exit_program(1);
        }
    }
    av_free(*dest);
    *dest = m;
}

void opt_intra_matrix(const char* arg) { set_matrix(&intra_matrix, arg); }
void opt_inter_matrix(const char* arg) { set_matrix(&inter_matrix, arg); }

void opt_top_field_first(const char* arg) { top_field_first = read_any_int(arg); }
// new_video_stream applies the tag when it is not zero and does not clear it afterwards, unlike
// the codec choice, so it also holds for later streams.
void opt_video_tag(const char* arg) { video_codec_tag = parse_codec_tag(arg); }

void opt_new_video_stream(const char*) {
    // The stream is added to the output file named last, so this option must follow a file name.
    // It also uses up the pending codec choice and filters, which therefore go before it.
    if (nb_output_files <= 0)
        fail("At least one output file must be specified\n");
    new_video_stream(output_files[nb_output_files - 1]);
}

// ---- audio and subtitles -------------------------------------------------------------------

// What the audio stages can do: the resampler, the sample buffers and the encoders are sized
// for these.
constexpr int MAX_SAMPLE_RATE = 192000;
constexpr int MAX_CHANNELS = 8;

void opt_audio_rate(const char* arg) {
    // The upper bound keeps the rate within what the audio stages are sized for. Zero must not
    // pass, because new_audio_stream uses the rate as the denominator of the time base.
    audio_sample_rate = read_int_value(arg, 1, MAX_SAMPLE_RATE, "1 to 192000");
}
void opt_audio_channels(const char* arg) {
    audio_channels = read_int_value(arg, 1, MAX_CHANNELS, "1 to 8");
}
void opt_audio_tag(const char* arg) { audio_codec_tag = parse_codec_tag(arg); }

void opt_audio_resampler(const char* arg) {
    const int engine = audio_resampler_by_name(arg);
    // A negative result means the name is unknown; any other value is the engine's number and is
    // stored as it is.
    if (engine < 0) {
        fprintf(stderr, "Unknown resampler '%s' (polyphase or soxr)\n", arg);
        exit_program(1);
    }
    audio_resampler = engine;
}

void opt_new_audio_stream(const char*) {
    if (nb_output_files <= 0)
        fail("At least one output file must be specified\n");
    new_audio_stream(output_files[nb_output_files - 1]);
}

void opt_new_subtitle_stream(const char*) {
    if (nb_output_files <= 0)
        fail("At least one output file must be specified\n");
    new_subtitle_stream(output_files[nb_output_files - 1]);
}

// ---- capture and muxing --------------------------------------------------------------------

void opt_video_channel(const char* arg) {
    if (!cli_parse_int_auto(arg, &video_channel))
        cli_invalid_value(arg);
}

void opt_video_standard(const char* arg) {
    // Copied before the old value is freed, so the global is not left pointing at released memory
    // if the allocation fails.
    char* copy = av_strdup(arg);
    if (!copy)
        fail("memory allocation error occured\n");
    av_free(video_standard);
    video_standard = copy;
}

void append_bsf(AVBitFilterContext** chain, const char* arg) {
    AVBitFilterContext* bsf = av_bitstream_filter_init(arg);
    if (!bsf) {
        fprintf(stderr, "Unknown bitstream filter %s\n", arg);
        exit_program(1);
    }
    // Walks the links, not the nodes: chain ends up at the null pointer that closes the list,
    // whether that is the head itself or the last next field. Filters thus run in the order given.
    // take_filters later hands the whole chain to the next stream and empties the pending one.
    while (*chain)
        chain = &(*chain)->next;
    *chain = bsf;
}

void opt_audio_bsf(const char* arg) { append_bsf(&audio_bitstream_filters, arg); }
void opt_video_bsf(const char* arg) { append_bsf(&video_bitstream_filters, arg); }

// ---- -x ------------------------------------------------------------------------------------

void opt_xml_file(const char* arg) {
    // Through the protocol layer, so "file:", "pipe:" and "-" work as for any input.
    AVUrlHandle* h = nullptr;
    if (url_open(&h, arg, URL_READ_ONLY) < 0) {
        // Reported once the command line is read, when it is known where it may go.
        xml_unopened_names.emplace_back(arg);
        return;
    }
    // One byte more than the limit tells a file that fits from one that would be cut.
    uint8_t* buf = static_cast<uint8_t*>(av_malloc(XML_MAX_SIZE + 1));
    if (!buf) {
        url_close(h);
        fail("memory allocation error occured\n");
    }
    int total = 0;
    bool read_error = false;
    // A read may return less than asked for, from a pipe for instance, so reading goes on until
    // the end of the data or until the extra byte is filled.
    while (total < XML_MAX_SIZE + 1) {
        const int n = url_read(h, buf + total, XML_MAX_SIZE + 1 - total);   // retries EINTR
        if (n < 0) {
            read_error = true;
            break;
        }
        if (n == 0)
            break;
        total += n;
    }
    url_close(h);
    // An unreadable file (a directory, say) leaves no description, like one that cannot be
    // opened; the recording then gets a generated one.
    if (read_error) {
        av_free(buf);
        fprintf(stderr, "could not read '%s'\n", arg);
        return;
    }
    // Reaching the extra byte proves the file is too large. It is refused whole, since a
    // description cut in the middle would not be valid XML.
    if (total > XML_MAX_SIZE) {
        av_free(buf);
        fprintf(stderr, "XML file '%s' is larger than %d bytes\n", arg, XML_MAX_SIZE);
        exit_program(1);
    }
    // A later -x replaces an earlier one. The size is reset together with the pointer, so an empty
    // file leaves no description at all and not a stale length.
    av_freep(&xml_buf);
    xml_size = 0;
    if (total == 0) {
        av_free(buf);
        return;
    }
    // Ownership of the buffer passes to xml_buf. No terminator is added, so readers have to go by
    // xml_size.
    xml_buf = buf;
    xml_size = total;
}

// In these macros the KIND bit has to agree with the destination member that is filled in, because
// the table carries no other record of the variable's type. A flag takes no argument and so has no
// label.
#define FLAG_OPT(n, var, groups, help) \
    {n, KIND_FLAG | (groups), {.int_dst = &(var)}, help, nullptr}
#define INT_OPT(n, var, groups, help, label) \
    {n, ARG_REQUIRED | KIND_INT | (groups), {.int_dst = &(var)}, help, label}
#define FLOAT_OPT(n, var, groups, help, label) \
    {n, ARG_REQUIRED | KIND_FLOAT | (groups), {.float_dst = &(var)}, help, label}
#define TEXT_OPT(n, var, groups, help, label) \
    {n, ARG_REQUIRED | KIND_TEXT | (groups), {.text_dst = &(var)}, help, label}
// The two handler forms carry no KIND bit. Here ARG_REQUIRED is missing as well, which is why such
// handlers leave their parameter unnamed.
#define FUNC_OPT(n, fn, groups, help) {n, (groups), {.handler = fn}, help, nullptr}
#define FUNC_ARG_OPT(n, fn, groups, help, label) \
    {n, ARG_REQUIRED | (groups), {.handler = fn}, help, label}

// Short names for the group bits, to keep the rows readable. They are combined with |, so "tvstd"
// with V | G | X belongs to the video, grab and expert groups at once.
constexpr int V = GROUP_VIDEO;
constexpr int A = GROUP_AUDIO;
constexpr int S = GROUP_SUBTITLE;
constexpr int X = GROUP_EXPERT;
constexpr int G = GROUP_GRAB;

}  // namespace

// A row with a null name ends the table, so new rows go above it. The "default" row supplies the
// handler for names not listed here. The max_frames slots are 0 for video, 1 for audio and 2 for
// data. Limits for variables stored without a handler stand in option_ranges, matched by the
// variable's address.
const CliOption options[] = {
    // main options
    FUNC_OPT("L", opt_show_license, 0, "show license"),
    FUNC_OPT("h", opt_show_help, 0, "show help"),
    FUNC_OPT("version", opt_show_version, 0, "show version"),
    FUNC_OPT("formats", opt_show_formats, 0, "show available formats, codecs, protocols, ..."),
    FUNC_ARG_OPT("f", opt_format, 0, "force format", "fmt"),
    FUNC_ARG_OPT("i", opt_input_file, 0, "input file name", "filename"),
    FUNC_ARG_OPT("x", opt_xml_file, 0, "xml file name", "filename"),
    FLAG_OPT("json", print_json, 0, "describe the input files as JSON on standard output"),
    FLAG_OPT("y", file_overwrite, 0, "overwrite output files"),
    FUNC_ARG_OPT("map", opt_map, X, "set input stream mapping",
                 "file:stream[:syncfile:syncstream]"),
    FUNC_ARG_OPT("map_meta_data", opt_map_meta_data, X,
                 "set meta data information of outfile from infile", "outfile:infile"),
    FUNC_ARG_OPT("t", opt_recording_time, 0, "set the recording time", "duration"),
    {"fs", ARG_REQUIRED | KIND_INT64, {.int64_dst = &limit_filesize},
     "set the limit file size in bytes", "limit_size"},
    FUNC_ARG_OPT("ss", opt_start_time, 0, "set the start time offset", "time_off"),
    FUNC_ARG_OPT("itsoffset", opt_input_ts_offset, 0, "set the input ts offset", "time_off"),
    TEXT_OPT("title", str_title, 0, "set the title", "string"),
    FUNC_ARG_OPT("timestamp", opt_rec_timestamp, 0, "set the timestamp", "time"),
    TEXT_OPT("author", str_author, 0, "set the author", "string"),
    TEXT_OPT("copyright", str_copyright, 0, "set the copyright", "string"),
    TEXT_OPT("comment", str_comment, 0, "set the comment", "string"),
    TEXT_OPT("album", str_album, 0, "set the album", "string"),
    FLAG_OPT("benchmark", do_benchmark, X, "add timings for benchmarking"),
    FLAG_OPT("dump", do_pkt_dump, X, "dump each input packet"),
    FLAG_OPT("hex", do_hex_dump, X, "when dumping packets, also dump the payload"),
    FLAG_OPT("re", rate_emu, X, "read input at native frame rate"),
    FLAG_OPT("loop_input", loop_input, X, "loop (current only works with images)"),
    INT_OPT("loop_output", loop_output, X,
            "number of times to loop output in formats that support looping (0 loops forever)",
            ""),
    FUNC_ARG_OPT("v", opt_verbose, 0, "control amount of logging", "verbose"),
    FUNC_ARG_OPT("target", opt_target, 0,
                 "specify target file type (\"vcd\", \"svcd\", \"dvd\", \"dv\", \"dv50\", "
                 "\"pal-vcd\", \"ntsc-svcd\", ...)",
                 "type"),
    FUNC_ARG_OPT("threads", opt_thread_count, X, "thread count", "count"),
    INT_OPT("vsync", video_sync_method, X, "video sync method", ""),
    INT_OPT("async", audio_sync_method, X, "audio sync method", ""),
    INT_OPT("vglobal", video_global_header, X, "video global header storage type", ""),
    FLAG_OPT("copyts", copy_ts, X, "copy timestamps"),
    FLAG_OPT("shortest", opt_shortest, X, "finish encoding within shortest input"),
    INT_OPT("dts_delta_threshold", dts_delta_threshold, X,
            "timestamp discontinuity delta threshold", ""),

    // video options
    INT_OPT("vframes", max_frames[0], V, "set the number of video frames to record", "number"),
    INT_OPT("dframes", max_frames[2], 0, "set the number of data frames to record", "number"),
    FUNC_ARG_OPT("r", opt_frame_rate, V, "set frame rate (Hz value, fraction or abbreviation)",
                 "rate"),
    FUNC_ARG_OPT("s", opt_frame_size, V, "set frame size (WxH or abbreviation)", "size"),
    FUNC_ARG_OPT("aspect", opt_frame_aspect_ratio, V,
                 "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)", "aspect"),
    FUNC_ARG_OPT("pix_fmt", opt_pix_fmt, V | X,
                 "set pixel format, 'list' as argument shows all the pixel formats supported",
                 "format"),
    FUNC_ARG_OPT("croptop", opt_crop_top, V, "set top crop band size (in pixels)", "size"),
    FUNC_ARG_OPT("cropbottom", opt_crop_bottom, V, "set bottom crop band size (in pixels)",
                 "size"),
    FUNC_ARG_OPT("cropleft", opt_crop_left, V, "set left crop band size (in pixels)", "size"),
    FUNC_ARG_OPT("cropright", opt_crop_right, V, "set right crop band size (in pixels)", "size"),
    FUNC_ARG_OPT("padtop", opt_pad_top, V, "set top pad band size (in pixels)", "size"),
    FUNC_ARG_OPT("padbottom", opt_pad_bottom, V, "set bottom pad band size (in pixels)", "size"),
    FUNC_ARG_OPT("padleft", opt_pad_left, V, "set left pad band size (in pixels)", "size"),
    FUNC_ARG_OPT("padright", opt_pad_right, V, "set right pad band size (in pixels)", "size"),
    FUNC_ARG_OPT("padcolor", opt_pad_color, V, "set color of pad bands (Hex 000000 thru FFFFFF)",
                 "color"),
    FLAG_OPT("intra", intra_only, V | X, "use only intra frames"),
    FLAG_OPT("vn", video_disable, V, "disable video"),
    INT_OPT("vdt", video_discard, V | X, "discard threshold", "n"),
    FUNC_ARG_OPT("qscale", opt_qscale, V | X, "use fixed video quantizer scale (VBR)", "q"),
    FUNC_ARG_OPT("qdiff", opt_qdiff, V | X, "max difference between the quantizer scale (VBR)",
                 "q"),
    FUNC_ARG_OPT("rc_eq", opt_rc_eq, V | X, "set rate control equation", "equation"),
    FUNC_ARG_OPT("rc_override", opt_rc_override, V | X,
                 "rate control override for specific intervals", "override"),
    FUNC_ARG_OPT("vcodec", opt_video_codec, V, "force video codec ('copy' to copy stream)",
                 "codec"),
    FUNC_ARG_OPT("me_threshold", opt_me_threshold, V | X, "motion estimaton threshold", ""),
    FUNC_ARG_OPT("strict", opt_strict, V | X, "how strictly to follow the standards",
                 "strictness"),
    FLAG_OPT("sameq", same_quality, V, "use same video quality as source (implies VBR)"),
    FUNC_ARG_OPT("pass", opt_pass, V, "select the pass number (1 or 2)", "n"),
    TEXT_OPT("passlogfile", pass_logfilename, V, "select two pass log file name", "file"),
    FLAG_OPT("deinterlace", do_deinterlace, V | X, "deinterlace pictures"),
    FLAG_OPT("psnr", do_psnr, V | X, "calculate PSNR of compressed frames"),
    FUNC_OPT("vstats", opt_vstats, V | X, "dump video coding statistics to file"),
    FUNC_ARG_OPT("vstats_file", opt_vstats_file, V | X, "dump video coding statistics to file",
                 "file"),
    FUNC_ARG_OPT("vhook", opt_vhook, V | X, "insert video processing module", "module"),
    FUNC_ARG_OPT("intra_matrix", opt_intra_matrix, V | X, "specify intra matrix coeffs",
                 "matrix"),
    FUNC_ARG_OPT("inter_matrix", opt_inter_matrix, V | X, "specify inter matrix coeffs",
                 "matrix"),
    FUNC_ARG_OPT("top", opt_top_field_first, V | X, "top=1/bottom=0/auto=-1 field first", ""),
    INT_OPT("dc", intra_dc_precision, V | X, "intra_dc_precision", "precision"),
    FUNC_ARG_OPT("vtag", opt_video_tag, V | X, "force video tag/fourcc", "fourcc/tag"),
    FUNC_OPT("newvideo", opt_new_video_stream, V,
             "add a new video stream to the current output stream"),
    FLAG_OPT("qphist", qp_hist, V | X, "show QP histogram"),

    // audio options
    INT_OPT("aframes", max_frames[1], A, "set the number of audio frames to record", "number"),
    FLOAT_OPT("aq", audio_qscale, A, "set audio quality (codec-specific)", "quality"),
    FUNC_ARG_OPT("ar", opt_audio_rate, A, "set audio sampling rate (in Hz)", "rate"),
    FUNC_ARG_OPT("ac", opt_audio_channels, A, "set number of audio channels", "channels"),
    FLAG_OPT("an", audio_disable, A, "disable audio"),
    FUNC_ARG_OPT("acodec", opt_audio_codec, A, "force audio codec ('copy' to copy stream)",
                 "codec"),
    FUNC_ARG_OPT("atag", opt_audio_tag, A | X, "force audio tag/fourcc", "fourcc/tag"),
    FUNC_ARG_OPT("resampler", opt_audio_resampler, A | X,
                 "audio resampler: 'polyphase' (the default) or 'soxr' (high quality)", "name"),
    INT_OPT("vol", audio_volume, A, "change audio volume (256=normal)", "volume"),
    FUNC_OPT("newaudio", opt_new_audio_stream, A,
             "add a new audio stream to the current output stream"),
    TEXT_OPT("alang", audio_language, A,
             "set the ISO 639 language code (3 letters) of the current audio stream", "code"),

    // subtitle options
    FUNC_ARG_OPT("scodec", opt_subtitle_codec, S, "force subtitle codec ('copy' to copy stream)",
                 "codec"),
    FUNC_OPT("newsubtitle", opt_new_subtitle_stream, S,
             "add a new subtitle stream to the current output stream"),
    TEXT_OPT("slang", subtitle_language, S,
             "set the ISO 639 language code (3 letters) of the current subtitle stream", "code"),

    // grab options
    FUNC_ARG_OPT("vc", opt_video_channel, V | G | X, "set video grab channel (DV1394 only)",
                 "channel"),
    FUNC_ARG_OPT("tvstd", opt_video_standard, V | G | X,
                 "set television standard (NTSC, PAL (SECAM))", "standard"),
    FLAG_OPT("isync", input_sync, G | X, "sync read on input"),

    // muxer options
    FLOAT_OPT("muxdelay", mux_max_delay, X, "set the maximum demux-decode delay", "seconds"),
    FLOAT_OPT("muxpreload", mux_preload, X, "set the initial demux-decode delay", "seconds"),

    FUNC_ARG_OPT("absf", opt_audio_bsf, A | X, "", "bitstream filter"),
    FUNC_ARG_OPT("vbsf", opt_video_bsf, V | X, "", "bitstream filter"),

    {"default", ARG_REQUIRED | KIND_NAMED_HANDLER | V | A | X, {.named_handler = opt_default},
     "generic catch all option", ""},
    {nullptr, 0, {.dst = nullptr}, nullptr, nullptr},
};

// Values beyond these would overflow the arithmetic that uses them (the volume multiplies
// 16-bit samples in 32 bits; the quality and mux delays become integers of 1/118 steps and
// microseconds) or size buffers after them (the sync method is a number of samples).
const CliRange option_ranges[] = {
    {&audio_volume, 0, 65536, "0 to 65536"},
    {&audio_sync_method, 0, 192000, "0 to 192000"},
    {&intra_dc_precision, 8, 11, "8 to 11"},
    {&limit_filesize, 0, double(INT64_MAX), "0 or more"},
    {&audio_qscale, -99999, 1000000, "-99999 to 1000000"},
    {&mux_max_delay, 0, 2000, "0 to 2000 seconds"},
    {&mux_preload, 0, 2000, "0 to 2000 seconds"},
    {nullptr, 0, 0, nullptr},
};

// ---- the catch-all -----------------------------------------------------------------------------

int opt_default(const char* name, const char* arg) {
    // Indexed like codec_opts, so the two orders must agree. The 0 in the third place asks for no
    // particular medium.
    static const int type_bits[4] = {PARAM_VIDEO, PARAM_AUDIO, 0, PARAM_SUBTITLE};
    const AVOption* o = nullptr;
    for (int type = 0; type < 4; type++) {
        // The lookup goes through the video context for all four types, with the type's bit as the
        // filter; the value is then set in the context of the type itself. One name can therefore
        // reach several contexts.
        if (!av_find_opt(codec_opts[CODEC_TYPE_VIDEO], name, nullptr, type_bits[type],
                         type_bits[type]))
            continue;
        // A failed set does not clear an earlier success, so o ends up non-null if at least one
        // context took the value.
        if (const AVOption* set = av_set_string(codec_opts[type], name, arg))
            o = set;
    }
    // The format and scaler contexts are tried just when no codec context took the option, so a
    // name they share with a codec option goes to the codec. Prefixed names come last, which lets
    // a full name that begins with a, v or s win over its shortened reading.
    if (!o)
        o = av_set_string(format_opts, name, arg);
    if (!o)
        o = av_set_string(sws_opts, name, arg);
    if (!o) {
        // A type letter in front of a codec option picks the context: -vb, -ab, -sdebug.
        if (name[0] == 'a')
            o = av_set_string(codec_opts[CODEC_TYPE_AUDIO], name + 1, arg);
        else if (name[0] == 'v')
            o = av_set_string(codec_opts[CODEC_TYPE_VIDEO], name + 1, arg);
        else if (name[0] == 's')
            o = av_set_string(codec_opts[CODEC_TYPE_SUBTITLE], name + 1, arg);
    }
    // Nothing accepted the option. The caller gets -1 and has to report it, unlike the other
    // handlers, which exit by themselves.
    if (!o)
        return -1;
    // This list separates values the user gave from defaults: settle_audio_bit_rate searches it
    // through option_was_set before it replaces a bit rate. The name comes from the option that
    // was found, so one reached through a type letter is recorded without that letter.
    set_option_names.push_back(o->name);
    // Checked after every accepted option, whatever its name, so once debug is on, a later
    // catch-all option raises the log level again even if -v lowered it in between.
    if (av_get_int(codec_opts[CODEC_TYPE_VIDEO], "debug", nullptr) > 0)
        av_log_set_level(AV_LOG_DEBUG);
    return 0;
}
