#pragma once
// Bitstream parsers: cut a byte stream into whole coded frames, carry each
// input packet's timestamps to the frame that starts in it, and read the
// codec parameters that containers do not give.
#include <cstdint>

#include "codec/sonvid.h"
#include "util/rational.h"

struct AVParserState;

// Registration record of one parser (static, linked into av_first_parser).
struct AVParser {
    CodecID codec_ids[5];  // codecs served; unused slots are CODEC_ID_NONE
    int32_t priv_size;     // bytes of zeroed private state per instance
    // May be null; non-zero means failure.
    int (*init)(AVParserState* s) noexcept;
    // Returns the input bytes consumed (negative inside: the frame ended in
    // bytes held from earlier input). *out_size > 0 means a frame is in *out_data.
    int (*parse)(AVParserState* s, SonvidContext* avctx, uint8_t** out_data, int* out_size,
                 const uint8_t* in_data, int in_size) noexcept;
    void (*close)(AVParserState* s) noexcept;  // may be null
    // Length of the global header (sequence headers) at the start of a frame,
    // 0 if none. May be null.
    int (*split)(SonvidContext* avctx, const uint8_t* data, int size) noexcept;
    AVParser* next;
};

inline constexpr int PARSER_COMPLETE_FRAMES = 1;  // every input packet is one whole frame

// One parser instance (one per stream).
struct AVParserState {
    void* priv;  // private state, priv_size bytes
    AVParser* parser;
    int64_t frame_start_pos;       // input offset at which the frame just output starts
    int64_t consumed_offset;       // total input bytes consumed so far
    int64_t next_frame_start_pos;  // input offset where the next frame starts
    int32_t pict_type;             // 1 I, 2 P, 3 B (video parsers)
    // Extra display time in half frames: 0 normal, 1 one field more, 2 and 4
    // frame doubling and tripling, -1 a single field.
    int32_t repeat_fields;
    int64_t pts, dts;  // timestamps of the frame just output
    int64_t pending_pts, pending_dts;
    int32_t take_next_timestamp;  // the next packet's timestamps become the pending ones
    int32_t slot_index;           // last used slot of the ring below
    int64_t slot_offset[4];       // start offsets of the last four input packets
    int64_t slot_pts[4];
    int64_t slot_dts[4];
    int32_t flags;                  // PARSER_COMPLETE_FRAMES
    int64_t offset_in_packet;       // offset of the frame just output in its packet
    int64_t next_offset_in_packet;  // the same for the pending frame
    // Where the pending frame's timestamps are anchored when that is not where the frame
    // starts: an MPEG picture start code behind sequence and GOP headers, which may lie in a
    // later packet than the headers. Set by the parser; has_anchor says it was seen.
    int32_t has_anchor;
    int64_t anchor_pos;
    // The pending frame's (ts_anchored: the output frame's) timestamps came from its anchor's
    // packet. A muxer that stamps packets by where a frame's first byte lies meant them for
    // the next frame; the reading core, which knows the times to expect, may hand them on.
    int32_t pending_anchored;
    int32_t ts_anchored;
};

// Frame assembly buffer of the start-code parsers.
struct FrameJoin {
    uint8_t* buffer;  // av_fast_realloc'd; always 8 spare bytes behind the data
    int32_t fill;     // bytes held
    int32_t frame_end;
    uint32_t capacity;
    uint32_t scan_state;  // the last four bytes seen, for start codes split over inputs
    int32_t in_frame;     // a frame start has been seen
    int32_t overread;     // bytes of the next frame held at the end of the last one
    int32_t overread_pos;
};

inline constexpr int FRAME_END_NONE = -100;

// Private state of the MPEG-1/2 video parser (and of the parsers sharing its layout).
struct MpegVideoParseState {
    FrameJoin join;
    AVRatio frame_rate;  // the picture period (den/num of the coded rate)
    int32_t progressive_sequence;
    int32_t width, height;
    void* enc;  // codec context of the MPEG-4 parser; freed by tq_parse1_close
    int32_t first_picture;
    // MPEG-1/2: a picture start code has been seen. Slices before the first one are the tail of
    // a picture whose start was not read (after a seek): they go with the first picture rather
    // than make a frame of their own.
    int32_t picture_seen;
};

extern AVParser* av_first_parser;

// Puts p at the front of the list (a parser already in it is left in place).
void av_register_codec_parser(AVParser* p);

// Registers the built-in parsers (once).
void tq_register_parsers();

// A new instance of the first parser serving codec_id, or null when none does,
// its init fails or memory runs out (the caller then passes packets through).
AVParserState* av_parser_init(int codec_id);

// Feeds in_size bytes (0 = end of input: flush what is held). Returns the bytes
// consumed, never negative; *out_size > 0 means a frame is in *out_data (memory
// of the parser or of the input, valid until the next call) with its
// timestamps in s->pts and s->dts.
int av_parser_parse(AVParserState* s, SonvidContext* avctx, uint8_t** out_data, int* out_size,
                    const uint8_t* in_data, int in_size, int64_t pts, int64_t dts);

// Prepares a frame for stream copy: cuts off its global header when the codec
// wants global headers, and prepends the extradata on key frames when it wants
// local ones. Returns 0 (output is the input, possibly advanced), 1 (output is
// a new av_malloc block the caller frees), or ERR_NO_MEMORY (-12; output is
// then the input).
int av_parser_change(AVParserState* s, SonvidContext* avctx, uint8_t** out_data, int* out_size,
                     const uint8_t* in_data, int in_size, int keyframe);

// The parser's close, then frees everything. Null is accepted.
void av_parser_close(AVParserState* s);

// Joins input into whole frames. next is the frame end's offset in the input
// (negative: inside the held bytes) or FRAME_END_NONE. Returns 0 with the whole
// frame in *data / *size, or -1 when the bytes were stored and more are needed.
int tq_combine_frame(FrameJoin* join, int next, const uint8_t** data, int* size);

// Hands over the block of the frame that tq_combine_frame just assembled in the join buffer
// (frame and size as it gave them): the caller owns it from here (av_free; 8 zero bytes follow
// the frame) and the join goes on in a new buffer of the same capacity. Null when the frame is
// not in the join buffer (it lay wholly in the input) or memory runs out; it is then borrowed
// as before.
uint8_t* tq_combine_frame_take(FrameJoin* join, const uint8_t* frame, int size);

// The same for the frame the last av_parser_parse output, for parsers whose private state
// begins with a FrameJoin (their close is tq_parse_close or tq_parse1_close); null otherwise.
uint8_t* tq_parser_take_frame(AVParserState* s, const uint8_t* frame, int size);

// Offset of the end of the MPEG-1/2 picture in data (see the parser), or FRAME_END_NONE.
int tq_mpeg1_find_frame_end(FrameJoin* join, const uint8_t* data, int size);

// Close operations of parsers whose private state begins with a FrameJoin
// (tq_parse1_close: an MpegVideoParseState, also freeing its enc).
void tq_parse_close(AVParserState* s) noexcept;
void tq_parse1_close(AVParserState* s) noexcept;

// Decodes a 32-bit MPEG audio header: frame size in bytes, or -1 for an
// invalid or free-format header. Sets the codec's frame_size (samples),
// channels, bit_rate and sub_id (the layer); the sample rate comes back
// through *sample_rate.
int tq_mpa_decode_header(SonvidContext* avctx, uint32_t header, int* sample_rate);

// AC-3 syncinfo and bit stream information up to the LFE bit.
struct Ac3HeaderInfo {
    uint16_t sync_word;
    uint16_t crc1;
    uint8_t sr_code;          // fscod
    uint8_t frame_size_code;  // frmsizecod
    uint8_t bsid;
    uint8_t bsmod;
    uint8_t channel_mode;  // acmod
    uint8_t center_mix_level;
    uint8_t surround_mix_level;
    uint8_t dolby_surround_mode;
    uint8_t lfe_on;
    uint8_t sr_shift;  // half-rate shift, max(bsid, 8) - 8
    int sample_rate;
    int bit_rate;  // bits per second
    int channels;
    int frame_size;  // bytes
};

// Parses the first 7 bytes of an AC-3 frame: 0, or -1 no sync word, -2 bsid
// above 10 (not plain AC-3; bsid is set), -3 reserved sample rate code, -4
// frame size code above 37.
int tq_ac3_parse_header(const uint8_t* bytes, Ac3HeaderInfo* info);

extern AVParser aac_parser;
extern AVParser ac3_parser;
extern AVParser mpegaudio_parser;
extern AVParser mpegvideo_parser;
