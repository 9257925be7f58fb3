// Program stream muxers. Streams of known frames are muxed to a file and checked two ways: an
// independent pack walker in this file checks the layout byte by byte (pack and system
// headers, pack sizes, navigation packs, padding), and the project's demuxer reads the file
// back, which must give every stream's bytes unchanged and each PES timestamp on the frame
// that starts in that packet. Real streams made by mpeg2enc, twolame and mplex check that a
// remux keeps audio and video in sync.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "codec/sonvid.h"
#include "container/demux.h"
#include "container/mux.h"
#include "container/url.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs during static initialisation, before main() starts a test, so that guess_format() and the
// demuxer can find their formats without each test having to register them.
const bool registered = [] {
    av_register_all();
    return true;
}();

// mkdtemp() replaces the X characters in place, so the pattern has to be a writable array and not
// a string literal. The tests declare their TempDir before the PsOutput, so the output file is
// closed before the directory is removed.
struct TempDir {
    std::string path;
    TempDir() {
        char pattern[] = "/tmp/tavrin-psmux-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

Bytes read_file(const std::string& path) {
    // The extra parentheses around the first iterator keep the statement from being parsed as a
    // function declaration. A file that cannot be opened gives an empty vector, not an error, so
    // callers need their own check on the size.
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Collects log lines at level 0 for the length of a test.
std::string g_log;
// Lines accumulate in g_log without a separator, and one line is cut at 511 characters. Negative
// levels pass the filter as well as level 0.
void capture_log(void*, int level, const char* fmt, va_list vl) {
    if (level > 0)
        return;
    char line[512];
    std::vsnprintf(line, sizeof(line), fmt, vl);
    g_log += line;
}
// The callback and g_log are global, so two captures must not overlap: the inner one would wipe
// the text and then restore the default callback while the outer one still runs. The collected
// text stays readable after the destructor.
struct LogCapture {
    LogCapture() {
        g_log.clear();
        av_log_set_callback(capture_log);
    }
    ~LogCapture() { av_log_set_callback(av_log_default_callback); }
};

// ---- the streams given to the muxer ---------------------------------------------------------

struct StreamSetup {
    int type;
    CodecID codec;
    int bit_rate = 0, maxrate = 0, bufsize = 0;
    int height = 288;
    int sample_rate = 48000, channels = 2;
};

struct Frame {
    int stream;
    int64_t pts, dts;   // 90 kHz; pts may be NO_TIMESTAMP
    bool key;
    Bytes data;
};

StreamSetup video_setup(int maxrate = 0) {
    StreamSetup v{CODEC_TYPE_VIDEO, CODEC_ID_MPEG2VIDEO};
    v.maxrate = maxrate;
    return v;
}
StreamSetup audio_setup(CodecID codec = CODEC_ID_MP2, int bit_rate = 192000) {
    StreamSetup a{CODEC_TYPE_AUDIO, codec};
    a.bit_rate = bit_rate;
    return a;
}

// Uses the generator's raw output because the standard fixes the sequence of mt19937 for a given
// seed, so the same frames come out on every platform. The bytes may happen to contain start
// codes; walk() moves by length fields and does not search payloads, so that does no harm.
Bytes random_bytes(std::mt19937& rng, int n) {
    Bytes b(static_cast<size_t>(n));
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

// Video at 25 fps in decode order I P B B P B B ... (display I0 B1 B2 P3 ...), a key frame
// every gop frames, and audio frames of audio_bytes every 1152 samples at 48 kHz,
// interleaved by dts.
std::vector<Frame> make_av(int seconds, int gop, int min_v, int max_v, int audio_bytes,
                           bool bframes = true, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::vector<Frame> v, a;
    for (int d = 0; d < seconds * 25; d++) {
        int shown = d;
        // Maps decode position to display position in groups of three: d = 1 gives g = 0, r = 0
        // and shown 3 (the P frame); d = 2 and d = 3 give shown 1 and 2 (the B frames); d = 4
        // gives shown 6.
        if (bframes && d > 0) {
            const int g = (d - 1) / 3, r = (d - 1) % 3;
            shown = r == 0 ? 3 * g + 3 : 3 * g + r;
        }
        const int64_t dts = int64_t{d} * 3600;
        // The extra 3600 ticks are one frame of reordering delay, which keeps pts from falling
        // below dts. At d = 2, the first B frame, shown is 1 and both times are 7200; without the
        // delay pts would be 3600, before its own dts.
        const int64_t pts = bframes ? int64_t{shown} * 3600 + 3600 : dts;
        const bool key = d % gop == 0;
        // Key frames have the full size max_v, while the random part of the others is halved, so
        // they end about midway. With 500 and 9000 the others range from 500 to 4750 bytes.
        const int size = key ? max_v : min_v + int(rng() % uint32_t(max_v - min_v + 1)) / 2;
        v.push_back({0, pts, dts, key, random_bytes(rng, size)});
    }
    // 1152 samples at 48 kHz last 24 ms, exactly 2160 ticks of the 90 kHz clock, so audio times do
    // not drift from rounding. An audio_bytes of 0 yields video alone.
    if (audio_bytes > 0)
        for (int64_t t = 0; t < int64_t{seconds} * 90000; t += 2160)
            a.push_back({1, t, t, true, random_bytes(rng, audio_bytes)});
    std::vector<Frame> out;
    size_t i = 0, j = 0;
    // A plain merge of two lists that are already sorted by dts. On equal times the video frame
    // goes first, and when one list runs out the rest of the other is appended.
    while (i < v.size() || j < a.size()) {
        if (j >= a.size() || (i < v.size() && v[i].dts <= a[j].dts))
            out.push_back(std::move(v[i++]));
        else
            out.push_back(std::move(a[j++]));
    }
    return out;
}

// A write callback's view of the output: every call and its bytes.
struct Sink {
    Bytes bytes;
    std::vector<int> writes;
};
int sink_write(void* opaque, const uint8_t* src, int size) noexcept {
    auto* k = static_cast<Sink*>(opaque);
    k->bytes.insert(k->bytes.end(), src, src + size);
    k->writes.push_back(size);
    return size;
}

// Muxes frames with the named muxer into path through the interleaving write.
struct PsOutput {
    // Expected order of use: construct, set packet_size, mux_rate, preload or max_delay directly
    // on s, then call mux(), or header(), write() and finish() by hand. The settings have to be in
    // place before header(), because that is where the muxer accepts or refuses them.
    ConmuxContext* s = av_alloc_format_context();
    std::string path;

    PsOutput(const char* format, const std::vector<StreamSetup>& setups, const std::string& p)
        : path(p) {
        s->muxer = guess_format(format, nullptr, nullptr);
        for (const StreamSetup& k : setups) {
            AVElemStream* st = av_new_stream(s, 0);
            SonvidContext* c = st->codec;
            c->codec_type = k.type;
            c->codec_id = k.codec;
            c->bit_rate = k.bit_rate;
            c->maxrate = k.maxrate;
            c->bufsize = k.bufsize;
            if (k.type == CODEC_TYPE_VIDEO) {
                c->width = 352;
                c->height = k.height;
                c->time_base = AVRatio{1, 25};
            } else if (k.type == CODEC_TYPE_AUDIO) {
                c->sample_rate = k.sample_rate;
                c->channels = k.channels;
                c->frame_size = 1152;
            }
        }
    }
    ~PsOutput() {
        if (opened)
            url_fclose(&s->io);
        for (uint32_t i = 0; i < s->stream_count; i++) {
            sonvid_free_context(s->streams[i]->codec);
            av_free(s->streams[i]->index_entries);
            av_free(s->streams[i]->priv);
            av_free(s->streams[i]);
        }
        av_free(s->priv);
        av_free_format_context(s);
    }
    int header() {
        if (int ret = url_fopen(&s->io, path.c_str(), URL_WRITE_ONLY); ret < 0)
            return ret;
        opened = true;
        int ret = av_set_parameters(s, nullptr);
        return ret < 0 ? ret : av_write_header(s);
    }
    // As header(), but the output goes through a working buffer of the given size into sink.
    int header_to(Sink& sink, int buffer_size) {
        sink_buffer.resize(size_t(buffer_size));
        init_put_byte(&s->io, sink_buffer.data(), buffer_size, 1, &sink, nullptr, sink_write,
                      nullptr);
        int ret = av_set_parameters(s, nullptr);
        return ret < 0 ? ret : av_write_header(s);
    }
    int write(const Frame& f) {
        AVDataPacket p;
        av_new_packet(&p, int(f.data.size()));
        if (!f.data.empty())
            std::memcpy(p.data, f.data.data(), f.data.size());
        p.stream_index = f.stream;
        p.pts = f.pts;
        p.dts = f.dts;
        p.flags = f.key ? PACKET_KEY : 0;
        const int ret = av_interleaved_write_frame(s, &p);
        av_free_packet(&p);
        return ret;
    }
    int finish() {
        int ret = av_write_trailer(s);
        put_flush_packet(&s->io);
        url_fclose(&s->io);
        opened = false;
        return ret;
    }
    // Header, every frame, trailer: 0 or the first failure.
    int mux(const std::vector<Frame>& frames) {
        int ret = header();
        for (size_t i = 0; ret >= 0 && i < frames.size(); i++)
            ret = write(frames[i]);
        const int end = opened ? finish() : 0;
        return ret < 0 ? ret : end;
    }

private:
    bool opened = false;
    Bytes sink_buffer;
};

// ---- an independent pack walker ----------------------------------------------------------

int64_t read_ts(const uint8_t* b) {
    // A 33-bit time is stored as 3, 15 and 15 bits with a marker bit after each group; the shifts
    // drop the markers and the top four bits, which the caller looks at itself. Example: 21 00 03
    // 5F 91 gives 1 << 15 = 32768, plus 95 << 7 = 12160, plus 0x91 >> 1 = 72, which is 45000.
    return (int64_t((b[0] >> 1) & 7) << 30) | (int64_t(b[1]) << 22) | (int64_t(b[2] >> 1) << 15) |
           (int64_t(b[3]) << 7) | (b[4] >> 1);
}

struct Pes {
    int code;          // 0x1BD, 0x1BE, 0x1BF, 0x1C0...
    int sub = -1;      // private stream 1 sub-stream id
    // Offsets here and in payload_at count from the start of the file, not of the pack, so tests
    // can index the file bytes with them directly.
    size_t at, total;  // offset of the start code, bytes with the 6-byte head
    int64_t pts = NO_TIMESTAMP, dts = NO_TIMESTAMP;
    int stuffing = 0;
    bool pstd = false;
    int pstd_value = 0;
    size_t payload_at = 0, payload_len = 0;
};

struct Pack {
    size_t at;
    bool zero = false;       // a VCD padding sector
    int header_len = 0;      // 0 when the pack has no pack header
    int64_t scr = -1;
    int mux_rate = 0;
    int system_len = 0;      // bytes of the system header, 0 when none
    std::vector<uint8_t> system;
    std::vector<Pes> pes;
    int trailing_zeros = 0;
};

// Splits a file into packs of exactly packet_size bytes; any failure is a test failure.
std::vector<Pack> walk(const Bytes& f, int packet_size, bool mpeg2) {
    std::vector<Pack> packs;
    // A wrong size is reported but the walk goes on over the whole packs; the loop condition
    // leaves out a partial one at the end.
    EXPECT_EQ(f.size() % size_t(packet_size), 0u) << "file of " << f.size() << " bytes";
    for (size_t at = 0; at + size_t(packet_size) <= f.size(); at += size_t(packet_size)) {
        Pack k;
        k.at = at;
        const uint8_t* p = f.data() + at;
        const uint8_t* end = p + packet_size;
        // Has to come before the header parsing. A zero sector has no start code and would
        // otherwise pass as a pack without header, packets or mux rate, with all its bytes counted
        // as trailing zeros.
        if (std::all_of(p, end, [](uint8_t b) { return b == 0; })) {
            k.zero = true;
            packs.push_back(k);
            continue;
        }
        // A missing pack header is accepted here, because MPEG-1 output repeats it only now and
        // then. The tests decide where one is required.
        if (p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA) {
            if (mpeg2) {
                EXPECT_EQ(p[4] >> 6, 1) << "pack " << packs.size();
                // The MPEG-2 clock base is cut up as 3, 2, 8, 5, 2, 8 and 5 bits around its marker
                // bits. The 27 MHz extension behind it is left out, so scr is in 90 kHz ticks for
                // both system versions and can be compared with PES times.
                k.scr = (int64_t((p[4] >> 3) & 7) << 30) | (int64_t(p[4] & 3) << 28) |
                        (int64_t(p[5]) << 20) | (int64_t(p[6] >> 3) << 15) |
                        (int64_t(p[6] & 3) << 13) | (int64_t(p[7]) << 5) | (p[8] >> 3);
                // A 22-bit field in units of 50 bytes per second, spread here as 8 + 8 + 6 bits.
                // The MPEG-1 branch reads the same value as 7 + 8 + 7 bits between markers.
                k.mux_rate = (p[10] << 14) | (p[11] << 6) | (p[12] >> 2);
                // Five reserved one bits and a stuffing length of 0. This is what makes the fixed
                // header length of 14 valid; any stuffing would move the packets that follow.
                EXPECT_EQ(p[13], 0xF8);
                k.header_len = 14;
            } else {
                EXPECT_EQ(p[4] >> 4, 2) << "pack " << packs.size();
                k.scr = read_ts(p + 4);
                k.mux_rate = ((p[9] & 0x7F) << 15) | (p[10] << 7) | (p[11] >> 1);
                k.header_len = 12;
            }
            p += k.header_len;
        }
        if (p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBB) {
            // The length field does not count the start code and itself, hence the 6. The kept
            // copy starts at the start code, so in the tests system[12] is the first stream id and
            // entries follow every 3 bytes: one stream makes 15 bytes, four make 24.
            k.system_len = 6 + ((p[4] << 8) | p[5]);
            k.system.assign(p, p + k.system_len);
            p += k.system_len;
        }
        // Moves from packet to packet by their lengths and stops at the first position without a
        // start code prefix, where only zero filling may follow.
        while (p + 6 <= end && p[0] == 0 && p[1] == 0 && p[2] == 1) {
            Pes e;
            e.code = 0x100 | p[3];
            e.at = size_t(p - f.data());
            e.total = 6 + size_t((p[4] << 8) | p[5]);
            const uint8_t* q = p + 6;
            const uint8_t* pend = p + e.total;
            // Checked before the header bytes are read. With a wrong length there is no next
            // packet to step to, so the walk ends here, and the returned list lacks this pack and
            // those after it.
            if (pend > end) {
                ADD_FAILURE() << "packet runs past its pack at " << e.at;
                return packs;
            }
            // Padding packets and private stream 2 have no PES header: their content begins right
            // behind the length. They keep payload_len 0 and no timestamps, and navigation packets
            // are examined through at and total instead.
            if (e.code != 0x1BE && e.code != 0x1BF) {
                if (mpeg2) {
                    // The two leading bits are the fixed 10 of MPEG-2; all the other bits of the
                    // byte, such as scrambling and priority, must be zero.
                    EXPECT_EQ(q[0], 0x80);
                    const int flags = q[1], hlen = q[2];
                    const uint8_t* h = q + 3;
                    if (flags & 0x80) {
                        e.pts = read_ts(h);
                        h += 5;
                    }
                    if (flags & 0x40) {
                        e.dts = read_ts(h);
                        h += 5;
                    }
                    // The extension flag byte 0x10 announces a P-STD buffer field and nothing
                    // else, so exactly two bytes follow it. Another combination would shift the
                    // fields behind it, so it is made a failure.
                    if (flags & 0x01) {
                        EXPECT_EQ(h[0], 0x10);
                        e.pstd = true;
                        e.pstd_value = (h[1] << 8) | h[2];
                        h += 3;
                    }
                    // What the header length covers beyond the fields just read is stuffing. A
                    // length of 8 with a PTS (5 bytes) and a P-STD extension (3 bytes) leaves 0;
                    // the same length with the PTS alone leaves 3.
                    e.stuffing = int(q + 3 + hlen - h);
                    q += 3 + hlen;
                } else {
                    // MPEG-1 has no header length field, so the fields are recognised by their
                    // first bits: 0xFF bytes are stuffing, 0010 starts a PTS, 0011 a PTS and DTS,
                    // and 0x0F stands for no timestamp. Anything else, an MPEG-1 buffer size field
                    // included, fails the test.
                    while (*q == 0xFF) {
                        q++;
                        e.stuffing++;
                    }
                    if ((*q >> 4) == 2) {
                        e.pts = read_ts(q);
                        q += 5;
                    } else if ((*q >> 4) == 3) {
                        e.pts = read_ts(q);
                        e.dts = read_ts(q + 5);
                        q += 10;
                    } else {
                        EXPECT_EQ(*q, 0x0F);
                        q++;
                    }
                }
                // Steps over the sub-stream id and the small header behind it: six bytes from 0xA0
                // up (LPCM), three from 0x40 up (AC-3 and DTS), none below that (subtitles). The
                // payload then holds just the bytes that were given to the muxer.
                if (e.code == 0x1BD) {
                    e.sub = *q++;
                    if (e.sub >= 0xA0)
                        q += 6;
                    else if (e.sub >= 0x40)
                        q += 3;
                }
                // A packet leaves out the DTS when it equals the PTS, so the PTS stands in for it.
                // Without either, both remain NO_TIMESTAMP.
                if (e.dts == NO_TIMESTAMP)
                    e.dts = e.pts;
                e.payload_at = size_t(q - f.data());
                e.payload_len = size_t(pend - q);
            }
            k.pes.push_back(e);
            p = pend;
        }
        // Together with the check below, this lets a pack end in zero bytes but in nothing else
        // that no packet covers. The count is kept for the VCD audio packs, whose 20 zero bytes
        // are tested exactly.
        while (p < end && *p == 0) {
            p++;
            k.trailing_zeros++;
        }
        EXPECT_EQ(p, end) << "pack " << packs.size() << " at " << at
                          << " is not filled by its packets";
        packs.push_back(std::move(k));
    }
    return packs;
}

// ---- reading back with the project's demuxer ------------------------------------------------

struct ReadStream {
    int codec_type = -1;
    CodecID codec_id = CODEC_ID_NONE;
    int sample_rate = 0, channels = 0;
    Bytes bytes;
    std::vector<std::pair<size_t, int64_t>> pts_at;   // payload offset, pts
    std::vector<std::pair<size_t, int64_t>> dts_at;
};

std::map<int, ReadStream> read_back(const std::string& path) {
    std::map<int, ReadStream> out;
    ConmuxContext* ic = nullptr;
    if (av_open_input_file(&ic, path.c_str(), nullptr, 0, nullptr) < 0) {
        ADD_FAILURE() << "the demuxer cannot open " << path;
        return out;
    }
    AVDataPacket pkt;
    // av_read_packet() hands over the demuxer's own packets, without a parser regrouping them into
    // frames. That is what lets the recorded offsets stand for the starts of PES payloads. The map
    // key is the stream id: the start code, such as 0x1E0, or the sub-stream id, such as 0x80, for
    // private stream 1.
    while (av_read_packet(ic, &pkt) >= 0) {
        AVElemStream* st = ic->streams[pkt.stream_index];
        ReadStream& r = out[st->id];
        r.codec_type = st->codec->codec_type;
        r.codec_id = st->codec->codec_id;
        r.sample_rate = st->codec->sample_rate;
        r.channels = st->codec->channels;
        // The offset has to be taken before the payload is appended, so that it marks where this
        // packet begins in the joined bytes.
        if (pkt.pts != NO_TIMESTAMP)
            r.pts_at.push_back({r.bytes.size(), pkt.pts});
        if (pkt.dts != NO_TIMESTAMP)
            r.dts_at.push_back({r.bytes.size(), pkt.dts});
        r.bytes.insert(r.bytes.end(), pkt.data, pkt.data + pkt.size);
        av_free_packet(&pkt);
    }
    av_close_input_file(ic);
    return out;
}

// Every byte given to stream `stream` comes back unchanged, and each PES timestamp belongs to
// the first frame that starts in that packet. Returns how many frames kept their pts.
int check_stream(const ReadStream& r, const std::vector<Frame>& frames, int stream,
                 int64_t preload, const std::string& what) {
    Bytes want;
    std::vector<size_t> starts;
    std::vector<const Frame*> fs;
    for (const Frame& f : frames) {
        // Empty frames add no bytes. Kept in the list, one would share its start offset with the
        // next frame, and the search below could then match a timestamp to the wrong one of the
        // two.
        if (f.stream != stream || f.data.empty())
            continue;
        starts.push_back(want.size());
        fs.push_back(&f);
        want.insert(want.end(), f.data.begin(), f.data.end());
    }
    EXPECT_EQ(r.bytes.size(), want.size()) << what;
    EXPECT_TRUE(r.bytes == want) << what << ": payload bytes differ";
    // The demuxer's packets are PES payloads; a timestamp is that of the first frame whose
    // first byte lies in the payload starting at the recorded offset.
    int kept = 0;
    for (auto [at, pts] : r.pts_at) {
        // Finds the first frame that begins at or after the packet's first byte. With frames of
        // 1000, 800 and 600 bytes the starts are 0, 1000 and 1800; a packet at offset 1200 opens
        // with the rest of the second frame, so its time must be that of the frame at 1800.
        const auto it = std::lower_bound(starts.begin(), starts.end(), at);
        if (it == starts.end()) {
            ADD_FAILURE() << what << ": pts " << pts << " after the last frame";
            continue;
        }
        const Frame* f = fs[size_t(it - starts.begin())];
        // The muxer shifts all times by the preload, given here in 90 kHz ticks, and a PES field
        // holds 33 bits, so the expected value is reduced modulo 2^33.
        EXPECT_EQ(pts, (f->pts + preload) & ((int64_t{1} << 33) - 1))
            << what << ": pts at payload offset " << at << " (frame at " << *it << ")";
        kept++;
    }
    for (auto [at, dts] : r.dts_at) {
        const auto it = std::lower_bound(starts.begin(), starts.end(), at);
        if (it != starts.end()) {
            const Frame* f = fs[size_t(it - starts.begin())];
            EXPECT_EQ(dts, (f->dts + preload) & ((int64_t{1} << 33) - 1)) << what;
        }
    }
    return kept;
}

int frames_of(const std::vector<Frame>& frames, int stream) {
    int n = 0;
    for (const Frame& f : frames)
        n += f.stream == stream;
    return n;
}

// ---- layout and round trip of the five muxers -------------------------------------------------

TEST(PsMux, EveryMuxerFillsItsPacksAndReadsBack) {
    TempDir dir;
    struct Case {
        const char* format;
        int packet_size;
        bool mpeg2;
        bool video_only;   // a pack larger than the 4096-byte audio buffer
    } cases[] = {
        {"mpeg", 0, false, false}, {"vcd", 2324, false, false}, {"vob", 0, true, false},
        {"svcd", 2324, true, false}, {"dvd", 0, true, false}, {"vob", 8192, true, true},
        {"mpeg", 16384, false, true},
    };
    const auto all = make_av(4, 12, 500, 9000, 576);
    LogCapture log;
    for (const Case& k : cases) {
        g_log.clear();
        SCOPED_TRACE(std::string(k.format) + " packet size " + std::to_string(k.packet_size));
        std::vector<Frame> frames;
        for (const Frame& f : all)
            if (!k.video_only || f.stream == 0)
                frames.push_back(f);
        const std::string path = dir.file(std::string(k.format) + ".mpg");
        std::vector<StreamSetup> setups = {video_setup()};
        if (!k.video_only)
            setups.push_back(audio_setup());
        PsOutput out(k.format, setups, path);
        out.s->packet_size = k.packet_size;
        out.s->preload = 500000;
        out.s->max_delay = 700000;
        ASSERT_EQ(out.mux(frames), 0);
        const int ps = k.packet_size ? k.packet_size : 2048;
        const Bytes file = read_file(path);
        const auto packs = walk(file, ps, k.mpeg2);
        ASSERT_GT(packs.size() * size_t(ps), 300000u);

        // Pack headers: 14 bytes in every MPEG-2 pack; SCRs never go back.
        int64_t last_scr = -1;
        int system_headers = 0;
        for (size_t i = 0; i < packs.size(); i++) {
            const Pack& p = packs[i];
            if (p.zero)
                continue;
            if (k.mpeg2) {
                EXPECT_EQ(p.header_len, 14) << "pack " << i;
            }
            if (p.header_len) {
                EXPECT_GE(p.scr, last_scr) << "pack " << i;
                last_scr = p.scr;
            }
            if (p.system_len)
                system_headers++;
            for (const Pes& e : p.pes)
                EXPECT_LE(e.stuffing, 16 + (k.mpeg2 ? 1 : 0)) << "pack " << i;
        }
        if (std::string(k.format) == "vob") {
            for (size_t i = 0; i < packs.size(); i++)
                EXPECT_EQ(packs[i].system_len > 0, i % 40 == 0) << "pack " << i;
        }
        EXPECT_GT(system_headers, 0);
        // No end code behind the last pack.
        EXPECT_FALSE(file[file.size() - 4] == 0 && file[file.size() - 3] == 0 &&
                     file[file.size() - 2] == 1 && file[file.size() - 1] == 0xB9);

        auto back = read_back(path);
        ASSERT_EQ(back.count(0x1E0), 1u);
        EXPECT_EQ(back[0x1E0].codec_type, CODEC_TYPE_VIDEO);
        // Most packets carry a timestamp: only one in which no frame starts, or whose frame
        // would start on its very last bytes, has none.
        std::map<int, int> pes_count;
        for (const Pack& p : packs)
            for (const Pes& e : p.pes)
                pes_count[e.code]++;
        const int vk = check_stream(back[0x1E0], frames, 0, 45000, "video");
        EXPECT_GT(vk, std::min(frames_of(frames, 0), pes_count[0x1E0]) / 2);
        if (!k.video_only) {
            ASSERT_EQ(back.count(0x1C0), 1u);
            EXPECT_EQ(back[0x1C0].codec_id, CODEC_ID_MP2);
            const int ak = check_stream(back[0x1C0], frames, 1, 45000, "audio");
            EXPECT_GT(ak, std::min(frames_of(frames, 1), pes_count[0x1C0]) / 2);
        }
        // With half a second of preload every frame reaches its buffer in time.
        EXPECT_EQ(g_log, "");
    }
}

TEST(PsMux, Mpeg1PackAndSystemHeaderPeriods) {
    // 1150000 + 261200 = 1411200 bits per second: the mux rate is the sum plus 5% and
    // 10000, 1491760, which is 3730 units; a pack header every 182 packs (1491760 / 4 /
    // 2048) or when the clock jumps, a system header every 910.
    TempDir dir;
    const std::string path = dir.file("m1.mpg");
    PsOutput out("mpeg", {video_setup(1150000), audio_setup(CODEC_ID_MP2, 261200)}, path);
    out.s->preload = 500000;
    out.s->max_delay = 700000;
    const auto frames = make_av(20, 12, 4000, 7000, 653);
    ASSERT_EQ(out.mux(frames), 0);
    const auto packs = walk(read_file(path), 2048, false);
    ASSERT_GT(packs.size(), 920u);
    const int64_t pack_time = 2048 * 90000 / (3730 * 50);
    int64_t scr = 0;
    int unforced = 0;
    for (size_t i = 0; i < packs.size(); i++) {
        const Pack& p = packs[i];
        if (i % 182 == 0) {
            EXPECT_GT(p.header_len, 0) << "pack " << i;
        }
        if (p.header_len) {
            EXPECT_EQ(p.mux_rate, 3730);
            if (i % 182 != 0) {
                // Only a jump of the clock forces a pack header between the periodic ones.
                EXPECT_NE(p.scr, scr) << "pack " << i;
                unforced++;
            }
            scr = p.scr;
        }
        EXPECT_EQ(p.system_len > 0, i % 910 == 0) << "pack " << i;
        scr += pack_time;
    }
    EXPECT_LT(unforced, int(packs.size()) / 2);
    auto back = read_back(path);
    check_stream(back[0x1E0], frames, 0, 45000, "video");
    check_stream(back[0x1C0], frames, 1, 45000, "audio");
}

TEST(PsMux, VcdFirstPacksAndPaddingSectors) {
    // Rates below the 1394400 bits per second of the disc: zero sectors make up the rest.
    TempDir dir;
    const std::string path = dir.file("vcd.mpg");
    LogCapture log;   // audio packs of 2279 bytes run close to the 4096-byte buffer
    StreamSetup a = audio_setup(CODEC_ID_MP2, 224000);
    a.sample_rate = 44100;
    PsOutput out("vcd", {video_setup(500000), a}, path);
    out.s->packet_size = 2324;
    out.s->mux_rate = 1411200;
    out.s->preload = 500000;
    out.s->max_delay = 700000;
    // 500 kbit/s of video and 224 kbit/s of audio (44.1 kHz frames of 1152 samples).
    std::mt19937 rng(3);
    std::vector<Frame> frames;
    const int seconds = 8;
    int64_t ta = 0;
    for (int n = 0; n < seconds * 25; n++) {
        const int64_t tv = int64_t{n} * 3600;
        while (ta <= tv) {
            frames.push_back({1, ta, ta, true, random_bytes(rng, 731)});
            ta += 2351;
        }
        frames.push_back({0, tv, tv, n % 12 == 0, random_bytes(rng, 2500)});
    }
    ASSERT_EQ(out.mux(frames), 0);
    const auto packs = walk(read_file(path), 2324, false);
    ASSERT_FALSE(packs.empty());

    // The first pack of each stream: pack header, a system header for that stream alone and
    // a padding packet; the audio one ends with 20 zero bytes.
    int firsts = 0;
    std::set<int> seen;
    for (const Pack& p : packs) {
        if (p.zero)
            continue;
        EXPECT_EQ(p.mux_rate, 3528);
        const Pes* data = nullptr;
        for (const Pes& e : p.pes)
            if (e.code != 0x1BE)
                data = &e;
        if (!p.system_len)
            continue;
        firsts++;
        ASSERT_EQ(p.system_len, 15);
        ASSERT_EQ(p.pes.size(), 1u);
        EXPECT_EQ(p.pes[0].code, 0x1BE);
        EXPECT_EQ(data, nullptr);
        const int id = p.system[12];
        EXPECT_TRUE(seen.insert(id).second);
        const int audio_bound = p.system[9] >> 2, video_bound = p.system[10] & 0x1F;
        if (id == 0xC0) {
            EXPECT_EQ(p.trailing_zeros, 20);
            EXPECT_EQ(video_bound, 0);
            EXPECT_EQ(audio_bound, 1);
        } else {
            EXPECT_EQ(id, 0xE0);
            EXPECT_EQ(p.trailing_zeros, 0);
            EXPECT_EQ(audio_bound, 0);
            EXPECT_EQ(video_bound, 1);
        }
    }
    EXPECT_EQ(firsts, 2);
    // Audio packs always end with the 20 zero bytes.
    for (const Pack& p : packs) {
        for (const Pes& e : p.pes) {
            if (e.code == 0x1C0) {
                EXPECT_EQ(p.trailing_zeros, 20);
            }
        }
    }
    // About 75 sectors per second of content.
    int zero = 0;
    for (const Pack& p : packs)
        zero += p.zero;
    EXPECT_GT(zero, 0);
    const double per_second = double(packs.size()) / seconds;
    EXPECT_NEAR(per_second, 75.0, 2.0) << packs.size() << " sectors, " << zero << " zero";
    auto back = read_back(path);
    check_stream(back[0x1E0], frames, 0, 45000, "video");
    check_stream(back[0x1C0], frames, 1, 45000, "audio");
}

TEST(PsMux, DvdNavigationPackBeforeEachVideoObjectUnit) {
    // Key frames at 0, 0.48, 0.80 (0.32 s after the unit start: no new unit), 1.00, 1.48,
    // ... seconds: a navigation pack opens each unit, and the key frame opens the pack that
    // follows it.
    TempDir dir;
    const std::string path = dir.file("dvd.mpg");
    LogCapture log;
    PsOutput out("dvd", {video_setup(), audio_setup()}, path);
    out.s->preload = 500000;
    out.s->max_delay = 700000;
    auto frames = make_av(6, 1000, 800, 12000, 576, false);
    std::vector<int64_t> unit_pts;
    int64_t unit_start = -1000000;
    for (Frame& f : frames) {
        if (f.stream != 0)
            continue;
        const int n = int(f.dts / 3600);
        f.key = n % 25 == 0 || n % 25 == 12 || n % 25 == 20;
        if (f.key && f.pts - unit_start >= 36000) {
            unit_start = f.pts;
            unit_pts.push_back(f.pts + 45000);
        }
    }
    ASSERT_EQ(unit_pts.size(), 12u);
    ASSERT_EQ(out.mux(frames), 0);
    const Bytes file = read_file(path);
    const auto packs = walk(file, 2048, true);
    std::vector<int64_t> nav_then;
    for (size_t i = 0; i < packs.size(); i++) {
        const Pack& p = packs[i];
        const bool nav = !p.pes.empty() && p.pes[0].code == 0x1BF;
        EXPECT_EQ(p.system_len > 0, nav) << "pack " << i;
        if (!nav)
            continue;
        ASSERT_EQ(p.system_len, 24);
        ASSERT_EQ(p.pes.size(), 2u);
        EXPECT_EQ(p.pes[0].total, 986u);
        EXPECT_EQ(p.pes[1].total, 1024u);
        EXPECT_EQ(file[p.pes[0].at + 6], 0x00);
        EXPECT_EQ(file[p.pes[1].at + 6], 0x01);
        // Stream bounds: video, MPEG audio, private stream 1, private stream 2.
        const uint8_t* b = p.system.data() + 12;
        EXPECT_EQ(b[0], 0xB9);
        EXPECT_EQ(b[3], 0xB8);
        EXPECT_EQ(b[6], 0xBD);
        EXPECT_EQ(b[9], 0xBF);
        ASSERT_LT(i + 1, packs.size());
        const Pack& next = packs[i + 1];
        ASSERT_FALSE(next.pes.empty());
        if (next.pes[0].code == 0x1E0)
            nav_then.push_back(next.pes[0].pts);
    }
    EXPECT_EQ(nav_then, unit_pts);
    EXPECT_EQ(g_log, "");
    auto back = read_back(path);
    check_stream(back[0x1E0], frames, 0, 45000, "video");
    check_stream(back[0x1C0], frames, 1, 45000, "audio");
}

// ---- private streams ----------------------------------------------------------------------

TEST(PsMux, PrivateStreamsKeepTheirIdsAndHeaders) {
    TempDir dir;
    const std::string path = dir.file("priv.vob");
    LogCapture log;
    StreamSetup lpcm = audio_setup(CODEC_ID_PCM_S16BE, 1536000);
    StreamSetup sub{CODEC_TYPE_SUBTITLE, CODEC_ID_DVD_SUBTITLE};
    PsOutput out("dvd", {video_setup(), audio_setup(CODEC_ID_AC3, 448000), lpcm,
                         audio_setup(CODEC_ID_DTS, 768000), sub, audio_setup()},
                 path);
    out.s->preload = 500000;
    out.s->max_delay = 700000;
    std::mt19937 rng(5);
    std::vector<Frame> frames;
    for (int64_t t = 0; t < 3 * 90000; t += 2880) {   // 32 ms
        frames.push_back({0, t, t, t % 43200 == 0, random_bytes(rng, 3000)});
        frames.push_back({1, t, t, true, random_bytes(rng, 1792)});
        for (int64_t q = 0; q < 2880; q += 720)   // 8 ms of 48 kHz stereo LPCM
            frames.push_back({2, t + q, t + q, true, random_bytes(rng, 1536)});
        frames.push_back({3, t, t, true, random_bytes(rng, 1536)});
        frames.push_back({3, t + 1440, t + 1440, true, random_bytes(rng, 1536)});
        frames.push_back({5, t, t, true, random_bytes(rng, 768)});
        if (t % 90000 == 0)
            frames.push_back({4, t, t, true, random_bytes(rng, 900)});
    }
    ASSERT_EQ(out.mux(frames), 0);
    const Bytes file = read_file(path);
    const auto packs = walk(file, 2048, true);
    std::map<int, int> subs;
    for (const Pack& p : packs)
        for (const Pes& e : p.pes) {
            if (e.code != 0x1BD)
                continue;
            subs[e.sub]++;
            const uint8_t* h = file.data() + e.payload_at;
            if (e.sub == 0xA0) {
                // 7, first access unit 4, then 48 kHz stereo 16-bit
                EXPECT_EQ(h[-6], 7);
                EXPECT_EQ((h[-5] << 8) | h[-4], 4);
                EXPECT_EQ(h[-3], 0x0C);
                EXPECT_EQ(h[-2], 0x01);
                EXPECT_EQ(h[-1], 0x80);
            }
        }
    EXPECT_GT(subs[0x80], 0);
    EXPECT_GT(subs[0xA0], 0);
    EXPECT_GT(subs[0x8A], 0);
    EXPECT_GT(subs[0x20], 0);
    // Private stream 1 is announced with the buffer of its largest stream.
    const Pack& first = packs[0];
    ASSERT_EQ(first.system_len, 24);
    EXPECT_EQ(first.system[18], 0xBD);
    EXPECT_EQ(((first.system[19] & 0x1F) << 8) | first.system[20], 16384 / 128);

    auto back = read_back(path);
    EXPECT_EQ(back[0x80].codec_id, CODEC_ID_AC3);
    EXPECT_EQ(back[0x8A].codec_id, CODEC_ID_DTS);
    EXPECT_EQ(back[0xA0].codec_id, CODEC_ID_PCM_S16BE);
    EXPECT_EQ(back[0xA0].sample_rate, 48000);
    EXPECT_EQ(back[0xA0].channels, 2);
    EXPECT_EQ(back[0x20].codec_type, CODEC_TYPE_SUBTITLE);
    check_stream(back[0x1E0], frames, 0, 45000, "video");
    check_stream(back[0x80], frames, 1, 45000, "ac3");
    check_stream(back[0xA0], frames, 2, 45000, "lpcm");
    check_stream(back[0x8A], frames, 3, 45000, "dts");
    check_stream(back[0x20], frames, 4, 45000, "subtitles");
    check_stream(back[0x1C0], frames, 5, 45000, "mp2");
    EXPECT_EQ(g_log.find("underflow"), std::string::npos) << g_log.substr(0, 600);
}

TEST(PsMux, AudioOnlyTrailerPadsTheLastPack) {
    TempDir dir;
    const std::string path = dir.file("a.mpg");
    PsOutput out("mpeg", {audio_setup()}, path);
    std::mt19937 rng(9);
    const std::vector<Frame> frames = {{0, 0, 0, true, random_bytes(rng, 1000)}};
    ASSERT_EQ(out.mux(frames), 0);
    const Bytes file = read_file(path);
    ASSERT_EQ(file.size(), 2048u);
    const auto packs = walk(file, 2048, false);
    ASSERT_EQ(packs.size(), 1u);
    ASSERT_EQ(packs[0].pes.size(), 2u);
    EXPECT_EQ(packs[0].pes[0].code, 0x1C0);
    EXPECT_EQ(packs[0].pes[0].payload_len, 1000u);
    EXPECT_EQ(packs[0].pes[1].code, 0x1BE);
    auto back = read_back(path);
    check_stream(back[0x1C0], frames, 0, 0, "audio");
}

// ---- how the packs reach the output ----------------------------------------------------------

TEST(PsMux, PacksGoOutInWholeBuffersAndTheTrailerSendsTheRest) {
    // Packs are not written one by one: the byte stream's buffer goes out when it is full, and
    // the muxer's trailer hands over the rest without help from the caller.
    TempDir dir;
    LogCapture log;
    const auto frames = make_av(4, 12, 3000, 20000, 576);
    for (const char* format : {"mpeg", "vcd", "vob", "svcd", "dvd"}) {
        SCOPED_TRACE(format);
        const std::string path = dir.file(std::string(format) + ".mpg");
        PsOutput to_file(format, {video_setup(), audio_setup()}, path);
        to_file.s->preload = 500000;
        ASSERT_EQ(to_file.mux(frames), 0);

        Sink sink;
        PsOutput out(format, {video_setup(), audio_setup()}, path);
        out.s->preload = 500000;
        ASSERT_EQ(out.header_to(sink, 32768), 0);
        for (const Frame& f : frames)
            ASSERT_EQ(out.write(f), 0);
        ASSERT_EQ(av_write_trailer(out.s), 0);
        EXPECT_EQ(int64_t(sink.bytes.size()), url_ftell(&out.s->io));
        EXPECT_TRUE(sink.bytes == read_file(path));
        ASSERT_GT(sink.writes.size(), 10u);
        for (size_t i = 0; i + 1 < sink.writes.size(); i++)
            EXPECT_EQ(sink.writes[i], 32768) << "write " << i;
    }
}

TEST(PsMux, ASlowStreamIsHeldBackAFifthOfASecondAtMost) {
    // A reader following the output live must not wait for a slow stream to fill the whole
    // buffer: after each packet the muxer holds back at most 0.2 s of the stream at its mux
    // rate, and still writes several packs at once where that allows.
    struct Case {
        int bit_rate;
        bool pack_by_pack;  // 0.2 s is less than one pack
    } cases[] = {{64000, true}, {448000, false}};
    std::mt19937 rng(5);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.bit_rate);
        Sink sink;
        PsOutput out("mpeg", {audio_setup(CODEC_ID_MP2, k.bit_rate)}, "");
        ASSERT_EQ(out.header_to(sink, 32768), 0);
        const int frame_bytes = k.bit_rate * 1152 / 8 / 48000;
        int64_t most_held = 0;
        for (int n = 0; n < 400; n++) {
            const int64_t t = int64_t{n} * 2160;
            ASSERT_EQ(out.write({0, t, t, true, random_bytes(rng, frame_bytes)}), 0);
            most_held = std::max(most_held, url_ftell(&out.s->io) - int64_t(sink.bytes.size()));
        }
        ASSERT_EQ(av_write_trailer(out.s), 0);
        EXPECT_EQ(int64_t(sink.bytes.size()), url_ftell(&out.s->io));
        const auto packs = walk(sink.bytes, 2048, false);
        ASSERT_GT(packs.size(), 10u);
        const int64_t bytes_per_second = int64_t{packs[0].mux_rate} * 50;
        EXPECT_LE(most_held, bytes_per_second / 5);
        if (k.pack_by_pack) {
            EXPECT_EQ(sink.writes.size(), packs.size());
        } else {
            EXPECT_LT(sink.writes.size(), packs.size() / 2);
        }
    }
}

TEST(PsMux, EachPackStartsADatagram) {
    // On an output with a packet limit every pack begins a packet of its own, so that a lost
    // packet costs whole packs only.
    LogCapture log;
    PsOutput out("vob", {video_setup(), audio_setup()}, "");
    ConmuxContext* s = out.s;
    s->preload = 500000;
    ASSERT_EQ(url_open_dyn_packet_buf(&s->io, 1400), 0);
    ASSERT_EQ(av_set_parameters(s, nullptr), 0);
    ASSERT_EQ(av_write_header(s), 0);
    for (const Frame& f : make_av(2, 12, 3000, 20000, 576))
        ASSERT_EQ(out.write(f), 0);
    ASSERT_EQ(av_write_trailer(s), 0);
    uint8_t* data = nullptr;
    const int size = url_close_dyn_buf(&s->io, &data);
    std::memset(&s->io, 0, sizeof s->io);
    ASSERT_GT(size, 0);
    // Records: a 4-byte big-endian length, then that many bytes.
    std::set<int64_t> starts;
    int64_t offset = 0;
    for (int at = 0; at + 4 <= size;) {
        const int len = data[at] << 24 | data[at + 1] << 16 | data[at + 2] << 8 | data[at + 3];
        ASSERT_LE(len, 1400);
        starts.insert(offset);
        offset += len;
        at += 4 + len;
    }
    av_free(data);
    ASSERT_EQ(offset % 2048, 0);
    for (int64_t pack = 0; pack < offset; pack += 2048)
        EXPECT_EQ(starts.count(pack), 1u) << "pack at " << pack;
}

// ---- refusals and limits ----------------------------------------------------------------------

TEST(PsMux, RefusesSettingsThatCannotWork) {
    TempDir dir;
    struct Case {
        const char* what;
        const char* format;
        std::vector<StreamSetup> streams;
        int packet_size, mux_rate;
        int ret;
        const char* message;
    } cases[] = {
        {"tiny packs", "mpeg", {video_setup(), audio_setup()}, 64, 0, ERR_INVALID_DATA,
         "too small"},
        {"packs beyond the audio buffer", "vob", {video_setup(), audio_setup()}, 8192, 0,
         ERR_INVALID_DATA, "decoder buffer"},
        {"packs beyond the length field", "mpeg", {video_setup()}, 70000, 0, ERR_INVALID_DATA,
         "too large"},
        {"DVD packs other than 2048", "dvd", {video_setup()}, 4096, 0, ERR_INVALID_DATA,
         "2048"},
        {"mux rate beyond 22 bits", "vob", {video_setup()}, 0, 2000000000, ERR_INVALID_DATA,
         "mux rate"},
        {"LPCM at 22050 Hz", "dvd", {[] {
             StreamSetup a = audio_setup(CODEC_ID_PCM_S16BE);
             a.sample_rate = 22050;
             return a;
         }()},
         0, 0, ERR_NO_MEMORY, "22050"},
        {"LPCM with 9 channels", "dvd", {[] {
             StreamSetup a = audio_setup(CODEC_ID_PCM_S16BE);
             a.channels = 9;
             return a;
         }()},
         0, 0, -1, "9 channels"},
        {"nine AC-3 streams", "dvd", std::vector<StreamSetup>(9, audio_setup(CODEC_ID_AC3)), 0, 0,
         -1, "AC-3"},
        {"seventeen video streams", "vob", std::vector<StreamSetup>(17, video_setup()), 0, 0, -1,
         "video"},
        {"a data stream", "vob", {StreamSetup{CODEC_TYPE_DATA, CODEC_ID_NONE}}, 0, 0, -1,
         "cannot be carried"},
    };
    for (const Case& k : cases) {
        LogCapture log;
        PsOutput out(k.format, k.streams, dir.file("r.mpg"));
        out.s->packet_size = k.packet_size;
        out.s->mux_rate = k.mux_rate;
        EXPECT_EQ(out.header(), k.ret) << k.what;
        EXPECT_NE(g_log.find(k.message), std::string::npos) << k.what << ": " << g_log;
        for (uint32_t i = 0; i < out.s->stream_count; i++)
            EXPECT_EQ(out.s->streams[i]->priv, nullptr) << k.what;
    }
}

TEST(PsMux, BufferBoundsStayInsideTheirFields) {
    // A huge bufsize, or an HD picture, must not spill into the scale and marker bits.
    TempDir dir;
    LogCapture log;
    struct Case {
        int bufsize, height;
        int bound;   // in 1024-byte units
    } cases[] = {
        {0, 288, 235520 / 1024},
        {1835008, 576, (1835008 / 8 + 6144) / 1024},
        {0, 720, 235520 * 8 / 1024},
        {2000000000, 288, 8191},
        {80000000, 1080, 8191},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("bufsize " + std::to_string(k.bufsize) + " height " +
                     std::to_string(k.height));
        const std::string path = dir.file("b.mpg");
        StreamSetup v = video_setup();
        v.bufsize = k.bufsize;
        v.height = k.height;
        PsOutput out("vob", {v}, path);
        std::mt19937 rng(1);
        ASSERT_EQ(out.mux({{0, 0, 0, true, random_bytes(rng, 5000)}}), 0);
        const Bytes file = read_file(path);
        const auto packs = walk(file, 2048, true);
        ASSERT_FALSE(packs.empty());
        const Pack& p = packs[0];
        ASSERT_EQ(p.system_len, 15);
        EXPECT_EQ(p.system[12], 0xE0);
        EXPECT_EQ(p.system[13] >> 5, 7) << "marker bits and scale";
        EXPECT_EQ(((p.system[13] & 0x1F) << 8) | p.system[14], k.bound);
        ASSERT_FALSE(p.pes.empty());
        ASSERT_TRUE(p.pes[0].pstd);
        EXPECT_EQ(p.pes[0].pstd_value, 0x6000 | k.bound);
    }
}

// ---- timestamps far from zero ------------------------------------------------------------------

TEST(PsMux, LateStartsAndJumpsLoseNothing) {
    // Streams that start hours in, or jump ahead, are written in full; a VCD does not pad the
    // hours before its first frame.
    TempDir dir;
    LogCapture log;   // the buffer model reports the frames around a jump
    struct Case {
        const char* format;
        int64_t start, jump;
    } cases[] = {
        {"mpeg", 10 * 3600 * int64_t{90000}, 0},
        {"vcd", 10 * 3600 * int64_t{90000}, 0},
        {"vcd", 0, 3600 * int64_t{90000}},
        {"vob", 0, 3600 * int64_t{90000}},
        {"dvd", 90000, 600 * int64_t{90000}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.format) + " start " + std::to_string(k.start) + " jump " +
                     std::to_string(k.jump));
        const std::string path = dir.file("late.mpg");
        const bool vcd = std::string(k.format) == "vcd";
        // VCD rates well below the disc rate, so that padding sectors are owed.
        PsOutput out(k.format, {video_setup(vcd ? 500000 : 0), audio_setup()}, path);
        out.s->preload = 500000;
        out.s->max_delay = 700000;
        if (vcd) {
            out.s->packet_size = 2324;
            out.s->mux_rate = 1411200;
        }
        auto frames = make_av(3, 12, 500, 6000, 576);
        for (size_t i = 0; i < frames.size(); i++) {
            const int64_t shift = k.start + (frames[i].dts > 90000 ? k.jump : 0);
            frames[i].pts += shift;
            frames[i].dts += shift;
        }
        ASSERT_EQ(out.mux(frames), 0);
        const Bytes file = read_file(path);
        EXPECT_LT(file.size(), 3u * 1024 * 1024);
        auto back = read_back(path);
        check_stream(back[0x1E0], frames, 0, 45000, "video");
        check_stream(back[0x1C0], frames, 1, 45000, "audio");
    }
}

// ---- real streams: a remux keeps audio and video together --------------------------------------

std::string run(const std::string& cmd) {
    // Returns what the command printed, and an empty string if it could not be started. The exit
    // status is dropped, so callers have to judge by the output or by the files produced.
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof(buf), p))
        out.append(buf, n);
    pclose(p);
    return out;
}

bool have(const char* tool) {
    // The shell prints a path or name for a command it can find and nothing for one it cannot, so
    // empty output means the tool is absent.
    return !run(std::string("command -v ") + tool).empty();
}

struct FirstTimes {
    int64_t video = NO_TIMESTAMP, audio = NO_TIMESTAMP;
    int video_packets = 0, audio_packets = 0;
};

FirstTimes first_times(const std::string& path) {
    FirstTimes t;
    ConmuxContext* ic = nullptr;
    if (av_open_input_file(&ic, path.c_str(), nullptr, 0, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return t;
    }
    AVDataPacket pkt;
    while (av_read_packet(ic, &pkt) >= 0) {
        const int type = ic->streams[pkt.stream_index]->codec->codec_type;
        int64_t& first = type == CODEC_TYPE_VIDEO ? t.video : t.audio;
        (type == CODEC_TYPE_VIDEO ? t.video_packets : t.audio_packets)++;
        // Keeps the lowest pts, not the first one met: in decode order a picture can follow others
        // that are shown after it. Packets that are not video are counted as audio.
        if (pkt.pts != NO_TIMESTAMP && (first == NO_TIMESTAMP || pkt.pts < first))
            first = pkt.pts;
        av_free_packet(&pkt);
    }
    av_close_input_file(ic);
    return t;
}

// Copies every packet of in into a new program stream with the named muxer.
int remux(const std::string& in, const std::string& out_path, const char* format) {
    ConmuxContext* ic = nullptr;
    if (int ret = av_open_input_file(&ic, in.c_str(), nullptr, 0, nullptr); ret < 0)
        return ret;
    if (int ret = av_find_stream_info(ic); ret < 0) {
        av_close_input_file(ic);
        return ret;
    }
    std::vector<StreamSetup> setups;
    for (uint32_t i = 0; i < ic->stream_count; i++) {
        const SonvidContext* c = ic->streams[i]->codec;
        StreamSetup k{c->codec_type, c->codec_id};
        k.bit_rate = c->bit_rate;
        k.height = c->height;
        k.sample_rate = c->sample_rate;
        k.channels = c->channels;
        setups.push_back(k);
    }
    PsOutput out(format, setups, out_path);
    out.s->preload = 500000;
    out.s->max_delay = 700000;
    int ret = out.header();
    AVDataPacket pkt;
    while (ret >= 0 && av_read_frame(ic, &pkt) >= 0) {
        if (pkt.dts == NO_TIMESTAMP)
            pkt.dts = pkt.pts;
        if (pkt.dts != NO_TIMESTAMP)
            ret = av_interleaved_write_frame(out.s, &pkt);   // takes over what pkt owns
        av_free_packet(&pkt);
    }
    const int end = out.finish();
    av_close_input_file(ic);
    return ret < 0 ? ret : end;
}

TEST(PsMux, OneMinuteRemuxStaysInSync) {
    for (const char* tool : {"y4mcolorbars", "mpeg2enc", "mplex", "sox", "twolame", "mpeg2dec"})
        if (!have(tool))
            GTEST_SKIP() << tool << " not installed";
    TempDir dir;
    const std::string d = dir.path + "/";
    // Ten seconds of video repeated six times (without the sequence end codes between
    // them): encoding a whole minute would take the encoder most of a minute.
    run("cd " + d +
        " && y4mcolorbars -n 250 -W 352 -H 288 -F 25:1 -S 420mpeg2 2>/dev/null"
        " | mpeg2enc -f 8 -o ten.m2v >/dev/null 2>&1"
        " && head -c -4 ten.m2v > cut.m2v"
        " && cat cut.m2v cut.m2v cut.m2v cut.m2v cut.m2v ten.m2v > v.m2v"
        " && sox -n -r 48000 -c 2 -b 16 a.wav synth 60 sine 440 2>/dev/null"
        " && twolame -b 192 a.wav a.mp2 >/dev/null 2>&1"
        " && mplex -f 8 -o in.mpg v.m2v a.mp2 >/dev/null 2>&1");
    ASSERT_TRUE(std::filesystem::exists(d + "in.mpg")) << "the tools made no stream";
    const FirstTimes in = first_times(d + "in.mpg");
    ASSERT_NE(in.video, NO_TIMESTAMP);
    ASSERT_NE(in.audio, NO_TIMESTAMP);
    for (const char* format : {"dvd", "vob", "mpeg"}) {
        SCOPED_TRACE(format);
        ASSERT_EQ(remux(d + "in.mpg", d + "out.mpg", format), 0);
        const FirstTimes out = first_times(d + "out.mpg");
        ASSERT_NE(out.video, NO_TIMESTAMP);
        ASSERT_NE(out.audio, NO_TIMESTAMP);
        EXPECT_NEAR(double(out.audio - out.video), double(in.audio - in.video), 3600.0);
        const std::string a = run("mpeg2dec -s -o md5 " + d + "in.mpg 2>/dev/null | md5sum");
        const std::string b = run("mpeg2dec -s -o md5 " + d + "out.mpg 2>/dev/null | md5sum");
        EXPECT_EQ(a, b) << "pictures differ";
    }
}

}  // namespace
