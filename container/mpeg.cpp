// container/mpeg.cpp: MPEG-1 system and MPEG-2 program streams (VOB, VCD, SVCD). There is no
// header: the reader scans for start codes, creates a stream when a stream id first shows up
// and returns every PES payload as one raw packet; the parsers cut the frames.
#include "container/mpeg.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <type_traits>

#include "container/demux.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/rational.h"

static_assert(std::is_trivially_default_constructible_v<MpegPsDemuxState> &&
              std::is_trivially_destructible_v<MpegPsDemuxState>);

namespace {

MpegPsDemuxState* ps_state(ConmuxContext* s) { return static_cast<MpegPsDemuxState*>(s->priv); }

// get_byte and get_be16 with the buffered case inline: headers are read a byte at a time.
inline int ps_byte(AVByteIO* pb) { return pb->cursor < pb->limit ? *pb->cursor++ : get_byte(pb); }

inline unsigned int ps_be16(AVByteIO* pb) {
    const unsigned int hi = static_cast<unsigned int>(ps_byte(pb));
    return hi << 8 | static_cast<unsigned int>(ps_byte(pb));
}

// Skips n bytes even where the byte stream cannot seek that far (pipes, memory blocks): the
// rest is read and dropped, so the reader always moves forward.
void skip_bytes(AVByteIO* pb, int64_t n) {
    if (n <= 0)
        return;
    if (url_fskip(pb, n) >= 0)
        return;
    uint8_t scratch[1024];
    while (n > 0 && !url_feof(pb)) {
        const int chunk = n < static_cast<int64_t>(sizeof scratch) ? static_cast<int>(n)
                                                                  : static_cast<int>(sizeof scratch);
        const int got = get_buffer(pb, scratch, chunk);
        if (got <= 0)
            break;
        n -= got;
    }
}

int vcd_probe(const AVProbeBuffer* p) {
    const uint8_t* b = p->bytes;
    if (p->byte_count >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "CDXA", 4) == 0)
        return 100;
    return 0;
}

int mpegps_probe(AVProbeBuffer* p) noexcept {
    if (int score = vcd_probe(p))
        return score;
    uint32_t code = 0xFFFFFFFF;
    int sys = 0, pack = 0, priv1 = 0, video = 0, audio = 0;
    for (int i = 0; i < p->byte_count; i++) {
        code = (code << 8) | p->bytes[i];
        if ((code & 0xFFFFFF00) != 0x100)
            continue;
        if (code == SYSTEM_HEADER_START_CODE)
            sys++;
        else if (code == PRIVATE_STREAM_1)
            priv1++;
        else if (code == PACK_START_CODE)
            pack++;
        else if ((code & 0xF0) == VIDEO_ID)
            video++;
        else if ((code & 0xE0) == AUDIO_ID)
            audio++;
    }
    // Packs that carry the PES packets (at most about one each) make a program stream.
    if (sys && sys * 9 <= pack * 10)
        return 52;
    const int pes = priv1 + video + audio;
    if (pes && int64_t{pes} * 9 <= int64_t{pack} * 10)
        return 52;
    // A bare PES stream of a single elementary stream.
    if ((video != 0) != (audio != 0) && video + audio > 1 && !sys && !pack)
        return 52;
    return video || audio ? 25 : 0;
}

int mpegps_read_header(ConmuxContext* s, AVOpenParams*) noexcept {
    ps_state(s)->header_state = 0xFF;
    s->context_flags |= CONTEXT_NO_HEADER;
    return 0;
}

// The next start code (0x100 to 0x1FF) within *size_left bytes, continuing from *state; -1 when
// the bytes or the input run out first.
int find_next_start_code(AVByteIO* pb, int* size_left, uint32_t* state) {
    uint32_t st = *state;
    int left = *size_left;
    int code = -1;
    while (left > 0 && code < 0) {
        if (pb->cursor >= pb->limit) {
            // Refill through the byte layer, one byte, then scan its buffer directly.
            const int v = url_fgetc(pb);
            if (v < 0)
                break;
            left--;
            const bool prefix = st == 0x000001;
            st = ((st << 8) | static_cast<uint32_t>(v)) & 0xFFFFFF;
            if (prefix)
                code = static_cast<int>(st);
            continue;
        }
        const uint8_t* p = pb->cursor;
        const int64_t buffered = pb->limit - p;
        const uint8_t* const end = p + (buffered < left ? buffered : left);
        while (p < end) {
            const bool prefix = st == 0x000001;
            st = ((st << 8) | *p++) & 0xFFFFFF;
            if (prefix) {
                code = static_cast<int>(st);
                break;
            }
        }
        left -= static_cast<int>(p - pb->cursor);
        pb->cursor = const_cast<uint8_t*>(p);
    }
    *state = st;
    *size_left = left;
    return code;
}

// A 33-bit timestamp in the 5-byte form: 4 bits, then three bits of the value and a marker in
// the first byte, then two 16-bit words of 15 bits each followed by a marker.
int64_t read_timestamp_bytes(AVByteIO* pb, int first) {
    const int c = first < 0 ? ps_byte(pb) : first;
    int64_t ts = static_cast<int64_t>((c >> 1) & 0x07) << 30;
    ts |= static_cast<int64_t>(ps_be16(pb) >> 1) << 15;
    ts |= static_cast<int64_t>(ps_be16(pb) >> 1);
    return ts;
}

void read_stream_map(AVByteIO* pb, MpegPsDemuxState* m) {
    ps_be16(pb);   // program_stream_map_length: the inner lengths are what count
    ps_byte(pb);   // current_next_indicator, program_stream_map_version
    ps_byte(pb);   // marker bits
    skip_bytes(pb, ps_be16(pb));   // program_stream_info
    int map_left = static_cast<int>(ps_be16(pb));
    while (map_left >= 4 && !url_feof(pb)) {
        const int type = ps_byte(pb);
        const int id = ps_byte(pb);
        const int info_len = static_cast<int>(ps_be16(pb));
        m->stream_types[id] = static_cast<uint8_t>(type);
        skip_bytes(pb, info_len);
        map_left -= 4 + info_len;
    }
    get_be32(pb);   // CRC_32
}

// No start code within MPEGPS_MAX_SYNC_SIZE bytes from gap_start: data was lost or damaged
// (a zeroed or unreadable stretch of a recording). Everything after the gap is still worth
// reading, so the scan goes on, through the byte layer and without holding anything, to the
// next pack header. Its code, or -1 at the end of the input. Each gap is reported once.
int cross_gap(ConmuxContext* s, int64_t gap_start) {
    MpegPsDemuxState* m = ps_state(s);
    AVByteIO* pb = &s->io;
    int code;
    for (;;) {
        int size_left = INT32_MAX;
        code = find_next_start_code(pb, &size_left, &m->header_state);
        if (code == PACK_START_CODE)
            break;
        if (code < 0 && (size_left > 0 || url_feof(pb)))
            return -1;
    }
    if (m->searching)
        return code;
    const int64_t pack = url_ftell(pb) - 4;
    for (int64_t reported : m->gaps_reported)
        if (reported == pack + 1)
            return code;
    m->gaps_reported[m->gap_index] = pack + 1;
    m->gap_index = (m->gap_index + 1) & 3;
    av_log(s, 0, "no start code in the %lld bytes at offset %lld: reading on at the pack header "
                 "at offset %lld\n",
           static_cast<long long>(pack - gap_start), static_cast<long long>(gap_start),
           static_cast<long long>(pack));
    return code;
}

bool carries_payload(int code) {
    return code == PRIVATE_STREAM_1 || (code >= AUDIO_START_CODE && code <= 0x1EF) ||
           code == EXTENDED_STREAM_ID;
}

}  // namespace

int tq_mpegps_read_pes_header(ConmuxContext* s, int64_t* ppos, int* pstream_id, int64_t* ppts,
                              int64_t* pdts) {
    MpegPsDemuxState* m = ps_state(s);
    AVByteIO* pb = &s->io;
    // Where scanning resumes when a header turns out to be corrupt: just behind the last start
    // code found, so nothing it might have hidden is lost.
    int64_t resync = url_ftell(pb);
    for (;;) {
        m->header_state = 0xFF;
        int size_left = MPEGPS_MAX_SYNC_SIZE;
        int code = find_next_start_code(pb, &size_left, &m->header_state);
        if (code < 0 && size_left == 0 && !url_feof(pb))
            code = cross_gap(s, url_ftell(pb) - MPEGPS_MAX_SYNC_SIZE);
        if (code < 0)
            return ERR_IO;
        resync = url_ftell(pb);

        if (code == PROGRAM_STREAM_MAP) {
            read_stream_map(pb, m);
            continue;
        }
        if (code == PADDING_STREAM || code == PRIVATE_STREAM_2) {
            skip_bytes(pb, ps_be16(pb));
            continue;
        }
        // Packs and system headers are scanned through: their fields hold no start codes
        // that would be taken for a PES packet in a well-formed stream.
        if (!carries_payload(code))
            continue;

        const int64_t pos = resync - 4;
        int len = static_cast<int>(ps_be16(pb));
        int64_t pts = NO_TIMESTAMP, dts = NO_TIMESTAMP;
        bool corrupt = false;
        int c = 0;
        for (;;) {   // stuffing_byte
            if (len < 1) {
                corrupt = true;
                break;
            }
            c = ps_byte(pb);
            len--;
            if (c != 0xFF)
                break;
        }
        if (!corrupt) {
            if ((c & 0xC0) == 0x40) {   // MPEG-1 STD_buffer_scale and size
                ps_byte(pb);
                c = ps_byte(pb);
                len -= 2;
            }
            if ((c & 0xE0) == 0x20) {   // MPEG-1 PTS, perhaps DTS
                pts = dts = read_timestamp_bytes(pb, c);
                len -= 4;
                if (c & 0x10) {
                    dts = read_timestamp_bytes(pb, -1);
                    len -= 5;
                }
            } else if ((c & 0xC0) == 0x80) {   // MPEG-2 PES header
                const int flags = ps_byte(pb);
                int header_len = ps_byte(pb);
                len -= 2;
                if (header_len > len) {
                    corrupt = true;
                } else {
                    len -= header_len;
                    if (flags & 0x80) {
                        pts = dts = read_timestamp_bytes(pb, -1);
                        header_len -= 5;
                        if (flags & 0x40) {
                            dts = read_timestamp_bytes(pb, -1);
                            header_len -= 5;
                        }
                    }
                    if (flags & 0x01) {   // PES_extension
                        const int ext = ps_byte(pb);
                        header_len--;
                        if (ext & 0x40) {
                            // pack_header_field: never legal inside a program stream.
                            corrupt = true;
                        } else {
                            // PES_private_data (16), packet sequence counter (2), P-STD
                            // buffer (2), by their flags.
                            int skip = (ext >> 4) & 0x0B;
                            skip += skip & 0x09;
                            skip_bytes(pb, skip);
                            header_len -= skip;
                            if (ext & 0x01) {   // PES_extension_field
                                const int ext2_len = ps_byte(pb);
                                header_len--;
                                if ((ext2_len & 0x7F) > 0) {
                                    const int id_ext = ps_byte(pb);
                                    if (!(id_ext & 0x80))
                                        code = ((code & 0xFF) << 8) | id_ext;
                                    header_len--;
                                }
                            }
                        }
                    }
                    if (!corrupt && header_len < 0)
                        corrupt = true;
                    if (!corrupt)
                        skip_bytes(pb, header_len);
                }
            } else if (c != 0x0F) {
                continue;   // not a PES header after all
            }
        }
        if (!corrupt && code == PRIVATE_STREAM_1 && !m->stream_types[PRIVATE_STREAM_1 & 0xFF]) {
            code = ps_byte(pb);   // sub_stream_id
            len--;
            if (code >= 0x80 && code <= 0xCF) {
                // Audio sub-streams: frame count and first access unit pointer.
                ps_byte(pb);
                ps_byte(pb);
                ps_byte(pb);
                len -= 3;
                if (code >= 0xB0 && code <= 0xBF) {   // MLP has one byte more
                    ps_byte(pb);
                    len--;
                }
            }
        }
        if (corrupt || len < 0) {
            url_fseek(pb, resync, SEEK_SET);
            continue;
        }
        if (ppos) {
            *ppos = pos;
            if (dts != NO_TIMESTAMP) {
                for (uint32_t i = 0; i < s->stream_count; i++)
                    if (s->streams[i]->id == code)
                        av_add_index_entry(s->streams[i], pos, dts, 0, 0, INDEX_KEYFRAME);
            }
        }
        *pstream_id = code;
        *ppts = pts;
        *pdts = dts;
        return len;
    }
}

namespace {

struct NewStreamKind {
    int type;
    CodecID codec_id;   // CODEC_ID_NONE: not a stream this reader delivers
};

NewStreamKind kind_from_map(int stream_type) {
    switch (stream_type) {
    case STREAM_TYPE_VIDEO_MPEG1:
    case STREAM_TYPE_VIDEO_MPEG2: return {CODEC_TYPE_VIDEO, CODEC_ID_MPEG2VIDEO};
    case STREAM_TYPE_AUDIO_MPEG1:
    case STREAM_TYPE_AUDIO_MPEG2: return {CODEC_TYPE_AUDIO, CODEC_ID_MP3};
    case STREAM_TYPE_AUDIO_AAC: return {CODEC_TYPE_AUDIO, CODEC_ID_AAC};
    case STREAM_TYPE_VIDEO_MPEG4: return {CODEC_TYPE_VIDEO, CODEC_ID_MPEG4};
    case STREAM_TYPE_VIDEO_H264: return {CODEC_TYPE_VIDEO, CODEC_ID_H264};
    case STREAM_TYPE_AUDIO_AC3: return {CODEC_TYPE_AUDIO, CODEC_ID_AC3};
    default: return {CODEC_TYPE_DATA, CODEC_ID_NONE};
    }
}

// head: the first bytes of the payload, for telling AVS video from MPEG video.
NewStreamKind kind_from_id(int id, const uint8_t* head, int head_size) {
    if (id >= 0x1E0 && id <= 0x1EF) {
        static constexpr uint8_t cavs_seq[4] = {0, 0, 1, 0xB0};
        if (head_size >= 8 && std::memcmp(head, cavs_seq, 4) == 0 && (head[6] != 0 || head[7] != 1))
            return {CODEC_TYPE_VIDEO, CODEC_ID_CAVS};
        return {CODEC_TYPE_VIDEO, CODEC_ID_MPEG2VIDEO};
    }
    if (id >= 0x1C0 && id <= 0x1DF)
        return {CODEC_TYPE_AUDIO, CODEC_ID_MP2};
    if (id >= 0x80 && id <= 0x87)
        return {CODEC_TYPE_AUDIO, CODEC_ID_AC3};
    if ((id >= 0x88 && id <= 0x8F) || (id >= 0x98 && id <= 0x9F))
        return {CODEC_TYPE_AUDIO, CODEC_ID_DTS};
    if (id >= 0xA0 && id <= 0xAF)
        return {CODEC_TYPE_AUDIO, CODEC_ID_PCM_S16BE};
    if (id >= 0xB0 && id <= 0xBF)
        return {CODEC_TYPE_AUDIO, CODEC_ID_MLP};
    if (id >= 0xC0 && id <= 0xCF)
        return {CODEC_TYPE_AUDIO, CODEC_ID_AC3};
    if (id >= 0x20 && id <= 0x3F)
        return {CODEC_TYPE_SUBTITLE, CODEC_ID_DVD_SUBTITLE};
    if (id >= 0xFD55 && id <= 0xFD5F)
        return {CODEC_TYPE_VIDEO, CODEC_ID_VC1};
    return {CODEC_TYPE_DATA, CODEC_ID_NONE};
}

// Lends len payload bytes to the packet until the next read: where they lie in the byte
// stream's buffer with room for a bit reader's padding behind them (the parsers read no byte
// past a payload), they are lent from there, else they are read into the demuxer's payload
// block with 8 zero bytes behind them. A payload cut short by the end of the input gives a
// shorter packet; 0 bytes give -5.
int read_payload(MpegPsDemuxState* m, AVByteIO* pb, AVDataPacket* pkt, int len) {
    if (len < 0 || len > INT_MAX - PACKET_PADDING_SIZE)
        return ERR_NO_MEMORY;
    if (len > 0 && pb->limit - pb->cursor >= int64_t{len} + PACKET_PADDING_SIZE) {
        av_init_packet(pkt);
        pkt->data = pb->cursor;
        pkt->size = len;
        pkt->release = av_destruct_packet_nofree;
        pb->cursor += len;
        return 0;
    }
    if (len + PACKET_PADDING_SIZE > m->payload_capacity) {
        // A PES length field holds at most 65535: one block of that size serves every packet.
        const int capacity = std::max(len, 65535) + PACKET_PADDING_SIZE;
        auto* block = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(capacity)));
        if (!block)
            return ERR_NO_MEMORY;
        av_free(m->payload);
        m->payload = block;
        m->payload_capacity = capacity;
    }
    av_init_packet(pkt);
    pkt->data = m->payload;
    pkt->size = len;
    pkt->release = av_destruct_packet_nofree;
    const int got = get_buffer(pb, pkt->data, len);
    const int kept = got > 0 ? got : 0;
    std::memset(pkt->data + kept, 0, static_cast<size_t>(len - kept) + PACKET_PADDING_SIZE);
    if (got < len) {
        if (got <= 0) {
            av_free_packet(pkt);
            return ERR_IO;
        }
        pkt->size = got;
    }
    return 0;
}

int mpegps_read_packet(ConmuxContext* s, AVDataPacket* pkt) noexcept {
    MpegPsDemuxState* m = ps_state(s);
    AVByteIO* pb = &s->io;
    for (;;) {
        int64_t pos = -1, pts, dts;
        int id;
        int len = tq_mpegps_read_pes_header(s, &pos, &id, &pts, &dts);
        if (len < 0)
            return len;

        // An empty payload carries nothing; handed on, it would read as a flush request.
        if (len == 0)
            continue;

        AVElemStream* st = nullptr;
        for (uint32_t i = 0; i < s->stream_count; i++) {
            if (s->streams[i]->id == id) {
                st = s->streams[i];
                break;
            }
        }
        bool have_payload = false;
        if (!st) {
            NewStreamKind kind;
            if (const int map_type = m->stream_types[id & 0xFF]) {
                kind = kind_from_map(map_type);
            } else if (id >= 0x1E0 && id <= 0x1EF) {
                // The payload decides between AVS and MPEG video; read it first so that
                // nothing has to be pushed back into a byte stream that may not seek.
                if (int ret = read_payload(m, pb, pkt, len); ret < 0)
                    return ret;
                have_payload = true;
                kind = kind_from_id(id, pkt->data, pkt->size);
            } else {
                kind = kind_from_id(id, nullptr, 0);
            }
            if (kind.codec_id != CODEC_ID_NONE)
                st = av_new_stream(s, id);
            if (!st) {
                if (have_payload)
                    av_free_packet(pkt);
                else
                    skip_bytes(pb, len);
                continue;
            }
            st->codec->codec_type = kind.type;
            st->codec->codec_id = kind.codec_id;
            st->parse_mode = kind.codec_id == CODEC_ID_PCM_S16BE ? PARSE_NONE : PARSE_FULL;
        }
        if (st->discard >= DISCARD_ALL) {
            if (have_payload)
                av_free_packet(pkt);
            else
                skip_bytes(pb, len);
            continue;
        }
        if (id >= 0xA0 && id <= 0xAF && !have_payload) {
            // DVD LPCM: emphasis, mute and frame number; quantisation, sample rate and
            // channels; dynamic range.
            if (len <= 3) {
                skip_bytes(pb, len);
                continue;
            }
            static constexpr int lpcm_rates[4] = {48000, 96000, 44100, 32000};
            ps_byte(pb);
            const int b1 = ps_byte(pb);
            ps_byte(pb);
            len -= 3;
            SonvidContext* codec = st->codec;
            codec->sample_rate = lpcm_rates[(b1 >> 4) & 3];
            codec->channels = 1 + (b1 & 7);
            codec->bit_rate = codec->channels * codec->sample_rate * 2;
        }
        if (!have_payload) {
            if (int ret = read_payload(m, pb, pkt, len); ret < 0)
                return ret;
        }
        pkt->pts = pts;
        pkt->dts = dts;
        pkt->pos = pos;
        pkt->stream_index = st->index;
        return 0;
    }
}

int mpegps_read_close(ConmuxContext* s) noexcept {
    MpegPsDemuxState* m = ps_state(s);
    av_freep(&m->payload);
    m->payload_capacity = 0;
    return 0;
}

int64_t mpegps_read_dts(ConmuxContext* s, int stream_index, int64_t* ppos, int64_t) noexcept {
    if (stream_index < 0 || static_cast<uint32_t>(stream_index) >= s->stream_count)
        return NO_TIMESTAMP;
    const int want = s->streams[stream_index]->id;
    if (url_fseek(&s->io, *ppos, SEEK_SET) < 0)
        return NO_TIMESTAMP;
    MpegPsDemuxState* m = ps_state(s);
    m->searching = 1;
    for (;;) {
        int64_t pos = -1, pts, dts;
        int id;
        const int len = tq_mpegps_read_pes_header(s, &pos, &id, &pts, &dts);
        if (len < 0) {
            m->searching = 0;
            return NO_TIMESTAMP;
        }
        if (id == want && dts != NO_TIMESTAMP) {
            m->searching = 0;
            *ppos = pos;
            return dts;
        }
        skip_bytes(&s->io, len);
    }
}

}  // namespace

constinit AVDemuxer mpegps_demuxer = {
    .name = "mpeg",
    .long_name = "MPEG PS format",
    .priv_size = sizeof(MpegPsDemuxState),
    .probe = mpegps_probe,
    .read_header = mpegps_read_header,
    .read_packet = mpegps_read_packet,
    .read_close = mpegps_read_close,
    .read_seek = nullptr,
    .read_timestamp = mpegps_read_dts,
    .flags = FMT_SHOW_IDS,
};
