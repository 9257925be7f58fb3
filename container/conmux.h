#pragma once
// The container library's records: packets, elementary streams, the context of one open
// input or output file, and the registration records of demuxers and muxers, with the
// registries that list them. Every record here is plain: the library allocates them zeroed
// and never runs a constructor, so they stay trivially constructible and copyable.
#include <cstdint>
#include <type_traits>

#include "codec/opt.h"
#include "codec/sonvid.h"
#include "container/byteio.h"
#include "util/log.h"
#include "util/rational.h"

struct AVParserState;   // a bitstream parser instance, codec library
struct CodecTagRow;     // one row of a codec tag table (RIFF tags)
struct ConmuxContext;
struct AVDataPacket;

// ---- limits and constants ------------------------------------------------------------------

inline constexpr int MAX_STREAMS = 20;          // streams per context
inline constexpr int MAX_REORDER_DELAY = 4;     // deepest B-frame reordering followed
inline constexpr int PACKET_PADDING_SIZE = 8;   // zero bytes behind every payload the core allocates
inline constexpr int PROBE_PADDING_SIZE = 32;   // spare bytes behind the probe bytes

// AVDataPacket::flags
inline constexpr int PACKET_KEY = 1;

// AVElemStream::parse_mode
inline constexpr int PARSE_NONE = 0;
inline constexpr int PARSE_FULL = 1;         // cut packets into frames
inline constexpr int PARSE_HEADERS = 2;      // packets are whole frames: parse headers only
inline constexpr int PARSE_TIMESTAMPS = 3;   // full parsing, timestamps moved by the frame offset

// AVElemStream::discard: at this level no packet of the stream is parsed.
inline constexpr int DISCARD_ALL = 48;

// AVIndexPoint::flags
inline constexpr int INDEX_KEYFRAME = 1;

// ConmuxContext::context_flags
inline constexpr int CONTEXT_NO_HEADER = 1;   // streams may appear while reading

// ConmuxContext::format_flags (option "fflags")
inline constexpr int FORMAT_FLAG_GENPTS = 1;
inline constexpr int FORMAT_FLAG_IGNIDX = 2;

// AVDemuxer::flags and AVMuxer::flags
inline constexpr int FMT_NO_FILE = 0x1;          // no byte stream is opened
inline constexpr int FMT_NEEDS_NUMBER = 0x2;     // the file name needs a frame-number pattern
inline constexpr int FMT_SHOW_IDS = 0x8;         // stream ids are printed
inline constexpr int FMT_RAW_PICTURE = 0x20;     // video packets carry a raw picture record
inline constexpr int FMT_GLOBAL_HEADER = 0x40;   // codec headers go to extradata
inline constexpr int FMT_NO_TIMESTAMPS = 0x80;   // timestamp errors are not fatal
inline constexpr int FMT_GENERIC_INDEX = 0x100;  // the core builds a seek index from key frames

// AVOpenParams::flags
inline constexpr int OPEN_MPEG2TS_RAW = 0x1;         // raw transport stream output
inline constexpr int OPEN_MPEG2TS_COMPUTE_PCR = 0x2;
inline constexpr int OPEN_INITIAL_PAUSE = 0x4;
inline constexpr int OPEN_PREALLOCATED = 0x8;        // use the context passed in *ctx

// ---- packets -------------------------------------------------------------------------------

using AVPacketRelease = void (*)(AVDataPacket* pkt) noexcept;

// One compressed frame or chunk, passed by value. It owns its payload exactly when release
// frees it; a borrowed payload (a parser's) has a release that only forgets it.
struct AVDataPacket {
    int64_t pts;               // presentation time, or NO_TIMESTAMP
    int64_t dts;               // decoding time, or NO_TIMESTAMP
    uint8_t* data;
    int size;                  // payload bytes, padding not counted
    int stream_index;
    int flags;                 // PACKET_KEY
    int duration;              // in the stream's time base; 0 when unknown
    AVPacketRelease release;   // null when nothing is to be released
    void* spare;               // for the releasing code; the core copies it and never reads it
    int64_t pos;               // byte offset in the input, -1 when unknown
};

// A node of a singly linked packet list.
struct AVPacketEntry {
    AVDataPacket pkt;
    AVPacketEntry* next;
};

// ---- streams -------------------------------------------------------------------------------

// An exact running time: val + num/den with 0 <= num < den.
struct AVFracTime {
    int64_t val;
    int64_t num;
    int64_t den;
};

// One seek index entry. flags and size share one 32-bit word: flags in the low 2 bits,
// size in the high 30 bits.
struct AVIndexPoint {
    int64_t pos;                 // byte offset of the packet
    int64_t timestamp;           // in the stream's time base
    uint32_t flags : 2;          // INDEX_KEYFRAME
    uint32_t size : 30;          // packet size if known, else 0
    int keyframe_distance;       // least byte distance back to the previous key frame; 0 unknown
};

// One elementary stream; owned by its context.
struct AVElemStream {
    int index;                   // position in the context's streams table
    int id;                      // format-specific identifier (MPEG: the stream id byte)
    SonvidContext* codec;        // codec parameters; owned
    AVRatio frame_rate_guess;    // real frame rate found by analysis; 0/0 unknown
    void* priv;                  // the demuxer's or muxer's per-stream state
    AVFracTime pts_gen;          // muxer-side clock
    AVRatio time_base;           // unit of every timestamp of the stream
    int timestamp_bits;          // wrap width of the container's timestamps
    int copy_only;               // copied without decoding
    int discard;                 // 0 default; DISCARD_ALL drops every packet
    float quality;               // of the last encoded picture, for progress reports
    int64_t start_time;          // NO_TIMESTAMP when unknown
    int64_t duration;            // in time_base, NO_TIMESTAMP when unknown
    char language[4];            // ISO 639 code, empty when unknown
    int parse_mode;              // PARSE_*
    AVParserState* parser;       // created on first use
    int64_t next_dts;            // expected dts of the next packet, or NO_TIMESTAMP
    int last_ref_duration;       // duration of the last I or P frame
    int64_t last_ref_pts;        // pts of the last I or P frame, or NO_TIMESTAMP
    AVIndexPoint* index_entries; // seek index, sorted by timestamp
    int nb_index_entries;
    uint32_t index_capacity;     // bytes allocated for index_entries
    int64_t frame_count;         // frames, when the container says; else 0
    int64_t reorder_pts[MAX_REORDER_DELAY + 1];   // the last pts values, sorted
};

// ---- demuxers and muxers -------------------------------------------------------------------

// The first bytes of an input, for demuxers to score.
struct AVProbeBuffer {
    const char* filename;   // empty text when none
    uint8_t* bytes;         // followed by PROBE_PADDING_SIZE allocated spare bytes
    int byte_count;
};

// Hints for demuxers of headerless input (raw audio and video, capture devices) and for
// muxers. A null record means all zero.
struct AVOpenParams {
    AVRatio time_base;
    int sample_rate;
    int channels;
    int width;
    int height;
    int pix_fmt;
    int channel;             // capture channel
    const char* device;
    const char* standard;    // television standard
    int flags;               // OPEN_*
    CodecID forced_video_codec;
    CodecID forced_audio_codec;
};

// Registration record of one input format: static, linked into first_iformat.
struct AVDemuxer {
    const char* name;        // short name ("-f"); may be a comma-separated list
    const char* long_name;
    int priv_size;           // zeroed private state per context
    // Score 0 to 100 that the bytes are this format; may be null.
    int (*probe)(AVProbeBuffer* p) noexcept;
    // Creates the streams: 0 or a negative error code.
    int (*read_header)(ConmuxContext* s, AVOpenParams* ap) noexcept;
    // 0 and one packet, or negative: end of input or an error; -11 means nothing is
    // available now and the caller may try again.
    int (*read_packet)(ConmuxContext* s, AVDataPacket* pkt) noexcept;
    int (*read_close)(ConmuxContext* s) noexcept;   // may be null
    // >= 0 on success; may be null.
    int (*read_seek)(ConmuxContext* s, int stream_index, int64_t timestamp, int flags) noexcept;
    // Timestamp of the stream's first packet at or after *pos (moving *pos to it), or
    // NO_TIMESTAMP when none starts before pos_limit; may be null.
    int64_t (*read_timestamp)(ConmuxContext* s, int stream_index, int64_t* pos,
                              int64_t pos_limit) noexcept;
    int flags;                  // FMT_*
    const char* extensions;     // comma-separated, used when probe is null; may be null
    int value;                  // shared by several demuxers (raw ones keep their CodecID)
    int (*read_play)(ConmuxContext* s) noexcept;    // network inputs; may be null
    int (*read_pause)(ConmuxContext* s) noexcept;   // network inputs; may be null
    const CodecTagRow* const* codec_tags;   // null-terminated list of tag tables; may be null
    AVDemuxer* next;
};

// Registration record of one output format: static, linked into first_oformat.
struct AVMuxer {
    const char* name;          // short name ("-f")
    const char* long_name;
    const char* mime_type;     // may be null or empty
    const char* extensions;    // comma-separated; may be null or empty
    int priv_size;             // zeroed private state per context
    CodecID audio_codec;       // default audio codec; CODEC_ID_NONE when none is taken
    CodecID video_codec;       // default video codec
    int (*write_header)(ConmuxContext* s) noexcept;                      // may be null
    // 0 or negative. May keep a payload the packet owns (release av_destruct_packet) by
    // clearing its release; any other payload is only lent for the call.
    int (*write_packet)(ConmuxContext* s, AVDataPacket* pkt) noexcept;
    int (*write_trailer)(ConmuxContext* s) noexcept;                     // may be null
    int flags;                 // FMT_*
    int (*set_parameters)(ConmuxContext* s, AVOpenParams* ap) noexcept;  // may be null
    // 1 with a packet in *out, 0 with *out empty; may be null (then interleaving is by dts).
    int (*interleave_packet)(ConmuxContext* s, AVDataPacket* out, AVDataPacket* in,
                             int flush) noexcept;
    const CodecTagRow* const* codec_tags;   // null-terminated list of tag tables; may be null
    AVMuxer* next;
};

// ---- the file context ----------------------------------------------------------------------

// One open input or output file. Owns its streams and its byte stream.
struct ConmuxContext {
    const AVClassInfo* class_info;   // "ConmuxContext", with the container option table
    AVDemuxer* demuxer;              // input only
    AVMuxer* muxer;                  // output only
    void* priv;                      // the format's private state (priv_size bytes, zeroed)
    AVByteIO io;
    uint32_t stream_count;           // at most MAX_STREAMS
    AVElemStream* streams[MAX_STREAMS];
    char filename[1024];             // the URL, truncated to 1023 characters
    int64_t file_time;               // output creation time, seconds since 1970
    char title[512];
    char author[512];
    char copyright[512];
    char comment[512];
    char album[512];
    int year;                        // option "year"
    int track;                       // option "track"
    char genre[32];
    int context_flags;               // CONTEXT_NO_HEADER
    // Input: packets read ahead. Output: the interleaving queue.
    AVPacketEntry* packet_buffer;
    int64_t start_time;              // microseconds, or NO_TIMESTAMP
    int64_t duration;                // microseconds, or NO_TIMESTAMP
    int64_t file_size;               // input bytes, 0 when unknown
    int bit_rate;                    // total, 0 when unknown
    AVElemStream* parse_stream;      // stream whose raw packet is being cut; null when none
    uint8_t* parse_ptr;              // next unparsed byte of parse_packet
    int parse_left;                  // unparsed bytes left
    AVDataPacket parse_packet;       // the raw packet being cut
    int64_t payload_start;           // offset of the first packet, after the header
    int mux_rate;                    // option "muxrate", bits per second
    int packet_size;                 // option "packetsize"
    int preload;                     // initial mux delay, microseconds
    int max_delay;                   // maximum mux delay, microseconds
    int loop_output;                 // output loop count, for formats that loop
    int format_flags;                // option "fflags": FORMAT_FLAG_*
    int loop_input;
    // Option "probesize". Set through a 32-bit integer option whose range (32 up) keeps
    // the bit pattern a positive int, so both views of the field read the same number.
    uint32_t probe_size;
    int max_analyze;                 // option "analyzeduration", microseconds
};

static_assert(std::is_trivially_default_constructible_v<AVDataPacket> &&
              std::is_trivially_copyable_v<AVDataPacket>);
static_assert(std::is_trivially_default_constructible_v<AVElemStream> &&
              std::is_trivially_copyable_v<AVElemStream>);
static_assert(std::is_trivially_default_constructible_v<AVIndexPoint> &&
              std::is_trivially_copyable_v<AVIndexPoint>);
static_assert(std::is_trivially_default_constructible_v<ConmuxContext> &&
              std::is_trivially_copyable_v<ConmuxContext> &&
              std::is_standard_layout_v<ConmuxContext>);
static_assert(std::is_trivially_default_constructible_v<AVDemuxer> &&
              std::is_trivially_default_constructible_v<AVMuxer>);

// ---- registries ----------------------------------------------------------------------------

// Heads of the demuxer and muxer lists, in registration order: the first match wins.
extern AVDemuxer* first_iformat;
extern AVMuxer* first_oformat;

// Append at the tail and clear next. A record that is already in its list stays where it
// is (appending it again would make a cycle).
void av_register_input_format(AVDemuxer* d);
void av_register_output_format(AVMuxer* m);

// Registers the codec library and then every demuxer, muxer and protocol of the build,
// once per process; later calls return at once.
void av_register_all();

// The first demuxer whose name equals `name` exactly; null when none (or name is null).
AVDemuxer* av_find_input_format(const char* name);

// The muxer that fits best, or null. Every argument may be null. Scores: 100 for the
// short name, 10 for the MIME type, 5 for the file-name extension; ties go to the muxer
// registered first. A file name with a frame-number pattern and an image extension, with
// no short name, selects "image2" when that muxer is registered.
AVMuxer* guess_format(const char* short_name, const char* filename, const char* mime_type);

// 1 when the text after the last '.' of filename equals one of the comma-separated
// extensions, without regard to case (each extension cut to 31 characters); else 0, also
// for a null file name, a name without '.', an empty extension or null extensions.
int match_ext(const char* filename, const char* extensions);

// ---- contexts and options ------------------------------------------------------------------

// Class "ConmuxContext"; its instance name is the demuxer's name, else the muxer's, else
// "NULL". The option table ends with an entry whose name is null.
extern const AVClassInfo conmux_context_class;
extern const AVOption conmux_options[];

// A zeroed context with class_info set and every option default applied; null when out of
// memory.
ConmuxContext* av_alloc_format_context();
// Frees what av_alloc_format_context allocated: the option texts and the record. It does
// not close streams or byte streams; null is accepted.
void av_free_format_context(ConmuxContext* s);

// ---- library-private -----------------------------------------------------------------------

// Registers the build's formats and protocols in their fixed order (container/allformats.cpp).
void tq_register_all_formats();
