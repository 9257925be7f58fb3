// Opens the input as an MPEG program stream over a seekable source, analyses it, reads every
// frame, seeks by time and by byte and reads again, and asks the read_timestamp operation about
// a few positions. The probe sees the same bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "container/demux.h"
#include "fuzz/demux_fuzz_common.h"
#include "container/mpeg.h"
#include "util/mem.h"
#include "fuzz/fuzz_cpu_mask.h"

namespace {

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_pick_cpu_mask(data, size);
    if (size > (1 << 22))
        return 0;
    av_register_all();
    std::vector<uint8_t> probe_bytes(data, data + size);
    probe_bytes.resize(size + PROBE_PADDING_SIZE, 0);
    AVProbeBuffer pb{"", probe_bytes.data(), static_cast<int>(size)};
    mpegps_demuxer.probe(&pb);

    FuzzSource src{data, static_cast<int64_t>(size), 0};
    auto* buffer = static_cast<uint8_t*>(av_malloc(4096));
    if (!buffer)
        return 0;
    AVByteIO io;
    init_put_byte(&io, buffer, 4096, 0, &src, fuzz_source_read, nullptr, fuzz_source_seek);
    ConmuxContext* ctx = nullptr;
    if (av_open_input_stream(&ctx, &io, "", &mpegps_demuxer, nullptr) < 0) {
        av_free(io.buffer);
        return 0;
    }
    av_find_stream_info(ctx);
    fuzz_read_frames(ctx, 20000);
    if (ctx->stream_count > 0) {
        const int64_t mid = static_cast<int64_t>(size / 2);
        for (uint32_t i = 0; i < ctx->stream_count && i < 4; i++) {
            int64_t pos = mid;
            mpegps_demuxer.read_timestamp(ctx, static_cast<int>(i), &pos, INT64_MAX);
        }
        av_seek_frame(ctx, -1, 500000, SEEK_BACKWARD);
        fuzz_read_frames(ctx, 200);
        av_seek_frame(ctx, 0, 45000, 0);
        fuzz_read_frames(ctx, 200);
        av_seek_frame(ctx, -1, mid, SEEK_BYTE);
        fuzz_read_frames(ctx, 200);
    }
    // The source is ours, not a protocol handle: detach it so that closing frees only the
    // buffer.
    ctx->io.opaque = nullptr;
    av_close_input_file(ctx);
    return 0;
}
