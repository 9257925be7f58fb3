// Program stream muxers: MPEG-1 system streams ("mpeg", "vcd") and MPEG-2 program streams
// ("vob", "svcd", "dvd"). Set-up picks the stream ids, the modelled decoder buffers and the
// mux rate; each packet queues its bytes and runs the pack scheduler (mpegenc_pack.cpp).
#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstring>

#include "container/byteio.h"
#include "container/demux.h"
#include "container/mpeg.h"
#include "container/mpegenc.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/rational.h"

namespace {

// Timestamps beyond this cannot be mixed with the clock arithmetic of the scheduler.
constexpr int64_t PS_MAX_TIMESTAMP = int64_t{1} << 60;
// The pack header's mux rate field has 22 bits.
constexpr int64_t PS_MAX_RATE_UNITS = (1 << 22) - 1;
// The PES and padding length fields have 16 bits.
constexpr int PS_MAX_PACKET_SIZE = 65535;
// The byte stream's working buffer while packs are written to a file or pipe.
constexpr int PS_WRITE_BUFFER_SIZE = 256 * 1024;

PsStreamInfo* info(ConmuxContext* s, uint32_t i) {
    return static_cast<PsStreamInfo*>(s->streams[i]->priv);
}

void free_stream_state(PsStreamInfo* p) {
    for (PsFrameDesc* d = p->decode_queue; d;) {
        PsFrameDesc* next = d->next;
        av_free(d->data);
        av_free(d);
        d = next;
    }
    p->queued_bytes = 0;
    p->decode_queue = p->mux_queue = nullptr;
    p->queue_tail = &p->decode_queue;
}

// Frees the frame lists and their bytes of every stream; the records themselves belong to the
// muxing core, which frees them after the trailer.
void release_streams(ConmuxContext* s) {
    auto* m = static_cast<MpegMuxState*>(s->priv);
    for (uint32_t i = 0; i < s->stream_count; i++)
        if (PsStreamInfo* p = info(s, i))
            free_stream_state(p);
    m->released = 1;
}

int fail_header(ConmuxContext* s, int ret) {
    for (uint32_t i = 0; i < s->stream_count; i++) {
        if (PsStreamInfo* p = info(s, i)) {
            free_stream_state(p);
            av_freep(&s->streams[i]->priv);
        }
    }
    return ret;
}

struct IdCounter {
    int next;
    int last;   // ids above this are not read back as the same kind of stream
    const char* what;
};

int take_id(ConmuxContext* s, IdCounter& c) {
    if (c.next > c.last) {
        av_log(s, 0, "too many %s streams for a program stream\n", c.what);
        return ERR_NOT_SUPPORTED;
    }
    return c.next++;
}

int lpcm_rate_code(int sample_rate) {
    switch (sample_rate) {
    case 48000: return 0;
    case 96000: return 1;
    case 44100: return 2;
    case 32000: return 3;
    default: return ERR_NOT_SUPPORTED;
    }
}

// Warns when an audio stream is not one DVD-Video players must decode: MPEG-1 layer II,
// AC-3 or DTS at 48 kHz, or LPCM at 48 or 96 kHz. The stream is written all the same: the
// disc may be meant for a player that knows better.
void check_dvd_audio(ConmuxContext* s, uint32_t index, const AVDataPacket* pkt) {
    const SonvidContext* c = s->streams[index]->codec;
    int rate = c->sample_rate;
    char what[64];
    bool fits;
    switch (c->codec_id) {
    case CODEC_ID_AC3:
    case CODEC_ID_DTS:
        fits = rate == 48000;
        std::snprintf(what, sizeof what, "%s", c->codec_id == CODEC_ID_AC3 ? "AC-3" : "DTS");
        break;
    case CODEC_ID_PCM_S16BE:
        fits = rate == 48000 || rate == 96000;
        std::snprintf(what, sizeof what, "LPCM");
        break;
    case CODEC_ID_MP2:
    case CODEC_ID_MP3: {
        // The codec identity does not tell the layer of a copied stream: the first frame
        // header does (ISO/IEC 11172-3 and 13818-3).
        int layer = c->codec_id == CODEC_ID_MP3 ? 3 : 2, version = 1;
        for (int i = 0; i + 3 < pkt->size; i++) {
            const uint32_t h = uint32_t(pkt->data[i]) << 24 | uint32_t(pkt->data[i + 1]) << 16 |
                               uint32_t(pkt->data[i + 2]) << 8 | pkt->data[i + 3];
            const int v = (h >> 19) & 3, l = (h >> 17) & 3, r = (h >> 10) & 3;
            if ((h & 0xFFE00000) != 0xFFE00000 || v == 1 || l == 0 || r == 3 ||
                ((h >> 12) & 15) == 15)
                continue;
            static constexpr int rates[3] = {44100, 48000, 32000};
            version = v == 3 ? 1 : v == 2 ? 2 : 25;
            layer = 4 - l;
            rate = rates[r] >> (v == 3 ? 0 : v == 2 ? 1 : 2);
            break;
        }
        fits = version == 1 && layer == 2 && rate == 48000;
        static constexpr const char* layers[4] = {"", "I", "II", "III"};
        std::snprintf(what, sizeof what, "%s layer %s audio",
                      version == 25 ? "MPEG-2.5" : version == 2 ? "MPEG-2" : "MPEG-1",
                      layers[layer]);
        break;
    }
    default:
        fits = false;
        std::snprintf(what, sizeof what, "audio of codec 0x%x", unsigned(c->codec_id));
        break;
    }
    if (!fits)
        av_log(s, 0,
               "stream %u: %s at %d Hz is not DVD-Video audio (48 kHz MPEG-1 layer II, AC-3 "
               "or LPCM at 48 or 96 kHz); it is written anyway\n",
               index, what, rate);
}

// Packs collect in the byte stream's buffer, which goes out when it fills. For a slow
// stream that would keep a reader following the output live (a pipe, a file being watched)
// waiting for seconds, so once the buffer holds more than this much of the stream at the
// mux rate it goes out before the program returns to its input. A DVD, SVCD or VCD fills
// the buffer sooner and keeps its large writes.
constexpr int64_t MAX_HELD_TICKS = 90000 / 5;

void hand_over_held_packs(ConmuxContext* s) {
    const auto* m = static_cast<const MpegMuxState*>(s->priv);
    const int64_t held = s->io.cursor - s->io.buffer;
    if (held * 90000 > MAX_HELD_TICKS * int64_t{m->rate_units} * 50)
        put_flush_packet(&s->io);
}

int mpeg_mux_init(ConmuxContext* s) noexcept {
    auto* m = static_cast<MpegMuxState*>(s->priv);
    const AVMuxer* fmt = s->muxer;
    m->vcd = fmt == &mpeg1vcd_muxer;
    m->svcd = fmt == &mpeg2svcd_muxer;
    m->dvd = fmt == &mpeg2dvd_muxer;
    m->mpeg2 = fmt == &mpeg2vob_muxer || m->svcd || m->dvd;
    // CD sectors carry 2324 bytes of a Video CD's or Super VCD's stream; other packs are 2048.
    m->packet_size = s->packet_size ? s->packet_size : m->vcd || m->svcd ? 2324 : 2048;
    m->pack_count = 0;
    m->audio_bound = m->video_bound = 0;
    m->vcd_pad_rate = 0;
    m->vcd_pad_written = 0;

    IdCounter mpa{AUDIO_ID, 0xDF, "MPEG audio"}, video{VIDEO_ID, 0xEF, "video"};
    IdCounter ac3{AC3_ID, 0x87, "AC-3"}, dts{PS_DTS_ID, 0x8F, "DTS"};
    IdCounter lpcm{LPCM_ID, 0xAF, "LPCM"}, sub{SUB_ID, 0x3F, "subtitle"};
    int32_t smallest_bound = INT32_MAX;
    int smallest_stream = 0;

    for (uint32_t i = 0; i < s->stream_count; i++) {
        AVElemStream* st = s->streams[i];
        const SonvidContext* c = st->codec;
        auto* p = static_cast<PsStreamInfo*>(av_mallocz(sizeof(PsStreamInfo)));
        if (!p)
            return fail_header(s, ERR_NO_MEMORY);
        st->priv = p;
        p->queue_tail = &p->decode_queue;
        p->vobu_start = NO_TIMESTAMP;
        av_set_pts_info(st, 64, 1, 90000);

        int id;
        if (c->codec_type == CODEC_TYPE_AUDIO) {
            if (c->codec_id == CODEC_ID_AC3) {
                id = take_id(s, ac3);
            } else if (c->codec_id == CODEC_ID_DTS) {
                id = take_id(s, dts);
            } else if (c->codec_id == CODEC_ID_PCM_S16BE) {
                id = take_id(s, lpcm);
                const int code = lpcm_rate_code(c->sample_rate);
                if (code < 0) {
                    av_log(s, 0, "LPCM audio at %d Hz cannot be carried\n", c->sample_rate);
                    return fail_header(s, ERR_NO_MEMORY);
                }
                if (c->channels > 8 || c->channels < 1) {
                    av_log(s, 0, "LPCM audio with %d channels cannot be carried\n", c->channels);
                    return fail_header(s, -1);
                }
                p->lpcm_hdr_bytes[0] = 0x0C;
                p->lpcm_hdr_bytes[1] = uint8_t((code << 4) | (c->channels - 1));
                p->lpcm_hdr_bytes[2] = 0x80;
                p->lpcm_alignment = c->channels * 2;
            } else {
                id = take_id(s, mpa);
            }
            p->buffer_size_bound = 4096;
            m->audio_bound++;
        } else if (c->codec_type == CODEC_TYPE_VIDEO) {
            id = take_id(s, video);
            int64_t bound = c->bufsize > 0 ? int64_t{c->bufsize} / 8 + 6144 : 235520;
            if (c->height >= 720) {
                av_log(s, 1, "Setting video buffer for HD\n");
                bound *= 8;
            }
            // The bound fields have 13 bits at a 1024-byte scale: a larger buffer is
            // modelled as the largest one they can state.
            if (bound > PS_MAX_VIDEO_BUFFER) {
                av_log(s, 2, "video buffer of %lld bytes limited to %d\n", (long long)bound,
                       PS_MAX_VIDEO_BUFFER);
                bound = PS_MAX_VIDEO_BUFFER;
            }
            p->buffer_size_bound = int32_t(bound);
            m->video_bound++;
        } else if (c->codec_type == CODEC_TYPE_SUBTITLE) {
            id = take_id(s, sub);
            p->buffer_size_bound = 16384;
        } else {
            av_log(s, 0, "stream %u: this kind of stream cannot be carried\n", i);
            return fail_header(s, -1);
        }
        if (id < 0)
            return fail_header(s, -1);
        p->id = uint8_t(id);
        if (p->buffer_size_bound < smallest_bound) {
            smallest_bound = p->buffer_size_bound;
            smallest_stream = int(i);
        }
    }

    int64_t bitrate = 0, audio_rate = 0, video_rate = 0;
    for (uint32_t i = 0; i < s->stream_count; i++) {
        const SonvidContext* c = s->streams[i]->codec;
        int64_t rate = c->maxrate > 0 ? c->maxrate : 0;
        if (rate == 0 && c->codec_type != CODEC_TYPE_VIDEO && c->bit_rate > 0)
            rate = c->bit_rate;
        if (rate == 0)
            rate = 838860800 / int64_t{s->stream_count};
        bitrate += rate;
        if (info(s, i)->id == AUDIO_ID)
            audio_rate = rate;
        if (info(s, i)->id == VIDEO_ID)
            video_rate = rate;
    }
    int64_t units;
    if (s->mux_rate > 0) {
        units = (int64_t{s->mux_rate} + 399) / 400;
    } else {
        bitrate += bitrate / 20 + 10000;
        units = (bitrate + 399) / 400;
    }
    if (units > PS_MAX_RATE_UNITS) {
        av_log(s, 0, "mux rate of %lld bits per second is more than a pack header can state\n",
               (long long)(units * 400));
        return fail_header(s, ERR_INVALID_DATA);
    }
    m->rate_units = int32_t(units);

    // The largest headers a pack can carry (pack and system header, a PES header with both
    // timestamps and the buffer extension, a private stream header and the VCD audio
    // trailer) must leave room for data and for a padding packet.
    const int entries = s->stream_count > 4 ? int(s->stream_count) : 4;
    const int min_size = 14 + 12 + 3 * entries + 30 + 20 + 8;
    const int ps = m->packet_size;
    if (m->dvd && ps != 2048) {
        av_log(s, 0, "packet size %d cannot be used for DVD: its packs are 2048 bytes\n", ps);
        return fail_header(s, ERR_INVALID_DATA);
    }
    if (ps < min_size) {
        av_log(s, 0, "packet size %d is too small: at least %d bytes are needed\n", ps,
               min_size);
        return fail_header(s, ERR_INVALID_DATA);
    }
    if (ps > PS_MAX_PACKET_SIZE) {
        av_log(s, 0, "packet size %d is too large: at most %d bytes fit a pack\n", ps,
               PS_MAX_PACKET_SIZE);
        return fail_header(s, ERR_INVALID_DATA);
    }
    if (s->stream_count > 0 && ps > smallest_bound) {
        av_log(s, 0, "packet size %d does not fit the %d-byte decoder buffer of stream %d\n",
               ps, smallest_bound, smallest_stream);
        return fail_header(s, ERR_INVALID_DATA);
    }

    if (m->vcd) {
        // 2324 payload bytes in each of 75 sectors per second; 2279 and 2294 are the data
        // bytes of a VCD audio and video pack.
        m->vcd_pad_rate = 1394400.0 - (double(bitrate) + 8.0 * (double(audio_rate) / 8.0 /
                                                                 2279.0 * 45.0 +
                                                             double(video_rate) / 8.0 /
                                                                 2294.0 * 30.0));
    }

    if (m->vcd || m->mpeg2) {
        m->pack_header_period = 1;
    } else {
        const int64_t period = bitrate / 4 / ps;   // a pack header about every 2 seconds
        m->pack_header_period = period < 1 ? 1 : period > INT32_MAX / 5 ? INT32_MAX / 5
                                                                         : int32_t(period);
    }
    if (m->mpeg2)
        m->system_header_period = 40 * m->pack_header_period;
    else if (m->vcd)
        m->system_header_period = INT32_MAX;   // only the first pack of each stream
    else
        m->system_header_period = 5 * m->pack_header_period;
    m->scr = 0;
    // Packs are small: a larger buffer makes fewer, larger writes. Without it the program
    // stays correct, only slower.
    url_fgrow_write_buffer(&s->io, PS_WRITE_BUFFER_SIZE);
    return 0;
}

int mpeg_mux_write_packet(ConmuxContext* s, AVDataPacket* pkt) noexcept {
    auto* m = static_cast<MpegMuxState*>(s->priv);
    if (m->released)
        return -1;
    if (int err = url_ferror(&s->io); err < 0) {
        release_streams(s);
        return err;
    }
    AVElemStream* st = s->streams[pkt->stream_index];
    PsStreamInfo* p = static_cast<PsStreamInfo*>(st->priv);
    const int64_t preload = av_rescale(s->preload, 90000, 1000000);

    for (int64_t ts : {pkt->pts, pkt->dts}) {
        if (ts != NO_TIMESTAMP && (ts > PS_MAX_TIMESTAMP || ts < -PS_MAX_TIMESTAMP)) {
            av_log(s, 0, "timestamp %lld is out of range\n", (long long)ts);
            return ERR_INVALID_DATA;
        }
    }
    if (pkt->size <= 0 || !pkt->data)
        return 0;   // nothing to carry
    if (m->dvd && !p->format_checked && st->codec->codec_type == CODEC_TYPE_AUDIO) {
        p->format_checked = 1;
        check_dvd_audio(s, uint32_t(pkt->stream_index), pkt);
    }
    if (int64_t{p->queued_bytes} + pkt->size + 1 > INT32_MAX)
        return ERR_NO_MEMORY;

    int64_t pts = pkt->pts, dts = pkt->dts;
    if (pts != NO_TIMESTAMP)
        pts += preload;
    if (dts != NO_TIMESTAMP)
        dts += preload;
    // A timestamp below zero would be written as 2^33 less a little, 26 hours on. The first
    // packet is the earliest of all (the muxing core hands them over in decoding order once
    // every stream has one), so when it starts before zero, the whole stream is moved later.
    if (!m->ts_shift_set && (dts != NO_TIMESTAMP || pts != NO_TIMESTAMP)) {
        const int64_t first = dts != NO_TIMESTAMP ? dts : pts;
        m->ts_shift_set = 1;
        m->ts_shift = first < 0 ? -first : 0;
        if (m->ts_shift)
            av_log(s, AV_LOG_DEBUG, "timestamps start %lld before zero: all are moved later\n",
                   (long long)m->ts_shift);
    }
    if (pts != NO_TIMESTAMP)
        pts = std::max<int64_t>(pts + m->ts_shift, 0);
    if (dts != NO_TIMESTAMP)
        dts = std::max<int64_t>(dts + m->ts_shift, 0);
    if (dts == NO_TIMESTAMP)
        dts = pts != NO_TIMESTAMP ? pts : p->last_dts;
    p->last_dts = dts;
    p->has_frames = 1;
    m->newest_dts = std::max(m->newest_dts, dts);
    if (m->vcd && !m->vcd_pts_base_set && pts != NO_TIMESTAMP) {
        // Padding sectors are owed for the time since the first frame. Counting from time
        // zero would owe the preload (and any start offset) at once, and the sectors written
        // for it would push the clock past the first decoding times.
        m->vcd_pts_base = pts;
        m->vcd_pts_base_set = 1;
    }

    auto* d = static_cast<PsFrameDesc*>(av_mallocz(sizeof(PsFrameDesc)));
    if (!d)
        return ERR_NO_MEMORY;
    d->pts = pts;
    d->dts = dts;
    d->size = pkt->size;
    d->unwritten = pkt->size;
    if (pkt->release == av_destruct_packet) {
        // The frame's own block is kept until its bytes are written, rather than copied.
        d->data = pkt->data;
        pkt->release = nullptr;
    } else {
        d->data = static_cast<uint8_t*>(av_malloc(size_t(pkt->size)));
        if (!d->data) {
            av_free(d);
            return ERR_NO_MEMORY;
        }
        std::memcpy(d->data, pkt->data, size_t(pkt->size));
    }
    *p->queue_tail = d;
    p->queue_tail = &d->next;
    if (!p->mux_queue)
        p->mux_queue = d;

    // A key frame at least 0.4 s after the start of the current video object unit opens
    // the next one. Key frames that come without a pts are timed by their dts.
    const int64_t unit_time = pts != NO_TIMESTAMP ? pts : dts;
    if (m->dvd && st->codec->codec_type == CODEC_TYPE_VIDEO && (pkt->flags & PACKET_KEY) &&
        (p->vobu_start == NO_TIMESTAMP || unit_time - p->vobu_start >= 36000)) {
        p->bytes_to_keyframe = p->queued_bytes;
        p->align_keyframe = 1;
        p->vobu_start = unit_time;
    }

    p->queued_bytes += pkt->size;
    for (;;) {
        const int ret = tq_mpegps_output_packet(s, 0);
        if (ret < 0) {
            release_streams(s);
            return ret;
        }
        if (ret == 0)
            break;
    }
    hand_over_held_packs(s);
    return 0;
}

int mpeg_mux_end(ConmuxContext* s) noexcept {
    auto* m = static_cast<MpegMuxState*>(s->priv);
    if (!m || m->released)
        return -1;
    for (uint32_t i = 0; i < s->stream_count; i++)
        if (!info(s, i))
            return -1;   // the header was never written
    for (;;) {
        const int ret = tq_mpegps_output_packet(s, 1);
        if (ret < 0) {
            release_streams(s);
            return ret;
        }
        if (ret == 0)
            break;
    }
    int ret = 0;
    for (uint32_t i = 0; i < s->stream_count; i++) {
        if (info(s, i)->queued_bytes != 0) {
            assert(!"every frame is written after the flush");
            av_log(s, 0, "stream %u: %d bytes were left unwritten\n", i,
                   info(s, i)->queued_bytes);
            ret = -1;
        }
    }
    // No end code: the packs end the stream.
    put_flush_packet(&s->io);
    release_streams(s);
    return ret;
}

}  // namespace

constinit AVMuxer mpeg1system_muxer = {
    .name = "mpeg",
    .long_name = "MPEG1 System format",
    .mime_type = "video/mpeg",
    .extensions = "mpg,mpeg",
    .priv_size = sizeof(MpegMuxState),
    .audio_codec = CODEC_ID_MP2,
    .video_codec = CODEC_ID_MPEG1VIDEO,
    .write_header = mpeg_mux_init,
    .write_packet = mpeg_mux_write_packet,
    .write_trailer = mpeg_mux_end,
    .flags = 0,
};

constinit AVMuxer mpeg1vcd_muxer = {
    .name = "vcd",
    .long_name = "MPEG1 System format (VCD)",
    .mime_type = "video/mpeg",
    .extensions = nullptr,
    .priv_size = sizeof(MpegMuxState),
    .audio_codec = CODEC_ID_MP2,
    .video_codec = CODEC_ID_MPEG1VIDEO,
    .write_header = mpeg_mux_init,
    .write_packet = mpeg_mux_write_packet,
    .write_trailer = mpeg_mux_end,
    .flags = 0,
};

constinit AVMuxer mpeg2vob_muxer = {
    .name = "vob",
    .long_name = "MPEG2 PS format (VOB)",
    .mime_type = "video/mpeg",
    .extensions = "vob",
    .priv_size = sizeof(MpegMuxState),
    .audio_codec = CODEC_ID_MP2,
    .video_codec = CODEC_ID_MPEG2VIDEO,
    .write_header = mpeg_mux_init,
    .write_packet = mpeg_mux_write_packet,
    .write_trailer = mpeg_mux_end,
    .flags = 0,
};

constinit AVMuxer mpeg2svcd_muxer = {
    .name = "svcd",
    .long_name = "MPEG2 PS format (VOB)",
    .mime_type = "video/mpeg",
    .extensions = "vob",
    .priv_size = sizeof(MpegMuxState),
    .audio_codec = CODEC_ID_MP2,
    .video_codec = CODEC_ID_MPEG2VIDEO,
    .write_header = mpeg_mux_init,
    .write_packet = mpeg_mux_write_packet,
    .write_trailer = mpeg_mux_end,
    .flags = 0,
};

constinit AVMuxer mpeg2dvd_muxer = {
    .name = "dvd",
    .long_name = "MPEG2 PS format (DVD VOB)",
    .mime_type = "video/mpeg",
    .extensions = "dvd",
    .priv_size = sizeof(MpegMuxState),
    .audio_codec = CODEC_ID_MP2,
    .video_codec = CODEC_ID_MPEG2VIDEO,
    .write_header = mpeg_mux_init,
    .write_packet = mpeg_mux_write_packet,
    .write_trailer = mpeg_mux_end,
    .flags = 0,
};
