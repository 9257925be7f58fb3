// Program stream packs: the pack and system headers, the PES packet that fills each pack
// exactly, and the scheduler that picks the stream of the next pack from the modelled
// decoder buffers and the system clock.
#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>

#include "container/byteio.h"
#include "container/mpeg.h"
#include "container/mpegenc.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/rational.h"

namespace {

// At most this many bytes of VCD padding sectors follow one data pack: about half a second
// of the disc, and a run of zeros short enough for readers that give up looking for a start
// code after 100000 bytes.
constexpr int VCD_MAX_PAD_BYTES = 90000;

// MSB-first writer into a small header buffer; fields of up to 24 bits.
struct HeaderBits {
    uint8_t* buf;
    int bytes = 0;
    uint32_t acc = 0;   // the low nacc bits are pending, nacc < 8 between calls
    int nacc = 0;

    void put(int n, uint32_t v) {
        acc = (acc << n) | (v & ((uint32_t{1} << n) - 1));
        nacc += n;
        while (nacc >= 8) {
            nacc -= 8;
            buf[bytes++] = uint8_t(acc >> nacc);
        }
        acc &= (uint32_t{1} << nacc) - 1;
    }
    void put32(uint32_t v) {
        put(16, v >> 16);
        put(16, v & 0xFFFF);
    }
};

PsStreamInfo* info(ConmuxContext* s, int i) {
    return static_cast<PsStreamInfo*>(s->streams[i]->priv);
}

int put_pack_header(const MpegMuxState* m, uint8_t* buf, int64_t t) {
    const uint64_t ts = uint64_t(t);
    HeaderBits b{buf};
    b.put32(PACK_START_CODE);
    if (m->mpeg2)
        b.put(2, 1);
    else
        b.put(4, 2);
    b.put(3, uint32_t(ts >> 30) & 7);
    b.put(1, 1);
    b.put(15, uint32_t(ts >> 15) & 0x7FFF);
    b.put(1, 1);
    b.put(15, uint32_t(ts) & 0x7FFF);
    b.put(1, 1);
    if (m->mpeg2)
        b.put(9, 0);   // SCR extension
    b.put(1, 1);
    b.put(22, uint32_t(m->rate_units));
    b.put(1, 1);
    if (m->mpeg2) {
        b.put(1, 1);
        b.put(5, 0x1F);   // reserved
        b.put(3, 0);      // no pack stuffing
    }
    return b.bytes;
}

void put_bound(HeaderBits& b, int id, int scale, int bound) {
    b.put(8, uint32_t(id));
    b.put(2, 3);
    b.put(1, uint32_t(scale));
    b.put(13, uint32_t(bound) & 0x1FFF);
}

// System header for stream id only_id, or for every stream when only_id is 0.
int put_system_header(ConmuxContext* s, uint8_t* buf, int only_id) {
    const auto* m = static_cast<const MpegMuxState*>(s->priv);
    HeaderBits b{buf};
    b.put32(SYSTEM_HEADER_START_CODE);
    b.put(16, 0);   // length, patched below
    b.put(1, 1);
    b.put(22, uint32_t(m->rate_units));
    b.put(1, 1);
    // A VCD header for one stream announces only that stream's kind.
    b.put(6, (m->vcd && only_id == VIDEO_ID) ? 0 : uint32_t(m->audio_bound));
    b.put(1, 0);                  // fixed rate
    b.put(1, m->vcd ? 1 : 0);     // constrained parameters
    b.put(1, (m->vcd || m->dvd) ? 1 : 0);   // audio lock
    b.put(1, (m->vcd || m->dvd) ? 1 : 0);   // video lock
    b.put(1, 1);
    b.put(5, (m->vcd && only_id == AUDIO_ID) ? 0 : uint32_t(m->video_bound));
    b.put(8, m->dvd ? 0x7F : 0xFF);   // DVD: no packet rate restriction

    if (m->dvd) {
        int video = 0, mpeg_audio = 0, private1 = 0;
        for (uint32_t i = 0; i < s->stream_count; i++) {
            const PsStreamInfo* p = info(s, int(i));
            if (p->id >= VIDEO_ID && p->id <= 0xEF)
                video = std::max(video, p->buffer_size_bound);
            else if (p->id >= AUDIO_ID && p->id <= 0xC7)
                mpeg_audio = std::max(mpeg_audio, p->buffer_size_bound);
            else if (p->id < AUDIO_ID)
                private1 = std::max(private1, p->buffer_size_bound);
        }
        if (mpeg_audio == 0)
            mpeg_audio = 4096;
        put_bound(b, 0xB9, 1, video / 1024);        // all video streams
        put_bound(b, 0xB8, 0, mpeg_audio / 128);    // all MPEG audio streams
        put_bound(b, 0xBD, 0, private1 / 128);
        put_bound(b, 0xBF, 1, 2);
    } else {
        bool private_done = false;
        for (uint32_t i = 0; i < s->stream_count; i++) {
            const PsStreamInfo* p = info(s, int(i));
            if (m->vcd && only_id != 0 && p->id != only_id)
                continue;
            if (p->id < AUDIO_ID) {
                if (private_done)
                    continue;
                private_done = true;
                put_bound(b, 0xBD, 0, p->buffer_size_bound / 128);
            } else if (p->id < VIDEO_ID) {
                put_bound(b, p->id, 0, p->buffer_size_bound / 128);
            } else {
                put_bound(b, p->id, 1, p->buffer_size_bound / 1024);
            }
        }
    }
    const int len = b.bytes - 6;
    buf[4] = uint8_t(len >> 8);
    buf[5] = uint8_t(len);
    return b.bytes;
}

uint8_t* put_be16_at(uint8_t* q, unsigned v) {
    q[0] = uint8_t(v >> 8);
    q[1] = uint8_t(v);
    return q + 2;
}

uint8_t* put_be32_at(uint8_t* q, unsigned v) {
    return put_be16_at(put_be16_at(q, v >> 16), v & 0xFFFF);
}

uint8_t* fill_at(uint8_t* q, int n, int value) {
    if (n > 0) {
        std::memset(q, value, size_t(n));
        q += n;
    }
    return q;
}

uint8_t* put_timestamp_at(uint8_t* q, int prefix, int64_t t) {
    const uint64_t ts = uint64_t(t);
    *q++ = uint8_t((prefix << 4) | ((ts >> 29) & 0x0E) | 1);
    q = put_be16_at(q, unsigned(((ts >> 14) & 0xFFFE) | 1));
    return put_be16_at(q, unsigned(((ts << 1) & 0xFFFE) | 1));
}

template <uint8_t V>
struct Filled {
    uint8_t bytes[1024];
    constexpr Filled() : bytes() {
        for (uint8_t& b : bytes)
            b = V;
    }
};
constexpr Filled<0x00> zero_bytes;
constexpr Filled<0xFF> ff_bytes;

// n bytes of value, 0x00 or 0xFF.
void put_zeros(AVByteIO* pb, int n, int value) {
    const uint8_t* chunk = value ? ff_bytes.bytes : zero_bytes.bytes;
    while (n > 0) {
        const int k = n < int(sizeof(zero_bytes.bytes)) ? n : int(sizeof(zero_bytes.bytes));
        put_buffer(pb, chunk, k);
        n -= k;
    }
}

// Writes the next n unwritten bytes of the stream's frames, from mux_queue on; the frames
// themselves are marked written by the caller. false when fewer are queued.
bool put_queued(AVByteIO* pb, const PsStreamInfo* stream, int n) {
    if (n < 0 || n > stream->queued_bytes)
        return false;
    for (const PsFrameDesc* d = stream->mux_queue; n > 0 && d; d = d->next) {
        const int k = std::min(n, d->unwritten);
        put_buffer(pb, d->data + (d->size - d->unwritten), k);
        n -= k;
    }
    return n == 0;
}

// The DVD navigation packets: PCI and DSI, zero-filled.
void put_nav_packets(AVByteIO* pb) {
    put_be32(pb, PRIVATE_STREAM_2);
    put_be16(pb, 0x03D4);
    put_byte(pb, 0x00);
    put_zeros(pb, 979, 0);
    put_be32(pb, PRIVATE_STREAM_2);
    put_be16(pb, 0x03FA);
    put_byte(pb, 0x01);
    put_zeros(pb, 1017, 0);
}

// Packs collect in the byte stream's buffer, which goes out when it fills and at the end of
// the file: one write for a buffer full of packs rather than one for each. An output with a
// packet limit (a datagram protocol) still sends each pack on its own, so that every pack
// starts a packet and a lost packet costs whole packs only.
void end_pack(AVByteIO* pb) {
    if (pb->max_packet > 0)
        put_flush_packet(pb);
}

// Writes one pack of exactly packet_size bytes for stream i at SCR t. pts and dts belong to
// the frame that starts in the pack (pts NO_TIMESTAMP when none); trailer_size counts the
// bytes of a partly written frame at the head of the queue. Returns the elementary stream
// bytes written.
int write_pack(ConmuxContext* s, int i, int64_t pts, int64_t dts, int64_t t, int trailer_size) {
    auto* m = static_cast<MpegMuxState*>(s->priv);
    PsStreamInfo* stream = info(s, i);
    AVByteIO* pb = &s->io;
    const int id = stream->id;
    // Pack and system header (at most 14 + 12 + 3 * MAX_STREAMS bytes), then the PES header
    // (at most 6 + 16 stuffing + 19 + 7 private stream bytes).
    uint8_t hdr[14 + 12 + 3 * MAX_STREAMS + 64];
    int hlen = 0;
    int padding = 0;

    if (m->pack_count % m->pack_header_period == 0 || m->scr != t) {
        hlen = put_pack_header(m, hdr, t);
        m->scr = t;
        if (m->vcd) {
            if (stream->stream_pack_count == 0)
                hlen += put_system_header(s, hdr + hlen, id);
        } else if (m->dvd) {
            if (stream->align_keyframe || m->pack_count == 0) {
                int fill = m->packet_size - hlen - 10;
                if (pts != NO_TIMESTAMP)
                    fill -= dts != pts ? 10 : 5;
                // A key frame that an earlier pack already began (its header bytes
                // freed more room than planned) still gets its unit, one pack late.
                if (stream->bytes_to_keyframe <= 0 || m->pack_count == 0) {
                    hlen += put_system_header(s, hdr + hlen, 0);
                    put_buffer(pb, hdr, hlen);
                    put_nav_packets(pb);
                    m->pack_count++;
                    stream->align_keyframe = 0;
                    t += tq_mpegps_pack_time(m);
                    hlen = put_pack_header(m, hdr, t);
                    m->scr = t;
                } else if (stream->bytes_to_keyframe < fill) {
                    // Pad so that the key frame opens the next pack.
                    padding = fill - stream->bytes_to_keyframe;
                }
            }
        } else if (m->pack_count % m->system_header_period == 0) {
            hlen += put_system_header(s, hdr + hlen, 0);
        }
    }
    const int headers_len = hlen;   // hdr stays unwritten until the PES header joins it

    int space = m->packet_size - headers_len;
    const int zero_trailer = (m->vcd && id == AUDIO_ID) ? 20 : 0;
    const bool svcd_first = m->svcd && m->pack_count == 0;
    if ((m->vcd && stream->stream_pack_count == 0) || svcd_first)
        padding = space - zero_trailer;   // these packs carry no data

    int payload = 0, stuffing = 0;
    space -= padding + zero_trailer;
    if (space > 0) {
        space -= 6;
        int h = 0;
        if (m->mpeg2) {
            h = 3;
            if (stream->stream_pack_count == 0)
                h += 3;   // P-STD buffer extension
            h += 1;       // one stuffing byte is always written
        }
        if (pts != NO_TIMESTAMP)
            h += dts != pts ? 10 : 5;
        else if (!m->mpeg2)
            h += 1;   // the 0x0F byte

        payload = space - h;
        int startcode;
        if (id < AUDIO_ID) {
            startcode = PRIVATE_STREAM_1;
            payload -= 1;
            if (id >= 0x40)
                payload -= 3;
            if (id >= LPCM_ID)
                payload -= 3;
        } else {
            startcode = 0x100 + id;
        }
        stuffing = payload - stream->queued_bytes;

        if (payload <= trailer_size && pts != NO_TIMESTAMP) {
            // The frame's first byte would not fit: its timestamps go, and the bytes with them.
            const int tl = (dts != pts ? 5 : 0) + (m->mpeg2 ? 5 : 4);
            h -= tl;
            if (m->dvd && stream->align_keyframe) {
                padding += tl;
                space -= tl;
            } else {
                payload += tl;
                stuffing += tl;
            }
            if (payload > trailer_size)
                stuffing += payload - trailer_size;
            pts = dts = NO_TIMESTAMP;
        }
        if (padding > 0 && padding < 8) {
            // Too short for a padding packet: the bytes become stuffing.
            space += padding;
            payload += padding;
            stuffing = stuffing < 0 ? padding : stuffing + padding;
            padding = 0;
        }
        if (stuffing < 0)
            stuffing = 0;
        if (stuffing > 16) {
            padding += stuffing;
            space -= stuffing;
            payload -= stuffing;
            stuffing = 0;
        }

        // Frames that begin in this packet, for the AC-3 and DTS header.
        int nb_frames = 0;
        int left = payload - stuffing;
        for (const PsFrameDesc* d = stream->mux_queue; d && left > 0; d = d->next) {
            if (d->unwritten == d->size)
                nb_frames++;
            left -= d->unwritten;
        }

        // The PES header goes out with the pack and system headers in one piece.
        uint8_t* q = hdr + hlen;
        q = put_be32_at(q, unsigned(startcode));
        q = put_be16_at(q, unsigned(space));
        if (!m->mpeg2) {
            q = fill_at(q, stuffing, 0xFF);
            if (pts != NO_TIMESTAMP) {
                if (dts != pts) {
                    q = put_timestamp_at(q, 3, pts);
                    q = put_timestamp_at(q, 1, dts);
                } else {
                    q = put_timestamp_at(q, 2, pts);
                }
            } else {
                *q++ = 0x0F;
            }
        } else {
            int flags = 0;
            if (pts != NO_TIMESTAMP) {
                flags |= 0x80;
                if (dts != pts)
                    flags |= 0x40;
            }
            if (stream->stream_pack_count == 0)
                flags |= 0x01;
            *q++ = 0x80;
            *q++ = uint8_t(flags);
            *q++ = uint8_t(h - 3 + stuffing);
            if (flags & 0x80)
                q = put_timestamp_at(q, (flags & 0x40) ? 3 : 2, pts);
            if (flags & 0x40)
                q = put_timestamp_at(q, 1, dts);
            if (flags & 0x01) {
                *q++ = 0x10;   // P-STD buffer field follows
                if (id == AUDIO_ID)
                    q = put_be16_at(q, unsigned(0x4000 | (stream->buffer_size_bound / 128)));
                else
                    q = put_be16_at(q, unsigned(0x6000 | (stream->buffer_size_bound / 1024)));
            }
            *q++ = 0xFF;
            q = fill_at(q, stuffing, 0xFF);
        }
        if (startcode == PRIVATE_STREAM_1) {
            *q++ = uint8_t(id);
            if (id >= LPCM_ID) {
                *q++ = 7;
                q = put_be16_at(q, 4);
                std::memcpy(q, stream->lpcm_hdr_bytes, 3);
                q += 3;
            } else if (id >= 0x40) {
                *q++ = uint8_t(nb_frames);
                q = put_be16_at(q, unsigned(trailer_size + 1));
            }
        }
        put_buffer(pb, hdr, int(q - hdr));
        hlen = 0;

        const int n = payload - stuffing;
        if (!put_queued(pb, stream, n)) {
            assert(!"the frames hold what the packet was sized for");
            return -1;
        }
        stream->bytes_to_keyframe -= n;
    } else {
        payload = stuffing = 0;
    }
    if (hlen > 0)
        put_buffer(pb, hdr, hlen);   // a pack without a PES packet

    if (padding > 0) {
        uint8_t pad[7];
        uint8_t* q = put_be32_at(pad, PADDING_STREAM);
        q = put_be16_at(q, unsigned(padding - 6));
        if (!m->mpeg2)
            *q++ = 0x0F;
        put_buffer(pb, pad, int(q - pad));
        put_zeros(pb, padding - int(q - pad), 0xFF);
    }
    put_zeros(pb, zero_trailer, 0x00);
    end_pack(pb);

    m->pack_count++;
    if (!svcd_first)
        stream->stream_pack_count++;
    return payload - stuffing;
}

// Frames leave the modelled decoder buffers at their decoding time.
void remove_decoded_packets(ConmuxContext* s, int64_t t) {
    for (uint32_t i = 0; i < s->stream_count; i++) {
        PsStreamInfo* stream = info(s, int(i));
        while (PsFrameDesc* d = stream->decode_queue) {
            if (d->dts >= t)
                break;
            if (stream->buffer_fill < d->size || d == stream->mux_queue) {
                av_log(s, 0, "buffer underflow i=%d bufi=%d size=%d\n", int(i),
                       stream->buffer_fill, d->size);
                break;
            }
            stream->buffer_fill -= d->size;
            stream->decode_queue = d->next;
            if (!stream->decode_queue)
                stream->queue_tail = &stream->decode_queue;
            av_free(d->data);
            av_free(d);
        }
    }
}

// A stream that has ended no longer makes the others wait for its next frames.
bool has_ended(const MpegMuxState* m, const PsStreamInfo* stream) {
    return stream->has_frames && m->newest_dts - stream->last_dts > PS_ENDED_STREAM_TICKS;
}

}  // namespace

int64_t tq_mpegps_pack_time(const MpegMuxState* m) {
    return int64_t{m->packet_size} * 90000 / (int64_t{m->rate_units} * 50);
}

int tq_mpegps_output_packet(ConmuxContext* s, int flush) {
    auto* m = static_cast<MpegMuxState*>(s->priv);
    int64_t t = m->scr;
    int best = -1;
    bool ignore = false;
    const int64_t max_delay = av_rescale(s->max_delay, 90000, 1000000);

    for (;;) {
        int64_t best_score = INT32_MIN;
        best = -1;
        // Earliest time at which a stream held back only by max_delay may go.
        int64_t delayed_until = INT64_MAX;
        for (uint32_t i = 0; i < s->stream_count; i++) {
            PsStreamInfo* stream = info(s, int(i));
            const int avail = stream->queued_bytes;
            const int64_t space = int64_t{stream->buffer_size_bound} - stream->buffer_fill;
            if (!flush && s->streams[i]->codec->codec_type != CODEC_TYPE_SUBTITLE &&
                avail < m->packet_size && !has_ended(m, stream))
                return 0;   // wait for more data of every stream
            if (avail == 0)
                continue;
            if (space < m->packet_size && !ignore)
                continue;
            const PsFrameDesc* next = stream->mux_queue;
            if (next && next->dts - t > max_delay) {
                delayed_until = std::min(delayed_until, next->dts - max_delay);
                continue;
            }
            const int64_t score = 1024 * space / stream->buffer_size_bound;
            if (score > best_score) {
                best_score = score;
                best = int(i);
            }
        }
        if (best >= 0)
            break;

        int64_t best_dts = INT64_MAX;
        for (uint32_t i = 0; i < s->stream_count; i++) {
            const PsFrameDesc* d = info(s, int(i))->decode_queue;
            if (d && d->dts < best_dts)
                best_dts = d->dts;
        }
        // The clock moves on to the next decoding time, or to the time at which data held
        // back by max_delay may go, whichever comes first. Without the second a stream
        // whose data lies far ahead of the clock would stall for good once the buffers have
        // drained, or wait for a decoding time it is itself too late for.
        int64_t next_t = INT64_MAX;
        if (best_dts != INT64_MAX && t < best_dts + 1)
            next_t = best_dts + 1;
        if (delayed_until < next_t)
            next_t = delayed_until;
        if (next_t != INT64_MAX) {
            t = next_t;
        } else if (best_dts != INT64_MAX && !ignore) {
            av_log(s, 0, "packet too large, ignoring buffer limits to mux it\n");
            ignore = true;
        } else {
            return 0;
        }
        remove_decoded_packets(s, t);
    }

    PsStreamInfo* stream = info(s, best);
    PsFrameDesc* head = stream->mux_queue;
    assert(stream->queued_bytes > 0 && head);
    const PsFrameDesc* timed = head;
    int trailer_size = 0;
    if (head && head->unwritten != head->size) {
        trailer_size = head->unwritten;
        timed = head->next;
    }
    int bytes;
    if (timed)
        bytes = write_pack(s, best, timed->pts, timed->dts, t, trailer_size);
    else
        bytes = write_pack(s, best, NO_TIMESTAMP, NO_TIMESTAMP, t, trailer_size);
    if (bytes < 0)
        return bytes;
    // Only the first pack of each VCD stream and the first SVCD pack carry no data; more
    // empty packs in a row would mean the scheduler makes no progress.
    if (bytes == 0 && ++m->empty_packs > int(s->stream_count) + 1) {
        assert(!"every pack but the first ones carries data");
        av_log(s, 0, "program stream muxer stalled\n");
        return -1;
    }
    if (bytes > 0)
        m->empty_packs = 0;

    const int64_t pack_time = tq_mpegps_pack_time(m);
    if (m->vcd) {
        // Zero sectors keep the disc at 75 sectors per second. Padding owed for more than
        // half a second at once comes from a jump in the timestamps, not from a slow stream:
        // the excess is forgiven so that the file does not fill with hours of zeros.
        int64_t owed = 0;
        if (m->vcd_pad_rate > 0 && head && head->pts != NO_TIMESTAMP) {
            const double secs = double(head->pts - m->vcd_pts_base) / 90000.0;
            owed = int64_t(m->vcd_pad_rate * secs / 8.0) - m->vcd_pad_written;
        }
        const int64_t most = VCD_MAX_PAD_BYTES / m->packet_size * int64_t{m->packet_size};
        if (owed > most) {
            m->vcd_pad_written += owed - most;
            owed = most;
        }
        for (; owed >= m->packet_size; owed -= m->packet_size) {
            put_zeros(&s->io, m->packet_size, 0);
            m->vcd_pad_written += m->packet_size;
            end_pack(&s->io);
            m->pack_count++;
            m->scr += pack_time;
        }
    }

    stream->buffer_fill += bytes;
    stream->queued_bytes -= bytes;
    m->scr += pack_time;
    for (int left = bytes; left > 0 && stream->mux_queue;) {
        PsFrameDesc* d = stream->mux_queue;
        if (d->unwritten <= left) {
            left -= d->unwritten;
            d->unwritten = 0;
            av_freep(&d->data);   // the descriptor stays while the frame is in the buffer
            stream->mux_queue = d->next;
        } else {
            d->unwritten -= left;
            left = 0;
        }
    }
    remove_decoded_packets(s, m->scr);
    return 1;
}
