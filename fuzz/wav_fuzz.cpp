// The WAV demuxer over arbitrary bytes from memory: probe, open, analyse, read every packet
// and seek once. Any crash, hang or runaway allocation is a fault; errors are expected.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "container/demux.h"
#include "container/mux.h"
#include "util/mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool registered = [] {
        av_register_all();
        return true;
    }();
    (void)registered;
    if (size > (1 << 20))
        return 0;

    // The probe sees the bytes with the zeroed spare it is promised.
    auto* probe_bytes = static_cast<uint8_t*>(av_mallocz(size + PROBE_PADDING_SIZE));
    if (!probe_bytes)
        return 0;
    if (size)
        std::memcpy(probe_bytes, data, size);
    AVProbeBuffer pd = {"", probe_bytes, int(size)};
    av_probe_input_format(&pd, 1);
    av_free(probe_bytes);

    // The context's byte stream frees its buffer on close, so it gets its own copy.
    auto* bytes = static_cast<uint8_t*>(av_malloc(size ? size : 1));
    if (!bytes)
        return 0;
    if (size)
        std::memcpy(bytes, data, size);
    AVByteIO io;
    url_open_buf(&io, bytes, int(size), URL_READ_ONLY);
    ConmuxContext* s = nullptr;
    if (av_open_input_stream(&s, &io, "fuzz.wav", &wav_demuxer, nullptr) < 0) {
        av_free(bytes);
        return 0;
    }
    av_find_stream_info(s);
    AVDataPacket pkt;
    for (int n = 0; n < 100000 && av_read_frame(s, &pkt) >= 0; n++)
        av_free_packet(&pkt);
    if (s->stream_count > 0 && av_seek_frame(s, 0, int64_t(size) / 3, SEEK_BACKWARD) >= 0)
        if (av_read_frame(s, &pkt) >= 0)
            av_free_packet(&pkt);
    av_close_input_file(s);
    return 0;
}
