#pragma once
// The program stream muxers: MPEG-1 system streams and MPEG-2 program streams written in
// fixed-size packs, with the Video CD, Super VCD and DVD-Video rules. The state below is
// shared by the set-up and packet intake (mpegenc.cpp) and the pack writer and scheduler
// (mpegenc_pack.cpp).
#include <cstdint>
#include <type_traits>

#include "container/conmux.h"

// One frame handed to the muxer; descriptors of a stream form one list, oldest first.
struct PsFrameDesc {
    int64_t pts;        // 90 kHz with the preload, NO_TIMESTAMP when none is written
    int64_t dts;        // 90 kHz with the preload; always known (the pts, or the previous dts)
    int32_t size;
    int32_t unwritten;  // bytes not yet written, the last ones of data
    int32_t flags;
    uint8_t* data;      // the frame's bytes (av_malloc), held until all are written
    PsFrameDesc* next;
};

// Private state of each output stream (AVElemStream::priv), zeroed when allocated.
struct PsStreamInfo {
    int32_t queued_bytes;           // bytes of the frames from mux_queue on, not yet written
    uint8_t id;                     // stream id byte; below 0xC0 it travels in private stream 1
    int32_t buffer_size_bound;      // modelled decoder buffer, bytes
    int32_t buffer_fill;            // bytes of this stream in the modelled buffer
    PsFrameDesc* decode_queue;      // oldest frame still in the modelled buffer
    PsFrameDesc* mux_queue;         // oldest frame not completely written
    PsFrameDesc** queue_tail;       // where the next descriptor is linked
    int32_t stream_pack_count;
    uint8_t lpcm_hdr_bytes[3];
    int32_t lpcm_alignment;
    int32_t bytes_to_keyframe;      // DVD: queued bytes ahead of the key frame of the next unit
    int32_t align_keyframe;         // DVD: the next video pack starts a new unit
    int64_t vobu_start;             // DVD: pts of the key frame that started the current unit
    int64_t last_dts;               // given to frames that come without any timestamp
    int32_t format_checked;         // DVD: the audio format has been checked against the disc's
    int32_t has_frames;             // the stream has been given a frame
};

// Private state of the muxer (ConmuxContext::priv), zeroed by the muxing core.
struct MpegMuxState {
    int32_t packet_size;
    int32_t pack_count;             // data packs, VCD padding sectors and DVD navigation packs
    int32_t pack_header_period;
    int32_t system_header_period;
    int32_t rate_units;             // mux rate, 50 bytes per second
    int32_t audio_bound;
    int32_t video_bound;
    int32_t mpeg2, vcd, svcd, dvd;
    int64_t scr;                    // SCR of the last pack, 90 kHz
    double vcd_pad_rate;            // bits per second of padding sectors owed
    int64_t vcd_pad_written;
    int64_t vcd_pts_base;           // VCD: padding is owed from this pts on (the first one)
    int32_t vcd_pts_base_set;
    int32_t released;               // the per-stream state has been freed after a failure
    int32_t empty_packs;            // packs in a row without stream data
    int64_t ts_shift;               // added to every timestamp, so that none is below zero
    int32_t ts_shift_set;           // the first packet has fixed ts_shift
    int64_t newest_dts;             // latest dts given to any stream
};

static_assert(std::is_trivially_default_constructible_v<PsStreamInfo> &&
              std::is_trivially_destructible_v<PsStreamInfo>);
static_assert(std::is_trivially_default_constructible_v<MpegMuxState> &&
              std::is_trivially_destructible_v<MpegMuxState>);

// Stream ids of the muxer that the shared constants do not name.
inline constexpr int PS_DTS_ID = 0x8A;
// The largest decoder buffer a 13-bit bound field can state, at the 1024-byte scale.
inline constexpr int32_t PS_MAX_VIDEO_BUFFER = 8191 * 1024;

// A stream that has been given frames and then none while the others ran on this long (90
// kHz) is taken to have ended: its last bytes go out and it no longer holds the others back.
inline constexpr int64_t PS_ENDED_STREAM_TICKS = 10 * 90000;

// Duration of one pack at the mux rate, 90 kHz.
int64_t tq_mpegps_pack_time(const MpegMuxState* m);
// Writes the next pack if one can go now; with flush set, whatever is waiting. 1 when a pack
// was written, 0 when nothing can be written, or negative on a failure.
int tq_mpegps_output_packet(ConmuxContext* s, int flush);

extern constinit AVMuxer mpeg1system_muxer, mpeg1vcd_muxer, mpeg2vob_muxer, mpeg2svcd_muxer,
    mpeg2dvd_muxer;
