// Raw elementary-stream outputs (each packet's payload as it is), the null output, and two
// checksum outputs used to compare runs: one Adler-32 line per packet, or one for the file.
#include <type_traits>

#include "container/mux.h"
#include "util/adler32.h"

namespace {

// Turns packets into the simplest outputs the muxing core can drive, through callback tables at
// the end. The elementary-stream muxers share one write callback and keep no state, so their
// output is the payloads in arrival order. The whole-file checksum keeps a running sum in the
// context's private data: the header call must set it before the first packet, each packet extends
// it, and the trailer prints it. The per-packet checksum starts afresh every time and needs no
// private data.
int raw_write_packet(ConmuxContext* s, AVDataPacket* pkt) noexcept {
    put_buffer(&s->io, pkt->data, pkt->size);
    put_flush_packet(&s->io);
    return 0;   // the core reports a failed write from the byte stream's error
}

int null_write_packet(ConmuxContext* /*s*/, AVDataPacket* /*pkt*/) noexcept { return 0; }

// Timestamps are printed as numbers, so they keep their sign: a dts before the start shows
// as negative rather than wrapped to 33 bits.
int framecrc_write_header(ConmuxContext* s) noexcept {
    // With 33 bits, a dts of -3003 would come out as 8589931589.
    for (uint32_t i = 0; i < s->stream_count; i++)
        s->streams[i]->timestamp_bits = 64;
    return 0;
}

int framecrc_write_packet(ConmuxContext* s, AVDataPacket* pkt) noexcept {
    // A negative size counts as empty here, since converting it to size_t would give a huge
    // length; the printed line still shows the size as it came.
    const uint32_t sum = av_adler32_update(ADLER32_INIT, pkt->data, size_t(pkt->size > 0 ? pkt->size : 0));
    url_fprintf(&s->io, "%d, %lld, %d, 0x%08x\n", pkt->stream_index,
                static_cast<long long>(pkt->dts), pkt->size, unsigned(sum));
    put_flush_packet(&s->io);
    return 0;
}

struct CrcState {   // zeroed by the core
    uint32_t sum;
};
// The state is zero-filled memory on which no constructor runs, so a default member initializer
// would be silently ignored; this makes adding one a compile error.
static_assert(std::is_trivially_default_constructible_v<CrcState>);

int crc_write_header(ConmuxContext* s) noexcept {
    static_cast<CrcState*>(s->priv)->sum = ADLER32_INIT;
    return 0;
}

int crc_write_packet(ConmuxContext* s, AVDataPacket* pkt) noexcept {
    auto* crc = static_cast<CrcState*>(s->priv);
    // The sum carries over from packet to packet, so it depends on the bytes and their order,
    // across streams, but not on timestamps or on where packets are split.
    crc->sum = av_adler32_update(crc->sum, pkt->data, size_t(pkt->size > 0 ? pkt->size : 0));
    return 0;
}

// Writes this format's only output; without packets it prints ADLER32_INIT.
int crc_write_trailer(ConmuxContext* s) noexcept {
    url_fprintf(&s->io, "CRC=0x%08x\n", unsigned(static_cast<CrcState*>(s->priv)->sum));
    put_flush_packet(&s->io);
    return 0;
}

}  // namespace

constinit AVMuxer ac3_muxer = {
    .name = "ac3",
    .long_name = "raw ac3",
    .mime_type = "audio/x-ac3",
    .extensions = "ac3",
    .audio_codec = CODEC_ID_AC3,
    .video_codec = CODEC_ID_NONE,
    .write_packet = raw_write_packet,
};

constinit AVMuxer crc_muxer = {
    .name = "crc",
    .long_name = "crc testing format",
    .priv_size = sizeof(CrcState),
    .audio_codec = CODEC_ID_PCM_S16LE,
    .video_codec = CODEC_ID_RAWVIDEO,
    .write_header = crc_write_header,
    .write_packet = crc_write_packet,
    .write_trailer = crc_write_trailer,
};

constinit AVMuxer framecrc_muxer = {
    .name = "framecrc",
    .long_name = "framecrc testing format",
    .audio_codec = CODEC_ID_PCM_S16LE,
    .video_codec = CODEC_ID_RAWVIDEO,
    .write_header = framecrc_write_header,
    .write_packet = framecrc_write_packet,
};

constinit AVMuxer mp2_muxer = {
    .name = "mp2",
    .long_name = "MPEG audio layer 2",
    .mime_type = "audio/x-mpeg",
    .extensions = "mp2,m2a",
    .audio_codec = CODEC_ID_MP2,
    .video_codec = CODEC_ID_NONE,
    .write_packet = raw_write_packet,
};

constinit AVMuxer mp3_muxer = {
    .name = "mp3",
    .long_name = "MPEG audio layer 3",
    .mime_type = "audio/x-mpeg",
    .extensions = "mp3",
    .audio_codec = CODEC_ID_MP3,
    .video_codec = CODEC_ID_NONE,
    .write_packet = raw_write_packet,
};

constinit AVMuxer mpeg1video_muxer = {
    .name = "mpeg1video",
    .long_name = "MPEG video",
    .mime_type = "video/x-mpeg",
    .extensions = "mpg,mpeg,m1v",
    .audio_codec = CODEC_ID_NONE,
    .video_codec = CODEC_ID_MPEG1VIDEO,
    .write_packet = raw_write_packet,
    .flags = FMT_NO_TIMESTAMPS,
};

constinit AVMuxer mpeg2video_muxer = {
    .name = "mpeg2video",
    .long_name = "MPEG2 video",
    .extensions = "m2v",
    .audio_codec = CODEC_ID_NONE,
    .video_codec = CODEC_ID_MPEG2VIDEO,
    .write_packet = raw_write_packet,
    .flags = FMT_NO_TIMESTAMPS,
};

constinit AVMuxer null_muxer = {
    .name = "null",
    .long_name = "null video format",
    .audio_codec = CODEC_ID_PCM_S16LE,
    .video_codec = CODEC_ID_RAWVIDEO,
    .write_packet = null_write_packet,
    .flags = FMT_NO_FILE | FMT_RAW_PICTURE | FMT_NO_TIMESTAMPS,
};
