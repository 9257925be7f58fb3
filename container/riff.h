#pragma once
// RIFF-family codec tags (16-bit WAVE format tags and video FourCCs), the WAVE format
// header, the RIFF chunk helpers, and the PCM seek shared by the WAV and raw PCM demuxers.
#include <cstdint>

#include "codec/sonvid.h"
#include "container/conmux.h"

// One row of a tag table. A table ends with a row whose id is CODEC_ID_NONE.
struct CodecTagRow {
    CodecID id;
    uint32_t tag;
};

// Audio format tags of WAVE files, and FourCCs of video in RIFF files. For writing the first
// row of an id is used; for reading the first row of a tag.
extern const CodecTagRow codec_wav_tags[];
extern const CodecTagRow codec_bmp_tags[];
// Null-terminated lists holding just the one table, for the codec_tags slots.
extern const CodecTagRow* const codec_wav_tag_list[];
extern const CodecTagRow* const codec_bmp_tag_list[];

// The tag of the first row with that id, or 0.
uint32_t codec_get_tag(const CodecTagRow* table, CodecID id);
// The id of the first row whose tag matches with every byte upper-cased, or CODEC_ID_NONE.
CodecID codec_get_id(const CodecTagRow* table, uint32_t tag);
uint32_t codec_get_wav_tag(CodecID id);
uint32_t codec_get_bmp_tag(CodecID id);
CodecID codec_get_wav_id(uint32_t tag);
CodecID codec_get_bmp_id(uint32_t tag);
inline constexpr uint32_t WAV_TAG_PCM = 0x0001;
inline constexpr uint32_t WAV_TAG_FLOAT = 0x0003;
inline constexpr uint32_t WAV_TAG_EXTENSIBLE = 0xFFFE;

// The WAVE tag's id, with plain PCM refined by the sample width (8: pcm_u8, 24: pcm_s24le,
// 32: pcm_s32le) and float PCM by it (32: pcm_f32le, 64: pcm_f64le, else none).
CodecID wav_codec_get_id(uint32_t tag, int bits_per_sample);
// Over a null-terminated list of tables: the first non-zero id; CODEC_ID_NONE for a null list.
CodecID av_codec_get_id(const CodecTagRow* const* tables, uint32_t tag);
// The first table whose first row for id has a non-zero tag gives it; 0 when none does.
uint32_t av_codec_get_tag(const CodecTagRow* const* tables, CodecID id);

// Writes the four characters and a zero size; returns the offset behind them, which
// end_tag takes to patch the size.
int64_t start_tag(AVByteIO* io, const char* tag);
// Patches the size of the chunk begun at start (current offset - start, no pad byte) and
// returns to the current offset. Sizes beyond 32 bits are stored as 0xFFFFFFFF.
void end_tag(AVByteIO* io, int64_t start);

// Writes the WAVE format header of codec: the bytes written (the "fmt " payload size), or -1
// when the codec has no 16-bit tag (codec_tag 0 or above 0xFFFF).
int put_wav_header(AVByteIO* io, SonvidContext* codec);
// Reads a WAVE format header of size bytes into codec (audio type, tag, layout, extradata),
// skipping any bytes of the chunk it does not understand. Integer and float PCM take their
// layout from the container size (block align / channels), whatever the valid bits.
// 0, -22 for a size below 14, -12 when the extradata cannot be allocated, or -38 (logged,
// naming the depth) for PCM whose container no decoder reads (5 to 8 bytes of integer,
// float other than 4 or 8 bytes).
int get_wav_header(AVByteIO* io, SonvidContext* codec, int64_t size);
// The same for either byte order: big_endian reads a RIFX header, whose PCM is big-endian.
int tq_get_wav_header(AVByteIO* io, SonvidContext* codec, int64_t size, int big_endian);
// The common name of a WAVE format tag ("ADPCM MS", "GSM 6.10", ...), or null when unknown.
const char* tq_wav_format_tag_name(uint32_t tag);

// Seeks stream 0 of a constant-rate PCM input to the sample block of timestamp (rounded down
// with SEEK_BACKWARD, up otherwise): 0, -1 when the layout gives no block or byte rate, or
// the byte stream's seek error.
int pcm_read_seek(ConmuxContext* s, int stream_index, int64_t timestamp, int flags) noexcept;
