// Informational outputs: banner, help, version block, licence, format and pixel-format lists.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/opt.h"
#include "codec/pixfmt.h"
#include "codec/sonvid.h"
#include "container/conmux.h"
#include "container/url.h"
#include "container/version.h"
#include "frontend/cmdline.h"
#include "frontend/frontend_state.h"
#include "util/log.h"
#include "util/version.h"

namespace {

// Prints the program's informational texts and the lists of formats, codecs, protocols and pixel
// formats. Apart from show_banner, the public functions end in exit_program, so control does not
// return to their caller. Banner and version lines go to standard error and the listings to
// standard output, which keeps the two apart in a pipe. The help joins two sources: the
// command-line table, filtered through help_groups, and the option tables of the contexts made by
// frontend_state_init, which are captured by swapping the log callback for a while.
constexpr const char* PROGRAM_NAME = "tavrin";
constexpr const char* PROGRAM_VERSION = "SVN-r9509";

// Unpacks a version that holds minor and micro in one byte each: 0x010203 prints as 1.2.3. The
// major part takes all the bits above them.
void print_version_line(const char* name, unsigned v) {
    fprintf(stderr, "  %s version: %u.%u.%u\n", name, v >> 16, (v >> 8) & 0xFF, v & 0xFF);
}

// The option listings go through the log channel; the help belongs on standard output.
void log_to_stdout(void*, int, const char* fmt, va_list vl) {
    // The level is ignored, so whatever reaches the callback is printed, with no prefix added.
    vfprintf(stdout, fmt, vl);
}

constexpr int HELP_TYPES = GROUP_EXPERT | GROUP_AUDIO | GROUP_VIDEO | GROUP_GRAB;

}  // namespace

// Rows are printed in this order, and the newline that opens a header makes the blank line between
// groups. The row with the null header ends the loop in show_help, so it must stay last.
const HelpGroup help_groups[] = {
    {"Main options:\n", GROUP_EXPERT | GROUP_AUDIO | GROUP_VIDEO, 0},
    {"\nVideo options:\n", HELP_TYPES, GROUP_VIDEO},
    {"\nAdvanced Video options:\n", HELP_TYPES, GROUP_VIDEO | GROUP_EXPERT},
    {"\nAudio options:\n", HELP_TYPES, GROUP_AUDIO},
    {"\nAdvanced Audio options:\n", HELP_TYPES, GROUP_AUDIO | GROUP_EXPERT},
    {"\nSubtitle options:\n", GROUP_SUBTITLE | GROUP_GRAB, GROUP_SUBTITLE},
    {"\nAudio/Video grab options:\n", GROUP_GRAB, GROUP_GRAB},
    {"\nAdvanced options:\n", HELP_TYPES, GROUP_EXPERT},
    {nullptr, 0, 0},
};

void show_banner() {
    fprintf(stderr, "%s version %s, Copyright (c) 2026 the tavrin developers\n", PROGRAM_NAME,
            PROGRAM_VERSION);
    fprintf(stderr, "  configuration: --enable-liba52 --enable-libsoxr --enable-zlib --enable-pthreads\n");
    print_version_line("libplinth", plinth_version());
    print_version_line("libsonvid", sonvid_version());
    print_version_line("libconmux", conmux_version());
#ifdef __VERSION__
    // The literals are joined by the compiler, so date and time are those of compiling this file,
    // not of linking the program.
    fprintf(stderr, "  built on " __DATE__ " " __TIME__ ", gcc: " __VERSION__ "\n");
#else
    fprintf(stderr, "  built on " __DATE__ " " __TIME__ "\n");
#endif
}

void show_help() {
    show_banner();
    printf("usage: tavrin [[infile options] -i infile]... {[outfile options] outfile}...\n"
           "Hyper fast Audio and Video encoder\n");
    printf("\n");
    for (const HelpGroup* g = help_groups; g->header; g++)
        show_help_options(options, g->header, g->mask, g->value);
    // The scaler's class has neither name nor options, so it lists nothing and is skipped.
    av_log_set_callback(log_to_stdout);
    av_opt_show(codec_opts[CODEC_TYPE_VIDEO], nullptr);
    av_opt_show(format_opts, nullptr);
    // Flushed here because an installed exit handler may unwind instead of ending the process. For
    // the same reason the default log callback is put back before leaving.
    fflush(stdout);
    av_log_set_callback(av_log_default_callback);
    exit_program(1);
}

void show_version() {
    // Prints the packed numbers whole: 1.2.3, packed as print_version_line reads it, appears as
    // 66051.
    fprintf(stderr, "tavrin      SVN-r9509\nlibplinth   %u\nlibsonvid  %u\nlibconmux %u\n",
            plinth_version(), sonvid_version(), conmux_version());
    exit_program(1);
}

void show_license() {
    show_banner();
    printf("tavrin is free software: you may use, copy, modify and distribute it.\n"
           "\n"
           "It comes without any warranty, to the extent permitted by law; not even the\n"
           "implied warranty of merchantability or fitness for a particular purpose.\n"
           "You use it at your own risk.\n");
    exit_program(1);
}

// Sorts by repeated selection: each pass scans the registered lists for the smallest name above
// the last one printed. This drops duplicates and needs no copy or allocation, at the cost of a
// full scan for each name.
void show_formats() {
    // Names are listed in ascending byte order, each once, starting after "000".
    printf("File formats:\n");
    const char* last_name = "000";
    for (;;) {
        // With muxers avi and mp4 and demuxers avi and wav, the passes pick avi, mp4, wav and then
        // nothing, which ends the loop.
        const char* name = nullptr;
        for (const AVMuxer* o = first_oformat; o; o = o->next)
            if (strcmp(o->name, last_name) > 0 && (!name || strcmp(o->name, name) < 0))
                name = o->name;
        for (const AVDemuxer* i = first_iformat; i; i = i->next)
            if (strcmp(i->name, last_name) > 0 && (!name || strcmp(i->name, name) < 0))
                name = i->name;
        if (!name)
            break;
        bool decode = false, encode = false;
        const char* long_name = nullptr;
        const char* demuxer_long_name = nullptr;
        for (const AVMuxer* o = first_oformat; o; o = o->next) {
            // Testing encode keeps the first match, so among muxers sharing a name the earliest
            // gives the long name.
            if (!strcmp(o->name, name) && !encode) {
                encode = true;
                long_name = o->long_name;
            }
        }
        for (const AVDemuxer* i = first_iformat; i; i = i->next) {
            if (!strcmp(i->name, name) && !decode) {
                decode = true;
                demuxer_long_name = i->long_name;
            }
        }
        // The demuxer's long name counts only when no muxer has this name.
        if (!encode)
            long_name = demuxer_long_name;
        // Raising the bound moves the loop on; without it the same name would be found again
        // forever.
        last_name = name;
        printf(" %s%s %-15s %s\n", decode ? "D" : " ", encode ? "E" : " ", name,
               long_name ? long_name : " ");
    }
    printf("\n");

    printf("Codecs:\n");
    // The bound still holds the last format name and must start over for the codecs.
    last_name = "000";
    for (;;) {
        const Sonvid* first = nullptr;
        for (const Sonvid* p = first_sonvid; p; p = p->next)
            if (strcmp(p->name, last_name) > 0 && (!first || strcmp(p->name, first->name) < 0))
                first = p;
        if (!first)
            break;
        // The earliest registered codec of the name gives the type; flags are the union.
        bool decode = false, encode = false;
        int caps = 0;
        const Sonvid* earliest = nullptr;
        for (const Sonvid* p = first_sonvid; p; p = p->next) {
            if (strcmp(p->name, first->name) != 0)
                continue;
            if (!earliest)
                earliest = p;
            // An encoder and a decoder registered separately under one name thus share a line that
            // shows both D and E.
            decode |= p->decode != nullptr;
            encode |= p->encode != nullptr;
            caps |= p->capabilities;
        }
        last_name = first->name;
        // Stays "?" for types without a letter, such as data.
        const char* type = "?";
        switch (earliest->type) {
        case CODEC_TYPE_VIDEO: type = "V"; break;
        case CODEC_TYPE_AUDIO: type = "A"; break;
        case CODEC_TYPE_SUBTITLE: type = "S"; break;
        default: break;
        }
        // The columns are decode, encode, type, then the band-drawing, direct-buffer and
        // truncated-input capabilities. A D in the fifth column therefore does not mean decoding.
        printf(" %s%s%s%s%s%s %s", decode ? "D" : " ", encode ? "E" : " ", type,
               caps & CAP_DRAW_HORIZ_BAND ? "S" : " ", caps & CAP_DIRECT_BUFFERS ? "D" : " ",
               caps & CAP_TRUNCATED ? "T" : " ", first->name);
        printf("\n");
    }
    printf("\n");

    printf("Supported file protocols:\n");
    // Protocols are shown in list order, unsorted, on one line.
    for (const AVProtocol* up = first_protocol; up; up = up->next)
        printf(" %s:", up->name);
    printf("\n");

    printf("Frame size, frame rate abbreviations:\n ntsc pal qntsc qpal sntsc spal film "
           "ntsc-film sqcif qcif cif 4cif\n");
    printf("\n");
    printf("Note, the names of encoders and decoders do not always match, so there are\n"
           "several cases where the above table shows encoder only or decoder only entries\n"
           "even though both encoding and decoding are supported. For example, the h263\n"
           "decoder corresponds to the h263 and h263p encoders, for file formats it is even\n"
           "worse.\n");
    exit_program(1);
}

void list_pix_fmts() {
    char line[128];
    // Starts at -1, which is no pixel format, so one line is printed ahead of format 0.
    for (int i = -1; i < PIX_FMT_NB; i++) {
        sonvid_pix_fmt_string(line, sizeof(line), i);
        printf("%s\n", line);
    }
    // Leaves with status 0, while the other listings here use 1.
    exit_program(0);
}
