// The TY demuxer: reads TiVo TY recordings chunk by chunk, joins the records split over chunks,
// unwraps their PES headers and hands out MPEG-2 video, MPEG audio and AC-3 packets that the
// parsers cut into frames, as for a program stream. A recording on a file also has master
// chunks, which index where every picture group starts and so take a seek to the right chunk,
// and an XML description after its last chunk; on a pipe it is data chunks only.
//
// Damage stays local: a data chunk whose header or record table does not add up is skipped
// with one warning naming its index, a record that cannot be read is dropped, and reading goes
// on with the next one. Memory is one chunk and one record, however long the recording.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#include "codec/mpeg12_tables.h"
#include "codec/parser.h"
#include "container/demux.h"
#include "container/ty.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

constexpr int CHUNK = TY_CHUNK_SIZE;
// The writer builds a record from one PES header and one packet in its assembly buffer.
constexpr int MAX_RECORD = TY_ASSEMBLY_SIZE + 64;
constexpr int MAX_GROUPS = (TY_SEGMENT_CHUNKS + 15) / 16;
constexpr int MASTER_TABLE = 32 + 10 * MAX_GROUPS + 8;   // the part of a master chunk in use
// How far an open looks for the first and last timestamps, and back for the XML description.
constexpr int EDGE_CHUNKS = 8;
constexpr int XML_SEARCH_CHUNKS = 64;
constexpr int MPEG_CLOCK = 90000;

enum StreamKind { KIND_VIDEO, KIND_MPA, KIND_AC3, KIND_COUNT };

enum MasterState : uint8_t {
    MASTER_NONE,          // no master chunk read, or its segment cannot be checked
    MASTER_PLACEHOLDER,   // the writer never filled it in (the run was cut off)
    MASTER_CHECK,         // compared with the segment's chunks once the segment ends
};

struct TyDemuxState {
    uint8_t* chunk;           // the chunk being read
    uint8_t* record;          // a record split over chunks, being joined
    int64_t chunk_index;      // file index of `chunk`
    int64_t next_chunk;       // file index of the next chunk to read
    int64_t chunk_total;      // chunks before the XML description; -1 when unknown (pipe)
    int chunk_bytes;          // bytes of `chunk` the input held
    int rec_count;            // records in the chunk
    int rec_next;             // the next record to take
    int payload_pos;          // offset of its payload
    int seq_index;            // the chunk header's sequence-header record, -1 none
    int skip_to_seq_index;    // the sequence-header record a seek starts at, -1: seq_index
    uint8_t warned;           // the chunk has had its warning
    uint8_t seekable;
    uint8_t ended;
    uint8_t skip_to_seq;      // after a seek: nothing before the chunk's sequence-header record
    uint8_t seek_backward;
    uint64_t seek_time;       // TiVo time a seek aims at; 0 takes the chunk's first group
    uint8_t check_times;      // read from the start: the TiVo times can be checked
    uint8_t tivo_resync;      // records were lost: the next time sets the clamp anew
    int64_t chunk_end_pos;    // input position after the chunk was read; -1 unknown

    // The record being joined.
    uint8_t rec_open;
    uint8_t rec_type, rec_sub;
    int rec_len;
    uint64_t rec_time;
    int64_t rec_pos, rec_chunk;

    int stream_of[KIND_COUNT];           // stream index + 1; 0 while the stream is unseen
    int64_t first_pts[KIND_COUNT];       // from the recording's first and last chunks
    int64_t end_pts[KIND_COUNT];
    int64_t xml_duration;                // seconds; -1 without a readable description

    // TiVo times: the writer counts them in ms from the first timestamped packet and never
    // lets them decrease.
    uint64_t first_ms, last_tivo, prev_time;
    uint8_t any_record;
    uint8_t origin_set;
    int64_t origin;                      // 90 kHz time at TiVo time 0
    int64_t pts_epoch, last_pts;         // unwrapping the 33-bit PES times

    // Picture groups: a sequence-header record is followed by the GOP's and that by the I
    // picture's, all with the time of the packet they came from.
    int expect;                          // TY_SUB_SEQUENCE, TY_SUB_GOP, 0; -1 after a loss
    uint64_t group_time;
    uint8_t group_is_video;

    // The segment being read and its master chunk.
    MasterState master_state;
    int64_t master_chunk;
    int seg_k;                           // chunks after the master, blank chunk included
    uint8_t master[MASTER_TABLE];
    uint64_t seg_group_time[MAX_GROUPS];
    uint8_t seg_bits[MAX_GROUPS][2];
    uint64_t seg_last_time;
};
static_assert(std::is_trivially_default_constructible_v<TyDemuxState> &&
              std::is_trivially_destructible_v<TyDemuxState>);

TyDemuxState* ty_state(ConmuxContext* s) { return static_cast<TyDemuxState*>(s->priv); }

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t be32(const uint8_t* p) { return get32(p); }
uint64_t be64(const uint8_t* p) { return get64(p); }

uint32_t record_length(const uint8_t* h) {
    return uint32_t{h[0]} << 12 | uint32_t{h[1]} << 4 | h[2] >> 4;
}

bool all_bytes(const uint8_t* p, int n, uint8_t v) {
    uint8_t diff = 0;
    for (int i = 0; i < n; i++)
        diff |= static_cast<uint8_t>(p[i] ^ v);
    return diff == 0;
}

bool is_xml_marker(const uint8_t* p, int n) { return n >= TY_XML_MARKER_SIZE && all_bytes(p, TY_XML_MARKER_SIZE, '#'); }

// ---- chunk headers -------------------------------------------------------------------------

// Record count and sequence-header index of a data chunk in either header layout: the current
// one (little-endian count, then the index OR 0x8000 or 0xFFFF; byte 3 always has its top bit)
// or the older one (one byte each, 0xFF for no index).
void chunk_counts(const uint8_t* c, int* count, int* seq) {
    if (c[3] & 0x80) {
        *count = le16(c);
        const int v = le16(c + 2);
        *seq = v == 0xFFFF ? -1 : v & 0x7FFF;
    } else {
        *count = c[0];
        *seq = c[1] == 0xFF ? -1 : c[1];
    }
}

bool valid_subtype(int type, int sub) {
    if (type == TY_TYPE_AUDIO)
        return sub == TY_SUB_MPEG_AUDIO || sub == TY_SUB_AC3_AUDIO || sub == TY_SUB_CONTINUATION;
    if (type == TY_TYPE_VIDEO)
        return sub == TY_SUB_SEQUENCE || sub == TY_SUB_I_PICTURE || sub == TY_SUB_P_PICTURE ||
               sub == TY_SUB_B_PICTURE || sub == TY_SUB_GOP || sub == TY_SUB_CONTINUATION;
    return false;
}

// A master chunk as the writer fills it in: its constant fields and a group count that fits.
bool master_header_sound(const uint8_t* m) {
    const uint32_t n4 = be32(m + 12);
    if (be32(m) != TY_MASTER_MAGIC || be32(m + 4) != 2 || be32(m + 8) != uint32_t(CHUNK) ||
        be32(m + 16) != 8 || be32(m + 20) != 2 || be32(m + 24) != 1000000000 || n4 < 4 + 256 ||
        (n4 - 4) % 256 != 0)
        return false;
    const uint32_t n = (n4 - 4) / 256;
    return n <= uint32_t(TY_SEGMENT_CHUNKS) && be32(m + 28) == 10 * ((n + 15) / 16) + 8;
}

// ---- PES headers ---------------------------------------------------------------------------

struct Pes {
    int stream_id;
    int header_len;        // bytes before the payload
    int64_t pts, dts;      // NO_TIMESTAMP when absent
    const char* fault;     // what is wrong with a header that is still readable; null when none
};

int64_t pes_time(const uint8_t* q) {
    return int64_t{(q[0] >> 1) & 7} << 30 | int64_t{getshort(q + 1) >> 1} << 15 |
           (getshort(q + 3) >> 1);
}

bool marker_bits_ok(const uint8_t* q, int prefix) {
    return (q[0] & 0xF1) == (prefix | 1) && (q[2] & 1) && (q[4] & 1);
}

// Reads the PES header the writer puts in front of a record: start code and stream id, the
// 0x80 byte, flags for PTS, DTS and the P-STD extension, the header length they imply and the
// stuffing (two bytes for audio, one for video). Returns false, with *why, when the header
// cannot be taken apart.
bool parse_pes(const uint8_t* d, int n, bool audio, Pes* pes, const char** why) {
    pes->fault = nullptr;
    pes->pts = pes->dts = NO_TIMESTAMP;
    if (n < 9 || d[0] != 0 || d[1] != 0 || d[2] != 1) {
        *why = "has no PES start code";
        return false;
    }
    pes->stream_id = d[3];
    const int flags = d[7];
    const int ts = flags & 0xC0;
    if ((flags & 0x3E) || ts == 0x40) {
        *why = "has PES flags this writer never sets";
        return false;
    }
    const int stuffing = audio ? 2 : 1;
    const int want = (ts == 0x80 ? 5 : ts == 0xC0 ? 10 : 0) + (flags & 0x01 ? 3 : 0) + stuffing;
    if (d[8] != want) {
        *why = "has a PES header data length that does not match its flags";
        return false;
    }
    pes->header_len = 9 + want;
    if (pes->header_len > n) {
        *why = "is shorter than its PES header";
        return false;
    }
    if (d[6] != 0x80)
        pes->fault = "has a damaged PES header (byte 6)";
    const uint8_t* q = d + 9;
    if (ts) {
        if (!marker_bits_ok(q, ts == 0xC0 ? 0x30 : 0x20))
            pes->fault = "has damaged marker bits in its PTS";
        pes->pts = pes->dts = pes_time(q);
        q += 5;
    }
    if (ts == 0xC0) {
        if (!marker_bits_ok(q, 0x10))
            pes->fault = "has damaged marker bits in its DTS";
        pes->dts = pes_time(q);
        q += 5;
    }
    if (flags & 0x01) {
        if (q[0] != 0x10 || (q[1] & 0xE0) != 0x60)
            pes->fault = "has a damaged P-STD extension";
        q += 3;
    }
    for (int i = 0; i < stuffing; i++)
        if (q[i] != 0xFF)
            pes->fault = "has a damaged PES stuffing byte";
    return true;
}

// Frame duration in 90 kHz units of an MPEG audio or AC-3 frame header; 0 when unknown.
int64_t audio_frame_ticks(const uint8_t* p, int n, bool ac3) {
    if (ac3) {
        Ac3HeaderInfo info;
        if (n < 7 || tq_ac3_parse_header(p, &info) != 0 || info.sample_rate <= 0)
            return 0;
        return int64_t{1536} * MPEG_CLOCK / info.sample_rate;
    }
    if (n < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0)
        return 0;
    static constexpr int rates[3] = {44100, 48000, 32000};
    const int version = (p[1] >> 3) & 3;   // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const int layer = 4 - ((p[1] >> 1) & 3);
    const int sr = (p[2] >> 2) & 3;
    if (version == 1 || layer == 4 || sr == 3)
        return 0;
    const int rate = rates[sr] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    const int samples = layer == 1 ? 384 : (layer == 3 && version != 3) ? 576 : 1152;
    return int64_t{samples} * MPEG_CLOCK / rate;
}

// ---- warnings ------------------------------------------------------------------------------

// One warning per chunk: later faults in the same chunk are usually the first one's echo.
__attribute__((format(printf, 3, 4))) void warn_chunk(ConmuxContext* s, int64_t chunk,
                                                      const char* fmt, ...) {
    TyDemuxState* m = ty_state(s);
    if (chunk == m->chunk_index) {
        if (m->warned)
            return;
        m->warned = 1;
    }
    char text[200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    av_log(s, AV_LOG_ERROR, "chunk %" PRId64 ": %s\n", chunk, text);
}

// ---- segments and their master chunks ------------------------------------------------------

void finish_segment(ConmuxContext* s) {
    TyDemuxState* m = ty_state(s);
    if (m->master_state != MASTER_CHECK) {
        m->master_state = MASTER_NONE;
        return;
    }
    m->master_state = MASTER_NONE;
    const int n = m->seg_k;
    if (n == 0)
        return;
    uint8_t want[MASTER_TABLE] = {};
    const int groups = (n + 15) / 16;
    put32(want + 12, static_cast<uint32_t>(n) * 256 + 4);
    put32(want + 28, static_cast<uint32_t>(10 * groups + 8));
    for (int g = 0; g < groups; g++) {
        put64(want + 32 + 10 * g, m->seg_group_time[g]);
        want[32 + 10 * g + 8] = m->seg_bits[g][0];
        want[32 + 10 * g + 9] = m->seg_bits[g][1];
    }
    put64(want + 32 + 10 * groups, m->seg_last_time);
    const bool same = std::memcmp(want + 12, m->master + 12, 4) == 0 &&
                      std::memcmp(want + 28, m->master + 28, 4) == 0 &&
                      std::memcmp(want + 32, m->master + 32, 10 * groups + 8) == 0;
    if (!same)
        av_log(s, AV_LOG_ERROR, "chunk %" PRId64 ": the master chunk does not index the %d chunks "
               "of its segment as they are\n", m->master_chunk, n);
}

void start_segment(ConmuxContext* s, const uint8_t* c) {
    TyDemuxState* m = ty_state(s);
    finish_segment(s);
    m->master_chunk = m->chunk_index;
    m->seg_k = 0;
    m->seg_last_time = 0;
    std::memset(m->seg_group_time, 0, sizeof(m->seg_group_time));
    std::memset(m->seg_bits, 0, sizeof(m->seg_bits));
    std::memcpy(m->master, c, MASTER_TABLE);
    if (all_bytes(c + 4, CHUNK - 4, 0)) {
        m->master_state = MASTER_PLACEHOLDER;
    } else if (master_header_sound(c)) {
        m->master_state = MASTER_CHECK;
    } else {
        m->master_state = MASTER_NONE;
        warn_chunk(s, m->chunk_index, "the master chunk's header is damaged");
    }
}

// A data chunk of the segment was read; seq_time is its sequence time (0: none).
void note_segment_chunk(TyDemuxState* m, uint64_t seq_time) {
    const int j = m->seg_k++;
    if (m->master_state != MASTER_CHECK)
        return;
    if (j >= TY_SEGMENT_CHUNKS) {
        m->master_state = MASTER_NONE;   // longer than any segment the writer makes
        return;
    }
    if (seq_time == 0)
        return;
    if (m->seg_group_time[j / 16] == 0)
        m->seg_group_time[j / 16] = seq_time;
    m->seg_bits[j / 16][(j % 16) / 8] |= static_cast<uint8_t>(1 << (j % 8));
    m->seg_last_time = seq_time;
}

// ---- streams and packets -------------------------------------------------------------------

AVElemStream* stream_for(ConmuxContext* s, StreamKind kind) {
    TyDemuxState* m = ty_state(s);
    if (m->stream_of[kind])
        return s->streams[m->stream_of[kind] - 1];
    static constexpr int ids[KIND_COUNT] = {0x1E0, 0x1C0, 0x80};
    static constexpr CodecID codecs[KIND_COUNT] = {CODEC_ID_MPEG2VIDEO, CODEC_ID_MP2, CODEC_ID_AC3};
    AVElemStream* st = av_new_stream(s, ids[kind]);
    if (!st)
        return nullptr;
    st->codec->codec_type = kind == KIND_VIDEO ? CODEC_TYPE_VIDEO : CODEC_TYPE_AUDIO;
    st->codec->codec_id = codecs[kind];
    st->parse_mode = PARSE_FULL;
    if (m->first_pts[kind] != NO_TIMESTAMP && m->end_pts[kind] != NO_TIMESTAMP &&
        m->end_pts[kind] > m->first_pts[kind]) {
        st->start_time = m->first_pts[kind];
        st->duration = m->end_pts[kind] - m->first_pts[kind];
    }
    m->stream_of[kind] = st->index + 1;
    return st;
}

// PES times are 33 bits; the writer's TiVo times come from the full presentation time.
int64_t unwrap_pts(TyDemuxState* m, int64_t pts) {
    constexpr int64_t WRAP = int64_t{1} << 33;
    int64_t v = pts + m->pts_epoch;
    if (m->last_pts != 0 && v < m->last_pts - WRAP / 2) {
        m->pts_epoch += WRAP;
        v += WRAP;
    }
    m->last_pts = v;
    return v;
}

// The writer's TiVo time for a packet presented at pts: milliseconds from the first
// timestamped packet (0 leaves the origin unset), never below the latest time written.
uint64_t expected_tivo_time(TyDemuxState* m, int64_t pts) {
    int64_t ms = pts / 90;
    if (ms < 0)
        ms = 0;
    if (m->first_ms == 0) {
        m->first_ms = static_cast<uint64_t>(ms);
        return 0;
    }
    const uint64_t u = std::max(static_cast<uint64_t>(ms), m->first_ms);
    return std::max((u - m->first_ms) * 1000000, m->last_tivo);
}

// TiVo nanoseconds as 90 kHz ticks.
int64_t tivo_ticks(uint64_t t) {
    return static_cast<int64_t>(t / 100000 * 9 + t % 100000 * 9 / 100000);
}

int emit(ConmuxContext* s, AVDataPacket* pkt, StreamKind kind, const uint8_t* d, int n,
         int64_t pts, int64_t dts, int64_t pos) {
    AVElemStream* st = stream_for(s, kind);
    if (!st || n <= 0)
        return 0;
    if (st->discard >= DISCARD_ALL)
        return 0;
    if (int ret = av_new_packet(pkt, n); ret < 0)
        return ret;
    std::memcpy(pkt->data, d, static_cast<size_t>(n));
    pkt->pts = pts;
    pkt->dts = dts;
    pkt->pos = pos;
    pkt->stream_index = st->index;
    return 1;
}

// One whole record: 1 with a packet, 0 when it gives none, negative on failure.
int take_record(ConmuxContext* s, AVDataPacket* pkt, const uint8_t* d, int n, int type, int sub,
                uint64_t t, int64_t chunk, int64_t pos) {
    TyDemuxState* m = ty_state(s);
    if (m->any_record && t < m->prev_time)
        warn_chunk(s, chunk, "a record's TiVo time goes back");
    m->any_record = 1;
    m->prev_time = t;
    const bool audio = type == TY_TYPE_AUDIO;
    const int was = m->expect;
    m->expect = 0;

    if (!audio) {
        const bool is_gop = sub == TY_SUB_GOP, is_i = sub == TY_SUB_I_PICTURE;
        const bool bare_gop = is_gop && n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 1 && d[3] == 0xB8;
        if (was >= 0 && ((was == TY_SUB_SEQUENCE && !is_gop) || (was == TY_SUB_GOP && !is_i) ||
                         (is_i && was != TY_SUB_GOP) || (bare_gop && was != TY_SUB_SEQUENCE)))
            warn_chunk(s, chunk, "a picture group's records are out of order");
        if (is_i || bare_gop) {
            // These records have no PES header: they take the time of the packet they came from.
            if (was > 0 && t != m->group_time)
                warn_chunk(s, chunk, "a picture group's records differ in TiVo time");
            if (was <= 0) {
                m->group_time = t;
                m->group_is_video = 1;
            }
            if (is_gop)
                m->expect = TY_SUB_GOP;
            if (!m->group_is_video)
                return 0;
            return emit(s, pkt, KIND_VIDEO, d, n, NO_TIMESTAMP, NO_TIMESTAMP, pos);
        }
    }

    Pes pes;
    const char* why = nullptr;
    if (!parse_pes(d, n, audio, &pes, &why)) {
        warn_chunk(s, chunk, "a record %s", why);
        if (!audio) {
            // The group's other records are still the video's.
            m->group_is_video = 1;
            m->group_time = t;
            m->expect = sub == TY_SUB_SEQUENCE ? TY_SUB_SEQUENCE : sub == TY_SUB_GOP ? TY_SUB_GOP : 0;
        }
        return 0;
    }
    if (pes.fault)
        warn_chunk(s, chunk, "a record %s", pes.fault);

    StreamKind kind;
    int len = n;
    if (audio) {
        const int want = sub == TY_SUB_AC3_AUDIO ? 0xBD : 0xC0;
        if (pes.stream_id != want) {
            warn_chunk(s, chunk, "an audio record is in a PES packet of stream 0x%02x", pes.stream_id);
            return 0;
        }
        kind = sub == TY_SUB_AC3_AUDIO ? KIND_AC3 : KIND_MPA;
        // The record length is rounded up to 4; the PES length (mod 65536) tells the true end.
        const int plen = getshort(d + 4);
        int true_len = 0;
        for (int cand = std::max(n - 3, pes.header_len); cand <= n; cand++)
            if (cand >= 6 && ((cand - 6) & 0xFFFF) == plen)
                true_len = cand;
        if (true_len == 0) {
            warn_chunk(s, chunk, "an audio record's PES length does not fit the record");
            while (len > pes.header_len && len > n - 3 && d[len - 1] == 0)
                len--;
        } else {
            if (!all_bytes(d + true_len, n - true_len, 0))
                warn_chunk(s, chunk, "the padding after an audio frame is not zero");
            len = true_len;
        }
    } else {
        kind = KIND_VIDEO;
        const uint8_t* pl = d + pes.header_len;
        const int pn = n - pes.header_len;
        if (getshort(d + 4) != 0)
            warn_chunk(s, chunk, "a video record's PES packet length is not 0");
        const int code = pn >= 4 && pl[0] == 0 && pl[1] == 0 && pl[2] == 1 ? pl[3] : -1;
        if (sub == TY_SUB_SEQUENCE || sub == TY_SUB_GOP) {
            if (code != (sub == TY_SUB_SEQUENCE ? 0xB3 : 0xB8))
                warn_chunk(s, chunk, "a picture group's first record has the wrong start code");
            m->expect = sub;
            m->group_time = t;
            m->group_is_video = pes.stream_id == 0xE0;
        } else {
            if (code != 0 || pn < 6)
                warn_chunk(s, chunk, "a picture record does not start with a picture start code");
            else if (((((pl[4] << 8 | pl[5]) >> 3) & 3) == 2) != (sub == TY_SUB_P_PICTURE))
                warn_chunk(s, chunk, "a picture's coding type does not match its record");
        }
        if (pes.stream_id != 0xE0)
            return 0;   // another stream the writer's video path took in: not read here
    }

    int64_t pts = pes.pts, dts = pes.dts;
    if (pts != NO_TIMESTAMP) {
        const int64_t full = unwrap_pts(m, pts);
        if (!m->origin_set) {
            m->origin_set = 1;
            m->origin = full - tivo_ticks(t);
        }
        if (m->tivo_resync)
            m->tivo_resync = 0;   // the records before were not all seen: nothing to compare
        else if (m->check_times && expected_tivo_time(m, full) != t)
            warn_chunk(s, chunk, "a record's TiVo time does not follow from its PES time");
    } else {
        // No PES time: the TiVo time stands in, as presentation time for audio and as decoding
        // time for video (TiVo times never decrease, like decoding times).
        const int64_t v = ((m->origin_set ? m->origin : 0) + tivo_ticks(t)) & ((int64_t{1} << 33) - 1);
        if (audio)
            pts = v;
        else
            dts = v;
    }
    m->last_tivo = std::max(m->last_tivo, t);
    return emit(s, pkt, kind, d + pes.header_len, len - pes.header_len, pts, dts, pos);
}

// ---- reading chunks ------------------------------------------------------------------------

// Checks a data chunk's header and record table. The records then lie one after the other
// from the end of the table, each a multiple of 4 bytes, and nothing but zeros follows them.
bool open_data_chunk(ConmuxContext* s) {
    TyDemuxState* m = ty_state(s);
    const uint8_t* c = m->chunk;
    const int64_t idx = m->chunk_index;
    int count, seq;
    chunk_counts(c, &count, &seq);
    if (count < 1 || count > TY_MAX_RECORDS) {
        warn_chunk(s, idx, "its header claims %d records", count);
        return false;
    }
    const int hdr = chunk_hdr_len(count);
    if (hdr > m->chunk_bytes) {
        warn_chunk(s, idx, "the recording ends inside its record table");
        return false;
    }
    int64_t pos = hdr;
    int first_seq = -1;
    for (int i = 0; i < count; i++) {
        const uint8_t* h = c + 4 + 16 * i;
        const uint32_t len = record_length(h);
        if (len % 4) {
            warn_chunk(s, idx, "record %d has a length of %u, not a multiple of 4", i, len);
            return false;
        }
        if (pos + len > CHUNK) {
            warn_chunk(s, idx, "record %d runs past the end of the chunk", i);
            return false;
        }
        if (first_seq < 0 && h[3] == TY_TYPE_VIDEO && (h[2] & 0x0F) == TY_SUB_SEQUENCE)
            first_seq = i;
        pos += len;
    }
    // The chunk is read; what follows only earns a warning.
    if (seq != first_seq)
        warn_chunk(s, idx, "its header names the wrong sequence-header record");
    if (pos < m->chunk_bytes && !all_bytes(c + pos, m->chunk_bytes - static_cast<int>(pos), 0))
        warn_chunk(s, idx, "the bytes after its last record are not zero");
    for (int i = 0; i < count; i++) {
        const uint8_t* h = c + 4 + 16 * i;
        if (!valid_subtype(h[3], h[2] & 0x0F) || be32(h + 4) != 0) {
            warn_chunk(s, idx, "record %d has a type or subtype that no TY record has", i);
            break;
        }
    }
    m->rec_count = count;
    m->rec_next = 0;
    m->payload_pos = hdr;
    m->seq_index = seq >= 0 && seq < count ? seq : -1;
    if (m->skip_to_seq && m->seek_time && first_seq >= 0) {
        // A chunk may hold several picture groups: start at the one the seek aims at, the
        // last that starts at or before the time (or the first at or after it).
        int pick = -1;
        for (int i = first_seq; i < count; i++) {
            const uint8_t* h = c + 4 + 16 * i;
            if (h[3] != TY_TYPE_VIDEO || (h[2] & 0x0F) != TY_SUB_SEQUENCE)
                continue;
            const uint64_t t = be64(h + 8);
            if (m->seek_backward ? t <= m->seek_time || pick < 0 : t < m->seek_time || pick < 0)
                pick = i;
            if (t > m->seek_time || (!m->seek_backward && t == m->seek_time))
                break;
        }
        m->skip_to_seq_index = pick;
    }
    uint64_t seq_time = 0;
    if (m->seq_index >= 0) {
        seq_time = be64(c + 4 + 16 * m->seq_index + 8);
        if (seq_time == 0)
            seq_time = 1;
    }
    note_segment_chunk(m, seq_time);
    return true;
}

// Reads up to n bytes, whatever the reads in between return: the bytes read.
int read_fully(AVByteIO* pb, uint8_t* dest, int n) {
    int done = 0;
    while (done < n) {
        const int got = get_buffer(pb, dest + done, n - done);
        if (got <= 0)
            break;
        done += got;
    }
    return done;
}

void close_pending(TyDemuxState* m) { m->rec_open = 0; }

// Forgets the chunk being read. With lost, reading resumes somewhere in the middle: the order
// of picture groups and the clamp of the TiVo times start anew.
void reset_reading(TyDemuxState* m, bool lost) {
    m->rec_count = m->rec_next = 0;
    m->rec_open = 0;
    m->expect = lost ? -1 : 0;
    m->tivo_resync = lost;
    m->any_record = 0;
    m->ended = 0;
    m->chunk_index = -1;
    m->seq_index = -1;
    m->skip_to_seq_index = -1;
    if (lost) {
        m->check_times = 0;
        m->master_state = MASTER_NONE;   // the segment is no longer read from its start
    }
}

// The input was moved under the demuxer (a seek of the demuxing core by bytes, or one that
// gave up half way): reading goes on at the next chunk boundary.
void resync(ConmuxContext* s) {
    TyDemuxState* m = ty_state(s);
    AVByteIO* pb = &s->io;
    const int64_t at = url_ftell(pb);
    const int64_t next = (std::max<int64_t>(at, 0) + CHUNK - 1) / CHUNK;
    reset_reading(m, true);
    m->next_chunk = next;
    m->skip_to_seq = 1;
    m->chunk_end_pos = at;
    if (next * CHUNK != at) {
        if (url_fseek(pb, next * CHUNK, SEEK_SET) < 0)
            m->ended = 1;
        m->chunk_end_pos = next * CHUNK;
    }
}

// Loads the next data chunk: 0, or -5 at the end of the recording.
int next_data_chunk(ConmuxContext* s) {
    TyDemuxState* m = ty_state(s);
    AVByteIO* pb = &s->io;
    for (;;) {
        if (m->ended)
            return ERR_IO;
        if (m->chunk_total >= 0 && m->next_chunk >= m->chunk_total) {
            m->ended = 1;
            finish_segment(s);
            return ERR_IO;
        }
        const int got = read_fully(pb, m->chunk, CHUNK);
        m->chunk_end_pos = url_ftell(pb);
        m->chunk_index = m->next_chunk++;
        m->chunk_bytes = got;
        m->warned = 0;
        if (got < CHUNK)
            std::memset(m->chunk + got, 0, static_cast<size_t>(CHUNK - got));
        if (got <= 0 || is_xml_marker(m->chunk, got)) {
            m->ended = 1;
            finish_segment(s);
            return ERR_IO;
        }
        if (got < CHUNK) {
            warn_chunk(s, m->chunk_index, "the recording ends %d bytes into it", got);
            m->warned = 0;   // what can still be read of it may have faults of its own
            m->ended = 1;
        }
        if (got >= 4 && be32(m->chunk) == TY_MASTER_MAGIC) {
            close_pending(m);
            if (got == CHUNK)
                start_segment(s, m->chunk);
            continue;
        }
        if (got >= 2 && le16(m->chunk) == 0xFFFF) {
            if (!all_bytes(m->chunk, got, 0xFF))
                warn_chunk(s, m->chunk_index, "the blank chunk holds bytes other than 0xFF");
            m->seg_k++;
            continue;
        }
        if (open_data_chunk(s))
            return 0;
        // Skipped: the record it may have continued is lost with it, the master chunk cannot
        // be checked against a segment with a hole, and the next picture group may start
        // anywhere.
        close_pending(m);
        m->master_state = MASTER_NONE;
        m->seg_k++;
        m->expect = -1;
        m->tivo_resync = 1;
    }
}

int ty_read_packet(ConmuxContext* s, AVDataPacket* pkt) noexcept {
    TyDemuxState* m = ty_state(s);
    if (m->chunk_end_pos != -1 && url_ftell(&s->io) != m->chunk_end_pos)
        resync(s);
    for (;;) {
        if (m->rec_next >= m->rec_count) {
            const int ret = next_data_chunk(s);
            if (ret < 0) {
                // A record still being joined is as complete as it will get.
                if (m->rec_open) {
                    m->rec_open = 0;
                    const int r = take_record(s, pkt, m->record, m->rec_len, m->rec_type,
                                              m->rec_sub, m->rec_time, m->rec_chunk, m->rec_pos);
                    if (r != 0)
                        return r < 0 ? r : 0;
                }
                return ret;
            }
        }
        const int i = m->rec_next++;
        const uint8_t* h = m->chunk + 4 + 16 * i;
        const int len = static_cast<int>(record_length(h));
        const int type = h[3], sub = h[2] & 0x0F;
        const uint64_t t = be64(h + 8);
        const int at = m->payload_pos;
        m->payload_pos += len;
        const uint8_t* d = m->chunk + at;
        const int64_t pos = m->chunk_index * CHUNK + at;
        const int avail = std::min(len, std::max(0, m->chunk_bytes - at));
        // A piece that ends the chunk exactly may go on in the next one.
        const bool fills = i == m->rec_count - 1 && at + len == CHUNK;
        const int64_t chunk = m->chunk_index;

        if (m->skip_to_seq) {
            const int from = m->skip_to_seq_index >= 0 ? m->skip_to_seq_index : m->seq_index;
            if (i < from || (i == 0 && sub == TY_SUB_CONTINUATION))
                continue;
            m->seek_time = 0;
            m->skip_to_seq = 0;
        }
        if (avail < len) {
            m->rec_next = m->rec_count;   // cut off by the end of the recording, as warned
            continue;
        }

        if (sub == TY_SUB_CONTINUATION && valid_subtype(type, sub)) {
            if (i != 0 || !m->rec_open) {
                warn_chunk(s, chunk, "record %d continues no record", i);
                m->rec_open = 0;
                continue;
            }
            if (type != m->rec_type || t != m->rec_time)
                warn_chunk(s, chunk, "a record's continuation differs in type or time");
            if (m->rec_len + len > MAX_RECORD) {
                warn_chunk(s, chunk, "a split record grows longer than any record can be");
                m->rec_open = 0;
                continue;
            }
            std::memcpy(m->record + m->rec_len, d, static_cast<size_t>(len));
            m->rec_len += len;
            if (fills)
                continue;
            m->rec_open = 0;
            const int r = take_record(s, pkt, m->record, m->rec_len, m->rec_type, m->rec_sub,
                                      m->rec_time, m->rec_chunk, m->rec_pos);
            if (r != 0)
                return r < 0 ? r : 0;
            continue;
        }

        // A record that was waiting for a continuation was complete after all.
        if (m->rec_open) {
            m->rec_open = 0;
            m->rec_next--;   // this record again, after the waiting one
            m->payload_pos = at;
            const int r = take_record(s, pkt, m->record, m->rec_len, m->rec_type, m->rec_sub,
                                      m->rec_time, m->rec_chunk, m->rec_pos);
            if (r != 0)
                return r < 0 ? r : 0;
            continue;
        }
        if (!valid_subtype(type, sub))
            continue;   // warned when the chunk was opened
        if (fills) {
            m->rec_open = 1;
            m->rec_type = static_cast<uint8_t>(type);
            m->rec_sub = static_cast<uint8_t>(sub);
            m->rec_time = t;
            m->rec_chunk = chunk;
            m->rec_pos = pos;
            m->rec_len = len;
            std::memcpy(m->record, d, static_cast<size_t>(len));
            continue;
        }
        const int r = take_record(s, pkt, d, len, type, sub, t, chunk, pos);
        if (r != 0)
            return r < 0 ? r : 0;
    }
}

// ---- opening -------------------------------------------------------------------------------

// Reads chunk `index` of a seekable input into buf (n bytes from its start): the bytes read.
int read_chunk_at(AVByteIO* pb, int64_t index, uint8_t* buf, int n) {
    if (url_fseek(pb, index * CHUNK, SEEK_SET) < 0)
        return 0;
    return read_fully(pb, buf, n);
}

// The earliest or latest PES time of each stream among a data chunk's records, the origin of
// the TiVo times, and the frame period of the first sequence header.
struct EdgeScan {
    int64_t pts[KIND_COUNT];
    int64_t frame_ticks[KIND_COUNT];
    bool origin_set;
    int64_t origin;
    uint64_t first_seq_time;   // the writer's measure of the duration starts here
};

void scan_edge_chunk(const uint8_t* c, int bytes, bool latest, EdgeScan* e) {
    int count, seq;
    chunk_counts(c, &count, &seq);
    if (count < 1 || count > TY_MAX_RECORDS || chunk_hdr_len(count) > bytes)
        return;
    if (seq >= 0 && seq < count && e->first_seq_time == 0) {
        e->first_seq_time = be64(c + 4 + 16 * seq + 8);
        if (e->first_seq_time == 0)
            e->first_seq_time = 1;
    }
    int64_t pos = chunk_hdr_len(count);
    for (int i = 0; i < count; i++) {
        const uint8_t* h = c + 4 + 16 * i;
        const int len = static_cast<int>(record_length(h));
        if (pos + len > bytes)
            return;
        const uint8_t* d = c + pos;
        pos += len;
        const int type = h[3], sub = h[2] & 0x0F;
        const bool audio = type == TY_TYPE_AUDIO;
        if (!audio && (type != TY_TYPE_VIDEO || sub == TY_SUB_I_PICTURE || sub == TY_SUB_CONTINUATION))
            continue;
        if (audio && sub != TY_SUB_MPEG_AUDIO && sub != TY_SUB_AC3_AUDIO)
            continue;
        Pes pes;
        const char* why;
        if (!parse_pes(d, len, audio, &pes, &why) || pes.pts == NO_TIMESTAMP)
            continue;
        StreamKind kind;
        if (audio)
            kind = sub == TY_SUB_AC3_AUDIO ? KIND_AC3 : KIND_MPA;
        else if (pes.stream_id == 0xE0)
            kind = KIND_VIDEO;
        else
            continue;
        if (!e->origin_set) {
            const uint64_t t = be64(h + 8);
            e->origin_set = true;
            e->origin = pes.pts - static_cast<int64_t>(t / 100000 * 9 + t % 100000 * 9 / 100000);
        }
        const uint8_t* pl = d + pes.header_len;
        const int pn = len - pes.header_len;
        if (audio && e->frame_ticks[kind] == 0)
            e->frame_ticks[kind] = audio_frame_ticks(pl, pn, kind == KIND_AC3);
        // frame_rate_code 15 is reserved: the table has no entry for it.
        if (!audio && sub == TY_SUB_SEQUENCE && e->frame_ticks[kind] == 0 && pn >= 8 &&
            (pl[7] & 15) < 15) {
            const AVRatio r = tq_frame_rate_tab[pl[7] & 15];
            if (r.num > 0)
                e->frame_ticks[kind] = int64_t{MPEG_CLOCK} * r.den / r.num;
        }
        int64_t& slot = e->pts[kind];
        if (slot == NO_TIMESTAMP || (latest ? pes.pts > slot : pes.pts < slot))
            slot = pes.pts;
    }
}

bool is_data_chunk(const uint8_t* c) {
    if (be32(c) == TY_MASTER_MAGIC || le16(c) == 0xFFFF || is_xml_marker(c, CHUNK))
        return false;
    int count, seq;
    chunk_counts(c, &count, &seq);
    return count >= 1 && count <= TY_MAX_RECORDS;
}

// The description after the last chunk: its Duration element, and whether its markers frame
// it. *chunks receives the number of chunks before it, counting a last chunk cut short.
void read_description(ConmuxContext* s, int64_t size, int64_t* chunks) {
    TyDemuxState* m = ty_state(s);
    AVByteIO* pb = &s->io;
    *chunks = (size + CHUNK - 1) / CHUNK;
    m->xml_duration = -1;
    uint8_t* c = m->chunk;
    int64_t at = -1;
    // It starts at a chunk boundary, usually the last one; a long description spans chunks.
    for (int64_t k = (size - 1) / CHUNK; k >= 0 && k >= (size - 1) / CHUNK - XML_SEARCH_CHUNKS; k--) {
        const int got = read_chunk_at(pb, k, c, TY_XML_MARKER_SIZE);
        if (is_xml_marker(c, got)) {
            at = k;
            break;
        }
        if (got >= 4 && (be32(c) == TY_MASTER_MAGIC || le16(c) == 0xFFFF))
            break;   // the chunks have begun: there is no description
    }
    if (at < 0 && size % CHUNK >= 2 * TY_XML_MARKER_SIZE + 1) {
        // What follows the last whole chunk ends with a marker: a description whose opening
        // marker is damaged, not a chunk cut short.
        uint8_t tail[TY_XML_MARKER_SIZE];
        if (url_fseek(pb, size - TY_XML_MARKER_SIZE, SEEK_SET) >= 0 &&
            read_fully(pb, tail, TY_XML_MARKER_SIZE) == TY_XML_MARKER_SIZE &&
            is_xml_marker(tail, TY_XML_MARKER_SIZE)) {
            *chunks = size / CHUNK;
            av_log(s, AV_LOG_ERROR, "the XML description at offset %" PRId64 " does not begin "
                   "with its marker line\n", size / CHUNK * CHUNK);
            return;
        }
    }
    if (at < 0)
        return;
    *chunks = at;
    const int64_t len = size - at * CHUNK;
    // The Duration element sits near the start; the end marker closes the text.
    const int head = static_cast<int>(std::min<int64_t>(len, CHUNK));
    const int got = read_chunk_at(pb, at, c, head);
    bool framed = got > TY_XML_MARKER_SIZE && c[TY_XML_MARKER_SIZE] == '\n' && len >= 2 * TY_XML_MARKER_SIZE + 1;
    if (framed) {
        uint8_t tail[TY_XML_MARKER_SIZE];
        framed = url_fseek(pb, size - TY_XML_MARKER_SIZE, SEEK_SET) >= 0 &&
                 read_fully(pb, tail, TY_XML_MARKER_SIZE) == TY_XML_MARKER_SIZE &&
                 is_xml_marker(tail, TY_XML_MARKER_SIZE);
    }
    if (!framed) {
        av_log(s, AV_LOG_ERROR, "the XML description at offset %" PRId64 " is not framed by its "
               "marker lines\n", at * CHUNK);
        return;
    }
    static constexpr char tag[] = "<Duration>";
    const uint8_t* p = std::search(c + TY_XML_MARKER_SIZE, c + got, tag, tag + sizeof tag - 1);
    if (p == c + got)
        return;
    p += sizeof tag - 1;
    int64_t v = 0;
    int digits = 0;
    while (p < c + got && *p >= '0' && *p <= '9' && digits < 12) {
        v = v * 10 + (*p++ - '0');
        digits++;
    }
    if (digits && p < c + got && *p == '<')
        m->xml_duration = v;
}

// On a file: where the chunks end, the first and last times of every stream and the origin of
// the TiVo times. Nothing here is needed to read the recording; it makes the description and
// seeking exact.
void survey_recording(ConmuxContext* s) {
    TyDemuxState* m = ty_state(s);
    AVByteIO* pb = &s->io;
    const int64_t size = url_fsize(pb);
    if (size <= 0)
        return;
    int64_t chunks;
    read_description(s, size, &chunks);
    m->chunk_total = chunks;

    EdgeScan first{}, last{};
    for (int k = 0; k < KIND_COUNT; k++)
        first.pts[k] = last.pts[k] = NO_TIMESTAMP;
    uint8_t* c = m->chunk;
    // A few data chunks at either end; a stretch of damage is not searched through.
    int seen = 0;
    for (int64_t k = 0; k < chunks && k < 8 * EDGE_CHUNKS && seen < EDGE_CHUNKS; k++) {
        const int got = read_chunk_at(pb, k, c, CHUNK);
        if (got < CHUNK || !is_data_chunk(c))
            continue;
        scan_edge_chunk(c, got, false, &first);
        seen++;
    }
    seen = 0;
    uint64_t last_chunk_time = 0;
    for (int64_t k = chunks - 1; k >= 0 && k >= chunks - 8 * EDGE_CHUNKS && seen < EDGE_CHUNKS; k--) {
        const int got = read_chunk_at(pb, k, c, CHUNK);
        if (got < CHUNK || !is_data_chunk(c))
            continue;
        if (seen == 0)
            last_chunk_time = be64(c + 12);
        scan_edge_chunk(c, got, true, &last);
        seen++;
        bool all = true;
        for (int kind = 0; kind < KIND_COUNT; kind++)
            if (first.pts[kind] != NO_TIMESTAMP && last.pts[kind] == NO_TIMESTAMP)
                all = false;
        if (all)
            break;
    }
    for (int k = 0; k < KIND_COUNT; k++) {
        m->first_pts[k] = first.pts[k];
        if (last.pts[k] != NO_TIMESTAMP)
            m->end_pts[k] = last.pts[k] + std::max(first.frame_ticks[k], last.frame_ticks[k]);
    }
    if (first.origin_set) {
        m->origin_set = 1;
        m->origin = first.origin;
    }
    // The writer measures the duration from the first sequence header to the first record of
    // the last data chunk, in whole seconds, and writes it into the description.
    if (m->xml_duration >= 0 && first.first_seq_time && last_chunk_time) {
        const int64_t d = static_cast<int64_t>(last_chunk_time - first.first_seq_time) / 1000000000;
        if (std::max<int64_t>(d, 0) != m->xml_duration)
            av_log(s, AV_LOG_ERROR, "the XML description gives a duration of %" PRId64 " s, the "
                   "chunks one of %" PRId64 " s\n", m->xml_duration, std::max<int64_t>(d, 0));
    }
    // Without times from the chunks, the description's duration is the next best thing.
    if (m->xml_duration > 0 && first.origin_set) {
        for (int k = 0; k < KIND_COUNT; k++)
            if (m->first_pts[k] != NO_TIMESTAMP && m->end_pts[k] == NO_TIMESTAMP)
                m->end_pts[k] = m->first_pts[k] + m->xml_duration * MPEG_CLOCK;
    }
}

int ty_read_header(ConmuxContext* s, AVOpenParams*) noexcept {
    TyDemuxState* m = ty_state(s);
    m->chunk = static_cast<uint8_t*>(av_malloc(CHUNK));
    m->record = static_cast<uint8_t*>(av_malloc(MAX_RECORD));
    if (!m->chunk || !m->record)
        return ERR_NO_MEMORY;
    s->context_flags |= CONTEXT_NO_HEADER;
    m->chunk_total = -1;
    m->xml_duration = -1;
    for (int k = 0; k < KIND_COUNT; k++)
        m->first_pts[k] = m->end_pts[k] = NO_TIMESTAMP;
    reset_reading(m, false);
    m->check_times = 1;
    m->chunk_end_pos = -1;
    AVByteIO* pb = &s->io;
    const int64_t start = url_ftell(pb);
    m->seekable = !pb->streamed && start == 0 && url_fsize(pb) > 0;
    if (m->seekable) {
        survey_recording(s);
        if (url_fseek(pb, 0, SEEK_SET) < 0)
            return ERR_IO;
    }
    m->next_chunk = 0;
    return 0;
}

int ty_read_close(ConmuxContext* s) noexcept {
    TyDemuxState* m = ty_state(s);
    av_freep(&m->chunk);
    av_freep(&m->record);
    return 0;
}

// ---- seeking -------------------------------------------------------------------------------

// The TiVo time of chunk `index`'s sequence-header record, 0 when it has none (or it cannot be
// read).
uint64_t chunk_seq_time(AVByteIO* pb, int64_t index, uint8_t* buf) {
    if (read_chunk_at(pb, index, buf, TY_CHUNK_HEADER_SIZE) < TY_CHUNK_HEADER_SIZE || !is_data_chunk(buf))
        return 0;
    int count, seq;
    chunk_counts(buf, &count, &seq);
    if (seq < 0 || seq >= count)
        return 0;
    const uint8_t* h = buf + 4 + 16 * seq;
    if (h[3] != TY_TYPE_VIDEO || (h[2] & 0x0F) != TY_SUB_SEQUENCE)
        return 0;
    const uint64_t t = be64(h + 8);
    return t ? t : 1;
}

// The chunk to start from for TiVo time `target`, found through the master chunks: the last
// chunk whose picture group starts at or before it (backward), or the first at or after it.
// Group times only grow, so the tables tell the group; the group's chunks tell their own
// times. -1 when the master chunks cannot say.
int64_t find_seek_chunk(ConmuxContext* s, uint64_t target, bool backward) {
    TyDemuxState* m = ty_state(s);
    AVByteIO* pb = &s->io;
    uint8_t* buf = m->chunk;
    struct Group {
        int64_t first_chunk = -1;   // file index of the group's chunk 0
        uint8_t bits[2] = {};
    } at_or_before, after;
    uint8_t master[MASTER_TABLE];
    for (int64_t seg = 0; seg * TY_SEGMENT_CHUNKS < m->chunk_total && after.first_chunk < 0; seg++) {
        const int64_t base = seg * TY_SEGMENT_CHUNKS;
        if (read_chunk_at(pb, base, master, MASTER_TABLE) < MASTER_TABLE || !master_header_sound(master)) {
            if (seg == 0)
                return -1;
            break;   // a segment the writer could not index: seek among the ones before
        }
        const int groups = static_cast<int>((be32(master + 12) - 4) / 256 + 15) / 16;
        for (int g = 0; g < groups; g++) {
            const uint8_t* e = master + 32 + 10 * g;
            const uint64_t t = be64(e);
            if (t == 0)
                continue;
            Group& slot = t <= target ? at_or_before : after;
            slot.first_chunk = base + 1 + 16 * int64_t{g};
            slot.bits[0] = e[8];
            slot.bits[1] = e[9];
            if (t > target)
                break;
        }
    }
    int64_t best = -1, next = -1;
    uint64_t best_time = 0;
    if (at_or_before.first_chunk >= 0) {
        for (int b = 0; b < 16 && next < 0; b++) {
            if (!(at_or_before.bits[b / 8] & (1 << (b % 8))))
                continue;
            const int64_t chunk = at_or_before.first_chunk + b;
            const uint64_t t = chunk_seq_time(pb, chunk, buf);
            if (t == 0)
                continue;
            if (t <= target) {
                best = chunk;
                best_time = t;
            } else {
                next = chunk;
            }
        }
    }
    if (next < 0 && after.first_chunk >= 0) {
        for (int b = 0; b < 16 && next < 0; b++)
            if (after.bits[b / 8] & (1 << (b % 8)))
                next = after.first_chunk + b;
    }
    if (backward || (best >= 0 && best_time == target))
        return best >= 0 ? best : next;
    return next >= 0 ? next : best;
}

int ty_read_seek(ConmuxContext* s, int stream_index, int64_t timestamp, int flags) noexcept {
    TyDemuxState* m = ty_state(s);
    if (!m->seekable || m->chunk_total <= 0 || !m->origin_set || stream_index < 0 ||
        static_cast<uint32_t>(stream_index) >= s->stream_count)
        return ERR_CANNOT_SEEK;
    const AVElemStream* st = s->streams[stream_index];
    const int64_t ts = av_rescale(timestamp, int64_t{st->time_base.num} * MPEG_CLOCK, st->time_base.den);
    const int64_t rel = ts - m->origin;
    const uint64_t target = rel <= 0 ? 0 : static_cast<uint64_t>(av_rescale(rel, 1000000000, MPEG_CLOCK));
    const int64_t chunk = find_seek_chunk(s, target, flags & SEEK_BACKWARD);
    if (chunk < 0 || url_fseek(&s->io, chunk * CHUNK, SEEK_SET) < 0) {
        // The search read chunks over the one being taken apart.
        reset_reading(m, true);
        m->chunk_end_pos = -2;
        return ERR_CANNOT_SEEK;
    }
    reset_reading(m, true);
    m->next_chunk = chunk;
    m->skip_to_seq = 1;
    m->seek_time = target ? target : 1;
    m->seek_backward = (flags & SEEK_BACKWARD) != 0;
    m->chunk_end_pos = chunk * CHUNK;
    return 0;
}

// ---- probing -------------------------------------------------------------------------------

// A master chunk is unmistakable. A recording from a pipe starts with a data chunk: a record
// count, then a table of 16-byte record headers with a type byte, a subtype and four zero
// bytes each, whose lengths fit the chunk; neither a program stream nor any bare elementary
// stream starts like that.
int ty_probe(AVProbeBuffer* p) noexcept {
    const uint8_t* b = p->bytes;
    const int n = p->byte_count;
    if (n < 20)
        return 0;
    if (be32(b) == TY_MASTER_MAGIC) {
        if (n >= 32 && master_header_sound(b))
            return 100;
        // A master chunk with a damaged field is still one: most of its constants stand.
        int constants = 0;
        for (const auto& [at, v] : {std::pair{4, 2u}, {8, uint32_t(CHUNK)}, {16, 8u}, {20, 2u},
                                    {24, 1000000000u}})
            constants += n >= 32 && be32(b + at) == v;
        if (constants >= 4)
            return 100;
        if (all_bytes(b + 4, std::min(n, CHUNK) - 4, 0))
            return 80;   // a placeholder the writer never filled in
        return 0;
    }
    int count, seq;
    chunk_counts(b, &count, &seq);
    if (count < 1 || count > TY_MAX_RECORDS || seq >= count)
        return 0;
    const int visible = std::min(count, (n - 4) / 16);
    int64_t pos = chunk_hdr_len(count);
    for (int i = 0; i < visible; i++) {
        const uint8_t* h = b + 4 + 16 * i;
        const int type = h[3], sub = h[2] & 0x0F;
        const uint32_t len = record_length(h);
        if (!valid_subtype(type, sub) || be32(h + 4) != 0 || len % 4 || (i > 0 && sub == TY_SUB_CONTINUATION))
            return 0;
        pos += len;
        if (pos > CHUNK)
            return 0;
    }
    if (visible >= 3)
        return 90;
    return visible == 2 ? 60 : 30;
}

}  // namespace

constinit AVDemuxer ty_demuxer = {
    .name = "ty",
    .long_name = "Tivo TY format",
    .priv_size = sizeof(TyDemuxState),
    .probe = ty_probe,
    .read_header = ty_read_header,
    .read_packet = ty_read_packet,
    .read_close = ty_read_close,
    .read_seek = ty_read_seek,
    .read_timestamp = nullptr,
    .flags = FMT_SHOW_IDS,
    .extensions = "ty,ty+",
};
