// The fast paths of stream copy against plain byte-at-a-time references: the MPEG video frame
// end scan over inputs cut at every kind of place, the program stream reader's start code
// search across buffer refills, and TY records handed over in two pieces against the same
// records joined first, including the master chunks rebuilt from the written file.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/parser.h"
#include "container/byteio.h"
#include "container/demux.h"
#include "container/ty.h"
#include "util/cpu.h"
#include "util/mem.h"

namespace {

// ---- frame end scan ---------------------------------------------------------------------------

bool is_slice(uint32_t code) { return code >= 0x101 && code <= 0x1AF; }

struct RefJoin {
    uint32_t state = ~0u;
    bool in_frame = false;
};

// The scan one byte at a time with the whole last four bytes as its state.
int ref_find_frame_end(RefJoin* j, const uint8_t* d, int size) {
    uint32_t st = j->state;
    int i = 0;
    if (!j->in_frame) {
        while (i < size) {
            st = (st << 8) | d[i++];
            if (is_slice(st)) {
                j->in_frame = true;
                break;
            }
        }
    }
    if (j->in_frame) {
        if (size <= 0) {
            *j = RefJoin{};
            return 0;
        }
        while (i < size) {
            st = (st << 8) | d[i++];
            if ((st & 0xFFFFFF00) == 0x100 && !is_slice(st) && st != 0x1B7) {
                *j = RefJoin{};
                return i - 4;
            }
        }
    }
    j->state = st;
    return FRAME_END_NONE;
}

// Mostly random bytes, with runs of zeros, lone 00 00 pairs, and start codes of every kind
// that matters to the scan, so that codes fall at every alignment.
std::vector<uint8_t> video_like(std::mt19937& rng, size_t n) {
    static constexpr uint8_t codes[] = {0x00, 0x01, 0x02, 0x2A, 0xAF, 0xB0, 0xB3, 0xB5, 0xB7, 0xB8};
    std::vector<uint8_t> v;
    while (v.size() < n) {
        const unsigned r = rng() % 100;
        if (r < 6) {
            v.insert(v.end(), {0, 0, 1, codes[rng() % sizeof codes]});
        } else if (r < 10) {
            v.insert(v.end(), rng() % 5 + 1, 0);
        } else if (r < 13) {
            v.insert(v.end(), {0, 0});
        } else {
            for (unsigned k = rng() % 200; k > 0; k--)
                v.push_back(static_cast<uint8_t>(rng() % 255 + 1));
        }
    }
    v.resize(n);
    return v;
}

// Each scan runs with the portable search, the SSE2 one and the widest this processor has.
class FrameEndScan : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override { tq_set_cpu_mask(GetParam()); }
    void TearDown() override { tq_set_cpu_mask(CPU_FLAG_ALL); }
};

INSTANTIATE_TEST_SUITE_P(CpuMasks, FrameEndScan, ::testing::Values(0u, CPU_FLAG_SSE2, CPU_FLAG_ALL),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return info.param == 0               ? std::string("portable")
                                    : info.param == CPU_FLAG_SSE2 ? std::string("sse2")
                                                                  : std::string("widest");
                         });

TEST_P(FrameEndScan, MatchesByteReferenceOverAnyCuts) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; round++) {
        const std::vector<uint8_t> data = video_like(rng, 2000 + rng() % 20000);
        FrameJoin join = {};
        join.scan_state = ~0u;
        RefJoin ref;
        size_t pos = 0;
        int calls = 0;
        while (pos < data.size() && calls++ < 100000) {
            // Pieces from nothing to several vector blocks long.
            const size_t piece_cap = round % 3 == 0 ? 3 : round % 3 == 1 ? 70 : 5000;
            const size_t len = std::min(data.size() - pos, size_t(rng() % (piece_cap + 1)));
            const int got = tq_mpeg1_find_frame_end(&join, data.data() + pos, int(len));
            const int want = ref_find_frame_end(&ref, data.data() + pos, int(len));
            ASSERT_EQ(got, want) << "round " << round << " at " << pos << " len " << len;
            ASSERT_EQ(join.in_frame != 0, ref.in_frame) << "round " << round << " at " << pos;
            if (got != FRAME_END_NONE && got > 0)
                pos += size_t(got);   // the next frame starts at its code
            else if (got == FRAME_END_NONE)
                pos += len;
        }
        // End of input closes a frame that is still open.
        ASSERT_EQ(tq_mpeg1_find_frame_end(&join, nullptr, 0), ref_find_frame_end(&ref, nullptr, 0));
    }
}

TEST_P(FrameEndScan, CodeAtEveryOffsetOfALongPicture) {
    // A slice, then a long stretch without codes and a picture start at offset k: the end is
    // found exactly there, whatever k is relative to the scan's blocks.
    for (int k = 6; k < 400; k++) {
        std::vector<uint8_t> d(size_t(k) + 8, 0x55);
        d[0] = 0; d[1] = 0; d[2] = 1; d[3] = 0x01;
        d[size_t(k) - 2] = 0;   // a lone zero in front does not make a code
        d[size_t(k)] = 0; d[size_t(k) + 1] = 0; d[size_t(k) + 2] = 1; d[size_t(k) + 3] = 0x00;
        FrameJoin join = {};
        join.scan_state = ~0u;
        EXPECT_EQ(tq_mpeg1_find_frame_end(&join, d.data(), int(d.size())), k) << k;
        // The same picture whose code lacks the byte after 00 00 01: not an end yet.
        FrameJoin cut = {};
        cut.scan_state = ~0u;
        EXPECT_EQ(tq_mpeg1_find_frame_end(&cut, d.data(), k + 3), FRAME_END_NONE) << k;
        EXPECT_EQ(tq_mpeg1_find_frame_end(&cut, d.data() + k + 3, 1), -3) << k;
    }
}

// ---- program stream start codes across refills ------------------------------------------------

TEST(ProgramStreamScan, PacketsSurviveTinyRefills) {
    // PES packets of MPEG audio behind a pack header and junk, read through a byte layer of
    // 7 bytes, so that every start code and header is cut by refills somewhere: ids,
    // timestamps and payloads all intact.
    av_register_all();
    std::vector<uint8_t> ps = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01,
                               0x01, 0x89, 0xC3, 0xF8, 0x12, 0x00, 0x34};
    const std::vector<std::pair<uint8_t, int>> packets = {{0xAA, 40}, {0xBB, 19}, {0xCC, 1}, {0xDD, 77}};
    for (const auto& [fill, n] : packets) {
        ps.insert(ps.end(), {0x00, 0x00, 0x01, 0xC0, 0x00, uint8_t(8 + n), 0x80, 0x80, 0x05, 0x21,
                             0x00, 0x01, 0x00, 0x01});
        ps.insert(ps.end(), size_t(n), fill);
        ps.insert(ps.end(), {0x00, 0x00, 0x00});   // zeros between packets are scanned over
    }
    char name[] = "/tmp/remux_fastpathXXXXXX";
    const int fd = mkstemp(name);
    ASSERT_EQ(::write(fd, ps.data(), ps.size()), ssize_t(ps.size()));
    ::close(fd);
    AVByteIO io = {};
    ASSERT_EQ(url_fopen(&io, name, URL_READ_ONLY), 0);
    ASSERT_EQ(url_setbufsize(&io, 7), 0);
    ConmuxContext* s = nullptr;
    ASSERT_EQ(av_open_input_stream(&s, &io, name, av_find_input_format("mpeg"), nullptr), 0);
    for (const auto& [fill, n] : packets) {
        AVDataPacket pkt;
        ASSERT_EQ(av_read_packet(s, &pkt), 0);
        EXPECT_EQ(s->streams[pkt.stream_index]->id, 0x1C0);
        EXPECT_EQ(pkt.pts, 0);
        ASSERT_EQ(pkt.size, n);
        EXPECT_EQ(std::vector<uint8_t>(pkt.data, pkt.data + pkt.size),
                  std::vector<uint8_t>(size_t(n), fill));
        av_free_packet(&pkt);
    }
    AVDataPacket pkt;
    EXPECT_LT(av_read_packet(s, &pkt), 0);
    av_close_input_file(s);
    unlink(name);
}

// ---- TY records in two pieces -----------------------------------------------------------------

std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> out;
    const int fd = ::open(path.c_str(), O_RDONLY);
    uint8_t b[65536];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, b, sizeof b)) > 0;)
        out.insert(out.end(), b, b + n);
    if (fd >= 0)
        ::close(fd);
    return out;
}

struct Rec {
    int subtype;
    int head, body;
    bool seq;
};

// Writes the records through a fresh writer into a file, split or joined, and returns it.
std::vector<uint8_t> write_recording(const std::vector<Rec>& recs, bool split) {
    char name[] = "/tmp/remux_fastpathXXXXXX";
    const int fd = mkstemp(name);
    tq_ty_reset();
    ty_copy_start(fd);
    uint64_t time = 1000000000;
    uint8_t tag = 1;
    for (const Rec& r : recs) {
        std::vector<uint8_t> bytes(size_t(r.head + r.body));
        for (size_t i = 0; i < bytes.size(); i++)
            bytes[i] = uint8_t(tag + i * 7);
        tag++;
        TyRecordHeader h = {};
        h.bytes[2] = uint8_t(r.subtype);
        h.bytes[3] = TY_TYPE_VIDEO;
        put64(h.bytes + 8, time += 40000000);
        if (split)
            ty_copy_rec2(&h, bytes.data(), r.head, bytes.data() + r.head, r.body, r.seq);
        else
            ty_copy_rec(&h, bytes.data(), r.head + r.body, r.seq);
    }
    ty_copy_finish(nullptr, 0);
    ::close(fd);
    std::vector<uint8_t> out = read_file(name);
    unlink(name);
    tq_ty_reset();
    return out;
}

TEST(TyRecordPieces, SameFileAsJoinedRecords) {
    // Records whose chunk boundary falls inside the head, at its end, and inside the body,
    // heads of 0 and of odd sizes, and enough records to pass the 511-record limit.
    std::vector<Rec> recs = {
        {TY_SUB_SEQUENCE, 23, 30000, true}, {TY_SUB_GOP, 0, 8, false},
        {TY_SUB_I_PICTURE, 0, 90000, false}, {TY_SUB_P_PICTURE, 17, 70000, false},
        {TY_SUB_B_PICTURE, 14, 131000, false}, {TY_SUB_SEQUENCE, 22, 1, true},
    };
    std::mt19937 rng(3);
    for (int i = 0; i < 1500; i++)
        recs.push_back({i % 97 == 0 ? TY_SUB_SEQUENCE : TY_SUB_B_PICTURE, int(rng() % 24),
                        int(rng() % 600), i % 97 == 0});
    // A chunk left with just a few bytes of room, so the next record's head is cut.
    recs.push_back({TY_SUB_P_PICTURE, 0, TY_CHUNK_SIZE - 20 - 16 - 10, false});
    recs.push_back({TY_SUB_P_PICTURE, 23, 500, false});
    recs.push_back({TY_SUB_SEQUENCE, 23, 100, true});
    const std::vector<uint8_t> joined = write_recording(recs, false);
    const std::vector<uint8_t> split = write_recording(recs, true);
    ASSERT_GT(joined.size(), size_t(4) * TY_CHUNK_SIZE);
    EXPECT_TRUE(joined == split);
    // The master chunk indexes data chunks with sequence records: it was rebuilt from the
    // chunk headers read back.
    ASSERT_GE(joined.size(), size_t(TY_CHUNK_SIZE));
    EXPECT_EQ(get32(joined.data()), TY_MASTER_MAGIC);
    EXPECT_NE(get64(joined.data() + 32), 0u);
}

TEST(TyRecordPieces, ReadBackStopsAtAChunkCutShort) {
    // Master, three data chunks each opening a sequence; the file is then cut inside the third
    // chunk's payload. The rebuilt index holds the two whole chunks only.
    char name[] = "/tmp/remux_fastpathXXXXXX";
    const int fd = mkstemp(name);
    tq_ty_reset();
    ty_copy_start(fd);
    std::vector<uint8_t> body(TY_CHUNK_SIZE - 20, 0x11);
    for (int i = 0; i < 3; i++) {
        TyRecordHeader h = {};
        h.bytes[2] = TY_SUB_SEQUENCE;
        h.bytes[3] = TY_TYPE_VIDEO;
        put64(h.bytes + 8, uint64_t(i + 1) * 1000000000);
        ty_copy_rec(&h, body.data(), int(body.size()), 1);
    }
    ty_flush_chunk();
    ASSERT_EQ(ftruncate(fd, 3 * TY_CHUNK_SIZE + TY_CHUNK_SIZE / 2), 0);
    int32_t duration = -1;
    EXPECT_EQ(rewrite_master(fd, &duration, 0, TY_SEGMENT_DATA_CHUNKS, 4, fd), 3);
    std::vector<uint8_t> master(TY_CHUNK_SIZE);
    ASSERT_EQ(::pread(fd, master.data(), master.size(), 0), ssize_t(master.size()));
    EXPECT_EQ(get32(master.data()), TY_MASTER_MAGIC);
    EXPECT_EQ(get64(master.data() + 32), 1000000000u);   // the group's first sequence
    EXPECT_EQ(master[40], 0x03);                          // chunks 1 and 2 of the segment
    EXPECT_EQ(duration, 1);
    ::close(fd);
    unlink(name);
    tq_ty_reset();
}

}  // namespace
