// The transcoding run: pair output streams with input streams, open the codecs, write the
// headers, then feed the packets of the input that lags most to the output stages until the
// inputs end, a limit is reached, q is pressed or a signal arrives; drain, write the trailers
// and print the totals.
#include "frontend/transcode.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/resample.h"
#include "codec/scaler.h"
#include "container/demux.h"
#include "container/mux.h"
#include "container/parse_date.h"
#include "container/riff.h"
#include "container/url.h"
#include "frontend/frontend_state.h"
#include "util/mem.h"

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
constexpr int64_t ENCODE_BUFFER_MIN = 262144;
// Four bytes a pixel is plenty for any picture; beyond this a frame size is not sensible.
constexpr int64_t ENCODE_BUFFER_MAX = int64_t(1) << 28;
constexpr int AUDIO_FIFO_SIZE = 262144;

[[noreturn]] void fail(const char* msg) {
    fputs(msg, stderr);
    exit_program(1);
}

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

void report_write_error(const RunState& run) {
    if (run.stopped_by_stage)
        return;
    const ConmuxContext* oc = output_files[run.write_error_file];
    const int e = -run.write_error;
    fprintf(stderr, "%s: error while writing: %s\n", oc->filename,
            e > 1 ? strerror(e) : "invalid packet or timestamp");
}

// Remembers a failure of the byte layer of an output.
void check_output_error(RunState& run, int file_no) {
    const int err = url_ferror(&output_files[file_no]->io);
    if (err < 0 && !run.write_error) {
        run.write_error = err;
        run.write_error_file = file_no;
    }
}

// A file that names its codec by a WAVE format tag is told by that tag, which the user can
// look up, rather than by an internal identity.
void report_missing_decoder(const InputStreamState& ist) {
    const SonvidContext* codec = ist.st->codec;
    const AVDemuxer* demuxer = input_files[ist.file_no]->demuxer;
    if (demuxer->codec_tags == codec_wav_tag_list && codec->codec_tag &&
        codec->codec_tag <= 0xFFFF) {
        const char* name = tq_wav_format_tag_name(codec->codec_tag);
        fprintf(stderr, "Unsupported codec: WAVE format tag 0x%04X%s%s%s for input stream #%d.%d\n",
                codec->codec_tag, name ? " (" : "", name ? name : "", name ? ")" : "", ist.file_no,
                ist.index);
        return;
    }
    fprintf(stderr, "Unsupported codec (id=%d) for input stream #%d.%d\n", int(codec->codec_id),
            ist.file_no, ist.index);
}

void setup_stream_copy(OutputStreamState& ost, InputStreamState& ist) {
    SonvidContext* codec = ost.st->codec;
    SonvidContext* icodec = ist.st->codec;
    codec->codec_id = icodec->codec_id;
    codec->codec_type = icodec->codec_type;
    if (!codec->codec_tag)
        codec->codec_tag = icodec->codec_tag;
    codec->bit_rate = icodec->bit_rate;
    codec->extradata = icodec->extradata;
    codec->extradata_size = icodec->extradata_size;
    if (av_q2d(icodec->time_base) > av_q2d(ist.st->time_base) &&
        av_q2d(ist.st->time_base) < 1.0 / 1000)
        codec->time_base = icodec->time_base;
    else
        codec->time_base = ist.st->time_base;
    switch (codec->codec_type) {
    case CODEC_TYPE_AUDIO:
        codec->sample_rate = icodec->sample_rate;
        codec->channels = icodec->channels;
        codec->frame_size = icodec->frame_size;
        codec->block_align = icodec->block_align;
        break;
    case CODEC_TYPE_VIDEO:
        if (using_vhook)
            fail("-vcodec copy and -vhook are incompatible (frames are not decoded)\n");
        codec->pix_fmt = icodec->pix_fmt;
        codec->width = icodec->width;
        codec->height = icodec->height;
        codec->has_b_frames = icodec->has_b_frames;
        codec->field_order = icodec->field_order;
        codec->chroma_siting = icodec->chroma_siting;
        // A reference picture that shares its PES packet with others comes without a pts:
        // it is shown when the next reference picture is decoded, at that picture's dts, so
        // the input is read that far ahead (as the decoder's output order would be).
        if (icodec->codec_id == CODEC_ID_MPEG1VIDEO || icodec->codec_id == CODEC_ID_MPEG2VIDEO)
            input_files[ist.file_no]->format_flags |= FORMAT_FLAG_GENPTS;
        break;
    case CODEC_TYPE_SUBTITLE:
        break;
    default:
        fprintf(stderr, "Stream #%d.%d cannot be copied: its codec type is not supported\n",
                ost.file_no, ost.index);
        exit_program(1);
    }
}

void setup_audio_encoding(OutputStreamState& ost, InputStreamState& ist) {
    SonvidContext* codec = ost.st->codec;
    SonvidContext* icodec = ist.st->codec;
    if (av_fifo_init(&ost.fifo, AUDIO_FIFO_SIZE) < 0)
        fail("Could not allocate audio buffer\n");
    ost.fifo_ready = 1;
    if (codec->channels != icodec->channels &&
        (icodec->codec_id == CODEC_ID_AC3 || icodec->codec_id == CODEC_ID_DTS)) {
        // These decoders mix down to what the output wants.
        icodec->channels = codec->channels;
    }
    ost.needs_resampling = codec->channels != icodec->channels ||
                           codec->sample_rate != icodec->sample_rate;
    if (audio_sync_method > 1)
        ost.needs_resampling = 1;
    if (ost.needs_resampling) {
        ost.resampler = audio_resample_init(codec->channels, icodec->channels,
                                            codec->sample_rate, icodec->sample_rate);
        if (!ost.resampler) {
            fprintf(info_stream(), "Can't resample.  Aborting.\n");
            fflush(info_stream());
            exit_program(1);
        }
    }
}

void setup_video_encoding(OutputStreamState& ost, InputStreamState& ist) {
    SonvidContext* codec = ost.st->codec;
    SonvidContext* icodec = ist.st->codec;
    ost.needs_crop = frame_topBand || frame_bottomBand || frame_leftBand || frame_rightBand;
    ost.top_band = frame_topBand;
    ost.left_band = frame_leftBand;
    ost.needs_pad = frame_padtop || frame_padbottom || frame_padleft || frame_padright;
    ost.pad_top = frame_padtop;
    ost.pad_bottom = frame_padbottom;
    ost.pad_left = frame_padleft;
    ost.pad_right = frame_padright;
    const int in_w = icodec->width - frame_leftBand - frame_rightBand;
    const int in_h = icodec->height - frame_topBand - frame_bottomBand;
    ost.needs_scaling = codec->width != in_w + frame_padleft + frame_padright ||
                        codec->height != in_h + frame_padtop + frame_padbottom ||
                        codec->pix_fmt != icodec->pix_fmt;
    if (ost.needs_pad || ost.needs_scaling) {
        if (avpicture_alloc(&ost.temp_picture, codec->pix_fmt, codec->width, codec->height) < 0)
            fail("Cannot allocate temp picture, check pix fmt\n");
        ost.temp_allocated = 1;
    }
    if (ost.needs_scaling) {
        ost.scaler = sws_getContext(in_w, in_h, icodec->pix_fmt,
                                    codec->width - (frame_padleft + frame_padright),
                                    codec->height - (frame_padtop + frame_padbottom),
                                    codec->pix_fmt, 0, nullptr, nullptr, nullptr);
        if (!ost.scaler)
            fail("Cannot get resampling context\n");
    }
    ost.scaler_height = in_h;
    remember_video_source(ost, icodec);
    // The source's scan and chroma siting, for outputs whose header states them.
    codec->field_order = do_deinterlace ? FIELD_ORDER_PROGRESSIVE : icodec->field_order;
    codec->chroma_siting = icodec->chroma_siting;
}

void setup_pass_log(OutputStreamState& ost, int n) {
    SonvidContext* codec = ost.st->codec;
    if (!(codec->flags & (CODEC_FLAG_PASS1 | CODEC_FLAG_PASS2)))
        return;
    char name[1024];
    snprintf(name, sizeof(name), "%s-%d.log", pass_logfilename ? pass_logfilename : "tavrin2pass",
             n);
    if (codec->flags & CODEC_FLAG_PASS1) {
        ost.pass_log = fopen(name, "w");
        if (!ost.pass_log) {
            perror(name);
            exit_program(1);
        }
        return;
    }
    FILE* f = fopen(name, "r");
    if (!f) {
        perror(name);
        exit_program(1);
    }
    std::vector<char> text;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), f)) > 0)
        text.insert(text.end(), chunk, chunk + got);
    fclose(f);
    char* copy = static_cast<char*>(av_malloc(text.size() + 1));
    if (!copy)
        fail("Could not allocate log buffer\n");
    if (!text.empty())
        memcpy(copy, text.data(), text.size());
    copy[text.size()] = 0;
    av_free(codec->stats_in);
    codec->stats_in = copy;
}

void free_run(RunState& run) {
    for (OutputStreamState& ost : run.out_streams) {
        if (ost.fifo_ready)
            av_fifo_free(&ost.fifo);
        audio_resample_close(ost.resampler);
        sws_freeContext(ost.scaler);
        if (ost.temp_allocated)
            avpicture_free(&ost.temp_picture);
        if (ost.pass_log)
            fclose(ost.pass_log);
        ost = OutputStreamState{};
    }
    if (run.vstats)
        fclose(run.vstats);
    run.vstats = nullptr;
}

void close_codecs(RunState& run) {
    for (OutputStreamState& ost : run.out_streams) {
        if (ost.encoder_open) {
            sonvid_close(ost.st->codec);
            av_freep(&ost.st->codec->stats_in);
            ost.encoder_open = 0;
        }
    }
    for (InputStreamState& ist : run.in_streams) {
        if (ist.decoder_open) {
            sonvid_close(ist.st->codec);
            ist.decoder_open = 0;
        }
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

int run_transcode(RunState& run) {
    // 1. input records
    for (int i = 0; i < nb_input_files; i++) {
        ConmuxContext* ic = input_files[i];
        InputFileState f = {};
        f.first_stream = int(run.in_streams.size());
        f.nb_streams = int(ic->stream_count);
        run.in_files.push_back(f);
        for (unsigned k = 0; k < ic->stream_count; k++) {
            InputStreamState ist = {};
            ist.file_no = i;
            ist.index = int(k);
            ist.st = ic->streams[k];
            ist.discard = 1;
            if (ist.st->codec->rate_emu) {
                ist.start = av_gettime();
                ist.frame = 0;
            }
            run.in_streams.push_back(ist);
        }
    }
    // 2.-3. output records and maps
    int nb_ostreams = 0;
    for (int i = 0; i < nb_output_files; i++) {
        if (output_files[i]->stream_count == 0)
            fail("Output file does not contain any stream\n");
        nb_ostreams += int(output_files[i]->stream_count);
    }
    if (nb_stream_maps > 0 && nb_stream_maps != nb_ostreams)
        fail("Number of stream maps must match number of output streams\n");
    for (int i = 0; i < nb_stream_maps; i++) {
        const StreamMap& m = stream_maps[i];
        if (m.file_index < 0 || m.file_index >= nb_input_files || m.stream_index < 0 ||
            m.stream_index >= int(input_files[m.file_index]->stream_count)) {
            fprintf(stderr, "Could not find input stream #%d.%d\n", m.file_index,
                    m.stream_index);
            exit_program(1);
        }
        if (m.sync_file_index < 0 || m.sync_file_index >= nb_input_files ||
            m.sync_stream_index < 0 ||
            m.sync_stream_index >= int(input_files[m.sync_file_index]->stream_count)) {
            fprintf(stderr, "Could not find sync stream #%d.%d\n", m.sync_file_index,
                    m.sync_stream_index);
            exit_program(1);
        }
    }
    run.out_streams.reserve(size_t(nb_ostreams));
    run.packets_written.assign(size_t(nb_output_files), 0);
    for (int i = 0; i < nb_output_files; i++) {
        for (unsigned k = 0; k < output_files[i]->stream_count; k++) {
            OutputStreamState ost = {};
            ost.file_no = i;
            ost.index = int(k);
            ost.st = output_files[i]->streams[k];
            run.out_streams.push_back(ost);
        }
    }

    // 4. pairing
    for (size_t n = 0; n < run.out_streams.size(); n++) {
        OutputStreamState& ost = run.out_streams[n];
        const int type = ost.st->codec->codec_type;
        if (nb_stream_maps > 0) {
            const StreamMap& m = stream_maps[n];
            ost.source_no = run.in_files[size_t(m.file_index)].first_stream + m.stream_index;
            if (run.in_streams[size_t(ost.source_no)].st->codec->codec_type != type) {
                fprintf(stderr, "Codec type mismatch for mapping #%d.%d -> #%d.%d\n",
                        m.file_index, m.stream_index, ost.file_no, ost.index);
                exit_program(1);
            }
        } else {
            int found = -1, last = -1;
            for (size_t j = 0; j < run.in_streams.size(); j++) {
                if (run.in_streams[j].st->codec->codec_type != type)
                    continue;
                last = int(j);
                if (run.in_streams[j].discard && found < 0)
                    found = int(j);
            }
            if (found < 0)
                found = last;
            if (found < 0) {
                fprintf(stderr, "Could not find input stream matching output stream #%d.%d\n",
                        ost.file_no, ost.index);
                exit_program(1);
            }
            ost.source_no = found;
        }
        InputStreamState& ist = run.in_streams[size_t(ost.source_no)];
        ist.discard = 0;
        if (nb_stream_maps > 0) {
            const StreamMap& m = stream_maps[n];
            ost.sync_source =
                &run.in_streams[size_t(run.in_files[size_t(m.sync_file_index)].first_stream +
                                       m.sync_stream_index)];
        } else {
            ost.sync_source = &ist;
        }
    }

    // 5. prepare every pair
    int64_t encode_buffer_size = ENCODE_BUFFER_MIN;
    for (size_t n = 0; n < run.out_streams.size(); n++) {
        OutputStreamState& ost = run.out_streams[n];
        InputStreamState& ist = run.in_streams[size_t(ost.source_no)];
        SonvidContext* codec = ost.st->codec;
        if (ost.st->copy_only) {
            setup_stream_copy(ost, ist);
        } else {
            switch (codec->codec_type) {
            case CODEC_TYPE_AUDIO:
                setup_audio_encoding(ost, ist);
                break;
            case CODEC_TYPE_VIDEO:
                setup_video_encoding(ost, ist);
                break;
            default:
                break;
            }
            ost.needs_encoding = 1;
            ist.needs_decoding = 1;
            setup_pass_log(ost, int(n));
        }
        if (codec->codec_type == CODEC_TYPE_VIDEO) {
            const int64_t size = int64_t(codec->width) * codec->height * 4;
            if (size > encode_buffer_size)
                encode_buffer_size = size;
        }
    }
    if (encode_buffer_size > ENCODE_BUFFER_MAX)
        encode_buffer_size = ENCODE_BUFFER_MAX;

    // 6. buffers and descriptions
    run.encode_buffer.bytes.reset(new uint8_t[size_t(encode_buffer_size)]);
    run.encode_buffer.count = size_t(encode_buffer_size);
    for (int i = 0; i < nb_output_files; i++)
        dump_format(output_files[i], i, output_files[i]->filename, 1);

    // 7. mapping
    if (verbose >= 0) {
        fprintf(stderr, "Stream mapping:\n");
        for (const OutputStreamState& ost : run.out_streams) {
            const InputStreamState& ist = run.in_streams[size_t(ost.source_no)];
            fprintf(stderr, "  Stream #%d.%d -> #%d.%d", ist.file_no, ist.index, ost.file_no,
                    ost.index);
            if (ost.sync_source != &ist)
                fprintf(stderr, " [sync #%d.%d]", ost.sync_source->file_no,
                        ost.sync_source->index);
            if (ost.index < MAX_STREAMS_PER_FILE && audio_bit_rate_chosen[ost.file_no][ost.index])
                fprintf(stderr, " (no -ab given: %d kbit/s for %d channel%s)",
                        ost.st->codec->bit_rate / 1000, ost.st->codec->channels,
                        ost.st->codec->channels == 1 ? "" : "s");
            fprintf(stderr, "\n");
        }
    }

    // 8. codecs
    for (OutputStreamState& ost : run.out_streams) {
        if (!ost.needs_encoding)
            continue;
        SonvidContext* codec = ost.st->codec;
        const Sonvid* enc = sonvid_find_encoder(codec->codec_id);
        if (!enc) {
            fprintf(stderr, "Unsupported codec for output stream #%d.%d\n", ost.file_no,
                    ost.index);
            exit_program(1);
        }
        if (sonvid_open(codec, enc) < 0) {
            fprintf(stderr,
                    "Error while opening codec for output stream #%d.%d - maybe incorrect "
                    "parameters such as bit_rate, rate, width or height\n",
                    ost.file_no, ost.index);
            exit_program(1);
        }
        ost.encoder_open = 1;
        run.global_header_bytes += codec->extradata_size;
    }
    for (InputStreamState& ist : run.in_streams) {
        if (!ist.needs_decoding)
            continue;
        SonvidContext* codec = ist.st->codec;
        const Sonvid* dec = sonvid_find_decoder(codec->codec_id);
        if (!dec) {
            report_missing_decoder(ist);
            exit_program(1);
        }
        if (sonvid_open(codec, dec) < 0) {
            fprintf(stderr, "Error while opening codec for input stream #%d.%d\n", ist.file_no,
                    ist.index);
            exit_program(1);
        }
        ist.decoder_open = 1;
    }

    // 9. clocks
    for (InputStreamState& ist : run.in_streams) {
        ist.pts = 0;
        if (input_files_ts_offset[ist.file_no] != 0)
            ist.expected_pts = NO_TIMESTAMP;
        else if (ist.st->start_time != NO_TIMESTAMP)
            ist.expected_pts = av_rescale_q(ist.st->start_time, ist.st->time_base, TIME_BASE_US_Q);
        else
            ist.expected_pts = 0;
        ist.at_start = 1;
    }

    // 10. metadata maps
    for (int i = 0; i < nb_meta_data_maps; i++) {
        const MetaDataMap& m = meta_data_maps[i];
        if (m.out_file < 0 || m.out_file >= nb_output_files) {
            fprintf(stderr, "Invalid output file index %d map_meta_data(%d,%d)\n", m.out_file,
                    m.out_file, m.in_file);
            return -1;
        }
        if (m.in_file < 0 || m.in_file >= nb_input_files) {
            fprintf(stderr, "Invalid input file index %d map_meta_data(%d,%d)\n", m.in_file,
                    m.out_file, m.in_file);
            return -1;
        }
        ConmuxContext* out = output_files[m.out_file];
        const ConmuxContext* in = input_files[m.in_file];
        memcpy(out->title, in->title, sizeof(out->title));
        memcpy(out->author, in->author, sizeof(out->author));
        memcpy(out->copyright, in->copyright, sizeof(out->copyright));
        memcpy(out->comment, in->comment, sizeof(out->comment));
        memcpy(out->album, in->album, sizeof(out->album));
        out->year = in->year;
        out->track = in->track;
        memcpy(out->genre, in->genre, sizeof(out->genre));
    }

    // 11. headers, on byte streams opened only now that the run is ready to write
    open_output_files();
    for (int i = 0; i < nb_output_files; i++) {
        if (av_write_header(output_files[i]) < 0) {
            fprintf(stderr,
                    "Could not write header for output file #%d (incorrect codec parameters "
                    "?)\n",
                    i);
            const int err = url_ferror(&output_files[i]->io);
            if (err < 0)
                fprintf(stderr, "%s: error while writing: %s\n", output_files[i]->filename,
                        strerror(-err));
            return -1;
        }
    }

    // 12.-14.
    if (!using_stdin && verbose >= 0) {
        fprintf(stderr, "Press [q] to stop encoding\n");
        url_set_interrupt_cb(decode_interrupt_cb);
    } else {
        // No key to read, but a signal still ends a read blocked on a quiet input.
        url_set_interrupt_cb(signal_interrupt_cb);
    }
    term_init();
    run.status_on_terminal = isatty(2);
    run.expected_end = expected_end_time(run);
    run.run_start = av_gettime();

    // main loop
    while (!received_signal && !run.write_error) {
        if (!using_stdin && decode_interrupt_cb())
            break;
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
            break;
        if (recording_time > 0 && opts_min >= double(recording_time) / 1000000.0)
            break;
        if (limit_filesize != 0 && url_ftell(&output_files[0]->io) > limit_filesize)
            break;

        AVDataPacket pkt = {};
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
        if (pkt.stream_index < 0 || pkt.stream_index >= f.nb_streams) {
            av_free_packet(&pkt);
            continue;
        }
        const int ist_index = f.first_stream + pkt.stream_index;
        InputStreamState& ist = run.in_streams[size_t(ist_index)];
        if (ist.discard) {
            av_free_packet(&pkt);
            continue;
        }
        if (pkt.dts != NO_TIMESTAMP && ist.expected_pts != NO_TIMESTAMP) {
            const int64_t delta =
                av_rescale_q(pkt.dts, ist.st->time_base, TIME_BASE_US_Q) - ist.expected_pts;
            const int64_t threshold = int64_t(dts_delta_threshold) * 1000000;
            if ((delta > threshold || delta < -threshold) && !copy_ts) {
                input_files_ts_offset[file_index] -= delta;
                if (verbose > 2)
                    fprintf(stderr, "timestamp discontinuity %" PRId64 ", new offset= %" PRId64
                            "\n", delta, input_files_ts_offset[file_index]);
                for (int k = 0; k < f.nb_streams; k++) {
                    InputStreamState& s = run.in_streams[size_t(f.first_stream + k)];
                    if (s.expected_pts != NO_TIMESTAMP)
                        s.expected_pts += delta;
                    s.at_start = 1;
                }
            }
        }
        if (output_packet(run, ist_index, &pkt) < 0) {
            if (verbose >= 0)
                fprintf(stderr, "Error while decoding stream #%d.%d\n", ist.file_no, ist.index);
            av_free_packet(&pkt);
            continue;
        }
        av_free_packet(&pkt);
        for (int i = 0; i < nb_output_files && !run.write_error; i++)
            check_output_error(run, i);
        print_report(run, false);
    }

    // ending
    if (!run.write_error) {
        for (size_t i = 0; i < run.in_streams.size(); i++)
            if (run.in_streams[i].needs_decoding)
                output_packet(run, int(i), nullptr);
    }
    term_exit();
    for (int i = 0; i < nb_output_files; i++) {
        ConmuxContext* oc = output_files[i];
        const int err = av_write_trailer(oc);
        if (!(oc->muxer->flags & FMT_NO_FILE) && oc->io.buffer)
            put_flush_packet(&oc->io);
        if (err < 0 && !run.write_error) {
            run.write_error = err;
            run.write_error_file = i;
        }
        if (!(oc->muxer->flags & FMT_NO_FILE) && oc->io.buffer && !run.write_error)
            check_output_error(run, i);
    }
    print_report(run, true);
    if (run.write_error) {
        report_write_error(run);
        return run.write_error;
    }
    // A file with nothing in it (a start offset beyond the input's end, say) is no result; a
    // run stopped by a signal says so itself.
    int status = 0;
    for (int i = 0; i < nb_output_files && !received_signal; i++) {
        if (run.packets_written[size_t(i)] == 0) {
            fprintf(stderr, "Output file #%d (%s) received no data\n", i,
                    output_files[i]->filename);
            status = -1;
        }
    }
    return status;
}

}  // namespace

double sync_time(const OutputStreamState& ost) {
    const InputStreamState* s = ost.sync_source;
    return double(input_files_ts_offset[s->file_no] + s->pts - start_time) / 1000000.0;
}

int transcode() {
    RunState run;
    // The codecs, buffers and terminal go back however the run ends, also when an error
    // leaves through an exit handler that unwinds.
    struct RunCleanup {
        RunState& run;
        ~RunCleanup() {
            term_exit();
            close_codecs(run);
            free_run(run);
        }
    } cleanup{run};
    return run_transcode(run);
}
