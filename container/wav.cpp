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
};
static_assert(std::is_trivially_default_constructible_v<WavState> &&
              std::is_trivially_destructible_v<WavState>);

constexpr int WAV_MAX_READ = 4096;

uint32_t tag_of(const char* t) {
    return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 |
           uint32_t(uint8_t(t[2])) << 16 | uint32_t(uint8_t(t[3])) << 24;
}

// Walks chunks until one named `want`: its payload size, or -1 at the end of the file or
// when a chunk cannot be skipped.
int64_t find_chunk(AVByteIO* pb, const char* want) {
    for (;;) {
        const uint32_t tag = get_le32(pb);
        const int64_t size = get_le32(pb);   // unsigned: data chunks may pass 2 GiB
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
    if (std::memcmp(p->bytes, "RIFF", 4) == 0 && std::memcmp(p->bytes + 8, "WAVE", 4) == 0)
        return 100;
    return 0;
}

int wav_read_header(ConmuxContext* s, AVOpenParams* /*ap*/) noexcept {
    AVByteIO* pb = &s->io;
    auto* wav = static_cast<WavState*>(s->priv);
    if (get_le32(pb) != tag_of("RIFF"))
        return -1;
    get_le32(pb);   // file size, unreliable
    if (get_le32(pb) != tag_of("WAVE"))
        return -1;

    const int64_t fmt_size = find_chunk(pb, "fmt ");
    if (fmt_size < 0)
        return -1;
    AVElemStream* st = av_new_stream(s, 0);
    if (!st)
        return ERR_NO_MEMORY;
    if (int ret = get_wav_header(pb, st->codec, fmt_size); ret < 0)
        return ret;
    if (st->codec->sample_rate <= 0 || st->codec->channels <= 0) {
        av_log(s, 0, "invalid wav header: %d channels at %d Hz\n", st->codec->channels,
               st->codec->sample_rate);
        return ERR_INVALID_DATA;
    }
    st->parse_mode = PARSE_FULL;
    av_set_pts_info(st, 64, 1, st->codec->sample_rate);

    const int64_t data_size = find_chunk(pb, "data");
    if (data_size < 0)
        return -1;
    // Writers on pipes cannot patch the size and leave 0 (or all ones): read to the end.
    if (data_size == 0 || data_size == UINT32_MAX)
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
        left = find_chunk(pb, "data");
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

int wav_write_header(ConmuxContext* s) noexcept {
    AVByteIO* pb = &s->io;
    auto* wav = static_cast<WavState*>(s->priv);
    if (s->stream_count != 1) {
        av_log(s, 0, "wav holds exactly one audio stream, not %u\n", s->stream_count);
        return -1;
    }
    AVElemStream* st = s->streams[0];
    put_tag(pb, "RIFF");
    put_le32(pb, 0);   // patched by the trailer
    put_tag(pb, "WAVE");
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
    wav->data_start = start_tag(pb, "data");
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
    if (pb->streamed) {
        // A pipe keeps the zero sizes, which readers take as "to the end". The flush makes a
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
