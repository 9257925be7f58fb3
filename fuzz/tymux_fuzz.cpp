// Packets made from the input (stream kind, size, timestamps, filler) go through the TY muxer
// into a temporary file, and the independent reader must accept the recording. A reader fault
// aborts, so the fuzzer reports it.
//
// The TY writer keeps its state in process globals, one recording per process, so the
// writer is put back to its start state before every input.
#include "codec/sonvid.h"
#include "container/conmux.h"
#include "container/demux.h"
#include "container/mux.h"
#include "container/ty.h"
#include "tests/ty_reader.h"
#include "util/mem.h"
#include "fuzz/fuzz_cpu_mask.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
struct Input {
    const uint8_t* p;
    size_t n;
    uint32_t take(int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; i++) {
            v = v << 8 | (n ? *p : 0);
            if (n) p++, n--;
        }
        return v;
    }
};

// Filler never forms a start code, so every start code in a packet is one placed here. It
// comes from a generator seeded by the input, so that long pictures cost few input bytes.
void filler(std::vector<uint8_t>& out, Input& in, size_t len) {
    uint32_t x = in.take(1) * 2654435761u + 1;
    for (size_t i = 0; i < len; i++) {
        x = x * 1103515245u + 12345u;
        const uint8_t b = uint8_t(x >> 24);
        out.push_back(b ? b : 0x55);
    }
}
void code(std::vector<uint8_t>& out, uint8_t c) { out.insert(out.end(), {0, 0, 1, c}); }

// Video packets the way a parser cuts them: an I-group (with or without a sequence header),
// a P or B picture, a packet led by user data, the sequence end code, or bytes without any
// start code (which the writer drops).
std::vector<uint8_t> video_packet(Input& in, int kind, size_t len) {
    std::vector<uint8_t> v;
    switch (kind) {
    case 0:
    case 1:
        if (kind == 0) {
            code(v, 0xB3);
            filler(v, in, 8 + len % 64);
            code(v, 0xB5);
            filler(v, in, 6);
        }
        code(v, 0xB8);
        filler(v, in, 4);
        code(v, 0x00);
        v.insert(v.end(), {0x00, 0x0F});  // temporal reference 0, coding type 1
        filler(v, in, len);
        break;
    case 2:
    case 3: {
        if (in.take(1) & 1) {
            code(v, 0xB2);  // user data: the writer skips it and looks at the next code
            filler(v, in, 5);
        }
        code(v, 0x00);
        const uint16_t bits = uint16_t(kind == 2 ? 2 << 3 : 3 << 3);
        v.insert(v.end(), {uint8_t(bits >> 8), uint8_t(bits)});
        filler(v, in, len);
        code(v, 0x01);  // a slice
        filler(v, in, len % 32);
        break;
    }
    case 4:
        code(v, 0xB7);
        break;
    default:
        filler(v, in, len % 100);
        break;
    }
    return v;
}

AVElemStream* add_stream(ConmuxContext* s, int type, CodecID id) {
    AVElemStream* st = av_new_stream(s, int(s->stream_count));
    if (!st) return nullptr;
    st->codec->codec_type = type;
    st->codec->codec_id = id;
    if (type == CODEC_TYPE_VIDEO) {
        st->codec->time_base = {1, 25};
        st->codec->width = 352;
        st->codec->height = 288;
    } else {
        st->codec->sample_rate = 48000;
        st->codec->channels = 2;
        st->codec->frame_size = 1152;
    }
    av_set_pts_info(st, 33, 1, 90000);
    return st;
}

void release_output(ConmuxContext* s) {
    for (uint32_t i = 0; i < s->stream_count; i++) {
        av_free(s->streams[i]->priv);
        sonvid_free_context(s->streams[i]->codec);
        av_free(s->streams[i]);
    }
    if (s->io.opaque) url_fclose(&s->io);  // the TY trailer has cleared the buffer pointers
    av_free(s->priv);
    av_free_format_context(s);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_pick_cpu_mask(data, size);
    tq_ty_reset();
    static bool registered = false;
    if (!registered) {
        av_register_all();
        registered = true;
    }
    AVMuxer* ty = guess_format("ty", nullptr, nullptr);
    if (!ty) return 0;

    char path[] = "/tmp/tymux_fuzz_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return 0;
    close(fd);

    Input in{data, size};
    const uint32_t layout = in.take(1);
    ConmuxContext* s = av_alloc_format_context();
    s->muxer = ty;
    std::snprintf(s->filename, sizeof s->filename, "%s", path);
    add_stream(s, CODEC_TYPE_AUDIO, CODEC_ID_MP2);  // first, so that a record always exists
    add_stream(s, CODEC_TYPE_VIDEO, CODEC_ID_MPEG2VIDEO);
    if (layout & 1) add_stream(s, CODEC_TYPE_AUDIO, CODEC_ID_AC3);
    const int bufsize = int(layout >> 1) * 65536;  // bits
    s->streams[1]->codec->bufsize = bufsize;
    const int pstd_kib = (bufsize ? bufsize / 8 + 6144 : 235520) / 1024;

    bool ok = url_fopen(&s->io, path, URL_READ_WRITE) == 0 && av_set_parameters(s, nullptr) == 0 &&
              av_write_header(s) == 0;
    int64_t clock = 90000;
    for (int count = 0; ok && count < 400 && (count == 0 || in.n); count++) {
        const uint32_t head = in.take(1);
        int stream = count == 0 ? 0 : int(head % s->stream_count);
        clock += in.take(1) * 90;
        size_t len = in.take(2);
        // Now and then a picture spanning chunks, or one at the assembly buffer's limit of
        // 512 KiB with its PES header, which the writer must refuse without harm.
        if (head & 0x80) len = (len & 0x1F) == 0x1F ? 524288 - 40 + len % 64 : len * 8 % 300000;
        std::vector<uint8_t> payload;
        if (s->streams[stream]->codec->codec_type == CODEC_TYPE_VIDEO) {
            payload = video_packet(in, int(head >> 2) % 6, len);
        } else {
            filler(payload, in, len % 4000);
        }
        AVDataPacket pkt;
        av_init_packet(&pkt);
        pkt.data = payload.data();
        pkt.size = int(payload.size());
        pkt.stream_index = stream;
        pkt.dts = clock;
        // B pictures are shown before the picture decoded ahead of them.
        pkt.pts = (head & 0x40) ? NO_TIMESTAMP : clock + int64_t(in.take(1) % 8) * 3600 - 7200;
        if (pkt.pts != NO_TIMESTAMP && pkt.pts < pkt.dts) pkt.pts = pkt.dts;
        if (stream == 0 && count == 0) pkt.pts = clock;
        av_write_frame(s, &pkt);  // a refused timestamp order only skips the packet
    }
    if (ok) av_write_trailer(s);
    release_output(s);

    if (ok) {
        const tyreader::Result r = tyreader::read_file(path);
        if (std::getenv("TYMUX_FUZZ_VERBOSE"))
            std::fprintf(stderr, "%lld records in %lld data chunks, P-STD %d KiB\n",
                         (long long)r.records, (long long)r.data_chunks, r.first_video_pstd);
        // The first video PES header announces the decoder buffer, unless that packet was dropped.
        if (r.ok() && r.first_video_pstd >= 0 && r.first_video_pstd != pstd_kib) {
            std::fprintf(stderr, "P-STD buffer %d KiB, expected %d KiB for bufsize %d\n",
                         r.first_video_pstd, pstd_kib, bufsize);
            unlink(path);
            std::abort();
        }
        if (!r.ok()) {
            std::fprintf(stderr, "TY reader rejects the recording:\n%s", r.error_text().c_str());
            unlink(path);
            std::abort();
        }
    }
    unlink(path);
    return 0;
}
