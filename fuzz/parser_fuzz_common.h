#pragma once
// Shared driver of the parser fuzz targets: the first byte picks the packet
// sizes and context settings, the rest is the stream. Every packet is an
// exact-size copy, so that a sanitizer sees any read beyond it.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/parser.h"
#include "util/mem.h"

inline void fuzz_parser(int codec_id, const uint8_t* data, size_t size) {
    if (size < 1)
        return;
    tq_register_parsers();
    SonvidContext ctx{};
    ctx.codec_id = CodecID(codec_id);
    ctx.channels = data[0] & 3;
    ctx.lowres = (data[0] >> 2) & 3;
    AVParserState* s = av_parser_init(codec_id);
    if (!s)
        std::abort();
    if (data[0] & 0x10)
        s->flags |= PARSER_COMPLETE_FRAMES;
    uint32_t rng = data[0] * 2654435761u + 1;
    const uint8_t* p = data + 1;
    size_t left = size - 1;
    while (left > 0) {
        rng = rng * 1103515245u + 12345u;
        size_t n = 1 + (rng >> 16) % ((data[0] & 0x80) ? 9 : 700);
        if (n > left)
            n = left;
        const std::vector<uint8_t> packet(p, p + n);
        size_t done = 0;
        int64_t pts = int64_t(p - data);
        for (int calls = 0; done < n; calls++) {
            uint8_t* out = nullptr;
            int out_size = 0;
            const int used = av_parser_parse(s, &ctx, &out, &out_size, packet.data() + done,
                                             int(n - done), pts, pts);
            if (used < 0 || size_t(used) > n - done || out_size < 0 || calls > int(n) + 8)
                std::abort();
            if (out_size > 0) {
                volatile uint8_t sink = out[0] ^ out[out_size - 1];  // the frame must be readable
                (void)sink;
                uint8_t* changed = nullptr;
                int changed_size = 0;
                ctx.flags2 = (data[0] & 0x20) ? CODEC_FLAG2_LOCAL_HEADER : 0;
                if (av_parser_change(s, &ctx, &changed, &changed_size, out, out_size, 1) == 1)
                    av_free(changed);
            }
            pts = NO_TIMESTAMP;
            done += size_t(used);
        }
        p += n;
        left -= n;
    }
    for (int i = 0; i < 3; i++) {
        uint8_t* out = nullptr;
        int out_size = 0;
        av_parser_parse(s, &ctx, &out, &out_size, nullptr, 0, NO_TIMESTAMP, NO_TIMESTAMP);
    }
    av_parser_close(s);
}
