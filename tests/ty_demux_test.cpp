// The TY demuxer on recordings built byte by byte: the tiny recording of tests/ty_fixture.h
// read from a file and from a pipe, each of its single-point damages, and a sparse recording
// of nine segments that passes 4 GiB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "container/demux.h"
#include "container/ty.h"
#include "tests/ty_fixture.h"
#include "util/log.h"
#include "util/mem.h"

namespace {
using namespace tyfixture;
namespace fs = std::filesystem;

std::string log_text;
void capture_log(void*, int level, const char* fmt, va_list vl) {
    if (level > AV_LOG_ERROR)
        return;
    char line[1024];
    vsnprintf(line, sizeof line, fmt, vl);
    log_text += line;
}

struct Packet {
    int stream;
    int64_t pts, dts, pos;
    Bytes data;
};

struct Demuxed {
    int open_result = 0;
    std::string demuxer;
    std::vector<std::string> stream_codecs;   // "video", "mp2", "ac3" by stream index
    std::vector<Packet> packets;
    std::string warnings;
    int64_t duration = NO_TIMESTAMP;

    Bytes stream(const char* codec) const {
        Bytes out;
        for (const Packet& p : packets)
            if (stream_codecs.at(size_t(p.stream)) == codec) out.insert(out.end(), p.data.begin(), p.data.end());
        return out;
    }
    const Packet* first(const char* codec) const {
        for (const Packet& p : packets)
            if (stream_codecs.at(size_t(p.stream)) == codec) return &p;
        return nullptr;
    }
};

std::string codec_name(const AVElemStream* st) {
    switch (st->codec->codec_id) {
    case CODEC_ID_MPEG2VIDEO: return "video";
    case CODEC_ID_MP2: return "mp2";
    case CODEC_ID_AC3: return "ac3";
    default: return "other";
    }
}

// Every raw packet of the context, with the warnings logged on the way.
void drain(ConmuxContext* ctx, Demuxed& d, size_t limit = 1000000) {
    AVDataPacket pkt;
    while (d.packets.size() < limit && av_read_packet(ctx, &pkt) == 0) {
        d.packets.push_back({pkt.stream_index, pkt.pts, pkt.dts, pkt.pos, Bytes(pkt.data, pkt.data + pkt.size)});
        av_free_packet(&pkt);
    }
    d.stream_codecs.clear();
    for (uint32_t i = 0; i < ctx->stream_count; i++)
        d.stream_codecs.push_back(codec_name(ctx->streams[i]));
    d.duration = ctx->duration;
}

struct TempPath {
    fs::path path = fs::temp_directory_path() /
                    ("tavrin_tydemux_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    static inline int counter = 0;
    ~TempPath() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

// Opens the bytes as a file, probing for the format as the program does.
Demuxed demux_file(const Bytes& img) {
    av_register_all();
    TempPath t;
    FILE* f = std::fopen(t.path.c_str(), "wb");
    if (!img.empty())
        std::fwrite(img.data(), 1, img.size(), f);
    std::fclose(f);
    Demuxed d;
    log_text.clear();
    av_log_set_callback(capture_log);
    ConmuxContext* ctx = nullptr;
    d.open_result = av_open_input_file(&ctx, t.path.c_str(), nullptr, 0, nullptr);
    if (d.open_result == 0) {
        d.demuxer = ctx->demuxer->name;
        drain(ctx, d);
        av_close_input_file(ctx);
    }
    av_log_set_callback(av_log_default_callback);
    d.warnings = log_text;
    return d;
}

// The bytes through a byte stream that cannot seek, as from a pipe.
struct MemSource {
    const Bytes* data;
    size_t pos;
};
int mem_read(void* opaque, uint8_t* dest, int size) noexcept {
    auto* m = static_cast<MemSource*>(opaque);
    const size_t n = std::min(m->data->size() - m->pos, size_t(size));
    if (n > 0)
        std::memcpy(dest, m->data->data() + m->pos, n);
    m->pos += n;
    return int(n);
}

Demuxed demux_pipe(const Bytes& img) {
    av_register_all();
    MemSource src{&img, 0};
    auto* buffer = static_cast<uint8_t*>(av_malloc(32768));
    AVByteIO io;
    init_put_byte(&io, buffer, 32768, 0, &src, mem_read, nullptr, nullptr);
    io.streamed = 1;
    Demuxed d;
    log_text.clear();
    av_log_set_callback(capture_log);
    ConmuxContext* ctx = nullptr;
    d.open_result = av_open_input_stream(&ctx, &io, "pipe:", &ty_demuxer, nullptr);
    if (d.open_result == 0) {
        d.demuxer = ctx->demuxer->name;
        drain(ctx, d);
        ctx->io.opaque = nullptr;
        av_close_input_file(ctx);
    } else {
        av_free(io.buffer);
    }
    av_log_set_callback(av_log_default_callback);
    d.warnings = log_text;
    return d;
}

// The video records' payloads without their PES headers, padding to 4 bytes included: what
// the demuxer hands on (the parsers later cut frames out of it).
Bytes fixture_video(const Fixture& f) {
    auto padded = [](size_t pes_len, const Bytes& b) {
        Bytes out = b;
        out.resize(b.size() + (4 - (pes_len + b.size()) % 4) % 4, 0);
        return out;
    };
    return cat({padded(23, f.seq_hdr), padded(0, f.gop), padded(0, f.ipic), padded(20, f.pframe),
                padded(15, f.bframe)});
}

TEST(TyDemux, ReadsEveryRecordOfFileAndPipeRecordings) {
    const Fixture f = make_fixture();
    Bytes old_layout = f.chunk1;
    old_layout[1] = 0;   // record count in byte 0, sequence-record index in byte 1
    old_layout[2] = old_layout[3] = 0;
    struct Case {
        const char* what;
        bool pipe;
        Bytes img;
    };
    const Case cases[] = {
        {"file", false, f.image()},
        {"pipe", true, cat({f.chunk1, f.chunk2})},
        {"file read as a pipe", true, f.image()},
        {"older chunk layout", false,
         cat({f.master, old_layout, f.chunk2, Bytes(CHUNK_SIZE, 0xFF), f.xml})},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const Demuxed d = k.pipe ? demux_pipe(k.img) : demux_file(k.img);
        ASSERT_EQ(d.open_result, 0);
        EXPECT_EQ(d.demuxer, "ty");
        EXPECT_EQ(d.warnings, "");
        EXPECT_EQ(d.stream("video"), fixture_video(f));
        EXPECT_EQ(d.stream("mp2"), f.mp2);
        EXPECT_EQ(d.stream("ac3"), f.ac3);
        // PES times unwrapped: the group's on its sequence-header record, the others on theirs.
        ASSERT_EQ(d.packets.size(), 7u);
        const int64_t want[7][2] = {{48600, 45000}, {NO_TIMESTAMP, NO_TIMESTAMP},
                                    {NO_TIMESTAMP, NO_TIMESTAMP}, {49500, 49500},
                                    {5619600, 5616000}, {5616000, 5616000}, {5620500, 5620500}};
        for (size_t i = 0; i < 7; i++) {
            EXPECT_EQ(d.packets[i].pts, want[i][0]) << i;
            EXPECT_EQ(d.packets[i].dts, want[i][1]) << i;
        }
        // The split P picture starts in chunk 1, after its PES header of 20 bytes.
        EXPECT_EQ(d.packets[4].pos % CHUNK_SIZE, int64_t(4 + 16 * 5 + 48 + 8 + 16 + 24 + 20) - 20);
    }
}

// A record whose PES header carries no time gets its time from the TiVo time: presentation
// time for audio, decoding time for video, counted from the first timestamped record.
TEST(TyDemux, TivoTimeStandsInForMissingPesTime) {
    const Fixture f = make_fixture();
    ChunkBuilder c;
    c.add(0xE0, 7, 0, cat({pes(0xE0, 90000, NONE, 230, false), f.seq_hdr}));
    c.add(0xE0, 12, 0, f.gop);
    c.add(0xE0, 8, 0, f.ipic);
    c.add(0xC0, 3, 500000000, audio_record(0xC0, NONE, f.mp2));        // 0.5 s later
    c.add(0xE0, 11, 1000000000, cat({pes(0xE0, NONE, NONE, 0, false), f.bframe}));   // 1 s
    const Demuxed d = demux_pipe(c.build());
    ASSERT_EQ(d.packets.size(), 5u);
    EXPECT_EQ(d.packets[3].pts, 90000 + 45000);
    EXPECT_EQ(d.packets[4].pts, NO_TIMESTAMP);
    EXPECT_EQ(d.packets[4].dts, 90000 + 90000);
    EXPECT_EQ(d.stream("mp2"), f.mp2);
}

// Every single-point damage that the independent reader notices earns a warning that names
// the damaged chunk (or the description), and everything after the damage is still read.
TEST(TyDemux, EveryDamageWarnsAndTheRestIsRead) {
    const Fixture f = make_fixture();
    for (const Damage& k : damage_cases()) {
        SCOPED_TRACE(k.what);
        Bytes img = f.image();
        k.damage(img);
        const Demuxed d = demux_file(img);
        ASSERT_EQ(d.open_result, 0);
        EXPECT_EQ(d.demuxer, "ty");
        if (k.chunk >= 0) {
            EXPECT_NE(d.warnings.find("chunk " + std::to_string(k.chunk) + ": "), std::string::npos)
                << d.warnings;
        } else {
            EXPECT_NE(d.warnings.find("XML description"), std::string::npos) << d.warnings;
        }
        // The AC-3 frame is the recording's last record; chunk 1's audio frame comes before
        // the damage when the damage is in chunk 2.
        if (k.chunk == 2) {
            EXPECT_EQ(d.stream("mp2"), f.mp2);
        } else {
            EXPECT_EQ(d.stream("ac3"), f.ac3);
        }
        if (k.chunk < 0 || k.chunk == 3) {
            EXPECT_EQ(d.stream("video"), fixture_video(f));
            EXPECT_EQ(d.stream("mp2"), f.mp2);
        }
    }
}

// A recording cut anywhere reads up to the cut, from a file and from a pipe.
TEST(TyDemux, RecordingCutAnywhereReadsUpToTheCut) {
    const Fixture f = make_fixture();
    const Bytes img = f.image();
    const Bytes full_video = fixture_video(f);
    for (size_t cut = 0; cut < img.size(); cut += 4099) {
        SCOPED_TRACE(cut);
        const Bytes part(img.begin(), img.begin() + long(cut));
        for (const bool pipe : {false, true}) {
            const Demuxed d = pipe ? demux_pipe(part) : demux_file(part);
            if (d.open_result != 0)
                continue;   // too little left to be recognised
            const Bytes v = d.stream("video");
            ASSERT_LE(v.size(), full_video.size());
            EXPECT_TRUE(std::equal(v.begin(), v.end(), full_video.begin()));
            if (cut >= 2 * size_t(CHUNK_SIZE)) {
                EXPECT_EQ(d.stream("mp2"), f.mp2);
            }
            if (cut > 3 * size_t(CHUNK_SIZE)) {
                EXPECT_EQ(v, full_video);
            }
        }
    }
}

// Program streams and bare streams begin with start codes or frame syncs, TY recordings with
// a master chunk or a data chunk's record table: the probe tells them apart.
TEST(TyDemux, ProbeTellsRecordingsFromOtherStreams) {
    av_register_all();
    const Fixture f = make_fixture();
    Bytes placeholder(CHUNK_SIZE, 0);
    put_be(placeholder.data(), 0xF5467ABD, 4);
    struct Case {
        const char* what;
        Bytes bytes;
        bool ty;
    };
    const Case cases[] = {
        {"file recording", f.image(), true},
        {"pipe recording", cat({f.chunk1, f.chunk2}), true},
        {"unfilled master", cat({placeholder, f.chunk1}), true},
        {"program stream", {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8, 0, 0, 1, 0xE0, 0, 8, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1, 0, 0, 1, 0xB3}, false},
        {"MPEG video", cat({f.seq_hdr, f.gop, f.ipic, f.bframe}), false},
        {"MPEG audio", cat({Bytes{0xFF, 0xFD, 0x84, 0x00}, Bytes(572, 0x55), Bytes{0xFF, 0xFD, 0x84, 0x00}, Bytes(572, 0x55)}), false},
        {"AC-3", cat({f.ac3, Bytes(40, 0)}), false},
        {"zeros", Bytes(4096, 0), false},
        {"XML description alone", f.xml, false},
    };
    for (const Case& k : cases) {
        Bytes b(k.bytes.begin(), k.bytes.begin() + long(std::min<size_t>(k.bytes.size(), 2048)));
        const int n = int(b.size());
        b.resize(b.size() + PROBE_PADDING_SIZE, 0);
        AVProbeBuffer p{"", b.data(), n};
        const AVDemuxer* best = av_probe_input_format(&p, 1);
        if (k.ty) {
            ASSERT_NE(best, nullptr) << k.what;
            EXPECT_STREQ(best->name, "ty") << k.what;
        } else {
            EXPECT_TRUE(best == nullptr || std::strcmp(best->name, "ty") != 0) << k.what;
            EXPECT_EQ(ty_demuxer.probe(&p), 0) << k.what;
        }
    }
}

// Nine segments, the last one's master chunk at exactly 4 GiB: written sparse (each data chunk
// holds one small audio record, the rest of it is a hole), read in full, and seeked into.
TEST(TyDemux, RecordingBeyondFourGigabytesReadsInFullAndSeeks) {
    struct statvfs vfs;
    if (statvfs(fs::temp_directory_path().c_str(), &vfs) != 0 ||
        uint64_t(vfs.f_bavail) * vfs.f_frsize < (1ull << 30))
        GTEST_SKIP() << "needs 1 GB free in the temporary directory";
    constexpr int SEGMENTS = 9;
    constexpr int LAST_DATA = 8;   // data chunks of the last segment
    constexpr int DATA = (SEGMENTS - 1) * 4094 + LAST_DATA;
    auto time_of = [](int j) { return uint64_t(j) * 40000000ull; };   // 40 ms a chunk
    const Fixture f = make_fixture();
    TempPath t;
    const int fd = ::open(t.path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const Bytes blank(CHUNK_SIZE, 0xFF);
    int j = 0;
    int64_t chunk = 0;
    std::vector<uint64_t> seq(4096);
    auto put = [&](const Bytes& b, int64_t at, size_t n) {
        ASSERT_EQ(pwrite(fd, b.data(), n, off_t(at * CHUNK_SIZE)), ssize_t(n));
    };
    for (int seg = 0; seg < SEGMENTS; seg++) {
        const int64_t master_at = chunk++;
        const int n = seg < SEGMENTS - 1 ? 4094 : LAST_DATA;
        std::fill(seq.begin(), seq.end(), 0);
        for (int k = 0; k < n; k++, j++, chunk++) {
            ChunkBuilder c;
            // Every 25th chunk opens a picture group, so the master chunks have work to do.
            if (j % 25 == 0 || j == DATA - 3) {
                c.add(0xE0, 7, time_of(j),
                      cat({pes(0xE0, 90000 + int64_t(time_of(j) / 100000 * 9), NONE, j ? 0 : 230, false),
                           f.seq_hdr}));
                c.add(0xE0, 12, time_of(j), f.gop);
                c.add(0xE0, 8, time_of(j), f.ipic);
                seq[size_t(k)] = time_of(j) ? time_of(j) : 1;
            }
            Bytes frame = f.mp2;
            put_be(frame.data() + 3, uint64_t(j), 4);   // the chunk's own number
            c.add(0xC0, 3, time_of(j), audio_record(0xC0, 90000 + int64_t(time_of(j) / 100000 * 9), frame));
            put(c.build(), chunk, 4096);
        }
        put(blank, chunk++, CHUNK_SIZE);
        put(tyreader::expected_master(seq, n + 1), master_at, 4096);
    }
    ASSERT_EQ(ftruncate(fd, off_t(chunk * CHUNK_SIZE)), 0);
    ::close(fd);
    EXPECT_GT(chunk * CHUNK_SIZE, int64_t(4) << 30);

    av_register_all();
    ConmuxContext* ctx = nullptr;
    log_text.clear();
    av_log_set_callback(capture_log);
    ASSERT_EQ(av_open_input_file(&ctx, t.path.c_str(), nullptr, 0, nullptr), 0);
    EXPECT_STREQ(ctx->demuxer->name, "ty");
    AVDataPacket pkt;
    int frames = 0;
    uint32_t expect = 0;
    bool in_order = true;
    int64_t last_pos = 0;
    while (av_read_packet(ctx, &pkt) == 0) {
        if (ctx->streams[pkt.stream_index]->codec->codec_id == CODEC_ID_MP2) {
            in_order = in_order && pkt.size == int(f.mp2.size()) &&
                       uint32_t(pkt.data[3] << 24 | pkt.data[4] << 16 | pkt.data[5] << 8 | pkt.data[6]) == expect;
            expect++;
            frames++;
            last_pos = pkt.pos;
        }
        av_free_packet(&pkt);
    }
    EXPECT_EQ(frames, DATA);
    EXPECT_TRUE(in_order);
    EXPECT_GT(last_pos, int64_t(4) << 30);
    EXPECT_EQ(log_text, "");

    // Into the last segment, past 4 GiB: the group that starts at or before the time.
    const int target = DATA - 1;   // its group starts at chunk j = DATA - 3
    const int64_t ts = 90000 + int64_t(time_of(target) / 100000 * 9);
    ASSERT_GE(av_seek_frame(ctx, 0, ts, SEEK_BACKWARD), 0);
    ASSERT_EQ(av_read_packet(ctx, &pkt), 0);
    EXPECT_EQ(pkt.pts, 90000 + int64_t(time_of(DATA - 3) / 100000 * 9));
    EXPECT_GT(pkt.pos, int64_t(4) << 30);
    av_free_packet(&pkt);
    av_close_input_file(ctx);
    av_log_set_callback(av_log_default_callback);
    EXPECT_EQ(log_text, "");
}

}  // namespace
