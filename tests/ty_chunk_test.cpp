// The TY writer's bytes: record headers and chunk packing (padding, the 511-record limit,
// records split over chunks), the file layout with master placeholders and blank chunks per
// segment, the master chunks rebuilt from the data chunks, recordings past 2 GiB and 4 GiB,
// pipes, write failures, and the mpegty muxer's PES headers, record types and TiVo times.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "codec/sonvid.h"
#include "container/byteio.h"
#include "container/demux.h"
#include "container/mux.h"
#include "container/ty.h"
#include "container/url.h"
#include "util/mem.h"
#include "util/rational.h"

namespace {

constexpr int CHUNK = TY_CHUNK_SIZE;
// The 20 bytes taken off are the 4-byte chunk header and one 16-byte record header. With
// 131072-byte chunks this leaves 131052, a multiple of four, so a record of this length needs no
// padding and leaves no room behind it.
constexpr int FULL_PIECE = CHUNK - 20;   // the payload of a chunk holding one record

// ---- files ------------------------------------------------------------------------------------

struct TempFile {
    std::string path;
    int fd = -1;
    // mkstemp opens the file for reading and writing, so the default case keeps that descriptor.
    // With other flags the file is opened again by name and the first descriptor closed, which
    // leaves fd with exactly the access mode a test asks for.
    explicit TempFile(int flags = O_RDWR) {
        char name[] = "/tmp/ty_chunk_testXXXXXX";
        const int tmp = mkstemp(name);
        path = name;
        if (flags == O_RDWR) {
            fd = tmp;
        } else {
            ::close(tmp);
            fd = ::open(name, flags);
        }
    }
    // The descriptor is closed here and the name removed, so a test must read the file back before
    // its TempFile leaves scope.
    ~TempFile() {
        if (fd >= 0)
            ::close(fd);
        unlink(path.c_str());
    }
    int64_t size() const {
        struct stat64 st;
        return stat64(path.c_str(), &st) == 0 ? st.st_size : -1;
    }
};

// Returns an empty vector when the file cannot be opened, and a read error ends the loop like the
// end of the file does. Callers therefore check the size before they index into the result.
std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> out;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return out;
    uint8_t buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;)
        out.insert(out.end(), buf, buf + n);
    ::close(fd);
    return out;
}

// The 64-bit index keeps the byte offset index * CHUNK from overflowing: chunk 32768 lies at
// exactly 4 GiB. Near the end of the file the result is shorter than a chunk, which is how a test
// reads the description behind the last chunk.
std::vector<uint8_t> read_chunk(const std::string& path, int64_t index) {
    std::vector<uint8_t> out(CHUNK);
    const int fd = ::open(path.c_str(), O_RDONLY);
    const ssize_t n = ::pread64(fd, out.data(), CHUNK, index * CHUNK);
    ::close(fd);
    // A failed open gives descriptor -1, pread64 then returns -1, and the result becomes empty
    // instead of a chunk of zeros that could pass for real content.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

uint32_t be32(const uint8_t* p) {
    // Each shifted byte is widened to unsigned first. Left as a promoted int, a top byte of 0x80
    // or more would be shifted into the sign bit.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint64_t be64(const uint8_t* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }

// True for n = 0, so a caller must make sure that the range it means to check is not empty.
bool all_bytes(const uint8_t* p, size_t n, uint8_t v) {
    for (size_t i = 0; i < n; i++)
        if (p[i] != v)
            return false;
    return true;
}

// ---- an independent reading of data chunks ------------------------------------------------

struct Piece {
    uint32_t len;
    int subtype, type;
    uint64_t time;
    std::vector<uint8_t> data;
};

// The record pieces of one data chunk, read straight from its header table.
std::vector<Piece> pieces_of(const uint8_t* chunk) {
    // Payloads lie back to back behind the header table and carry no offsets of their own, so the
    // place of a piece follows only from adding up the lengths of the pieces before it.
    std::vector<Piece> out;
    const int n = chunk[0] | chunk[1] << 8;
    // The payload area starts behind the 4-byte chunk header and n record headers of 16 bytes. For
    // a full table of 511 records that is 4 + 8176 = 8180.
    size_t off = 4 + 16 * static_cast<size_t>(n);
    for (int i = 0; i < n; i++) {
        const uint8_t* h = chunk + 4 + 16 * i;
        Piece p;
        // The length has 20 bits: byte 0, byte 1 and the high half of byte 2, whose low half is
        // the subtype. A length of 1004 is 0x003EC, stored as 0x00, 0x3E and 0xC in the upper four
        // bits.
        p.len = uint32_t{h[0]} << 12 | uint32_t{h[1]} << 4 | h[2] >> 4;
        p.subtype = h[2] & 15;
        p.type = h[3];
        p.time = be64(h + 8);
        EXPECT_EQ(be32(h + 4), 0u);
        if (off + p.len > static_cast<size_t>(CHUNK)) {
            // ADD_FAILURE and a break are used because the ASSERT macros work only in functions
            // returning void. The pieces read so far are still returned, and nothing is read past
            // the chunk.
            ADD_FAILURE() << "record " << i << " runs past the chunk";
            break;
        }
        p.data.assign(chunk + off, chunk + off + p.len);
        off += p.len;
        out.push_back(std::move(p));
    }
    return out;
}

// Whole records of a recording held in memory: continuation pieces joined to their record.
std::vector<Piece> records_of(const std::vector<uint8_t>& file, int64_t chunks) {
    // The joined data keeps the zero bytes that pad a record to four bytes, so callers compare
    // sizes rounded up or cut the padding off first.
    std::vector<Piece> out;
    for (int64_t c = 0; c < chunks; c++) {
        const uint8_t* ch = file.data() + c * CHUNK;
        // Master and blank chunks hold no records. Without this skip a blank chunk's leading 0xFF
        // 0xFF would be taken for a count of 65535 records.
        if (be32(ch) == TY_MASTER_MAGIC || (ch[0] == 0xFF && ch[1] == 0xFF))
            continue;
        for (Piece& p : pieces_of(ch)) {
            // A continuation with no record before it is kept as a record of its own, so a stray
            // piece shows up in the count instead of vanishing.
            if (p.subtype == TY_SUB_CONTINUATION && !out.empty())
                out.back().data.insert(out.back().data.end(), p.data.begin(), p.data.end());
            else
                out.push_back(std::move(p));
        }
    }
    return out;
}

// Builds a record header with subtype, type and time in place. Everything else stays zero, the
// length field included, since ty_copy_rec is given the length as a separate argument.
TyRecordHeader header(int type, int subtype, uint64_t time) {
    TyRecordHeader h = {};
    h.bytes[2] = static_cast<uint8_t>(subtype);
    h.bytes[3] = static_cast<uint8_t>(type);
    put64(h.bytes + 8, time);
    return h;
}

// The data vector dies when this returns, so whatever the writer still needs has to be in its own
// chunk buffer by then. The fill value lets a test recognise the payload there.
void add_record(int len, int subtype, uint64_t time, int starts_sequence, uint8_t fill = 0x5A) {
    std::vector<uint8_t> data(static_cast<size_t>(len), fill);
    TyRecordHeader h = header(TY_TYPE_VIDEO, subtype, time);
    ty_copy_rec(&h, data.data(), len, starts_sequence);
}

// One record that fills a chunk: every call makes exactly one data chunk.
void add_full_chunk(const uint8_t* payload, uint64_t time, bool seq) {
    // The chunk is only full after this call, not yet written: it goes out when the next record
    // finds no room or when the recording is finished.
    TyRecordHeader h = header(TY_TYPE_VIDEO, seq ? TY_SUB_SEQUENCE : TY_SUB_P_PICTURE, time);
    ty_copy_rec(&h, payload, FULL_PIECE, seq ? 1 : 0);
}

// The writer is process-wide state, reached through ty_writer, so it is reset on both sides of
// each test. A recording left behind by a failed test would otherwise leak into the next one.
class TyWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        av_register_all();
        tq_ty_reset();
    }
    void TearDown() override { tq_ty_reset(); }
};

// ---- byte order, record headers, searches -----------------------------------------------------

TEST_F(TyWriterTest, LengthFieldKeepsSubtypeAndHasTwentyBits) {
    TyRecordHeader h = header(0xE0, 7, 0);
    // 0xABCDE is spread over 0xAB, 0xCD and the upper half of byte 2, which becomes 0xE7 because
    // subtype 7 keeps the lower half. Byte 3, the type, stays untouched.
    ty_putlen(&h, 0xABCDE);
    EXPECT_EQ(h.bytes[0], 0xAB);
    EXPECT_EQ(h.bytes[1], 0xCD);
    EXPECT_EQ(h.bytes[2], 0xE7);
    EXPECT_EQ(h.bytes[3], 0xE0);
    // Writing a smaller length over the first checks that the old bits are cleared. 16 is 0x00010,
    // so the 0xE left in byte 2 has to go, giving 0x07.
    ty_putlen(&h, 16);
    EXPECT_EQ(h.bytes[0], 0x00);
    EXPECT_EQ(h.bytes[1], 0x01);
    EXPECT_EQ(h.bytes[2], 0x07);

    uint8_t b[8];
    // The eight bytes are big-endian, most significant first. The 16-bit pair below must also
    // bring back a value with its top bit set, 0xFFFE, without a sign.
    put64(b, 0x0102030405060708ULL);
    EXPECT_EQ(get64(b), 0x0102030405060708ULL);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[7], 8);
    putshort(b, 0xFFFE);
    EXPECT_EQ(getshort(b), 0xFFFE);
    EXPECT_EQ(chunk_hdr_len(511), 8180);
}

// In the current layout the count takes bytes 0 and 1, low byte first, and the index bytes 2 and 3
// with 0x80 of byte 3 as a flag. The older layout has one byte for each. In the last row 0xFF,
// 0x01 is 255 + 256 = 511, and 0x00, 0x81 is index 256 once the flag is masked off.
TEST_F(TyWriterTest, ChunkHeaderLayoutsBothParse) {
    struct Case {
        uint8_t bytes[4];
        int result, count, index;
    } cases[] = {
        {{0x05, 0x00, 0x03, 0x80}, 1, 5, 3},      // current layout, flagged index
        {{0x05, 0x00, 0xFF, 0xFF}, 0, 5, -1},     // current layout, none
        {{0x05, 0x02, 0x00, 0x00}, 1, 5, 2},      // older layout
        {{0x05, 0xFF, 0x00, 0x00}, 0, 5, -1},     // older layout, none
        {{0xFF, 0x01, 0x00, 0x81}, 1, 511, 256},  // 511 records, index above one byte
    };
    for (const Case& c : cases) {
        // Both start at -7, a value no row expects, so an output that is never stored cannot pass
        // by chance.
        int count = -7, index = -7;
        EXPECT_EQ(chunk_parse_rechdr(c.bytes, &count, &index), c.result);
        EXPECT_EQ(count, c.count);
        // A result of 0 means the chunk has no sequence record, so the -1 in those rows is not
        // compared.
        if (c.result) {
            EXPECT_EQ(index, c.index);
        }
    }
}

TEST_F(TyWriterTest, TimeValidation) {
    constexpr uint64_t S = 1000000000ULL;
    // The arguments are the new time, the time before it and the largest step allowed. A zero
    // previous time accepts 9 s despite the 5 s limit, and a zero limit in the next line accepts a
    // jump of 990 s.
    EXPECT_EQ(time_validate(9 * S, 0, 5 * S), 1);
    EXPECT_EQ(time_validate(1000 * S, 10 * S, 0), 1);
    EXPECT_EQ(time_validate(9 * S, 10 * S, 5 * S), 0);   // backwards
    // The limit is inclusive: 10 s to 15 s is exactly 5 s and passes, while one nanosecond more
    // does not.
    EXPECT_EQ(time_validate(15 * S, 10 * S, 5 * S), 1);
    EXPECT_EQ(time_validate(15 * S + 1, 10 * S, 5 * S), 0);
}

TEST_F(TyWriterTest, StartCodeSearchesStayInsideTheData) {
    // A prefix whose fourth byte would lie past the end is not a start code.
    const uint8_t buf[] = {0x11, 0x00, 0x00, 0x01, 0xB8, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01};
    const int n = sizeof(buf);
    // Complete start codes lie at offsets 1 and 5. The prefix at offset 8 ends with the buffer, so
    // its code byte would be at offset 11, past the end.
    EXPECT_EQ(start_code_any(buf, 0, n, n), 1);
    EXPECT_EQ(start_code_any(buf, 2, n, n), 5);
    EXPECT_EQ(start_code_any(buf, 6, n, n), -1);
    // The third argument bounds where a code may begin and the fourth how far bytes may be read.
    // With a start bound of 1 only offset 0 is tried, and no code starts there.
    EXPECT_EQ(start_code_any(buf, 0, 1, n), -1);   // positions below `to` only
    EXPECT_EQ(start_code_search(buf, 0x1B8, 0, n, n), 1);
    EXPECT_EQ(start_code_search(buf, 0x100, 0, n, n), 5);
    // With 8 readable bytes the prefix at offset 5 is complete, but its code byte at offset 8 is
    // outside, so the picture code is not reported.
    EXPECT_EQ(start_code_search(buf, 0x100, 0, n, 8), -1);
    EXPECT_EQ(start_code_search(buf, 0x1B3, 0, n, n), -1);
}

// ---- packing records ------------------------------------------------------------------------

TEST_F(TyWriterTest, RecordsArePaddedToFourBytes) {
    TempFile f;
    ty_copy_start(f.fd);
    add_record(1001, TY_SUB_I_PICTURE, 5, 0, 0x77);
    // 1001 is rounded up to the next multiple of four. The record's length field below holds the
    // padded 1004 as well, so a reader adding up lengths lands on the next record.
    EXPECT_EQ(ty_writer->data_used, 1004);
    EXPECT_EQ(ty_writer->record_count, 1);
    // The first record header follows the 4-byte chunk header. The test looks at the buffers while
    // the chunk is still filling, before anything reaches the file.
    const uint8_t* slot = ty_writer->chunk_header + 4;
    EXPECT_EQ(uint32_t{slot[0]} << 12 | uint32_t{slot[1]} << 4 | slot[2] >> 4, 1004u);
    EXPECT_EQ(slot[2] & 15, TY_SUB_I_PICTURE);
    EXPECT_TRUE(all_bytes(ty_writer->chunk_data, 1001, 0x77));
    EXPECT_TRUE(all_bytes(ty_writer->chunk_data + 1001, 3, 0));
}

TEST_F(TyWriterTest, FiveHundredTwelfthRecordStartsANewChunk) {
    TempFile f;
    ty_copy_start(f.fd);
    // 512 records of 4 bytes with their headers take 512 * 20 = 10240 bytes, far less than a
    // chunk. Only the limit on the record count can force the split.
    for (int i = 0; i < 512; i++)
        add_record(4, TY_SUB_B_PICTURE, static_cast<uint64_t>(i), 0);
    ty_copy_finish(nullptr, 0);
    const std::vector<uint8_t> file = read_file(f.path);
    // The four chunks are the master, 511 records, the one remaining record and the blank chunk.
    // Times are numbered from 0, so the record pushed over is the one with time 511.
    ASSERT_GE(file.size(), 4u * CHUNK);
    EXPECT_EQ(be32(file.data()), TY_MASTER_MAGIC);
    EXPECT_EQ(pieces_of(file.data() + CHUNK).size(), 511u);
    const std::vector<Piece> second = pieces_of(file.data() + 2 * CHUNK);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].time, 511u);
    EXPECT_TRUE(all_bytes(file.data() + 3 * CHUNK, CHUNK, 0xFF));
}

TEST_F(TyWriterTest, LongRecordIsSplitWithContinuationPieces) {
    TempFile f;
    ty_copy_start(f.fd);
    std::vector<uint8_t> data(300000);
    // The value changes with the position, so that pieces joined in the wrong order or at the
    // wrong offset do not compare equal.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    TyRecordHeader h = header(TY_TYPE_VIDEO, TY_SUB_SEQUENCE, 123456789);
    ty_copy_rec(&h, data.data(), 300000, 1);
    ty_copy_finish(nullptr, 0);

    const std::vector<uint8_t> file = read_file(f.path);
    ASSERT_GE(file.size(), 5u * CHUNK);   // master, three data chunks, blank
    // 300000 bytes fill two chunks of 131052 each, which is 262104, and leave 37896 for the third.
    // Each continuation repeats the type and time of the record and changes only the subtype.
    const uint32_t want_len[] = {131052, 131052, 37896};
    const int want_sub[] = {TY_SUB_SEQUENCE, TY_SUB_CONTINUATION, TY_SUB_CONTINUATION};
    std::vector<uint8_t> joined;
    for (int c = 0; c < 3; c++) {
        const uint8_t* ch = file.data() + (c + 1) * CHUNK;
        const std::vector<Piece> p = pieces_of(ch);
        ASSERT_EQ(p.size(), 1u) << c;
        EXPECT_EQ(p[0].len, want_len[c]);
        EXPECT_EQ(p[0].subtype, want_sub[c]);
        EXPECT_EQ(p[0].type, TY_TYPE_VIDEO);
        EXPECT_EQ(p[0].time, 123456789u);
        // Only the first chunk points at the sequence header.
        EXPECT_EQ(ch[2], c == 0 ? 0x00 : 0xFF);
        EXPECT_EQ(ch[3], c == 0 ? 0x80 : 0xFF);
        joined.insert(joined.end(), p[0].data.begin(), p[0].data.end());
    }
    ASSERT_EQ(joined.size(), 300000u);
    EXPECT_EQ(joined, data);
}

TEST_F(TyWriterTest, RecordThatFillsTheChunkPushesTheNextOne) {
    TempFile f;
    ty_copy_start(f.fd);
    add_record(FULL_PIECE, TY_SUB_I_PICTURE, 1, 0);
    EXPECT_EQ(ty_writer->chunk_number, 0);   // still filling
    // Even one byte needs a 16-byte header and 4 bytes of padded data. Nothing is left in the full
    // chunk, so this call has to send it out first.
    add_record(1, TY_SUB_B_PICTURE, 2, 0);
    // The master placeholder is written together with the first data chunk. Taking numbers 0 and
    // 1, the two leave the chunk now filling as number 2.
    EXPECT_EQ(ty_writer->chunk_number, 2);   // master and the full chunk are out
    EXPECT_EQ(ty_writer->record_count, 1);
    EXPECT_EQ(ty_writer->data_used, 4);
}

// ---- file layout and master chunks ----------------------------------------------------------

TEST_F(TyWriterTest, ThreeDataChunksMakeAFiveChunkRecordingWithItsIndex) {
    TempFile f;
    ty_copy_start(f.fd);
    std::vector<uint8_t> payload(FULL_PIECE, 0x42);
    add_full_chunk(payload.data(), 500000000, true);
    add_full_chunk(payload.data(), 1500000000, false);
    add_full_chunk(payload.data(), 2500000000, true);
    testing::internal::CaptureStderr();
    ty_copy_finish(nullptr, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Generating master chunk for chunks 0:3\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("Warning"), std::string::npos) << err;

    const std::vector<uint8_t> file = read_file(f.path);
    ASSERT_GT(file.size(), 5u * CHUNK);
    const uint8_t* m = file.data();
    // The fourth field is the number of chunks behind the master, three data and one blank, times
    // 256 plus 4. The last field is the size of the index: one 10-byte group and the 8-byte
    // closing time make 18.
    const uint32_t head[] = {TY_MASTER_MAGIC, 2, 131072, 4 * 256 + 4, 8, 2, 1000000000, 18};
    for (int k = 0; k < 8; k++)
        EXPECT_EQ(be32(m + 4 * k), head[k]) << "field at " << 4 * k;
    // An index group covers 16 chunks: eight bytes with the time of its first sequence, then a
    // 16-bit map with the low byte first. Data chunks 1 and 3 hold sequences, so bits 0 and 2 are
    // set, which is 0x05.
    EXPECT_EQ(be64(m + 32), 500000000u);
    EXPECT_EQ(m[40], 0x05);
    EXPECT_EQ(m[41], 0x00);
    // Behind the last group stands the time of the last sequence in the segment. The index ends at
    // 32 + 10 + 8 = 50, and the rest of the chunk must be zero.
    EXPECT_EQ(be64(m + 42), 2500000000u);
    EXPECT_TRUE(all_bytes(m + 50, CHUNK - 50, 0));
    for (int c = 1; c <= 3; c++)
        EXPECT_EQ(pieces_of(file.data() + c * CHUNK).size(), 1u);
    EXPECT_TRUE(all_bytes(file.data() + 4 * CHUNK, CHUNK, 0xFF));
    // The description follows the last chunk: 640 KiB, 2 s from first sequence to last chunk.
    const std::string xml(file.begin() + 5 * CHUNK, file.end());
    EXPECT_EQ(xml.compare(0, 512, std::string(512, '#')), 0);
    EXPECT_NE(xml.find("<StreamFileSize>640</StreamFileSize>"), std::string::npos);
    EXPECT_NE(xml.find("<Duration>2</Duration>"), std::string::npos);
}

TEST_F(TyWriterTest, SequenceRecordAtTimeZeroIsIndexedAsOne) {
    TempFile f;
    ty_copy_start(f.fd);
    add_record(100, TY_SUB_SEQUENCE, 0, 1);
    testing::internal::CaptureStderr();
    ty_copy_finish(nullptr, 0);
    testing::internal::GetCapturedStderr();
    const std::vector<uint8_t> m = read_chunk(f.path, 0);
    ASSERT_EQ(m.size(), static_cast<size_t>(CHUNK));
    EXPECT_EQ(be32(m.data() + 12), 2u * 256 + 4);   // data chunk and blank chunk
    // A group without any sequence has time 0 in the index, so a real sequence at time 0 is stored
    // as 1 to keep the two apart. The closing time gets the same treatment.
    EXPECT_EQ(be64(m.data() + 32), 1u);
    EXPECT_EQ(m[40], 0x01);
    EXPECT_EQ(be64(m.data() + 42), 1u);
}

TEST_F(TyWriterTest, SequenceIndexPointsAtFirstSequenceRecordOfTheChunk) {
    TempFile f;
    ty_copy_start(f.fd);
    add_record(40, TY_SUB_MPEG_AUDIO, 10, 0);
    add_record(40, TY_SUB_SEQUENCE, 20, 1);
    add_record(40, TY_SUB_SEQUENCE, 30, 1);
    testing::internal::CaptureStderr();
    ty_copy_finish(nullptr, 0);
    testing::internal::GetCapturedStderr();
    const std::vector<uint8_t> c = read_chunk(f.path, 1);
    EXPECT_EQ(c[0], 3);
    // Record 0 is audio, so the first sequence is record 1. The second sequence, record 2, must
    // change neither this index nor the time 20 in the master chunk.
    EXPECT_EQ(c[2], 0x01);
    EXPECT_EQ(c[3], 0x80);
    const std::vector<uint8_t> m = read_chunk(f.path, 0);
    EXPECT_EQ(be64(m.data() + 32), 20u);
}

// The index finds a chunk's sequence-header record wherever it lies among the chunk's 511
// record headers.
TEST_F(TyWriterTest, SequenceRecordAnywhereInTheChunkIsIndexed) {
    // The values include the first slot, 0, and the last, 510, where the sequence is the 511th
    // record of a chunk whose table is then full.
    for (const int before : {0, 31, 32, 33, 200, 510}) {
        SCOPED_TRACE(before);
        // Each round makes a complete recording inside one test, so the reset that SetUp does once
        // has to be repeated here.
        tq_ty_reset();
        TempFile f;
        ty_copy_start(f.fd);
        for (int r = 0; r < before; r++)
            add_record(4, TY_SUB_MPEG_AUDIO, 10 + r, 0);
        add_record(40, TY_SUB_SEQUENCE, 5000, 1);
        testing::internal::CaptureStderr();
        ty_copy_finish(nullptr, 0);
        testing::internal::GetCapturedStderr();
        const std::vector<uint8_t> c = read_chunk(f.path, 1);
        ASSERT_EQ(c[0] | c[1] << 8, before + 1);
        // The 0x80 flag is masked off before the high byte is used. Index 510 is 0x1FE, stored as
        // 0xFE and 0x81.
        EXPECT_EQ(c[2] | (c[3] & 0x7F) << 8, before);
        const std::vector<uint8_t> m = read_chunk(f.path, 0);
        EXPECT_EQ(be64(m.data() + 32), 5000u);  // the group's time is the sequence's
        EXPECT_EQ(m[40], 0x01);
    }
}

// The second segment starts at chunk 4096 after the first one's blank chunk, and each master
// chunk indexes its own segment.
TEST_F(TyWriterTest, SecondSegmentHasItsOwnMasterAndBlank) {
    TempFile f;
    ty_copy_start(f.fd);
    std::vector<uint8_t> payload(FULL_PIECE, 0x11);
    // A full segment is 4096 chunks: a master, 4094 data chunks and a blank. 4100 data chunks
    // therefore fill one segment and leave six for the second.
    constexpr int DATA = 4100;
    auto is_seq = [](int j) { return j % 37 == 3; };
    auto time_of = [](int j) { return 1000000000ULL + uint64_t(j) * 33000000ULL; };
    for (int j = 0; j < DATA; j++)
        add_full_chunk(payload.data(), time_of(j), is_seq(j));
    EXPECT_EQ(ty_writer->chunk_number, 4096 + 1 + 5);   // the last chunk is still filling
    testing::internal::CaptureStderr();
    ty_copy_finish(nullptr, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Generating master chunk for chunks 0:4095\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Generating master chunk for chunks 4096:4102\n"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("Warning"), std::string::npos) << err;
    // The second segment adds a master, six data chunks and a blank to the first 4096, which makes
    // 4104. The division drops the description, which is shorter than a chunk.
    EXPECT_EQ(f.size() / CHUNK, 4104);

    // Reference index built from what was written, data chunk j at file chunk 1 + j (first
    // segment) or 4097 + (j - 4094) (second).
    struct Seg {
        // n is the chunk count given in the master's header, one more than data_chunks because the
        // blank is counted too.
        int master, first_data, data_chunks, n;
    } segs[] = {{0, 0, 4094, 4095}, {4096, 4094, 6, 7}};
    for (const Seg& s : segs) {
        const std::vector<uint8_t> m = read_chunk(f.path, s.master);
        ASSERT_EQ(m.size(), static_cast<size_t>(CHUNK));
        // Groups are rounded up: 4095 chunks need 256 groups and an index of 2568 bytes, 7 chunks
        // need one group and 18 bytes.
        const int b = (s.n + 15) / 16;
        EXPECT_EQ(be32(m.data()), TY_MASTER_MAGIC);
        EXPECT_EQ(be32(m.data() + 12), uint32_t(s.n) * 256 + 4);
        EXPECT_EQ(be32(m.data() + 28), uint32_t(10 * b + 8));
        // Carries the latest sequence time across all groups of a segment. It stays 0 when the
        // segment has no sequence, as in the second one, where j runs from 4094 to 4099 and j % 37
        // from 24 to 29.
        uint64_t last = 0;
        for (int g = 0; g < b; g++) {
            uint64_t t = 0;
            unsigned bits = 0;
            for (int k = 0; k < 16; k++) {
                const int local = 16 * g + k;
                // The last counted chunk is the blank one. It takes a place in its group but never
                // a bit, so the model stops at the last data chunk.
                if (local >= s.data_chunks)
                    break;
                const int j = s.first_data + local;
                if (!is_seq(j))
                    continue;
                // Only the first sequence of a group sets its time, while each one sets a bit. In
                // group 0 of the first segment only j = 3 matches, giving time 1099000000 and bits
                // 0x0008; group 1 has none, so both its fields are 0.
                if (!t)
                    t = time_of(j);
                bits |= 1u << k;
                last = time_of(j);
            }
            const uint8_t* e = m.data() + 32 + 10 * g;
            ASSERT_EQ(be64(e), t) << "segment at " << s.master << " group " << g;
            ASSERT_EQ(unsigned(e[8] | e[9] << 8), bits) << "group " << g;
        }
        EXPECT_EQ(be64(m.data() + 32 + 10 * b), last);
        EXPECT_TRUE(all_bytes(m.data() + 40 + 10 * b, CHUNK - 40 - 10 * b, 0));
    }
    for (int blank : {4095, 4103})
        EXPECT_TRUE(all_bytes(read_chunk(f.path, blank).data(), CHUNK, 0xFF)) << blank;
}

// Past 2 GiB and 4 GiB every offset stays 64-bit: nine segments, the last master chunk at
// exactly 4 GiB. The records fill their chunks, so no byte is written that the layout could
// spare.
TEST_F(TyWriterTest, RecordingBeyondFourGigabytes) {
    // The free space is worked out in 64 bits from the blocks open to ordinary users. The test is
    // skipped, not failed, where the file would not fit.
    struct statvfs vfs;
    if (statvfs("/tmp", &vfs) != 0 ||
        static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < 10ULL * 1024 * 1024 * 1024)
        GTEST_SKIP() << "needs 10 GB free on /tmp";
    TempFile f;
    ty_copy_start(f.fd);
    std::vector<uint8_t> payload(FULL_PIECE, 0x33);
    // Eight full segments of 4094 data chunks and eight more in a ninth, 32760 in all.
    constexpr int DATA = 8 * 4094 + 8;
    auto time_of = [](int j) { return 2000000000ULL + uint64_t(j) * 40000000ULL; };
    for (int j = 0; j < DATA; j++) {
        put64(payload.data(), uint64_t(j));   // the chunk's own number, to find it again
        add_full_chunk(payload.data(), time_of(j), j % 12 == 0);
    }
    testing::internal::CaptureStderr();
    ty_copy_finish(nullptr, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // 32778 chunks: eight whole segments, then a master, eight data chunks and a blank.
    constexpr int64_t TOTAL = 8 * 4096 + 1 + 8 + 1;
    EXPECT_NE(err.find("Generating master chunk for chunks 16384:20479\n"), std::string::npos);
    EXPECT_NE(err.find("Generating master chunk for chunks 32768:32776\n"), std::string::npos)
        << err.substr(err.size() > 400 ? err.size() - 400 : 0);
    EXPECT_EQ(err.find("Warning"), std::string::npos);

    const int64_t size = f.size();
    EXPECT_GT(size, TOTAL * CHUNK);
    // Less than 4096 bytes may follow the last chunk, which leaves room for the description but
    // for no extra chunk.
    EXPECT_LT(size, TOTAL * CHUNK + 4096);
    for (int seg = 0; seg <= 8; seg++) {
        const std::vector<uint8_t> m = read_chunk(f.path, int64_t(seg) * 4096);
        ASSERT_EQ(m.size(), size_t(CHUNK));
        EXPECT_EQ(be32(m.data()), TY_MASTER_MAGIC) << seg;
        // Full segments count 4094 data chunks and a blank, the last one 8 and a blank.
        EXPECT_EQ(be32(m.data() + 12), (seg < 8 ? 4095u : 9u) * 256 + 4) << seg;
        // Data chunk j of the segment's first group holds the first sequence time.
        const int first_j = seg * 4094;
        // Rounds up to the next multiple of 12, as every twelfth data chunk holds a sequence.
        // Segment 1 starts at j = 4094, so its first sequence is 4104, ten chunks in and still in
        // the first group.
        const int first_seq = (first_j + 11) / 12 * 12;
        // The last segment starts at j = 32752 and its next multiple of 12 is 32760, which equals
        // DATA and was never written. Without the second condition the test would expect a time
        // that is not there.
        if (first_seq - first_j < 16 && first_seq < DATA) {
            EXPECT_EQ(be64(m.data() + 32), time_of(first_seq)) << seg;
        }
        if (seg < 8) {
            EXPECT_TRUE(all_bytes(read_chunk(f.path, int64_t(seg) * 4096 + 4095).data(), CHUNK,
                                  0xFF))
                << seg;
        }
    }
    // The data chunk right after the 4 GiB master holds record 32752, and the one at 2 GiB + 1
    // chunk holds record 4 * 4094.
    for (const auto& [chunk, j] : {std::pair<int64_t, int>{32769, 8 * 4094},
                                   std::pair<int64_t, int>{16385, 4 * 4094}}) {
        const std::vector<uint8_t> c = read_chunk(f.path, chunk);
        ASSERT_EQ(c.size(), size_t(CHUNK));
        const std::vector<Piece> p = pieces_of(c.data());
        ASSERT_EQ(p.size(), 1u);
        // The stamp in the payload shows which chunk was really stored at this offset. An offset
        // cut to 32 bits would bring up another chunk's number.
        EXPECT_EQ(be64(p[0].data.data()), uint64_t(j));
        EXPECT_EQ(p[0].time, time_of(j));
    }
    // Reads past the last chunk, so the result is short and holds just the description.
    const std::vector<uint8_t> tail = read_chunk(f.path, TOTAL);
    const std::string xml(tail.begin(), tail.end());
    EXPECT_NE(xml.find("<StreamFileSize>" + std::to_string(TOTAL * 128) + "</StreamFileSize>"),
              std::string::npos);
    // The first record is a sequence, so the duration runs from j = 0 to the last chunk: 32759 *
    // 40 ms is 1310.36 s, cut to 1310.
    const int64_t duration = (int64_t(time_of(DATA - 1)) - int64_t(time_of(0))) / 1000000000;
    EXPECT_NE(xml.find("<Duration>" + std::to_string(duration) + "</Duration>"),
              std::string::npos);
}

// A blank chunk inside a segment ends the scan with a warning; the master chunk covers the
// chunks up to it.
TEST_F(TyWriterTest, BlankChunkInsideASegmentIsReportedAndEndsTheScan) {
    TempFile f;
    ty_copy_start(f.fd);
    std::vector<uint8_t> payload(FULL_PIECE, 0x22);
    // Four data chunks with the master and the blank make the six chunks passed to rewrite_master
    // below.
    for (int j = 0; j < 4; j++)
        add_full_chunk(payload.data(), 1000 + j, true);
    testing::internal::CaptureStderr();
    ty_copy_finish(nullptr, 0);
    testing::internal::GetCapturedStderr();
    // Overwrite data chunk 2 (file chunk 2) with a blank chunk and scan again.
    ASSERT_EQ(pwrite64(f.fd, chunk_blank, CHUNK, 2 * CHUNK), CHUNK);
    // The first finish has already scanned this recording, so the state of that scan is cleared
    // before the same file is scanned again.
    tq_ty_master_reset();
    int32_t duration = -1;
    testing::internal::CaptureStderr();
    const int stop = rewrite_master(f.fd, &duration, TY_GAP_LIMIT, 4094, 6);
    const std::string err = testing::internal::GetCapturedStderr();
    // The return value is the number of the chunk that stopped the scan. The chunks before it are
    // still indexed.
    EXPECT_EQ(stop, 2);
    EXPECT_NE(err.find("Warning: Found invalid chunk at 2\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Generating master chunk for chunks 0:1\n"), std::string::npos) << err;
    const std::vector<uint8_t> m = read_chunk(f.path, 0);
    // The count is again the data chunks plus one: data chunk 1 and the blank that ended the scan.
    // Only bit 0 is set, although chunks 3 and 4 hold sequences too.
    EXPECT_EQ(be32(m.data() + 12), 2u * 256 + 4);
    EXPECT_EQ(m[40], 0x01);
}

// A chunk whose header points past its records, or at a record that is not a sequence
// header, cannot come from this writer: it ends the scan instead of being read blindly.
TEST_F(TyWriterTest, ChunkWithImpossibleSequenceIndexIsInvalid) {
    TempFile f;
    ty_copy_start(f.fd);
    std::vector<uint8_t> payload(FULL_PIECE, 0x22);
    for (int j = 0; j < 3; j++)
        add_full_chunk(payload.data(), 1000 + j, true);
    testing::internal::CaptureStderr();
    ty_copy_finish(nullptr, 0);
    testing::internal::GetCapturedStderr();
    const uint8_t bad_index[] = {0x01, 0x00, 0x05, 0x80};   // index 5 of 1 record
    ASSERT_EQ(pwrite64(f.fd, bad_index, 4, 2 * CHUNK), 4);
    tq_ty_master_reset();
    int32_t duration = -1;
    testing::internal::CaptureStderr();
    // The last argument counts the master, three data chunks and the blank. Chunk 1 is still
    // intact, so the scan gets as far as chunk 2.
    EXPECT_EQ(rewrite_master(f.fd, &duration, TY_GAP_LIMIT, 4094, 5), 2);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Warning: Found invalid chunk at 2"),
              std::string::npos);
    // Here the flagged index 0 is in range for one record, so only the subtype of the record it
    // points at can reject the chunk. Chunk 1 comes before the damaged chunk 2, and the scan now
    // stops there.
    const uint8_t not_seq[] = {0x01, 0x00, 0x00, 0x80, 0x00, 0x01, 0x0A, 0xE0};   // a P record
    ASSERT_EQ(pwrite64(f.fd, not_seq, 8, 1 * CHUNK), 8);
    tq_ty_master_reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(rewrite_master(f.fd, &duration, TY_GAP_LIMIT, 4094, 5), 1);
    testing::internal::GetCapturedStderr();
}

TEST_F(TyWriterTest, DurationRunsFromFirstSequenceToLastChunk) {
    TempFile f;
    ty_copy_start(f.fd);
    std::vector<uint8_t> payload(FULL_PIECE, 0x22);
    add_full_chunk(payload.data(), 500000000, false);      // before any sequence
    add_full_chunk(payload.data(), 1000000000, true);
    add_full_chunk(payload.data(), 61900000000ULL, false);
    testing::internal::CaptureStderr();
    ty_copy_finish(nullptr, 0);
    testing::internal::GetCapturedStderr();
    const std::vector<uint8_t> file = read_file(f.path);
    const std::string xml(file.begin() + 5 * CHUNK, file.end());
    // The chunk at 0.5 s comes before any sequence and does not count. From 1.0 s to 61.9 s is
    // 60.9 s, cut to 60, while the stop time is the last chunk's own 61.9 s, cut to 61.
    EXPECT_NE(xml.find("<Duration>60</Duration>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<StopTime>61</StopTime>"), std::string::npos);
}

TEST_F(TyWriterTest, EmptyRecordingIsJustItsDescription) {
    TempFile f;
    ty_copy_start(f.fd);
    ty_copy_finish(nullptr, 0);
    const std::vector<uint8_t> file = read_file(f.path);
    // The description starts at offset 0. With no data chunk there is neither a master placeholder
    // nor a blank chunk in front of it.
    const std::string xml(file.begin(), file.end());
    EXPECT_EQ(xml.compare(0, 512, std::string(512, '#')), 0);
    EXPECT_NE(xml.find("<StreamFileSize>0</StreamFileSize>"), std::string::npos);
    EXPECT_NE(xml.find("<Duration>0</Duration>"), std::string::npos);
}

// ---- descriptors that cannot be read back, pipes, failures ------------------------------

// Standard output redirected to a file is write-only: the recording is read back through a
// second, read-only descriptor, and its master chunk is rebuilt all the same.
TEST_F(TyWriterTest, WriteOnlyDescriptorIsReadBackThroughASecondOne) {
    // Rebuilding the master means reading the data chunks back, which this descriptor does not
    // allow by itself.
    TempFile f(O_WRONLY);
    ASSERT_GE(f.fd, 0);
    ty_copy_start(f.fd);
    add_record(100, TY_SUB_SEQUENCE, 7000000000ULL, 1);
    testing::internal::CaptureStderr();
    ty_copy_finish(nullptr, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Warning"), std::string::npos) << err;
    const std::vector<uint8_t> m = read_chunk(f.path, 0);
    EXPECT_EQ(be32(m.data() + 12), 2u * 256 + 4);
    EXPECT_EQ(be64(m.data() + 32), 7000000000ULL);
}

// When no second descriptor can be had either, the recording is still finished: data chunks,
// blank chunk and description are written, the master chunk stays a placeholder.
TEST_F(TyWriterTest, UnreadableOutputKeepsPlaceholderAndFinishes) {
    TempFile f;
    // The temporary file only lends a unique name. The recording is made beside it, by the child
    // process that EXPECT_EXIT starts, so this process's writer is not touched.
    const std::string path = f.path;
    EXPECT_EXIT(
        {
            // Without the right to read the file, /proc cannot reopen it (root is made an
            // ordinary user for this).
            if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                _exit(3);
            const std::string own = path + ".w";
            const int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0200);
            if (fd < 0)
                _exit(4);
            tq_ty_reset();
            ty_copy_start(fd);
            std::vector<uint8_t> payload(FULL_PIECE, 0x22);
            add_full_chunk(payload.data(), 3000000000ULL, true);
            add_full_chunk(payload.data(), 45000000000ULL, false);
            ty_copy_finish(nullptr, 0);
            _exit(0);
        },
        testing::ExitedWithCode(0), "cannot be read back");
    const std::string own = path + ".w";
    // The child created the file with mode 0200, which denies reading even to its owner, so the
    // mode is widened before the file is examined.
    chmod(own.c_str(), 0600);
    const std::vector<uint8_t> file = read_file(own);
    unlink(own.c_str());
    ASSERT_GT(file.size(), 4u * CHUNK);
    EXPECT_EQ(be32(file.data()), TY_MASTER_MAGIC);
    EXPECT_TRUE(all_bytes(file.data() + 4, CHUNK - 4, 0));   // still the placeholder
    EXPECT_TRUE(all_bytes(file.data() + 3 * CHUNK, CHUNK, 0xFF));
    const std::string xml(file.begin() + 4 * CHUNK, file.end());
    // The duration is right, 45 s minus 3 s, although the chunks could not be read: it does not
    // depend on rebuilding the master.
    EXPECT_NE(xml.find("<Duration>42</Duration>"), std::string::npos) << xml;
}

// A pipe gets data chunks only, even while signals interrupt the blocking writes.
TEST_F(TyWriterTest, PipeGetsDataChunksOnlyThroughInterruptedWrites) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct sigaction sa = {}, old = {};
    // An empty handler is enough to interrupt a system call. With the default action SIGUSR1 would
    // end the test program.
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;   // no restart: writes come back short or with EINTR
    sigaction(SIGUSR1, &sa, &old);

    std::vector<uint8_t> got;
    // The reader takes small bites with pauses, so the pipe fills up and the writer blocks, which
    // is where a signal can cut a write short.
    std::thread reader([&] {
        uint8_t buf[1000];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            got.insert(got.end(), buf, buf + n);
            usleep(20);
        }
    });
    std::atomic<bool> done{false};
    const pthread_t writer = pthread_self();
    // The signals are aimed at the thread that writes, since a signal sent to the whole process
    // could be taken by another thread.
    std::thread interrupter([&] {
        while (!done) {
            pthread_kill(writer, SIGUSR1);
            usleep(50);
        }
    });

    ty_copy_start(fds[1]);
    EXPECT_EQ(ty_writer->not_seekable, 1);
    std::vector<uint8_t> data(200000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i % 253);
    TyRecordHeader h = header(TY_TYPE_VIDEO, TY_SUB_I_PICTURE, 99);
    // 200000 bytes split into 131052 and 68948. The second chunk still has room for the 50000-byte
    // record, so two chunks go through the pipe.
    ty_copy_rec(&h, data.data(), 200000, 0);
    add_record(50000, TY_SUB_B_PICTURE, 100, 0);
    ty_copy_finish(nullptr, 0);
    done = true;
    interrupter.join();
    ::close(fds[1]);
    // The reader stops when read returns 0, and that happens only once the write end is closed.
    // Joining before the close would wait forever.
    reader.join();
    ::close(fds[0]);
    // The old action comes back only after the interrupter has been joined, as a late SIGUSR1 with
    // the default action would end the program.
    sigaction(SIGUSR1, &old, nullptr);

    ASSERT_EQ(got.size(), 2u * CHUNK);   // no master, no blank, no description
    const std::vector<Piece> recs = records_of(got, 2);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].data, data);
    EXPECT_EQ(recs[1].data.size(), 50000u);
}

using TyWriterDeathTest = TyWriterTest;

// GoogleTest runs suites whose names end in DeathTest before the others, which helps because
// forking is delicate once threads exist. The record waits in the buffer until the finish, and
// writing to /dev/full then fails with no space left. The pattern is anchored at both ends, so any
// other output fails the test.
TEST_F(TyWriterDeathTest, ShortWriteEndsTheProgramWithTheSystemReason) {
    EXPECT_EXIT(
        {
            const int fd = ::open("/dev/full", O_WRONLY);
            ty_copy_start(fd);
            errno = EBADF;   // a stale value must not be reported
            add_record(100, TY_SUB_B_PICTURE, 1, 0);
            ty_copy_finish(nullptr, 0);
        },
        testing::ExitedWithCode(1),
        "^error: error on write: requested: 131072 got: -1\n    System error string: No space left "
        "on device\n$");
}

TEST_F(TyWriterDeathTest, FailedSeekEndsTheProgram) {
    EXPECT_EXIT(chunk_seek(-1, 3), testing::ExitedWithCode(1),
                "^error: lseek failed\n    System error string: Bad file descriptor\n$");
}

// With errno at 0 the message leaves out the line with the system's reason. The hook's output must
// come after the message and before the program ends.
TEST_F(TyWriterDeathTest, ErrorWithoutSystemCodeAndFatalHook) {
    EXPECT_EXIT(
        {
            ty_set_fatal_hook([] { fputs("hook ran\n", stderr); });
            errno = 0;
            error("stopped at %d", 7);
        },
        testing::ExitedWithCode(1), "^error: stopped at 7\nhook ran\n$");
}

// ---- the mpegty muxer -----------------------------------------------------------------------

struct StreamSetup {
    int type;
    CodecID id;
    // The rate-control buffer in bits, with 0 for a codec that sets none.
    int bufsize;
};

// An output context on a file, as the front end makes one; the muxer's slots are called
// directly so each test sees exactly the packets it gives.
class TyMuxTest : public TyWriterTest {
  protected:
    TempFile file;
    ConmuxContext* s = nullptr;

    // Streams are added before write_header, and its result is returned unchecked so that a test
    // can also expect a refusal.
    int open_output(std::initializer_list<StreamSetup> streams) {
        s = av_alloc_format_context();
        s->muxer = &mpegty_muxer;
        for (const StreamSetup& sp : streams) {
            AVElemStream* st = av_new_stream(s, static_cast<int>(s->stream_count));
            st->codec->codec_type = sp.type;
            st->codec->codec_id = sp.id;
            st->codec->bufsize = sp.bufsize;
        }
        EXPECT_EQ(url_fopen(&s->io, file.path.c_str(), URL_READ_WRITE), 0);
        return mpegty_muxer.write_header(s);
    }
    void write(int stream, const std::vector<uint8_t>& data, int64_t pts, int64_t dts) {
        AVDataPacket pkt = {};
        // The packet's data pointer is not const, hence the cast on the caller's vector.
        pkt.data = const_cast<uint8_t*>(data.data());
        pkt.size = static_cast<int>(data.size());
        pkt.stream_index = stream;
        pkt.pts = pts;
        pkt.dts = dts;
        EXPECT_EQ(mpegty_muxer.write_packet(s, &pkt), 0);
    }
    void write(int stream, const std::vector<uint8_t>& data, int64_t pts) {
        write(stream, data, pts, pts);
    }
    // Ends the recording and returns its records.
    std::vector<Piece> finish() {
        testing::internal::CaptureStderr();
        EXPECT_EQ(mpegty_muxer.write_trailer(s), 0);
        trailer_stderr = testing::internal::GetCapturedStderr();
        close_output();
        const std::vector<uint8_t> bytes = read_file(file.path);
        // The division leaves out the partial chunk at the end, which is the description and not
        // records.
        return records_of(bytes, static_cast<int64_t>(bytes.size() / CHUNK));
    }
    // Does nothing when s is null and sets it to null at the end, so TearDown can call it after
    // finish or after an assertion that ended a test early. The streams' own memory is freed
    // before the context that lists them.
    void close_output() {
        if (!s)
            return;
        url_fclose(&s->io);
        for (uint32_t k = 0; k < s->stream_count; k++) {
            av_free(s->streams[k]->priv);
            sonvid_free_context(s->streams[k]->codec);
            av_free(s->streams[k]);
        }
        av_free_format_context(s);
        s = nullptr;
    }
    void TearDown() override {
        close_output();
        TyWriterTest::TearDown();
    }
    std::string trailer_stderr;
};

constexpr StreamSetup MP2 = {CODEC_TYPE_AUDIO, CODEC_ID_MP2, 0};
constexpr StreamSetup AC3 = {CODEC_TYPE_AUDIO, CODEC_ID_AC3, 0};
constexpr StreamSetup VIDEO = {CODEC_TYPE_VIDEO, CODEC_ID_MPEG2VIDEO, 0};

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (int b : list)
        v.push_back(static_cast<uint8_t>(b));
    return v;
}
void append(std::vector<uint8_t>& v, const std::vector<uint8_t>& w) {
    v.insert(v.end(), w.begin(), w.end());
}

const std::vector<uint8_t> SEQ = bytes({0, 0, 1, 0xB3, 0x2D, 0x01, 0xE0, 0x24, 0xFF, 0xFF, 0xE0, 0xA0});
const std::vector<uint8_t> SEQ_EXT = bytes({0, 0, 1, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00});
const std::vector<uint8_t> GOP = bytes({0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x00});

// A picture header of the given coding type, then a slice.
std::vector<uint8_t> picture(int coding_type, int temporal_ref = 0) {
    // The temporal reference has ten bits: eight fill the fifth byte and two the top of the sixth,
    // followed by three bits of coding type. picture(2, 5) gives 0x01 and 0x50.
    std::vector<uint8_t> v = bytes({0, 0, 1, 0x00, (temporal_ref >> 2) & 0xFF,
                                    ((temporal_ref & 3) << 6) | (coding_type << 3), 0xFF, 0xF8,
                                    0, 0, 1, 0x01, 0x12, 0x34, 0x56});
    return v;
}

std::vector<uint8_t> gop_packet() {
    std::vector<uint8_t> v = SEQ;
    append(v, SEQ_EXT);
    append(v, GOP);
    append(v, picture(1));
    return v;
}

// The 33-bit time stamp of a 5-byte PES time field.
int64_t pes_time(const uint8_t* p) {
    // A PES time is split into 3, 15 and 15 bits, each followed by a marker bit that the shifts
    // drop. Nothing here checks the markers or the leading four bits, so the tests look at those
    // separately.
    return (int64_t(p[0] >> 1 & 7) << 30) | (int64_t(be32(p + 1) >> 17) << 15) |
           int64_t((p[3] << 8 | p[4]) >> 1);
}

TEST_F(TyMuxTest, StreamIdentifiersAndAudioRecords) {
    ASSERT_EQ(open_output({MP2, AC3, MP2, VIDEO}), 0);
    write(0, std::vector<uint8_t>(1000, 0xA5), 90000);
    write(1, std::vector<uint8_t>(500, 0xA6), 93000);
    write(2, picture(3), 96000);   // a second MPEG audio stream takes the video path
    const std::vector<Piece> r = finish();
    ASSERT_EQ(r.size(), 3u);

    // 1000 bytes with pts = dts: 16 header bytes, PES length 1010.
    EXPECT_EQ(r[0].type, TY_TYPE_AUDIO);
    EXPECT_EQ(r[0].subtype, TY_SUB_MPEG_AUDIO);
    ASSERT_EQ(r[0].data.size(), 1016u);
    const uint8_t* a = r[0].data.data();
    EXPECT_EQ(be32(a), 0x1C0u);
    // The PES length does not count the first six bytes, the start code and the length itself:
    // 1016 - 6.
    EXPECT_EQ(a[4] << 8 | a[5], 1010);
    EXPECT_EQ(a[6], 0x80);
    EXPECT_EQ(a[7], 0x80);
    // Five bytes of time stamp and two of 0xFF stuffing follow the fixed nine-byte header.
    EXPECT_EQ(a[8], 7);
    // The mask keeps the leading four bits, 0010 for a PTS that stands alone, and the marker bit.
    // The time bits in between are read by pes_time.
    EXPECT_EQ(a[9] & 0xF1, 0x21);
    EXPECT_EQ(pes_time(a + 9), 90000);
    EXPECT_EQ(a[14], 0xFF);
    EXPECT_EQ(a[15], 0xFF);
    EXPECT_TRUE(all_bytes(a + 16, 1000, 0xA5));

    EXPECT_EQ(r[1].subtype, TY_SUB_AC3_AUDIO);
    EXPECT_EQ(be32(r[1].data.data()), 0x1BDu);
    EXPECT_EQ(r[1].data.size(), 516u);

    EXPECT_EQ(r[2].type, TY_TYPE_VIDEO);
    EXPECT_EQ(r[2].subtype, TY_SUB_B_PICTURE);
    EXPECT_EQ(be32(r[2].data.data()), 0x1C1u);
    EXPECT_EQ(r[2].data[7], 0x81);   // its first packet carries the buffer size
}

TEST_F(TyMuxTest, PesHeaderForms) {
    ASSERT_EQ(open_output({MP2, VIDEO}), 0);
    write(0, std::vector<uint8_t>(8, 1), NO_TIMESTAMP, NO_TIMESTAMP);
    write(0, std::vector<uint8_t>(8, 1), 180000, 171000);
    write(1, picture(2), 200000, 190000);
    write(1, picture(2), 210000);
    const std::vector<Piece> r = finish();
    ASSERT_EQ(r.size(), 4u);
    struct Want {
        int header, flags;
    } want[] = {{11, 0x00}, {21, 0xC0}, {23, 0xC1}, {15, 0x80}};
    // Each size is 9 fixed bytes plus what the packet needs. Audio adds two stuffing bytes: 11
    // without times, 21 with both. The first video packet adds ten bytes of times, three for the
    // buffer size and one of stuffing, 23; the next has one time and one stuffing byte, 15.
    for (int i = 0; i < 4; i++) {
        const uint8_t* p = r[i].data.data();
        EXPECT_EQ(p[7], want[i].flags) << i;
        EXPECT_EQ(9 + p[8], want[i].header) << i;
    }
    const uint8_t* a = r[1].data.data();
    // When both times are present, the leading bits are 0011 for the PTS and 0001 for the DTS.
    EXPECT_EQ(a[9] & 0xF1, 0x31);
    EXPECT_EQ(pes_time(a + 9), 180000);
    EXPECT_EQ(a[14] & 0xF1, 0x11);
    EXPECT_EQ(pes_time(a + 14), 171000);
    EXPECT_EQ(a[4] << 8 | a[5], 21 + 8 - 6);
    const uint8_t* v = r[2].data.data();
    EXPECT_EQ(pes_time(v + 9), 200000);
    EXPECT_EQ(pes_time(v + 14), 190000);
    EXPECT_EQ(v[19], 0x10);
    EXPECT_EQ(v[20] << 8 | v[21], 0x6000 | 230);
    EXPECT_EQ(v[22], 0xFF);
    EXPECT_EQ(v[4] << 8 | v[5], 0);   // video PES lengths stay open
    EXPECT_EQ(be32(v + 23), 0x100u);
}

TEST_F(TyMuxTest, DecoderBufferSizeFollowsTheRateControlBuffer) {
    struct Case {
        int bufsize_bits;
        // The low 13 bits count KiB and come out 6 above the rate-control buffer: 4000000 bits are
        // 500000 bytes or 488 whole KiB, giving 494. 1835008 bits are 224 KiB, giving 230, which
        // is also the result for a buffer size of 0.
        int field;
    } cases[] = {{0, 0x60E6}, {1835008, 0x60E6}, {4000000, 0x6000 | 494}};
    for (const Case& c : cases) {
        // One test makes several recordings, and a second TY output in the same run is refused
        // unless the writer is reset.
        tq_ty_reset();
        ASSERT_EQ(open_output({{CODEC_TYPE_VIDEO, CODEC_ID_MPEG2VIDEO, c.bufsize_bits}}), 0);
        write(0, picture(2), 9000);
        const std::vector<Piece> r = finish();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].data[14], 0x10);
        EXPECT_EQ(r[0].data[15] << 8 | r[0].data[16], c.field) << c.bufsize_bits;
    }
}

TEST_F(TyMuxTest, GroupStartBecomesSequenceGopAndIPictureRecords) {
    ASSERT_EQ(open_output({MP2, VIDEO}), 0);
    write(0, std::vector<uint8_t>(100, 2), 9000);
    write(1, gop_packet(), 18000);
    write(1, picture(3), 21000);
    const std::vector<Piece> r = finish();
    ASSERT_EQ(r.size(), 5u);
    const int subtypes[] = {TY_SUB_MPEG_AUDIO, TY_SUB_SEQUENCE, TY_SUB_GOP, TY_SUB_I_PICTURE,
                            TY_SUB_B_PICTURE};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(r[i].subtype, subtypes[i]) << i;
    // PES header (with the buffer size) + sequence header + extension; padded to 4 bytes.
    std::vector<uint8_t> seq(r[1].data.begin() + 18, r[1].data.end());
    std::vector<uint8_t> want = SEQ;
    append(want, SEQ_EXT);
    // Cuts the padding off before comparing. Here 18 + 22 = 40 is a multiple of four already, so
    // nothing is lost.
    seq.resize(want.size());
    EXPECT_EQ(seq, want);
    EXPECT_EQ(r[1].data.size(), (18 + want.size() + 3) / 4 * 4);
    EXPECT_EQ(be32(r[1].data.data()), 0x1E0u);
    // The PES header goes once, in front of the first record of the packet. The group and picture
    // records that follow begin directly with their start codes.
    EXPECT_EQ(r[2].data, GOP);
    std::vector<uint8_t> pic = picture(1);
    std::vector<uint8_t> got(r[3].data.begin(), r[3].data.begin() + pic.size());
    EXPECT_EQ(got, pic);
    EXPECT_EQ(r[1].time, r[2].time);
    EXPECT_EQ(r[2].time, r[3].time);

    // Only the sequence record is flagged in the chunk header: record 1 of the chunk.
    const std::vector<uint8_t> c = read_chunk(file.path, 1);
    EXPECT_EQ(c[2], 0x01);
    EXPECT_EQ(c[3], 0x80);
    // And the master chunk indexes that chunk.
    const std::vector<uint8_t> m = read_chunk(file.path, 0);
    EXPECT_EQ(m[40], 0x01);
    // The index stores 1 for time 0, so the expected value makes the same exchange.
    EXPECT_EQ(be64(m.data() + 32), r[1].time ? r[1].time : 1);
}

TEST_F(TyMuxTest, OnlyCodingTypeTwoMakesAPRecord) {
    ASSERT_EQ(open_output({VIDEO}), 0);
    for (int type : {1, 2, 3, 2})
        write(0, picture(type, 5), 9000 * (type + 1));
    const std::vector<Piece> r = finish();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].subtype, TY_SUB_B_PICTURE);
    EXPECT_EQ(r[1].subtype, TY_SUB_P_PICTURE);
    EXPECT_EQ(r[2].subtype, TY_SUB_B_PICTURE);
    EXPECT_EQ(r[3].subtype, TY_SUB_P_PICTURE);
}

TEST_F(TyMuxTest, TivoTimesNeverDecreaseAndNeverWrap) {
    struct Case {
        const char* what;
        std::vector<int64_t> pts;   // 90 kHz
        // Times count nanoseconds from the first valid stamp, and 3600 ticks are 40 ms. In the
        // first row 55800 would give 20 ms, less than the 40 ms before it, so 40 ms is kept. A
        // negative or absent stamp gives 0 without setting the origin: after -90000, the 90000
        // that follows becomes 0.
        std::vector<uint64_t> times;
    } cases[] = {
        {"reordered", {54000, 57600, 55800}, {0, 40000000, 40000000}},
        {"negative after the origin", {90000, -45000, 93600}, {0, 0, 40000000}},
        {"negative before the origin", {-90000, 90000, 93600}, {0, 0, 40000000}},
        {"no time stamp", {NO_TIMESTAMP, 9000, 18000}, {0, 0, 100000000}},
    };
    for (const Case& c : cases) {
        tq_ty_reset();
        ASSERT_EQ(open_output({MP2}), 0);
        for (int64_t pts : c.pts)
            write(0, std::vector<uint8_t>(4, 0), pts);
        const std::vector<Piece> r = finish();
        ASSERT_EQ(r.size(), c.times.size()) << c.what;
        for (size_t i = 0; i < r.size(); i++)
            EXPECT_EQ(r[i].time, c.times[i]) << c.what << " #" << i;
    }
}

TEST_F(TyMuxTest, PreloadMovesThePesTimes) {
    ASSERT_EQ(open_output({MP2}), 0);
    // The preload is in microseconds: 500000 is half a second, or 45000 ticks of 90 kHz.
    s->preload = 500000;
    write(0, std::vector<uint8_t>(4, 0), 0);
    write(0, std::vector<uint8_t>(4, 0), 3600);
    const std::vector<Piece> r = finish();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(pes_time(r[0].data.data() + 9), 45000);
    // The preload moves both PES times alike, so the record times, measured from the first packet,
    // are unaffected. The first time stamp is kept in milliseconds, 45000 / 90 = 500.
    EXPECT_EQ(r[0].time, 0u);
    EXPECT_EQ(r[1].time, 40000000u);
    EXPECT_EQ(first_vid_pes_timestamp, 500u);
}

TEST_F(TyMuxTest, UnknownStartCodesAreSkippedAndEmptyPacketsDropped) {
    ASSERT_EQ(open_output({VIDEO}), 0);
    std::vector<uint8_t> odd = bytes({0, 0, 1, 0xB2, 0x55, 0x66});
    append(odd, picture(2));
    testing::internal::CaptureStderr();
    write(0, odd, 9000);
    write(0, bytes({0, 0, 1, 0xB7}), 10000);        // sequence end alone
    write(0, bytes({1, 2, 3, 4, 5, 6, 7, 8}), 11000);   // no start code
    write(0, bytes({0, 0, 1, 0xB2}), 12000);        // nothing after the code
    const std::string err = testing::internal::GetCapturedStderr();
    // The two messages come from the first and the fourth packet. A lone sequence end and data
    // without a start code are dropped silently.
    EXPECT_EQ(err, "\nIgnoring start code b2\n\nIgnoring start code b2\n");
    const std::vector<Piece> r = finish();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].subtype, TY_SUB_P_PICTURE);
    EXPECT_EQ(be32(r[0].data.data() + 18), 0x100u);   // the skipped bytes are not recorded
}

TEST_F(TyMuxTest, GroupWithoutSequenceHeaderKeepsItsPesHeader) {
    ASSERT_EQ(open_output({VIDEO}), 0);
    std::vector<uint8_t> pkt = GOP;
    append(pkt, picture(1));
    write(0, pkt, 9000);
    // A group whose picture start code lies beyond the searched range cannot be recorded.
    std::vector<uint8_t> far = SEQ;
    // The 3000 filler bytes between the group header and the picture put its start code out of
    // reach. The whole packet is dropped, so the two records counted below both come from the
    // first one.
    append(far, GOP);
    far.resize(far.size() + 3000, 0x55);
    append(far, picture(1));
    write(0, far, 12000);
    const std::vector<Piece> r = finish();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].subtype, TY_SUB_GOP);
    EXPECT_EQ(be32(r[0].data.data()), 0x1E0u);
    // With no sequence record in front, the group record carries the PES header: 18 + 8 = 26
    // bytes, padded to 28.
    EXPECT_EQ(r[0].data.size(), (18 + GOP.size() + 3) / 4 * 4);
    EXPECT_EQ(be32(r[0].data.data() + 18), 0x1B8u);
    EXPECT_EQ(r[1].subtype, TY_SUB_I_PICTURE);
}

TEST_F(TyMuxTest, OversizedPacketIsDroppedAndTheRecordingGoesOn) {
    ASSERT_EQ(open_output({MP2}), 0);
    write(0, std::vector<uint8_t>(TY_ASSEMBLY_SIZE, 0), 9000);
    // 23 bytes is the longest header form in PesHeaderForms. This packet's own header takes 16, so
    // the limit does not depend on the form actually written.
    write(0, std::vector<uint8_t>(TY_ASSEMBLY_SIZE - 23, 7), 12000);   // the largest that fits
    write(0, std::vector<uint8_t>(4, 0), 15000);
    const std::vector<Piece> r = finish();
    // The first packet leaves no record behind, and the small one after the two large ones is
    // still recorded.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].data.size(), size_t(TY_ASSEMBLY_SIZE - 23 + 16 + 3) / 4 * 4);
}

TEST_F(TyMuxTest, RefusesWhatItCannotWrite) {
    // A stream that is neither audio, video nor subtitle.
    ASSERT_EQ(open_output({{CODEC_TYPE_DATA, CODEC_ID_NONE, 0}}), -1);
    close_output();
    // A handle whose private state is not a descriptor.
    s = av_alloc_format_context();
    av_new_stream(s, 0)->codec->codec_type = CODEC_TYPE_AUDIO;
    AVUrlHandle fake = {};
    fake.protocol = &udp_protocol;
    s->io.opaque = &fake;
    EXPECT_EQ(mpegty_muxer.write_header(s), -1);
    // The fake handle lives on the stack, so it is taken out before close_output hands the io
    // context to url_fclose.
    s->io.opaque = nullptr;
    close_output();
    // A second TY output in the same run.
    ASSERT_EQ(open_output({MP2}), 0);
    ConmuxContext* first = s;
    s = nullptr;
    TempFile other;
    ConmuxContext* second = av_alloc_format_context();
    av_new_stream(second, 0)->codec->codec_type = CODEC_TYPE_AUDIO;
    ASSERT_EQ(url_fopen(&second->io, other.path.c_str(), URL_READ_WRITE), 0);
    EXPECT_EQ(mpegty_muxer.write_header(second), -1);
    // close_output works on s only, so the refused context is swapped in to be freed. The first
    // one is then put back and finished, which shows that the refusal did not disturb it.
    std::swap(s, second);
    close_output();
    s = first;
    finish();
}

TEST_F(TyMuxTest, TrailerUpdatesAndReleasesTheGivenDescription) {
    const std::string user = "<?xml version=\"1.0\"?>\n<Object><Duration>PT30M</Duration></Object>\n";
    // The buffer comes from av_malloc because the muxer releases it, as the null pointer and zero
    // size after the trailer show.
    uint8_t* buf = static_cast<uint8_t*>(av_malloc(user.size()));
    std::memcpy(buf, user.data(), user.size());
    int size = static_cast<int>(user.size());
    ty_set_xml_source(&buf, &size);
    ASSERT_EQ(open_output({MP2}), 0);
    write(0, std::vector<uint8_t>(4, 0), 9000);
    finish();
    // The registered addresses are those of two locals, so they are withdrawn before the test
    // returns.
    ty_set_xml_source(nullptr, nullptr);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(size, 0);
    const std::vector<uint8_t> bytes = read_file(file.path);
    const std::string xml(bytes.begin() + 3 * CHUNK, bytes.end());
    // The single record gives a duration of 0, which replaces the old text while the rest of the
    // description stays as it was, between two runs of 512 number signs. It starts behind the
    // master, one data chunk and the blank.
    EXPECT_EQ(xml, std::string(512, '#') + "\n<?xml version=\"1.0\"?>\n<Object><Duration>0</Duration>"
                   "</Object>\n" + std::string(512, '#'));
    EXPECT_NE(trailer_stderr.find("Successfully modified existing XML\n"), std::string::npos);
}

}  // namespace

// ---- failed writes ------------------------------------------------------------------------------

namespace {

// Stand-ins for writev(2): one that refuses the first data chunk as a failing disk does (the
// plain writes after it would succeed), and one that takes only part of each chunk.
int writev_calls = 0;
ssize_t writev_eio_once(int fd, const iovec* iov, int count) {
    // The count is raised after the comparison, so only the first call fails and later ones pass
    // through to the real writev.
    if (writev_calls++ == 0) {
        errno = EIO;
        return -1;
    }
    return ::writev(fd, iov, count);
}
ssize_t writev_short(int fd, const iovec* iov, int) {
    writev_calls++;
    // Half of the first buffer plus one byte makes sure that something is written even if the
    // buffer is tiny. The caller has to send the rest of that buffer and whatever follows it.
    return ::write(fd, iov[0].iov_base, iov[0].iov_len / 2 + 1);
}

TEST_F(TyWriterTest, RefusedChunkWriteIsFatal) {
    TempFile f;
    std::vector<uint8_t> payload(FULL_PIECE, 0x42);
    // The child ends with status 0 if the recording runs to its end, so a refused write that goes
    // unnoticed fails the test on the exit code.
    EXPECT_EXIT(
        {
            tq_ty_set_writev(writev_eio_once);
            ty_copy_start(f.fd);
            add_full_chunk(payload.data(), 500000000, true);
            add_full_chunk(payload.data(), 1500000000, false);
            ty_copy_finish(nullptr, 0);
            std::exit(0);
        },
        testing::ExitedWithCode(1),
        "error: error on write: requested: [0-9]+ got: -1\n    System error string: "
        "Input/output error");
}

TEST_F(TyWriterTest, ShortChunkWriteIsFinished) {
    TempFile f, g;
    std::vector<uint8_t> payload(FULL_PIECE);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = uint8_t(i * 7);
    for (TempFile* t : {&f, &g}) {
        tq_ty_reset();
        writev_calls = 0;
        tq_ty_set_writev(t == &g ? writev_short : nullptr);
        ty_copy_start(t->fd);
        add_full_chunk(payload.data(), 500000000, true);
        add_full_chunk(payload.data(), 1500000000, false);
        testing::internal::CaptureStderr();
        ty_copy_finish(nullptr, 0);
        testing::internal::GetCapturedStderr();
    }
    EXPECT_GT(writev_calls, 0);
    // Both recordings have the same records and times, so the complete files must agree, with
    // master, blank and description included. A lost or repeated byte after a short write would
    // shift everything behind it.
    EXPECT_TRUE(read_file(f.path) == read_file(g.path));
}

}  // namespace
