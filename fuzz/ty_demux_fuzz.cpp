// Opens a TY recording built from the input with the TY demuxer, over a seekable source and
// over one that cannot seek (a pipe), analyses it, reads every frame, seeks by time and by
// byte and reads again. The probe sees the recording's first bytes.
//
// Recordings are made of 128 KiB chunks that are mostly zeros or 0xFF, so the input describes
// each chunk by its leading bytes: a piece is a kind byte (0: rest zero, 1: rest 0xFF, 2: the
// bytes as they are, for the description and cut chunks), a 16-bit big-endian length and that
// many bytes. Small seeds so stand for whole recordings.
#include <cstdint>
#include <cstring>
#include <vector>

#include "container/demux.h"
#include "container/ty.h"
#include "fuzz/demux_fuzz_common.h"
#include "fuzz/fuzz_cpu_mask.h"
#include "util/mem.h"

namespace {

constexpr size_t MAX_CHUNKS = 24;

std::vector<uint8_t> expand(const uint8_t* data, size_t size) {
    std::vector<uint8_t> img;
    size_t at = 0;
    while (at + 3 <= size && img.size() < MAX_CHUNKS * TY_CHUNK_SIZE) {
        const int kind = data[at] % 3;
        size_t len = size_t(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        len = std::min(len, size - at);
        if (kind == 2) {
            img.insert(img.end(), data + at, data + at + len);
        } else {
            len = std::min<size_t>(len, TY_CHUNK_SIZE);
            const size_t start = img.size();
            img.resize(start + TY_CHUNK_SIZE, kind == 1 ? 0xFF : 0);
            std::memcpy(img.data() + start, data + at, len);
        }
        at += len;
    }
    return img;
}

void run(const std::vector<uint8_t>& img, bool seekable) {
    FuzzSource src{img.data(), static_cast<int64_t>(img.size()), 0};
    auto* buffer = static_cast<uint8_t*>(av_malloc(32768));
    if (!buffer)
        return;
    AVByteIO io;
    init_put_byte(&io, buffer, 32768, 0, &src, fuzz_source_read, nullptr,
                  seekable ? fuzz_source_seek : nullptr);
    if (!seekable)
        io.streamed = 1;
    ConmuxContext* ctx = nullptr;
    if (av_open_input_stream(&ctx, &io, "", &ty_demuxer, nullptr) < 0) {
        av_free(io.buffer);
        return;
    }
    av_find_stream_info(ctx);
    fuzz_read_frames(ctx, 20000);
    if (seekable && ctx->stream_count > 0) {
        av_seek_frame(ctx, -1, 1500000, SEEK_BACKWARD);
        fuzz_read_frames(ctx, 200);
        av_seek_frame(ctx, 0, 45000, 0);
        fuzz_read_frames(ctx, 200);
        av_seek_frame(ctx, -1, static_cast<int64_t>(img.size() / 2), SEEK_BYTE);
        fuzz_read_frames(ctx, 200);
    }
    // The source is ours, not a protocol handle: detach it so that closing frees only the
    // buffer.
    ctx->io.opaque = nullptr;
    av_close_input_file(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_pick_cpu_mask(data, size);
    if (size > (1 << 20))
        return 0;
    av_register_all();
    const std::vector<uint8_t> img = expand(data, size);
    std::vector<uint8_t> probe_bytes(img.begin(), img.begin() + long(std::min<size_t>(img.size(), 4096)));
    const int probe_size = static_cast<int>(probe_bytes.size());
    probe_bytes.resize(probe_bytes.size() + PROBE_PADDING_SIZE, 0);
    AVProbeBuffer pb{"", probe_bytes.data(), probe_size};
    ty_demuxer.probe(&pb);
    run(img, true);
    run(img, false);
    return 0;
}
