// Definitions and defaults of the front end's process-wide state.
#include "frontend/frontend_state.h"

#include "codec/scaler.h"
#include "codec/sonvid.h"
#include "container/conmux.h"
#include "container/url.h"
#include "frontend/transcode.h"
#include "util/error.h"
#include "util/mem.h"

// Holds the front end's option values, contexts and file tables as globals and takes them through
// one cycle: allocate, use, free, restore. Plain values sit in one macro list that is expanded
// twice, into definitions and into assignments, so a default cannot differ between process start
// and a reset. Arrays and vectors stand outside that list and are restored by hand.
// frontend_state_reset closes the files, frees what the options own and then rewrites the values;
// it leaves the option contexts null, so frontend_state_init has to run again before options can
// be stored in them.
SonvidContext* codec_opts[4] = {};
ConmuxContext* format_opts = nullptr;
ScalerContext* sws_opts = nullptr;
std::vector<const char*> set_option_names;

ConmuxContext* input_files[MAX_FILES] = {};
int64_t input_files_ts_offset[MAX_FILES] = {};
int64_t input_files_user_offset[MAX_FILES] = {};
ConmuxContext* output_files[MAX_FILES] = {};
bool output_awaits_trailer[MAX_FILES] = {};
AVBitFilterContext* bitstream_filters[MAX_FILES][MAX_STREAMS_PER_FILE] = {};
int audio_bit_rate_chosen[MAX_FILES][MAX_STREAMS_PER_FILE] = {};
const char* output_disc_targets[MAX_FILES] = {};
StreamMap stream_maps[MAX_STREAM_MAPS] = {};
MetaDataMap meta_data_maps[MAX_META_DATA_MAPS] = {};
// INT32_MAX means no limit in practice. frontend_state_reset repeats the value, so the two places
// must change together.
int max_frames[4] = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
// 16, 128, 128 is black in limited-range YUV. The reset spells out the same three numbers.
int padcolor[3] = {16, 128, 128};
std::vector<std::vector<std::string>> vhook_modules;
std::vector<std::string> xml_unopened_names;
std::vector<std::string> input_file_names;

// Every plain option value with its start-up default; definitions and the reset share it.
#define FRONTEND_VALUES(X) \
    X(int, nb_input_files, 0) \
    X(int, nb_output_files, 0) \
    X(int, nb_stream_maps, 0) \
    X(int, nb_meta_data_maps, 0) \
    X(uint8_t*, xml_buf, nullptr) \
    X(int, xml_size, 0) \
    X(const AVDemuxer*, file_iformat, nullptr) \
    X(const AVMuxer*, file_oformat, nullptr) \
    X(const char*, pending_disc_target, nullptr) \
    X(int, pgmyuv_compatibility_hack, 0) \
    X(int, file_overwrite, 0) \
    X(int64_t, recording_time, 0) \
    X(int64_t, limit_filesize, 0) \
    X(int64_t, start_time, 0) \
    X(int64_t, input_ts_offset, 0) \
    X(int64_t, rec_timestamp, 0) \
    X(char*, str_title, nullptr) \
    X(char*, str_author, nullptr) \
    X(char*, str_copyright, nullptr) \
    X(char*, str_comment, nullptr) \
    X(char*, str_album, nullptr) \
    X(int, do_benchmark, 0) \
    X(int, do_pkt_dump, 0) \
    X(int, do_hex_dump, 0) \
    X(int, rate_emu, 0) \
    X(int, loop_input, 0) \
    X(int, loop_output, -1) \
    X(int, verbose, 1) \
    X(int, thread_count, 1) \
    X(int, video_sync_method, 1) \
    X(int, audio_sync_method, 0) \
    X(int, audio_resampler, 0) \
    X(int, video_global_header, 0) \
    X(int, copy_ts, 0) \
    X(int, opt_shortest, 0) \
    X(int, dts_delta_threshold, 10) \
    X(int, frame_rate, 25) \
    X(int, frame_rate_base, 1) \
    X(int, frame_width, 0) \
    X(int, frame_height, 0) \
    X(float, frame_aspect_ratio, 0) \
    X(int, frame_pix_fmt, -1) \
    X(int, frame_topBand, 0) \
    X(int, frame_bottomBand, 0) \
    X(int, frame_leftBand, 0) \
    X(int, frame_rightBand, 0) \
    X(int, frame_padtop, 0) \
    X(int, frame_padbottom, 0) \
    X(int, frame_padleft, 0) \
    X(int, frame_padright, 0) \
    X(int, intra_only, 0) \
    X(int, video_disable, 0) \
    X(int, video_discard, 0) \
    X(float, video_qscale, 0) \
    X(int, video_qdiff, 3) \
    X(const char*, video_rc_eq, "tex^qComp") \
    X(const char*, video_rc_override_string, nullptr) \
    X(int, video_codec_id, 0) \
    X(int, video_stream_copy, 0) \
    X(int, me_threshold, 0) \
    X(int, strict, 0) \
    X(int, same_quality, 0) \
    X(int, do_pass, 0) \
    X(char*, pass_logfilename, nullptr) \
    X(int, do_deinterlace, 0) \
    X(int, do_psnr, 0) \
    X(char*, vstats_filename, nullptr) \
    X(int, using_vhook, 0) \
    X(uint16_t*, intra_matrix, nullptr) \
    X(uint16_t*, inter_matrix, nullptr) \
    X(int, top_field_first, -1) \
    X(int, intra_dc_precision, 8) \
    X(unsigned int, video_codec_tag, 0) \
    X(int, qp_hist, 0) \
    X(float, audio_qscale, -99999) \
    X(int, audio_sample_rate, 44100) \
    X(int, audio_channels, 1) \
    X(int, audio_disable, 0) \
    X(int, audio_codec_id, 0) \
    X(int, audio_stream_copy, 0) \
    X(unsigned int, audio_codec_tag, 0) \
    X(int, audio_volume, 256) \
    X(char*, audio_language, nullptr) \
    X(int, subtitle_codec_id, 0) \
    X(int, subtitle_stream_copy, 0) \
    X(char*, subtitle_language, nullptr) \
    X(int, video_channel, 0) \
    X(char*, video_standard, nullptr) \
    X(int, input_sync, 0) \
    X(float, mux_max_delay, 0.7f) \
    X(float, mux_preload, 0.5f) \
    X(AVBitFilterContext*, video_bitstream_filters, nullptr) \
    X(AVBitFilterContext*, audio_bitstream_filters, nullptr) \
    X(int, using_stdin, 0) \
    X(int, print_json, 0)

// Turns each row into a definition: X(int, frame_rate, 25) becomes int frame_rate = 25;. The type
// has to match the extern declaration in the header or the build fails.
#define DEFINE_VALUE(type, name, value) type name = value;
FRONTEND_VALUES(DEFINE_VALUE)
#undef DEFINE_VALUE

int frontend_state_init() {
    static const int types[4] = {CODEC_TYPE_VIDEO, CODEC_TYPE_AUDIO, CODEC_TYPE_DATA,
                                 CODEC_TYPE_SUBTITLE};
    for (int i = 0; i < 4; i++) {
        // A context that already exists is kept with the options it holds, so a repeated call only
        // fills the gaps.
        if (!codec_opts[types[i]])
            codec_opts[types[i]] = sonvid_alloc_context2(types[i]);
        // Contexts made before the failure stay in the globals, where frontend_state_free can
        // still reach them.
        if (!codec_opts[types[i]])
            return ERR_NO_MEMORY;
    }
    if (!format_opts)
        format_opts = av_alloc_format_context();
    if (!format_opts)
        return ERR_NO_MEMORY;
    // A 16x16 context created with the flags value 4 only to carry scaler options.
    if (!sws_opts)
        sws_opts = sws_getContext(16, 16, 0, 16, 16, 0, 4, nullptr, nullptr, nullptr);
    if (!sws_opts)
        return ERR_NO_MEMORY;
    return 0;
}

namespace {
// Closes a linked chain node by node and leaves the caller's head pointer null. An empty chain is
// left as it is.
void free_filter_chain(AVBitFilterContext** chain) {
    while (*chain) {
        // The link is read first because the node must not be touched once it is closed.
        AVBitFilterContext* next = (*chain)->next;
        av_bitstream_filter_close(*chain);
        *chain = next;
    }
}
}  // namespace

// Sets the pointers it releases to null, so that a following frontend_state_init sees empty slots
// and allocates again. Apart from xml_size, the plain numbers keep their values here; restoring
// those is left to the reset.
void frontend_state_free() {
    // The loop variable refers to the array slot itself, so the null written below lands in
    // codec_opts.
    for (SonvidContext*& ctx : codec_opts) {
        if (ctx)
            sonvid_free_context(ctx);
        ctx = nullptr;
    }
    if (format_opts)
        av_free_format_context(format_opts);
    format_opts = nullptr;
    sws_freeContext(sws_opts);
    sws_opts = nullptr;
    // Stale names would make transfer_set_options copy the defaults of the next run's fresh
    // contexts as if the user had set them.
    set_option_names.clear();
    // Passing the address lets av_freep null the global too. A new option that owns its string
    // must join this list, since the reset overwrites the pointer and the block would be lost.
    // video_rc_eq is absent because its default is a string literal, which must not be freed.
    for (char** text : {&str_title, &str_author, &str_copyright, &str_comment, &str_album,
                        &pass_logfilename, &vstats_filename, &audio_language,
                        &subtitle_language, &video_standard})
        av_freep(text);
    av_freep(&intra_matrix);
    av_freep(&inter_matrix);
    av_freep(&xml_buf);
    xml_size = 0;
    vhook_modules.clear();
    xml_unopened_names.clear();
    input_file_names.clear();
    // These two chains are still waiting for a stream; the table below holds those already moved
    // to one.
    free_filter_chain(&video_bitstream_filters);
    free_filter_chain(&audio_bitstream_filters);
    for (auto& file : bitstream_filters)
        for (AVBitFilterContext*& chain : file)
            free_filter_chain(&chain);
}

// The order matters: files are closed first, owned memory is then released through its pointers,
// and only after that do the defaults overwrite those pointers. Assigning the defaults first would
// leak the blocks.
void frontend_state_reset() {
    close_files();
    frontend_state_free();
    received_signal = 0;
    // The interrupt callback, log level and log callback belong to other modules and have no row
    // in the list, so they are put back one by one.
    url_set_interrupt_cb(nullptr);
    av_log_set_level(AV_LOG_INFO);
    av_log_set_callback(av_log_default_callback);
#define RESET_VALUE(type, name, value) name = value;
    // The same rows now act as assignments: X(int, loop_output, -1) becomes loop_output = -1;.
    // This also zeroes the file and map counts, so whatever the tables still hold counts as
    // unused.
    FRONTEND_VALUES(RESET_VALUE)
#undef RESET_VALUE
    for (int64_t& offset : input_files_ts_offset)
        offset = 0;
    for (int64_t& offset : input_files_user_offset)
        offset = 0;
    for (int& limit : max_frames)
        limit = INT32_MAX;
    padcolor[0] = 16;
    padcolor[1] = 128;
    padcolor[2] = 128;
    for (StreamMap& m : stream_maps)
        m = StreamMap{};
    // Slots are reused by the next run, where file 0, stream 0 could otherwise still be reported
    // as having a bit rate picked by the program.
    for (auto& file : audio_bit_rate_chosen)
        for (int& chosen : file)
            chosen = 0;
    for (MetaDataMap& m : meta_data_maps)
        m = MetaDataMap{};
    // A leftover preset could make the next run check its output against a disc it was never asked
    // for.
    for (const char*& target : output_disc_targets)
        target = nullptr;
}
