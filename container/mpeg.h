#pragma once
// MPEG-1 system and MPEG-2 program stream constants, shared by the program stream demuxer and
// muxer, and the demuxer's record.
#include <cstdint>

#include "container/conmux.h"

// Start codes: 0x000001 followed by one byte, written as a 9-bit value.
inline constexpr int PACK_START_CODE = 0x1BA;
inline constexpr int SYSTEM_HEADER_START_CODE = 0x1BB;
inline constexpr int PROGRAM_STREAM_MAP = 0x1BC;
inline constexpr int PRIVATE_STREAM_1 = 0x1BD;
inline constexpr int PADDING_STREAM = 0x1BE;
inline constexpr int PRIVATE_STREAM_2 = 0x1BF;
inline constexpr int AUDIO_START_CODE = 0x1C0;   // 0x1C0 to 0x1DF
inline constexpr int VIDEO_START_CODE = 0x1E0;   // 0x1E0 to 0x1EF
inline constexpr int EXTENDED_STREAM_ID = 0x1FD;
inline constexpr int ISO_11172_END_CODE = 0x1B9;

// Stream id bytes as the muxer writes them, and the private stream 1 sub-stream bases.
inline constexpr int AUDIO_ID = 0xC0;
inline constexpr int VIDEO_ID = 0xE0;
inline constexpr int SUB_ID = 0x20;    // DVD subpictures, 0x20 to 0x3F
inline constexpr int AC3_ID = 0x80;    // 0x80 to 0x87
inline constexpr int DTS_ID = 0x88;    // 0x88 to 0x8F
inline constexpr int LPCM_ID = 0xA0;   // 0xA0 to 0xAF

// Stream types of a program stream map.
inline constexpr int STREAM_TYPE_VIDEO_MPEG1 = 0x01;
inline constexpr int STREAM_TYPE_VIDEO_MPEG2 = 0x02;
inline constexpr int STREAM_TYPE_AUDIO_MPEG1 = 0x03;
inline constexpr int STREAM_TYPE_AUDIO_MPEG2 = 0x04;
inline constexpr int STREAM_TYPE_AUDIO_AAC = 0x0F;
inline constexpr int STREAM_TYPE_VIDEO_MPEG4 = 0x10;
inline constexpr int STREAM_TYPE_VIDEO_H264 = 0x1B;
inline constexpr int STREAM_TYPE_AUDIO_AC3 = 0x81;

// The demuxer gives up looking for the next start code after this many bytes.
inline constexpr int MPEGPS_MAX_SYNC_SIZE = 100000;

// Private state of the program stream demuxer; zeroed by the demuxing core.
struct MpegPsDemuxState {
    uint32_t header_state;        // the last three bytes scanned (0xFF after a reset)
    uint8_t stream_types[256];    // stream type per stream id byte from the map, 0 when none
    int32_t searching;            // a seek is reading timestamps: gaps are crossed silently
    int64_t gaps_reported[4];     // offsets of the last pack headers found behind a gap, + 1
    int32_t gap_index;
    // A payload that does not lie whole in the byte stream's buffer is read into this one
    // block (av_malloc'd, freed by read_close). Either way it is lent to the packet until the
    // next read: a payload is cut into frames or copied before then, so no packet needs a
    // block of its own.
    uint8_t* payload;
    int32_t payload_capacity;  // bytes, the 8 zero padding bytes included
};

extern AVDemuxer mpegps_demuxer;

// Reads up to the payload of the next PES packet that carries a stream, skipping packs, system
// headers, maps and padding on the way. Returns the payload bytes left in the packet and sets
// *stream_id (see the demuxer for the values), *pts and *dts (NO_TIMESTAMP when absent); with
// pos non-null *pos receives the packet's offset and the matching streams get an index entry.
// -5 when the input ends. More than MPEGPS_MAX_SYNC_SIZE bytes without a start code are a gap
// (lost or damaged data): reading goes on at the next pack header, with a warning.
int tq_mpegps_read_pes_header(ConmuxContext* s, int64_t* pos, int* stream_id, int64_t* pts,
                              int64_t* dts);
