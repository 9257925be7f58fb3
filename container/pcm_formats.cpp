// Raw PCM: no header at all, so reading needs the sample rate and channel count from the
// command line (-ar, -ac), and writing stores the payload as it is.
#include "codec/sonvid.h"
#include "container/demux.h"
#include "container/mux.h"
#include "container/riff.h"
#include "util/error.h"
#include "util/log.h"

namespace {

// Packets of about this many bytes, whole sample frames each.
constexpr int PCM_PACKET_SIZE = 1024;

// Creates the single stream from the caller's parameters; a null ap counts as both values missing.
// The PCM demuxers share this function and differ by the codec id in their value field.
int pcm_read_header(ConmuxContext* s, AVOpenParams* ap) noexcept {
    const int rate = ap ? ap->sample_rate : 0;
    const int channels = ap ? ap->channels : 0;
    if (rate <= 0 || channels <= 0) {
        av_log(s, 0, "raw PCM input needs its sample rate and channel count (-ar, -ac)\n");
        return -1;
    }
    AVElemStream* st = av_new_stream(s, 0);
    if (!st)
        return ERR_NO_MEMORY;
    SonvidContext* c = st->codec;
    c->codec_type = CODEC_TYPE_AUDIO;
    c->codec_id = static_cast<CodecID>(s->demuxer->value);
    c->sample_rate = rate;
    c->channels = channels;
    c->bits_per_sample = av_get_bits_per_sample(c->codec_id);
    // 16-bit stereo at 44100 Hz gives align = 4 and bit_rate = 1411200. The limits are tested
    // before narrowing to int, and an align of 0 would break the division in pcm_read_packet.
    const int64_t align = int64_t{c->bits_per_sample} * channels / 8;
    const int64_t bit_rate = int64_t{c->bits_per_sample} * channels * rate;
    if (align <= 0 || align > 65535 || bit_rate > INT32_MAX) {
        av_log(s, 0, "unsupported raw PCM layout: %d channels at %d Hz\n", channels, rate);
        return ERR_INVALID_DATA;
    }
    c->block_align = int(align);
    c->bit_rate = int(bit_rate);
    // One tick is 1/rate second, so timestamps count sample frames.
    av_set_pts_info(st, 64, 1, rate);
    return 0;
}

int pcm_read_packet(ConmuxContext* s, AVDataPacket* pkt) noexcept {
    const int align = s->streams[0]->codec->block_align;
    // Rounds down to whole sample frames: align = 6 gives 170 * 6 = 1020 bytes. A frame of 1024
    // bytes or more is read on its own.
    const int size = align >= PCM_PACKET_SIZE ? align : PCM_PACKET_SIZE / align * align;
    const int ret = av_get_packet(&s->io, pkt, size);
    // A read of nothing becomes ERR_IO, because this function returns 0 for a delivered packet.
    if (ret <= 0)
        return ret < 0 ? ret : ERR_IO;
    pkt->stream_index = 0;
    return 0;
}

// Returns 0 whatever happens to the byte stream; the muxing core reports that stream's sticky
// error.
int pcm_write_packet(ConmuxContext* s, AVDataPacket* pkt) noexcept {
    put_buffer(&s->io, pkt->data, pkt->size);
    put_flush_packet(&s->io);
    return 0;
}

// Being constexpr, it can initialize the constinit objects below. id travels in value to
// pcm_read_header.
constexpr AVDemuxer pcm_demuxer(const char* name, const char* long_name, const char* ext,
                                CodecID id) {
    return AVDemuxer{
        .name = name,
        .long_name = long_name,
        .priv_size = 0,
        .probe = nullptr,
        .read_header = pcm_read_header,
        .read_packet = pcm_read_packet,
        .read_close = nullptr,
        .read_seek = pcm_read_seek,
        .read_timestamp = nullptr,
        .flags = 0,
        .extensions = ext,
        .value = id,
    };
}

// With a null write_header the output holds payload bytes only; id is the default codec for audio.
constexpr AVMuxer pcm_muxer(const char* name, const char* long_name, const char* ext,
                            CodecID id) {
    return AVMuxer{
        .name = name,
        .long_name = long_name,
        .mime_type = nullptr,
        .extensions = ext,
        .priv_size = 0,
        .audio_codec = id,
        .video_codec = CODEC_ID_NONE,
        .write_header = nullptr,
        .write_packet = pcm_write_packet,
    };
}

}  // namespace

// kind is pasted into the variable names, which must match the extern declarations in mux.h. The
// expansions stand outside the unnamed namespace so that other files can link to them.
#define TQ_PCM_FORMAT(kind, name, long_name, ext, id)                                       \
    constinit AVDemuxer pcm_##kind##_demuxer = pcm_demuxer(name, long_name, ext, id);       \
    constinit AVMuxer pcm_##kind##_muxer = pcm_muxer(name, long_name, ext, id);

// The two big endian formats pass a null extension, so no file name ending is tied to them.
TQ_PCM_FORMAT(s16le, "s16le", "pcm signed 16 bit little endian format", "sw", CODEC_ID_PCM_S16LE)
TQ_PCM_FORMAT(s16be, "s16be", "pcm signed 16 bit big endian format", nullptr, CODEC_ID_PCM_S16BE)
TQ_PCM_FORMAT(u16le, "u16le", "pcm unsigned 16 bit little endian format", "uw", CODEC_ID_PCM_U16LE)
TQ_PCM_FORMAT(u16be, "u16be", "pcm unsigned 16 bit big endian format", nullptr, CODEC_ID_PCM_U16BE)
TQ_PCM_FORMAT(s8, "s8", "pcm signed 8 bit format", "sb", CODEC_ID_PCM_S8)
TQ_PCM_FORMAT(u8, "u8", "pcm unsigned 8 bit format", "ub", CODEC_ID_PCM_U8)
TQ_PCM_FORMAT(mulaw, "mulaw", "pcm mu law format", "ul", CODEC_ID_PCM_MULAW)
TQ_PCM_FORMAT(alaw, "alaw", "pcm A law format", "al", CODEC_ID_PCM_ALAW)

#undef TQ_PCM_FORMAT
