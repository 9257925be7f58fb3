// WAV: a RIFF file with a "fmt " chunk (the WAVE format header) and one or more "data"
// chunks. Chunks the reader does not know are skipped; sizes are never trusted for memory,
// since every read is bounded by a fixed packet size and the end of the file.
#include <cstring>
#include <type_traits>

#include "container/demux.h"
#include "container/mux.h"
#include "container/riff.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/rational.h"

namespace {

struct WavState {           // zeroed by the core, never constructed
    int64_t data_start;     // muxer: first payload byte of "data"
    int64_t data_end;       // demuxer: one past the current "data" chunk
    int64_t min_pts;        // muxer: smallest pts written
    int64_t max_pts;        // muxer: largest pts written
    int last_duration;      // muxer: duration of the last packet
    int big_endian;         // demuxer: a RIFX file, whose fields and samples are big-endian
};
static_assert(std::is_trivially_default_constructible_v<WavState> &&
              std::is_trivially_destructible_v<WavState>);

constexpr int WAV_MAX_READ = 4096;

// What a writer that cannot seek back puts in the "data" size: the largest whole number of
// sample blocks up to 0x7FFFF000, which readers that take sizes as signed 32-bit numbers
// still accept, and which they read to the end of the stream.
uint32_t streamed_data_size(int block_align) {
    constexpr uint32_t limit = 0x7FFFF000;
    return block_align > 1 ? limit - limit % uint32_t(block_align) : limit;
}

uint32_t tag_of(const char* t) {
    return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 |
           uint32_t(uint8_t(t[2])) << 16 | uint32_t(uint8_t(t[3])) << 24;
}

// Walks chunks until one named `want`: its payload size, or -1 at the end of the file or
// when a chunk cannot be skipped.
int64_t find_chunk(AVByteIO* pb, const char* want, bool big_endian) {
    for (;;) {
        const uint32_t tag = get_le32(pb);
        // Unsigned: data chunks may pass 2 GiB.
        const int64_t size = big_endian ? get_be32(pb) : get_le32(pb);
        if (url_feof(pb))
            return -1;
        if (tag == tag_of(want))
            return size;
        if (url_fskip(pb, size) < 0)
            return -1;
    }
}

int wav_probe(AVProbeBuffer* p) noexcept {
    if (p->byte_count <= 32)
        return 0;
    if ((std::memcmp(p->bytes, "RIFF", 4) == 0 || std::memcmp(p->bytes, "RIFX", 4) == 0) &&
        std::memcmp(p->bytes + 8, "WAVE", 4) == 0)
        return 100;
    return 0;
}

int wav_read_header(ConmuxContext* s, AVOpenParams* /*ap*/) noexcept {
    AVByteIO* pb = &s->io;
    auto* wav = static_cast<WavState*>(s->priv);
    const uint32_t riff = get_le32(pb);
    if (riff != tag_of("RIFF") && riff != tag_of("RIFX"))
        return -1;
    wav->big_endian = riff == tag_of("RIFX");
    get_le32(pb);   // file size, unreliable
    if (get_le32(pb) != tag_of("WAVE"))
        return -1;

    const int64_t fmt_size = find_chunk(pb, "fmt ", wav->big_endian);
    if (fmt_size < 0)
        return -1;
    AVElemStream* st = av_new_stream(s, 0);
    if (!st)
        return ERR_NO_MEMORY;
    if (int ret = tq_get_wav_header(pb, st->codec, fmt_size, wav->big_endian); ret < 0)
        return ret;
    if (st->codec->sample_rate <= 0 || st->codec->channels <= 0) {
        av_log(s, 0, "invalid wav header: %d channels at %d Hz\n", st->codec->channels,
               st->codec->sample_rate);
        return ERR_INVALID_DATA;
    }
    st->parse_mode = PARSE_FULL;
    av_set_pts_info(st, 64, 1, st->codec->sample_rate);

    const int64_t data_size = find_chunk(pb, "data", wav->big_endian);
    if (data_size < 0)
        return -1;
    // Writers on pipes cannot patch the size and leave 0, all ones or the largest size a
    // signed reader takes: read to the end.
    if (data_size == 0 || data_size == UINT32_MAX ||
        data_size == streamed_data_size(st->codec->block_align))
        wav->data_end = INT64_MAX;
    else
        wav->data_end = url_ftell(pb) + data_size;
    return 0;
}

int wav_read_packet(ConmuxContext* s, AVDataPacket* pkt) noexcept {
    AVByteIO* pb = &s->io;
    auto* wav = static_cast<WavState*>(s->priv);
    if (url_feof(pb))
        return ERR_IO;
    int64_t left = wav->data_end - url_ftell(pb);
    while (left <= 0) {   // empty "data" chunks are passed over
        left = find_chunk(pb, "data", wav->big_endian);
        if (left < 0)
            return ERR_IO;
        wav->data_end = url_ftell(pb) + left;
    }
    const int align = s->streams[0]->codec->block_align;
    int size = WAV_MAX_READ;
    if (align >= 2)
        size = align > WAV_MAX_READ ? align : WAV_MAX_READ / align * align;
    if (size > left)
        size = int(left);
    const int ret = av_get_packet(pb, pkt, size);
    if (ret <= 0)
        return ret < 0 ? ret : ERR_IO;
    pkt->stream_index = 0;
    return 0;
}

int wav_read_close(ConmuxContext* /*s*/) noexcept { return 0; }

int wav_read_seek(ConmuxContext* s, int stream_index, int64_t timestamp, int flags) noexcept {
    switch (s->streams[0]->codec->codec_id) {
    case CODEC_ID_MP2:
    case CODEC_ID_MP3:
    case CODEC_ID_AC3:
    case CODEC_ID_DTS:
        return -1;   // compressed frames: the generic index seek finds them
    default:
        return pcm_read_seek(s, stream_index, timestamp, flags);
    }
}

// Bytes of one sample frame of a PCM stream; 1 for anything else, whose frames the
// container does not see.
int sample_block(const SonvidContext* codec) {
    const int width = av_get_bits_per_sample(codec->codec_id) / 8;
    const bool pcm = codec->codec_id >= CODEC_ID_PCM_S16LE && codec->codec_id <= CODEC_ID_PCM_F64LE;
    return pcm && width > 0 && codec->channels > 0 ? width * codec->channels : 1;
}

void put_le32_at(AVUrlHandle* h, int64_t offset, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    if (url_seek(h, offset, SEEK_SET) == offset)
        url_write(h, b, 4);
}

// After a failed write the byte stream writes nothing more, yet what reached the file is
// still a recording: its header is given the sizes of the whole sample frames in it. This
// goes to the handle directly and overwrites bytes already in the file, which needs no new
// space on a full disk and does not grow a file at its size limit.
void patch_sizes_after_failure(ConmuxContext* s) {
    AVByteIO* pb = &s->io;
    const auto* wav = static_cast<const WavState*>(s->priv);
    AVUrlHandle* h = url_fileno(pb);
    if (pb->streamed || !h || wav->data_start <= 0)
        return;
    const int64_t size = url_seek(h, 0, SEEK_END);
    if (size < wav->data_start)
        return;   // not even the header reached the file
    int64_t data = size - wav->data_start;
    data -= data % sample_block(s->streams[0]->codec);
    if (data > int64_t{UINT32_MAX} - wav->data_start)
        data = int64_t{UINT32_MAX} - wav->data_start;
    put_le32_at(h, wav->data_start - 4, uint32_t(data));
    put_le32_at(h, 4, uint32_t(wav->data_start + data - 8));
}

// A stream copied from another WAV keeps that file's tag. Samples in an extensible header
// are written with the plain tag of their kind (the reader has dropped the extension), and
// layouts that no WAVE tag describes, such as the big-endian samples of a RIFX file, are
// refused rather than stored as if they were little-endian.
int check_layout(ConmuxContext* s, SonvidContext* codec) {
    const CodecID id = codec->codec_id;
    if (id < CODEC_ID_PCM_S16LE || id > CODEC_ID_PCM_F64LE)
        return 0;
    const bool is_float = id == CODEC_ID_PCM_F32LE || id == CODEC_ID_PCM_F64LE;
    const uint32_t plain = is_float ? WAV_TAG_FLOAT : codec_get_wav_tag(id);
    if (plain == 0) {
        const Sonvid* c = codec->codec ? codec->codec : sonvid_find_decoder(id);
        av_log(s, 0, "%s codec not supported in WAVE format\n", c ? c->name : "this");
        return -1;
    }
    if (codec->codec_tag == WAV_TAG_EXTENSIBLE || codec->codec_tag == 0)
        codec->codec_tag = plain;
    return 0;
}

int wav_write_header(ConmuxContext* s) noexcept {
    AVByteIO* pb = &s->io;
    auto* wav = static_cast<WavState*>(s->priv);
    if (s->stream_count != 1) {
        av_log(s, 0, "wav holds exactly one audio stream, not %u\n", s->stream_count);
        return -1;
    }
    AVElemStream* st = s->streams[0];
    if (int ret = check_layout(s, st->codec); ret < 0)
        return ret;
    // The format header goes through memory first so that its chunk size is right even on
    // an output that cannot seek back to patch it.
    AVByteIO fmt;
    if (url_open_dyn_buf(&fmt) < 0)
        return ERR_NO_MEMORY;
    const int fmt_size = put_wav_header(&fmt, st->codec);
    uint8_t* fmt_bytes = nullptr;
    const int fmt_len = url_close_dyn_buf(&fmt, &fmt_bytes);
    if (fmt_size < 0 || fmt_len != fmt_size) {
        av_free(fmt_bytes);
        if (fmt_size < 0)
            av_log(s, 0, "%s codec not supported in WAVE format\n",
                   st->codec->codec ? st->codec->codec->name : "this");
        return fmt_size < 0 ? -1 : ERR_NO_MEMORY;
    }
    // A pipe cannot take the sizes later, so it gets sizes that say "to the end"; a file gets
    // zeros, patched by the trailer.
    const uint32_t data_size = pb->streamed ? streamed_data_size(sample_block(st->codec)) : 0;
    put_tag(pb, "RIFF");
    put_le32(pb, pb->streamed ? uint32_t(4 + 8 + fmt_len + 8) + data_size : 0);
    put_tag(pb, "WAVE");
    put_tag(pb, "fmt ");
    put_le32(pb, uint32_t(fmt_len));
    put_buffer(pb, fmt_bytes, fmt_len);
    av_free(fmt_bytes);
    if (st->codec->codec_tag != 1 && !pb->streamed) {
        const int64_t fact = start_tag(pb, "fact");
        put_le32(pb, 0);   // sample count, patched by the trailer
        end_tag(pb, fact);
    }
    av_set_pts_info(st, 64, 1, st->codec->sample_rate);
    wav->min_pts = INT64_MAX;
    wav->max_pts = 0;
    wav->last_duration = 0;
    put_tag(pb, "data");
    put_le32(pb, data_size);
    wav->data_start = url_ftell(pb);
    put_flush_packet(pb);
    return 0;
}

int wav_write_packet(ConmuxContext* s, AVDataPacket* pkt) noexcept {
    auto* wav = static_cast<WavState*>(s->priv);
    put_buffer(&s->io, pkt->data, pkt->size);
    if (pkt->pts == NO_TIMESTAMP) {
        av_log(s, 0, "wav_write_packet: NOPTS\n");
        return 0;
    }
    if (pkt->pts < wav->min_pts)
        wav->min_pts = pkt->pts;
    if (pkt->pts > wav->max_pts)
        wav->max_pts = pkt->pts;
    wav->last_duration = pkt->duration;
    return 0;
}

int wav_write_trailer(ConmuxContext* s) noexcept {
    AVByteIO* pb = &s->io;
    auto* wav = static_cast<WavState*>(s->priv);
    if (url_ferror(pb) < 0) {
        patch_sizes_after_failure(s);
        return 0;   // the muxing core reports the byte stream's error
    }
    if (pb->streamed) {
        // A pipe keeps the sizes of the header, which say "to the end". The flush makes a
        // failing last write show up here rather than after the trailer.
        put_flush_packet(pb);
        return 0;
    }
    end_tag(pb, wav->data_start);
    const int64_t file_size = url_ftell(pb);
    url_fseek(pb, 4, SEEK_SET);
    put_le32(pb, file_size - 8 > int64_t{UINT32_MAX} ? UINT32_MAX : uint32_t(file_size - 8));
    url_fseek(pb, file_size, SEEK_SET);
    put_flush_packet(pb);

    const AVElemStream* st = s->streams[0];
    if (st->codec->codec_tag != 1 && wav->min_pts <= wav->max_pts) {
        const int64_t samples =
            av_rescale(wav->max_pts - wav->min_pts + wav->last_duration,
                       int64_t{st->codec->sample_rate} * st->time_base.num, st->time_base.den);
        url_fseek(pb, wav->data_start - 12, SEEK_SET);
        put_le32(pb, uint32_t(samples));
        url_fseek(pb, file_size, SEEK_SET);
        put_flush_packet(pb);
    }
    if (url_ferror(pb) < 0)
        patch_sizes_after_failure(s);
    return 0;
}

}  // namespace

constinit AVDemuxer wav_demuxer = {
    .name = "wav",
    .long_name = "wav format",
    .priv_size = sizeof(WavState),
    .probe = wav_probe,
    .read_header = wav_read_header,
    .read_packet = wav_read_packet,
    .read_close = wav_read_close,
    .read_seek = wav_read_seek,
    .flags = FMT_GENERIC_INDEX,
    .codec_tags = codec_wav_tag_list,
};

constinit AVMuxer wav_muxer = {
    .name = "wav",
    .long_name = "wav format",
    .mime_type = "audio/x-wav",
    .extensions = "wav",
    .priv_size = sizeof(WavState),
    .audio_codec = CODEC_ID_PCM_S16LE,
    .video_codec = CODEC_ID_NONE,
    .write_header = wav_write_header,
    .write_packet = wav_write_packet,
    .write_trailer = wav_write_trailer,
    .codec_tags = codec_wav_tag_list,
};
