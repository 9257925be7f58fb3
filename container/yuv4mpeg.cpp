// YUV4MPEG2 streams: one text header line, then each picture as a "FRAME" line followed by
// its planes (Y, then Cb, then Cr, each row after row), which is exactly the raw picture
// layout, so pictures travel as rawvideo packets. The interlacing and the 4:2:0 chroma
// siting, which no pixel format carries, ride in the codec's sub_id so that a stream read
// here is written back with the same header.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "codec/pixfmt.h"
#include "codec/sonvid.h"
#include "container/demux.h"
#include "container/mux.h"
#include "util/error.h"
#include "util/log.h"

namespace {

constexpr char Y4M_MAGIC[] = "YUV4MPEG2";
constexpr int Y4M_MAGIC_LEN = 9;
constexpr char Y4M_FRAME_MAGIC[] = "FRAME";
constexpr int Y4M_FRAME_MAGIC_LEN = 5;
// Longest header or frame line accepted (the mjpegtools readers use the same bound).
constexpr int Y4M_LINE_MAX = 256;

// sub_id: interlacing in the low bits, the 4:2:0 chroma siting above.
constexpr int Y4M_INTERLACE_MASK = 0x7;
constexpr char Y4M_INTERLACE_CHARS[] = "ptbm?";   // index = interlace code
constexpr int Y4M_SITING_SHIFT = 4;
constexpr int Y4M_SITING_JPEG = 0, Y4M_SITING_MPEG2 = 1, Y4M_SITING_PALDV = 2;

struct ChromaTag {
    const char* tag;
    int pix_fmt;
    int siting;
};
// Read side: every tag accepted; write side: the first row of a pixel format wins.
constexpr ChromaTag Y4M_CHROMA_TAGS[] = {
    {"420jpeg", PIX_FMT_YUV420P, Y4M_SITING_JPEG},
    {"420mpeg2", PIX_FMT_YUV420P, Y4M_SITING_MPEG2},
    {"420paldv", PIX_FMT_YUV420P, Y4M_SITING_PALDV},
    {"420", PIX_FMT_YUV420P, Y4M_SITING_JPEG},
    {"411", PIX_FMT_YUV411P, 0},
    {"422", PIX_FMT_YUV422P, 0},
    {"444", PIX_FMT_YUV444P, 0},
    {"mono", PIX_FMT_GRAY, 0},
};

// The codec context's field order for an interlace code of the header, and back.
int field_order_of(int interlace) {
    switch (interlace) {
    case 0: return FIELD_ORDER_PROGRESSIVE;
    case 1: return FIELD_ORDER_TOP_FIRST;
    case 2: return FIELD_ORDER_BOTTOM_FIRST;
    default: return 0;   // mixed or unknown
    }
}

int interlace_of(const SonvidContext* c) {
    switch (c->field_order) {
    case FIELD_ORDER_PROGRESSIVE: return 0;
    case FIELD_ORDER_TOP_FIRST: return 1;
    case FIELD_ORDER_BOTTOM_FIRST: return 2;
    default: return c->sub_id & Y4M_INTERLACE_MASK;
    }
}

int siting_of(const SonvidContext* c) {
    switch (c->chroma_siting) {
    case CHROMA_SITING_CENTRE: return Y4M_SITING_JPEG;
    case CHROMA_SITING_LEFT: return Y4M_SITING_MPEG2;
    case CHROMA_SITING_PALDV: return Y4M_SITING_PALDV;
    default: return (c->sub_id >> Y4M_SITING_SHIFT) & 0x3;
    }
}

struct Y4mDemuxState {   // zeroed by the demuxing core
    int picture_size;
    int64_t next_pts;
};
static_assert(std::is_trivially_default_constructible_v<Y4mDemuxState> &&
              std::is_trivially_destructible_v<Y4mDemuxState>);

// Reads one line into line (terminated, newline dropped). Its length, or -1 when the data
// ends first or the line is longer than the buffer.
int read_line(AVByteIO* pb, char* line, int max) {
    int n = 0;
    for (;;) {
        const int c = url_fgetc(pb);
        if (c < 0)
            return -1;
        if (c == '\n')
            break;
        if (n >= max - 1)
            return -1;
        line[n++] = char(c);
    }
    line[n] = 0;
    return n;
}

// A decimal number of at most nine digits (so it fits an int), with an optional sign.
// Advances *p past it; false when there is none.
bool parse_int(const char** p, int* value) {
    const char* s = *p;
    bool negative = false;
    if (*s == '-' || *s == '+')
        negative = *s++ == '-';
    int digits = 0;
    int v = 0;
    while (*s >= '0' && *s <= '9') {
        if (++digits > 9)
            return false;
        v = v * 10 + (*s++ - '0');
    }
    if (!digits)
        return false;
    *value = negative ? -v : v;
    *p = s;
    return true;
}

bool parse_ratio(const char* s, AVRatio* r) {
    int num, den;
    if (!parse_int(&s, &num) || *s++ != ':' || !parse_int(&s, &den) || *s)
        return false;
    *r = {num, den};
    return true;
}

bool parse_whole_int(const char* s, int* value) { return parse_int(&s, value) && !*s; }

int y4m_probe(AVProbeBuffer* p) noexcept {
    if (p->byte_count >= Y4M_MAGIC_LEN + 1 &&
        std::memcmp(p->bytes, Y4M_MAGIC, Y4M_MAGIC_LEN) == 0 && p->bytes[Y4M_MAGIC_LEN] == ' ')
        return 100;
    return 0;
}

int y4m_read_header(ConmuxContext* s, AVOpenParams* /*ap*/) noexcept {
    auto* state = static_cast<Y4mDemuxState*>(s->priv);
    char line[Y4M_LINE_MAX + 1];
    if (read_line(&s->io, line, sizeof(line)) < 0) {
        av_log(s, AV_LOG_ERROR, "YUV4MPEG2 header missing, cut off or too long\n");
        return ERR_INVALID_DATA;
    }
    if (std::strncmp(line, Y4M_MAGIC, Y4M_MAGIC_LEN) != 0 ||
        (line[Y4M_MAGIC_LEN] != ' ' && line[Y4M_MAGIC_LEN] != 0)) {
        av_log(s, AV_LOG_ERROR, "not a YUV4MPEG2 stream\n");
        return ERR_INVALID_DATA;
    }
    int width = 0, height = 0, interlace = 0;
    AVRatio rate = {0, 0}, aspect = {0, 1};
    const ChromaTag* chroma = &Y4M_CHROMA_TAGS[0];   // the default when no C tag is given
    char* save = nullptr;
    for (char* tok = strtok_r(line + Y4M_MAGIC_LEN, " ", &save); tok;
         tok = strtok_r(nullptr, " ", &save)) {
        const char* arg = tok + 1;
        bool ok = true;
        switch (tok[0]) {
        case 'W': ok = parse_whole_int(arg, &width); break;
        case 'H': ok = parse_whole_int(arg, &height); break;
        case 'F': ok = parse_ratio(arg, &rate); break;
        case 'A': ok = parse_ratio(arg, &aspect); break;
        case 'I': {
            const char* at = arg[0] && !arg[1] ? std::strchr(Y4M_INTERLACE_CHARS, arg[0]) : nullptr;
            ok = at != nullptr;
            if (ok)
                interlace = int(at - Y4M_INTERLACE_CHARS);
            break;
        }
        case 'C': {
            chroma = nullptr;
            for (const ChromaTag& t : Y4M_CHROMA_TAGS)
                if (std::strcmp(arg, t.tag) == 0)
                    chroma = &t;
            if (!chroma) {
                av_log(s, AV_LOG_ERROR, "YUV4MPEG2 chroma mode %.32s is not supported\n", arg);
                return ERR_INVALID_DATA;
            }
            break;
        }
        default:   // X tags and tags of later revisions carry nothing needed here
            break;
        }
        if (!ok) {
            av_log(s, AV_LOG_ERROR, "YUV4MPEG2 header: malformed tag %.32s\n", tok);
            return ERR_INVALID_DATA;
        }
    }
    if (sonvid_check_dimensions(s, width, height) < 0)
        return ERR_INVALID_DATA;
    if (rate.num <= 0 || rate.den <= 0) {
        av_log(s, AV_LOG_ERROR, "YUV4MPEG2 header: frame rate %d:%d is not usable\n", rate.num,
               rate.den);
        return ERR_INVALID_DATA;
    }
    if (aspect.num < 0 || aspect.den < 0 || (aspect.num && !aspect.den))
        aspect = {0, 1};
    if (!aspect.num)
        aspect.den = 1;
    const int size = avpicture_get_size(chroma->pix_fmt, width, height);
    if (size <= 0)
        return ERR_INVALID_DATA;

    AVElemStream* st = av_new_stream(s, 0);
    if (!st)
        return ERR_NO_MEMORY;
    SonvidContext* c = st->codec;
    c->codec_type = CODEC_TYPE_VIDEO;
    c->codec_id = CODEC_ID_RAWVIDEO;
    c->width = width;
    c->height = height;
    c->pix_fmt = chroma->pix_fmt;
    c->time_base = {rate.den, rate.num};
    c->sample_aspect_ratio = aspect;
    c->sub_id = interlace | chroma->siting << Y4M_SITING_SHIFT;
    c->field_order = field_order_of(interlace);
    if (chroma->pix_fmt == PIX_FMT_YUV420P)
        c->chroma_siting = chroma->siting == Y4M_SITING_MPEG2   ? CHROMA_SITING_LEFT
                           : chroma->siting == Y4M_SITING_PALDV ? CHROMA_SITING_PALDV
                                                                : CHROMA_SITING_CENTRE;
    const int64_t bit_rate = int64_t{size} * 8 * rate.num / rate.den;
    c->bit_rate = bit_rate > INT32_MAX ? 0 : int(bit_rate);
    av_set_pts_info(st, 64, rate.den, rate.num);
    state->picture_size = size;
    return 0;
}

int y4m_read_packet(ConmuxContext* s, AVDataPacket* pkt) noexcept {
    auto* state = static_cast<Y4mDemuxState*>(s->priv);
    char line[Y4M_LINE_MAX + 1];
    const int64_t pos = url_ftell(&s->io);
    if (read_line(&s->io, line, sizeof(line)) < 0)
        return ERR_IO;
    if (std::strncmp(line, Y4M_FRAME_MAGIC, Y4M_FRAME_MAGIC_LEN) != 0 ||
        (line[Y4M_FRAME_MAGIC_LEN] != ' ' && line[Y4M_FRAME_MAGIC_LEN] != 0)) {
        av_log(s, AV_LOG_ERROR, "YUV4MPEG2: no FRAME line at offset %lld\n",
               static_cast<long long>(pos));
        return ERR_INVALID_DATA;
    }
    const int ret = av_get_packet(&s->io, pkt, state->picture_size);
    if (ret <= 0)
        return ret < 0 ? ret : ERR_IO;
    if (ret < state->picture_size) {   // a cut-off last picture is no picture
        av_free_packet(pkt);
        return ERR_IO;
    }
    pkt->stream_index = 0;
    pkt->pos = pos;
    pkt->pts = pkt->dts = state->next_pts++;
    pkt->duration = 1;
    pkt->flags |= PACKET_KEY;
    return 0;
}

// Pictures are found by walking their FRAME lines from the first one, since a FRAME line
// may carry parameters and so has no fixed length.
int y4m_read_seek(ConmuxContext* s, int /*stream_index*/, int64_t timestamp,
                  int /*flags*/) noexcept {
    auto* state = static_cast<Y4mDemuxState*>(s->priv);
    if (timestamp < 0)
        timestamp = 0;
    if (url_fseek(&s->io, s->payload_start, SEEK_SET) < 0)
        return ERR_CANNOT_SEEK;
    char line[Y4M_LINE_MAX + 1];
    for (int64_t n = 0; n < timestamp; n++) {
        const int64_t pos = url_ftell(&s->io);
        if (read_line(&s->io, line, sizeof(line)) < 0 ||
            std::strncmp(line, Y4M_FRAME_MAGIC, Y4M_FRAME_MAGIC_LEN) != 0 ||
            url_fskip(&s->io, state->picture_size) < 0) {
            // Past the last picture: stay at the last whole one.
            url_fseek(&s->io, pos, SEEK_SET);
            state->next_pts = n;
            return n > 0 ? 0 : ERR_IO;
        }
    }
    state->next_pts = timestamp;
    return 0;
}

struct Y4mMuxState {   // zeroed by the muxing core
    int picture_size;
};
static_assert(std::is_trivially_default_constructible_v<Y4mMuxState>);

int y4m_write_header(ConmuxContext* s) noexcept {
    auto* state = static_cast<Y4mMuxState*>(s->priv);
    if (s->stream_count != 1 || s->streams[0]->codec->codec_type != CODEC_TYPE_VIDEO) {
        av_log(s, AV_LOG_ERROR, "YUV4MPEG2 holds exactly one video stream\n");
        return ERR_INVALID_DATA;
    }
    const SonvidContext* c = s->streams[0]->codec;
    if (c->codec_id != CODEC_ID_RAWVIDEO) {
        av_log(s, AV_LOG_ERROR, "YUV4MPEG2 only stores raw video (-vcodec rawvideo)\n");
        return ERR_INVALID_DATA;
    }
    const int siting = siting_of(c);
    int pix_fmt = c->pix_fmt;
    if (pix_fmt == PIX_FMT_YUVJ420P)   // same samples; only the range differs
        pix_fmt = PIX_FMT_YUV420P;
    const ChromaTag* chroma = nullptr;
    for (const ChromaTag& t : Y4M_CHROMA_TAGS)
        if (t.pix_fmt == pix_fmt && (pix_fmt != PIX_FMT_YUV420P || t.siting == siting)) {
            chroma = &t;
            break;
        }
    if (!chroma) {
        av_log(s, AV_LOG_ERROR,
               "YUV4MPEG2 cannot store pixel format %s; use yuv420p, yuv411p, yuv422p, "
               "yuv444p or gray\n",
               sonvid_get_pix_fmt_name(c->pix_fmt));
        return ERR_INVALID_DATA;
    }
    if (c->time_base.num <= 0 || c->time_base.den <= 0) {
        av_log(s, AV_LOG_ERROR, "YUV4MPEG2 needs a frame rate\n");
        return ERR_INVALID_DATA;
    }
    const int size = avpicture_get_size(c->pix_fmt, c->width, c->height);
    if (size <= 0)
        return ERR_INVALID_DATA;
    state->picture_size = size;
    int interlace = interlace_of(c);
    if (interlace >= int(sizeof(Y4M_INTERLACE_CHARS)) - 1)
        interlace = 0;
    AVRatio aspect = c->sample_aspect_ratio;
    if (aspect.num <= 0 || aspect.den <= 0)
        aspect = {0, 0};   // unknown
    url_fprintf(&s->io, "%s W%d H%d F%d:%d I%c A%d:%d C%s\n", Y4M_MAGIC, c->width, c->height,
                c->time_base.den, c->time_base.num, Y4M_INTERLACE_CHARS[interlace], aspect.num,
                aspect.den, chroma->tag);
    put_flush_packet(&s->io);
    return 0;
}

int y4m_write_packet(ConmuxContext* s, AVDataPacket* pkt) noexcept {
    const auto* state = static_cast<const Y4mMuxState*>(s->priv);
    if (pkt->size != state->picture_size) {
        av_log(s, AV_LOG_ERROR, "YUV4MPEG2: packet of %d bytes, a picture has %d\n", pkt->size,
               state->picture_size);
        return ERR_INVALID_DATA;
    }
    put_buffer(&s->io, reinterpret_cast<const uint8_t*>(Y4M_FRAME_MAGIC), Y4M_FRAME_MAGIC_LEN);
    put_byte(&s->io, '\n');
    put_buffer(&s->io, pkt->data, pkt->size);
    put_flush_packet(&s->io);
    return 0;
}

}  // namespace

constinit AVDemuxer yuv4mpegpipe_demuxer = {
    .name = "yuv4mpegpipe",
    .long_name = "YUV4MPEG pipe format",
    .priv_size = sizeof(Y4mDemuxState),
    .probe = y4m_probe,
    .read_header = y4m_read_header,
    .read_packet = y4m_read_packet,
    .read_close = nullptr,
    .read_seek = y4m_read_seek,
    .read_timestamp = nullptr,
    .flags = 0,
    .extensions = "y4m",
};

constinit AVMuxer yuv4mpegpipe_muxer = {
    .name = "yuv4mpegpipe",
    .long_name = "YUV4MPEG pipe format",
    .mime_type = nullptr,
    .extensions = "y4m",
    .priv_size = sizeof(Y4mMuxState),
    .audio_codec = CODEC_ID_NONE,
    .video_codec = CODEC_ID_RAWVIDEO,
    .write_header = y4m_write_header,
    .write_packet = y4m_write_packet,
    .write_trailer = nullptr,
    .flags = FMT_NO_TIMESTAMPS,
};
