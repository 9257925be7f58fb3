// MPEG-1/2 video parser: a frame is one picture with the sequence and GOP
// headers in front of it; picture type, size, rate and field repetition come
// from the headers before the first slice.
#include <climits>
#include <cstring>

#include "codec/mpeg12_tables.h"
#include "codec/mpegvideo.h"
#include "codec/parser.h"

namespace {

constexpr uint32_t PICTURE_START_CODE = 0x100;
constexpr uint32_t SLICE_MIN_START_CODE = 0x101;
constexpr uint32_t SLICE_MAX_START_CODE = 0x1AF;
constexpr uint32_t SEQ_START_CODE = 0x1B3;
constexpr uint32_t EXT_START_CODE = 0x1B5;
constexpr uint32_t SEQ_END_CODE = 0x1B7;

bool is_slice(uint32_t code) {
    return code >= SLICE_MIN_START_CODE && code <= SLICE_MAX_START_CODE;
}

// Width and height as the codec core stores them: the coded size, and the
// size after lowres scaling, rounded up.
void set_dimensions(SonvidContext* avctx, int width, int height) {
    avctx->storage_width = width;
    avctx->storage_height = height;
    const int shift = avctx->lowres > 0 && avctx->lowres < 16 ? avctx->lowres : 0;
    avctx->width = (width + (1 << shift) - 1) >> shift;
    avctx->height = (height + (1 << shift) - 1) >> shift;
}

void read_headers(AVParserState* s, SonvidContext* avctx, const uint8_t* buf, int size) {
    auto* pc = static_cast<MpegVideoParseState*>(s->priv);
    const uint8_t* p = buf;
    const uint8_t* const end = buf + size;
    uint32_t code = ~0u;
    s->repeat_fields = 0;
    while (p < end) {
        code = ~0u;
        p = tq_find_start_code(p, end, &code);
        const int64_t left = end - p;
        if ((code & 0xFFFFFF00) != 0x100 || is_slice(code))
            break;  // the picture data begins: the headers are all read
        switch (code) {
        case PICTURE_START_CODE:
            if (left >= 2)
                s->pict_type = (p[1] >> 3) & 7;
            break;
        case SEQ_START_CODE:
            if (left >= 7) {
                pc->width = (p[0] << 4) | (p[1] >> 4);
                pc->height = ((p[1] & 15) << 8) | p[2];
                set_dimensions(avctx, pc->width, pc->height);
                // frame_rate_code 15 is reserved, like 0 and 14: no rate.
                const int code = p[3] & 15;
                const AVRatio rate = code < 15 ? tq_frame_rate_tab[code] : AVRatio{0, 0};
                avctx->time_base = {rate.den, rate.num};
                pc->frame_rate = avctx->time_base;
                avctx->bit_rate = ((p[4] << 10) | (p[5] << 2) | (p[6] >> 6)) * 400;
                avctx->codec_id = CODEC_ID_MPEG1VIDEO;
                avctx->sub_id = 1;
            }
            break;
        case EXT_START_CODE:
            if (left < 1)
                break;
            switch (p[0] >> 4) {
            case 1:  // sequence extension
                if (left >= 6) {
                    pc->progressive_sequence = p[1] & 8;
                    avctx->has_b_frames = 1 - (p[5] >> 7);  // low_delay
                    pc->width |= (((p[1] & 1) << 1) | (p[2] >> 7)) << 12;
                    pc->height |= ((p[2] >> 5) & 3) << 12;
                    // The extension can lift the rate far past what an int holds.
                    const int64_t ext =
                        ((((p[2] & 31) << 7) | (p[3] >> 1)) * int64_t(1 << 18)) * 400;
                    const int64_t rate = int64_t(avctx->bit_rate) + ext;
                    avctx->bit_rate = rate > INT_MAX ? INT_MAX : int(rate);
                    set_dimensions(avctx, pc->width, pc->height);
                    avctx->time_base.den = pc->frame_rate.den * (((p[5] >> 5) & 3) + 1);
                    avctx->time_base.num = pc->frame_rate.num * ((p[5] & 31) + 1);
                    avctx->codec_id = CODEC_ID_MPEG2VIDEO;
                    avctx->sub_id = 2;
                }
                break;
            case 8:  // picture coding extension
                if (left >= 5) {
                    const int picture_structure = p[2] & 3;
                    const int top_field_first = p[3] & 128;
                    const int repeat_first_field = p[3] & 2;
                    const int progressive_frame = p[4] & 128;
                    if (repeat_first_field) {
                        if (pc->progressive_sequence)
                            s->repeat_fields = top_field_first ? 4 : 2;
                        else if (progressive_frame)
                            s->repeat_fields = 1;
                    }
                    if (picture_structure != 3)
                        s->repeat_fields = -1;  // a single field
                }
                break;
            }
            break;
        }
    }
}

// picture_at (when not null) gets the offset of the first picture start code seen while
// looking for the frame start, where its 00 00 01 begins (negative: in earlier input). With
// picture_seen, slices start a frame only once a picture start code has been seen.
int find_frame_end(FrameJoin* join, const uint8_t* data, int size, int* picture_at,
                   int32_t* picture_seen) {
    const uint8_t* const end = data + (size > 0 ? size : 0);
    const uint8_t* p = data;
    uint32_t state = join->scan_state;
    if (!join->in_frame) {
        while (p < end) {
            p = tq_find_start_code(p, end, &state);
            if (state == PICTURE_START_CODE) {
                if (picture_at && *picture_at == FRAME_END_NONE)
                    *picture_at = int(p - data) - 4;
                if (picture_seen)
                    *picture_seen = 1;
            }
            if (is_slice(state) && (!picture_seen || *picture_seen)) {
                join->in_frame = 1;
                break;
            }
        }
    }
    if (join->in_frame) {
        if (size <= 0) {
            // End of input ends the frame; a later input starts afresh.
            join->in_frame = 0;
            join->scan_state = ~0u;
            return 0;
        }
        while (p < end) {
            p = tq_find_start_code(p, end, &state);
            // The sequence end code stays with the last picture rather than
            // becoming a frame of its own.
            if ((state & 0xFFFFFF00) == 0x100 && !is_slice(state) && state != SEQ_END_CODE) {
                if (state == PICTURE_START_CODE && picture_seen)
                    *picture_seen = 1;
                join->in_frame = 0;
                join->scan_state = ~0u;
                return int(p - data) - 4;  // where its 00 00 01 begins
            }
        }
    }
    join->scan_state = state;
    return FRAME_END_NONE;
}

int mpegvideo_parse(AVParserState* s, SonvidContext* avctx, uint8_t** out_data, int* out_size,
                    const uint8_t* in_data, int in_size) noexcept {
    auto* pc = static_cast<MpegVideoParseState*>(s->priv);
    const uint8_t* data = in_data;
    int size = in_size;
    int next;
    if (s->flags & PARSER_COMPLETE_FRAMES) {
        next = in_size;
    } else {
        int picture_at = FRAME_END_NONE;
        next = find_frame_end(&pc->join, in_data, in_size, &picture_at, &pc->picture_seen);
        if (picture_at != FRAME_END_NONE) {
            s->has_anchor = 1;
            s->anchor_pos = s->consumed_offset + picture_at;
        }
        if (tq_combine_frame(&pc->join, next, &data, &size) < 0) {
            *out_data = nullptr;
            *out_size = 0;
            return in_size;
        }
    }
    read_headers(s, avctx, data, size);
    *out_data = const_cast<uint8_t*>(data);
    *out_size = size;
    return next;
}

// The sequence header and its extensions are the global header.
int mpegvideo_split(SonvidContext*, const uint8_t* data, int size) noexcept {
    uint32_t state = ~0u;
    for (int i = 0; i < size; i++) {
        state = (state << 8) | data[i];
        if (state != SEQ_START_CODE && state != EXT_START_CODE && state >= 0x100 && state < 0x200)
            return i - 3;
    }
    return 0;
}

}  // namespace

int tq_mpeg1_find_frame_end(FrameJoin* join, const uint8_t* data, int size) {
    return find_frame_end(join, data, size, nullptr, nullptr);
}

constinit AVParser mpegvideo_parser = {
    .codec_ids = {CODEC_ID_MPEG1VIDEO, CODEC_ID_MPEG2VIDEO},
    .priv_size = sizeof(MpegVideoParseState),
    .init = nullptr,
    .parse = mpegvideo_parse,
    .close = tq_parse1_close,
    .split = mpegvideo_split,
    .next = nullptr,
};
