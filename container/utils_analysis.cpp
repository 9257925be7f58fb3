// Stream analysis: read ahead until every stream's codec parameters are known, guess real
// frame rates from the spacing of timestamps, and estimate start times, durations and the
// bit rate of the file.
#include <climits>
#include <cmath>
#include <cstring>

#include "codec/parser.h"
#include "container/demux.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/rational.h"

namespace {

// Candidate frame rates, as frames per second times 12012: i/12 fps for i < 720, then the
// NTSC family.
constexpr int STD_RATE_COUNT = 725;

// The result is in units of 1/12012 fps, which keeps both families whole numbers: index 300 gives
// 300300, exactly 25 fps, and index 721 gives 360000, or 30000/1001 fps. Index 0 gives a rate of
// 0, so loops that divide by the result start at 1.
int std_frame_rate(int i) {
    if (i < 720)
        return i * 1001;
    static constexpr int ntsc[] = {24, 30, 60, 12, 15};
    return ntsc[i - 720] * 12000;
}

// The codec parameters a decoder needs before it can be set up.
bool has_codec_parameters(const SonvidContext* c) {
    switch (c->codec_type) {
    case CODEC_TYPE_VIDEO:
        return c->width != 0 && c->pix_fmt != -1;
    case CODEC_TYPE_AUDIO:
        return c->sample_rate != 0;
    // Stream types other than video and audio count as complete, so they do not hold up the
    // analysis.
    default:
        return true;
    }
}

// True for ticks of 1/101 s or shorter. 1/90000 passes, while 1/25 and 1001/30000 do not, because
// those can be a real frame duration. The 64-bit product cannot overflow.
bool fine_grained(AVRatio tb) { return int64_t{tb.den} >= int64_t{101} * tb.num; }

// Timestamp in microseconds, or NO_TIMESTAMP when it cannot be converted.
int64_t to_us(int64_t ts, AVRatio tb) {
    if (ts == NO_TIMESTAMP || tb.num <= 0 || tb.den <= 0)
        return NO_TIMESTAMP;
    return av_rescale_q(ts, tb, TIME_BASE_US_Q);
}

// Inverse of to_us, used to hand the container's times back to a stream in its own ticks.
int64_t from_us(int64_t ts, AVRatio tb) {
    if (ts == NO_TIMESTAMP || tb.num <= 0 || tb.den <= 0)
        return NO_TIMESTAMP;
    return av_rescale_q(ts, TIME_BASE_US_Q, tb);
}

struct StreamProbe {
    // Moves with each packet until two intervals are counted, then stays fixed; see the end of
    // measure_interval.
    int64_t last_dts;          // reference for the frame-rate measurement
    int interval_count;        // intervals measured
    int64_t duration_sum;      // of packet durations, after the first two
    int duration_packets;      // packets that had a duration
    AvPtr<uint8_t> probe;      // payload of a stream whose codec is still unknown
    int probe_size;
    // Set only when av_find_stream_info opened the decoder itself, so that it closes no other one.
    bool opened_decoder;
    bool identified;
    // The picture size when the parameters were first complete: the stream starts with it,
    // whatever later sequence headers the parser reads.
    bool have_first_size;
    // Meaningful only once have_first_size is set.
    int first_width, first_height, first_storage_width, first_storage_height;
};

// The probe buffer never grows beyond what probing ever looks at.
constexpr int STREAM_PROBE_MAX = PROBE_MAX_BYTES;

// Returns false only when memory runs out. An empty payload or a full buffer counts as success,
// and a payload that does not fit is cut.
bool append_probe(StreamProbe* p, const uint8_t* data, int size) {
    if (!data || size <= 0 || p->probe_size >= STREAM_PROBE_MAX)
        return true;
    if (size > STREAM_PROBE_MAX - p->probe_size)
        size = STREAM_PROBE_MAX - p->probe_size;
    auto* grown = static_cast<uint8_t*>(av_realloc(
        p->probe.get(), static_cast<size_t>(p->probe_size) + size + PROBE_PADDING_SIZE));
    // On failure the old block still belongs to p->probe. After success it is gone, so the old
    // pointer has to be released before the reset or it would be freed twice.
    if (!grown)
        return false;
    (void)p->probe.release();
    p->probe.reset(grown);
    std::memcpy(grown + p->probe_size, data, static_cast<size_t>(size));
    p->probe_size += size;
    // The zero padding follows the data but is not counted in probe_size, so the next append
    // overwrites it.
    std::memset(grown + p->probe_size, 0, PROBE_PADDING_SIZE);
    return true;
}

// Decodes one payload into scratch memory, only to let the decoder fill in the parameters.
void try_decode(SonvidContext* codec, const uint8_t* data, int size, AvPtr<int16_t>* samples,
                int* samples_cap) {
    // Decoder results are ignored: a payload that fails to decode leaves the parameters
    // incomplete, and the caller tries again with the stream's next packet.
    if (codec->codec_type == CODEC_TYPE_VIDEO) {
        AVFrame picture;
        sonvid_get_frame_defaults(&picture);
        int got = 0;
        sonvid_decode_video(codec, &picture, &got, data, size);
    } else if (codec->codec_type == CODEC_TYPE_AUDIO) {
        // Sizes here are in bytes. The buffer must hold the largest of the standard maximum, the
        // packet itself and one frame of 16-bit samples, hence the factor 2 below.
        int64_t need = size > SONVID_MAX_AUDIO_FRAME_SIZE ? size : SONVID_MAX_AUDIO_FRAME_SIZE;
        const int64_t frame = int64_t{codec->frame_size} * codec->channels * 2;
        if (frame > need)
            need = frame;
        // Absurd header values could ask for a huge buffer; such a packet is skipped. The limit
        // also keeps need within the int used for samples_cap.
        if (need > (64 << 20))
            return;
        // The buffer is reused from packet to packet and replaced only when too small. A failed
        // allocation leaves the capacity at 0, so the next call tries again.
        if (need > *samples_cap) {
            samples->reset(static_cast<int16_t*>(av_malloc(static_cast<size_t>(need))));
            *samples_cap = samples->get() ? static_cast<int>(need) : 0;
            if (!samples->get())
                return;
        }
        int out = *samples_cap;
        sonvid_decode_audio2(codec, samples->get(), &out, data, size);
    }
}

// The container spans from the earliest stream start to the latest stream end. Streams at 0 to 10
// s and 0.5 to 11 s give a start of 0 and a duration of 11000000. A stream without a start is
// skipped, and one without a duration counts only towards the start.
void update_context_timings(ConmuxContext* s) {
    int64_t start = INT64_MAX;
    int64_t end = INT64_MIN;
    for (uint32_t i = 0; i < s->stream_count; i++) {
        const AVElemStream* st = s->streams[i];
        const int64_t st_start = to_us(st->start_time, st->time_base);
        if (st_start == NO_TIMESTAMP)
            continue;
        if (st_start < start)
            start = st_start;
        const int64_t st_dur = to_us(st->duration, st->time_base);
        int64_t st_end;
        if (st_dur != NO_TIMESTAMP && !__builtin_add_overflow(st_start, st_dur, &st_end) &&
            st_end > end)
            end = st_end;
    }
    // Without a single timed stream, the values already in the context stay as they are.
    if (start == INT64_MAX)
        return;
    s->start_time = start;
    int64_t duration;
    if (end == INT64_MIN || __builtin_sub_overflow(end, start, &duration))
        return;
    s->duration = duration;
    // Bytes times 8 over microseconds, scaled to seconds: 1250000 bytes in 10000000 us give
    // 1000000 bit/s. Double arithmetic avoids integer overflow, and the check below keeps the cast
    // within int.
    if (s->file_size > 0 && duration > 0) {
        const double rate = static_cast<double>(s->file_size) * 8.0 * 1000000.0 /
                            static_cast<double>(duration);
        if (rate < 2147483647.0)
            s->bit_rate = static_cast<int>(rate);
    }
}

// Container times must be computed first, since streams without a start borrow them. A stream that
// has a start but no duration is left alone.
void fill_all_stream_timings(ConmuxContext* s) {
    update_context_timings(s);
    for (uint32_t i = 0; i < s->stream_count; i++) {
        AVElemStream* st = s->streams[i];
        if (st->start_time != NO_TIMESTAMP)
            continue;
        if (s->start_time != NO_TIMESTAMP)
            st->start_time = from_us(s->start_time, st->time_base);
        if (s->duration != NO_TIMESTAMP)
            st->duration = from_us(s->duration, st->time_base);
    }
}

// Both values must be known on the same stream; a start on one and a duration on another do not
// count.
bool any_stream_timed(const ConmuxContext* s) {
    for (uint32_t i = 0; i < s->stream_count; i++)
        if (s->streams[i]->start_time != NO_TIMESTAMP && s->streams[i]->duration != NO_TIMESTAMP)
            return true;
    return false;
}

void estimate_timings_from_bit_rate(ConmuxContext* s) {
    // Without a container rate, the known stream rates are summed in 64 bits and clamped to
    // INT_MAX. If none is known the sum is 0 and the function stops at the next check.
    if (s->bit_rate == 0) {
        int64_t sum = 0;
        for (uint32_t i = 0; i < s->stream_count; i++)
            if (s->streams[i]->codec->bit_rate > 0)
                sum += s->streams[i]->codec->bit_rate;
        s->bit_rate = sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
    }
    // The last test keeps 8 * file_size from overflowing below.
    if (s->duration != NO_TIMESTAMP || s->bit_rate <= 0 || s->file_size <= 0 ||
        s->file_size > INT64_MAX / 8)
        return;
    for (uint32_t i = 0; i < s->stream_count; i++) {
        AVElemStream* st = s->streams[i];
        if (st->time_base.num <= 0 || st->time_base.den <= 0)
            continue;
        // A stream missing either value gets both. With 1000000 bytes at 800000 bit/s and a time
        // base of 1/1000, the duration is 8000000 * 1000 / 800000 = 10000 ticks, or 10 s.
        if (st->start_time == NO_TIMESTAMP || st->duration == NO_TIMESTAMP) {
            st->start_time = 0;
            st->duration = av_rescale(8 * s->file_size, st->time_base.den,
                                      int64_t{s->bit_rate} * st->time_base.num);
        }
    }
}

// want_duration selects the field to test. With no streams the answer is true, which ends the scan
// for start times before it reads anything.
bool all_streams_have(const ConmuxContext* s, bool want_duration) {
    for (uint32_t i = 0; i < s->stream_count; i++) {
        const AVElemStream* st = s->streams[i];
        if ((want_duration ? st->duration : st->start_time) == NO_TIMESTAMP)
            return false;
    }
    return true;
}

// Reads raw packets from offset on, at most DURATION_PROBE_BYTES of them, and hands each
// pts to take; stops when done() says so.
template <class Done, class Take>
void scan_timestamps(ConmuxContext* s, int64_t offset, Done done, Take take) {
    if (url_fseek(&s->io, offset, SEEK_SET) < 0)
        return;
    int64_t read_size = 0;
    // Empty packets move nothing forward; this bounds a demuxer that keeps returning them.
    int64_t packets = 0;
    // done() is asked before each packet, so a scan whose goal is already met reads nothing.
    while (!done() && read_size < DURATION_PROBE_BYTES && packets++ < DURATION_PROBE_BYTES) {
        AVDataPacket pkt;
        std::memset(&pkt, 0, sizeof(pkt));
        if (av_read_packet(s, &pkt) != 0)
            break;
        // Packets without a pts still use up the byte budget.
        read_size += pkt.size;
        if (pkt.pts != NO_TIMESTAMP)
            take(s->streams[pkt.stream_index], pkt.pts);
        av_free_packet(&pkt);
    }
}

// Takes start times from the head of the file and durations from its tail, then restores
// old_offset. The head scan has to come first, because a duration is measured from the stream's
// start.
void estimate_timings_from_pts(ConmuxContext* s, int64_t old_offset) {
    tq_read_state_flush(s);

    // Keeps the first pts read for each stream, not the smallest, and does not replace a start
    // time that is already known.
    scan_timestamps(
        s, 0, [&] { return all_streams_have(s, false); },
        [](AVElemStream* st, int64_t pts) {
            if (st->start_time == NO_TIMESTAMP)
                st->start_time = pts;
        });

    // The whole tail is read: stopping at the first timestamp of each stream would cut the
    // duration short by as much time as the tail holds.
    const int64_t tail = s->file_size > DURATION_PROBE_BYTES ? s->file_size - DURATION_PROBE_BYTES : 0;
    // The largest distance from the start wins, so packet order does not matter. A start of 90000
    // and a last pts of 990000 give 900000 ticks, 10 s at 1/90000. A pts at or before the start is
    // ignored.
    scan_timestamps(
        s, tail, [] { return false; },
        [](AVElemStream* st, int64_t pts) {
            int64_t d;
            if (st->start_time == NO_TIMESTAMP || __builtin_sub_overflow(pts, st->start_time, &d) ||
                d <= 0)
                return;
            if (st->duration == NO_TIMESTAMP || st->duration < d)
                st->duration = d;
        });

    // Streams that showed no pts in the scans take over the times of the container.
    fill_all_stream_timings(s);
    url_fseek(&s->io, old_offset, SEEK_SET);
    // The scan left the demuxer's and the streams' reading state at the end of the file.
    tq_read_state_flush(s);
}

void estimate_timings(ConmuxContext* s, int64_t old_offset) {
    if (s->demuxer->flags & FMT_NO_FILE) {
        s->file_size = 0;
    } else {
        const int64_t size = url_fsize(&s->io);
        // An unknown size becomes 0, which rules out both the timestamp scan and the bit-rate
        // estimate.
        s->file_size = size < 0 ? 0 : size;
    }
    const char* name = s->demuxer->name ? s->demuxer->name : "";
    // The timestamp scan needs a seekable input of known size. Otherwise times already known on
    // some stream are spread to the rest, and the bit rate is the last resort.
    if ((std::strcmp(name, "mpeg") == 0 || std::strcmp(name, "mpegts") == 0) && s->file_size &&
        !s->io.streamed) {
        estimate_timings_from_pts(s, old_offset);
    } else if (any_stream_timed(s)) {
        fill_all_stream_timings(s);
    } else {
        estimate_timings_from_bit_rate(s);
    }
    // The bit-rate estimate sets only the streams' times; this carries them over to the context.
    update_context_timings(s);
}

bool stream_needs_work(const AVElemStream* st, const StreamProbe& p) {
    const SonvidContext* c = st->codec;
    if (!has_codec_parameters(c))
        return true;
    // Such a time base does not reveal the frame rate, so 20 intervals are collected for
    // guess_frame_rate.
    if (c->codec_type == CODEC_TYPE_VIDEO &&
        (fine_grained(c->time_base) || c->codec_id == CODEC_ID_MPEG2VIDEO) &&
        p.interval_count < 20)
        return true;
    // The parser can split off global headers but has not found them yet.
    if (st->parser && st->parser->parser->split && !c->extradata)
        return true;
    // Reading on gathers more payload for identify_from_probe.
    if (c->codec_type == CODEC_TYPE_AUDIO && c->codec_id == CODEC_ID_NONE)
        return true;
    return false;
}

// Adds, for each candidate rate, the squared distance between the measured time and the nearest
// whole number of frames. For t = 0.04 s, 25 fps gives n = 1 and no error, while 24 fps gives n =
// 1 and an error of about -0.00167 s.
void measure_interval(const AVElemStream* st, StreamProbe* p, double* errors, int64_t dts) {
    int64_t d;
    if (dts != NO_TIMESTAMP && p->last_dts != NO_TIMESTAMP &&
        !__builtin_sub_overflow(dts, p->last_dts, &d) && d > 0 && st->time_base.num > 0 &&
        st->time_base.den > 0) {
        const double t = static_cast<double>(d) * av_q2d(st->time_base);
        // Gaps beyond a day are breaks in the stream, not frame spacing.
        if (t < 86400.0) {
            // Clearing at counts 0 and 1 drops the first interval from the sums, though it still
            // counts as measured.
            if (p->interval_count < 2)
                std::memset(errors, 0, sizeof(double) * STD_RATE_COUNT);
            for (int i = 1; i < STD_RATE_COUNT; i++) {
                const int r = std_frame_rate(i);
                const long n = std::lrintf(static_cast<float>(t * r / 12012.0));
                const double e = t - static_cast<double>(n) * 12012.0 / r;
                errors[i] += e * e;
            }
            p->interval_count++;
        }
    }
    // After the second interval the reference stays put, so at 25 fps the later times are 0.08,
    // 0.12, 0.16 s and so on. Timestamp rounding then does not add up, and close rates drift apart
    // as the distance grows. This relies on interval_count having been raised above.
    if (p->last_dts == NO_TIMESTAMP || p->interval_count <= 1)
        p->last_dts = dts;
}

void guess_frame_rate(AVElemStream* st, const StreamProbe& p, const double* errors) {
    const SonvidContext* c = st->codec;
    if (p.interval_count &&
        (int64_t{c->time_base.num} * 101 <= c->time_base.den || c->codec_id == CODEC_ID_MPEG2VIDEO) &&
        st->time_base.den > 0) {
        // The starting limit corresponds to an average error of two ticks at about 30 fps (360000
        // / 12012). If no candidate beats it, the fallback below decides.
        const double tick = 2 * av_q2d(st->time_base);
        double best = tick * tick * p.interval_count * 1000 * 12 * 30;
        for (int i = 1; i < STD_RATE_COUNT; i++) {
            // Multiples of the true rate fit equally well: 50 fps matches every 25 fps timestamp.
            // Weighting by the rate, together with the strict comparison, favours the lowest one.
            const double e = errors[i] * std_frame_rate(i);
            if (e < best) {
                best = e;
                // Reduces to the usual form: 300300/12012 becomes 25/1 and 360000/12012 becomes
                // 30000/1001.
                av_reduce(&st->frame_rate_guess.num, &st->frame_rate_guess.den, std_frame_rate(i),
                          12012, INT_MAX);
            }
        }
    }
    if (!st->frame_rate_guess.num) {
        // The smaller of the codec's and the stream's rate, compared without dividing.
        if (int64_t{c->time_base.den} * st->time_base.num <=
            int64_t{c->time_base.num} * st->time_base.den) {
            st->frame_rate_guess.num = c->time_base.den;
            st->frame_rate_guess.den = c->time_base.num;
        } else {
            st->frame_rate_guess.num = st->time_base.den;
            st->frame_rate_guess.den = st->time_base.num;
        }
    }
}

void identify_from_probe(ConmuxContext* s, AVElemStream* st, StreamProbe* p) {
    AVProbeBuffer pd = {s->filename, p->probe.get(), p->probe_size};
    AVDemuxer* fmt = av_probe_input_format(&pd, 1);
    if (!fmt)
        return;
    // Makes av_find_stream_info return to the start of the payload at its end. This and full
    // parsing apply to whatever format was recognised, but only the two names below set a codec
    // id.
    p->identified = true;
    st->parse_mode = PARSE_FULL;
    if (fmt->name && std::strncmp(fmt->name, "mp3", 3) == 0)
        st->codec->codec_id = CODEC_ID_MP3;
    else if (fmt->name && std::strncmp(fmt->name, "ac3", 3) == 0)
        st->codec->codec_id = CODEC_ID_AC3;
}

}  // namespace

// Returns the number of packets analysed when all streams are complete or the byte limit is
// reached, and 0 when the time limit is reached. When reading fails, the result is 0 if at least
// one stream is complete and -1 otherwise. Running out of memory gives ERR_NO_MEMORY. Except when
// the error table cannot be allocated, the steps after the loop run whatever the result. Packets
// read here wait in s->packet_buffer.
int av_find_stream_info(ConmuxContext* s) {
    const int64_t old_offset = url_ftell(&s->io);

    // One row of STD_RATE_COUNT sums per stream, indexed by stream number.
    AvPtr<double> error_table{static_cast<double*>(
        av_mallocz(sizeof(double) * MAX_STREAMS * STD_RATE_COUNT))};
    if (!error_table)
        return ERR_NO_MEMORY;
    StreamProbe probes[MAX_STREAMS];
    // The plain fields have no initial value of their own. The first_ sizes may stay unset because
    // have_first_size guards them.
    for (StreamProbe& p : probes) {
        p.last_dts = NO_TIMESTAMP;
        p.interval_count = 0;
        p.duration_sum = 0;
        p.duration_packets = 0;
        p.probe_size = 0;
        p.opened_decoder = false;
        p.identified = false;
        p.have_first_size = false;
    }

    for (uint32_t i = 0; i < s->stream_count; i++) {
        AVElemStream* st = s->streams[i];
        SonvidContext* c = st->codec;
        // Gives the interval test and the fallback in guess_frame_rate a usable time base.
        if (c->codec_type == CODEC_TYPE_VIDEO && c->time_base.num == 0)
            c->time_base = st->time_base;
        // Streams that are not parsed still get a parser, for splitting off global headers.
        if (!st->parser) {
            st->parser = av_parser_init(c->codec_id);
            if (st->parser && st->parse_mode == PARSE_HEADERS)
                st->parser->flags |= PARSER_COMPLETE_FRAMES;
        }
    }

    AvPtr<int16_t> samples;
    int samples_cap = 0;
    int64_t read_size = 0;
    int count = 0;
    int ret;
    for (;;) {
        bool need = false;
        for (uint32_t i = 0; i < s->stream_count && !need; i++)
            need = stream_needs_work(s->streams[i], probes[i]);
        // While CONTEXT_NO_HEADER is set, complete streams alone do not end the loop; a limit or a
        // failure has to.
        if (!need && !(s->context_flags & CONTEXT_NO_HEADER)) {
            ret = count;
            break;
        }
        // Checked before reading, so the last packet may carry the total past the limit.
        if (read_size >= ANALYZE_MAX_BYTES) {
            ret = count;
            break;
        }

        AVDataPacket pkt;
        std::memset(&pkt, 0, sizeof(pkt));
        ret = tq_read_frame_internal(s, &pkt);
        // The end of the file also arrives here, so a short file succeeds as long as one stream is
        // complete.
        if (ret < 0) {
            ret = -1;
            for (uint32_t i = 0; i < s->stream_count; i++) {
                AVElemStream* st = s->streams[i];
                if (!has_codec_parameters(st->codec)) {
                    char text[256];
                    sonvid_string(text, sizeof(text), st->codec, 0);
                    av_log(s, AV_LOG_INFO, "Could not find codec parameters (%s)\n", text);
                } else {
                    ret = 0;
                }
            }
            break;
        }

        // Kept for av_read_frame, which hands these packets out first.
        if (av_dup_packet(&pkt) < 0) {
            ret = ERR_NO_MEMORY;
            break;
        }
        auto* node = static_cast<AVPacketEntry*>(av_mallocz(sizeof(AVPacketEntry)));
        if (!node) {
            av_free_packet(&pkt);
            ret = ERR_NO_MEMORY;
            break;
        }
        node->pkt = pkt;
        // Appending at the end preserves reading order. From here on the queue owns the payload,
        // so the error exits below must not free it.
        AVPacketEntry** tail = &s->packet_buffer;
        while (*tail)
            tail = &(*tail)->next;
        *tail = node;
        const AVDataPacket* kept = &node->pkt;

        const int index = kept->stream_index;
        AVElemStream* st = s->streams[index];
        SonvidContext* c = st->codec;
        StreamProbe* p = &probes[index];

        // Testing before counting leaves out the first two durations: with 3000 ticks per packet,
        // the sum is first 3000 after the third.
        if (p->duration_packets > 1)
            p->duration_sum += kept->duration;
        if (kept->duration != 0)
            p->duration_packets++;

        measure_interval(st, p, error_table.get() + index * STD_RATE_COUNT, kept->dts);

        if (c->codec_id == CODEC_ID_NONE && !append_probe(p, kept->data, kept->size)) {
            ret = ERR_NO_MEMORY;
            break;
        }

        // Tried on each packet until headers are found. The copy gets 8 zero bytes at its end that
        // extradata_size does not include.
        if (st->parser && st->parser->parser->split && !c->extradata && kept->size > 0) {
            const int n = st->parser->parser->split(c, kept->data, kept->size);
            if (n > 0 && n <= kept->size) {
                c->extradata = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(n) + 8));
                if (!c->extradata) {
                    ret = ERR_NO_MEMORY;
                    break;
                }
                std::memcpy(c->extradata, kept->data, static_cast<size_t>(n));
                std::memset(c->extradata + n, 0, 8);
                c->extradata_size = n;
            }
        }

        // Decoding is costly, so it happens only while parameters are missing and the codec is
        // known.
        if (!has_codec_parameters(c) && c->codec_id != CODEC_ID_NONE) {
            if (!c->codec) {
                const Sonvid* dec = sonvid_find_decoder(c->codec_id);
                if (dec && sonvid_open(c, dec) >= 0)
                    p->opened_decoder = true;
            }
            if (c->codec)
                try_decode(c, kept->data, kept->size, &samples, &samples_cap);
        }
        // Comes after try_decode, so that a size found by the decoder is recorded with the same
        // packet.
        if (c->codec_type == CODEC_TYPE_VIDEO && !p->have_first_size && has_codec_parameters(c)) {
            p->have_first_size = true;
            p->first_width = c->width;
            p->first_height = c->height;
            p->first_storage_width = c->storage_width;
            p->first_storage_height = c->storage_height;
        }

        const int64_t analysed = to_us(p->duration_sum, st->time_base);
        // One stream reaching max_analyze, in microseconds, ends the analysis for all of them.
        if (analysed != NO_TIMESTAMP && analysed >= s->max_analyze) {
            ret = 0;
            break;
        }
        count++;
        read_size += kept->size;
    }

    for (uint32_t i = 0; i < s->stream_count; i++)
        if (probes[i].opened_decoder)
            sonvid_close(s->streams[i]->codec);

    for (uint32_t i = 0; i < s->stream_count; i++) {
        AVElemStream* st = s->streams[i];
        SonvidContext* c = st->codec;
        if (c->codec_type == CODEC_TYPE_VIDEO) {
            if (probes[i].have_first_size) {
                c->width = probes[i].first_width;
                c->height = probes[i].first_height;
                c->storage_width = probes[i].first_storage_width;
                c->storage_height = probes[i].first_storage_height;
            }
            guess_frame_rate(st, probes[i], error_table.get() + i * STD_RATE_COUNT);
        } else if (c->codec_type == CODEC_TYPE_AUDIO) {
            if (c->codec_id == CODEC_ID_NONE && probes[i].probe_size > 0)
                identify_from_probe(s, st, &probes[i]);
            // Follows the identification above, which may just have set the codec id.
            if (!c->bits_per_sample)
                c->bits_per_sample = av_get_bits_per_sample(c->codec_id);
        }
    }

    estimate_timings(s, old_offset);

    for (uint32_t i = 0; i < s->stream_count; i++) {
        // Identified streams changed their parse mode, so reading restarts at the payload. The
        // flush drops the old reading state, and the final url_fseek sets the position whatever
        // av_seek_frame did.
        if (!probes[i].identified)
            continue;
        tq_read_state_flush(s);
        av_seek_frame(s, static_cast<int>(i), 0, 0);
        url_fseek(&s->io, s->payload_start, SEEK_SET);
    }
    return ret;
}
