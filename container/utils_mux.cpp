// The muxing core: header checks, timestamp completion, interleaving by decoding time and the
// trailer. Every write result and the byte stream's sticky error are passed back, so a full
// disk is never reported as success.
#include <cstdio>
#include <cstring>

#include "codec/sonvid.h"
#include "container/demux.h"
#include "container/mux.h"
#include "container/riff.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/rational.h"

namespace {

// a * b compared with c * d without overflow: each product can need up to 126 bits.
struct Wide {
    // The sign is kept apart from the 128-bit magnitude hi:lo, so two products can be compared as
    // unsigned numbers once their signs are known.
    bool negative;
    uint64_t hi, lo;
};

// Schoolbook multiplication on 32-bit halves. For -3 * 2^32, x0 is 3 and y1 is 1, so p01 and mid
// are 3, lo is 3 << 32, hi is 0 and negative is set.
Wide wide_mul(int64_t a, int64_t b) {
    // A zero product is never negative; otherwise 0 * -1 would compare as below 0 * 1.
    const bool negative = (a < 0) != (b < 0) && a != 0 && b != 0;
    // Negating after the conversion to unsigned gives 2^63 for INT64_MIN, where signed negation
    // would overflow.
    const uint64_t x = a < 0 ? 0 - uint64_t(a) : uint64_t(a);
    const uint64_t y = b < 0 ? 0 - uint64_t(b) : uint64_t(b);
    const uint64_t x0 = x & 0xFFFFFFFF, x1 = x >> 32, y0 = y & 0xFFFFFFFF, y1 = y >> 32;
    const uint64_t p00 = x0 * y0, p01 = x0 * y1, p10 = x1 * y0, p11 = x1 * y1;
    // Sums bits 32 to 63. Three terms below 2^32 cannot overflow 64 bits, and what exceeds 32 bits
    // is carried into hi.
    const uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFF) + (p10 & 0xFFFFFFFF);
    Wide w;
    w.negative = negative;
    w.lo = (mid << 32) | (p00 & 0xFFFFFFFF);
    w.hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
    return w;
}

// -1, 0 or 1 as a * b is below, equal to or above c * d.
int compare_products(int64_t a, int64_t b, int64_t c, int64_t d) {
    const Wide l = wide_mul(a, b), r = wide_mul(c, d);
    if (l.negative != r.negative)
        return l.negative ? -1 : 1;
    int mag = 0;
    if (l.hi != r.hi)
        mag = l.hi < r.hi ? -1 : 1;
    else if (l.lo != r.lo)
        mag = l.lo < r.lo ? -1 : 1;
    // Between two negative products the larger magnitude is the lower value: for -6 against -4,
    // mag is 1 and the result -1.
    return l.negative ? -mag : mag;
}

// Gives null for a null packet or an index outside the stream table. The negative test has to come
// before the cast, which would turn -1 into a huge unsigned number.
AVElemStream* stream_of(ConmuxContext* s, const AVDataPacket* pkt) {
    if (!pkt || pkt->stream_index < 0 || uint32_t(pkt->stream_index) >= s->stream_count)
        return nullptr;
    return s->streams[pkt->stream_index];
}

// Containers store timestamps in `bits` bits; the muxer gets them wrapped.
void truncate_timestamps(const AVElemStream* st, AVDataPacket* pkt) {
    // Widths outside 1 to 63 leave the timestamps whole; a shift by 64 would be undefined.
    if (st->timestamp_bits <= 0 || st->timestamp_bits >= 64)
        return;
    // With 33 bits, a dts of 2^33 + 5 becomes 5 and -1 becomes 2^33 - 1.
    const int64_t mask = (int64_t{1} << st->timestamp_bits) - 1;
    // NO_TIMESTAMP is a marker, not a time, and masking would turn it into an ordinary value.
    if (pkt->pts != NO_TIMESTAMP)
        pkt->pts &= mask;
    if (pkt->dts != NO_TIMESTAMP)
        pkt->dts &= mask;
}

// A positive result means that out holds a packet to write, 0 that nothing is ready yet, and a
// negative one is an error. The write loops below rely on this.
int interleave(ConmuxContext* s, AVDataPacket* out, AVDataPacket* in, int flush) {
    if (s->muxer->interleave_packet)
        return s->muxer->interleave_packet(s, out, in, flush);
    return av_interleave_packet_per_dts(s, out, in, flush);
}

// Hands one packet to the muxer: its result, or the byte stream's error when it said 0.
int write_one(ConmuxContext* s, AVDataPacket* pkt) {
    // Wrapping comes last, because the order checks and the queue need unwrapped times. It changes
    // the packet in place, while next_dts keeps the full value.
    if (AVElemStream* st = stream_of(s, pkt))
        truncate_timestamps(st, pkt);
    int ret = s->muxer->write_packet(s, pkt);
    if (ret >= 0)
        ret = url_ferror(&s->io);
    return ret;
}

// A stream that has sent packets and then none for this long (a recording whose video
// stops before its audio, a long gap) is taken to have ended: it no longer holds back the
// others, which would otherwise wait in the queue until the trailer.
constexpr int64_t ENDED_STREAM_SPAN_US = 10 * 1000000;

// Whether the queue's first packet may go although some streams have none queued: each
// of them has sent packets before, and the queue runs more than ENDED_STREAM_SPAN_US past
// the first packet. A stream that has sent nothing yet still holds everything back.
bool missing_streams_have_ended(ConmuxContext* s, const bool* seen,
                                const AVPacketEntry* first, const AVPacketEntry* newest) {
    for (uint32_t i = 0; i < s->stream_count; i++)
        if (!seen[i] && s->streams[i]->next_dts == NO_TIMESTAMP)
            return false;
    // The span in the first packet's time base; the times compared exactly as products.
    const AVRatio ft = s->streams[first->pkt.stream_index]->time_base;
    const AVRatio nt = s->streams[newest->pkt.stream_index]->time_base;
    const int64_t span_at_first = av_rescale_q(ENDED_STREAM_SPAN_US, AVRatio{1, 1000000}, ft);
    if (first->pkt.dts > INT64_MAX - span_at_first)
        return false;
    return compare_products(newest->pkt.dts, int64_t{nt.num} * ft.den,
                            first->pkt.dts + span_at_first, int64_t{ft.num} * nt.den) > 0;
}

// Whether per-dts interleaving, given pkt, would return pkt itself at once: it would go first
// (the queue is empty or its first packet is strictly later) and then every stream would have
// a packet queued. A packet let out only because other streams have ended takes the queue.
bool released_at_once(ConmuxContext* s, const AVElemStream* st, const AVDataPacket* pkt) {
    if (s->muxer->interleave_packet)
        return false;
    const AVPacketEntry* head = s->packet_buffer;
    if (!head)
        return s->stream_count == 1;
    const AVElemStream* hst = s->streams[head->pkt.stream_index];
    if (compare_products(head->pkt.dts, int64_t{hst->time_base.num} * st->time_base.den,
                         pkt->dts, int64_t{st->time_base.num} * hst->time_base.den) <= 0)
        return false;
    bool seen[MAX_STREAMS] = {};
    seen[pkt->stream_index] = true;
    uint32_t streams_with_packets = 1;
    for (const AVPacketEntry* e = head; e; e = e->next) {
        const int i = e->pkt.stream_index;
        if (!seen[i]) {
            seen[i] = true;
            streams_with_packets++;
        }
    }
    return streams_with_packets == s->stream_count;
}

// Each node owns its payload, so both are freed. The head moves on first and never points at a
// freed node.
void free_queue(ConmuxContext* s) {
    while (AVPacketEntry* e = s->packet_buffer) {
        s->packet_buffer = e->next;
        av_free_packet(&e->pkt);
        av_free(e);
    }
}

}  // namespace

// Sets the clock to val + num / den plus a bias of half a unit, so that reading val alone rounds
// to nearest. With num 0 and den 30, the stored num is 15.
void tq_frac_init(AVFracTime* f, int64_t val, int64_t num, int64_t den) {
    num += den >> 1;
    if (den > 0 && num >= den) {
        val += num / den;
        num %= den;
    }
    f->val = val;
    f->num = num;
    f->den = den;
}

// Keeps 0 <= num < den and carries whole units into val, so no rounding error builds up. With den
// 30 and num 15, adding 1000 three times raises val by 33, 34 and 33, exactly 100, and num is 15
// again.
void tq_frac_add(AVFracTime* f, int64_t incr) {
    if (f->den <= 0)
        return;   // a clock that was never started has no unit to count in
    int64_t num = f->num + incr;
    if (num < 0) {
        f->val += num / f->den;
        num %= f->den;
        // Division truncates towards zero, so a negative remainder borrows one unit: -1 over 30
        // becomes num 29 with val one lower.
        if (num < 0) {
            num += f->den;
            f->val--;
        }
    } else if (num >= f->den) {
        f->val += num / f->den;
        num %= f->den;
    }
    f->num = num;
}

// Prefers the muxer registered under the found name plus "_stream" and falls back to the one found
// first. Null means that not even the plain lookup matched.
AVMuxer* guess_stream_format(const char* short_name, const char* filename,
                             const char* mime_type) {
    AVMuxer* fmt = guess_format(short_name, filename, mime_type);
    if (!fmt)
        return nullptr;
    char stream_name[64];
    std::snprintf(stream_name, sizeof(stream_name), "%s_stream", fmt->name);
    AVMuxer* stream_fmt = guess_format(stream_name, nullptr, nullptr);
    return stream_fmt ? stream_fmt : fmt;
}

CodecID av_guess_codec(const AVMuxer* fmt, const char* /*short_name*/,
                       const char* /*filename*/, const char* /*mime_type*/, int type) {
    if (!fmt)
        return CODEC_ID_NONE;
    // Image sequences would pick the codec from the file name's extension; no image codec
    // is built in, so every muxer gives its default.
    if (type == CODEC_TYPE_VIDEO)
        return fmt->video_codec;
    if (type == CODEC_TYPE_AUDIO)
        return fmt->audio_codec;
    return CODEC_ID_NONE;
}

// Any earlier private state is dropped first, so this can be called again. The new state is
// allocated before the muxer's set_parameters runs, and av_write_header keeps it instead of
// allocating another.
int av_set_parameters(ConmuxContext* s, AVOpenParams* ap) {
    av_freep(&s->priv);
    if (s->muxer->priv_size > 0) {
        s->priv = av_mallocz(size_t(s->muxer->priv_size));
        if (!s->priv)
            return ERR_NO_MEMORY;
    }
    if (s->muxer->set_parameters) {
        const int ret = s->muxer->set_parameters(s, ap);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int av_write_header(ConmuxContext* s) {
    // All streams are checked before write_header runs, so a bad setting is refused before the
    // muxer has been asked to write anything.
    for (uint32_t i = 0; i < s->stream_count; i++) {
        AVElemStream* st = s->streams[i];
        SonvidContext* c = st->codec;
        if (c->codec_type == CODEC_TYPE_AUDIO) {
            if (c->sample_rate <= 0) {
                av_log(s, 0, "sample rate not set\n");
                return -1;
            }
        } else if (c->codec_type == CODEC_TYPE_VIDEO) {
            if (c->time_base.num <= 0 || c->time_base.den <= 0) {
                av_log(s, 0, "time base not set\n");
                return -1;
            }
            if (c->width <= 0 || c->height <= 0) {
                av_log(s, 0, "dimensions not set\n");
                return -1;
            }
        }
        // Only a tag of 0 is filled in, so one chosen by the caller stands.
        if (s->muxer->codec_tags && c->codec_tag == 0)
            c->codec_tag = av_codec_get_tag(s->muxer->codec_tags, c->codec_id);
    }

    // Needed when av_set_parameters was not called; state that it prepared must not be replaced
    // here.
    if (!s->priv && s->muxer->priv_size > 0) {
        s->priv = av_mallocz(size_t(s->muxer->priv_size));
        if (!s->priv)
            return ERR_NO_MEMORY;
    }
    if (s->muxer->write_header) {
        int ret = s->muxer->write_header(s);
        if (ret >= 0)
            ret = url_ferror(&s->io);
        if (ret < 0)
            return ret;
    }

    // The clocks start after write_header, so they use each stream's time base as it stands once
    // the muxer has run.
    for (uint32_t i = 0; i < s->stream_count; i++) {
        AVElemStream* st = s->streams[i];
        const SonvidContext* c = st->codec;
        // The clock counts stream ticks with a fraction in units of 1 / den. For audio at 44100 Hz
        // in a 1/90000 time base den is 44100, and 1152 samples add 90000 * 1152, which is 2351
        // ticks and 900/44100.
        int64_t den;
        if (c->codec_type == CODEC_TYPE_AUDIO)
            den = int64_t{st->time_base.num} * c->sample_rate;
        else if (c->codec_type == CODEC_TYPE_VIDEO)
            den = int64_t{st->time_base.num} * c->time_base.den;
        else
            continue;
        if (den <= 0)
            return ERR_INVALID_DATA;
        tq_frac_init(&st->pts_gen, 0, 0, den);
    }
    return 0;
}

// Fills in a missing duration, pts and dts, checks their order and moves the stream's clock on. A
// negative result leaves next_dts and the clock as they were; callers ignore it for muxers with
// FMT_NO_TIMESTAMPS.
int tq_compute_mux_fields(ConmuxContext* s, AVElemStream* st, AVDataPacket* pkt) {
    const SonvidContext* c = st->codec;
    // The larger of has_b_frames and 1 when bf is set: has_b_frames 0 with bf 2 gives a delay of
    // 1.
    int delay = c->has_b_frames > (c->bf ? 1 : 0) ? c->has_b_frames : (c->bf ? 1 : 0);
    // reorder_pts holds MAX_REORDER_DELAY + 1 values; deeper reordering is not followed.
    if (delay > MAX_REORDER_DELAY)
        delay = MAX_REORDER_DELAY;
    if (delay < 0)
        delay = 0;

    if (pkt->duration == 0) {
        int64_t num = 0, den = 0;
        if (c->codec_type == CODEC_TYPE_VIDEO) {
            // A time base counts as the frame duration only if it is longer than a millisecond.
            // 1/25 qualifies and 1/90000 does not, so the codec's is tried next; if neither fits,
            // the duration stays 0.
            if (int64_t{st->time_base.num} * 1000 > st->time_base.den) {
                num = st->time_base.num;
                den = st->time_base.den;
            } else if (int64_t{c->time_base.num} * 1000 > c->time_base.den) {
                num = c->time_base.num;
                den = c->time_base.den;
            }
        } else if (c->codec_type == CODEC_TYPE_AUDIO) {
            const int frames = tq_get_audio_frame_size(c, pkt->size);
            if (frames >= 0) {
                num = frames;
                den = c->sample_rate;
            }
        }
        const int64_t scale = den * st->time_base.num;
        if (num != 0 && den != 0 && scale != 0) {
            // Converts num / den seconds to stream ticks: a 1/25 second frame in a 1/90000 time
            // base gives 90000 / 25 = 3600.
            const int64_t d = av_rescale(1, num * st->time_base.den, scale);
            pkt->duration = d > INT32_MAX || d < 0 ? 0 : int(d);
        }
    }

    // Without reordering, pts equals dts and both can come from the clock. A pts of 0 with no dts
    // counts as unset here.
    if ((pkt->pts == 0 || pkt->pts == NO_TIMESTAMP) && pkt->dts == NO_TIMESTAMP && delay == 0)
        pkt->pts = pkt->dts = st->pts_gen.val;

    // The dts is the smallest of the last delay + 1 pts values, kept sorted in reorder_pts. With
    // delay 1 and duration 1, pts 0, 2, 1, 4 give dts -1, 0, 1, 2.
    if (pkt->pts != NO_TIMESTAMP && pkt->dts == NO_TIMESTAMP) {
        // Slot 0 held the dts handed out for the previous packet, so it is free to be overwritten.
        st->reorder_pts[0] = pkt->pts;
        // Slots still unset get times before zero, so the first packets have a dts ahead of their
        // pts.
        for (int i = 1; i < delay + 1 && st->reorder_pts[i] == NO_TIMESTAMP; i++)
            st->reorder_pts[i] = int64_t(i - delay - 1) * pkt->duration;
        for (int i = 0; i < delay && st->reorder_pts[i] > st->reorder_pts[i + 1]; i++) {
            const int64_t t = st->reorder_pts[i];
            st->reorder_pts[i] = st->reorder_pts[i + 1];
            st->reorder_pts[i + 1] = t;
        }
        pkt->dts = st->reorder_pts[0];
    }

    // Here next_dts holds the dts of the last accepted packet, and an equal one is refused too.
    // Values of 0 and NO_TIMESTAMP count as not set.
    if (st->next_dts != 0 && st->next_dts != NO_TIMESTAMP && st->next_dts >= pkt->dts) {
        av_log(s, 0, "error, non monotone timestamps %lld >= %lld\n",
               static_cast<long long>(st->next_dts), static_cast<long long>(pkt->dts));
        return -1;
    }
    if (pkt->pts != NO_TIMESTAMP && pkt->dts != NO_TIMESTAMP && pkt->pts < pkt->dts) {
        av_log(s, 0, "error, pts < dts\n");
        return -1;
    }

    st->next_dts = pkt->dts;
    // Only the whole part is set to the packet's dts; the fraction carries over from earlier
    // packets.
    st->pts_gen.val = pkt->dts;

    if (c->codec_type == CODEC_TYPE_VIDEO) {
        tq_frac_add(&st->pts_gen, int64_t{st->time_base.den} * c->time_base.num);
    } else if (c->codec_type == CODEC_TYPE_AUDIO) {
        const int frames = tq_get_audio_frame_size(c, pkt->size);
        // True while the clock still has its starting bias and a time of 0. An empty audio packet
        // then does not move it.
        const bool untouched = st->pts_gen.num == st->pts_gen.den >> 1 && st->pts_gen.val == 0;
        if (frames >= 0 && (pkt->size != 0 || !untouched))
            tq_frac_add(&st->pts_gen, int64_t{st->time_base.den} * frames);
    }
    return 0;
}

int av_write_frame(ConmuxContext* s, AVDataPacket* pkt) {
    AVElemStream* st = stream_of(s, pkt);
    if (!st)
        return ERR_INVALID_DATA;
    if (tq_compute_mux_fields(s, st, pkt) < 0 && !(s->muxer->flags & FMT_NO_TIMESTAMPS))
        return -1;
    truncate_timestamps(st, pkt);
    // The packet stays the caller's: the muxer sees its payload as lent, never to keep.
    AVDataPacket lent = *pkt;
    lent.release = nullptr;
    return write_one(s, &lent);
}

int av_interleave_packet_per_dts(ConmuxContext* s, AVDataPacket* out, AVDataPacket* pkt,
                                 int flush) {
    if (pkt) {
        AVElemStream* st = stream_of(s, pkt);
        if (!st)
            return ERR_INVALID_DATA;
        auto* node = static_cast<AVPacketEntry*>(av_mallocz(sizeof(AVPacketEntry)));
        if (!node)
            return ERR_NO_MEMORY;
        node->pkt = *pkt;
        if (pkt->release == av_destruct_packet) {
            pkt->release = nullptr;   // the queue owns the payload now
        } else {
            node->pkt.release = nullptr;   // whatever the caller's release is, it stays theirs
            if (av_dup_packet(&node->pkt) < 0) {
                av_free(node);
                return ERR_NO_MEMORY;
            }
        }
        // After every queued packet with an equal or earlier time.
        AVPacketEntry** link = &s->packet_buffer;
        for (; *link; link = &(*link)->next) {
            const AVDataPacket& q = (*link)->pkt;
            const AVElemStream* qst = s->streams[q.stream_index];
            if (compare_products(q.dts,
                                 int64_t{qst->time_base.num} * st->time_base.den, pkt->dts,
                                 int64_t{st->time_base.num} * qst->time_base.den) > 0)
                break;
        }
        node->next = *link;
        *link = node;
    }

    bool seen[MAX_STREAMS] = {};
    uint32_t streams_with_packets = 0;
    const AVPacketEntry* newest = nullptr;
    for (const AVPacketEntry* e = s->packet_buffer; e; e = e->next) {
        const int i = e->pkt.stream_index;
        if (!seen[i]) {
            seen[i] = true;
            streams_with_packets++;
        }
        newest = e;
    }

    if (s->packet_buffer &&
        (streams_with_packets == s->stream_count || flush ||
         missing_streams_have_ended(s, seen, s->packet_buffer, newest))) {
        AVPacketEntry* first = s->packet_buffer;
        *out = first->pkt;
        s->packet_buffer = first->next;
        av_free(first);
        return 1;
    }
    av_init_packet(out);
    out->data = nullptr;
    out->size = 0;
    return 0;
}

int av_interleaved_write_frame(ConmuxContext* s, AVDataPacket* pkt) {
    AVElemStream* st = stream_of(s, pkt);
    if (!st)
        return ERR_INVALID_DATA;
    if (st->codec->codec_type == CODEC_TYPE_AUDIO && pkt->size == 0)
        return 0;
    if (tq_compute_mux_fields(s, st, pkt) < 0 && !(s->muxer->flags & FMT_NO_TIMESTAMPS))
        return -1;
    if (pkt->dts == NO_TIMESTAMP)
        return -1;

    AVDataPacket* first_in = pkt;
    if (released_at_once(s, st, pkt)) {
        // The queue would hand this packet straight back: write it without copying a
        // borrowed payload (a whole raw picture on a single-stream output).
        AVDataPacket out = *pkt;
        if (pkt->release == av_destruct_packet)
            pkt->release = nullptr;   // ours now, as if it had been queued
        else
            out.release = nullptr;
        const int ret = write_one(s, &out);
        av_free_packet(&out);
        if (ret < 0)
            return ret;
        first_in = nullptr;
    }
    for (AVDataPacket* in = first_in;; in = nullptr) {
        AVDataPacket out;
        int ret = interleave(s, &out, in, 0);
        if (ret <= 0)
            return ret;
        ret = write_one(s, &out);
        av_free_packet(&out);
        if (ret < 0)
            return ret;
    }
}

// Flushes the queue, then writes the trailer unless something failed. The cleanup runs in either
// case, and the first error is returned.
int av_write_trailer(ConmuxContext* s) {
    int ret = 0;
    for (;;) {
        AVDataPacket out;
        ret = interleave(s, &out, nullptr, 1);
        if (ret <= 0)
            break;
        ret = write_one(s, &out);
        av_free_packet(&out);
        if (ret < 0)
            break;
    }
    if (ret >= 0 && s->muxer->write_trailer)
        ret = s->muxer->write_trailer(s);
    if (ret >= 0)
        ret = url_ferror(&s->io);
    free_queue(s);   // left over only after a failure
    // The private data is freed only after write_trailer, which may still need it.
    for (uint32_t i = 0; i < s->stream_count; i++)
        av_freep(&s->streams[i]->priv);
    av_freep(&s->priv);
    return ret < 0 ? ret : 0;
}

// Expands one %d, with an optional zero-padded width, and turns %% into %. The pattern
// "img%03d.jpg" with 7 gives "img007.jpg". A second %d or any other directive gives -1.
int av_get_frame_filename(char* out, int out_size, const char* pattern, int number) {
    if (!out || out_size <= 0)
        return -1;
    if (!pattern) {
        out[0] = '\0';
        return -1;
    }
    // One byte is held back for the terminator, so out[len] is writable at every exit below.
    const size_t room = size_t(out_size) - 1;
    size_t len = 0;
    bool found = false;
    constexpr int width_cap = 1 << 20;   // far beyond any name; keeps the width arithmetic sane
    for (const char* p = pattern; *p;) {
        const char c = *p++;
        if (c != '%') {
            if (len < room)
                out[len++] = c;
            continue;
        }
        int width = 0;
        char directive;
        do {
            width = 0;
            while (*p >= '0' && *p <= '9') {
                width = width < width_cap ? width * 10 + (*p - '0') : width_cap;
                p++;
            }
            // A pattern ending in % yields a zero directive. p then stays on the terminator, and
            // the last branch refuses the pattern.
            directive = *p;
            if (directive)
                p++;
        } while (directive >= '0' && directive <= '9');
        if (directive == '%') {
            if (len < room)
                out[len++] = '%';
        } else if (directive == 'd' && !found) {
            found = true;
            char digits[16];
            const int n = std::snprintf(digits, sizeof(digits), "%d", number);
            const bool minus = number < 0;
            const size_t body = size_t(n) - (minus ? 1 : 0);
            // The width includes the sign: -7 with %04d has n 2 and total 4, giving "-007".
            const size_t total = size_t(width) > size_t(n) ? size_t(width) : size_t(n);
            // Checked before anything of the number is written, so the sign, zeros and digits
            // below need no checks of their own.
            if (len + total > room) {
                out[len] = '\0';
                return -1;
            }
            if (minus)
                out[len++] = '-';
            for (size_t z = size_t(n); z < total; z++)
                out[len++] = '0';
            std::memcpy(out + len, digits + (minus ? 1 : 0), body);
            len += body;
        } else {
            out[len] = '\0';
            return -1;
        }
    }
    out[len] = '\0';
    // A pattern without %d still fills out but returns -1, which is how av_filename_number_test
    // tells the two kinds apart.
    return found ? 0 : -1;
}

int av_filename_number_test(const char* name) {
    char scratch[1024];
    return name && av_get_frame_filename(scratch, sizeof(scratch), name, 1) >= 0 ? 1 : 0;
}
