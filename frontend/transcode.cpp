// The transcoding run: pair output streams with input streams, decide between copying and
// encoding, open the codecs and write the headers; then run the packet loop
// (frontend/packet_loop.cpp), drain, write the trailers and print the totals.
#include "frontend/transcode.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/resample.h"
#include "codec/scaler.h"
#include "container/demux.h"
#include "container/mux.h"
#include "container/parse_date.h"
#include "container/riff.h"
#include "container/ty.h"
#include "container/url.h"
#include "frontend/frontend_state.h"
#include "frontend/target.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

constexpr int64_t ENCODE_BUFFER_MIN = 262144;
// Four bytes a pixel is plenty for any picture; beyond this a frame size is not sensible.
constexpr int64_t ENCODE_BUFFER_MAX = int64_t(1) << 28;
constexpr int AUDIO_FIFO_SIZE = 262144;

// Setup errors leave here without returning. If the exit handler throws, the stack unwinds through
// transcode(), whose guard still releases the codecs and buffers.
[[noreturn]] void fail(const char* msg) {
    fputs(msg, stderr);
    exit_program(1);
}

void report_write_error(const RunState& run) {
    if (run.stopped_by_stage)
        return;
    const ConmuxContext* oc = output_files[run.write_error_file];
    const int e = -run.write_error;
    fprintf(stderr, "%s: error while writing: %s\n", oc->filename,
            e > 1 ? strerror(e) : "invalid packet or timestamp");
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
    configure_resampling(ost, icodec->sample_rate, icodec->channels);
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

// Runs before the encoders are opened, so second-pass statistics are in place by then. The file
// name carries the output stream's number across all output files (tavrin2pass-0.log by default
// for the first), so both passes must list their outputs in the same order to find the right log.
void setup_pass_log(OutputStreamState& ost, int n) {
    SonvidContext* codec = ost.st->codec;
    if (!(codec->flags & (CODEC_FLAG_PASS1 | CODEC_FLAG_PASS2)))
        return;
    char name[1024];
    snprintf(name, sizeof(name), "%s-%d.log", pass_logfilename ? pass_logfilename : "tavrin2pass",
             n);
    // Pass 1 only opens the log for writing. With both flags set this branch wins and nothing is
    // read.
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
    // The extra byte holds a terminating zero, so even an empty log becomes a valid empty string.
    // The copy comes from av_malloc because close_codecs gives it back with av_freep.
    char* copy = static_cast<char*>(av_malloc(text.size() + 1));
    if (!copy)
        fail("Could not allocate log buffer\n");
    if (!text.empty())
        memcpy(copy, text.data(), text.size());
    copy[text.size()] = 0;
    av_free(codec->stats_in);
    codec->stats_in = copy;
}

// Each record returns to its initial state after its resources are released, so nothing is freed
// twice. It must run after close_codecs, which still needs the stream pointers and open flags
// wiped here.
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

// Closes just the codecs whose open flag is set, so it also works after a setup that stopped
// halfway. Clearing the flags makes a second call harmless.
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

// One record per input file and per input stream, each stream unused until an output takes it.
void build_input_records(RunState& run) {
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
}

// One record per output stream, after checking that every output has a stream and that the
// stream maps, if any, are one per output stream and name streams that exist.
void build_output_records(RunState& run) {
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
}

// Gives every output stream its source: the map's stream, or the first unused input stream of
// the same type (the last one of the type when all are taken), and its sync stream.
void pair_streams(RunState& run) {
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
}

// A disc output carries only what its disc allows, checked before anything is opened.
void check_disc_outputs(const RunState& run) {
    for (int i = 0; i < nb_output_files; i++) {
        if (!output_disc_targets[i])
            continue;
        std::vector<const SonvidContext*> streams;
        for (const OutputStreamState& ost : run.out_streams)
            if (ost.file_no == i)
                streams.push_back(ost.st->copy_only
                                      ? run.in_streams[size_t(ost.source_no)].st->codec
                                      : ost.st->codec);
        check_disc_target(output_disc_targets[i], i, streams);
    }
}

// Decides for every pair between stream copy and decoding and encoding, and sets up the
// conversion that encoding needs; then allocates the encode buffer for the largest picture
// and describes every output.
void prepare_pairs(RunState& run) {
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

    // The encode buffer, and what the outputs will hold.
    run.encode_buffer.bytes.reset(static_cast<uint8_t*>(av_malloc(size_t(encode_buffer_size))));
    if (!run.encode_buffer.bytes)
        fail("Could not allocate the encode buffer\n");
    run.encode_buffer.count = size_t(encode_buffer_size);
    for (int i = 0; i < nb_output_files; i++)
        dump_format(output_files[i], i, output_files[i]->filename, 1);
}

void print_stream_mapping(const RunState& run) {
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
}

void open_encoders(RunState& run) {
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
}

void open_decoders(RunState& run) {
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
}

// Where each input stream's timestamps are expected to start.
void start_input_clocks(RunState& run) {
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
}

// Copies the title, author and the other descriptions of the inputs named by -map_meta_data
// into their outputs. -1 (reported) for a map that names a file that does not exist.
int copy_meta_data() {
    for (int i = 0; i < nb_meta_data_maps; i++) {
        const MetaDataMap& m = meta_data_maps[i];
        if (m.out_file < 0 || m.out_file >= nb_output_files) {
            fprintf(stderr, "Invalid output file index %d map_meta_data(%d,%d)\n", m.out_file,
                    m.out_file, m.in_file);
            return ERR_INVALID_DATA;
        }
        if (m.in_file < 0 || m.in_file >= nb_input_files) {
            fprintf(stderr, "Invalid input file index %d map_meta_data(%d,%d)\n", m.in_file,
                    m.out_file, m.in_file);
            return ERR_INVALID_DATA;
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
    return 0;
}

// Opens the outputs' byte streams, only now that the run is ready to write, and writes every
// header. The muxer's error (reported) when it refuses its header.
int write_headers() {
    open_output_files();
    // A TY recording updates the -x description at its end (and frees it there).
    ty_set_xml_source(&xml_buf, &xml_size);
    for (int i = 0; i < nb_output_files; i++) {
        const int ret = av_write_header(output_files[i]);
        if (ret >= 0) {
            output_awaits_trailer[i] = true;
        } else {
            fprintf(stderr,
                    "Could not write header for output file #%d (incorrect codec parameters "
                    "?)\n",
                    i);
            const int err = url_ferror(&output_files[i]->io);
            if (err < 0)
                fprintf(stderr, "%s: error while writing: %s\n", output_files[i]->filename,
                        strerror(-err));
            return ret;
        }
    }
    return 0;
}

// The q key, the terminal and the clocks of the status line.
void start_interaction(RunState& run) {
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
}

// At the end of the inputs the decoders give up the pictures and samples they hold back, and
// the encoders theirs.
void drain_streams(RunState& run) {
    if (!run.write_error) {
        for (size_t i = 0; i < run.in_streams.size(); i++)
            if (run.in_streams[i].needs_decoding)
                output_packet(run, int(i), nullptr);
    }
}

// Writes every trailer, also after a failed write, so that each output is as complete as it
// can be; remembers the first failure.
void write_trailers(RunState& run) {
    for (int i = 0; i < nb_output_files; i++) {
        ConmuxContext* oc = output_files[i];
        output_awaits_trailer[i] = false;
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
}

// The run's result: a failed write (reported here), or an output that received nothing; 0
// otherwise.
int run_status(const RunState& run) {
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
            status = ERR_IO;   // the input ended before any packet reached the file
        }
    }
    return status;
}

int run_transcode(RunState& run) {
    build_input_records(run);
    build_output_records(run);
    pair_streams(run);
    check_disc_outputs(run);
    prepare_pairs(run);
    print_stream_mapping(run);
    open_encoders(run);
    open_decoders(run);
    start_input_clocks(run);
    if (const int err = copy_meta_data(); err < 0)
        return err;
    if (const int err = write_headers(); err < 0)
        return err;
    start_interaction(run);
    run_packet_loop(run);
    drain_streams(run);
    term_exit();
    write_trailers(run);
    print_report(run, true);
    return run_status(run);
}

}  // namespace

void configure_resampling(OutputStreamState& ost, int in_rate, int in_channels) {
    SonvidContext* codec = ost.st->codec;
    if (ost.resampler) {
        audio_resample_close(ost.resampler);
        ost.resampler = nullptr;
    }
    ost.source_rate = in_rate;
    ost.source_channels = in_channels;
    ost.needs_resampling = codec->channels != in_channels || codec->sample_rate != in_rate;
    if (audio_sync_method > 1)
        ost.needs_resampling = 1;
    if (ost.needs_resampling) {
        ost.resampler = audio_resample_init_engine(codec->channels, in_channels,
                                                   codec->sample_rate, in_rate, audio_resampler);
        if (!ost.resampler) {
            fprintf(info_stream(), "Can't resample.  Aborting.\n");
            fflush(info_stream());
            exit_program(1);
        }
    }
}

// Remembers a failure of the byte layer of an output.
void check_output_error(RunState& run, int file_no) {
    const int err = url_ferror(&output_files[file_no]->io);
    // The first failure is kept, since later ones are often just its consequences. Setting
    // write_error also ends the main loop.
    if (err < 0 && !run.write_error) {
        run.write_error = err;
        run.write_error_file = file_no;
    }
}

// Gives the sync source's position on the output time line, in seconds; all three terms are in
// microseconds. An offset of -60000000, a pts of 65000000 and a start time of 0 give 5.0, which is
// how an absorbed jump disappears from the output.
double sync_time(const OutputStreamState& ost) {
    const InputStreamState* s = ost.sync_source;
    return double(input_files_ts_offset[s->file_no] + s->pts - start_time) / 1000000.0;
}

int transcode() {
    // Declared before the guard, so it is destroyed after the guard has used it.
    RunState run;
    // The codecs, buffers and terminal go back however the run ends, also when an error
    // leaves through an exit handler that unwinds.
    struct RunCleanup {
        RunState& run;
        ~RunCleanup() {
            // Codecs are closed before the records are wiped. A plain exit() does not run this
            // destructor; the terminal then comes back through the hook that term_init registered.
            term_exit();
            close_codecs(run);
            free_run(run);
        }
    } cleanup{run};
    return run_transcode(run);
}
