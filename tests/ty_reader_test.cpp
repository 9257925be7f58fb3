// The TY reader against tiny recordings built here byte by byte: a good one is accepted with
// its streams reassembled, and each kind of damage is reported with its chunk and offset.
#include "tests/ty_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {
using Bytes = std::vector<uint8_t>;
using tyreader::CHUNK_SIZE;

void be(Bytes& b, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}
void put_be(uint8_t* p, uint64_t v, int n) {
    for (int i = 0; i < n; i++) p[i] = uint8_t(v >> (8 * (n - 1 - i)));
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A 33-bit time stamp field of a PES header (ISO/IEC 13818-1): 4-bit prefix, the value in
// groups of 3, 15 and 15 bits, each followed by a marker bit.
Bytes stamp(int prefix, uint64_t v) {
    Bytes b{uint8_t(prefix << 4 | ((v >> 30) & 7) << 1 | 1)};
    be(b, ((v >> 15) & 0x7FFF) << 1 | 1, 2);
    be(b, (v & 0x7FFF) << 1 | 1, 2);
    return b;
}
constexpr int64_t NONE = -1;
// A PES header as the writer builds it. The length field is filled in by the caller.
Bytes pes(int sid, int64_t pts, int64_t dts, int pstd_kib, bool audio) {
    Bytes b{0, 0, 1, uint8_t(sid), 0, 0, 0x80, 0, 0};
    uint8_t flags = 0;
    if (pts != NONE) {
        flags = dts != NONE && dts != pts ? 0xC0 : 0x80;
        Bytes s = stamp(flags == 0xC0 ? 3 : 2, uint64_t(pts));
        b.insert(b.end(), s.begin(), s.end());
        if (flags == 0xC0) {
            s = stamp(1, uint64_t(dts));
            b.insert(b.end(), s.begin(), s.end());
        }
    }
    if (pstd_kib) {
        flags |= 1;
        b.push_back(0x10);
        be(b, 0x6000 | pstd_kib, 2);
    }
    b.insert(b.end(), audio ? 2 : 1, 0xFF);
    b[7] = flags;
    b[8] = uint8_t(b.size() - 9);
    return b;
}
Bytes audio_record(int sid, int64_t pts, const Bytes& frame) {
    Bytes r = cat({pes(sid, pts, pts, 0, true), frame});
    put_be(&r[4], r.size() - 6, 2);
    return r;
}

// Packs records into one data chunk, the header table of record headers first.
struct ChunkBuilder {
    struct Piece {
        uint8_t type, subtype;
        uint64_t time;
        Bytes data;
    };
    std::vector<Piece> pieces;
    int seq = -1;

    size_t used() const {
        size_t n = 4 + 16 * pieces.size();
        for (const Piece& p : pieces) n += (p.data.size() + 3) / 4 * 4;
        return n;
    }
    void add(uint8_t type, uint8_t subtype, uint64_t time, Bytes data) {
        if (subtype == 7 && seq < 0) seq = int(pieces.size());
        pieces.push_back({type, subtype, time, std::move(data)});
    }
    // Places as much of data as fits (the chunk is then full) and returns the rest.
    Bytes add_split(uint8_t type, uint8_t subtype, uint64_t time, const Bytes& data) {
        const size_t room = CHUNK_SIZE - used() - 16;
        add(type, subtype, time, Bytes(data.begin(), data.begin() + room));
        return Bytes(data.begin() + room, data.end());
    }
    Bytes build() const {
        Bytes c(CHUNK_SIZE, 0);
        const size_t n = pieces.size();
        c[0] = uint8_t(n);
        c[1] = uint8_t(n >> 8);
        const unsigned s = seq < 0 ? 0xFFFF : (0x8000u | unsigned(seq));
        c[2] = uint8_t(s);
        c[3] = uint8_t(s >> 8);
        size_t pos = 4 + 16 * n;
        for (size_t i = 0; i < n; i++) {
            const Piece& p = pieces[i];
            const uint32_t len = uint32_t(p.data.size() + 3) / 4 * 4;
            uint8_t* h = &c[4 + 16 * i];
            h[0] = uint8_t(len >> 12);
            h[1] = uint8_t(len >> 4);
            h[2] = uint8_t((len & 15) << 4 | p.subtype);
            h[3] = p.type;
            put_be(h + 8, p.time, 8);
            std::copy(p.data.begin(), p.data.end(), c.begin() + long(pos));
            pos += len;
        }
        return c;
    }
};

Bytes master_chunk(int n, std::vector<std::pair<uint64_t, Bytes>> groups, uint64_t last) {
    Bytes m;
    const uint64_t head[] = {0xF5467ABDull, 2, 131072, uint64_t(n) * 256 + 4, 8, 2, 1000000000,
                             uint64_t(10 * groups.size() + 8)};
    for (uint64_t v : head)
        be(m, v, 4);
    for (auto& [t, bits] : groups) {
        be(m, t, 8);
        m.insert(m.end(), bits.begin(), bits.end());
    }
    be(m, last, 8);
    m.resize(CHUNK_SIZE, 0);
    return m;
}

const std::string MARKER(512, '#');
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The pieces of the good recording, kept so that the tests can compare the reassembly.
struct Fixture {
    Bytes seq_hdr, gop, ipic, pframe, bframe, mp2, ac3;
    Bytes p_rest;  // the part of the P picture's record that goes to chunk 2
    Bytes chunk1, chunk2, master, xml;
    Bytes image() const {
        return cat({master, chunk1, chunk2, Bytes(CHUNK_SIZE, 0xFF), xml});
    }
    size_t chunk_off(int i) const { return size_t(i) * CHUNK_SIZE; }
};

Fixture make_fixture() {
    Fixture f;
    // A sequence header and its extension, a GOP header, an I picture with one slice.
    f.seq_hdr = {0, 0, 1, 0xB3, 0x16, 0x00, 0xF0, 0x13, 0xFF, 0xFF, 0xE0, 0x18,
                 0, 0, 1, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00};
    f.gop = {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x40};
    f.ipic = {0, 0, 1, 0x00, 0x00, 0x0F, 0xFF, 0xF8, 0, 0, 1, 0x01, 0x12, 0x34, 0x56};
    // A P picture (temporal reference 2, coding type 2) long enough to be split over two
    // chunks, and a B picture (coding type 3).
    f.pframe = {0, 0, 1, 0x00, 0x00, 0x90, 0x00, 0x00};
    for (int i = 0; f.pframe.size() < 140000; i++) f.pframe.push_back(uint8_t(i * 7 + 1) | 0x40);
    f.bframe = {0, 0, 1, 0x00, 0x00, 0x58, 0x00, 0x00, 0, 0, 1, 0x01, 0xAA};
    f.mp2 = {0xFF, 0xFD, 0x84, 0x00, 0x11, 0x22, 0x33};
    f.ac3 = {0x0B, 0x77, 0x12, 0x34, 0x56};

    // First video header: PTS 48600 (540 ms, the time origin), DTS 45000, P-STD 230 KiB.
    const Bytes first_pes = {0, 0, 1, 0xE0, 0, 0, 0x80, 0xC1, 0x0E, 0x31, 0x00, 0x03, 0x7B, 0xB1,
                             0x11, 0x00, 0x03, 0x5F, 0x91, 0x10, 0x60, 0xE6, 0xFF};
    ChunkBuilder c1;
    c1.add(0xE0, 7, 0, cat({first_pes, f.seq_hdr}));
    c1.add(0xE0, 12, 0, f.gop);
    c1.add(0xE0, 8, 0, f.ipic);
    c1.add(0xC0, 3, 10000000, audio_record(0xC0, 49500, f.mp2));  // 550 ms
    const uint64_t tp = 61900000000ull;                          // 62440 ms
    Bytes rest = c1.add_split(0xE0, 10, tp, cat({pes(0xE0, 5619600, 5616000, 0, false), f.pframe}));
    f.chunk1 = c1.build();

    f.p_rest = rest;
    ChunkBuilder c2;
    c2.add(0xE0, 2, tp, rest);
    // A B picture presented before the P picture keeps the P picture's time.
    c2.add(0xE0, 11, tp, cat({pes(0xE0, 5616000, NONE, 0, false), f.bframe}));
    c2.add(0xC0, 9, 61910000000ull, audio_record(0xBD, 5620500, f.ac3));
    f.chunk2 = c2.build();

    // One segment of two data chunks and the blank chunk; chunk 0 of it holds the sequence
    // header, whose time 0 is indexed as 1.
    f.master = master_chunk(3, {{1, {0x01, 0x00}}}, 1);
    // Four chunks; 61.9 s after the first sequence time.
    f.xml = text(MARKER + "\n" +
                 "<?xml version=\"1.1\" tivoversion=\"3.1.5e-01-2-357\"?>\n"
                 "<Object type=\"Recording\" id=\"_top\">\n"
                 "<StreamFileSize>512</StreamFileSize>\n<Duration>61</Duration>\n"
                 "<StartTime>1</StartTime>\n<StopTime>62</StopTime>\n"
                 "<CallSign>tavrin</CallSign>\n</Object>\n" +
                 MARKER);
    return f;
}

bool mentions(const tyreader::Result& r, const std::string& what) {
    for (const tyreader::Error& e : r.errors)
        if (e.text.find(what) != std::string::npos) return true;
    return false;
}

TEST(TyReader, PesHelperMatchesHandEncodedHeader) {
    const Bytes want = {0, 0, 1, 0xE0, 0, 0, 0x80, 0xC1, 0x0E, 0x31, 0x00, 0x03, 0x7B, 0xB1,
                        0x11, 0x00, 0x03, 0x5F, 0x91, 0x10, 0x60, 0xE6, 0xFF};
    EXPECT_EQ(pes(0xE0, 48600, 45000, 230, false), want);
    // A 1000-byte audio frame with pts = dts: a 16-byte header, PES length 1010.
    Bytes a = audio_record(0xC0, 90000, Bytes(1000, 0x55));
    EXPECT_EQ(a.size(), 1016u);
    EXPECT_EQ(a[4] << 8 | a[5], 1010);
}

TEST(TyReader, AcceptsGoodRecordingAndReassemblesStreams) {
    const Fixture f = make_fixture();
    const Bytes img = f.image();
    tyreader::Result r = tyreader::read_image(img);
    EXPECT_TRUE(r.ok()) << r.error_text();
    EXPECT_FALSE(r.pipe);
    EXPECT_EQ(r.chunks, 4);
    EXPECT_EQ(r.data_chunks, 2);
    EXPECT_EQ(r.master_chunks, 1);
    EXPECT_EQ(r.blank_chunks, 1);
    EXPECT_EQ(r.segment_sizes, std::vector<int>{3});
    EXPECT_EQ(r.records, 7);
    EXPECT_EQ(r.split_records, 1);
    EXPECT_EQ(r.duration, 61);
    EXPECT_TRUE(r.xml_generated);
    EXPECT_EQ(r.first_video_pstd, 230);
    EXPECT_EQ(r.last_time, 61910000000ull);
    // The video records' payloads in order, PES headers removed; the padding to 4 bytes of
    // the sequence-header, I-picture and B-picture records stays (the record length holds it).
    auto padded = [](size_t pes_len, const Bytes& b) {
        Bytes out = b;
        out.resize(b.size() + (4 - (pes_len + b.size()) % 4) % 4, 0);
        return out;
    };
    const Bytes video = cat({padded(23, f.seq_hdr), padded(0, f.gop), padded(0, f.ipic),
                             padded(20, f.pframe), padded(15, f.bframe)});
    EXPECT_EQ(r.video, video);
    // Audio frames come back exactly: the PES length tells the padding apart.
    EXPECT_EQ(r.audio, f.mp2);
    EXPECT_EQ(r.ac3, f.ac3);

    // Fed in odd pieces, the reader sees the same recording.
    tyreader::Reader pieces;
    std::mt19937 rng(7);
    for (size_t pos = 0; pos < img.size();) {
        const size_t n = std::min<size_t>(img.size() - pos, rng() % 70000 + 1);
        pieces.feed(img.data() + pos, n);
        pos += n;
    }
    const tyreader::Result& rp = pieces.finish();
    EXPECT_TRUE(rp.ok()) << rp.error_text();
    EXPECT_EQ(rp.video, r.video);
}

TEST(TyReader, AcceptsPipeRecordingAndOlderChunkLayout) {
    const Fixture f = make_fixture();
    tyreader::Result r = tyreader::read_image(cat({f.chunk1, f.chunk2}));
    EXPECT_TRUE(r.ok()) << r.error_text();
    EXPECT_TRUE(r.pipe);
    EXPECT_EQ(r.data_chunks, 2);
    EXPECT_EQ(r.audio, f.mp2);

    // The older header: record count in byte 0, sequence-record index in byte 1.
    Bytes c1 = f.chunk1;
    c1[1] = 0;  // record 0
    c1[2] = c1[3] = 0;
    Bytes img = cat({f.master, c1, f.chunk2, Bytes(CHUNK_SIZE, 0xFF), f.xml});
    r = tyreader::read_image(img);
    EXPECT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r.old_layout_chunks, 1);
}

// Each case damages the good recording in one place; the reader must say what and where.
TEST(TyReader, ReportsEachKindOfDamage) {
    const Fixture f = make_fixture();
    const size_t c1 = f.chunk_off(1), c2 = f.chunk_off(2), x = f.chunk_off(4);
    // Payloads in chunk 1 after its 5 record headers: sequence header 48 bytes (45 padded),
    // GOP 8, I picture 16, audio 24, then the first piece of the P picture.
    const size_t rec0 = c1 + 4 + 16 * 5, audio = rec0 + 48 + 8 + 16, ppic = audio + 24;
    const Bytes img0 = f.image();
    const std::string dtag = "<Duration>61";
    const size_t dur = size_t(std::search(img0.begin(), img0.end(), dtag.begin(), dtag.end()) -
                              img0.begin()) + dtag.size() - 1;
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        const char* message;
        int64_t chunk;  // where the first error must point (-2: anywhere)
    };
    const Case cases[] = {
        {"master group bits", [](Bytes& b) { b[32 + 8] = 0x03; }, "master chunk", 0},
        {"master segment length", [](Bytes& b) { b[15] ^= 0x01; }, "master chunk", 0},
        {"master last time", [](Bytes& b) { b[42 + 7] = 2; }, "master chunk", 0},
        {"record longer than the chunk",
         [&](Bytes& b) { b[c1 + 4 + 16 * 2] = 0x7F; }, "runs past the end", 1},
        {"record length not a multiple of 4",
         [&](Bytes& b) { b[c1 + 4 + 16 * 1 + 2] |= 0x10; b[c1 + 4 + 16 * 1 + 1] = 0; },
         "not a multiple of 4", 1},
        {"record count zero", [&](Bytes& b) { b[c2] = 0; }, "claims 0 records", 2},
        {"PES byte 6", [&](Bytes& b) { b[rec0 + 6] = 0x84; }, "PES byte 6", 1},
        {"PTS marker bit", [&](Bytes& b) { b[rec0 + 11] &= 0xFE; }, "marker bits", 1},
        {"PES header data length", [&](Bytes& b) { b[rec0 + 8] = 0x0D; }, "header data length", 1},
        {"PES start code", [&](Bytes& b) { b[rec0 + 2] = 0x02; }, "without a PES start code", 1},
        {"video PES length", [&](Bytes& b) { b[rec0 + 5] = 0x10; }, "video PES packet length", 1},
        {"stuffing byte", [&](Bytes& b) { b[rec0 + 22] = 0xFE; }, "stuffing", 1},
        {"audio PES length", [&](Bytes& b) { b[audio + 5] += 9; },
         "audio PES packet length", 1},
        {"time goes back",
         [&](Bytes& b) { put_be(&b[c2 + 4 + 16 * 2 + 8], 61000000000ull, 8); }, "goes back", 2},
        {"time not derived from PTS",
         [&](Bytes& b) { put_be(&b[c1 + 4 + 16 * 3 + 8], 20000000, 8); },
         "PES presentation time gives 10000000", 1},
        {"GOP time differs from its sequence header's",
         [&](Bytes& b) { b[c1 + 4 + 16 * 1 + 15] = 1; }, "same picture group", 1},
        {"continuation time differs",
         [&](Bytes& b) { b[c2 + 4 + 15] ^= 1; }, "continuation piece has", 2},
        {"continuation without a record",
         [&](Bytes& b) { b[c2 + 4 + 16 * 1 + 2] = uint8_t((b[c2 + 4 + 16 + 2] & 0xF0) | 2); },
         "not the chunk's first record", 2},
        {"sequence index in chunk header", [&](Bytes& b) { b[c1 + 2] = 1; }, "names sequence record", 1},
        {"picture type does not match subtype",
         [&](Bytes& b) { b[ppic + 20 + 5] = 0x58; }, "coding type 3 recorded with subtype 10", 1},
        {"bytes after the payloads", [&](Bytes& b) { b[c2 + CHUNK_SIZE - 1] = 1; }, "not all zero", 2},
        {"blank chunk", [&](Bytes& b) { b[f.chunk_off(3) + 77] = 0; }, "blank chunk holds", 3},
        {"XML opening marker", [&](Bytes& b) { b[x + 100] = '*'; }, "begin with its marker", -1},
        {"XML closing marker", [](Bytes& b) { b.back() = '\n'; }, "end with its marker", -1},
        {"XML duration", [&](Bytes& b) { b[dur] = '0'; }, "Duration reads \"60\"", -1},
        {"file truncated inside a chunk", [&](Bytes& b) { b.resize(c2 + 1000); }, "ends 1000 bytes into", 2},
    };
    for (const Case& k : cases) {
        Bytes img = f.image();
        k.damage(img);
        tyreader::Result r = tyreader::read_image(img);
        ASSERT_FALSE(r.ok()) << k.what;
        EXPECT_TRUE(mentions(r, k.message)) << k.what << ":\n" << r.error_text();
        if (k.chunk != -2) {
            EXPECT_EQ(r.errors[0].chunk, k.chunk) << k.what << ":\n" << r.error_text();
        }
    }
}

TEST(TyReader, ReportsStructuralFaults) {
    const Fixture f = make_fixture();
    const Bytes blank(CHUNK_SIZE, 0xFF);
    // A P-STD extension on a header other than the stream's first.
    {
        ChunkBuilder c;
        c.add(0xE0, 7, 0, cat({pes(0xE0, 48600, 45000, 230, false), f.seq_hdr}));
        c.add(0xE0, 12, 0, f.gop);
        c.add(0xE0, 8, 0, f.ipic);
        c.add(0xE0, 11, 0, cat({pes(0xE0, 48600, NONE, 230, false), f.bframe}));
        tyreader::Result r = tyreader::read_image(c.build());
        EXPECT_TRUE(mentions(r, "P-STD extension in a PES header other")) << r.error_text();
    }
    // A chunk written out with room left, followed by another data chunk.
    {
        ChunkBuilder a, b;
        a.add(0xC0, 3, 0, audio_record(0xC0, 90000, f.mp2));
        b.add(0xC0, 3, 0, audio_record(0xC0, 90000, f.mp2));
        tyreader::Result r = tyreader::read_image(cat({a.build(), b.build()}));
        EXPECT_TRUE(mentions(r, "next record could still start")) << r.error_text();
        EXPECT_EQ(r.errors.at(0).chunk, 0);
    }
    // A sequence-header record without its GOP record; a blank chunk in a pipe recording.
    {
        ChunkBuilder c;
        c.add(0xE0, 7, 0, cat({pes(0xE0, 48600, 45000, 230, false), f.seq_hdr}));
        c.add(0xC0, 3, 0, audio_record(0xC0, 48600, f.mp2));
        tyreader::Result r = tyreader::read_image(cat({c.build(), blank}));
        EXPECT_TRUE(mentions(r, "not followed by a GOP record")) << r.error_text();
        EXPECT_TRUE(mentions(r, "blank chunk in a recording written to a pipe")) << r.error_text();
    }
    // No blank chunk after the last segment, no XML, data after the final blank chunk.
    {
        tyreader::Result r = tyreader::read_image(cat({f.master, f.chunk1, f.chunk2}));
        EXPECT_TRUE(mentions(r, "no blank chunk")) << r.error_text();
        EXPECT_TRUE(mentions(r, "no XML description")) << r.error_text();
        r = tyreader::read_image(cat({f.master, f.chunk1, blank, f.chunk2, blank, f.xml}));
        EXPECT_TRUE(mentions(r, "after the blank chunk that ends")) << r.error_text();
    }
    // A master chunk that is not at a multiple of 4096 chunks.
    {
        tyreader::Result r =
            tyreader::read_image(cat({f.master, f.chunk1, f.chunk2, blank, f.master, f.chunk1, blank}));
        EXPECT_TRUE(mentions(r, "not at a multiple of 4096")) << r.error_text();
        EXPECT_TRUE(mentions(r, "after a segment of 2 data chunks")) << r.error_text();
    }
}

// A user description is checked element by element; a generated one must match exactly.
TEST(TyReader, ChecksUserDescriptionElements) {
    const Fixture f = make_fixture();
    const Bytes body = cat({f.master, f.chunk1, f.chunk2, Bytes(CHUNK_SIZE, 0xFF)});
    const std::string user = "<?xml version=\"1.0\"?>\n<Object><Title>x</Title>"
                             "<Duration>61</Duration><StopTime>62</StopTime></Object>\n";
    tyreader::Result r = tyreader::read_image(cat({body, text(MARKER + "\n" + user + MARKER)}));
    EXPECT_TRUE(r.ok()) << r.error_text();
    EXPECT_FALSE(r.xml_generated);
    EXPECT_EQ(r.xml, user);
    EXPECT_EQ(r.xml_elements.at("Duration"), "61");

    std::string bad = user;
    bad.replace(bad.find("62"), 2, "63");
    r = tyreader::read_image(cat({body, text(MARKER + "\n" + bad + MARKER)}));
    EXPECT_TRUE(mentions(r, "StopTime reads \"63\", expected \"62\"")) << r.error_text();
    // The marker must not reappear inside, and the description follows the last chunk.
    r = tyreader::read_image(cat({body, text(MARKER + "\n" + user + MARKER + user + MARKER)}));
    EXPECT_TRUE(mentions(r, "marker line inside")) << r.error_text();
}

// A third data chunk whose first record comes 18.1 s after the second chunk's. Without a gap
// limit the master pass takes every chunk; with a 10 s limit it stops there: the master then
// covers the chunks up to the stop, and the duration ends at the second chunk.
TEST(TyReader, GapLimitStopsTheMasterPass) {
    const Fixture f = make_fixture();
    ChunkBuilder c2, c3;
    const uint64_t tp = 61900000000ull;
    c2.add(0xE0, 2, tp, f.p_rest);  // the end of the P picture begun in chunk 1
    // A B picture that fills the rest of the chunk exactly.
    Bytes b = cat({pes(0xE0, 5616000, NONE, 0, false), f.bframe});
    b.resize(CHUNK_SIZE - c2.used() - 16, 0x44);
    c2.add(0xE0, 11, tp, b);
    c3.add(0xC0, 9, 80000000000ull, audio_record(0xBD, 7248600, f.ac3));  // 80540 ms
    auto image = [&](int n, const char* duration, const char* stop) {
        std::string x(f.xml.begin(), f.xml.end());
        x.replace(x.find("<StreamFileSize>512"), 19, "<StreamFileSize>640");
        x.replace(x.find("<Duration>61"), 12, std::string("<Duration>") + duration);
        x.replace(x.find("<StopTime>62"), 12, std::string("<StopTime>") + stop);
        return cat({master_chunk(n, {{1, {0x01, 0x00}}}, 1), f.chunk1, c2.build(), c3.build(),
                    Bytes(CHUNK_SIZE, 0xFF), text(x)});
    };
    tyreader::Options gap;
    gap.gap_limit_ns = 10000000000ull;
    tyreader::Result r = tyreader::read_image(image(4, "79", "80"));
    EXPECT_TRUE(r.ok()) << r.error_text();
    r = tyreader::read_image(image(3, "61", "62"), gap);
    EXPECT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r.duration, 61);
    r = tyreader::read_image(image(4, "79", "80"), gap);
    EXPECT_TRUE(mentions(r, "master chunk for a segment of 3 chunks")) << r.error_text();
}

// The first sequence header 2.5 s after the only data chunk's first record: the measured
// duration is -2 s. Printed unsigned as the format has it, or as 0; anything else is wrong.
TEST(TyReader, NegativeDurationIsPrintedUnsignedOrAsZero) {
    const Fixture f = make_fixture();
    ChunkBuilder c;
    c.add(0xC0, 3, 0, audio_record(0xC0, 48600, f.mp2));  // 540 ms, the time origin
    c.add(0xE0, 7, 2500000000ull, cat({pes(0xE0, 273600, 270000, 230, false), f.seq_hdr}));
    c.add(0xE0, 12, 2500000000ull, f.gop);
    c.add(0xE0, 8, 2500000000ull, f.ipic);
    const Bytes body = cat({master_chunk(2, {{2500000000ull, {0x01, 0x00}}}, 2500000000ull), c.build(),
                            Bytes(CHUNK_SIZE, 0xFF)});
    auto xml = [](const char* duration, const char* stop) {
        return text(MARKER + "\n" + tyreader::XML_HEAD + "<StreamFileSize>384</StreamFileSize>\n" +
                    "<Duration>" + duration + "</Duration>\n<StartTime>1</StartTime>\n" +
                    "<StopTime>" + stop + "</StopTime>\n<CallSign>tavrin</CallSign>\n</Object>\n" +
                    MARKER);
    };
    const struct {
        const char* duration;
        const char* stop;
        bool good;
    } cases[] = {{"4294967294", "4294967295", true}, {"0", "1", true}, {"2", "3", false}};
    for (const auto& k : cases) {
        const tyreader::Result r = tyreader::read_image(cat({body, xml(k.duration, k.stop)}));
        EXPECT_EQ(r.duration, -2);
        EXPECT_EQ(r.ok(), k.good) << k.duration << "\n" << r.error_text();
        EXPECT_EQ(r.xml_generated, k.good) << k.duration;
    }
}

// Truncated at any offset or with bytes flipped, the reader reports and never runs away.
TEST(TyReader, SurvivesTruncationAndCorruption) {
    const Fixture f = make_fixture();
    const Bytes img = f.image();
    for (size_t cut = 0; cut < img.size(); cut += 4099) {
        tyreader::Result r = tyreader::read_image(img.data(), cut);
        if (cut) {
            EXPECT_FALSE(r.ok()) << "cut at " << cut;
        }
    }
    std::mt19937 rng(11);
    for (int i = 0; i < 300; i++) {
        Bytes b = img;
        for (int k = 0; k < 4; k++) {
            // Most flips go into the headers, where the lengths are.
            const size_t pos = k % 2 ? rng() % b.size() : (rng() % 3) * CHUNK_SIZE + rng() % 200;
            b[pos] ^= uint8_t(1u << (rng() % 8));
        }
        tyreader::Result r = tyreader::read_image(b);
        EXPECT_LE(r.video.size() + r.audio.size() + r.ac3.size(), img.size());
    }
}

}  // namespace
