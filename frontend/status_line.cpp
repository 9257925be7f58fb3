// The status line of a run (frames, quality, size, time, bit rate and how far the run is) and
// the summary of what the encoders and muxers produced.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "container/conmux.h"
#include "container/parse_date.h"
#include "container/url.h"
#include "frontend/frontend_state.h"
#include "frontend/transcode.h"
#include "util/rational.h"

namespace {

// The status line under construction; add() formats onto its end and never overruns.
struct StatusText {
    char buf[1024] = {};
    size_t len = 0;
    __attribute__((format(printf, 2, 3))) void add(const char* fmt, ...) {
        if (len >= sizeof(buf) - 1)
            return;
        va_list ap;
        va_start(ap, fmt);
        const int n = vsnprintf(buf + len, sizeof(buf) - len, fmt, ap);
        va_end(ap);
        if (n > 0)
            len = std::min(sizeof(buf) - 1, len + size_t(n));
    }
};

constexpr int64_t STATUS_INTERVAL = 500000;        // between lines on a terminal, microseconds
constexpr int64_t STATUS_LOG_INTERVAL = 5000000;   // between whole lines in a log

// How far the run is and how long it still needs, from the output time reached so far, the
// time it should reach and the wall-clock time spent: " done=42% left=0:01:23".
void add_progress(StatusText& text, const RunState& run, double output_time, int64_t now) {
    const double total = double(run.expected_end) / 1000000.0;
    const double elapsed = double(now - run.run_start) / 1000000.0;
    if (total <= 0 || output_time <= 0 || elapsed <= 0)
        return;
    const double done = std::min(output_time / total, 1.0);
    const double remaining = total - std::min(output_time, total);
    const int64_t left = std::llround(elapsed * remaining / output_time);
    text.add(" done=%d%% left=%lld:%02d:%02d", int(done * 100), (long long)(left / 3600),
             int(left / 60 % 60), int(left % 60));
}

}  // namespace

void print_report(RunState& run, bool is_last) {
    const int64_t now = av_gettime();
    if (!is_last) {
        if (run.last_report == -1) {
            run.last_report = now;
            return;
        }
        const int64_t interval = run.status_on_terminal ? STATUS_INTERVAL : STATUS_LOG_INTERVAL;
        if (now - run.last_report < interval)
            return;
        run.last_report = now;
    }
    ConmuxContext* oc = output_files[0];
    int64_t total_size = url_fsize(&oc->io);
    if (total_size < 0)
        total_size = url_ftell(&oc->io);
    if (total_size < 0)
        total_size = 0;

    StatusText text;
    bool first_video = true;
    for (OutputStreamState& ost : run.out_streams) {
        SonvidContext* enc = ost.st->codec;
        if (enc->codec_type != CODEC_TYPE_VIDEO)
            continue;
        const double q = enc->last_coded_picture ? enc->last_coded_picture->quality / 118.0 : -1;
        if (!first_video) {
            text.add("q=%2.1f ", q);
            continue;
        }
        first_video = false;
        const double elapsed = double(now - run.run_start) / 1000000.0;
        const int fps = elapsed > 1 ? int(double(ost.frame_number) / elapsed + 0.5) : 0;
        text.add("frame=%5d fps=%3d q=%3.1f ", int(ost.frame_number), fps, q);
        if (is_last)
            text.add("L");
        if (qp_hist && enc->last_coded_picture) {
            int qp = int(lrint(q));
            if (qp >= 0 && qp < 52)
                run.qp_histogram[qp]++;
            for (int j = 0; j < 32; j++)
                text.add("%X", int(lrint(log2(double(run.qp_histogram[j] + 1)))));
        }
        if ((enc->flags & CODEC_FLAG_PSNR) && enc->last_coded_picture) {
            double err_sum = 0, scale_sum = 0;
            text.add("PSNR=");
            for (int j = 0; j < 3; j++) {
                double error = is_last ? double(enc->error[j])
                                       : double(enc->last_coded_picture->error[j]);
                double scale = double(enc->width) * enc->height * 255.0 * 255.0;
                if (is_last)
                    scale *= double(ost.frame_number);
                if (j)
                    scale /= 4;
                err_sum += error;
                scale_sum += scale;
                text.add("%c:%2.2f ", "YUV"[j], -10.0 * log10(error / scale));
            }
            text.add("*:%2.2f ", -10.0 * log10(err_sum / scale_sum));
        }
    }

    // The smallest positive output time; none yet (nothing written) shows as 0.
    double ti = 0;
    for (const OutputStreamState& ost : run.out_streams) {
        const double t = double(ost.st->pts_gen.val) * av_q2d(ost.st->time_base);
        if (t > 0 && (ti == 0 || t < ti))
            ti = t;
    }
    if (ti > 0 && ti < 0.01)
        ti = 0.01;

    if (verbose || is_last) {
        const double bitrate = ti > 0 ? double(total_size) * 8 / ti / 1000.0 : 0.0;
        text.add("size=%8.0fkB time=%0.1f bitrate=%6.1fkbits/s", double(total_size) / 1024.0, ti,
                 bitrate);
        if (verbose > 1)
            text.add(" dup=%d drop=%d", int(run.dup_frames), int(run.drop_frames));
        if (!is_last)
            add_progress(text, run, ti, now);
        if (verbose >= 0) {
            if (run.status_on_terminal)
                fprintf(stderr, "%s    \r", text.buf);
            else
                fprintf(stderr, "%s\n", text.buf);
            fflush(stderr);
        }
    }
    if (is_last && verbose >= 0) {
        const double raw = double(run.video_bytes + run.audio_bytes + run.global_header_bytes);
        if (run.status_on_terminal)
            fprintf(stderr, "\n");   // a log line already ended with one
        fprintf(stderr,
                "video:%1.0fkB audio:%1.0fkB global headers:%1.0fkB muxing overhead %f%%\n",
                double(run.video_bytes) / 1024.0, double(run.audio_bytes) / 1024.0,
                double(run.global_header_bytes) / 1024.0,
                raw > 0 ? 100.0 * (double(total_size) - raw) / raw : 0.0);
    }
}

// The output time the run should end at: the end of the inputs that feed the outputs (the
// first of them to end with -shortest), or the recording time if that comes first. Output
// times count from the start offset; 0 when an input's length is not known.
int64_t expected_end_time(const RunState& run) {
    int64_t end = 0;
    bool unknown = false;
    for (size_t i = 0; i < run.in_files.size(); i++) {
        const InputFileState& f = run.in_files[i];
        bool used = false;
        for (int k = 0; k < f.nb_streams; k++)
            used = used || !run.in_streams[size_t(f.first_stream + k)].discard;
        if (!used)
            continue;
        const ConmuxContext* ic = input_files[i];
        if (ic->duration == NO_TIMESTAMP || ic->duration <= 0) {
            unknown = true;
            continue;
        }
        const int64_t file_start = ic->start_time != NO_TIMESTAMP ? ic->start_time : 0;
        const int64_t file_end = file_start + ic->duration + input_files_ts_offset[i] - start_time;
        if (end == 0 || (opt_shortest ? file_end < end : file_end > end))
            end = file_end;
    }
    if (unknown && !opt_shortest)
        end = 0;
    if (recording_time > 0 && (end <= 0 || recording_time < end))
        end = recording_time;
    return end > 0 ? end : 0;
}
