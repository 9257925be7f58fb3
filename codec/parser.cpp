// Parser registry, the timestamp bookkeeping around every parse call, and the
// frame joiner of the start-code parsers.
#include "codec/parser.h"

#include <cstring>

#include "util/error.h"
#include "util/mem.h"

AVParser* av_first_parser = nullptr;

void av_register_codec_parser(AVParser* p) {
    for (AVParser* q = av_first_parser; q; q = q->next)
        if (q == p)
            return;  // pushing it again would make the list a loop
    p->next = av_first_parser;
    av_first_parser = p;
}

void tq_register_parsers() {
    static bool done = false;
    if (done)
        return;
    done = true;
    // Each registration goes to the front, so the last one listed is found first.
    AVParser* const parser_list[] = {&aac_parser, &ac3_parser, &mpegaudio_parser,
                                     &mpegvideo_parser};
    for (AVParser* p : parser_list)
        av_register_codec_parser(p);
}

AVParserState* av_parser_init(int codec_id) {
    if (codec_id == CODEC_ID_NONE)
        return nullptr;
    AVParser* parser = nullptr;
    for (AVParser* p = av_first_parser; p && !parser; p = p->next)
        for (CodecID id : p->codec_ids)
            if (id != CODEC_ID_NONE && id == codec_id) {
                parser = p;
                break;
            }
    if (!parser)
        return nullptr;
    auto* s = static_cast<AVParserState*>(av_mallocz(sizeof(AVParserState)));
    if (!s)
        return nullptr;
    s->parser = parser;
    s->priv = av_mallocz(size_t(parser->priv_size > 0 ? parser->priv_size : 1));
    if (!s->priv || (parser->init && parser->init(s) != 0)) {
        av_free(s->priv);
        av_free(s);
        return nullptr;
    }
    s->take_next_timestamp = 1;
    s->pict_type = 1;
    return s;
}

namespace {
// The slot of the packet in which the byte at pos lies; a start code may be spread over
// four packets. The newest slot when none of them reaches back that far.
int slot_holding(const AVParserState* s, int64_t pos) {
    int k = s->slot_index;
    for (int step = 0; step < 3; step++) {
        if (pos >= s->slot_offset[k])
            break;
        k = (k + 3) & 3;
    }
    return pos < s->slot_offset[k] ? s->slot_index : k;
}
}  // namespace

int av_parser_parse(AVParserState* s, SonvidContext* avctx, uint8_t** out_data, int* out_size,
                    const uint8_t* in_data, int in_size, int64_t pts, int64_t dts) {
    static const uint8_t flush_padding[8] = {};
    *out_data = nullptr;
    *out_size = 0;
    if (in_size < 0 || (!in_data && in_size > 0))
        in_size = 0;
    // A call without timestamps that resumes where the current slot starts
    // (the rest of a packet after a frame ended in bytes held from before) is
    // still that packet: a new slot would hide its timestamps from the frame
    // that starts in it.
    const bool resumes_slot = !s->take_next_timestamp && pts == NO_TIMESTAMP &&
                              dts == NO_TIMESTAMP &&
                              s->slot_offset[s->slot_index] == s->consumed_offset;
    if (in_size > 0 && !resumes_slot) {
        s->slot_index = (s->slot_index + 1) & 3;
        const int k = s->slot_index;
        s->slot_offset[k] = s->consumed_offset;
        s->slot_pts[k] = pts;
        s->slot_dts[k] = dts;
        if (s->take_next_timestamp) {
            s->take_next_timestamp = 0;
            s->pending_pts = pts;
            s->pending_dts = dts;
            s->next_offset_in_packet = 0;
            s->slot_pts[k] = NO_TIMESTAMP;  // used up
            s->slot_dts[k] = NO_TIMESTAMP;
        }
    } else if (in_size <= 0) {
        in_data = flush_padding;
        in_size = 0;
    }

    s->has_anchor = 0;
    int n = s->parser->parse(s, avctx, out_data, out_size, in_data, in_size);

    // A packet's timestamps refer to the picture whose start code begins in it. A frame that
    // started in an earlier packet with its sequence header, and got nothing there, takes
    // the timestamps of the packet that holds its picture start code.
    if (s->has_anchor && s->pending_pts == NO_TIMESTAMP && s->pending_dts == NO_TIMESTAMP) {
        const int k = slot_holding(s, s->anchor_pos);
        if (s->anchor_pos >= s->slot_offset[k]) {
            s->pending_pts = s->slot_pts[k];
            s->pending_dts = s->slot_dts[k];
            s->pending_anchored = s->pending_pts != NO_TIMESTAMP || s->pending_dts != NO_TIMESTAMP;
            s->slot_pts[k] = NO_TIMESTAMP;
            s->slot_dts[k] = NO_TIMESTAMP;
        }
    }

    if (*out_size > 0) {
        s->frame_start_pos = s->next_frame_start_pos;
        s->pts = s->pending_pts;
        s->dts = s->pending_dts;
        s->ts_anchored = s->pending_anchored;
        s->pending_anchored = 0;
        s->offset_in_packet = s->next_offset_in_packet;
        s->next_frame_start_pos = s->consumed_offset + n;
        const int k = slot_holding(s, s->next_frame_start_pos);
        s->pending_pts = s->slot_pts[k];
        s->pending_dts = s->slot_dts[k];
        // A packet's timestamps belong to the first frame that starts in it; the others
        // that start there (several pictures in one PES packet) get theirs inferred.
        s->slot_pts[k] = NO_TIMESTAMP;
        s->slot_dts[k] = NO_TIMESTAMP;
        s->next_offset_in_packet = s->next_frame_start_pos - s->slot_offset[k];
        if (n == in_size)
            s->take_next_timestamp = 1;  // the parser knew the frame length in advance
    } else {
        *out_size = 0;
    }
    if (n < 0)
        n = 0;
    s->consumed_offset += n;
    return n;
}

int av_parser_change(AVParserState* s, SonvidContext* avctx, uint8_t** out_data, int* out_size,
                     const uint8_t* in_data, int in_size, int keyframe) {
    if (s && s->parser->split &&
        ((avctx->flags & CODEC_FLAG_GLOBAL_HEADER) || (avctx->flags2 & CODEC_FLAG2_LOCAL_HEADER))) {
        const int header = s->parser->split(avctx, in_data, in_size);
        if (header > 0 && header <= in_size) {
            in_data += header;
            in_size -= header;
        }
    }
    *out_data = const_cast<uint8_t*>(in_data);
    *out_size = in_size;
    if (avctx->extradata && avctx->extradata_size > 0 && keyframe &&
        (avctx->flags2 & CODEC_FLAG2_LOCAL_HEADER)) {
        const int64_t size = int64_t(avctx->extradata_size) + in_size;
        if (size > INT32_MAX - 8)
            return ERR_NO_MEMORY;
        auto* block = static_cast<uint8_t*>(av_malloc(size_t(size) + 8));
        if (!block)
            return ERR_NO_MEMORY;
        std::memcpy(block, avctx->extradata, size_t(avctx->extradata_size));
        if (in_size > 0)
            std::memcpy(block + avctx->extradata_size, in_data, size_t(in_size));
        std::memset(block + size, 0, 8);  // padding, not bytes read beyond the input
        *out_data = block;
        *out_size = int(size);
        return 1;
    }
    return 0;
}

void av_parser_close(AVParserState* s) {
    if (!s)
        return;
    if (s->parser->close)
        s->parser->close(s);
    av_free(s->priv);
    av_free(s);
}

namespace {
// Makes room for `need` bytes plus the 8 spare ones; false when memory runs out,
// in which case the held bytes are dropped.
bool reserve(FrameJoin* join, int64_t need) {
    if (need > INT32_MAX - 64)
        return false;
    void* grown = av_fast_realloc(join->buffer, &join->capacity, size_t(need) + 8);
    if (!grown) {
        av_freep(&join->buffer);
        join->capacity = 0;
        join->fill = 0;
        join->overread = 0;
        join->scan_state = ~0u;
        return false;
    }
    join->buffer = static_cast<uint8_t*>(grown);
    return true;
}
}  // namespace

int tq_combine_frame(FrameJoin* join, int next, const uint8_t** data, int* size) {
    // Bytes of this frame that the last call held back go to the front.
    if (join->overread > 0) {
        if (join->overread_pos < join->fill || join->overread_pos < 0 || !join->buffer) {
            join->overread = 0;  // inconsistent state: drop rather than copy wild bytes
        }
        while (join->overread > 0) {
            join->buffer[join->fill++] = join->buffer[join->overread_pos++];
            join->overread--;
        }
    }
    if (*size == 0 && next == FRAME_END_NONE)
        next = 0;  // end of input flushes what is held
    join->frame_end = join->fill;

    if (next == FRAME_END_NONE) {
        if (*size > 0) {
            if (!reserve(join, int64_t(join->fill) + *size))
                return -1;
            std::memcpy(join->buffer + join->fill, *data, size_t(*size));
            join->fill += *size;
            std::memset(join->buffer + join->fill, 0, 8);
        }
        return -1;
    }

    if (next < -join->fill)
        next = -join->fill;  // a frame cannot end before the bytes held
    if (next > *size)
        next = *size;
    join->overread_pos = join->fill + next;
    *size = join->overread_pos;
    if (join->fill) {
        // The frame's input part, then 8 readable bytes behind the frame. They
        // are not taken from the input, which may end right after the frame.
        const int64_t frame_len = int64_t(join->fill) + next;
        const int copy = next > 0 ? next : 0;
        if (!reserve(join, int64_t(join->fill) + copy + 8)) {
            *size = 0;
            return -1;
        }
        if (copy)
            std::memcpy(join->buffer + join->fill, *data, size_t(copy));
        // Bytes behind the frame: held start-code bytes (negative next) stay, the rest is zero.
        const int64_t pad_from = frame_len > join->fill ? frame_len : join->fill;
        std::memset(join->buffer + pad_from, 0, size_t(frame_len + 8 - pad_from));
        join->fill = 0;
        *data = join->buffer;
    }
    // A frame end inside the held bytes: the bytes after it start the next frame.
    for (; next < 0; next++) {
        join->scan_state =
            (join->scan_state << 8) | join->buffer[join->overread_pos + join->overread];
        join->overread++;
    }
    return 0;
}

uint8_t* tq_combine_frame_take(FrameJoin* join, const uint8_t* frame, int size) {
    // Only a frame just assembled here: the buffer starts with it, nothing is held in front of
    // the next one, and the bytes over-read into the next frame (if any) lie right behind it.
    if (!join->buffer || frame != join->buffer || join->fill != 0 || size <= 0 ||
        size != join->overread_pos || join->overread < 0)
        return nullptr;
    // The next frame gets a buffer of the same capacity, so joining does not regrow it from
    // nothing; the over-read bytes move to its front.
    auto* fresh = static_cast<uint8_t*>(av_malloc(join->capacity));
    if (!fresh)
        return nullptr;  // the frame stays borrowed
    uint8_t* block = join->buffer;
    if (join->overread > 0)
        std::memcpy(fresh, block + size, size_t(join->overread));
    join->buffer = fresh;
    join->overread_pos = 0;
    // The 8 bytes behind the frame were the held start code and padding; a payload of its own
    // is followed by zeros. The block is cut to what the frame needs, which glibc does in place.
    std::memset(block + size, 0, 8);
    if (void* cut = av_realloc(block, size_t(size) + 8))
        block = static_cast<uint8_t*>(cut);
    return block;
}

uint8_t* tq_parser_take_frame(AVParserState* s, const uint8_t* frame, int size) {
    if (!s || !s->parser || !s->priv ||
        (s->parser->close != tq_parse_close && s->parser->close != tq_parse1_close))
        return nullptr;  // no frame joiner at the start of this parser's state
    return tq_combine_frame_take(static_cast<FrameJoin*>(s->priv), frame, size);
}

void tq_parse_close(AVParserState* s) noexcept {
    auto* join = static_cast<FrameJoin*>(s->priv);
    av_freep(&join->buffer);
    join->capacity = 0;
}

void tq_parse1_close(AVParserState* s) noexcept {
    auto* pc = static_cast<MpegVideoParseState*>(s->priv);
    tq_parse_close(s);
    av_freep(&pc->enc);
}
