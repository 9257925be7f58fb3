// -target: the disc and camcorder presets. The norm (PAL, NTSC or film) comes from a prefix,
// the current frame rate or the inputs' video streams; the preset then sets codecs, format,
// picture size, rate and the codec and muxer settings those discs require.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec/sonvid.h"
#include "container/conmux.h"
#include "frontend/frontend_state.h"
#include "frontend/target.h"
#include "util/avstring.h"

namespace {

// Turns a preset name into ordinary option settings, and separately judges finished streams
// against what a disc can hold. set_target settles the norm first, because picture size, frame
// rate and GOP length depend on it, then goes through the command line's own handlers and writes
// shared globals such as video_codec_id and audio_sample_rate. check_disc_target relies on none of
// those globals: it works the norm out again from each video stream's time base, so values changed
// after the preset are judged too. Norm values index the prefix, name and rate arrays, so their
// order must match.
enum Norm { NORM_PAL, NORM_NTSC, NORM_FILM, NORM_UNKNOWN };

// 25000 for PAL, 29970 or 23976 for NTSC (film material on an NTSC disc counts as NTSC).
Norm norm_from_millihertz(int64_t r) {
    // Exact comparison works because callers truncate the division: 30000 * 1000 / 1001 gives
    // 29970 and 24000 * 1000 / 1001 gives 23976. A plain 30 or 24 gives 30000 or 24000 and matches
    // no norm.
    if (r == 25000)
        return NORM_PAL;
    if (r == 29970 || r == 23976)
        return NORM_NTSC;
    return NORM_UNKNOWN;
}

// A recognised frame rate setting wins over the inputs; one that fits no norm, such as 30, falls
// through to them. Film material is reported as NTSC, so NORM_FILM comes only from an explicit
// prefix.
Norm detect_norm() {
    if (frame_rate_base > 0) {
        const Norm n = norm_from_millihertz(int64_t(frame_rate) * 1000 / frame_rate_base);
        if (n != NORM_UNKNOWN)
            return n;
    }
    for (int i = 0; i < nb_input_files; i++) {
        const ConmuxContext* ic = input_files[i];
        for (unsigned j = 0; j < ic->stream_count; j++) {
            const SonvidContext* c = ic->streams[j]->codec;
            // The time base is seconds per picture, so the rate is den / num, and a num of zero
            // must be skipped before the division.
            if (c->codec_type != CODEC_TYPE_VIDEO || c->time_base.num <= 0)
                continue;
            const Norm n = norm_from_millihertz(int64_t(c->time_base.den) * 1000 /
                                                c->time_base.num);
            // The first video stream with a known rate decides; streams with other rates are
            // passed over.
            if (n != NORM_UNKNOWN)
                return n;
        }
    }
    return NORM_UNKNOWN;
}

// A numeric setting, applied like the catch-all option of the same name.
void set_default(const char* name, const char* value) {
    if (opt_default(name, value) < 0) {
        fprintf(stderr, "Target setting %s=%s is not supported\n", name, value);
        exit_program(1);
    }
}

// Clearing the copy flag makes the preset's codec replace a stream copy chosen earlier.
void choose_video_codec(CodecID id) {
    video_codec_id = int(id);
    video_stream_copy = 0;
}

void choose_audio_codec(CodecID id) {
    audio_codec_id = int(id);
    audio_stream_copy = 0;
}

// The disc settings shared by the three MPEG targets.
struct DiscPreset {
    // Serves both as the name matched against the argument and as the format name given to
    // opt_format.
    const char* name;
    CodecID video_codec;
    CodecID audio_codec;
    const char* size_pal;
    const char* size_ntsc;
    const char* bit_rate;
    const char* max_rate;
    // For vcd this equals bit_rate and max_rate, which holds the stream at a constant rate.
    const char* min_rate;
    const char* buffer_size;
};

constexpr DiscPreset DISC_PRESETS[] = {
    {"vcd", CODEC_ID_MPEG1VIDEO, CODEC_ID_MP2, "352x288", "352x240", "1150000", "1150000",
     "1150000", "327680"},
    {"svcd", CODEC_ID_MPEG2VIDEO, CODEC_ID_MP2, "480x576", "480x480", "2040000", "2516000", "0",
     "1835008"},
    {"dvd", CODEC_ID_MPEG2VIDEO, CODEC_ID_AC3, "720x576", "720x480", "6000000", "9000000", "0",
     "1835008"},
};

// The camcorder presets, which set_target tells apart by their "dv" start.
constexpr const char* DV_PRESETS[] = {"dv", "dv50"};
// Indexed by Norm. The hyphen belongs to the prefix, so what follows it is a bare preset name.
constexpr const char* NORM_PREFIXES[] = {"pal-", "ntsc-", "film-"};

}  // namespace

std::vector<std::string> target_names() {
    std::vector<std::string> bases;
    for (const DiscPreset& p : DISC_PRESETS)
        bases.emplace_back(p.name);
    for (const char* dv : DV_PRESETS)
        bases.emplace_back(dv);
    // The copy keeps bases unchanged while names grows, so no name gets two prefixes: 5 bare names
    // plus 3 * 5 prefixed ones make 20.
    std::vector<std::string> names = bases;
    for (const char* prefix : NORM_PREFIXES)
        for (const std::string& base : bases)
            names.push_back(prefix + base);
    return names;
}

void set_target(const char* arg) {
    // Two entries are enough: this is read only after detect_norm, which yields PAL or NTSC once
    // the unknown case has exited.
    static const char* const NORM_NAMES[] = {"PAL", "NTSC"};
    static const char* const NORM_RATES[] = {"25", "30000/1001", "24000/1001"};
    Norm norm = NORM_UNKNOWN;
    // A match also moves arg past the prefix, so "pal-dvd" is looked up below as "dvd".
    if (av_strstart(arg, NORM_PREFIXES[NORM_PAL], &arg)) {
        norm = NORM_PAL;
    } else if (av_strstart(arg, NORM_PREFIXES[NORM_NTSC], &arg)) {
        norm = NORM_NTSC;
    } else if (av_strstart(arg, NORM_PREFIXES[NORM_FILM], &arg)) {
        norm = NORM_FILM;
    } else {
        norm = detect_norm();
        if (norm == NORM_UNKNOWN) {
            fprintf(stderr, "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n");
            fprintf(stderr, "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\n");
            fprintf(stderr, "or set a framerate with \"-r xxx\".\n");
            exit_program(1);
        }
        if (verbose)
            fprintf(stderr, "Assuming %s for target.\n", NORM_NAMES[norm]);
    }
    // Film is carried on NTSC discs: their sizes and GOP length.
    const bool pal = norm == NORM_PAL;

    for (const DiscPreset& p : DISC_PRESETS) {
        if (strcmp(arg, p.name) != 0)
            continue;
        choose_video_codec(p.video_codec);
        choose_audio_codec(p.audio_codec);
        opt_format(p.name);
        // The bare name without its norm prefix, which is how DiscLimits spells it. It points at a
        // string literal, so it stays valid after arg is gone.
        pending_disc_target = p.name;
        opt_frame_size(pal ? p.size_pal : p.size_ntsc);
        opt_frame_rate(NORM_RATES[norm]);
        // 15 pictures at 25 a second and 18 at 29.97 both last about 0.6 s; film at 23.976
        // stretches the same 18 to about 0.75 s.
        set_default("g", pal ? "15" : "18");
        set_default("b", p.bit_rate);
        set_default("maxrate", p.max_rate);
        set_default("minrate", p.min_rate);
        set_default("bufsize", p.buffer_size);
        // The branches tell the discs apart by codec, not by name: MPEG-1 video means vcd, MP2
        // audio with other video means svcd, and the rest is dvd. A new table row lands in one of
        // these branches according to its codecs.
        if (p.video_codec == CODEC_ID_MPEG1VIDEO) {
            set_default("ab", "224000");
            audio_sample_rate = 44100;
            audio_channels = 2;
            set_default("packetsize", "2324");
            set_default("muxrate", "1411200");
            // The disc's decoder buffer allows 0.44 s ahead of the clock.
            mux_preload = (36000 + 3 * 1200) / 90000.0f;
        } else if (p.audio_codec == CODEC_ID_MP2) {
            set_default("flags", "+scan_offset");
            set_default("ab", "224000");
            // Unlike the vcd branch, this one and the dvd branch leave audio_channels as it was.
            audio_sample_rate = 44100;
            set_default("packetsize", "2324");
        } else {
            set_default("packetsize", "2048");
            set_default("muxrate", "10080000");
            set_default("ab", "448000");
            audio_sample_rate = 48000;
        }
        return;
    }
    // This test has to follow the disc loop, because "dvd" starts with "dv" as well and must have
    // returned by now.
    if (!strncmp(arg, "dv", 2)) {
        opt_format("dv");
        opt_frame_size(pal ? "720x576" : "720x480");
        // dv50 uses 4:2:2 for either norm, while plain dv uses 4:2:0 for PAL and 4:1:1 otherwise.
        opt_pix_fmt(!strcmp(arg, "dv50") ? "yuv422p" : pal ? "yuv420p" : "yuv411p");
        audio_sample_rate = 48000;
        audio_channels = 2;
        return;
    }
    fprintf(stderr, "Unknown target: %s\n", arg);
    exit_program(1);
}

namespace {

// What each disc carries: its video and audio codecs, and per norm the picture sizes.
struct DiscLimits {
    const char* name;
    std::vector<CodecID> video_codecs;
    std::vector<CodecID> audio_codecs;
    std::vector<const char*> sizes_pal;
    std::vector<const char*> sizes_ntsc;
};

// Built on the first call and kept until the program ends, so pointers to its entries stay valid.
const std::vector<DiscLimits>& disc_limits() {
    static const std::vector<DiscLimits> limits = {
        {"vcd", {CODEC_ID_MPEG1VIDEO}, {CODEC_ID_MP2}, {"352x288"}, {"352x240"}},
        {"svcd", {CODEC_ID_MPEG2VIDEO}, {CODEC_ID_MP2}, {"480x576", "352x288"},
         {"480x480", "352x240"}},
        {"dvd", {CODEC_ID_MPEG2VIDEO, CODEC_ID_MPEG1VIDEO},
         {CODEC_ID_AC3, CODEC_ID_MP2, CODEC_ID_PCM_S16BE, CODEC_ID_DTS},
         {"720x576", "704x576", "352x576", "352x288"}, {"720x480", "704x480", "352x480", "352x240"}},
    };
    return limits;
}

std::string codec_name(CodecID id) {
    if (const Sonvid* c = sonvid_find_encoder(id))
        return c->name;
    // A copied stream may use a codec that has a decoder but no encoder, so both lists are
    // searched before falling back to the number.
    if (const Sonvid* c = sonvid_find_decoder(id))
        return c->name;
    char text[32];
    snprintf(text, sizeof text, "codec 0x%x", unsigned(id));
    return text;
}

// "a", "a or b", "a, b or c".
template <class T, class Name>
std::string one_of(const std::vector<T>& items, Name name) {
    std::string text;
    for (size_t i = 0; i < items.size(); i++) {
        // With three items, the second is preceded by ", " and the third, being last, by " or "; a
        // single item gets no separator.
        if (i)
            text += i + 1 == items.size() ? " or " : ", ";
        text += name(items[i]);
    }
    return text;
}

// Compares with ==, which suits codec ids; for const char* it would compare addresses, so the size
// check below uses std::string instead.
template <class T>
bool contains(const std::vector<T>& items, T item) {
    for (const T& i : items)
        if (i == item)
            return true;
    return false;
}

// Since this never returns, the checks below carry on without a return of their own. The caller
// supplies the newline, as fputs adds none.
[[noreturn]] void refuse(const std::string& line) {
    fputs(line.c_str(), stderr);
    exit_program(1);
}

}  // namespace

void check_disc_target(const char* target, int file_no,
                       const std::vector<const SonvidContext*>& streams) {
    const DiscLimits* disc = nullptr;
    for (const DiscLimits& d : disc_limits())
        if (!strcmp(d.name, target))
            disc = &d;
    // A target without an entry in the table has no limits to check and passes silently.
    if (!disc)
        return;
    const std::string file =
        "Output file #" + std::to_string(file_no) + " (target " + target + ") ";
    bool has_video = false;
    for (const SonvidContext* c : streams) {
        // Only audio that is present is checked; an output without audio is accepted.
        if (c->codec_type == CODEC_TYPE_AUDIO && !contains(disc->audio_codecs, c->codec_id))
            refuse(file + "takes " + one_of(disc->audio_codecs, codec_name) + " audio, not " +
                   codec_name(c->codec_id) + "\n");
        if (c->codec_type != CODEC_TYPE_VIDEO)
            continue;
        has_video = true;
        if (!contains(disc->video_codecs, c->codec_id))
            refuse(file + "takes " + one_of(disc->video_codecs, codec_name) + " video, not " +
                   codec_name(c->codec_id) + "\n");
        // Same truncating division as in detect_norm, so 30000/1001 becomes 29970. A time base
        // without a positive num counts as an unknown norm and is refused below.
        const Norm norm = c->time_base.num > 0
                              ? norm_from_millihertz(int64_t(c->time_base.den) * 1000 / c->time_base.num)
                              : NORM_UNKNOWN;
        // Text for the messages only: 30000/1001 prints as 29.970, and an unset time base as
        // 0.000.
        char rate[32];
        snprintf(rate, sizeof rate, "%.3f",
                 c->time_base.num > 0 ? double(c->time_base.den) / c->time_base.num : 0.0);
        if (norm == NORM_UNKNOWN)
            refuse(file + "takes 25, 29.970 or 23.976 pictures a second, not " + rate + "\n");
        // Film rates were mapped to NTSC, so 23.976 is held to the NTSC sizes.
        const std::vector<const char*>& sizes = norm == NORM_PAL ? disc->sizes_pal : disc->sizes_ntsc;
        const std::string size = std::to_string(c->width) + "x" + std::to_string(c->height);
        bool fits = false;
        for (const char* s : sizes)
            fits = fits || size == s;
        if (!fits)
            refuse(file + "cannot hold " + size + " pictures at " + rate + " a second (it takes " +
                   one_of(sizes, [](const char* s) { return std::string(s); }) + ")\n");
    }
    // Can be decided only after the whole list has been seen; an empty list is refused here too.
    if (!has_video)
        refuse(file + "has no video stream, and the disc needs one\n");
}
