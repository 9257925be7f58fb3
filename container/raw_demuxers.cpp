// container/raw_demuxers.cpp: bare elementary streams (MPEG-1/2 video, MPEG audio, AC-3). The
// file is read in fixed-size chunks without timestamps; the stream's parser cuts the frames and
// the demuxing core counts time from their durations.
#include <algorithm>
#include <cstring>

#include "codec/mpegaudio_info.h"
#include "codec/parser.h"
#include "container/demux.h"
#include "container/mpeg.h"
#include "container/mpegvideo_duration.h"
#include "util/rational.h"
#include "util/error.h"

namespace {

constexpr int RAW_PACKET_SIZE = 1024;
// Enough of a first frame to hold any info frame's tags.
constexpr int INFO_FRAME_BYTES = 512;

// The picture clock of raw MPEG video: every MPEG frame period is a whole number of ticks.
constexpr int MPEG_VIDEO_CLOCK = 1200000;

// ---- shared reading ------------------------------------------------------------------------

int raw_read_packet(ConmuxContext* s, AVDataPacket* pkt) noexcept {
    const int ret = av_get_packet(&s->io, pkt, RAW_PACKET_SIZE);
    if (ret <= 0)
        return ret < 0 ? ret : ERR_IO;
    pkt->stream_index = 0;
    return 0;
}

AVElemStream* new_raw_stream(ConmuxContext* s, int type) {
    AVElemStream* st = av_new_stream(s, 0);
    if (!st)
        return nullptr;
    st->codec->codec_type = type;
    st->codec->codec_id = static_cast<CodecID>(s->demuxer->value);
    st->parse_mode = PARSE_FULL;
    return st;
}

// ---- MPEG video ----------------------------------------------------------------------------

constexpr uint32_t PICTURE_START_CODE = 0x100;
constexpr uint32_t SEQUENCE_HEADER_CODE = 0x1B3;

int mpegvideo_probe(AVProbeBuffer* p) noexcept {
    uint32_t code = 0xFFFFFFFF;
    int seq = 0, pic = 0, slice = 0, system = 0;
    for (int i = 0; i < p->byte_count; i++) {
        code = (code << 8) | p->bytes[i];
        if ((code & 0xFFFFFF00) != 0x100)
            continue;
        if (code == SEQUENCE_HEADER_CODE)
            seq++;
        else if (code == PICTURE_START_CODE)
            pic++;
        else if (code >= 0x101 && code <= 0x1AF)
            slice++;
        else if (code >= ISO_11172_END_CODE)
            system++;   // packs, system headers, PES packets: a multiplex, not bare video
    }
    if (!seq || !pic || system || slice < pic || seq > pic)
        return 0;
    // One picture is thin evidence; still above the floor so that a short clip opens.
    return pic > 1 ? 51 : 26;
}

int mpegvideo_read_header(ConmuxContext* s, AVOpenParams*) noexcept {
    AVElemStream* st = new_raw_stream(s, CODEC_TYPE_VIDEO);
    if (!st)
        return ERR_NO_MEMORY;
    av_set_pts_info(st, 64, 1, MPEG_VIDEO_CLOCK);
    int64_t duration_us;
    if (tq_mpegvideo_duration(&s->io, &duration_us) == 0) {
        st->start_time = 0;
        st->duration = av_rescale(duration_us, MPEG_VIDEO_CLOCK, 1000000);
    }
    return 0;
}

// ---- MPEG audio ----------------------------------------------------------------------------

// Bit rates in kbit/s by [MPEG-1 or not][layer - 1][index].
constexpr int16_t mpa_bitrates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};
constexpr int mpa_rates[3] = {44100, 48000, 32000};

// Bits that stay the same from frame to frame: sync, version, layer, sample rate.
constexpr uint32_t MPA_FIXED_BITS = 0xFFFE0C00;

// Frame length in bytes of a 4-byte MPEG audio header, or 0 when it is no valid header (free
// format counts as invalid: its length cannot be known from the header). *rate gets the
// sample rate.
int mpa_frame_size(uint32_t h, int* rate) {
    if ((h & 0xFFE00000) != 0xFFE00000)
        return 0;
    const int version = (h >> 19) & 3;   // 0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1
    const int layer = 4 - static_cast<int>((h >> 17) & 3);
    const int br_index = (h >> 12) & 15;
    const int sr_index = (h >> 10) & 3;
    if (version == 1 || layer == 4 || br_index == 0 || br_index == 15 || sr_index == 3)
        return 0;
    const bool lsf = version != 3;
    const int sample_rate = mpa_rates[sr_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    const int bit_rate = mpa_bitrates[lsf][layer - 1][br_index] * 1000;
    const int padding = (h >> 9) & 1;
    *rate = sample_rate;
    if (layer == 1)
        return (12 * bit_rate / sample_rate + padding) * 4;
    if (layer == 3 && lsf)
        return 72 * bit_rate / sample_rate + padding;
    return 144 * bit_rate / sample_rate + padding;
}

uint32_t read_be32(const uint8_t* b) {
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// Length of an ID3v2 tag at b (header, body and footer), or 0 when there is none.
int64_t id3v2_tag_size(const uint8_t* b, int size) {
    if (size < 10 || std::memcmp(b, "ID3", 3) != 0 || b[3] == 0xFF || b[4] == 0xFF)
        return 0;
    if ((b[6] | b[7] | b[8] | b[9]) & 0x80)
        return 0;
    const int64_t body = int64_t{b[6]} << 21 | int64_t{b[7]} << 14 | int64_t{b[8]} << 7 | b[9];
    return 10 + body + ((b[5] & 0x10) ? 10 : 0);
}

// Frames in a row from offset `at`, all agreeing in the fixed header bits; *end receives the
// offset behind the last of them.
template <class FrameSizeFn>
int chain_length(const uint8_t* b, int size, int at, int* end, FrameSizeFn&& frame_size) {
    int frames = 0;
    uint32_t first = 0;
    while (at <= size - 7) {
        uint32_t fixed = 0;
        const int len = frame_size(b + at, &fixed);
        if (len <= 0 || (frames && fixed != first))
            break;
        first = fixed;
        frames++;
        at += len;
    }
    *end = at;
    return frames;
}

// The score of a format that is nothing but frames: a run of frames from the first byte is
// strong evidence, a long run further in (after junk) a little less, a short run weak.
// The first outranks a program stream's guess from two stray audio or video start codes
// (52), which compressed audio holds now and then: a program stream cannot begin with a
// frame's sync word.
template <class FrameSizeFn>
int chain_score(const uint8_t* b, int size, FrameSizeFn&& frame_size) {
    int end = 0;
    const int first_run = chain_length(b, size, 0, &end, frame_size);
    if (first_run >= 3)
        return 53;
    // A file of one or two frames: the first ends at the end of the data, just before a
    // header cut short by the end, or before a 128-byte ID3v1 tag.
    const bool tagged = size - end == 128 && std::memcmp(b + end, "TAG", 3) == 0;
    const bool whole = first_run >= 1 && (end >= size - 6 || tagged);
    int longest = first_run;
    for (int at = 1; at <= size - 7;) {
        const int run = chain_length(b, size, at, &end, frame_size);
        if (run > longest)
            longest = run;
        // Later starts inside a run only find its tail.
        at = run >= 2 ? end : at + 1;
    }
    if (longest >= 4)
        return 50;
    if (longest >= 2 || whole)
        return 25;
    return 0;
}

int mpa_frame_at(const uint8_t* b, uint32_t* fixed) {
    const uint32_t h = read_be32(b);
    int rate;
    *fixed = h & MPA_FIXED_BITS;
    return mpa_frame_size(h, &rate);
}

int mp3_probe(AVProbeBuffer* p) noexcept {
    const int64_t tag = id3v2_tag_size(p->bytes, p->byte_count);
    if (tag > 0 && tag >= p->byte_count)
        return 25;   // a tag that outlasts the probe; a larger probe will see the frames
    return chain_score(p->bytes + tag, p->byte_count - static_cast<int>(tag), mpa_frame_at);
}

// Drops bytes the byte stream cannot seek over (a long tag at the start of a pipe).
void skip_forward(AVByteIO* pb, int64_t n) {
    if (n <= 0 || url_fskip(pb, n) >= 0)
        return;
    uint8_t scratch[4096];
    while (n > 0 && !url_feof(pb)) {
        const int got = get_buffer(pb, scratch, n < 4096 ? static_cast<int>(n) : 4096);
        if (got <= 0)
            break;
        n -= got;
    }
}

// An info frame first counts the frames of a stream whose bit rate varies, which no
// estimate from the first frames' rate can: the stream's duration is that count's samples.
// The frame stays in the stream (a copy keeps it; the decoder drops it).
void read_info_frame(ConmuxContext* s, AVElemStream* st) {
    uint8_t frame[INFO_FRAME_BYTES];
    const int64_t at = url_ftell(&s->io);
    const int got = get_buffer(&s->io, frame, 4);
    int rate = 0;
    const int len = got == 4 ? mpa_frame_size(read_be32(frame), &rate) : 0;
    const int more = len > 4 ? std::min(len, INFO_FRAME_BYTES) - 4 : 0;
    const int body = more > 0 ? get_buffer(&s->io, frame + 4, more) : 0;
    // A pipe whose buffer cannot go back that far keeps the bytes read: no duration then,
    // and nothing lost.
    if (url_fseek(&s->io, at, SEEK_SET) < 0)
        return;
    MpaInfoFrame info;
    if (len <= 0 || !tq_mpa_read_info_frame(frame, 4 + body, &info) || info.frames <= 0)
        return;
    av_set_pts_info(st, 64, 1, info.sample_rate);
    st->start_time = 0;
    st->duration = info.frames * info.samples_per_frame;
}

int mp3_read_header(ConmuxContext* s, AVOpenParams*) noexcept {
    AVElemStream* st = new_raw_stream(s, CODEC_TYPE_AUDIO);
    if (!st)
        return ERR_NO_MEMORY;
    // Tags may be chained; each one is a header of 10 bytes that says how much follows.
    for (int tags = 0; tags < 16; tags++) {
        uint8_t head[10];
        const int64_t at = url_ftell(&s->io);
        if (get_buffer(&s->io, head, 10) != 10) {
            url_fseek(&s->io, at, SEEK_SET);
            break;
        }
        const int64_t tag = id3v2_tag_size(head, 10);
        if (tag == 0) {
            if (url_fseek(&s->io, at, SEEK_SET) < 0)
                return ERR_CANNOT_SEEK;
            break;
        }
        skip_forward(&s->io, tag - 10);
    }
    read_info_frame(s, st);
    return 0;
}

// ---- AC-3 ----------------------------------------------------------------------------------

int ac3_frame_at(const uint8_t* b, uint32_t* fixed) {
    Ac3HeaderInfo info;
    if (tq_ac3_parse_header(b, &info) != 0)
        return 0;
    *fixed = uint32_t{info.sr_code} << 8 | info.bsid;
    return info.frame_size;
}

int ac3_probe(AVProbeBuffer* p) noexcept {
    return chain_score(p->bytes, p->byte_count, ac3_frame_at);
}

int raw_audio_read_header(ConmuxContext* s, AVOpenParams*) noexcept {
    return new_raw_stream(s, CODEC_TYPE_AUDIO) ? 0 : ERR_NO_MEMORY;
}

// Sample rate of the first frame in the chunk that the frame after it confirms (or that starts
// the chunk, when the next header lies beyond it); 0 when there is none.
int first_frame_rate(const uint8_t* b, int size, bool is_ac3) {
    for (int at = 0; at + 7 <= size; at++) {
        int rate = 0, len = 0;
        uint32_t fixed = 0, next_fixed = 0;
        if (is_ac3) {
            Ac3HeaderInfo info;
            if (tq_ac3_parse_header(b + at, &info) != 0)
                continue;
            rate = info.sample_rate;
            len = ac3_frame_at(b + at, &fixed);
        } else {
            len = mpa_frame_size(read_be32(b + at), &rate);
            fixed = read_be32(b + at) & MPA_FIXED_BITS;
        }
        if (len <= 0)
            continue;
        if (at + len + 7 > size) {
            if (at == 0)
                return rate;
            continue;
        }
        const int next_len = is_ac3 ? ac3_frame_at(b + at + len, &next_fixed)
                                    : mpa_frame_at(b + at + len, &next_fixed);
        if (next_len > 0 && next_fixed == fixed)
            return rate;
    }
    return 0;
}

// Audio streams count time in samples once the first frame tells the rate, so that frame
// durations add up without rounding. The rate also goes to the codec at once: the parser
// only trusts it after a second header, and without it the first frame would get no
// duration and hence no timestamp.
int raw_audio_read_packet(ConmuxContext* s, AVDataPacket* pkt) noexcept {
    const int ret = raw_read_packet(s, pkt);
    if (ret < 0)
        return ret;
    AVElemStream* st = s->streams[0];
    if (st->time_base.num == 1 && st->time_base.den == 90000 && st->nb_index_entries == 0 &&
        st->next_dts == NO_TIMESTAMP) {
        const int rate = first_frame_rate(pkt->data, pkt->size, s->demuxer->value == CODEC_ID_AC3);
        if (rate > 0) {
            av_set_pts_info(st, 64, 1, rate);
            if (st->codec->sample_rate == 0)
                st->codec->sample_rate = rate;
        }
    }
    return 0;
}

}  // namespace

constinit AVDemuxer mpegvideo_demuxer = {
    .name = "mpegvideo",
    .long_name = "MPEG video",
    .priv_size = 0,
    .probe = mpegvideo_probe,
    .read_header = mpegvideo_read_header,
    .read_packet = raw_read_packet,
    .read_close = nullptr,
    .read_seek = nullptr,
    .read_timestamp = nullptr,
    .flags = FMT_GENERIC_INDEX,
    .extensions = "mpv,m1v,m2v",
    .value = CODEC_ID_MPEG1VIDEO,
};

constinit AVDemuxer mp3_demuxer = {
    .name = "mp3",
    .long_name = "MPEG audio",
    .priv_size = 0,
    .probe = mp3_probe,
    .read_header = mp3_read_header,
    .read_packet = raw_audio_read_packet,
    .read_close = nullptr,
    .read_seek = nullptr,
    .read_timestamp = nullptr,
    .flags = FMT_GENERIC_INDEX,
    .extensions = "mp2,mp3,m2a",
    .value = CODEC_ID_MP3,
};

constinit AVDemuxer ac3_demuxer = {
    .name = "ac3",
    .long_name = "raw ac3",
    .priv_size = 0,
    .probe = ac3_probe,
    .read_header = raw_audio_read_header,
    .read_packet = raw_audio_read_packet,
    .read_close = nullptr,
    .read_seek = nullptr,
    .read_timestamp = nullptr,
    .flags = FMT_GENERIC_INDEX,
    .extensions = "ac3",
    .value = CODEC_ID_AC3,
};
