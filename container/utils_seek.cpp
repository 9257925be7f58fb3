// The per-stream seek index and seeking: through the demuxer's own seek, by an interpolating
// search over its read_timestamp, or by reading forward and indexing key frames.
#include <climits>
#include <cstring>

#include "container/demux.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/rational.h"

namespace {

// 2^32 / 24: the index never needs more than a 32-bit byte count.
constexpr int64_t MAX_INDEX_ENTRIES = (int64_t{1} << 32) / 24;

// Gives null for an index outside the stream table, including the negative one that callers may
// pass for "no stream".
AVElemStream* stream_at(ConmuxContext* s, int index) {
    if (index < 0 || static_cast<uint32_t>(index) >= s->stream_count)
        return nullptr;
    return s->streams[index];
}

// Offset of the last byte of the input, or -1 when its size cannot be learned.
int64_t last_byte(ConmuxContext* s) {
    const int64_t size = url_fsize(&s->io);
    return size > 0 ? size - 1 : -1;
}

// a + (target - ts_min) * (pos_max - pos_min) / (ts_max - ts_min), without overflow or a
// division by zero; the result is only a guess that the caller clamps.
int64_t interpolate(int64_t target, int64_t ts_min, int64_t ts_max, int64_t pos_min,
                    int64_t pos_max) {
    // With target 50, times 0 to 100 and positions 1000 to 5000, off is 50, range 4000 and span
    // 100, so the guess is 1000 + 2000 = 3000.
    int64_t span, off, range;
    if (__builtin_sub_overflow(ts_max, ts_min, &span) || span <= 0 ||
        __builtin_sub_overflow(target, ts_min, &off) ||
        __builtin_sub_overflow(pos_max, pos_min, &range) || range < 0)
        return pos_min;
    // INT64_MIN from av_rescale is treated as a failed conversion, as in av_seek_frame.
    const int64_t step = av_rescale(off, range, span);
    if (step == INT64_MIN)
        return pos_min;
    int64_t pos;
    // When the sum overflows, the guess falls back to the end of the range on the target's side.
    if (__builtin_add_overflow(step, pos_min, &pos))
        return off < 0 ? pos_min : pos_max;
    return pos;
}

}  // namespace

// ---- index ---------------------------------------------------------------------------------

int av_index_search_timestamp(AVElemStream* st, int64_t timestamp, int flags) {
    // Needs entries sorted by timestamp. Those up to a are at or before the target and those from
    // b on are at or after it; an exact hit sets both to m and ends the loop. For times 0, 10, 20
    // and target 15, a ends at 1 and b at 2.
    const AVIndexPoint* entries = st->index_entries;
    const int count = st->nb_index_entries;
    int a = -1;
    int b = count;
    while (b - a > 1) {
        const int m = a + (b - a) / 2;
        if (entries[m].timestamp >= timestamp)
            b = m;
        if (entries[m].timestamp <= timestamp)
            a = m;
    }
    int m = (flags & SEEK_BACKWARD) ? a : b;
    // Without SEEK_ANY the result moves on to a key frame, always in the direction of the search,
    // so it never lands on the wrong side of the target.
    if (!(flags & SEEK_ANY)) {
        while (m >= 0 && m < count && !(entries[m].flags & INDEX_KEYFRAME))
            m += (flags & SEEK_BACKWARD) ? -1 : 1;
    }
    // Running off either end, or an empty index, means there is no suitable entry.
    if (m < 0 || m >= count)
        return -1;
    return m;
}

// Keeps the table sorted with one entry per timestamp, as the binary search requires, and returns
// the entry's place or -1. A later insertion can move both the place and the table, so neither may
// be held across calls.
int av_add_index_entry(AVElemStream* st, int64_t pos, int64_t timestamp, int size, int distance,
                       int flags) {
    if (st->nb_index_entries < 0 || int64_t{st->nb_index_entries} + 1 >= MAX_INDEX_ENTRIES)
        return -1;
    const size_t need = (static_cast<size_t>(st->nb_index_entries) + 1) * sizeof(AVIndexPoint);
    // Worked on as a copy, so that a failed growth leaves the stream's recorded capacity matching
    // its old table.
    unsigned int capacity = st->index_capacity;
    auto* entries =
        static_cast<AVIndexPoint*>(av_fast_realloc(st->index_entries, &capacity, need));
    if (!entries)
        return -1;   // the old table is still valid and unchanged
    st->index_entries = entries;
    st->index_capacity = capacity;

    // Finds the first entry at or after the timestamp, key frame or not. A negative result means
    // that all entries are earlier, or that there are none, and the new one is appended.
    int i = av_index_search_timestamp(st, timestamp, SEEK_ANY);
    if (i < 0) {
        i = st->nb_index_entries++;
    } else if (entries[i].timestamp != timestamp) {
        // Opens a gap at i. The reallocation above already counted one entry more than the table
        // holds.
        std::memmove(entries + i + 1, entries + i,
                     sizeof(AVIndexPoint) * static_cast<size_t>(st->nb_index_entries - i));
        st->nb_index_entries++;
    } else if (entries[i].pos == pos && distance < entries[i].keyframe_distance) {
        distance = entries[i].keyframe_distance;   // the distance of an entry never shrinks
    }
    AVIndexPoint* e = &entries[i];
    e->pos = pos;
    e->timestamp = timestamp;
    e->keyframe_distance = distance;
    // Only the low 30 bits of size and the low 2 bits of flags are kept.
    e->size = static_cast<uint32_t>(size) & 0x3FFFFFFFu;
    e->flags = static_cast<uint32_t>(flags) & 3u;
    return i;
}

// After a seek all streams must resume from the same moment, so the timestamp is converted from
// ref_st's ticks to those of each stream. A value of 180000 at 1/90000 becomes 2000 at 1/1000,
// with b 1000 and c 90000.
void av_update_cur_dts(ConmuxContext* s, AVElemStream* ref_st, int64_t timestamp) {
    for (uint32_t i = 0; i < s->stream_count; i++) {
        AVElemStream* st = s->streams[i];
        int64_t b, c;
        if (__builtin_mul_overflow(int64_t{st->time_base.den}, int64_t{ref_st->time_base.num}, &b) ||
            __builtin_mul_overflow(int64_t{st->time_base.num}, int64_t{ref_st->time_base.den}, &c) ||
            b < 0 || c <= 0) {
            // If the factors are unusable, other streams get an unknown time, while the reference
            // stream needs no conversion and takes the timestamp as it is.
            st->next_dts = st == ref_st ? timestamp : NO_TIMESTAMP;
            continue;
        }
        // NO_TIMESTAMP is passed through, since scaling would turn it into an ordinary time.
        st->next_dts = timestamp == NO_TIMESTAMP ? NO_TIMESTAMP : av_rescale(timestamp, b, c);
    }
}

// ---- searching by timestamps ---------------------------------------------------------------

int64_t av_gen_search(ConmuxContext* s, int stream_index, int64_t target_ts, int64_t pos_min,
                      int64_t pos_max, int64_t pos_limit, int64_t ts_min, int64_t ts_max,
                      int flags, int64_t* ts_ret, AVReadTimestampFn read_timestamp) {
    // Narrows the range from pos_min to pos_max around target_ts. A ts_min or ts_max of
    // NO_TIMESTAMP means that this end is unknown and is looked up first; pos_limit is the highest
    // position still worth starting a read from.
    if (!read_timestamp)
        return -1;
    av_log(s, AV_LOG_DEBUG, "gen_seek: %d %lld\n", stream_index, static_cast<long long>(target_ts));

    if (ts_min == NO_TIMESTAMP) {
        pos_min = s->payload_start;
        // read_timestamp moves the position it is given on to where the timestamp was found, so
        // pos_min ends at the first timestamp of the payload.
        ts_min = read_timestamp(s, stream_index, &pos_min, INT64_MAX);
        if (ts_min == NO_TIMESTAMP)
            return -1;
    }

    if (ts_max == NO_TIMESTAMP) {
        const int64_t file_end = url_fsize(&s->io);
        if (file_end <= 0)
            return -1;
        // Windows of doubling size, backwards from the end, until one holds a timestamp; the
        // first window reaching the start of the file is the last one tried.
        int64_t step = 1024;
        // For a 10000-byte file the first window is 8975 to 9999, the next 6927 to 8975, and so
        // on.
        int64_t window_end = file_end - 1;
        for (;;) {
            const int64_t from = window_end > step ? window_end - step : 0;
            pos_max = from;
            ts_max = read_timestamp(s, stream_index, &pos_max, window_end);
            if (ts_max != NO_TIMESTAMP)
                break;
            if (from == 0)
                return -1;
            window_end = from;
            step += step;
        }

        // The window gave its first timestamp, which need not be the last in the file. Reading on
        // from one byte past each hit walks to the final one.
        for (;;) {
            int64_t p = pos_max + 1;
            const int64_t t = read_timestamp(s, stream_index, &p, INT64_MAX);
            if (t == NO_TIMESTAMP)
                break;
            ts_max = t;
            pos_max = p;
            if (p >= file_end)
                break;
        }
        // No key frame distance is known for a bound found this way, so the whole range stays open
        // to the search.
        pos_limit = pos_max;
    }

    if (ts_min > ts_max)
        return -1;
    // Both bounds carry the same time, so there is nothing to narrow and the loop is skipped.
    if (ts_min == ts_max)
        pos_limit = pos_min;

    int no_change = 0;
    // Each pass starts above pos_min and no higher than pos_limit, then raises the one or lowers
    // the other, so the loop must end.
    while (pos_min < pos_limit) {
        av_log(s, AV_LOG_DEBUG, "pos_min=0x%llx pos_max=0x%llx dts_min=%lld dts_max=%lld\n",
               static_cast<unsigned long long>(pos_min), static_cast<unsigned long long>(pos_max),
               static_cast<long long>(ts_min), static_cast<long long>(ts_max));
        int64_t pos;
        // no_change counts reads in a row that landed on pos_max again. Interpolation is tried
        // first, then halving, then single steps, so an uneven file cannot stall the search.
        if (no_change == 0) {
            // Interpolate, less the known distance back to a key frame.
            const int64_t approx = interpolate(target_ts, ts_min, ts_max, pos_min, pos_max);
            pos = approx - (pos_max - pos_limit);
        } else if (no_change == 1) {
            pos = pos_min + (pos_limit - pos_min) / 2;   // bisect
        } else {
            pos = pos_min;   // step linearly
        }
        // Brings the guess into the open range; pos_min + 1 always fits because pos_min is below
        // pos_limit.
        if (pos <= pos_min)
            pos = pos_min + 1;
        else if (pos > pos_limit)
            pos = pos_limit;
        // The read moves pos forward to the frame it finds, but the limit below depends on where
        // it started.
        const int64_t start_pos = pos;

        const int64_t ts = read_timestamp(s, stream_index, &pos, INT64_MAX);
        if (pos < start_pos)
            pos = start_pos;   // a reader that moved backwards would keep the search from ending
        if (pos == pos_max)
            no_change++;
        else
            no_change = 0;
        av_log(s, AV_LOG_DEBUG,
               "%lld %lld %lld / %lld %lld %lld target:%lld limit:%lld start:%lld noc:%d\n",
               static_cast<long long>(pos_min), static_cast<long long>(pos),
               static_cast<long long>(pos_max), static_cast<long long>(ts_min),
               static_cast<long long>(ts), static_cast<long long>(ts_max),
               static_cast<long long>(target_ts), static_cast<long long>(pos_limit),
               static_cast<long long>(start_pos), no_change);
        if (ts == NO_TIMESTAMP) {
            av_log(s, AV_LOG_ERROR, "read_timestamp() failed in the middle\n");
            return -1;
        }
        // Any start from start_pos to pos finds this same frame, so only lower starts are worth
        // trying. A start at 500 that lands on 620 sets pos_max to 620 and pos_limit to 499.
        if (target_ts <= ts) {
            pos_limit = start_pos - 1;
            pos_max = pos;
            ts_max = ts;
        }
        // Not an else: an exact hit takes both branches, which puts pos_min above pos_limit and
        // ends the loop.
        if (target_ts >= ts) {
            pos_min = pos;
            ts_min = ts;
        }
    }

    // An exact hit at the lower bound satisfies both directions; going forward past it would
    // skip the very frame asked for.
    const bool low = (flags & SEEK_BACKWARD) || ts_min == target_ts;
    const int64_t pos = low ? pos_min : pos_max;
    const int64_t ts = low ? ts_min : ts_max;
    // These reads serve the log alone. They work on copies of pos but do move the stream, so the
    // caller must seek to the returned position itself.
    if (av_log_get_level() >= AV_LOG_DEBUG) {
        int64_t p = pos;
        const int64_t ts_here = read_timestamp(s, stream_index, &p, INT64_MAX);
        p = pos + 1;
        const int64_t ts_next = read_timestamp(s, stream_index, &p, INT64_MAX);
        av_log(s, AV_LOG_DEBUG, "pos=0x%llx %lld<=%lld<=%lld\n",
               static_cast<unsigned long long>(pos), static_cast<long long>(ts_here),
               static_cast<long long>(target_ts), static_cast<long long>(ts_next));
    }
    *ts_ret = ts;
    return pos;
}

// Takes what bounds the index can give, lets av_gen_search find the position, then moves the
// stream and the clocks there.
int av_seek_frame_binary(ConmuxContext* s, int stream_index, int64_t target_ts, int flags) {
    AVElemStream* st = stream_at(s, stream_index);
    if (!st || !s->demuxer || !s->demuxer->read_timestamp)
        return -1;
    av_log(s, AV_LOG_DEBUG, "read_seek: %d %lld\n", stream_index, static_cast<long long>(target_ts));

    // A bound left at NO_TIMESTAMP makes av_gen_search look it up in the file.
    int64_t ts_min = NO_TIMESTAMP, ts_max = NO_TIMESTAMP;
    int64_t pos_min = 0, pos_max = 0, pos_limit = -1;
    if (st->index_entries && st->nb_index_entries > 0) {
        int index = av_index_search_timestamp(st, target_ts, flags | SEEK_BACKWARD);
        // The target lies before every usable entry; the first entry is then examined as a
        // possible lower bound.
        if (index < 0)
            index = 0;
        const AVIndexPoint* e = &st->index_entries[index];
        // An entry later than the target is a lower bound only if its key frame distance reaches
        // back to offset 0, so that nothing can precede it.
        if (e->timestamp <= target_ts || e->pos == e->keyframe_distance) {
            pos_min = e->pos;
            ts_min = e->timestamp;
            av_log(s, AV_LOG_DEBUG, "using cached pos_min=0x%llx dts_min=%lld\n",
                   static_cast<unsigned long long>(pos_min), static_cast<long long>(ts_min));
        }
        index = av_index_search_timestamp(st, target_ts, flags & ~SEEK_BACKWARD);
        if (index >= 0) {
            e = &st->index_entries[index];
            pos_max = e->pos;
            ts_max = e->timestamp;
            // The stretch covered by the entry's distance is left out of the search: position 5000
            // with distance 800 gives a limit of 4200.
            pos_limit = pos_max - e->keyframe_distance;
            av_log(s, AV_LOG_DEBUG, "using cached pos_max=0x%llx pos_limit=0x%llx dts_max=%lld\n",
                   static_cast<unsigned long long>(pos_max),
                   static_cast<unsigned long long>(pos_limit), static_cast<long long>(ts_max));
        }
    }

    int64_t found_ts = NO_TIMESTAMP;
    const int64_t pos = av_gen_search(s, stream_index, target_ts, pos_min, pos_max, pos_limit,
                                      ts_min, ts_max, flags, &found_ts,
                                      s->demuxer->read_timestamp);
    if (pos < 0)
        return -1;
    // The search's reads left the stream elsewhere, so it must be placed explicitly before the
    // clocks are set.
    if (url_fseek(&s->io, pos, SEEK_SET) < 0)
        return -1;
    av_update_cur_dts(s, st, found_ts);
    return 0;
}

// ---- seeking -------------------------------------------------------------------------------

namespace {

int seek_frame_byte(ConmuxContext* s, int64_t pos) {
    // The lower clamp comes second, so payload_start wins even if the input ends before it. With
    // an unknown size there is no upper clamp.
    const int64_t end = last_byte(s);
    if (end >= 0 && pos > end)
        pos = end;
    if (pos < s->payload_start)
        pos = s->payload_start;
    return url_fseek(&s->io, pos, SEEK_SET) < 0 ? -1 : 0;
}

int seek_frame_generic(ConmuxContext* s, int stream_index, int64_t timestamp, int flags) {
    AVElemStream* st = s->streams[stream_index];
    int index = av_index_search_timestamp(st, timestamp, flags);
    // A hit on the last entry is not conclusive, since later key frames may not be indexed yet.
    // With an empty index the search gives -1, which also leads here.
    if (index < 0 || index == st->nb_index_entries - 1) {
        // Read forward from the last known key frame, indexing as we go.
        if (st->nb_index_entries > 0) {
            const AVIndexPoint* last = &st->index_entries[st->nb_index_entries - 1];
            if (url_fseek(&s->io, last->pos, SEEK_SET) < 0)
                return -1;
            av_update_cur_dts(s, st, last->timestamp);
        } else if (url_fseek(&s->io, s->payload_start, SEEK_SET) < 0) {
            return -1;   // the header is not packets: reading starts after it
        }
        for (;;) {
            AVDataPacket pkt;
            std::memset(&pkt, 0, sizeof(pkt));
            if (av_read_frame(s, &pkt) < 0)
                break;
            // One key frame of this stream beyond the timestamp is enough for a search in either
            // direction. The end of the input also stops the loop, and the search below then uses
            // what was gathered.
            const bool past = pkt.stream_index == stream_index && (pkt.flags & PACKET_KEY) &&
                              pkt.dts != NO_TIMESTAMP && pkt.dts > timestamp;
            av_free_packet(&pkt);
            if (past)
                break;
        }
        // Searched again because the reads may have added entries; e is taken only afterwards for
        // the same reason.
        index = av_index_search_timestamp(st, timestamp, flags);
    }
    if (index < 0)
        return -1;

    // The packets read above left reading state that belongs to the old position, so it is dropped
    // before the stream moves.
    tq_read_state_flush(s);
    // The demuxer's own seek gets another try now that the index may hold more. If it fails, the
    // index entry decides.
    if (s->demuxer->read_seek && s->demuxer->read_seek(s, stream_index, timestamp, flags) >= 0)
        return 0;
    const AVIndexPoint* e = &st->index_entries[index];
    if (url_fseek(&s->io, e->pos, SEEK_SET) < 0)
        return -1;
    av_update_cur_dts(s, st, e->timestamp);
    return 0;
}

}  // namespace

int av_seek_frame(ConmuxContext* s, int stream_index, int64_t timestamp, int flags) {
    // Done ahead of every kind of seek, so nothing buffered at the old position is returned
    // afterwards.
    tq_read_state_flush(s);
    if (flags & SEEK_BYTE)
        return seek_frame_byte(s, timestamp);

    // A negative index means that timestamp counts in units of 1 / TIME_BASE_US second and the
    // default stream is used. A value of 3 * TIME_BASE_US becomes 270000 in a 1/90000 stream.
    if (stream_index < 0) {
        stream_index = av_find_default_stream_index(s);
        AVElemStream* st = stream_at(s, stream_index);
        if (!st)
            return -1;
        // Rules out a zero or negative time base and an overflow in the product passed to
        // av_rescale below.
        if (st->time_base.num <= 0 || st->time_base.den <= 0 ||
            int64_t{st->time_base.num} > INT64_MAX / TIME_BASE_US)
            return -1;
        timestamp = av_rescale(timestamp, st->time_base.den, TIME_BASE_US * st->time_base.num);
        if (timestamp == INT64_MIN)
            return -1;
    }
    if (!stream_at(s, stream_index))
        return -1;

    // The demuxer's own seek comes first, and its failure falls through to the other methods. A
    // failed binary search is final and does not lead on to the generic one.
    if (s->demuxer->read_seek && s->demuxer->read_seek(s, stream_index, timestamp, flags) >= 0)
        return 0;
    if (s->demuxer->read_timestamp)
        return av_seek_frame_binary(s, stream_index, timestamp, flags);
    return seek_frame_generic(s, stream_index, timestamp, flags);
}
