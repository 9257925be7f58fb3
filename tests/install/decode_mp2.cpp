// A program of someone else's that decodes MPEG audio through the installed codec library:
// built against the installed headers with the flags pkg-config gives for libsonvid.
//
//   decode_mp2 IN.mp2 OUT.raw   (signed 16-bit samples, native byte order, interleaved)
#include <cstdio>
#include <vector>

#include "codec/parser.h"
#include "codec/sonvid.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: decode_mp2 IN OUT\n");
        return 2;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!in || !out) {
        std::perror("open");
        return 1;
    }
    std::vector<uint8_t> data;
    uint8_t chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), in)) > 0;)
        data.insert(data.end(), chunk, chunk + n);
    std::fclose(in);

    sonvid_init();
    sonvid_register_all();
    SonvidContext* ctx = sonvid_alloc_context2(CODEC_TYPE_AUDIO);
    Sonvid* decoder = sonvid_find_decoder(CODEC_ID_MP2);
    AVParserState* parser = av_parser_init(CODEC_ID_MP2);
    if (!ctx || !decoder || !parser || sonvid_open(ctx, decoder) < 0) {
        std::fprintf(stderr, "cannot open the MP2 decoder\n");
        return 1;
    }
    std::vector<int16_t> samples(SONVID_MAX_AUDIO_FRAME_SIZE / 2);
    size_t pos = 0, frames = 0;
    for (;;) {
        uint8_t* frame = nullptr;
        int frame_size = 0;
        const int left = int(data.size() - pos);
        const int used = av_parser_parse(parser, ctx, &frame, &frame_size, data.data() + pos, left,
                                         NO_TIMESTAMP, NO_TIMESTAMP);
        pos += size_t(used);
        if (frame_size > 0) {
            int bytes = SONVID_MAX_AUDIO_FRAME_SIZE;
            if (sonvid_decode_audio2(ctx, samples.data(), &bytes, frame, frame_size) < 0) {
                std::fprintf(stderr, "frame %zu does not decode\n", frames);
                return 1;
            }
            std::fwrite(samples.data(), 1, size_t(bytes), out);
            frames++;
        }
        if (left == 0)
            break;   // the parser has given what it held
    }
    std::printf("%zu frames, %d Hz, %d channels\n", frames, ctx->sample_rate, ctx->channels);
    av_parser_close(parser);
    sonvid_close(ctx);
    sonvid_free_context(ctx);
    return std::fclose(out) == 0 ? 0 : 1;
}
