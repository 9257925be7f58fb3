// Headerless raw video: pictures back to back in one pixel format. Nothing in the file says
// how big a picture is, so reading needs the frame size, pixel format and rate from the
// command line (-s, -pix_fmt, -r); writing stores each picture's bytes as they are.
#include <type_traits>

#include "codec/pixfmt.h"
#include "codec/sonvid.h"
#include "container/demux.h"
#include "container/mux.h"
#include "util/error.h"
#include "util/log.h"

namespace {

struct RawVideoState {   // zeroed by the demuxing core
    int picture_size;    // bytes of one picture
    int64_t next_pts;    // pictures read so far
};
static_assert(std::is_trivially_default_constructible_v<RawVideoState> &&
              std::is_trivially_destructible_v<RawVideoState>);

int rawvideo_read_header(ConmuxContext* s, AVOpenParams* ap) noexcept {
    auto* state = static_cast<RawVideoState*>(s->priv);
    if (!ap || ap->width <= 0 || ap->height <= 0) {
        av_log(s, AV_LOG_ERROR, "raw video input needs its frame size (-s)\n");
        return -1;
    }
    if (ap->pix_fmt < 0 || ap->pix_fmt >= PIX_FMT_NB) {
        av_log(s, AV_LOG_ERROR, "raw video input needs its pixel format (-pix_fmt)\n");
        return -1;
    }
    if (ap->time_base.num <= 0 || ap->time_base.den <= 0) {
        av_log(s, AV_LOG_ERROR, "raw video input needs its frame rate (-r)\n");
        return -1;
    }
    if (sonvid_check_dimensions(s, ap->width, ap->height) < 0)
        return ERR_INVALID_DATA;
    const int size = avpicture_get_size(ap->pix_fmt, ap->width, ap->height);
    if (size <= 0) {
        av_log(s, AV_LOG_ERROR, "pixel format %s has no raw picture layout\n",
               sonvid_get_pix_fmt_name(ap->pix_fmt));
        return ERR_INVALID_DATA;
    }
    AVElemStream* st = av_new_stream(s, 0);
    if (!st)
        return ERR_NO_MEMORY;
    SonvidContext* c = st->codec;
    c->codec_type = CODEC_TYPE_VIDEO;
    c->codec_id = CODEC_ID_RAWVIDEO;
    c->width = ap->width;
    c->height = ap->height;
    c->pix_fmt = ap->pix_fmt;
    c->time_base = ap->time_base;
    const int64_t bit_rate = int64_t{size} * 8 * ap->time_base.den / ap->time_base.num;
    c->bit_rate = bit_rate > INT32_MAX ? 0 : int(bit_rate);
    av_set_pts_info(st, 64, ap->time_base.num, ap->time_base.den);
    state->picture_size = size;
    return 0;
}

int rawvideo_read_packet(ConmuxContext* s, AVDataPacket* pkt) noexcept {
    auto* state = static_cast<RawVideoState*>(s->priv);
    const int ret = av_get_packet(&s->io, pkt, state->picture_size);
    if (ret <= 0)
        return ret < 0 ? ret : ERR_IO;
    if (ret < state->picture_size) {   // a cut-off last picture is no picture
        av_free_packet(pkt);
        return ERR_IO;
    }
    pkt->stream_index = 0;
    pkt->pts = pkt->dts = state->next_pts++;
    pkt->duration = 1;
    pkt->flags |= PACKET_KEY;
    return 0;
}

int rawvideo_read_seek(ConmuxContext* s, int /*stream_index*/, int64_t timestamp,
                       int /*flags*/) noexcept {
    auto* state = static_cast<RawVideoState*>(s->priv);
    if (timestamp < 0)
        timestamp = 0;
    if (timestamp > INT64_MAX / state->picture_size)
        return ERR_INVALID_DATA;
    const int64_t pos = s->payload_start + timestamp * state->picture_size;
    if (url_fseek(&s->io, pos, SEEK_SET) < 0)
        return ERR_CANNOT_SEEK;
    state->next_pts = timestamp;
    return 0;
}

int rawvideo_write_packet(ConmuxContext* s, AVDataPacket* pkt) noexcept {
    put_buffer(&s->io, pkt->data, pkt->size);
    put_flush_packet(&s->io);
    return 0;   // the core reports a failed write from the byte stream's error
}

}  // namespace

constinit AVDemuxer rawvideo_demuxer = {
    .name = "rawvideo",
    .long_name = "raw video format",
    .priv_size = sizeof(RawVideoState),
    .probe = nullptr,
    .read_header = rawvideo_read_header,
    .read_packet = rawvideo_read_packet,
    .read_close = nullptr,
    .read_seek = rawvideo_read_seek,
    .read_timestamp = nullptr,
    .flags = 0,
    .extensions = "yuv,cif,qcif,rgb",
    .value = CODEC_ID_RAWVIDEO,
};

constinit AVMuxer rawvideo_muxer = {
    .name = "rawvideo",
    .long_name = "raw video format",
    .mime_type = nullptr,
    .extensions = "yuv,rgb",
    .priv_size = 0,
    .audio_codec = CODEC_ID_NONE,
    .video_codec = CODEC_ID_RAWVIDEO,
    .write_header = nullptr,
    .write_packet = rawvideo_write_packet,
    .write_trailer = nullptr,
    .flags = FMT_NO_TIMESTAMPS,
};
