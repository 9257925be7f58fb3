// The video stage after the decoded picture size or pixel format has changed mid-stream
// (a new sequence in an elementary stream, two recordings cut together): the conversion
// is set up again for the new pictures, so that nothing reads past a picture or writes
// past the output's own.
#include <cstdio>

#include "codec/imgconvert.h"
#include "codec/pixfmt.h"
#include "codec/scaler.h"
#include "container/mux.h"
#include "frontend/frontend_state.h"
#include "frontend/transcode.h"
#include "util/error.h"

namespace {

// Raw pictures in a file: the file (or its header) fixed their size and format for good.
bool stores_raw_pictures(const OutputStreamState& ost) {
    const ConmuxContext* oc = output_files[ost.file_no];
    return ost.st->codec->codec_id == CODEC_ID_RAWVIDEO && !(oc->muxer->flags & FMT_NO_FILE);
}

void stop_run(RunState& run, const OutputStreamState& ost) {
    run.write_error = ERR_INVALID_DATA;
    run.write_error_file = ost.file_no;
    run.stopped_by_stage = 1;
}

}  // namespace

void remember_video_source(OutputStreamState& ost, const SonvidContext* dec) {
    ost.source_width = dec->width;
    ost.source_height = dec->height;
    ost.source_pix_fmt = dec->pix_fmt;
}

bool follow_video_source(RunState& run, OutputStreamState& ost, const SonvidContext* dec) {
    if (dec->width == ost.source_width && dec->height == ost.source_height &&
        dec->pix_fmt == ost.source_pix_fmt)
        return true;
    const SonvidContext* enc = ost.st->codec;
    const ConmuxContext* oc = output_files[ost.file_no];
    if (stores_raw_pictures(ost)) {
        fprintf(stderr,
                "%s: the input pictures changed from %dx%d %s to %dx%d %s; %s output cannot "
                "change its picture size or format, stopping after %lld pictures\n",
                oc->filename, ost.source_width, ost.source_height,
                sonvid_get_pix_fmt_name(ost.source_pix_fmt), dec->width, dec->height,
                sonvid_get_pix_fmt_name(dec->pix_fmt), oc->muxer->name,
                static_cast<long long>(ost.frame_number));
        stop_run(run, ost);
        return false;
    }
    const int in_w = dec->width - frame_leftBand - frame_rightBand;
    const int in_h = dec->height - frame_topBand - frame_bottomBand;
    const int out_w = enc->width - frame_padleft - frame_padright;
    const int out_h = enc->height - frame_padtop - frame_padbottom;
    if (in_w <= 0 || in_h <= 0) {
        fprintf(stderr, "%s: the input pictures changed to %dx%d, smaller than the crop bands\n",
                oc->filename, dec->width, dec->height);
        stop_run(run, ost);
        return false;
    }
    // Scaled to the size and format the output was opened with, as for -s.
    sws_freeContext(ost.scaler);
    ost.scaler = nullptr;
    ost.needs_scaling = out_w != in_w || out_h != in_h || enc->pix_fmt != dec->pix_fmt;
    if ((ost.needs_scaling || ost.needs_pad) && !ost.temp_allocated) {
        if (avpicture_alloc(&ost.temp_picture, enc->pix_fmt, enc->width, enc->height) < 0) {
            fprintf(stderr, "Cannot allocate temp picture, check pix fmt\n");
            stop_run(run, ost);
            return false;
        }
        ost.temp_allocated = 1;
    }
    if (ost.needs_scaling) {
        ost.scaler = sws_getContext(in_w, in_h, dec->pix_fmt, out_w, out_h, enc->pix_fmt, 0,
                                    nullptr, nullptr, nullptr);
        if (!ost.scaler) {
            fprintf(stderr, "%s: cannot scale %dx%d %s pictures to %dx%d %s\n", oc->filename,
                    in_w, in_h, sonvid_get_pix_fmt_name(dec->pix_fmt), out_w, out_h,
                    sonvid_get_pix_fmt_name(enc->pix_fmt));
            stop_run(run, ost);
            return false;
        }
    }
    ost.scaler_height = in_h;
    if (verbose >= 0)
        fprintf(stderr, "%s: the input pictures changed from %dx%d %s to %dx%d %s; scaling them "
                        "to %dx%d %s\n",
                oc->filename, ost.source_width, ost.source_height,
                sonvid_get_pix_fmt_name(ost.source_pix_fmt), dec->width, dec->height,
                sonvid_get_pix_fmt_name(dec->pix_fmt), enc->width, enc->height,
                sonvid_get_pix_fmt_name(enc->pix_fmt));
    remember_video_source(ost, dec);
    return true;
}
