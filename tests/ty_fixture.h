#pragma once
// A tiny TY recording built byte by byte (master chunk, two data chunks with a split record,
// blank chunk, XML description), with the pieces it was made of, and the single-point damages
// a reader of it must notice: shared by the tests of the independent reader and the demuxer.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tests/ty_reader.h"

namespace tyfixture {
using Bytes = std::vector<uint8_t>;
using tyreader::CHUNK_SIZE;

inline void be(Bytes& b, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}
inline void put_be(uint8_t* p, uint64_t v, int n) {
    for (int i = 0; i < n; i++) p[i] = uint8_t(v >> (8 * (n - 1 - i)));
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A 33-bit time stamp field of a PES header (ISO/IEC 13818-1): 4-bit prefix, the value in
// groups of 3, 15 and 15 bits, each followed by a marker bit.
inline Bytes stamp(int prefix, uint64_t v) {
    Bytes b{uint8_t(prefix << 4 | ((v >> 30) & 7) << 1 | 1)};
    be(b, ((v >> 15) & 0x7FFF) << 1 | 1, 2);
    be(b, (v & 0x7FFF) << 1 | 1, 2);
    return b;
}
inline constexpr int64_t NONE = -1;
// A PES header as the writer builds it. The length field is filled in by the caller.
inline Bytes pes(int sid, int64_t pts, int64_t dts, int pstd_kib, bool audio) {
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
inline Bytes audio_record(int sid, int64_t pts, const Bytes& frame) {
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

inline Bytes master_chunk(int n, std::vector<std::pair<uint64_t, Bytes>> groups, uint64_t last) {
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

inline const std::string MARKER(512, '#');
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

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

inline Fixture make_fixture() {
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

// One single-point damage of the recording: what it is, how it is made, what the independent
// reader says about it and the chunk its first fault names (-1: the XML description).
struct Damage {
    const char* what;
    std::function<void(Bytes&)> damage;
    const char* message;
    int64_t chunk;
};

inline std::vector<Damage> damage_cases() {
    const Fixture f = make_fixture();
    const size_t c1 = f.chunk_off(1), c2 = f.chunk_off(2), x = f.chunk_off(4);
    // Payloads in chunk 1 after its 5 record headers: sequence header 48 bytes (45 padded),
    // GOP 8, I picture 16, audio 24, then the first piece of the P picture.
    const size_t rec0 = c1 + 4 + 16 * 5, audio = rec0 + 48 + 8 + 16, ppic = audio + 24;
    const Bytes img0 = f.image();
    const std::string dtag = "<Duration>61";
    const size_t dur = size_t(std::search(img0.begin(), img0.end(), dtag.begin(), dtag.end()) -
                              img0.begin()) + dtag.size() - 1;
    return {
        {"master group bits", [](Bytes& b) { b[32 + 8] = 0x03; }, "master chunk", 0},
        {"master segment length", [](Bytes& b) { b[15] ^= 0x01; }, "master chunk", 0},
        {"master last time", [](Bytes& b) { b[42 + 7] = 2; }, "master chunk", 0},
        {"record longer than the chunk",
         [=](Bytes& b) { b[c1 + 4 + 16 * 2] = 0x7F; }, "runs past the end", 1},
        {"record length not a multiple of 4",
         [=](Bytes& b) { b[c1 + 4 + 16 * 1 + 2] |= 0x10; b[c1 + 4 + 16 * 1 + 1] = 0; },
         "not a multiple of 4", 1},
        {"record count zero", [=](Bytes& b) { b[c2] = 0; }, "claims 0 records", 2},
        {"PES byte 6", [=](Bytes& b) { b[rec0 + 6] = 0x84; }, "PES byte 6", 1},
        {"PTS marker bit", [=](Bytes& b) { b[rec0 + 11] &= 0xFE; }, "marker bits", 1},
        {"PES header data length", [=](Bytes& b) { b[rec0 + 8] = 0x0D; }, "header data length", 1},
        {"PES start code", [=](Bytes& b) { b[rec0 + 2] = 0x02; }, "without a PES start code", 1},
        {"video PES length", [=](Bytes& b) { b[rec0 + 5] = 0x10; }, "video PES packet length", 1},
        {"stuffing byte", [=](Bytes& b) { b[rec0 + 22] = 0xFE; }, "stuffing", 1},
        {"audio PES length", [=](Bytes& b) { b[audio + 5] += 9; },
         "audio PES packet length", 1},
        {"time goes back",
         [=](Bytes& b) { put_be(&b[c2 + 4 + 16 * 2 + 8], 61000000000ull, 8); }, "goes back", 2},
        {"time not derived from PTS",
         [=](Bytes& b) { put_be(&b[c1 + 4 + 16 * 3 + 8], 20000000, 8); },
         "PES presentation time gives 10000000", 1},
        {"GOP time differs from its sequence header's",
         [=](Bytes& b) { b[c1 + 4 + 16 * 1 + 15] = 1; }, "same picture group", 1},
        {"continuation time differs",
         [=](Bytes& b) { b[c2 + 4 + 15] ^= 1; }, "continuation piece has", 2},
        {"continuation without a record",
         [=](Bytes& b) { b[c2 + 4 + 16 * 1 + 2] = uint8_t((b[c2 + 4 + 16 + 2] & 0xF0) | 2); },
         "not the chunk's first record", 2},
        {"sequence index in chunk header", [=](Bytes& b) { b[c1 + 2] = 1; }, "names sequence record", 1},
        {"picture type does not match subtype",
         [=](Bytes& b) { b[ppic + 20 + 5] = 0x58; }, "coding type 3 recorded with subtype 10", 1},
        {"bytes after the payloads", [=](Bytes& b) { b[c2 + CHUNK_SIZE - 1] = 1; }, "not all zero", 2},
        {"blank chunk", [=](Bytes& b) { b[f.chunk_off(3) + 77] = 0; }, "blank chunk holds", 3},
        {"XML opening marker", [=](Bytes& b) { b[x + 100] = '*'; }, "begin with its marker", -1},
        {"XML closing marker", [](Bytes& b) { b.back() = '\n'; }, "end with its marker", -1},
        {"XML duration", [=](Bytes& b) { b[dur] = '0'; }, "Duration reads \"60\"", -1},
        {"file truncated inside a chunk", [=](Bytes& b) { b.resize(c2 + 1000); }, "ends 1000 bytes into", 2},
    };
}

}  // namespace tyfixture
