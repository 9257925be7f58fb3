// Probes fuzz bytes with every registered demuxer, then opens them with the winner and runs
// the core over them: analysis, reading every frame, and a few seeks.
//
// Input: one byte choosing the file name (its extension feeds extension probing), then the
// file's bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "container/demux.h"
#include "util/log.h"
#include "util/mem.h"
#include "fuzz/fuzz_cpu_mask.h"

namespace {

const char* const names[] = {"in", "in.wav", "in.mpg", "in.mp3", "in.ac3", "in.m1v",
                             "in.raw", "in.ul", "in.sw", "in.mp2", "in.vob", "in.ub"};

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "probe_fuzz: %s\n", what);
        std::abort();
    }
}

void quiet_log(void*, int, const char*, va_list) {}

void run_core(AVDemuxer* fmt, const char* name, const uint8_t* data, size_t size) {
    // The context's byte stream frees its buffer on close, so it gets a copy of its own.
    auto* copy = static_cast<uint8_t*>(av_malloc(size ? size : 1));
    if (!copy)
        return;
    if (size)
        std::memcpy(copy, data, size);
    AVByteIO io{};
    url_open_buf(&io, copy, static_cast<int>(size), URL_READ_ONLY);
    ConmuxContext* s = nullptr;
    if (av_open_input_stream(&s, &io, name, fmt, nullptr) < 0) {
        av_free(io.buffer);
        return;
    }
    av_find_stream_info(s);
    AVDataPacket pkt;
    for (int i = 0; i < 4096 && av_read_frame(s, &pkt) == 0; i++) {
        check(pkt.stream_index >= 0 && static_cast<uint32_t>(pkt.stream_index) < s->stream_count,
              "packet of a stream that does not exist");
        check(pkt.size >= 0, "negative packet size");
        av_free_packet(&pkt);
    }
    const int64_t targets[] = {0, 1000000, -5, int64_t{1} << 40, INT64_MAX / 2};
    for (int64_t t : targets) {
        av_seek_frame(s, -1, t, 0);
        av_seek_frame(s, 0, t, SEEK_BACKWARD);
        av_seek_frame(s, 0, t, SEEK_BYTE);
        if (av_read_frame(s, &pkt) == 0)
            av_free_packet(&pkt);
    }
    av_close_input_file(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_pick_cpu_mask(data, size);
    static bool ready = false;
    if (!ready) {
        av_register_all();
        av_log_set_callback(quiet_log);
        ready = true;
    }
    if (size < 1 || size > (1u << 20))
        return 0;
    const char* name = names[data[0] % (sizeof(names) / sizeof(names[0]))];
    data++;
    size--;

    auto* bytes = static_cast<uint8_t*>(av_mallocz(size + PROBE_PADDING_SIZE));
    if (!bytes)
        return 0;
    if (size)
        std::memcpy(bytes, data, size);
    AVProbeBuffer pd = {name, bytes, static_cast<int>(size)};
    for (AVDemuxer* d = first_iformat; d; d = d->next) {
        if (!d->probe)
            continue;
        const int score = d->probe(&pd);
        check(score >= 0 && score <= 100, d->name);
    }
    av_probe_input_format(&pd, 0);
    AVDemuxer* fmt = av_probe_input_format(&pd, 1);
    av_free(bytes);

    if (fmt)
        run_core(fmt, name, data, size);
    return 0;
}
