// Muxes packets described by the input into a program stream in memory and reads it back
// with the program stream demuxer: every stream must come back byte for byte.
//
// Input: muxer (1 byte), packet size choice (1), mux rate choice (1), preload and max delay
// (1 each), stream count (1) and one kind byte per stream; then records of stream (1),
// size (2, big-endian), dts step (2), pts - dts in frames (1), key flag (1). Payload bytes
// are taken from the rest of the input, cycling.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/sonvid.h"
#include "container/demux.h"
#include "container/mpeg.h"
#include "container/mux.h"
#include "fuzz/demux_fuzz_common.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

struct Reader {
    const uint8_t* p;
    size_t left;
    int byte() {
        if (!left)
            return -1;
        left--;
        return *p++;
    }
};

struct Kind {
    int type;
    CodecID codec;
    int stream_id;   // as the demuxer names it, before the counter
};
constexpr Kind kinds[] = {
    {CODEC_TYPE_VIDEO, CODEC_ID_MPEG2VIDEO, 0x1E0}, {CODEC_TYPE_AUDIO, CODEC_ID_MP2, 0x1C0},
    {CODEC_TYPE_AUDIO, CODEC_ID_AC3, 0x80},         {CODEC_TYPE_AUDIO, CODEC_ID_PCM_S16BE, 0xA0},
    {CODEC_TYPE_AUDIO, CODEC_ID_DTS, 0x8A},         {CODEC_TYPE_SUBTITLE, CODEC_ID_DVD_SUBTITLE, 0x20},
};

void quiet(void*, int, const char*, va_list) {}

void free_output(ConmuxContext* s) {
    for (uint32_t i = 0; i < s->stream_count; i++) {
        sonvid_free_context(s->streams[i]->codec);
        av_free(s->streams[i]->priv);
        av_free(s->streams[i]);
    }
    av_free(s->priv);
    av_free_format_context(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 7 || size > (1 << 16))
        return 0;
    av_register_all();
    av_log_set_callback(quiet);
    Reader in{data, size};
    static const char* const names[] = {"mpeg", "vcd", "vob", "svcd", "dvd"};
    const char* name = names[in.byte() % 5];
    static const int sizes[] = {0, 2324, 2048, 512, 4096, 1024, 96, 65535};
    const int packet_size = sizes[in.byte() % 8];
    const int mux_rate = (in.byte() % 4) * 1411200;
    const int preload = (in.byte() % 8) * 100000;
    const int max_delay = in.byte() * 10000;
    const int nb = 1 + in.byte() % 4;

    ConmuxContext* s = av_alloc_format_context();
    if (!s)
        return 0;
    s->muxer = guess_format(name, nullptr, nullptr);
    s->packet_size = packet_size;
    s->mux_rate = mux_rate;
    s->preload = preload;
    s->max_delay = max_delay;
    std::vector<int> kind_of;
    for (int i = 0; i < nb; i++) {
        const int k = in.byte();
        const Kind& kind = kinds[(k < 0 ? 0 : k) % 6];
        AVElemStream* st = av_new_stream(s, 0);
        if (!st)
            break;
        SonvidContext* c = st->codec;
        c->codec_type = kind.type;
        c->codec_id = kind.codec;
        c->bit_rate = (k >> 3) * 100000;
        if (kind.type == CODEC_TYPE_VIDEO) {
            c->width = 352;
            c->height = (k & 0x80) ? 720 : 288;
            c->time_base = AVRatio{1, 25};
        } else {
            c->sample_rate = 48000;
            c->channels = 2;
            c->frame_size = 1152;
        }
        kind_of.push_back(int(&kind - kinds));
    }
    const uint8_t* payload = in.p;
    const size_t payload_len = in.left;

    std::vector<std::vector<uint8_t>> sent(s->stream_count);
    if (url_open_dyn_buf(&s->io) < 0) {
        free_output(s);
        return 0;
    }
    if (av_set_parameters(s, nullptr) < 0 || av_write_header(s) < 0) {
        uint8_t* junk = nullptr;
        url_close_dyn_buf(&s->io, &junk);
        av_free(junk);
        free_output(s);
        return 0;   // settings the muxer refuses
    }
    std::vector<int64_t> dts(s->stream_count, 0);
    size_t cursor = 0;
    int written = 0;
    while (in.left >= 7 && written < 400) {
        const int si = in.byte() % int(s->stream_count);
        const int n = ((in.byte() << 8) | in.byte()) % 8000;
        const int step = 1 + ((in.byte() << 8) | in.byte());
        const int reorder = in.byte() % 4;
        const bool key = in.byte() & 1;
        dts[size_t(si)] += step;
        AVDataPacket p;
        if (av_new_packet(&p, n) < 0)
            break;
        for (int j = 0; j < n; j++)
            p.data[j] = payload_len ? payload[(cursor + size_t(j)) % payload_len] : uint8_t(j);
        cursor += size_t(n);
        p.stream_index = si;
        p.dts = dts[size_t(si)];
        p.pts = p.dts + reorder * 3600;
        p.flags = key ? PACKET_KEY : 0;
        std::vector<uint8_t> copy(p.data, p.data + n);
        const int ret = av_interleaved_write_frame(s, &p);
        av_free_packet(&p);
        if (ret < 0)
            break;
        sent[size_t(si)].insert(sent[size_t(si)].end(), copy.begin(), copy.end());
        written++;
    }
    const int trailer = av_write_trailer(s);
    uint8_t* bytes = nullptr;
    const int len = url_close_dyn_buf(&s->io, &bytes);
    free_output(s);
    if (trailer < 0 || len <= 0) {
        av_free(bytes);
        return 0;
    }

    // Stream ids in stream order: each kind counts up from its base.
    std::vector<int> want_id(kind_of.size());
    int counters[6] = {};
    for (size_t i = 0; i < kind_of.size(); i++)
        want_id[i] = kinds[kind_of[i]].stream_id + counters[kind_of[i]]++;

    FuzzSource src{bytes, len, 0};
    auto* buffer = static_cast<uint8_t*>(av_malloc(4096));
    if (!buffer) {
        av_free(bytes);
        return 0;
    }
    AVByteIO io;
    init_put_byte(&io, buffer, 4096, 0, &src, fuzz_source_read, nullptr, fuzz_source_seek);
    ConmuxContext* ic = nullptr;
    if (av_open_input_stream(&ic, &io, "", &mpegps_demuxer, nullptr) < 0)
        abort();
    std::vector<std::vector<uint8_t>> got(kind_of.size());
    AVDataPacket pkt;
    while (av_read_packet(ic, &pkt) >= 0) {
        const int id = ic->streams[pkt.stream_index]->id;
        for (size_t i = 0; i < want_id.size(); i++)
            if (want_id[i] == id)
                got[i].insert(got[i].end(), pkt.data, pkt.data + pkt.size);
        av_free_packet(&pkt);
    }
    ic->io.opaque = nullptr;   // the source is ours: closing frees only the buffer
    av_close_input_file(ic);
    av_free(bytes);
    for (size_t i = 0; i < got.size(); i++)
        if (got[i] != sent[i])
            abort();   // a stream did not survive the round trip
    return 0;
}
