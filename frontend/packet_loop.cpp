// The heart of a run: read one packet at a time from the input whose outputs lag most and
// hand it to the output stages, until the inputs end, a limit is reached, q is pressed or a
// signal arrives.
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "container/conmux.h"
#include "container/demux.h"
#include "container/url.h"
#include "frontend/frontend_state.h"
#include "frontend/transcode.h"
#include "util/rational.h"

namespace {

// The input file to read next: that of the output stream furthest behind in output time (in
// input time with -isync), skipping inputs that have ended. -1 when the run is over: every
// source has ended, an output stream has written its frame limit, or the recording time or
// the first output's size limit is reached.
int next_input_file(const RunState& run) {
    int file_index = -1;
    double opts_min = 1e100;
    int64_t ipts_min = INT64_MAX;
    bool limit_reached = false;
    for (const OutputStreamState& ost : run.out_streams) {
        const InputStreamState& ist = run.in_streams[size_t(ost.source_no)];
        const SonvidContext* codec = ost.st->codec;
        const double opts = codec->codec_type == CODEC_TYPE_VIDEO
                                ? double(ost.out_position) * av_q2d(codec->time_base)
                                : double(ost.st->pts_gen.val) * av_q2d(ost.st->time_base);
        const int64_t ipts = ist.pts;
        if (!run.in_files[size_t(ist.file_no)].at_end) {
            if (ipts < ipts_min) {
                ipts_min = ipts;
                if (input_sync)
                    file_index = ist.file_no;
            }
            if (opts < opts_min) {
                opts_min = opts;
                if (!input_sync)
                    file_index = ist.file_no;
            }
        }
        const int type = codec->codec_type;
        if (type >= 0 && type < 3 && ost.frame_number >= max_frames[type])
            limit_reached = true;
    }
    if (limit_reached || file_index < 0)
        return -1;
    if (recording_time > 0 && opts_min >= double(recording_time) / 1000000.0)
        return -1;
    if (limit_filesize != 0 && url_ftell(&output_files[0]->io) > limit_filesize)
        return -1;
    return file_index;
}

// A dts far from where the stream was expected to be (a recorder's clock reset, say) moves
// the file's offset by the jump, so that its output timestamps go on smoothly; -copyts keeps
// the input's timestamps as they are.
void follow_discontinuity(RunState& run, int file_index, const InputStreamState& ist,
                          const AVDataPacket& pkt) {
    if (pkt.dts == NO_TIMESTAMP || ist.expected_pts == NO_TIMESTAMP)
        return;
    const InputFileState& f = run.in_files[size_t(file_index)];
    const int64_t delta =
        av_rescale_q(pkt.dts, ist.st->time_base, TIME_BASE_US_Q) - ist.expected_pts;
    const int64_t threshold = int64_t(dts_delta_threshold) * 1000000;
    if ((delta > threshold || delta < -threshold) && !copy_ts) {
        input_files_ts_offset[file_index] -= delta;
        if (verbose > 2)
            fprintf(stderr, "timestamp discontinuity %" PRId64 ", new offset= %" PRId64 "\n", delta,
                    input_files_ts_offset[file_index]);
        for (int k = 0; k < f.nb_streams; k++) {
            InputStreamState& s = run.in_streams[size_t(f.first_stream + k)];
            if (s.expected_pts != NO_TIMESTAMP)
                s.expected_pts += delta;
            s.at_start = 1;
        }
    }
}

struct PacketRelease {
    AVDataPacket& pkt;
    ~PacketRelease() { av_free_packet(&pkt); }
};

}  // namespace

void run_packet_loop(RunState& run) {
    while (!received_signal && !run.write_error) {
        if (!using_stdin && decode_interrupt_cb())
            break;
        const int file_index = next_input_file(run);
        if (file_index < 0)
            break;

        // The packet is freed however the iteration ends, including an encoder's failure that
        // leaves through exit_program while the packet is still in hand.
        AVDataPacket pkt = {};
        const PacketRelease release_at_end{pkt};
        ConmuxContext* ic = input_files[file_index];
        if (av_read_frame(ic, &pkt) < 0) {
            run.in_files[size_t(file_index)].at_end = 1;
            if (opt_shortest)
                break;
            continue;
        }
        if (do_pkt_dump)
            av_pkt_dump_log(nullptr, 2, &pkt, do_hex_dump);
        const InputFileState& f = run.in_files[size_t(file_index)];
        if (pkt.stream_index < 0 || pkt.stream_index >= f.nb_streams)
            continue;
        const int ist_index = f.first_stream + pkt.stream_index;
        InputStreamState& ist = run.in_streams[size_t(ist_index)];
        if (ist.discard)
            continue;
        follow_discontinuity(run, file_index, ist, pkt);
        if (output_packet(run, ist_index, &pkt) < 0) {
            if (verbose >= 0)
                fprintf(stderr, "Error while decoding stream #%d.%d\n", ist.file_no, ist.index);
            continue;
        }
        for (int i = 0; i < nb_output_files && !run.write_error; i++)
            check_output_error(run, i);
        print_report(run, false);
    }
}
