// The TY reader against tiny recordings built here byte by byte: a good one is accepted with
// its streams reassembled, and each kind of damage is reported with its chunk and offset.
#include "tests/ty_fixture.h"
#include "tests/ty_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {
using namespace tyfixture;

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
    const std::vector<Damage> cases = damage_cases();
    for (const Damage& k : cases) {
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
