// The mpegty muxer: wraps each MPEG audio, AC-3 or MPEG-2 video packet in a PES header and
// hands it to the chunk writer as TY records. A packet that opens a group of pictures becomes
// three records (sequence header, GOP header, I picture), so the master chunks can point a
// recorder at every place playback may start.
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "container/demux.h"
#include "container/ty.h"
#include "container/url.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/rational.h"

uint64_t first_vid_pes_timestamp = 0;
uint64_t first_vid_tivo_timestamp = 0;
uint64_t tivo_timestamp = 0;

namespace {

struct TyStreamInfo {
    uint8_t id;
    int32_t decoder_buffer_size;
    int32_t packet_count;
};
static_assert(std::is_trivially_default_constructible_v<TyStreamInfo>);

constexpr uint32_t GOP_START = 0x000001B8;
constexpr uint32_t PIC_START = 0x00000100;
constexpr int HEADER_SEARCH_LIMIT = 2048;   // start positions searched for GOP and picture
constexpr int MAX_PES_HEADER = 23;

uint64_t last_tivo_timestamp = 0;
// Added to every timestamp so that none is written below zero (see write_packet).
int64_t ts_shift = 0;
bool ts_shift_set = false;

// The description handed over by ty_set_xml_source; none makes the trailer generate one.
uint8_t** xml_source_buf = nullptr;
int* xml_source_size = nullptr;

// TiVo times never decrease: a B picture shown before an earlier-written picture takes that
// picture's time. Presentation times before the origin (a negative -itsoffset) count as 0, so
// they cannot wrap into an enormous unsigned time.
uint64_t tivo_time(int64_t pts) {
    int64_t ms = pts == NO_TIMESTAMP ? 0 : pts / 90;
    if (ms < 0)
        ms = 0;
    uint64_t t;
    if (first_vid_pes_timestamp == 0) {
        first_vid_pes_timestamp = static_cast<uint64_t>(ms);
        t = first_vid_tivo_timestamp;
    } else {
        uint64_t ums = static_cast<uint64_t>(ms);
        if (ums < first_vid_pes_timestamp)
            ums = first_vid_pes_timestamp;
        t = first_vid_tivo_timestamp + (ums - first_vid_pes_timestamp) * 1000000;
        if (t >= last_tivo_timestamp)
            last_tivo_timestamp = t;
        else
            t = last_tivo_timestamp;
    }
    tivo_timestamp = t;
    return t;
}

TyRecordHeader record_header(int type, int subtype, uint64_t t) {
    TyRecordHeader h = {};
    h.bytes[2] = static_cast<uint8_t>(subtype & 0x0F);
    h.bytes[3] = static_cast<uint8_t>(type);
    put64(h.bytes + 8, t);
    return h;
}

void put_timestamp(AVByteIO* pb, int first, int64_t ts) {
    put_byte(pb, first | static_cast<int>(((ts >> 30) & 7) << 1));
    put_be16(pb, static_cast<unsigned>((((ts >> 15) & 0x7FFF) << 1) | 1));
    put_be16(pb, static_cast<unsigned>(((ts & 0x7FFF) << 1) | 1));
}

int assembled(const AVByteIO* pb) { return static_cast<int>(pb->cursor - pb->buffer); }

void restart_assembly(AVByteIO* pb) { pb->cursor = pb->buffer; }

void free_stream_infos(ConmuxContext* s) {
    for (uint32_t k = 0; k < s->stream_count; k++)
        av_freep(&s->streams[k]->priv);
}

int mpeg_ty_mux_write_header(ConmuxContext* s) noexcept {
    // The writer's state is per process, and the chunk writer needs a descriptor it can write
    // and seek: only a file or a pipe handle holds one.
    if (tq_ty_output_started) {
        av_log(s, AV_LOG_ERROR, "Only one TY output can be written per run\n");
        return ERR_GENERIC;
    }
    AVUrlHandle* h = url_fileno(&s->io);
    if (!h || (h->protocol != &file_protocol && h->protocol != &pipe_protocol)) {
        av_log(s, AV_LOG_ERROR, "A TY recording can only be written to a file or a pipe, not "
               "through the %s protocol\n", h && h->protocol ? h->protocol->name : "(none)");
        return ERR_GENERIC;
    }
    for (uint32_t k = 0; k < s->stream_count; k++) {
        const int type = s->streams[k]->codec->codec_type;
        if (type != CODEC_TYPE_AUDIO && type != CODEC_TYPE_VIDEO && type != CODEC_TYPE_SUBTITLE) {
            av_log(s, AV_LOG_ERROR, "A TY recording holds only audio, video and subtitle "
                   "streams\n");
            return ERR_GENERIC;
        }
    }

    int fd = tq_url_fd(h);
    // An output opened read-write on "-" holds standard input's number; the recording still
    // goes to standard output.
    if (h->protocol == &pipe_protocol && fd == STDIN_FILENO)
        fd = STDOUT_FILENO;

    int next_ac3 = 0x80, next_audio = 0xC0, next_sub = 0x20, next_video = 0xE0;
    for (uint32_t k = 0; k < s->stream_count; k++) {
        AVElemStream* st = s->streams[k];
        auto* info = static_cast<TyStreamInfo*>(av_mallocz(sizeof(TyStreamInfo)));
        if (!info) {
            free_stream_infos(s);
            return ERR_NO_MEMORY;
        }
        av_free(st->priv);
        st->priv = info;
        av_set_pts_info(st, 64, 1, 90000);
        const SonvidContext* c = st->codec;
        if (c->codec_type == CODEC_TYPE_AUDIO) {
            info->id = static_cast<uint8_t>(c->codec_id == CODEC_ID_AC3 ? next_ac3++ : next_audio++);
            info->decoder_buffer_size = 4096;
        } else if (c->codec_type == CODEC_TYPE_SUBTITLE) {
            info->id = static_cast<uint8_t>(next_sub++);
            info->decoder_buffer_size = 16384;
        } else {
            info->id = static_cast<uint8_t>(next_video++);
            info->decoder_buffer_size = c->bufsize ? c->bufsize / 8 + 6144 : 230 * 1024;
        }
        info->packet_count = 0;
    }

    // Records are assembled in memory and leave through the chunk writer only: with no write
    // callback the byte stream never writes anything itself. The assembly buffer becomes the
    // byte stream's own working buffer, so closing the output frees it on every path, also
    // when the run ends without a trailer.
    auto* chunkbuf = static_cast<uint8_t*>(av_malloc(TY_ASSEMBLY_SIZE));
    if (!chunkbuf) {
        free_stream_infos(s);
        return ERR_NO_MEMORY;
    }
    ty_copy_start(fd);
    tq_ty_output_started = 1;

    AVByteIO* pb = &s->io;
    av_free(pb->buffer);
    pb->buffer = chunkbuf;
    pb->cursor = chunkbuf;
    pb->buffer_size = TY_ASSEMBLY_SIZE;
    pb->limit = chunkbuf + TY_ASSEMBLY_SIZE;
    pb->write_fn = nullptr;
    pb->checksum_fn = nullptr;
    pb->checksum_start = chunkbuf;
    pb->writable = 1;
    return 0;
}

// The video path: one record per P or B picture, three for a packet that opens a group. The
// PES header is already in the assembly buffer (pes_len bytes). The packet is dropped when it
// has nothing to record.
void write_video_records(ConmuxContext* s, const uint8_t* d, int rem, int pes_len, int64_t pts) {
    AVByteIO* pb = &s->io;
    int i, c;
    for (;;) {
        i = start_code_any(d, 0, rem, rem);
        if (i < 0)
            return;
        c = d[i + 3];
        if (c == 0xB3 || c == 0xB8 || c == 0x00)
            break;
        if (c != 0xB7)
            fprintf(stderr, "\nIgnoring start code %02x\n", c);
        if (i + 4 >= rem)
            return;
        d += i + 4;
        rem -= i + 4;
    }
    const uint64_t t = tivo_time(pts);

    if (c == 0x00) {
        const int pic = start_code_search(d, PIC_START, 0, HEADER_SEARCH_LIMIT, rem);
        if (pic < 0)
            return;
        // temporal_reference (10 bits), then picture_coding_type.
        const int v = ((pic + 4 < rem ? d[pic + 4] : 0) << 8) | (pic + 5 < rem ? d[pic + 5] : 0);
        const int len = rem - pic;
        av_log(s, AV_LOG_DEBUG, "At start of vid frame at %d.  Len %d of %d\n", i, len, rem);
        const bool is_p = ((v >> 3) & 3) == 2;
        TyRecordHeader h = record_header(TY_TYPE_VIDEO, is_p ? TY_SUB_P_PICTURE : TY_SUB_B_PICTURE, t);
        const int total = pes_len + len;
        av_log(s, AV_LOG_DEBUG, is_p ? "Writing P frame len %d\n" : "Writing B frame len %d\n",
               total);
        ty_copy_rec2(&h, pb->buffer, pes_len, d + pic, len, 0);
        return;
    }

    const int seq = c == 0xB3 ? i : -1;
    av_log(s, AV_LOG_DEBUG, "At start of vid seq at %d len %d\n", i, rem);
    const int gop = start_code_search(d, GOP_START, seq >= 0 ? seq : 0, HEADER_SEARCH_LIMIT, rem);
    if (gop < 0) {
        av_log(s, AV_LOG_ERROR, "seq_pos=%d gop_pos=%d pic_pos=%d\n", seq, -1,
               start_code_search(d, PIC_START, 0, HEADER_SEARCH_LIMIT, rem));
        return;
    }
    const int pic = start_code_search(d, PIC_START, gop, HEADER_SEARCH_LIMIT, rem);
    if (pic < 0) {
        av_log(s, AV_LOG_ERROR, "seq_pos=%d gop_pos=%d pic_pos=%d\n", seq, gop, -1);
        return;
    }
    if (seq >= 0) {
        TyRecordHeader h = record_header(TY_TYPE_VIDEO, TY_SUB_SEQUENCE, t);
        const int head = assembled(pb);
        const int len = head + (gop - seq);
        av_log(s, AV_LOG_DEBUG, "Writing SEQ packet len %d hdr %d\n", len, pes_len);
        ty_copy_rec2(&h, pb->buffer, head, d + seq, gop - seq, 1);
        restart_assembly(pb);
    } else {
        // Without a sequence header the group's PES header (and its time stamp) travels in
        // front of the GOP header.
        av_log(s, AV_LOG_ERROR, "seq_pos=%d gop_pos=%d pic_pos=%d\n", -1, gop, pic);
    }
    {
        TyRecordHeader h = record_header(TY_TYPE_VIDEO, TY_SUB_GOP, t);
        const int head = assembled(pb);
        const int len = head + (pic - gop);
        av_log(s, AV_LOG_DEBUG, "Writing gop packet len %d\n", len);
        ty_copy_rec2(&h, pb->buffer, head, d + gop, pic - gop, 0);
        restart_assembly(pb);
    }
    TyRecordHeader h = record_header(TY_TYPE_VIDEO, TY_SUB_I_PICTURE, t);
    const int head = assembled(pb);
    const int len = head + (rem - pic);
    av_log(s, AV_LOG_DEBUG, "Writing i frame len %d\n", len);
    ty_copy_rec2(&h, pb->buffer, head, d + pic, rem - pic, 0);
}

int mpeg_ty_mux_write_packet(ConmuxContext* s, AVDataPacket* pkt) noexcept {
    if (pkt->stream_index < 0 || static_cast<uint32_t>(pkt->stream_index) >= s->stream_count)
        return ERR_INVALID_DATA;
    AVElemStream* st = s->streams[pkt->stream_index];
    auto* info = static_cast<TyStreamInfo*>(st->priv);
    AVByteIO* pb = &s->io;
    const int id = info->id;
    const uint8_t* data = pkt->data;
    const int size = pkt->size > 0 && data ? pkt->size : 0;

    const int64_t preload = av_rescale(s->preload, 90000, 1000000);
    int64_t pts = pkt->pts, dts = pkt->dts;
    if (pts != NO_TIMESTAMP)
        pts += preload;
    if (dts != NO_TIMESTAMP)
        dts += preload;
    if (pts != NO_TIMESTAMP) {
        av_log(s, AV_LOG_DEBUG, "dts:%f pts:%f flags:%d stream:%d size: %d\n",
               dts == NO_TIMESTAMP ? 0.0 : dts / 90000.0, pts / 90000.0, pkt->flags,
               pkt->stream_index, size);
    } else {
        av_log(s, AV_LOG_DEBUG, "dts:%f flags:%d stream:%d size: %d\n",
               dts == NO_TIMESTAMP ? 0.0 : dts / 90000.0, pkt->flags, pkt->stream_index, size);
        pts = dts;
    }
    if (dts == NO_TIMESTAMP)
        dts = pts;   // the header then announces the pts alone
    // A timestamp below zero would wrap in the PES header and make the TiVo times of every
    // later record collapse onto the first. The first packet is the earliest of all (the
    // muxing core hands them over in decoding order), so when it starts before zero the whole
    // recording is moved later by that much.
    if (!ts_shift_set && dts != NO_TIMESTAMP) {
        ts_shift_set = true;
        ts_shift = dts < 0 ? -dts : 0;
    }
    if (pts != NO_TIMESTAMP) {
        pts = std::max<int64_t>(pts + ts_shift, 0);
        dts = std::max<int64_t>(dts + ts_shift, 0);
    }

    const bool audio = id == 0x80 || id == 0xC0;
    if (size > TY_ASSEMBLY_SIZE - MAX_PES_HEADER) {
        av_log(s, AV_LOG_ERROR, "Packet of %d bytes is too large for a TY record, dropped\n",
               size);
        info->packet_count++;
        return 0;
    }

    restart_assembly(pb);
    int flags = 0;
    if (pts != NO_TIMESTAMP)
        flags = pts == dts ? 0x80 : 0xC0;
    if (!audio && info->packet_count == 0)
        flags |= 0x01;
    const int stuffing = audio ? 2 : 1;
    const int header_data = (flags & 0x80 ? 5 : 0) + (flags & 0x40 ? 5 : 0) +
                            (flags & 0x01 ? 3 : 0) + stuffing;
    put_be32(pb, id < 0xC0 ? 0x1BDu : 0x100u | static_cast<unsigned>(id));
    put_be16(pb, 0);
    put_byte(pb, 0x80);
    put_byte(pb, flags);
    put_byte(pb, header_data);
    if (flags & 0x80)
        put_timestamp(pb, (flags & 0x40 ? 0x30 : 0x20) | 1, pts);
    if (flags & 0x40)
        put_timestamp(pb, 0x11, dts);
    if (flags & 0x01) {
        put_byte(pb, 0x10);
        put_be16(pb, 0x6000u | static_cast<unsigned>(info->decoder_buffer_size / 1024));
    }
    for (int k = 0; k < stuffing; k++)
        put_byte(pb, 0xFF);
    const int pes_len = assembled(pb);

    if (audio) {
        TyRecordHeader h = record_header(TY_TYPE_AUDIO,
                                         id == 0x80 ? TY_SUB_AC3_AUDIO : TY_SUB_MPEG_AUDIO, 0);
        const int len = pes_len + size;
        ty_putlen(&h, static_cast<uint32_t>(len));
        putshort(pb->buffer + 4, (len - 6) & 0xFFFF);
        put64(h.bytes + 8, tivo_time(pts));
        ty_copy_rec2(&h, pb->buffer, pes_len, data, size, 0);
        av_log(s, AV_LOG_DEBUG, "Writing audio frame len %d\n", len);
    } else {
        write_video_records(s, data, size, pes_len, pts);
    }

    restart_assembly(pb);
    put_flush_packet(pb);
    info->packet_count++;
    return 0;
}

int mpeg_ty_mux_write_trailer(ConmuxContext* s) noexcept {
    uint8_t* xml = xml_source_buf ? *xml_source_buf : nullptr;
    const int xml_len = xml && xml_source_size ? *xml_source_size : 0;
    ty_copy_finish(xml, xml_len);
    if (xml_source_size && *xml_source_size != 0) {
        *xml_source_size = 0;
        av_freep(xml_source_buf);
    }
    // Nothing is pending in the assembly buffer, so closing the output writes nothing; the
    // close frees the buffer and the handle.
    s->io.cursor = s->io.buffer;
    return 0;
}

}  // namespace

void ty_set_xml_source(uint8_t** buf, int* size) {
    xml_source_buf = buf;
    xml_source_size = size;
}

void tq_ty_mux_reset() {
    last_tivo_timestamp = 0;
    ts_shift = 0;
    ts_shift_set = false;
}

constinit AVMuxer mpegty_muxer = {
    .name = "ty",
    .long_name = "Tivo TY format",
    .mime_type = "video/mpeg",
    .extensions = "ty,ty+",
    .priv_size = 0,
    .audio_codec = CODEC_ID_MP2,
    .video_codec = CODEC_ID_MPEG2VIDEO,
    .write_header = mpeg_ty_mux_write_header,
    .write_packet = mpeg_ty_mux_write_packet,
    .write_trailer = mpeg_ty_mux_write_trailer,
    .flags = 0,
    .set_parameters = nullptr,
    .interleave_packet = nullptr,
    .codec_tags = nullptr,
    .next = nullptr,
};
