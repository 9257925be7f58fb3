// Runs the input through the YUV4MPEG2 demuxer (probe, open over a seekable source, analyse,
// read every picture) and writes what was read back through the YUV4MPEG2 muxer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "container/demux.h"
#include "fuzz/demux_fuzz_common.h"
#include "container/mux.h"
#include "util/mem.h"
#include "fuzz/fuzz_cpu_mask.h"

namespace {

// Writes the packets into a memory sink through the muxer.
void write_back(ConmuxContext* in) {
    // The caller hands over an opened demuxer context, and the pictures are taken from it here, so
    // the demuxer's read path is exercised by this loop too.
    ConmuxContext* out = av_alloc_format_context();
    if (!out)
        return;
    out->muxer = guess_format("yuv4mpegpipe", nullptr, nullptr);
    // When no muxer is found, ost stays null and the function falls through to the shared cleanup
    // at the end.
    AVElemStream* ost = out->muxer ? av_new_stream(out, 0) : nullptr;
    if (ost && url_open_dyn_buf(&out->io) == 0) {
        const SonvidContext* ic = in->streams[0]->codec;
        SonvidContext* oc = ost->codec;
        oc->codec_type = ic->codec_type;
        oc->codec_id = ic->codec_id;
        oc->width = ic->width;
        oc->height = ic->height;
        oc->pix_fmt = ic->pix_fmt;
        oc->time_base = ic->time_base;
        oc->sample_aspect_ratio = ic->sample_aspect_ratio;
        oc->sub_id = ic->sub_id;
        int ret = av_set_parameters(out, nullptr);
        if (ret >= 0)
            ret = av_write_header(out);
        AVDataPacket pkt;
        // ret carries the first failure: a refused header skips the loop, and a refused packet
        // ends it. At most 64 pictures are copied, which bounds the memory sink.
        for (int i = 0; ret >= 0 && i < 64 && av_read_frame(in, &pkt) == 0; i++) {
            ret = av_interleaved_write_frame(out, &pkt);
            av_free_packet(&pkt);
        }
        if (ret >= 0)
            av_write_trailer(out);
        // The sink is closed even after a failed header or write, because closing it is what hands
        // over the collected bytes to be freed.
        uint8_t* bytes = nullptr;
        url_close_dyn_buf(&out->io, &bytes);
        av_free(bytes);
    }
    if (ost) {
        sonvid_free_context(ost->codec);
        av_free(ost);
    }
    av_free(out->priv);
    av_free_format_context(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_pick_cpu_mask(data, size);
    if (size > (1 << 22))
        return 0;
    av_register_all();
    AVDemuxer* fmt = av_find_input_format("yuv4mpegpipe");
    if (!fmt)
        return 0;
    std::vector<uint8_t> probe_bytes(data, data + size);
    probe_bytes.resize(size + PROBE_PADDING_SIZE, 0);
    AVProbeBuffer pb{"", probe_bytes.data(), static_cast<int>(size)};
    // The score is ignored, so input that the probe would turn down still reaches the header
    // parser below.
    fmt->probe(&pb);

    FuzzSource src{data, static_cast<int64_t>(size), 0};
    auto* buffer = static_cast<uint8_t*>(av_malloc(4096));
    if (!buffer)
        return 0;
    AVByteIO io;
    init_put_byte(&io, buffer, 4096, 0, &src, fuzz_source_read, nullptr, fuzz_source_seek);
    ConmuxContext* ctx = nullptr;
    if (av_open_input_stream(&ctx, &io, "", fmt, nullptr) < 0) {
        // The buffer is released through io, so the one the byte stream holds at this moment is
        // freed.
        av_free(io.buffer);
        return 0;
    }
    av_find_stream_info(ctx);
    write_back(ctx);
    ctx->io.opaque = nullptr;   // our source, not a protocol handle
    av_close_input_file(ctx);
    return 0;
}
