// Creating an output file (every argument that is not an option) and its streams: the muxer,
// the automatic streams, the option values they take, the overwrite question and the byte
// stream.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/opt.h"
#include "codec/sonvid.h"
#include "container/conmux.h"
#include "container/demux.h"
#include "container/mux.h"
#include "container/url.h"
#include "frontend/audio_bit_rate.h"
#include "frontend/cmdline.h"
#include "frontend/frontend_state.h"
#include "frontend/transcode.h"
#include "util/avstring.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

[[noreturn]] void fail(const char* msg) {
    fputs(msg, stderr);
    exit_program(1);
}

AVElemStream* add_stream(ConmuxContext* oc, int codec_type) {
    AVElemStream* st = av_new_stream(oc, static_cast<int>(oc->stream_count));
    if (!st)
        fail("Could not alloc stream\n");
    // The stream's context was made with data defaults; free what they hold before resetting.
    av_opt_free_strings(st->codec);
    sonvid_get_context_defaults2(st->codec, codec_type);
    return st;
}

int output_file_number(const ConmuxContext* oc) {
    int file_no = nb_output_files - 1;
    for (int i = 0; i < nb_output_files; i++)
        if (output_files[i] == oc)
            file_no = i;
    return file_no;
}

// The slot of the file's next stream takes the pending bitstream filter chain.
void take_filters(ConmuxContext* oc, AVElemStream* st, AVBitFilterContext** pending) {
    const int file_no = output_file_number(oc);
    if (file_no < 0 || file_no >= MAX_FILES || st->index >= MAX_STREAMS_PER_FILE)
        return;
    bitstream_filters[file_no][st->index] = *pending;
    *pending = nullptr;
}

// Exact comparison of a/b and c/d for non-negative numerators and positive denominators,
// by continued fractions, so no product can overflow: -1, 0 or 1.
int compare_fractions(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    // Equal whole parts leave the decision to the remainders, whose fractions are turned over for
    // the next round; each turn reverses the order, which flip records. For 1/3 and 2/5 both whole
    // parts are 0, the inverted 3/1 and 5/2 give 3 and 2, and with flip set that reads as -1. The
    // denominators shrink as in Euclid's algorithm, so the loop ends.
    for (bool flip = false;; flip = !flip) {
        const uint64_t qa = a / b, qc = c / d;
        if (qa != qc)
            return (qa < qc) != flip ? -1 : 1;
        a %= b;
        c %= d;
        // A fraction without a remainder is the smaller one unless both have none. This test also
        // keeps the swap below from putting a zero into a denominator.
        if (a == 0 || c == 0) {
            const int r = (a == 0 && c == 0) ? 0 : (a == 0 ? -1 : 1);
            return flip ? -r : r;
        }
        // a/b < c/d exactly when b/a > d/c.
        std::swap(a, b);
        std::swap(c, d);
    }
}

// The nearest supported rate, compared as exact fractions; the first of equal ones wins.
AVRatio nearest_rate(const AVRatio* rates, AVRatio want) {
    // The list ends at an entry with a zero denominator and must hold at least one real entry. For
    // a wanted 24/1, 24000/1001 is off by 24/1001 and 25/1 by 1/1, so 24000/1001 is picked.
    AVRatio best = rates[0];
    uint64_t best_num = 0, best_den = 0;
    for (const AVRatio* r = rates; r->den; r++) {
        // |r - want| = |r.num * want.den - want.num * r.den| / (r.den * want.den)
        int64_t diff = int64_t(r->num) * want.den - int64_t(want.num) * r->den;
        uint64_t num = diff < 0 ? uint64_t(0) - uint64_t(diff) : uint64_t(diff);
        int64_t den_s = int64_t(r->den) * want.den;
        uint64_t den = den_s < 0 ? uint64_t(0) - uint64_t(den_s) : uint64_t(den_s);
        if (den == 0)
            continue;
        if (best_den == 0 || compare_fractions(num, den, best_num, best_den) < 0) {
            best = *r;
            best_num = num;
            best_den = den;
        }
    }
    return best;
}

// Reads entries of the form start,end,q separated by slashes; the context keeps the array until
// free_output_file releases it. With "0,100,5/101,200,-80" the first range gets the fixed qscale
// 5, the second gets qscale 0 and a quality factor of 0.8. A malformed entry, including an empty
// one after a trailing slash, ends the program.
void parse_rc_override(SonvidContext* enc) {
    const char* p = video_rc_override_string;
    int count = 0;
    RcOverride* list = nullptr;
    for (int i = 0; p; i++) {
        int start, end, q;
        if (sscanf(p, "%d,%d,%d", &start, &end, &q) != 3) {
            av_free(list);
            fail("error parsing rc_override\n");
        }
        auto* grown = static_cast<RcOverride*>(av_realloc(list, sizeof(RcOverride) * (i + 1)));
        if (!grown) {
            av_free(list);
            fail("error parsing rc_override\n");
        }
        list = grown;
        list[i].start_frame = start;
        list[i].end_frame = end;
        if (q > 0) {
            list[i].qscale = q;
            list[i].quality_factor = 1.0f;
        } else {
            list[i].qscale = 0;
            list[i].quality_factor = -q / 100.0f;
        }
        count = i + 1;
        p = strchr(p, '/');
        if (p)
            p++;
    }
    enc->rc_override = list;
    enc->rc_override_count = count;
}

bool input_has_type(int type) {
    for (int i = 0; i < nb_input_files; i++) {
        const ConmuxContext* ic = input_files[i];
        for (unsigned j = 0; j < ic->stream_count; j++)
            if (ic->streams[j]->codec->codec_type == type)
                return true;
    }
    return false;
}

bool option_was_set(const char* name) {
    for (const char* set : set_option_names)
        if (!strcmp(set, name))
            return true;
    return false;
}

// An audio bit rate the user gave is kept, unless it can only be kbit/s written without the
// "k"; none given gets the codec's usual rate for the layout instead of the context default.
void settle_audio_bit_rate(ConmuxContext* oc, AVElemStream* st) {
    SonvidContext* enc = st->codec;
    const int file_no = output_file_number(oc);
    if (option_was_set("ab")) {
        if (audio_bit_rate_looks_like_kbits(enc->codec_id, enc->bit_rate)) {
            fprintf(stderr,
                    "Output file #%d: audio bit rate %d is in bit/s; for %d kbit/s write "
                    "-ab %dk\n",
                    file_no, enc->bit_rate, enc->bit_rate, enc->bit_rate);
            exit_program(1);
        }
        return;
    }
    const int rate = default_audio_bit_rate(enc->codec_id, enc->sample_rate, enc->channels);
    if (rate <= 0)
        return;
    enc->bit_rate = rate;
    if (file_no >= 0 && file_no < MAX_FILES && st->index < MAX_STREAMS_PER_FILE)
        audio_bit_rate_chosen[file_no][st->index] = 1;
}

// A null text leaves the destination as it was. The bound is fixed, so dst must have room for 512
// bytes including the terminator; longer text is cut.
void copy_text(char* dst, const char* text) {
    if (text)
        av_strlcpy(dst, text, 512);
}

// The identity of an open input's file, when it is one the file or pipe protocol reads.
bool input_file_identity(const ConmuxContext* ic, struct stat64* st) {
    if (!ic || !ic->io.buffer)
        return false;
    const auto* h = static_cast<const AVUrlHandle*>(ic->io.opaque);
    if (!h || (h->protocol != &file_protocol && h->protocol != &pipe_protocol))
        return false;
    return fstat64(tq_url_fd(h), st) == 0;
}

// Writing the output would truncate a file the run reads. Terminals and other character
// devices are shared by nature (a tty can be both), so only other kinds count.
void refuse_input_as_output(const char* filename, const struct stat64& out) {
    if (S_ISCHR(out.st_mode))
        return;
    for (int i = 0; i < nb_input_files; i++) {
        struct stat64 in;
        if (input_file_identity(input_files[i], &in) && in.st_dev == out.st_dev &&
            in.st_ino == out.st_ino) {
            fprintf(stderr, "Output file '%s' is the same file as input #%d ('%s')\n", filename,
                    i, input_files[i]->filename);
            exit_program(1);
        }
    }
}

// Returns only on y or Y; every other outcome ends the program. With using_stdin set the question
// is not even asked, because the answer would have to come from standard input.
void confirm_overwrite(const char* filename) {
    if (using_stdin) {
        fprintf(stderr, "File '%s' already exists. Exiting.\n", filename);
        exit_program(1);
    }
    fprintf(stderr, "File '%s' already exists. Overwrite ? [y/N] ", filename);
    fflush(stderr);
    // Only a person at a terminal can answer; anything else would be a guess.
    int c = -1;
    if (isatty(0)) {
        unsigned char ch = 0;
        if (read(0, &ch, 1) == 1)
            c = ch;
    }
    if (c != 'y' && c != 'Y')
        fail("Not overwriting - exiting\n");
}

}  // namespace

// Copy mode stops at the tag, the header flags and the copy mark. Encoding mode transfers the
// option set first and then writes the settings that have variables of their own, so that those
// win.
void new_video_stream(ConmuxContext* oc) {
    AVElemStream* st = add_stream(oc, CODEC_TYPE_VIDEO);
    SonvidContext* enc = st->codec;
    SonvidContext* vopts = codec_opts[CODEC_TYPE_VIDEO];
    take_filters(oc, st, &video_bitstream_filters);
    if (thread_count > 1)
        sonvid_thread_init(enc, thread_count);
    enc->codec_type = CODEC_TYPE_VIDEO;
    if (video_codec_tag)
        enc->codec_tag = video_codec_tag;

    // Bit 0 of video_global_header asks for global headers and bit 1 for local ones; 0 leaves the
    // choice to the muxer. The flags go into vopts as well, since the transfer further down works
    // from it.
    if ((video_global_header & 1) ||
        (video_global_header == 0 && (oc->muxer->flags & FMT_GLOBAL_HEADER))) {
        enc->flags |= CODEC_FLAG_GLOBAL_HEADER;
        vopts->flags |= CODEC_FLAG_GLOBAL_HEADER;
    }
    if (video_global_header & 2) {
        enc->flags2 |= CODEC_FLAG2_LOCAL_HEADER;
        vopts->flags2 |= CODEC_FLAG2_LOCAL_HEADER;
    }

    if (video_stream_copy) {
        st->copy_only = 1;
        enc->codec_type = CODEC_TYPE_VIDEO;
    } else {
        CodecID id = CodecID(video_codec_id);
        if (!id)
            id = av_guess_codec(oc->muxer, nullptr, oc->filename, nullptr, CODEC_TYPE_VIDEO);
        enc->codec_id = id;
        const Sonvid* codec = sonvid_find_encoder(id);
        transfer_set_options(vopts, enc, PARAM_VIDEO | PARAM_ENCODING);

        // The time base is the duration of a frame, hence the rate turned upside down: 30000/1001
        // frames per second becomes 1001/30000. The nearest rate from the encoder's own list
        // replaces it in the same inverted way.
        enc->time_base.den = frame_rate;
        enc->time_base.num = frame_rate_base;
        if (codec && codec->frame_rates && codec->frame_rates[0].den) {
            const AVRatio best = nearest_rate(codec->frame_rates, AVRatio{frame_rate, frame_rate_base});
            enc->time_base.den = best.num;
            enc->time_base.num = best.den;
        }
        enc->width = frame_width + frame_padleft + frame_padright;
        enc->height = frame_height + frame_padtop + frame_padbottom;
        // The aspect ratio is applied to the padded size, and dividing out the dimensions leaves
        // the shape of one pixel: 4:3 at 720x576 gives 1.3333 * 576 / 720 = 1.0667, which is
        // 16/15. A zero width or a result that is not finite becomes 0.
        const double sar = enc->width ? double(frame_aspect_ratio) * enc->height / enc->width : 0.0;
        enc->sample_aspect_ratio = av_d2q(std::isfinite(sar) ? sar : 0.0, 255);
        enc->pix_fmt = frame_pix_fmt;
        if (codec && codec->pixel_formats) {
            const int* p = codec->pixel_formats;
            while (*p != -1 && *p != frame_pix_fmt)
                p++;
            if (*p == -1)
                enc->pix_fmt = codec->pixel_formats[0];
        }
        if (intra_only)
            enc->gop_length = 0;
        if (video_qscale != 0 || same_quality) {
            enc->flags |= CODEC_FLAG_QSCALE;
            // write_vstats divides by the same 118, so a video_qscale of 2 is stored as 236 and
            // reported as 2 again. do_video_out passes st->quality with each picture unless
            // same_quality is set.
            st->quality = 118.0f * video_qscale;
            enc->global_quality = static_cast<int>(118.0f * video_qscale);
        }
        if (intra_matrix)
            enc->intra_matrix = intra_matrix;
        if (inter_matrix)
            enc->inter_matrix = inter_matrix;
        enc->qdiff = video_qdiff;
        if (video_rc_eq) {
            av_free(enc->rc_eq);
            enc->rc_eq = av_strdup(video_rc_eq);
        }
        enc->threads = thread_count;
        if (video_rc_override_string)
            parse_rc_override(enc);
        // An occupancy left at 0 starts at three quarters of the buffer, 3000000 for a bufsize of
        // 4000000. The product is formed in 64 bits because three times a large int would
        // overflow.
        if (enc->rc_init_occupancy == 0)
            enc->rc_init_occupancy = static_cast<int>(int64_t(enc->bufsize) * 3 / 4);
        enc->me_threshold = me_threshold;
        enc->dc = intra_dc_precision - 8;
        enc->strict_std_compliance = strict;
        if (do_psnr)
            enc->flags |= CODEC_FLAG_PSNR;
        if (do_pass == 1)
            enc->flags |= CODEC_FLAG_PASS1;
        else if (do_pass == 2)
            enc->flags |= CODEC_FLAG_PASS2;
    }
    video_disable = 0;
    // The codec id and the copy mark apply to one stream; once cleared, the next stream starts
    // from the muxer's default again.
    video_codec_id = 0;
    video_stream_copy = 0;
}

void new_audio_stream(ConmuxContext* oc) {
    AVElemStream* st = add_stream(oc, CODEC_TYPE_AUDIO);
    SonvidContext* enc = st->codec;
    SonvidContext* aopts = codec_opts[CODEC_TYPE_AUDIO];
    take_filters(oc, st, &audio_bitstream_filters);
    if (thread_count > 1)
        sonvid_thread_init(enc, thread_count);
    enc->codec_type = CODEC_TYPE_AUDIO;
    enc->strict_std_compliance = strict;
    if (audio_codec_tag)
        enc->codec_tag = audio_codec_tag;
    if (oc->muxer->flags & FMT_GLOBAL_HEADER) {
        enc->flags |= CODEC_FLAG_GLOBAL_HEADER;
        aopts->flags |= CODEC_FLAG_GLOBAL_HEADER;
    }
    if (audio_stream_copy) {
        st->copy_only = 1;
        enc->channels = audio_channels;
    } else {
        CodecID id = CodecID(audio_codec_id);
        if (!id)
            id = av_guess_codec(oc->muxer, nullptr, oc->filename, nullptr, CODEC_TYPE_AUDIO);
        enc->codec_id = id;
        transfer_set_options(aopts, enc, PARAM_AUDIO | PARAM_ENCODING);
        if (audio_qscale > -99999) {
            enc->flags |= CODEC_FLAG_QSCALE;
            st->quality = 118.0f * audio_qscale;
            enc->global_quality = static_cast<int>(118.0f * audio_qscale);
        }
        enc->threads = thread_count;
        enc->channels = audio_channels;
    }
    enc->sample_rate = audio_sample_rate;
    enc->time_base.num = 1;
    enc->time_base.den = audio_sample_rate;
    if (!audio_stream_copy)
        settle_audio_bit_rate(oc, st);
    if (audio_language) {
        av_strlcpy(st->language, audio_language, sizeof(st->language));
        av_freep(&audio_language);
    }
    audio_disable = 0;
    audio_codec_id = 0;
    audio_stream_copy = 0;
}

// Unlike the other two stream functions this one is not called by open_output_file, so oc can be
// null when no output file exists yet.
void new_subtitle_stream(ConmuxContext* oc) {
    if (!oc)
        fail("At least one output file must be specified\n");
    AVElemStream* st = add_stream(oc, CODEC_TYPE_SUBTITLE);
    SonvidContext* enc = st->codec;
    enc->codec_type = CODEC_TYPE_SUBTITLE;
    if (subtitle_stream_copy) {
        st->copy_only = 1;
    } else {
        transfer_set_options(codec_opts[CODEC_TYPE_SUBTITLE], enc,
                             PARAM_SUBTITLE | PARAM_ENCODING);
        enc->codec_id = CodecID(subtitle_codec_id);
    }
    if (subtitle_language) {
        av_strlcpy(st->language, subtitle_language, sizeof(st->language));
        av_freep(&subtitle_language);
    }
    subtitle_codec_id = 0;
    subtitle_stream_copy = 0;
}

void open_output_file(const char* filename) {
    if (nb_output_files >= MAX_FILES)
        fail("Too many output files\n");
    if (!strcmp(filename, "-"))
        filename = "pipe:";
    // The file is opened later by the name kept in the context; a cut name would be another.
    if (strlen(filename) >= sizeof(ConmuxContext::filename)) {
        fprintf(stderr, "Output file name '%s' is too long\n", filename);
        exit_program(1);
    }

    ConmuxContext* oc = av_alloc_format_context();
    if (!oc) {
        print_error(filename, ERR_NO_MEMORY);
        exit_program(1);
    }
    const AVMuxer* muxer = file_oformat;
    if (!muxer)
        muxer = guess_format(nullptr, filename, nullptr);
    if (!muxer) {
        av_free_format_context(oc);
        fprintf(stderr, "Unable for find a suitable output format for '%s'\n", filename);
        exit_program(1);
    }
    oc->muxer = const_cast<AVMuxer*>(muxer);
    av_strlcpy(oc->filename, filename, sizeof(oc->filename));

    bool use_video = muxer->video_codec != CODEC_ID_NONE || video_stream_copy || video_codec_id;
    bool use_audio = muxer->audio_codec != CODEC_ID_NONE || audio_stream_copy || audio_codec_id;
    if (nb_input_files > 0) {
        use_video = use_video && input_has_type(CODEC_TYPE_VIDEO);
        use_audio = use_audio && input_has_type(CODEC_TYPE_AUDIO);
    }
    // The stream functions find this file as the last one.
    output_files[nb_output_files++] = oc;
    if (use_video && !video_disable)
        new_video_stream(oc);
    if (use_audio && !audio_disable)
        new_audio_stream(oc);

    oc->file_time = rec_timestamp;
    copy_text(oc->title, str_title);
    copy_text(oc->author, str_author);
    copy_text(oc->copyright, str_copyright);
    copy_text(oc->comment, str_comment);
    copy_text(oc->album, str_album);

    if ((muxer->flags & FMT_NEEDS_NUMBER) && !av_filename_number_test(oc->filename)) {
        print_error(oc->filename, ERR_NUMBER_EXPECTED);
        exit_program(1);
    }

    // The byte stream is opened with the others once the run is ready to write (see
    // open_output_files), so a command line that turns out wrong leaves every file untouched.
    AVOpenParams params = {};
    if (av_set_parameters(oc, &params) < 0) {
        fprintf(stderr, "%s: Invalid encoding parameters\n", oc->filename);
        exit_program(1);
    }
    oc->preload = static_cast<int>(mux_preload * 1000000);
    oc->max_delay = static_cast<int>(mux_max_delay * 1000000);
    oc->loop_output = loop_output;

    transfer_set_options(format_opts, oc, PARAM_ENCODING);
    // A disc preset binds the file only while its muxer is the one the preset chose.
    if (pending_disc_target && muxer == file_oformat && !strcmp(muxer->name, pending_disc_target))
        output_disc_targets[nb_output_files - 1] = pending_disc_target;
    file_iformat = nullptr;
    file_oformat = nullptr;
    pending_disc_target = nullptr;
}

void open_output_files() {
    // Every output is checked before any is opened, so that a refusal or a "no" for one
    // leaves all of them as they were.
    for (int i = 0; i < nb_output_files; i++) {
        const ConmuxContext* oc = output_files[i];
        if (oc->muxer->flags & FMT_NO_FILE)
            continue;
        // Every name that reaches the file protocol is a file here, whatever its colons.
        if (const char* path = url_file_path(oc->filename)) {
            // 64-bit sizes: on 32-bit x86 a plain stat fails for a file over 2 GiB, which
            // would then be overwritten without the question.
            struct stat64 st;
            if (stat64(path, &st) == 0) {
                refuse_input_as_output(oc->filename, st);
                if (!file_overwrite)
                    confirm_overwrite(oc->filename);
            }
        }
    }
    for (int i = 0; i < nb_output_files; i++) {
        ConmuxContext* oc = output_files[i];
        if (oc->muxer->flags & FMT_NO_FILE)
            continue;
        const int flags = av_strstart(oc->filename, "pipe:", nullptr) ? URL_WRITE_ONLY
                                                                      : URL_READ_WRITE;
        if (url_fopen(&oc->io, oc->filename, flags) < 0) {
            fprintf(stderr, "Could not open '%s'\n", oc->filename);
            exit_program(1);
        }
    }
}

bool output_to_stdout() {
    struct stat64 out;
    const bool have_out = fstat64(1, &out) == 0;
    for (int i = 0; i < nb_output_files; i++) {
        const ConmuxContext* oc = output_files[i];
        if (oc->muxer->flags & FMT_NO_FILE)
            continue;
        if (av_strstart(oc->filename, "pipe:", nullptr))
            return true;
        // /dev/stdout, /proc/self/fd/1, or the very file standard output was sent to.
        const char* path = url_file_path(oc->filename);
        struct stat64 st;
        if (have_out && path && stat64(path, &st) == 0 && st.st_dev == out.st_dev &&
            st.st_ino == out.st_ino)
            return true;
    }
    return false;
}

FILE* info_stream() { return output_to_stdout() ? stderr : stdout; }

void free_output_file(ConmuxContext* oc) {
    if (!oc)
        return;
    for (unsigned k = 0; k < oc->stream_count; k++) {
        AVElemStream* st = oc->streams[k];
        if (!st)
            continue;
        av_freep(&st->codec->rc_override);
        st->codec->extradata = nullptr;   // copied streams share the input's
        // copy_packet points this at a picture inside an OutputStreamState, which the context does
        // not own, so it is cleared before the context is freed.
        st->codec->last_coded_picture = nullptr;
        sonvid_free_context(st->codec);
        av_free(st->priv);
        av_free(st);
        oc->streams[k] = nullptr;
    }
    av_free(oc->priv);
    av_free_format_context(oc);
}
