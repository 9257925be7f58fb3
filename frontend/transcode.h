#pragma once
// The transcoding run: the records that pair input and output streams, the loop that feeds
// packets to the output stages, and the terminal and signal handling around it.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "codec/pixfmt.h"
#include "codec/sonvid.h"
#include "container/conmux.h"
#include "util/fifo.h"
#include "util/mem.h"

struct AudioResampler;
struct ScalerContext;

struct InputFileState {
    int at_end;
    int first_stream;   // index of the file's first stream in the input stream table
    int nb_streams;
};

struct InputStreamState {
    int file_no;
    int index;
    AVElemStream* st;
    int discard;        // 1 while no output stream uses it
    int needs_decoding;
    int64_t start;      // wall clock when rate emulation started, microseconds
    int64_t frame;      // frames read under rate emulation
    int64_t expected_pts;   // microseconds, NO_TIMESTAMP when unknown
    int64_t pts;        // microseconds: time of the data being decoded
    int at_start;
    int decoder_open;
};

struct OutputStreamState {
    int file_no;
    int index;
    int source_no;
    AVElemStream* st;
    int needs_encoding;
    int64_t frame_number;
    InputStreamState* sync_source;
    int64_t out_position;   // in the encoder's time base
    int encoder_open;

    // video conversion
    int needs_scaling;
    PicturePlanes temp_picture;
    int temp_allocated;
    ScalerContext* scaler;
    int scaler_height;
    int needs_crop;
    int top_band, left_band;
    int needs_pad;
    int pad_top, pad_bottom, pad_left, pad_right;
    // The decoded pictures the conversion is set up for.
    int source_width, source_height, source_pix_fmt;

    // audio
    int needs_resampling;
    AudioResampler* resampler;
    // The decoded rate and channel count the resampling is set up for.
    int source_rate, source_channels;
    int source_change_logged;
    AVFifo fifo;
    int fifo_ready;

    FILE* pass_log;
    // Stands in as the last coded picture of a copied stream (its key flag).
    AVFrame copy_picture;

    // Filling timestamp gaps: pictures and samples taken in, and what gaps added to them, so
    // that a gap can never make more output than the input's own length allows.
    int64_t pictures_in;
    int64_t gap_pictures;
    int64_t samples_in;       // at the input's rate
    int64_t silence_added;    // likewise
    int gap_warned;
};

// Totals and shared buffers of one run.
struct RunState {
    std::vector<InputFileState> in_files;
    std::vector<InputStreamState> in_streams;
    std::vector<OutputStreamState> out_streams;
    int64_t video_bytes = 0;
    int64_t audio_bytes = 0;
    int64_t global_header_bytes = 0;
    int64_t dup_frames = 0;
    int64_t drop_frames = 0;
    int64_t qp_histogram[52] = {};
    int64_t run_start = 0;
    int64_t last_report = -1;
    // Status lines overwrite each other on a terminal; elsewhere (a log) they are whole lines,
    // fewer of them.
    bool status_on_terminal = true;
    // Output time at which the run is expected to end, microseconds; 0 when not known.
    int64_t expected_end = 0;
    // Sized for the largest picture and left uncleared, so that only the pages an encoder
    // writes count against the process's memory. From av_malloc like the libraries' blocks,
    // so that a build which bounds allocations bounds this one too.
    struct {
        AvPtr<uint8_t> bytes;
        size_t count = 0;
        uint8_t* data() { return bytes.get(); }
        size_t size() const { return count; }
    } encode_buffer;
    std::vector<int16_t> samples;       // decoded audio
    std::vector<int16_t> audio_work;    // resampled audio
    std::vector<uint8_t> audio_out;     // encoded audio
    std::vector<uint8_t> audio_pad;     // silence before a late start
    std::vector<int16_t> audio_frame;   // one encoder frame taken from the FIFO
    std::vector<uint8_t> subtitle_out;
    FILE* vstats = nullptr;
    // First failed write, as an error code; the output file it hit.
    int write_error = 0;
    int write_error_file = -1;
    int stopped_by_stage = 0;   // an output stage ended the run and said why
    // Packets handed to each output file's muxer.
    std::vector<int64_t> packets_written;
};

// Runs the transcoding of the files configured on the command line. 0 when the run ended
// normally or ended early without transcoding; negative when a write to an output failed
// (already reported).
int transcode();

// The packet stage: decodes (or passes on) one packet of input stream ist_index and feeds
// every output stream that takes it; a null packet drains at the end of the input. 0, or -1
// when decoding failed. A copied packet may leave with its payload (pkt then no longer owns
// it); the caller frees pkt as always.
int output_packet(RunState& run, int ist_index, AVDataPacket* pkt);

// Passes the packet through the filter chain and on to the interleaver. Remembers the first
// failure in the run (the output is unusable after it).
void write_frame(RunState& run, int file_no, AVDataPacket* pkt, SonvidContext* avctx,
                 AVBitFilterContext* bsfc);

// The sync time of an output stream, in seconds.
double sync_time(const OutputStreamState& ost);

// Remembers the first failure of an output's byte layer in the run.
void check_output_error(RunState& run, int file_no);

// ---- the packet loop (frontend/packet_loop.cpp) ---------------------------------------------
// Reads the packets of the input that lags most and hands them to the output stages until the
// inputs end, a limit is reached, q is pressed, a signal arrives or a write fails.
void run_packet_loop(RunState& run);

// ---- status line (frontend/status_line.cpp) -------------------------------------------------
// The status line, at most one per interval unless is_last; is_last adds the summary.
void print_report(RunState& run, bool is_last);
// The output time at which the run should end, for the status line's progress; microseconds,
// 0 when not known.
int64_t expected_end_time(const RunState& run);

// ---- decoded picture size changes (frontend/video_geometry.cpp) ------------------------------
// Records the decoder's picture size and format as those the conversion is set up for.
// Sets up the resampling of an audio output for decoded samples at in_rate with
// in_channels (again when the decoder's output changes): a resampler when the rate or the
// channel count differs from the encoder's, or with drift compensation. "Can't resample"
// and exit 1 when no resampler can do it.
void configure_resampling(OutputStreamState& ost, int in_rate, int in_channels);

void remember_video_source(OutputStreamState& ost, const SonvidContext* dec);
// When the decoded pictures differ from those recorded, sets the conversion up again so that
// they are scaled to the output's size and format, or, for raw pictures stored in a file,
// stops the run with a message. False when the picture must not be written.
bool follow_video_source(RunState& run, OutputStreamState& ost, const SonvidContext* dec);

// ---- terminal and signals (frontend/terminal.cpp) -------------------------------------------
// The signal that ended the run, or 0.
extern volatile int received_signal;
// Ignores SIGPIPE and SIGXFSZ, so a closed pipe or a file-size limit is a write error.
void signals_init();
// Saves the terminal of descriptor 0 and makes it raw, and installs the signal handlers that
// end the run. The settings come back on every exit path.
void term_init();
void term_exit();
// The q-key poll: 1 once "q" was read from the terminal.
int decode_interrupt_cb();
// Interrupts blocked input once a stop signal has arrived (no key is read).
int signal_interrupt_cb();

// Defined with the input setup: moves catch-all values into a new record.
void transfer_set_options(void* source, void* target, int required_flags);
