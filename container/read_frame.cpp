// Reading frames: raw packets from the demuxer are cut into frames by the stream's parser,
// and every frame gets the pts, dts and duration that can be inferred from its neighbours.
// With "genpts" frames are read ahead until a later frame tells the pts of an earlier one.
#include <climits>
#include <cstring>

#include "codec/parser.h"
#include "container/demux.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/rational.h"

namespace {

// genpts read-ahead gives up waiting for a pts beyond these, so memory stays bounded even
// when no later frame ever tells it.
constexpr int GENPTS_MAX_PACKETS = 1024;
constexpr int64_t GENPTS_MAX_BYTES = 32 << 20;

// Timestamps come from files and may be anything: this arithmetic wraps instead of
// overflowing.
int64_t wrap_add(int64_t a, int64_t b) {
    // Unsigned arithmetic wraps by definition, whereas signed overflow would be undefined
    // behaviour.
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrap_sub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
uint64_t abs_diff(int64_t a, int64_t b) {
    const int64_t d = wrap_sub(a, b);
    // Negating in unsigned form also covers INT64_MIN, whose magnitude does not fit an int64_t.
    return d < 0 ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
}

// The value equal to v modulo 2^bits that lies nearest to ref.
int64_t unwrap(int64_t v, int64_t ref, int bits) {
    // bits must lie between 1 and 63, since a shift by 64 is undefined; the caller checks this.
    // The result falls in a window of 2^bits values starting at delta. With bits 8, ref 300 and v
    // 10, delta is 173, (10 - 173) & 255 is 93, and the result is 266: equal to 10 modulo 256 and
    // close to 300.
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    const int64_t delta = wrap_sub(ref, static_cast<int64_t>(mask / 2));
    return wrap_add(static_cast<int64_t>((static_cast<uint64_t>(v) - static_cast<uint64_t>(delta)) & mask),
                    delta);
}

bool is_intra_only(CodecID id) {
    switch (static_cast<int>(id)) {
    case 8:    // mjpeg
    case 9:    // mjpegb
    case 10:   // ljpeg
    case 14:   // rawvideo
    case 25:   // dvvideo
    case 26:   // huffyuv
    case 32:   // asv1
    case 33:   // asv2
    case 36:   // vcr1
    case 70:
        return true;
    default:
        return false;
    }
}

void compute_pkt_fields(ConmuxContext* s, AVElemStream* st, AVParserState* pc,
                        AVDataPacket* pkt) {
    (void)s;
    SonvidContext* codec = st->codec;

    // Timestamps wrap at 2^bits: each is taken as the value nearest the one expected. Before
    // the first frame that is the stream's start, or the frame's own pts: a dts just below
    // the first pts is negative, not 2^bits less a little.
    int64_t reference = st->next_dts;
    if (reference == NO_TIMESTAMP)
        reference = st->start_time != NO_TIMESTAMP ? st->start_time : pkt->pts;
    if (reference != NO_TIMESTAMP && st->timestamp_bits > 0 && st->timestamp_bits < 64) {
        if (pkt->pts != NO_TIMESTAMP)
            pkt->pts = unwrap(pkt->pts, reference, st->timestamp_bits);
        if (pkt->dts != NO_TIMESTAMP)
            pkt->dts = unwrap(pkt->dts, reference, st->timestamp_bits);
    }

    if (pkt->duration == 0) {
        int64_t num, den;
        tq_compute_frame_duration(&num, &den, st, pc, pkt);
        int64_t b, c;
        if (num > 0 && den > 0 && st->time_base.num > 0 && st->time_base.den > 0 &&
            !__builtin_mul_overflow(num, int64_t{st->time_base.den}, &b) &&
            !__builtin_mul_overflow(den, int64_t{st->time_base.num}, &c)) {
            const int64_t d = av_rescale(1, b, c);
            if (d > 0 && d <= INT_MAX)
                pkt->duration = static_cast<int>(d);
        }
    }

    if (pc && st->parse_mode == PARSE_TIMESTAMPS && pkt->size > 0 && pkt->duration > 0) {
        const int64_t o = av_rescale(pc->offset_in_packet, pkt->duration, pkt->size);
        if (o != INT64_MIN) {
            if (pkt->pts != NO_TIMESTAMP)
                pkt->pts = wrap_add(pkt->pts, o);
            if (pkt->dts != NO_TIMESTAMP)
                pkt->dts = wrap_add(pkt->dts, o);
        }
    }

    if (codec->codec_type == CODEC_TYPE_AUDIO ||
        (codec->codec_type == CODEC_TYPE_VIDEO && is_intra_only(codec->codec_id)))
        pkt->flags |= PACKET_KEY;

    int delay = codec->has_b_frames;
    if (delay < 0)
        delay = 0;
    if (delay > MAX_REORDER_DELAY)
        delay = MAX_REORDER_DELAY;

    // Timestamps found in the packet of the picture start code, behind headers that began in
    // the packet before. Conforming muxers mean them for this picture; a muxer that stamps the
    // packet where a frame's first byte lies meant them for the next one. When they are a
    // frame later than this picture's expected time, they go back to the parser for the next.
    if (pc && pc->ts_anchored && pkt->dts != NO_TIMESTAMP && pkt->duration > 0) {
        const int64_t expected =
            delay && pc->pict_type != PICT_TYPE_B && st->last_ref_pts != NO_TIMESTAMP
                ? st->last_ref_pts
                : st->next_dts;
        if (expected != NO_TIMESTAMP && pc->pending_pts == NO_TIMESTAMP &&
            pc->pending_dts == NO_TIMESTAMP &&
            wrap_sub(pkt->dts, expected) >= (pkt->duration + 1) / 2) {
            pc->pending_pts = pkt->pts;
            pc->pending_dts = pkt->dts;
            pkt->pts = pkt->dts = NO_TIMESTAMP;
        }
    }

    const bool presentation_delayed =
        (delay && pc && pc->pict_type != PICT_TYPE_B) ||
        (pkt->pts != NO_TIMESTAMP && pkt->dts != NO_TIMESTAMP && pkt->pts > pkt->dts);

    if (st->next_dts == NO_TIMESTAMP)
        st->next_dts = -static_cast<int64_t>(delay) * pkt->duration;

    if (delay <= 1) {
        if (presentation_delayed) {
            // The dts of a reference frame is the pts of the reference shown before it.
            if (pkt->dts == NO_TIMESTAMP)
                pkt->dts = st->last_ref_pts;
            if (pkt->dts == NO_TIMESTAMP)
                pkt->dts = st->next_dts;
            if (st->last_ref_duration == 0)
                st->last_ref_duration = pkt->duration;
            st->next_dts = wrap_add(pkt->dts, st->last_ref_duration);
            st->last_ref_duration = pkt->duration;
            st->last_ref_pts = pkt->pts;
        } else if (pkt->pts != NO_TIMESTAMP || pkt->dts != NO_TIMESTAMP || pkt->duration != 0) {
            if (pkt->pts != NO_TIMESTAMP && pkt->duration != 0) {
                // A pts one frame early (rounded down by the container) is moved to where
                // the frame count says it belongs.
                const uint64_t old_diff =
                    abs_diff(wrap_sub(st->next_dts, pkt->duration), pkt->pts);
                const uint64_t new_diff = abs_diff(st->next_dts, pkt->pts);
                if (old_diff < new_diff && old_diff < static_cast<uint64_t>(pkt->duration >> 3))
                    pkt->pts = wrap_add(pkt->pts, pkt->duration);
            }
            if (pkt->pts == NO_TIMESTAMP)
                pkt->pts = pkt->dts;
            if (pkt->pts == NO_TIMESTAMP)
                pkt->pts = st->next_dts;
            pkt->dts = pkt->pts;
            st->next_dts = wrap_add(pkt->pts, pkt->duration);
        }
    }

    if (pkt->pts != NO_TIMESTAMP) {
        int64_t* r = st->reorder_pts;
        r[0] = pkt->pts;
        for (int i = 1; i <= delay && r[i] == NO_TIMESTAMP; i++)
            r[i] = static_cast<int64_t>(i - delay - 1) * pkt->duration;
        for (int i = 0; i < delay && r[i] > r[i + 1]; i++) {
            const int64_t t = r[i];
            r[i] = r[i + 1];
            r[i + 1] = t;
        }
        if (pkt->dts == NO_TIMESTAMP)
            pkt->dts = r[0];
        if (pkt->dts > st->next_dts)
            st->next_dts = pkt->dts;
    }

    if (pc)
        pkt->flags = pc->pict_type == PICT_TYPE_I ? PACKET_KEY : 0;
}

// Hands out the frame the parser just produced. A frame the parser joined from several
// packets comes with its block, so whoever keeps it (the interleaving queue, stream analysis)
// need not copy it; a frame that lay wholly in one packet is borrowed until the next read.
void frame_from_parser(ConmuxContext* s, AVElemStream* st, AVDataPacket* pkt, uint8_t* data,
                       int size) {
    AVParserState* pc = st->parser;
    pkt->data = data;
    pkt->size = size;
    pkt->pos = s->parse_packet.pos;
    pkt->duration = 0;
    pkt->stream_index = st->index;
    pkt->pts = pc->pts;
    pkt->dts = pc->dts;
    pkt->release = av_destruct_packet_nofree;
    if (uint8_t* block = tq_parser_take_frame(pc, data, size)) {
        pkt->data = block;
        pkt->release = av_destruct_packet;
    }
    compute_pkt_fields(s, st, pc, pkt);
    if ((s->demuxer->flags & FMT_GENERIC_INDEX) && (pkt->flags & PACKET_KEY) &&
        pkt->dts != NO_TIMESTAMP)   // an entry without a time could never be found
        av_add_index_entry(st, pc->frame_start_pos, pkt->dts, 0, 0, INDEX_KEYFRAME);
}

void log_frame(ConmuxContext* s, const char* what, const AVDataPacket* pkt) {
    const AVElemStream* st = s->streams[pkt->stream_index];
    if (st->codec->debug & DEBUG_PTS)
        av_log(s, AV_LOG_DEBUG, "%s stream=%d, pts=%lld, dts=%lld, size=%d\n", what,
               pkt->stream_index, static_cast<long long>(pkt->pts),
               static_cast<long long>(pkt->dts), pkt->size);
}

// Walks the whole queue and reports it full when either limit is reached, whichever comes first.
bool genpts_buffer_full(const AVPacketEntry* e) {
    int count = 0;
    int64_t bytes = 0;
    for (; e; e = e->next) {
        count++;
        bytes += e->pkt.size;
    }
    return count >= GENPTS_MAX_PACKETS || bytes >= GENPTS_MAX_BYTES;
}

// The pts of a reference picture that no later one follows: with reordering it is shown after
// every picture decoded before the end, one frame after the last of them.
int64_t shown_at_end(const ConmuxContext* s, const AVPacketEntry* head) {
    const AVDataPacket& p = head->pkt;
    const SonvidContext* codec = s->streams[p.stream_index]->codec;
    if (codec->codec_type != CODEC_TYPE_VIDEO || codec->has_b_frames <= 0)
        return NO_TIMESTAMP;
    const AVDataPacket* last = &p;
    for (const AVPacketEntry* e = head->next; e; e = e->next)
        if (e->pkt.stream_index == p.stream_index && e->pkt.dts != NO_TIMESTAMP)
            last = &e->pkt;
    return last->duration > 0 ? wrap_add(last->dts, last->duration) : NO_TIMESTAMP;
}

}  // namespace

// Returns the samples per channel in size bytes, or -1 when the codec fields do not tell. A fixed
// frame size is preferred, then exact PCM arithmetic, then an estimate from the bit rate.
int tq_get_audio_frame_size(const SonvidContext* codec, int size) {
    if (codec->frame_size > 1)
        return codec->frame_size;
    const int bits = av_get_bits_per_sample(codec->codec_id);
    if (bits) {
        if (codec->channels <= 0)
            return -1;
        // 4096 bytes of 16-bit stereo are 32768 / 32 = 1024 samples.
        return static_cast<int>(static_cast<int64_t>(size) * 8 / (int64_t{bits} * codec->channels));
    }
    if (codec->bit_rate <= 0)
        return -1;
    // 384 bytes at 128000 bit/s and 48000 Hz give 3072 * 48000 / 128000 = 1152 samples.
    const int64_t n = static_cast<int64_t>(size) * 8 * codec->sample_rate / codec->bit_rate;
    return n > INT_MAX ? -1 : static_cast<int>(n);
}

// Yields the duration as num/den seconds; 0/0 stands for unknown, which callers must check before
// dividing.
void tq_compute_frame_duration(int64_t* num, int64_t* den, const AVElemStream* st,
                               const AVParserState* pc, const AVDataPacket* pkt) {
    *num = 0;
    *den = 0;
    const SonvidContext* codec = st->codec;
    switch (codec->codec_type) {
    case CODEC_TYPE_VIDEO:
        // A time base counts as a frame period only if it is longer than a millisecond: 1/25
        // passes, while a clock such as 1/90000 does not and the codec's time base is tried next.
        if (int64_t{st->time_base.num} * 1000 > st->time_base.den) {
            *num = st->time_base.num;
            *den = st->time_base.den;
        } else if (int64_t{codec->time_base.num} * 1000 > codec->time_base.den) {
            *num = codec->time_base.num;
            *den = codec->time_base.den;
            // Each repeated field adds half a frame: 1/25 with one repeated field becomes 3/50, or
            // 60 ms instead of 40.
            if (pc && pc->repeat_fields) {
                *num *= 2 + pc->repeat_fields;
                *den *= 2;
            }
        }
        break;
    case CODEC_TYPE_AUDIO: {
        const int frames = tq_get_audio_frame_size(codec, pkt->size);
        if (frames < 0)
            break;
        *num = frames;
        *den = codec->sample_rate;
        break;
    }
    default:
        break;
    }
}

// Returns one frame per call and keeps its place in parse_packet, parse_ptr and parse_left. A set
// parse_stream means that a raw packet is still being cut up, possibly over several calls.
int tq_read_frame_internal(ConmuxContext* s, AVDataPacket* pkt) {
    av_init_packet(pkt);
    for (;;) {
        AVElemStream* st = s->parse_stream;
        if (st) {
            if (st->parse_mode == PARSE_NONE || !st->parser) {
                // The raw packet is the frame, and its payload goes to the caller with it.
                *pkt = s->parse_packet;
                s->parse_stream = nullptr;
                s->parse_ptr = nullptr;
                s->parse_left = 0;
                compute_pkt_fields(s, st, nullptr, pkt);
                log_frame(s, "av_read_frame_internal", pkt);
                return 0;
            }
            if (s->parse_left > 0 && st->discard < DISCARD_ALL) {
                uint8_t* data = nullptr;
                int size = 0;
                int n = av_parser_parse(st->parser, st->codec, &data, &size, s->parse_ptr,
                                        s->parse_left, s->parse_packet.pts, s->parse_packet.dts);
                // A raw packet's timestamps are given to the parser once; otherwise later frames
                // cut from the same packet would be offered them again.
                s->parse_packet.pts = NO_TIMESTAMP;
                s->parse_packet.dts = NO_TIMESTAMP;
                // Keeps parse_ptr inside the packet whatever the parser returns; an error drops
                // the remaining bytes.
                if (n < 0 || n > s->parse_left)
                    n = s->parse_left;
                if (n == 0 && size <= 0)
                    n = s->parse_left;   // a parser that takes nothing would never finish
                s->parse_ptr += n;
                s->parse_left -= n;
                if (size > 0) {
                    frame_from_parser(s, st, pkt, data, size);
                    log_frame(s, "av_read_frame_internal", pkt);
                    return 0;
                }
                continue;
            }
            // The packet is released only now, not when its last byte was consumed, because the
            // frame returned by the previous call may still point into it.
            av_free_packet(&s->parse_packet);
            s->parse_stream = nullptr;
            s->parse_ptr = nullptr;
            s->parse_left = 0;
            continue;
        }

        AVDataPacket cur;
        std::memset(&cur, 0, sizeof(cur));
        const int ret = av_read_packet(s, &cur);
        if (ret < 0) {
            // No data for the moment is not the end, so the parsers keep their partial frames for
            // a later call.
            if (ret == ERR_AGAIN)
                return ret;
            // End of input: whatever the parsers still hold comes out first.
            for (uint32_t i = 0; i < s->stream_count; i++) {
                AVElemStream* ps = s->streams[i];
                if (!ps->parser || ps->parse_mode == PARSE_NONE)
                    continue;
                uint8_t* data = nullptr;
                int size = 0;
                // Null input asks the parser for what it still holds. One frame is returned per
                // call, so the caller reads on until the error itself comes back.
                av_parser_parse(ps->parser, ps->codec, &data, &size, nullptr, 0, NO_TIMESTAMP,
                                NO_TIMESTAMP);
                if (size > 0) {
                    frame_from_parser(s, ps, pkt, data, size);
                    log_frame(s, "av_read_frame_internal", pkt);
                    return 0;
                }
            }
            return ret;
        }
        st = s->streams[cur.stream_index];
        log_frame(s, "av_read_packet", &cur);
        s->parse_packet = cur;
        s->parse_stream = st;
        s->parse_ptr = cur.data;
        s->parse_left = cur.data ? cur.size : 0;
        // Parsers are created on a stream's first packet, which also gives it a new one after
        // tq_read_state_flush has closed the old.
        if (st->parse_mode != PARSE_NONE && !st->parser) {
            st->parser = av_parser_init(st->codec->codec_id);
            if (!st->parser) {
                st->parse_mode = PARSE_NONE;   // no parser for this codec: packets pass whole
            } else {
                if (st->parse_mode == PARSE_HEADERS)
                    st->parser->flags |= PARSER_COMPLETE_FRAMES;
                if (s->demuxer->flags & FMT_GENERIC_INDEX) {
                    // Starting both offsets at the packet's file position makes the frame start
                    // positions usable as index entries.
                    st->parser->consumed_offset = cur.pos;
                    st->parser->next_frame_start_pos = cur.pos;
                }
            }
        }
    }
}

int av_read_frame(ConmuxContext* s, AVDataPacket* pkt) {
    const bool genpts = (s->format_flags & FORMAT_FLAG_GENPTS) != 0;
    bool eof = false;
    for (;;) {
        AVPacketEntry* head = s->packet_buffer;
        if (head) {
            AVDataPacket* next = &head->pkt;
            if (genpts && next->dts != NO_TIMESTAMP) {
                // A later frame of the stream that is not a B frame shows at its own dts
                // the frame decoded before it.
                for (AVPacketEntry* e = head; e && next->pts == NO_TIMESTAMP; e = e->next)
                    if (e->pkt.stream_index == next->stream_index && e->pkt.dts > next->dts &&
                        e->pkt.pts != e->pkt.dts)
                        next->pts = e->pkt.dts;
                if (next->pts == NO_TIMESTAMP && eof)
                    next->pts = shown_at_end(s, head);
            }
            if (next->pts != NO_TIMESTAMP || next->dts == NO_TIMESTAMP || !genpts || eof ||
                genpts_buffer_full(head)) {
                *pkt = *next;
                s->packet_buffer = head->next;
                av_free(head);
                return 0;
            }
        }
        if (!genpts)
            return tq_read_frame_internal(s, pkt);

        const int ret = tq_read_frame_internal(s, pkt);
        if (ret < 0) {
            if (s->packet_buffer && ret != ERR_AGAIN) {
                eof = true;
                continue;
            }
            return ret;
        }
        if (av_dup_packet(pkt) < 0)
            return ERR_NO_MEMORY;
        auto* node = static_cast<AVPacketEntry*>(av_mallocz(sizeof(AVPacketEntry)));
        if (!node) {
            av_free_packet(pkt);
            return ERR_NO_MEMORY;
        }
        node->pkt = *pkt;
        AVPacketEntry** tail = &s->packet_buffer;
        while (*tail)
            tail = &(*tail)->next;
        *tail = node;
    }
}

void tq_free_packet_buffer(ConmuxContext* s) {
    while (AVPacketEntry* e = s->packet_buffer) {
        s->packet_buffer = e->next;
        av_free_packet(&e->pkt);
        av_free(e);
    }
}

// Drops everything read ahead or half parsed, so that reading can resume at another position
// without mixing in old data.
void tq_read_state_flush(ConmuxContext* s) {
    tq_free_packet_buffer(s);
    // Between calls parse_stream stays set only for a stream with a parser; without one, the
    // packet has already gone to the caller, who owns its payload.
    if (s->parse_stream && s->parse_stream->parser)
        av_free_packet(&s->parse_packet);
    s->parse_stream = nullptr;
    s->parse_ptr = nullptr;
    s->parse_left = 0;
    for (uint32_t i = 0; i < s->stream_count; i++) {
        AVElemStream* st = s->streams[i];
        av_parser_close(st->parser);
        st->parser = nullptr;
        st->last_ref_pts = NO_TIMESTAMP;
        // Leaves the next timestamp to be taken as it is instead of being unwrapped towards the
        // old position.
        st->next_dts = NO_TIMESTAMP;
    }
}
