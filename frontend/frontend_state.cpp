// Definitions and defaults of the front end's process-wide state.
#include "frontend/frontend_state.h"

#include "codec/scaler.h"
#include "codec/sonvid.h"
#include "container/conmux.h"
#include "util/error.h"
#include "util/mem.h"

SonvidContext* codec_opts[4] = {};
ConmuxContext* format_opts = nullptr;
ScalerContext* sws_opts = nullptr;
std::vector<const char*> set_option_names;

ConmuxContext* input_files[MAX_FILES] = {};
int64_t input_files_ts_offset[MAX_FILES] = {};
int nb_input_files = 0;
ConmuxContext* output_files[MAX_FILES] = {};
int nb_output_files = 0;
AVBitFilterContext* bitstream_filters[MAX_FILES][MAX_STREAMS_PER_FILE] = {};
StreamMap stream_maps[MAX_STREAM_MAPS] = {};
int nb_stream_maps = 0;
MetaDataMap meta_data_maps[MAX_META_DATA_MAPS] = {};
int nb_meta_data_maps = 0;

uint8_t* xml_buf = nullptr;
int xml_size = 0;

const AVDemuxer* file_iformat = nullptr;
const AVMuxer* file_oformat = nullptr;
int pgmyuv_compatibility_hack = 0;

int file_overwrite = 0;
int64_t recording_time = 0;
int64_t limit_filesize = 0;
int64_t start_time = 0;
int64_t input_ts_offset = 0;
int64_t rec_timestamp = 0;
char* str_title = nullptr;
char* str_author = nullptr;
char* str_copyright = nullptr;
char* str_comment = nullptr;
char* str_album = nullptr;
int do_benchmark = 0;
int do_pkt_dump = 0;
int do_hex_dump = 0;
int rate_emu = 0;
int loop_input = 0;
int loop_output = -1;
int verbose = 1;
char* target_text = nullptr;
int thread_count = 1;
int video_sync_method = 1;
int audio_sync_method = 0;
int video_global_header = 0;
int copy_ts = 0;
int opt_shortest = 0;
int dts_delta_threshold = 10;
int max_frames[4] = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};

int frame_rate = 25;
int frame_rate_base = 1;
int frame_width = 0;
int frame_height = 0;
float frame_aspect_ratio = 0;
int frame_pix_fmt = -1;
int frame_topBand = 0;
int frame_bottomBand = 0;
int frame_leftBand = 0;
int frame_rightBand = 0;
int frame_padtop = 0;
int frame_padbottom = 0;
int frame_padleft = 0;
int frame_padright = 0;
int padcolor[3] = {16, 128, 128};
int intra_only = 0;
int video_disable = 0;
int video_discard = 0;
float video_qscale = 0;
int video_qdiff = 3;
const char* video_rc_eq = "tex^qComp";
const char* video_rc_override_string = nullptr;
int video_codec_id = 0;
int video_stream_copy = 0;
int me_threshold = 0;
int strict = 0;
int same_quality = 0;
int do_pass = 0;
char* pass_logfilename = nullptr;
int do_deinterlace = 0;
int do_psnr = 0;
char* vstats_filename = nullptr;
int using_vhook = 0;
std::vector<std::vector<std::string>> vhook_modules;
uint16_t* intra_matrix = nullptr;
uint16_t* inter_matrix = nullptr;
int top_field_first = -1;
int intra_dc_precision = 8;
unsigned int video_codec_tag = 0;
int qp_hist = 0;

float audio_qscale = -99999;
int audio_sample_rate = 44100;
int audio_channels = 1;
int audio_disable = 0;
int audio_codec_id = 0;
int audio_stream_copy = 0;
unsigned int audio_codec_tag = 0;
int audio_volume = 256;
char* audio_language = nullptr;

int subtitle_codec_id = 0;
int subtitle_stream_copy = 0;
char* subtitle_language = nullptr;

int video_channel = 0;
char* video_standard = nullptr;
int input_sync = 0;
float mux_max_delay = 0.7f;
float mux_preload = 0.5f;
AVBitFilterContext* video_bitstream_filters = nullptr;
AVBitFilterContext* audio_bitstream_filters = nullptr;

int using_stdin = 0;

int frontend_state_init() {
    static const int types[4] = {CODEC_TYPE_VIDEO, CODEC_TYPE_AUDIO, CODEC_TYPE_DATA,
                                 CODEC_TYPE_SUBTITLE};
    for (int i = 0; i < 4; i++) {
        if (!codec_opts[types[i]])
            codec_opts[types[i]] = sonvid_alloc_context2(types[i]);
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
void free_filter_chain(AVBitFilterContext** chain) {
    while (*chain) {
        AVBitFilterContext* next = (*chain)->next;
        av_bitstream_filter_close(*chain);
        *chain = next;
    }
}
}  // namespace

void frontend_state_free() {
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
    set_option_names.clear();
    for (char** text : {&str_title, &str_author, &str_copyright, &str_comment, &str_album,
                        &target_text, &pass_logfilename, &vstats_filename, &audio_language,
                        &subtitle_language, &video_standard})
        av_freep(text);
    av_freep(&intra_matrix);
    av_freep(&inter_matrix);
    av_freep(&xml_buf);
    xml_size = 0;
    vhook_modules.clear();
    free_filter_chain(&video_bitstream_filters);
    free_filter_chain(&audio_bitstream_filters);
    for (auto& file : bitstream_filters)
        for (AVBitFilterContext*& chain : file)
            free_filter_chain(&chain);
}
