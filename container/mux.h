#pragma once
// The muxing core: choosing a muxer, writing the header, completing and checking the
// timestamps of each packet, interleaving the packets of all streams by decoding time, and
// the trailer. Also the stream description and frame-number patterns in file names.
//
// Order of calls for an output: av_alloc_format_context, av_new_stream per stream,
// av_set_parameters, av_write_header, av_interleaved_write_frame per packet,
// av_write_trailer; then the caller flushes nothing more and closes the byte stream.
#include "container/conmux.h"

// guess_format; then, when a muxer named "<name>_stream" exists, that one instead. Null when
// guess_format finds nothing.
AVMuxer* guess_stream_format(const char* short_name, const char* filename,
                             const char* mime_type);
// The muxer's default codec for the media type (CODEC_TYPE_VIDEO or CODEC_TYPE_AUDIO);
// CODEC_ID_NONE for other types.
CodecID av_guess_codec(const AVMuxer* fmt, const char* short_name, const char* filename,
                       const char* mime_type, int type);

// Allocates the muxer's private state and applies its set_parameters. 0, -12, or
// set_parameters' negative result. ap may be null.
int av_set_parameters(ConmuxContext* s, AVOpenParams* ap);

// Checks every stream, fills in codec tags, writes the header and starts the stream clocks.
//   -1  a stream lacks its time base, dimensions or sample rate (logged);
//   -12 the private state cannot be allocated;  -22 a clock would have no unit;
//   the muxer's negative result, or the byte stream's error, otherwise.
int av_write_header(ConmuxContext* s);

// Writes one packet at once, without interleaving. 0, -1 for timestamps out of order
// (logged; ignored by muxers with FMT_NO_TIMESTAMPS), -22 for a bad stream index, the
// muxer's negative result or the byte stream's sticky error. The packet stays the caller's.
int av_write_frame(ConmuxContext* s, AVDataPacket* pkt);

// Queues one packet and writes every packet the interleaving releases. The core takes over
// a payload the packet owns (its release is cleared) and copies a borrowed one, so the
// caller may free the packet afterwards in either case. Empty audio packets are dropped.
// 0, -1 for timestamps out of order or a dts that cannot be known, -12, -22 for a bad
// stream index, the muxer's negative result or the byte stream's sticky error: the output
// is then unusable and the caller should stop writing.
int av_interleaved_write_frame(ConmuxContext* s, AVDataPacket* pkt);

// The default interleaver: queues pkt (when not null) after every packet with an equal or
// earlier time, and hands out the first queued packet once every stream has one queued, or
// when flush is set. 1 with a packet in *out that the caller frees, 0 with *out empty, or
// -12 when pkt cannot be queued.
int av_interleave_packet_per_dts(ConmuxContext* s, AVDataPacket* out, AVDataPacket* pkt,
                                 int flush);

// Writes what is still queued, then the muxer's trailer, and frees the private state of the
// muxer and of the streams. It neither flushes nor closes the byte stream. 0, or the first
// failure: the muxer's negative result or the byte stream's sticky error. Whatever stays
// queued after a failure is freed.
int av_write_trailer(ConmuxContext* s);

// Prints the description of the input or output through av_log at level 1.
void dump_format(ConmuxContext* s, int index, const char* url, int is_output);

// Expands the one "%d" (with optional width, "%%" for '%') of pattern with number into
// out, always terminated. 0, or -1 when there is no "%d", a second one, another directive,
// or the number does not fit.
int av_get_frame_filename(char* out, int out_size, const char* pattern, int number);
// 1 when name is not null and holds a usable frame-number pattern, else 0.
int av_filename_number_test(const char* name);

// ---- library-private -------------------------------------------------------------------------

// Completes the timestamps and duration of a packet about to be written and checks their
// order; advances the stream clock. 0, or -1 (logged).
int tq_compute_mux_fields(ConmuxContext* s, AVElemStream* st, AVDataPacket* pkt);
// Starts an exact clock at val + num/den.
void tq_frac_init(AVFracTime* f, int64_t val, int64_t num, int64_t den);
// Adds incr/den to the clock, carrying whole units into val.
void tq_frac_add(AVFracTime* f, int64_t incr);

// Formats implemented beside the core.
extern constinit AVMuxer ac3_muxer, crc_muxer, framecrc_muxer, mp2_muxer, mp3_muxer,
    mpeg1video_muxer, mpeg2video_muxer, null_muxer;
extern constinit AVMuxer pcm_alaw_muxer, pcm_mulaw_muxer, pcm_s16be_muxer, pcm_s16le_muxer,
    pcm_s8_muxer, pcm_u16be_muxer, pcm_u16le_muxer, pcm_u8_muxer;
extern constinit AVDemuxer pcm_alaw_demuxer, pcm_mulaw_demuxer, pcm_s16be_demuxer,
    pcm_s16le_demuxer, pcm_s8_demuxer, pcm_u16be_demuxer, pcm_u16le_demuxer, pcm_u8_demuxer;
extern constinit AVMuxer wav_muxer;
extern constinit AVDemuxer wav_demuxer;
