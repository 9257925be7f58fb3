#pragma once
// The frame assembly shared by the AC-3 and AAC parsers: both formats have a
// 7-byte header that gives the frame length.
#include <cstdint>

#include "codec/parser.h"

inline constexpr int AAC_AC3_FRAME_BUF_SIZE = 8192;
inline constexpr int AAC_AC3_HEADER_BYTES = 7;

// Returns the frame size in bytes, or 0 when the bytes are not a header.
using AacAc3SyncFn = int (*)(const uint8_t* header, int* channels, int* sample_rate, int* bit_rate,
                             int* samples) noexcept;

struct AacAc3ParseState {
    uint8_t* frame_buf_end;  // end of the bytes held
    int32_t frame_size;      // 0 while looking for a header
    int32_t header_bytes;    // AAC_AC3_HEADER_BYTES
    AacAc3SyncFn sync;
    uint8_t frame_buf[AAC_AC3_FRAME_BUF_SIZE];
};

// The parse operation of both parsers; their init sets header_bytes and sync.
int tq_aac_ac3_parse(AVParserState* s, SonvidContext* avctx, uint8_t** out_data, int* out_size,
                     const uint8_t* in_data, int in_size) noexcept;
