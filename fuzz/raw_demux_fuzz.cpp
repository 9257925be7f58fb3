// Runs the input through each raw elementary-stream demuxer (MPEG video, MPEG audio, AC-3):
// probe, open over a seekable source, analyse, read every frame, seek back and read again.
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/sonvid.h"
#include "container/demux.h"
#include "fuzz/demux_fuzz_common.h"
#include "util/mem.h"
#include "fuzz/fuzz_cpu_mask.h"

namespace {

// The analysis opens the decoders: a damaged sequence header may announce any picture
// size up to the limit of the size check (hundreds of megabytes a picture). Pictures
// beyond 256x256 are refused so that runs stay within the fuzzer's memory.
int small_get_buffer(SonvidContext* ctx, AVFrame* pic) noexcept {
    if (int64_t(ctx->width) * ctx->height > 256 * 256)
        return -1;
    return sonvid_default_get_buffer(ctx, pic);
}

void run(AVDemuxer* fmt, const uint8_t* data, size_t size) {
    std::vector<uint8_t> probe_bytes(data, data + size);
    probe_bytes.resize(size + PROBE_PADDING_SIZE, 0);
    AVProbeBuffer pb{"", probe_bytes.data(), static_cast<int>(size)};
    fmt->probe(&pb);

    FuzzSource src{data, static_cast<int64_t>(size), 0};
    auto* buffer = static_cast<uint8_t*>(av_malloc(4096));
    if (!buffer)
        return;
    AVByteIO io;
    init_put_byte(&io, buffer, 4096, 0, &src, fuzz_source_read, nullptr, fuzz_source_seek);
    ConmuxContext* ctx = nullptr;
    if (av_open_input_stream(&ctx, &io, "", fmt, nullptr) < 0) {
        av_free(io.buffer);
        return;
    }
    // A raw stream's one stream exists once the header is read.
    for (uint32_t i = 0; i < ctx->stream_count; i++)
        ctx->streams[i]->codec->get_buffer = small_get_buffer;
    av_find_stream_info(ctx);
    fuzz_read_frames(ctx, 20000);
    av_seek_frame(ctx, -1, 0, SEEK_BACKWARD);
    fuzz_read_frames(ctx, 100);
    av_seek_frame(ctx, 0, 1000, 0);
    fuzz_read_frames(ctx, 100);
    ctx->io.opaque = nullptr;   // our source, not a protocol handle
    av_close_input_file(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_pick_cpu_mask(data, size);
    if (size > (1 << 22))
        return 0;
    av_register_all();
    for (const char* name : {"mpegvideo", "mp3", "ac3"})
        if (AVDemuxer* fmt = av_find_input_format(name))
            run(fmt, data, size);
    return 0;
}
