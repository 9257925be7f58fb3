#pragma once
// The front end's process-wide state: the option values currently in force (each option writes
// one of these; the next input, output or stream picks them up), the option contexts that the
// catch-all route fills, and the tables of files and maps built while parsing.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "util/log.h"
#include "util/rational.h"

struct SonvidContext;
struct ConmuxContext;
struct AVDemuxer;
struct AVMuxer;
struct AVBitFilterContext;

inline constexpr int MAX_FILES = 20;
inline constexpr int MAX_STREAM_MAPS = 20;
inline constexpr int MAX_META_DATA_MAPS = 20;
inline constexpr int MAX_STREAMS_PER_FILE = 20;
inline constexpr int MAX_VHOOK_WORDS = 63;
inline constexpr int XML_MAX_SIZE = 16384;

struct StreamMap {
    int file_index;
    int stream_index;
    int sync_file_index;
    int sync_stream_index;
};

struct MetaDataMap {
    int out_file;
    int in_file;
};

struct ScalerContext;

// ---- option contexts and the catch-all record --------------------------------------------
// One codec option context per media type, indexed by CODEC_TYPE_VIDEO/AUDIO/DATA/SUBTITLE.
extern SonvidContext* codec_opts[4];
extern ConmuxContext* format_opts;
// The picture scaler context that carries scaler options. Its class has no name and no
// options, so the catch-all never finds a setting there.
extern ScalerContext* sws_opts;
// Canonical names of every catch-all option set so far, in order, with repetitions. They point
// into the static option tables.
extern std::vector<const char*> set_option_names;

// ---- files and maps ------------------------------------------------------------------------
extern ConmuxContext* input_files[MAX_FILES];
extern int64_t input_files_ts_offset[MAX_FILES];
// The -itsoffset each input was opened with: time the user asked to be filled, microseconds.
extern int64_t input_files_user_offset[MAX_FILES];
extern int nb_input_files;
// Each input's name as the command line gave it.
extern std::vector<std::string> input_file_names;
extern ConmuxContext* output_files[MAX_FILES];
extern int nb_output_files;
// Outputs whose header is written and whose trailer is not yet: a run that stops on an error
// still ends them, so that they keep what was muxed (packets the muxer holds, a TY
// recording's master chunks and description).
extern bool output_awaits_trailer[MAX_FILES];
// Bitstream filter chains, per output file and stream slot (moved there when a stream is made).
extern AVBitFilterContext* bitstream_filters[MAX_FILES][MAX_STREAMS_PER_FILE];
// Per output file and stream slot: 1 when the audio bit rate was chosen by the program
// because the command line gave none (the stream mapping says so).
extern int audio_bit_rate_chosen[MAX_FILES][MAX_STREAMS_PER_FILE];
// Per output file: the disc preset ("vcd", "svcd", "dvd") whose muxer it was made with, or
// null; the run refuses streams that disc cannot carry.
extern const char* output_disc_targets[MAX_FILES];
extern StreamMap stream_maps[MAX_STREAM_MAPS];
extern int nb_stream_maps;
extern MetaDataMap meta_data_maps[MAX_META_DATA_MAPS];
extern int nb_meta_data_maps;

// The -x description for the TY muxer: an av_malloc block of xml_size bytes (no terminator),
// or null and 0.
extern uint8_t* xml_buf;
extern int xml_size;
// -x files that could not be opened, reported ("could not open '%s'") after parsing, when it
// is known whether standard output carries data.
extern std::vector<std::string> xml_unopened_names;

// ---- current option values -------------------------------------------------------------------
extern const AVDemuxer* file_iformat;  // forced input format (-f), cleared by each file
extern const AVMuxer* file_oformat;    // forced output format (-f), cleared by each file
extern const char* pending_disc_target;  // the disc preset of -target, cleared with file_oformat
extern int pgmyuv_compatibility_hack;

extern int file_overwrite;             // -y
extern int64_t recording_time;         // -t, microseconds; 0 = unset
extern int64_t limit_filesize;         // -fs, bytes; 0 = no limit
extern int64_t start_time;             // -ss, microseconds
extern int64_t input_ts_offset;        // -itsoffset, microseconds
extern int64_t rec_timestamp;          // -timestamp, seconds
extern char* str_title;
extern char* str_author;
extern char* str_copyright;
extern char* str_comment;
extern char* str_album;
extern int do_benchmark;
extern int do_pkt_dump;
extern int do_hex_dump;
extern int rate_emu;                   // -re, reset after each input
extern int loop_input;
extern int loop_output;                // -1: the format's default
extern int verbose;
extern int thread_count;
extern int video_sync_method;
extern int audio_sync_method;
extern int audio_resampler;   // RESAMPLER_POLYPHASE or RESAMPLER_SOXR, for every output
extern int video_global_header;
extern int copy_ts;
extern int opt_shortest;
extern int dts_delta_threshold;
extern int max_frames[4];              // -vframes, -aframes, -dframes, indexed by media type

extern int frame_rate;                 // frame rate numerator and denominator (-r)
extern int frame_rate_base;
extern int frame_width;
extern int frame_height;
extern float frame_aspect_ratio;
extern int frame_pix_fmt;
extern int frame_topBand;
extern int frame_bottomBand;
extern int frame_leftBand;
extern int frame_rightBand;
extern int frame_padtop;
extern int frame_padbottom;
extern int frame_padleft;
extern int frame_padright;
extern int padcolor[3];                // Y, U, V
extern int intra_only;
extern int video_disable;
extern int video_discard;
extern float video_qscale;             // 0: no fixed quantizer
extern int video_qdiff;
extern const char* video_rc_eq;
extern const char* video_rc_override_string;
extern int video_codec_id;             // pending choice; 0 = none
extern int video_stream_copy;
extern int me_threshold;
extern int strict;
extern int same_quality;
extern int do_pass;
extern char* pass_logfilename;         // null: "tavrin2pass"
extern int do_deinterlace;
extern int do_psnr;
extern char* vstats_filename;
extern int using_vhook;
extern std::vector<std::vector<std::string>> vhook_modules;  // module path then its arguments
extern uint16_t* intra_matrix;         // 64 coefficients, av_malloc, or null
extern uint16_t* inter_matrix;
extern int top_field_first;
extern int intra_dc_precision;
extern unsigned int video_codec_tag;
extern int qp_hist;

extern float audio_qscale;             // -99999: unset
extern int audio_sample_rate;
extern int audio_channels;
extern int audio_disable;
extern int audio_codec_id;
extern int audio_stream_copy;
extern unsigned int audio_codec_tag;
extern int audio_volume;
extern char* audio_language;

extern int subtitle_codec_id;
extern int subtitle_stream_copy;
extern char* subtitle_language;

extern int video_channel;              // -vc, reset after each input
extern char* video_standard;           // -tvstd
extern int input_sync;
extern float mux_max_delay;
extern float mux_preload;
extern AVBitFilterContext* video_bitstream_filters;
extern AVBitFilterContext* audio_bitstream_filters;

extern int using_stdin;
// -json: the inputs are described as JSON on standard output once the command line is read.
extern int print_json;

// ---- operations --------------------------------------------------------------------------------
// Every way out of the front end goes through exit_program. By default it is exit(); a harness
// that runs the front end many times in one process installs a handler that unwinds back to
// itself (a handler must not return; if it does, the process exits after all).
using ExitHandler = void (*)(int status);
[[noreturn]] void exit_program(int status);
void set_exit_handler(ExitHandler handler);

// The whole program after registration: parse the command line, run, close. Returns the exit
// status; errors on the way leave through exit_program.
int tavrin_main(int argc, char** argv);
// Closes every input and output file and frees their tables.
void close_files();
// Puts every option value back to its start-up default and frees what the options held, so
// that tavrin_main can run again in the same process.
void frontend_state_reset();

// Allocates the four codec option contexts, the container option context and the scaler record.
// Returns 0 or ERR_NO_MEMORY.
int frontend_state_init();
// Frees everything frontend_state_init and the options allocated (files excepted).
void frontend_state_free();

// Opens an input file at once (-i); exits with status 1 on failure.
void open_input_file(const char* filename);
// Creates an output file for a non-option argument; exits with status 1 on failure.
void open_output_file(const char* filename);
// Opens the byte stream of every output file that writes one: refuses an output that is one
// of the input files, asks before overwriting an existing file (unless -y), then opens it.
// Exits with status 1 on failure. Called once the run is ready to write its headers.
void open_output_files();
// True when some output file writes to standard output (as "-", "pipe:", or by a name that is
// the file standard output goes to).
bool output_to_stdout();
// Where the informational lines that the program writes to standard output go: standard
// error instead, when an output writes its data to standard output.
FILE* info_stream();
// Frees an output file's streams, their codec contexts and the context itself; the byte
// stream must be closed first.
void free_output_file(ConmuxContext* oc);
// Stream additions on the last output file (-newvideo, -newaudio, -newsubtitle).
void new_video_stream(ConmuxContext* oc);
void new_audio_stream(ConmuxContext* oc);
void new_subtitle_stream(ConmuxContext* oc);

// The catch-all route for options outside the table: codec, container, then scaler contexts.
// Returns 0, or -1 when no context knows the name.
int opt_default(const char* name, const char* arg);

// Informational outputs; each exits the program.
void show_banner();
[[noreturn]] void show_help();
[[noreturn]] void show_version();
[[noreturn]] void show_license();
[[noreturn]] void show_formats();
[[noreturn]] void list_pix_fmts();
// Writes the JSON description of every input file (frontend/describe_json.cpp).
void print_inputs_json(FILE* out);

