#pragma once
// The demuxing core: probing and opening inputs, streams, packets, reading frames with their
// timestamps inferred, and the stream analysis, seek index and seeking built on top.
//
// Every function returns 0 or a count on success and a negative code of util/error.h on
// failure, unless its comment says otherwise.
#include <cstdint>
#include <cstdio>

#include "container/conmux.h"

// ---- seek flags ----------------------------------------------------------------------------
inline constexpr int SEEK_BACKWARD = 1;   // land on or before the target
inline constexpr int SEEK_BYTE = 2;       // the target is a byte offset
inline constexpr int SEEK_ANY = 4;        // any index entry will do, not only key frames

// Analysis reads at most this many bytes of packets.
inline constexpr int64_t ANALYZE_MAX_BYTES = 5000000;
// Duration estimation from timestamps reads at most this much at either end of the file.
inline constexpr int64_t DURATION_PROBE_BYTES = 250000;
// Probing doubles the bytes it looks at from 2048 up to this size.
inline constexpr int PROBE_MAX_BYTES = 1 << 20;

// ---- probing and opening -------------------------------------------------------------------

// The demuxer that scores highest for the buffer, or null when none scores above 0. With
// input_opened 0 only demuxers that need no byte stream (FMT_NO_FILE) are asked, otherwise
// only the others. Ties go to the demuxer registered first.
AVDemuxer* av_probe_input_format(AVProbeBuffer* pd, int input_opened);
// The same with a threshold: a demuxer must score strictly above *score to win, and *score
// receives the winning score (unchanged when nothing wins).
AVDemuxer* tq_probe_input_format_score(AVProbeBuffer* pd, int input_opened, int* score);

// Opens url, picks its demuxer (the given one, else by probing) and reads its header.
// 0 and *ctx, or a negative code with *ctx null:
//   -84 no demuxer recognised the input;  -33 the demuxer needs a frame-number pattern;
//   -5 the input could not be reopened after probing;  -12 out of memory;
//   the protocol layer's or the demuxer's read_header error otherwise.
int av_open_input_file(ConmuxContext** ctx, const char* url, AVDemuxer* fmt, int buf_size,
                       AVOpenParams* ap);
// Reads the header of an already opened byte stream (copied into the context; null for
// demuxers without one). With OPEN_PREALLOCATED in ap->flags *ctx is the caller's context.
// 0, -12, or read_header's error; on failure *ctx is null and the context freed.
int av_open_input_stream(ConmuxContext** ctx, AVByteIO* io, const char* url, AVDemuxer* fmt,
                         AVOpenParams* ap);
// Closes everything an input context holds, its byte stream included. Null is accepted.
void av_close_input_file(ConmuxContext* s);

// ---- streams -------------------------------------------------------------------------------

// A new stream with the next index, or null when there are already MAX_STREAMS or memory
// runs out (the context is then unchanged).
AVElemStream* av_new_stream(ConmuxContext* s, int id);
// Timestamp wrap width and time base (kept as given, not reduced).
void av_set_pts_info(AVElemStream* st, int bits, int num, int den);
// -1 without streams, else the first video stream, else 0.
int av_find_default_stream_index(ConmuxContext* s);

// ---- packets -------------------------------------------------------------------------------

// Release operations: the first frees the payload, the second only forgets it.
void av_destruct_packet(AVDataPacket* pkt) noexcept;
void av_destruct_packet_nofree(AVDataPacket* pkt) noexcept;
// Resets the timestamps, position, duration, flags and stream index; data and size stay.
void av_init_packet(AVDataPacket* pkt);
// A zero-padded payload of size bytes owned by the packet: 0, or -12 (also for size < 0).
int av_new_packet(AVDataPacket* pkt, int size);
// Makes a packet that borrows its payload own a padded copy: 0, or -12 (packet unchanged).
int av_dup_packet(AVDataPacket* pkt);
// Calls the packet's release operation, if any.
void av_free_packet(AVDataPacket* pkt);
// A new packet filled with up to size bytes from io: the bytes read (the packet is freed when
// that is 0 or less), or -12.
int av_get_packet(AVByteIO* io, AVDataPacket* pkt, int size);

// ---- reading -------------------------------------------------------------------------------

// One raw packet from the demuxer: no parsing, no timestamp work.
int av_read_packet(ConmuxContext* s, AVDataPacket* pkt);
// One frame with pts, dts and duration filled in where they can be inferred: 0, or a negative
// code at the end of the input or on an error (-11: nothing available now, try again).
// A frame whose release is av_destruct_packet_nofree borrows memory valid until the next call
// on the context; call av_dup_packet to keep it.
int av_read_frame(ConmuxContext* s, AVDataPacket* pkt);
// The demuxer's play and pause operations: their result, or -38 when it has none.
int av_read_play(ConmuxContext* s);
int av_read_pause(ConmuxContext* s);

// The frame reader behind av_read_frame, without the read-ahead buffer.
int tq_read_frame_internal(ConmuxContext* s, AVDataPacket* pkt);
// Frees every packet of the read-ahead list.
void tq_free_packet_buffer(ConmuxContext* s);
// Drops the read-ahead packets, the packet being cut and every parser, and forgets the
// timestamp state, so reading can restart anywhere.
void tq_read_state_flush(ConmuxContext* s);

// Samples in an audio packet of size bytes, or -1 when they cannot be known.
int tq_get_audio_frame_size(const SonvidContext* codec, int size);
// Duration of one frame as *num / *den seconds; both 0 when unknown.
void tq_compute_frame_duration(int64_t* num, int64_t* den, const AVElemStream* st,
                               const AVParserState* pc, const AVDataPacket* pkt);

// ---- diagnostics ---------------------------------------------------------------------------

// 16 bytes a line: offset, hex, characters.
void av_hex_dump(FILE* f, const uint8_t* buf, int size);
void av_hex_dump_log(void* avcl, int level, const uint8_t* buf, int size);
// The packet's stream, key flag, duration, dts, pts and size (times divided by 1000000),
// and its payload when dump_payload is non-zero.
void av_pkt_dump(FILE* f, const AVDataPacket* pkt, int dump_payload);
void av_pkt_dump_log(void* avcl, int level, const AVDataPacket* pkt, int dump_payload);

// ---- analysis ------------------------------------------------------------------------------

// Reads ahead until every stream has its codec parameters, guesses frame rates and fills in
// start times, durations and bit rates. The packets read stay queued for av_read_frame.
// The packets read (>= 0), -1 when the input ended before any stream was understood, or -12.
int av_find_stream_info(ConmuxContext* s);

// ---- index and seeking ---------------------------------------------------------------------

// Inserts or replaces the entry for timestamp: its index, or -1 when the index is full or
// cannot grow (the index is then unchanged).
int av_add_index_entry(AVElemStream* st, int64_t pos, int64_t timestamp, int size, int distance,
                       int flags);
// The entry at or after timestamp (at or before with SEEK_BACKWARD), a key frame unless
// SEEK_ANY; -1 when there is none.
int av_index_search_timestamp(AVElemStream* st, int64_t timestamp, int flags);
// Gives every stream's next_dts the time timestamp of ref_st, each in its own time base.
void av_update_cur_dts(ConmuxContext* s, AVElemStream* ref_st, int64_t timestamp);
// Seeks to timestamp of the stream (microseconds with stream_index -1), or to a byte offset
// with SEEK_BYTE: 0, or -1 when the target cannot be reached.
int av_seek_frame(ConmuxContext* s, int stream_index, int64_t timestamp, int flags);
// Seeks through the demuxer's read_timestamp by interpolation and bisection: 0 or -1.
int av_seek_frame_binary(ConmuxContext* s, int stream_index, int64_t target_ts, int flags);

using AVReadTimestampFn = int64_t (*)(ConmuxContext* s, int stream_index, int64_t* pos,
                                      int64_t pos_limit) noexcept;
// Searches [pos_min, pos_max] for target_ts; unknown bounds are NO_TIMESTAMP and are found
// first. The byte position chosen (its timestamp in *ts_ret), or -1.
int64_t av_gen_search(ConmuxContext* s, int stream_index, int64_t target_ts, int64_t pos_min,
                      int64_t pos_max, int64_t pos_limit, int64_t ts_min, int64_t ts_max,
                      int flags, int64_t* ts_ret, AVReadTimestampFn read_timestamp);
