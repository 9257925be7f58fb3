// Opening inputs: probing for the demuxer, reading its header, and closing again; streams;
// packets and their two release operations; hex and packet dumps.
#include <climits>
#include <cstring>

#include "codec/parser.h"
#include "container/demux.h"
#include "container/mux.h"
#include "util/avstring.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Probe sizes double from here up to PROBE_MAX_BYTES: 2048, 4096, 8192 and so on.
constexpr int PROBE_MIN_BYTES = 2048;
constexpr int PROBE_THRESHOLD = 25;   // a guess below this waits for more bytes

// A packet larger than this is read in growing steps, so a size field that lies about the
// file never allocates much more than the bytes that really arrive.
constexpr int GET_PACKET_STEP = 1 << 20;

// A demuxer's own probe function decides alone; the file name counts only for demuxers without
// one. The 50 for a matching extension is above PROBE_THRESHOLD, so such a match is accepted in
// the first round unless another demuxer scores higher.
int score_of(AVDemuxer* d, AVProbeBuffer* pd) {
    if (d->probe)
        return d->probe(pd);
    if (d->extensions && match_ext(pd->filename, d->extensions))
        return 50;
    return 0;
}

// Brings a reader that cannot seek back to offset 0 after the probe read `count` bytes from
// the start: the probed bytes go in front of whatever is still buffered, so nothing read from
// a pipe is lost. Returns false when memory runs out.
bool unread_probe_bytes(AVByteIO* io, const uint8_t* bytes, int count) {
    // position is the offset just past the buffered data, so subtracting the unread bytes gives
    // the offset of the next read. With position 32768 and 30720 bytes unread this is 2048, which
    // must equal count; otherwise the probed bytes would not join up with the buffered ones, and
    // the call fails without touching the reader.
    const int64_t here = io->position - (io->limit - io->cursor);
    if (here != count)
        return false;
    const int rest = static_cast<int>(io->limit - io->cursor);
    const int total = count + rest;
    const int capacity = total > io->buffer_size ? total : io->buffer_size;
    auto* buffer = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(capacity)));
    if (!buffer)
        return false;
    if (count > 0)
        std::memcpy(buffer, bytes, static_cast<size_t>(count));
    if (rest > 0)
        std::memcpy(buffer + count, io->cursor, static_cast<size_t>(rest));
    // The old buffer can go only now, because cursor pointed into it for the copy above. Every
    // pointer into it, checksum_start included, is moved to the new block below.
    av_free(io->buffer);
    io->buffer = buffer;
    io->buffer_size = capacity;
    io->cursor = buffer;
    io->limit = buffer + total;
    io->checksum_start = buffer;
    io->at_eof = 0;   // as after a seek: the bytes now buffered are still to be read
    return true;
}

void free_stream(AVElemStream* st) {
    av_parser_close(st->parser);
    av_free(st->index_entries);
    if (st->codec) {
        // The extradata hangs off the codec context, so it has to be freed while the context still
        // exists.
        av_freep(&st->codec->extradata);
        sonvid_free_context(st->codec);
    }
    av_free(st);
}

// Clearing each slot and the count makes a second call do nothing.
void free_streams(ConmuxContext* s) {
    for (uint32_t i = 0; i < s->stream_count && i < MAX_STREAMS; i++) {
        free_stream(s->streams[i]);
        s->streams[i] = nullptr;
    }
    s->stream_count = 0;
}

// Writes 16 bytes a line through a printf-like callback, so one formatter serves both files and
// the log. A short last line gets three blanks for each missing byte, which keeps the text column
// aligned: 20 bytes give a full line, then one at offset 00000010 with 4 values and 12 blanks.
void hex_dump_lines(void (*emit)(void* sink, const char* fmt, ...), void* sink,
                    const uint8_t* buf, int size) {
    for (int off = 0; off < size; off += 16) {
        const int len = size - off < 16 ? size - off : 16;
        emit(sink, "%08x ", off);
        for (int j = 0; j < 16; j++) {
            if (j < len)
                emit(sink, " %02x", buf[off + j]);
            else
                emit(sink, "   ");
        }
        emit(sink, " ");
        for (int j = 0; j < len; j++) {
            const int c = buf[off + j];
            emit(sink, "%c", c >= 32 && c <= 126 ? c : '.');
        }
        emit(sink, "\n");
    }
}

void pkt_dump_lines(void (*emit)(void* sink, const char* fmt, ...), void* sink,
                    const AVDataPacket* pkt, int dump_payload) {
    emit(sink, "stream #%d:\n", pkt->stream_index);
    emit(sink, "  keyframe=%d\n", (pkt->flags & PACKET_KEY) != 0);
    // Times are divided by 1000000 without looking at the stream's time base: a value of 1500000
    // prints as 1.500.
    emit(sink, "  duration=%0.3f\n", pkt->duration / 1000000.0);
    emit(sink, "  dts=");
    if (pkt->dts == NO_TIMESTAMP)
        emit(sink, "N/A");
    else
        emit(sink, "%0.3f", static_cast<double>(pkt->dts) / 1000000.0);
    emit(sink, "  pts=");
    if (pkt->pts == NO_TIMESTAMP)
        emit(sink, "N/A");
    else
        emit(sink, "%0.3f", static_cast<double>(pkt->pts) / 1000000.0);
    emit(sink, "\n");
    emit(sink, "  size=%d\n", pkt->size);
    if (dump_payload && pkt->data && pkt->size > 0)
        hex_dump_lines(emit, sink, pkt->data, pkt->size);
}

__attribute__((format(printf, 2, 3))) void emit_file(void* sink, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(static_cast<FILE*>(sink), fmt, ap);
    va_end(ap);
}

// Packs the two leading av_vlog arguments into the single sink pointer that the dump functions
// pass along.
struct LogSink {
    void* obj;
    int level;
};

__attribute__((format(printf, 2, 3))) void emit_log(void* sink, const char* fmt, ...) {
    const LogSink* l = static_cast<const LogSink*>(sink);
    va_list ap;
    va_start(ap, fmt);
    av_vlog(l->obj, l->level, fmt, ap);
    va_end(ap);
}

}  // namespace

// ---- probing -------------------------------------------------------------------------------

AVDemuxer* tq_probe_input_format_score(AVProbeBuffer* pd, int input_opened, int* score) {
    // The incoming *score is a bar to be beaten. When no demuxer gets above it, the result is null
    // and *score comes back unchanged.
    AVDemuxer* best = nullptr;
    int best_score = *score;
    for (AVDemuxer* d = first_iformat; d; d = d->next) {
        const bool no_file = (d->flags & FMT_NO_FILE) != 0;
        // With an opened input only demuxers that read a file are asked; without one, only those
        // flagged FMT_NO_FILE.
        if (no_file == (input_opened != 0))
            continue;
        const int value = score_of(d, pd);
        if (value > best_score) {   // strictly higher: the earlier demuxer keeps a tie
            best_score = value;
            best = d;
        }
    }
    *score = best_score;
    return best;
}

AVDemuxer* av_probe_input_format(AVProbeBuffer* pd, int input_opened) {
    int score = 0;
    return tq_probe_input_format_score(pd, input_opened, &score);
}

// ---- opening and closing -------------------------------------------------------------------

int av_open_input_stream(ConmuxContext** ctx, AVByteIO* io, const char* url, AVDemuxer* fmt,
                         AVOpenParams* ap) {
    AVOpenParams no_params{};
    if (!ap)
        ap = &no_params;
    if (!fmt || !fmt->read_header) {
        // After a failure *ctx tells the owner of a preallocated context where it stands: left as
        // it was here, the context is still the caller's; set to null further down, it has been
        // freed.
        if (!(ap->flags & OPEN_PREALLOCATED))
            *ctx = nullptr;
        return ERR_INVALID_DATA;
    }
    ConmuxContext* s = (ap->flags & OPEN_PREALLOCATED) ? *ctx : av_alloc_format_context();
    if (!s) {
        *ctx = nullptr;
        return ERR_NO_MEMORY;
    }
    s->demuxer = fmt;
    // The reader is copied by value. From here on s->io is the live one, and the caller's copy
    // goes stale as soon as the header reader moves the cursor or replaces the buffer.
    if (io)
        s->io = *io;
    s->start_time = NO_TIMESTAMP;
    s->duration = NO_TIMESTAMP;
    av_strlcpy(s->filename, url ? url : "", sizeof(s->filename));

    int ret = 0;
    s->priv = nullptr;
    if (fmt->priv_size > 0) {
        s->priv = av_mallocz(static_cast<size_t>(fmt->priv_size));
        if (!s->priv)
            ret = ERR_NO_MEMORY;
    }
    // An allocation failure skips the header reader and shares its cleanup below. That cleanup
    // does not call read_close, so a failing read_header must itself release whatever it holds
    // outside the streams and the priv block.
    if (ret == 0)
        ret = fmt->read_header(s, ap);
    if (ret < 0) {
        // The caller closes the byte stream; give it back as the header reader left it.
        if (io)
            *io = s->io;
        free_streams(s);
        av_freep(&s->priv);
        av_free_format_context(s);
        *ctx = nullptr;
        return ret;
    }
    // A payload_start still at 0 means the demuxer named no place, so the payload is taken to
    // begin where the header reader stopped.
    if (io && s->payload_start == 0)
        s->payload_start = url_ftell(&s->io);
    *ctx = s;
    return 0;
}

int av_open_input_file(ConmuxContext** ctx, const char* url, AVDemuxer* fmt, int buf_size,
                       AVOpenParams* ap) {
    const bool preallocated = ap && (ap->flags & OPEN_PREALLOCATED);
    // Leaves a preallocated *ctx alone, since av_open_input_stream may already have set it to null
    // after freeing the context.
    auto fail = [&](int code) {
        if (!preallocated)
            *ctx = nullptr;
        return code;
    };

    // The first probe has a name but no bytes and asks only the FMT_NO_FILE demuxers. If one of
    // them claims the name, nothing is opened at all.
    AVProbeBuffer pd = {url ? url : "", nullptr, 0};
    if (!fmt)
        fmt = av_probe_input_format(&pd, 0);

    AVByteIO io{};
    bool opened = false;
    int ret = 0;
    if (!fmt || !(fmt->flags & FMT_NO_FILE)) {
        ret = url_fopen(&io, url, URL_READ_ONLY);
        if (ret < 0)
            return fail(ret);
        opened = true;
        if (buf_size > 0) {
            ret = url_setbufsize(&io, buf_size);
            if (ret < 0) {
                url_fclose(&io);
                return fail(ret);
            }
        }
        AvPtr<uint8_t> probe;
        // Each round reads the whole prefix again from offset 0, so the reader must be back at the
        // start before the next round and before the header is read. A format given by the caller
        // skips the loop.
        for (int size = PROBE_MIN_BYTES; !fmt && size <= PROBE_MAX_BYTES; size <<= 1) {
            // The score must be strictly higher than the threshold: 25 still waits for more bytes,
            // 26 is taken. At PROBE_MAX_BYTES the bar drops to 0, so any positive score wins.
            const int threshold = size < PROBE_MAX_BYTES ? PROBE_THRESHOLD : 0;
            probe.reset(static_cast<uint8_t*>(
                av_realloc(probe.release(), static_cast<size_t>(size) + PROBE_PADDING_SIZE)));
            if (!probe) {
                url_fclose(&io);
                return fail(ERR_NO_MEMORY);
            }
            pd.bytes = probe.get();
            pd.byte_count = get_buffer(&io, pd.bytes, size);
            if (pd.byte_count < 0)
                pd.byte_count = 0;
            // The padding follows the bytes that really arrived, not the requested size, so a
            // probe that runs a little past a short file sees zeros.
            std::memset(pd.bytes + pd.byte_count, 0, PROBE_PADDING_SIZE);
            if (url_fseek(&io, 0, SEEK_SET) < 0) {
                // A pipe keeps the probed bytes in its buffer; anything else is reopened. A
                // stream that cannot seek is never reopened: a FIFO would wait for a new writer.
                if (io.streamed && !unread_probe_bytes(&io, pd.bytes, pd.byte_count)) {
                    url_fclose(&io);
                    return fail(ERR_IO);
                }
                if (!io.streamed) {
                    url_fclose(&io);
                    opened = false;
                    if (url_fopen(&io, url, URL_READ_ONLY) < 0)
                        return fail(ERR_IO);
                    opened = true;
                    // A reopened stream starts with its default buffer, so the requested size has
                    // to be applied again.
                    if (buf_size > 0)
                        url_setbufsize(&io, buf_size);   // on failure the default buffer stays
                }
            }
            int score = threshold;
            fmt = tq_probe_input_format_score(&pd, 1, &score);
        }
        // The probe block is freed at the end of this scope while pd lives on, so its pointer must
        // not be left dangling.
        pd.bytes = nullptr;
    }
    if (!fmt) {
        if (opened)
            url_fclose(&io);
        return fail(ERR_UNKNOWN_FORMAT);
    }
    // The name must hold a number pattern: "img%03d.raw" passes, "img001.raw" does not.
    if ((fmt->flags & FMT_NEEDS_NUMBER) && !av_filename_number_test(url)) {
        if (opened)
            url_fclose(&io);
        return fail(ERR_NUMBER_EXPECTED);
    }
    // On success the context holds the byte stream, and the local io is simply abandoned without
    // closing. On failure it is valid again, either never handed over or copied back, so it is
    // closed here.
    ret = av_open_input_stream(ctx, opened ? &io : nullptr, url, fmt, ap);
    if (ret < 0) {
        if (opened)
            url_fclose(&io);
        return fail(ret);
    }
    return 0;
}

void av_close_input_file(ConmuxContext* s) {
    if (!s)
        return;
    // parse_packet is released only while parse_stream is set.
    if (s->parse_stream)
        av_free_packet(&s->parse_packet);
    s->parse_stream = nullptr;
    // read_close runs first because the demuxer may still need its streams, priv data and byte
    // stream, which are all torn down below.
    if (s->demuxer && s->demuxer->read_close)
        s->demuxer->read_close(s);
    free_streams(s);
    tq_free_packet_buffer(s);
    if (!s->demuxer || !(s->demuxer->flags & FMT_NO_FILE))
        url_fclose(&s->io);
    av_freep(&s->priv);
    av_free_format_context(s);
}

// ---- streams -------------------------------------------------------------------------------

AVElemStream* av_new_stream(ConmuxContext* s, int id) {
    if (s->stream_count >= MAX_STREAMS)
        return nullptr;
    auto* st = static_cast<AVElemStream*>(av_mallocz(sizeof(AVElemStream)));
    if (!st)
        return nullptr;
    st->codec = sonvid_alloc_context();
    if (!st->codec) {
        av_free(st);
        return nullptr;
    }
    if (s->demuxer)
        st->codec->bit_rate = 0;   // an input's rate is measured, not the encoder default
    st->index = static_cast<int>(s->stream_count);
    st->id = id;
    // The zeroed allocation would read as time 0, a valid timestamp, so unknown times are marked
    // explicitly. The muxing side relies on this: next_dts at NO_TIMESTAMP means the stream has
    // sent nothing yet, and unset reorder_pts slots are filled on first use.
    st->start_time = NO_TIMESTAMP;
    st->duration = NO_TIMESTAMP;
    st->next_dts = NO_TIMESTAMP;
    st->last_ref_pts = NO_TIMESTAMP;
    for (int64_t& p : st->reorder_pts)
        p = NO_TIMESTAMP;
    // The default is the MPEG clock, 33 bits at 90 kHz, which wraps after about 26.5 hours. A
    // format with other units calls av_set_pts_info again.
    av_set_pts_info(st, 33, 1, 90000);
    // The stream is published only once complete, so an earlier failure leaves the context
    // unchanged and index always matches the slot.
    s->streams[s->stream_count++] = st;
    return st;
}

// One timestamp unit lasts num/den seconds. When muxing, timestamps are masked to `bits` bits if
// that is between 1 and 63; other values leave them whole.
void av_set_pts_info(AVElemStream* st, int bits, int num, int den) {
    st->timestamp_bits = bits;
    st->time_base.num = num;
    st->time_base.den = den;
}

// Picks the first video stream, or stream 0 when there is none: audio then video gives 1, two
// audio streams give 0. Only a context without streams gives -1.
int av_find_default_stream_index(ConmuxContext* s) {
    if (s->stream_count == 0)
        return -1;
    for (uint32_t i = 0; i < s->stream_count && i < MAX_STREAMS; i++)
        if (s->streams[i]->codec->codec_type == CODEC_TYPE_VIDEO)
            return static_cast<int>(i);
    return 0;
}

// ---- packets -------------------------------------------------------------------------------

void av_destruct_packet(AVDataPacket* pkt) noexcept {
    // This function's address also serves as the ownership mark: a packet whose release points
    // here owns its payload, and av_dup_packet and the interleaving queue test for exactly that.
    av_free(pkt->data);
    pkt->data = nullptr;
    pkt->size = 0;
}

// For payloads that belong to someone else: the packet forgets the pointer and frees nothing.
void av_destruct_packet_nofree(AVDataPacket* pkt) noexcept {
    pkt->data = nullptr;
    pkt->size = 0;
}

// Leaves data and size alone and overwrites release, so calling it on a packet that owns its
// payload would lose the means to free it.
void av_init_packet(AVDataPacket* pkt) {
    pkt->pts = NO_TIMESTAMP;
    pkt->dts = NO_TIMESTAMP;
    pkt->pos = -1;
    pkt->duration = 0;
    pkt->flags = 0;
    pkt->stream_index = 0;
    pkt->release = av_destruct_packet_nofree;
}

int av_new_packet(AVDataPacket* pkt, int size) {
    // Keeps size plus padding within int. A size of 0 is allowed and still allocates the padding.
    if (size < 0 || size > INT_MAX - PACKET_PADDING_SIZE)
        return ERR_NO_MEMORY;
    auto* data = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(size) + PACKET_PADDING_SIZE));
    if (!data)
        return ERR_NO_MEMORY;
    std::memset(data + size, 0, PACKET_PADDING_SIZE);
    // Must come before the fields below, because it sets release to the non-freeing function.
    av_init_packet(pkt);
    pkt->data = data;
    pkt->size = size;
    pkt->release = av_destruct_packet;
    return 0;
}

// Turns a borrowed payload into an owned copy; an owned one is left as it is. The borrowed block
// is not released, since it stays with its lender, and on failure the packet is unchanged. A size
// without data yields zeros.
int av_dup_packet(AVDataPacket* pkt) {
    if (pkt->release == av_destruct_packet)
        return 0;
    const int size = pkt->size;
    if (size < 0 || size > INT_MAX - PACKET_PADDING_SIZE)
        return ERR_NO_MEMORY;
    auto* data = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(size) + PACKET_PADDING_SIZE));
    if (!data)
        return ERR_NO_MEMORY;
    if (size > 0 && pkt->data)
        std::memcpy(data, pkt->data, static_cast<size_t>(size));
    else if (size > 0)
        std::memset(data, 0, static_cast<size_t>(size));
    std::memset(data + size, 0, PACKET_PADDING_SIZE);
    pkt->data = data;
    pkt->release = av_destruct_packet;
    return 0;
}

void av_free_packet(AVDataPacket* pkt) {
    // A null release marks a lent payload, as av_write_frame hands to the muxer, and nothing
    // happens to it.
    if (pkt && pkt->release)
        pkt->release(pkt);
}

int av_get_packet(AVByteIO* io, AVDataPacket* pkt, int size) {
    // For 3 MiB the buffer grows from 1 MiB to 2 MiB to 3 MiB, each step only after the previous
    // one was filled. A short read ends the growth, and the packet is returned with the bytes that
    // came.
    const int first = size > GET_PACKET_STEP ? GET_PACKET_STEP : size;
    if (int ret = av_new_packet(pkt, first); ret < 0)
        return ret;
    pkt->pos = url_ftell(io);
    int got = get_buffer(io, pkt->data, first);
    // Grow only as the bytes really arrive.
    while (got == pkt->size && got < size) {
        // Doubling is done in 64 bits because twice a large int would overflow.
        const int64_t want = static_cast<int64_t>(got) * 2 < size ? static_cast<int64_t>(got) * 2 : size;
        auto* grown = static_cast<uint8_t*>(
            av_realloc(pkt->data, static_cast<size_t>(want) + PACKET_PADDING_SIZE));
        // pkt->data still names the old block here, so releasing the packet frees it.
        if (!grown) {
            av_free_packet(pkt);
            return ERR_NO_MEMORY;
        }
        pkt->data = grown;
        pkt->size = static_cast<int>(want);
        got += get_buffer(io, pkt->data + got, pkt->size - got);
    }
    if (got <= 0) {
        av_free_packet(pkt);
        return got;
    }
    pkt->size = got;
    // The end of the data moves with growth and short reads, so the padding is cleared again
    // behind the last byte received.
    std::memset(pkt->data + got, 0, PACKET_PADDING_SIZE);
    return got;
}

// ---- reading -------------------------------------------------------------------------------

int av_read_packet(ConmuxContext* s, AVDataPacket* pkt) {
    for (;;) {
        // Reset on every round so that nothing from a dropped packet carries over. The old pointer
        // is overwritten, not freed, so the caller must release its previous packet first.
        pkt->data = nullptr;
        pkt->size = 0;
        av_init_packet(pkt);
        const int ret = s->demuxer->read_packet(s, pkt);
        if (ret < 0)
            return ret;
        // The sign is checked before the cast, since -1 would become a huge unsigned index. An
        // empty packet with null data is passed on.
        if (pkt->stream_index >= 0 && static_cast<uint32_t>(pkt->stream_index) < s->stream_count &&
            pkt->size >= 0 && (pkt->data || pkt->size == 0))
            return ret;
        // A packet for a stream that does not exist, or with no bytes behind its size, cannot
        // be handed on; drop it.
        av_log(s, AV_LOG_DEBUG, "dropping packet of unknown stream %d\n", pkt->stream_index);
        av_free_packet(pkt);
    }
}

int av_read_play(ConmuxContext* s) {
    if (!s->demuxer || !s->demuxer->read_play)
        return ERR_NOT_SUPPORTED;
    return s->demuxer->read_play(s);
}

int av_read_pause(ConmuxContext* s) {
    if (!s->demuxer || !s->demuxer->read_pause)
        return ERR_NOT_SUPPORTED;
    return s->demuxer->read_pause(s);
}

// ---- diagnostics ---------------------------------------------------------------------------

void av_hex_dump(FILE* f, const uint8_t* buf, int size) { hex_dump_lines(emit_file, f, buf, size); }

void av_hex_dump_log(void* avcl, int level, const uint8_t* buf, int size) {
    // The sink can live on the stack because the dump is finished before this returns.
    LogSink sink = {avcl, level};
    hex_dump_lines(emit_log, &sink, buf, size);
}

void av_pkt_dump(FILE* f, const AVDataPacket* pkt, int dump_payload) {
    pkt_dump_lines(emit_file, f, pkt, dump_payload);
}

void av_pkt_dump_log(void* avcl, int level, const AVDataPacket* pkt, int dump_payload) {
    LogSink sink = {avcl, level};
    pkt_dump_lines(emit_log, &sink, pkt, dump_payload);
}
