// Opening an input file (-i): probe and open it, analyse its streams, seek to -ss,
// take its stream parameters into the current option values and describe it.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/opt.h"
#include "codec/sonvid.h"
#include "container/conmux.h"
#include "container/demux.h"
#include "container/mux.h"
#include "frontend/cmdline.h"
#include "frontend/frontend_state.h"
#include "util/avstring.h"
#include "util/error.h"
#include "util/log.h"

// Turns an input name into an open, analysed and positioned entry of the input tables, and makes
// its stream parameters the current option values. transfer_set_options carries over only options
// the user has named, skipping those that yield no number or lack a required flag; it serves the
// container context before the open and the codec contexts after the analysis. An input that
// cannot be opened leaves through exit_program before anything is stored in the tables. Since
// opening both reads and changes the current values, the order of options and inputs on the
// command line matters.
void transfer_set_options(void* source, void* target, int required_flags) {
    for (const char* name : set_option_names) {
        const AVOption* entry = nullptr;
        const double value = av_get_double(source, name, &entry);
        if (!std::isnan(value) && entry && (entry->flags & required_flags) == required_flags)
            av_set_double(target, name, value);
    }
}

namespace {

// Each audio stream overwrites the current values, so the last one wins: streams with 2 and then 6
// channels leave audio_channels at 6.
void take_audio_stream(AVElemStream* st) {
    SonvidContext* enc = st->codec;
    transfer_set_options(codec_opts[CODEC_TYPE_AUDIO], enc, PARAM_AUDIO | PARAM_DECODING);
    audio_channels = enc->channels;
    audio_sample_rate = enc->sample_rate;
    // The stream is marked rather than removed, which keeps the indexes of the others unchanged.
    if (audio_disable)
        st->discard = DISCARD_ALL;
}

void take_video_stream(AVElemStream* st, const AVOpenParams& ap) {
    SonvidContext* enc = st->codec;
    transfer_set_options(codec_opts[CODEC_TYPE_VIDEO], enc, PARAM_VIDEO | PARAM_DECODING);
    frame_height = enc->height;
    frame_width = enc->width;
    // Display aspect is sample aspect times width over height: 720x576 with 16:15 samples gives
    // 1.333.
    frame_aspect_ratio = enc->height ? float(av_q2d(enc->sample_aspect_ratio) * enc->width /
                                             enc->height)
                                     : 0.0f;
    // A sample aspect ratio with a zero denominator yields infinity or NaN, and 0 takes its place.
    if (!std::isfinite(frame_aspect_ratio))
        frame_aspect_ratio = 0;
    frame_pix_fmt = enc->pix_fmt;
    if (enc->lowres)
        enc->flags |= CODEC_FLAG_EMU_EDGE;
    if (me_threshold)
        enc->debug |= 32;   // export motion vectors

    const AVRatio guess = st->frame_rate_guess;
    // A time base is the inverse of a rate, so the terms are compared crosswise: 1/25 agrees with
    // 25/1. The raw terms count, not the quotient. The message changes nothing, as the container's
    // guess becomes the current rate either way.
    if ((enc->time_base.den != guess.num || enc->time_base.num != guess.den) && verbose >= 0) {
        fprintf(stderr,
                "\nSeems stream %d codec frame rate differs from container frame rate: %2.2f "
                "(%d/%d) -> %2.2f (%d/%d)\n",
                st->index, enc->time_base.num ? double(enc->time_base.den) / enc->time_base.num
                                              : 0.0,
                enc->time_base.den, enc->time_base.num,
                guess.den ? double(guess.num) / guess.den : 0.0, guess.num, guess.den);
    }
    frame_rate = guess.num;
    frame_rate_base = guess.den;

    // The stream's time base stays as the demuxer set it, even when it is the one passed in
    // the parameters: the demuxers stamp their packets in that base (frame counts for raw
    // pictures), so a finer base would replay the pictures ten times too fast.
    (void)ap;
    enc->rate_emu = rate_emu;
    // Disabling video takes precedence over a chosen discard level.
    if (video_disable)
        st->discard = DISCARD_ALL;
    else if (video_discard)
        st->discard = video_discard;
}

}  // namespace

void open_input_file(const char* filename) {
    // The count is also the next free index, so at MAX_FILES the tables are full.
    if (nb_input_files >= MAX_FILES) {
        fprintf(stderr, "Too many input files\n");
        exit_program(1);
    }
    if (!strcmp(filename, "-"))
        filename = "pipe:";
    // Reading standard input changes how an existing output file is handled.
    if (av_strstart(filename, "pipe:", nullptr) || !strcmp(filename, "/dev/stdin"))
        using_stdin = 1;

    ConmuxContext* ic = av_alloc_format_context();
    if (!ic) {
        print_error(filename, ERR_NO_MEMORY);
        exit_program(1);
    }

    AVOpenParams ap = {};
    // Announces that ic is already allocated, which is how the options transferred below reach the
    // open.
    ap.flags = OPEN_PREALLOCATED;
    ap.sample_rate = audio_sample_rate;
    ap.channels = audio_channels;
    // The inverse of the frame rate: the default 25/1 becomes a time base of 1/25 second.
    ap.time_base.den = frame_rate;
    ap.time_base.num = frame_rate_base;
    // Padding is added to the current picture size: 640 with 8 on each side asks for 656.
    ap.width = frame_width + frame_padleft + frame_padright;
    ap.height = frame_height + frame_padtop + frame_padbottom;
    ap.pix_fmt = frame_pix_fmt;
    ap.channel = video_channel;
    ap.standard = video_standard;
    // The PGMYUV switch overrides a chosen video codec.
    ap.forced_video_codec = pgmyuv_compatibility_hack ? CODEC_ID_PGMYUV : CodecID(video_codec_id);
    ap.forced_audio_codec = CodecID(audio_codec_id);

    transfer_set_options(format_opts, ic, PARAM_DECODING);

    // ic goes in by address because the open may change it, so the failure branch tests it again.
    // A null file_iformat leaves the format to be detected.
    int err = av_open_input_file(&ic, filename, const_cast<AVDemuxer*>(file_iformat), 0, &ap);
    if (err < 0) {
        // A context the open did not take over is still ours.
        if (ic)
            av_free_format_context(ic);
        print_error(filename, err);
        exit_program(1);
    }
    ic->loop_input = loop_input;

    err = av_find_stream_info(ic);
    if (err < 0 && verbose >= 0) {
        fprintf(stderr, "%s: could not find codec parameters\n", filename);
        av_close_input_file(ic);
        exit_program(1);
    }

    // The absolute position in microseconds: a file that starts at 1000000, opened with -ss 5,
    // gives 6000000. It is needed without -ss too, for the offset stored below.
    int64_t timestamp = start_time;
    if (ic->start_time != NO_TIMESTAMP)
        timestamp += ic->start_time;
    if (start_time != 0) {
        // Stream -1 means the target is in microseconds rather than in a stream's own time base. A
        // failed seek is reported and the input is still used.
        if (av_seek_frame(ic, -1, timestamp, SEEK_BACKWARD) < 0)
            fprintf(stderr, "%s: could not seek to position %0.3f\n", filename,
                    double(timestamp) / TIME_BASE_US);
        // Cleared so that -ss does not carry over to the next file.
        start_time = 0;
    }

    for (unsigned i = 0; i < ic->stream_count; i++) {
        AVElemStream* st = ic->streams[i];
        SonvidContext* enc = st->codec;
        if (thread_count > 1)
            sonvid_thread_init(enc, thread_count);
        enc->threads = thread_count;
        switch (enc->codec_type) {
        case CODEC_TYPE_AUDIO:
            take_audio_stream(st);
            break;
        case CODEC_TYPE_VIDEO:
            take_video_stream(st, ap);
            break;
        default:
            break;
        }
    }

    input_files[nb_input_files] = ic;
    // Shifts the input so that its start falls at the -itsoffset value: with a timestamp of
    // 6000000 and an offset of 2000000, the result is -4000000. With copy_ts the file's own times
    // stay and only the user's offset applies.
    input_files_ts_offset[nb_input_files] = input_ts_offset - (copy_ts ? 0 : timestamp);
    input_files_user_offset[nb_input_files] = input_ts_offset;
    // Brings the list to exactly this input's index, so that the name lands in the same position
    // as the context.
    input_file_names.resize(size_t(nb_input_files));
    input_file_names.emplace_back(filename);
    if (verbose >= 0)
        dump_format(ic, nb_input_files, filename, 0);
    nb_input_files++;

    // These settings last for one file, so an -f given for this input does not force the format of
    // the next. input_ts_offset is not among them and carries over.
    file_iformat = nullptr;
    file_oformat = nullptr;
    pending_disc_target = nullptr;
    video_channel = 0;
    rate_emu = 0;
}
