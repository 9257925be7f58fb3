// Bit writer and bit readers, checked against a plain bit-vector model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "codec/bitreader.h"
#include "codec/bitwriter.h"

namespace {

// The model: one bool per bit, in stream order.
struct Bits {
    // The size of v is also the stream position in bits, so the tests compare it with
    // put_bits_count and cut it with resize to mirror a rewind.
    std::vector<bool> v;
    // Bits above the low n are ignored and n = 0 adds nothing. put(3, 5) appends 1, 0, 1, the most
    // significant bit first.
    void put(int n, uint32_t value) {
        for (int i = n - 1; i >= 0; i--)
            v.push_back((value >> i) & 1);
    }
    // Packs MSB first (or LSB first), the last byte padded with zeros.
    std::vector<uint8_t> bytes(bool lsb_first = false) const {
        // Rounds up to whole bytes, so 9 bits take 2 bytes and an empty model gives an empty
        // vector.
        std::vector<uint8_t> out((v.size() + 7) / 8, 0);
        // Bit 10 lands in byte 1, with mask 0x20 for MSB first and 0x04 for LSB first. Starting
        // from zeroed bytes is what makes the padding zero.
        for (size_t i = 0; i < v.size(); i++)
            if (v[i])
                out[i / 8] |= uint8_t(lsb_first ? 1u << (i % 8) : 0x80u >> (i % 8));
        return out;
    }
};

// A bit of a buffer as the readers define it: zero outside.
bool bit_at(const std::vector<uint8_t>& buf, int64_t pos, bool lsb_first) {
    // The sign needs its own test because division truncates toward zero: -1 / 8 is 0, which would
    // pass as byte 0.
    if (pos < 0 || pos / 8 >= int64_t(buf.size()))
        return false;
    const uint8_t b = buf[size_t(pos / 8)];
    return lsb_first ? (b >> (pos % 8)) & 1 : (b >> (7 - pos % 8)) & 1;
}

// Builds the value bit by bit. In MSB-first order the first bit read becomes the highest of the n,
// in LSB-first order the lowest, so stream bits 1, 0, 0 read as 4 or as 1. Positions outside the
// buffer contribute zeros, and n = 0 returns 0.
uint32_t model_read(const std::vector<uint8_t>& buf, int64_t pos, int n, bool lsb_first) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
        const uint32_t bit = bit_at(buf, pos + i, lsb_first);
        v |= lsb_first ? bit << i : bit << (n - 1 - i);
    }
    return v;
}

uint32_t random_value(std::mt19937& rng, int n) {
    const uint32_t r = rng();
    // Width 32 is handled apart because shifting a 32-bit value by 32 is undefined. Width 0 gives
    // the mask 0 and so the value 0.
    return n == 32 ? r : r & ((uint32_t(1) << n) - 1);
}

TEST(BitWriter, RandomWidthsMatchModelAndReadBack) {
    std::mt19937 rng(1);
    for (int round = 0; round < 200; round++) {
        // Large enough for the longest round: 299 writes of 32 bits are 1196 bytes, so no round
        // may report overflow.
        std::vector<uint8_t> out(4096);
        BitWriter pb;
        init_put_bits(&pb, out.data(), int64_t(out.size()));
        Bits model;
        std::vector<std::pair<int, uint32_t>> written;
        const int count = int(rng() % 300);
        for (int i = 0; i < count; i++) {
            const int n = int(rng() % 33);  // 0..32, every width
            const uint32_t v = random_value(rng, n);
            write_bits(&pb, n, v);
            model.put(n, v);
            written.push_back({n, v});
            // No flush has happened yet, so the count has to include bits that the writer may
            // still be holding back.
            ASSERT_EQ(put_bits_count(&pb), int64_t(model.v.size()));
        }
        flush_put_bits(&pb);
        EXPECT_FALSE(put_bits_overflowed(&pb));
        const std::vector<uint8_t> want = model.bytes();
        // After the flush the write pointer stands behind the last, possibly zero-padded byte, so
        // its distance from the start equals the model's rounded-up size.
        ASSERT_EQ(put_bits_ptr(&pb) - out.data(), int64_t(want.size()));
        ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin())) << "round " << round;

        BitReader gb;
        // The reader gets the length in bits, not in whole bytes. The padding is thus outside the
        // stream, and get_bits_left must come out at exactly 0 after the last field.
        ASSERT_EQ(0, init_get_bits(&gb, want.data(), int64_t(model.v.size())));
        for (const auto& [n, v] : written) {
            // Peeking first proves that show_bits leaves the position alone; if it moved, the
            // get_bits that follows would return a later field.
            ASSERT_EQ(show_bits(&gb, n), v);
            ASSERT_EQ(get_bits(&gb, n), v);
        }
        EXPECT_EQ(get_bits_left(&gb), 0);
    }
}

TEST(BitWriter, HighBitsOfValueDoNotLeak) {
    std::vector<uint8_t> out(8);
    BitWriter pb;
    init_put_bits(&pb, out.data(), 8);
    // The three zero bits followed by five ones give 00011111, which is 0x1F. Any higher bit of
    // the value that got through would disturb that byte.
    write_bits(&pb, 3, 0xFFFFFFF8u);  // only the low 3 bits (000) count
    write_bits(&pb, 5, 0x1F);
    flush_put_bits(&pb);
    EXPECT_EQ(out[0], 0x1F);
}

// Every buffer size near a word boundary, with guard bytes behind it.
TEST(BitWriter, OverflowDropsBitsAndNeverWritesPastTheEnd) {
    std::mt19937 rng(2);
    for (int size = 0; size <= 13; size++) {
        // One bit short of full, exactly full, one bit over and 40 bits over. With size 0 the
        // first of these is -1 and is skipped, and the second writes nothing at all.
        for (int fill_bits : {size * 8 - 1, size * 8, size * 8 + 1, size * 8 + 40}) {
            if (fill_bits < 0)
                continue;
            // The 16 guard bytes exceed the 5 bytes by which the longest fill overshoots, so a
            // stray store lands in memory that the test owns and can inspect.
            std::vector<uint8_t> mem(size + 16, 0xAA);
            BitWriter pb;
            init_put_bits(&pb, mem.data(), size);
            Bits model;
            for (int left = fill_bits; left > 0;) {
                // Capping the width at what is left makes the fill end on exactly fill_bits, which
                // the one-bit-over case depends on.
                const int n = std::min(left, int(1 + rng() % 32));
                const uint32_t v = random_value(rng, n);
                write_bits(&pb, n, v);
                model.put(n, v);
                left -= n;
            }
            flush_put_bits(&pb);
            // Padding from the flush does not count as overflow. For size 1, 7 and 8 bits fit,
            // while 9 bits overflow.
            const bool should_overflow = fill_bits > size * 8;
            EXPECT_EQ(put_bits_overflowed(&pb), should_overflow) << size << " " << fill_bits;
            // Dropped bits are still counted and the flush rounds up to a byte, so 9 bits in a
            // 1-byte buffer give a count of 16.
            EXPECT_EQ(put_bits_count(&pb), (fill_bits + 7) / 8 * 8);
            const std::vector<uint8_t> want = model.bytes();
            // Overflow must not spoil what did fit: 9 bits in a 1-byte buffer make 2 model bytes,
            // of which the first has to be stored correctly.
            const size_t stored = std::min(want.size(), size_t(size));
            EXPECT_TRUE(std::equal(want.begin(), want.begin() + long(stored), mem.begin()));
            for (size_t i = size_t(size); i < mem.size(); i++)
                ASSERT_EQ(mem[i], 0xAA) << "wrote past the end: size " << size << " byte " << i;
        }
    }
}

TEST(BitWriter, NullOrNegativeBufferHasNoCapacity) {
    BitWriter pb;
    // A null buffer counts as empty whatever size is passed, so these writes must end in overflow
    // rather than in a store through the null pointer.
    init_put_bits(&pb, nullptr, 100);
    write_bits(&pb, 32, 1);
    write_bits(&pb, 32, 2);
    flush_put_bits(&pb);
    EXPECT_TRUE(put_bits_overflowed(&pb));
    uint8_t b[4];
    init_put_bits(&pb, b, -5);
    EXPECT_EQ(put_bits_left(&pb), 0);
}

TEST(BitWriter, AlignStringAndSkip) {
    std::vector<uint8_t> out(16, 0xEE);
    BitWriter pb;
    init_put_bits(&pb, out.data(), 16);
    // 5 in three bits is 101; aligning pads it with five zeros to 10100000, the 0xA0 expected as
    // the first byte.
    write_bits(&pb, 3, 5);
    align_put_bits(&pb);
    EXPECT_EQ(put_bits_count(&pb), 8);
    align_put_bits(&pb);  // already aligned: nothing
    EXPECT_EQ(put_bits_count(&pb), 8);
    // The last argument selects the terminating zero: "ab" is stored with one and "c" without,
    // which gives 'a', 'b', 0, 'c' in the expected bytes.
    tq_put_string(&pb, "ab", 1);
    tq_put_string(&pb, "c", 0);
    // Skipping moves by whole bytes and is refused while the writer holds unflushed bits. The
    // refused call must not move the position either, or the count of 64 below would not hold.
    EXPECT_EQ(skip_put_bytes(&pb, 1), ERR_INVALID_DATA) << "unflushed writer";
    flush_put_bits(&pb);
    // Skipped bytes are left as they were, which is why the two 0xEE fill bytes are expected
    // between 'c' and 0x42.
    EXPECT_EQ(skip_put_bytes(&pb, 2), 0);
    write_bits(&pb, 8, 0x42);
    flush_put_bits(&pb);
    const uint8_t want[] = {0xA0, 'a', 'b', 0, 'c', 0xEE, 0xEE, 0x42};
    EXPECT_EQ(put_bits_count(&pb), 64);
    EXPECT_EQ(0, std::memcmp(out.data(), want, sizeof(want)));
    // 8 of the 16 bytes are used, so a skip of 100 passes the end. That returns 0 and is reported
    // through the overflow state, whereas a negative skip is an error.
    EXPECT_EQ(skip_put_bytes(&pb, 100), 0);
    EXPECT_TRUE(put_bits_overflowed(&pb));
    EXPECT_EQ(skip_put_bytes(&pb, -1), ERR_INVALID_DATA);
}

// Both the bit-by-bit path and the bulk path, from every alignment.
TEST(BitWriter, CopyBitsMatchesModel) {
    std::mt19937 rng(3);
    std::vector<uint8_t> src(200);
    for (auto& b : src)
        b = uint8_t(rng());
    // Leads of 0, 8, 16, 24, 32 and 40 bits start the copy on a byte boundary; 1, 7 and 31 start
    // it inside a byte.
    for (int lead : {0, 1, 7, 8, 16, 24, 31, 32, 40}) {
        // The lengths sit around 16 and 256 bits, and 263 leaves 7 bits after 256. 1599 is one bit
        // less than the 200 source bytes hold, so the last byte is copied in part.
        for (int64_t length : {0, 1, 15, 16, 17, 255, 256, 257, 263, 1000, 1599}) {
            std::vector<uint8_t> out(512);
            BitWriter pb;
            init_put_bits(&pb, out.data(), 512);
            Bits model;
            for (int i = 0; i < lead; i++) {
                // Alternating lead bits make it visible if the copy overwrites or shifts what was
                // written before it.
                write_bits(&pb, 1, i & 1);
                model.put(1, i & 1);
            }
            // The exact number of source bytes, so that a read beyond them shows under ASan.
            std::vector<uint8_t> exact(src.begin(), src.begin() + (length + 7) / 8);
            tq_copy_bits(&pb, exact.data(), length);
            for (int64_t i = 0; i < length; i++)
                model.v.push_back(bit_at(src, i, false));
            ASSERT_EQ(put_bits_count(&pb), int64_t(model.v.size()));
            flush_put_bits(&pb);
            const auto want = model.bytes();
            ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin()))
                << "lead " << lead << " length " << length;
        }
    }
}

TEST(BitWriter, CopyBitsBulkPathRespectsTheEnd) {
    std::vector<uint8_t> src(100, 0x5A), mem(40 + 8, 0xAA);
    BitWriter pb;
    init_put_bits(&pb, mem.data(), 40);
    write_bits(&pb, 8, 1);
    // One byte is already written, so 800 more bits need 101 bytes where 40 fit. The count must
    // still reach 808, and the 8 guard bytes must keep their 0xAA.
    tq_copy_bits(&pb, src.data(), 800);
    flush_put_bits(&pb);
    EXPECT_TRUE(put_bits_overflowed(&pb));
    EXPECT_EQ(put_bits_count(&pb), 808);
    for (size_t i = 40; i < mem.size(); i++)
        ASSERT_EQ(mem[i], 0xAA);
}

TEST(BitWriter, RewindThenRewriteMatchesModel) {
    std::mt19937 rng(4);
    for (int round = 0; round < 300; round++) {
        std::vector<uint8_t> out(64);
        BitWriter pb;
        init_put_bits(&pb, out.data(), 64);
        Bits model;
        const int first = int(rng() % 40);
        for (int i = 0; i < first; i++) {
            const int n = int(1 + rng() % 13);
            const uint32_t v = random_value(rng, n);
            write_bits(&pb, n, v);
            model.put(n, v);
        }
        // The + 1 admits a rewind to the current position, which changes nothing, and keeps the
        // modulus from being 0 when no bits were written.
        const int64_t keep = int64_t(rng() % (model.v.size() + 1));
        // The target is often inside a byte. After keep = 13, the top 5 bits of byte 1 must
        // survive, while the 3 below them belong to the next write.
        ASSERT_EQ(rewind_put_bits(&pb, keep), 0);
        model.v.resize(size_t(keep));
        ASSERT_EQ(put_bits_count(&pb), keep);
        for (int i = 0; i < 10; i++) {
            const int n = int(1 + rng() % 20);
            const uint32_t v = random_value(rng, n);
            write_bits(&pb, n, v);
            model.put(n, v);
        }
        flush_put_bits(&pb);
        ASSERT_FALSE(put_bits_overflowed(&pb));
        const auto want = model.bytes();
        ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin())) << "round " << round;
        // A rewind goes backwards only: a target beyond the current count is refused, as is a
        // negative one.
        EXPECT_EQ(rewind_put_bits(&pb, put_bits_count(&pb) + 1), ERR_INVALID_DATA);
        EXPECT_EQ(rewind_put_bits(&pb, -1), ERR_INVALID_DATA);
    }
}

TEST(BitWriter, RewindBelowTheEndClearsOverflow) {
    // The first 4 bytes are the writer's buffer and the 0xAA bytes behind them are the guard.
    uint8_t mem[4 + 4] = {0, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA};
    BitWriter pb;
    init_put_bits(&pb, mem, 4);
    write_bits(&pb, 32, 0x12345678);
    write_bits(&pb, 16, 0xFFFF);
    flush_put_bits(&pb);
    EXPECT_TRUE(put_bits_overflowed(&pb));
    ASSERT_EQ(rewind_put_bits(&pb, 40), 0);  // still beyond the 32 bits that fit
    EXPECT_TRUE(put_bits_overflowed(&pb));
    EXPECT_EQ(put_bits_count(&pb), 40);
    // Position 12 lies within the 32 bits that fit, so the overflow state is cleared and writing
    // can go on.
    ASSERT_EQ(rewind_put_bits(&pb, 12), 0);
    EXPECT_FALSE(put_bits_overflowed(&pb));
    // The kept 12 bits are 0x123, and 20 zero bits fill the buffer exactly. The result 12 30 00 00
    // shows that nothing of the old 0x45678 is left behind.
    write_bits(&pb, 20, 0);
    flush_put_bits(&pb);
    EXPECT_FALSE(put_bits_overflowed(&pb));
    const uint8_t want[] = {0x12, 0x30, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(0, std::memcmp(mem, want, sizeof(want)));
}

// A random walk of reads, peeks, skips and seeks over buffers of every small
// size, in both bit orders, compared with the model bit by bit.
template <bool Lsb>
void random_reader_walk(uint32_t seed) {
    std::mt19937 rng(seed);
    for (int size = 0; size <= 40; size++) {
        for (int round = 0; round < 20; round++) {
            std::vector<uint8_t> buf(
                static_cast<size_t>(size));  // exact size: ASan sees any overread
            for (auto& b : buf)
                b = uint8_t(rng());
            BasicBitReader<Lsb> gb;
            ASSERT_EQ(0, init_get_bits8(&gb, buf.data(), size));
            // The expected position is tracked apart from the reader and is not clamped, so it may
            // run well past the end of the buffer.
            int64_t pos = 0;
            for (int step = 0; step < 60; step++) {
                const int op = int(rng() % 6);
                // Covers widths 0 to 32, so a zero-width read, which returns 0 and moves nothing,
                // is part of the walk too.
                const int n = int(rng() % 33);
                if (op <= 1) {
                    ASSERT_EQ(get_bits(&gb, n), model_read(buf, pos, n, Lsb))
                        << size << " @" << pos;
                    pos += n;
                } else if (op == 2) {
                    ASSERT_EQ(show_bits(&gb, n), model_read(buf, pos, n, Lsb));
                } else if (op == 3) {
                    const int64_t k = int64_t(rng() % 200);
                    skip_bits(&gb, k);
                    pos += k;
                } else if (op == 4) {
                    // Seeks go in either direction and up to 79 bits past the end. The + 80 also
                    // keeps the modulus above 0 for the empty buffer.
                    pos = int64_t(rng() % (size * 8 + 80));
                    seek_bits(&gb, pos);
                } else {
                    ASSERT_EQ(get_bits1(&gb), model_read(buf, pos, 1, Lsb));
                    pos++;
                }
                ASSERT_EQ(get_bits_count(&gb), pos);
                // Past the end the remainder goes negative instead of stopping at 0, which lets a
                // caller see how far it overran.
                ASSERT_EQ(get_bits_left(&gb), int64_t(size) * 8 - pos);
            }
        }
    }
}

TEST(BitReader, RandomWalkMsbFirst) {
    random_reader_walk<false>(5);
}
TEST(BitReader, RandomWalkLsbFirst) {
    random_reader_walk<true>(6);
}

TEST(BitReader, PastTheEndReadsZerosAndGoesNegative) {
    const std::vector<uint8_t> buf = {0xFF, 0xFF, 0xFF};
    BitReader gb;
    init_get_bits8(&gb, buf.data(), 3);
    EXPECT_EQ(get_bits(&gb, 20), 0xFFFFFu);
    EXPECT_EQ(get_bits(&gb, 8), 0xF0u);  // 4 real bits, then zeros
    // 20 + 8 bits were read from a buffer of 24, so the remainder is -4.
    EXPECT_EQ(get_bits_left(&gb), -4);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(get_bits(&gb, 32), 0u);
    // The hundred reads consume 3200 more bits, so the position must keep advancing although only
    // zeros are returned.
    EXPECT_LT(get_bits_left(&gb), -3000);
    skip_bits(&gb, INT64_MAX);  // must neither overflow nor wrap back into the buffer
    EXPECT_LT(get_bits_left(&gb), 0);
    EXPECT_EQ(get_bits(&gb, 32), 0u);
    EXPECT_EQ(align_get_bits(&gb), nullptr);
}

TEST(BitReader, EmptyAndInvalidInit) {
    BitReader gb;
    // A null buffer is accepted when its length is 0 and then reads as zeros; with a length of 8
    // bits it is an error.
    EXPECT_EQ(init_get_bits(&gb, nullptr, 0), 0);
    EXPECT_EQ(get_bits(&gb, 32), 0u);
    EXPECT_EQ(get_bits_left(&gb), -32);
    const uint8_t b[2] = {1, 2};
    EXPECT_EQ(init_get_bits(&gb, b, -1), ERR_INVALID_DATA);
    // A failed init must still leave an empty reader, with 0 bits left and zeros to read, rather
    // than its former state.
    EXPECT_EQ(get_bits_left(&gb), 0);
    EXPECT_EQ(init_get_bits(&gb, nullptr, 8), ERR_INVALID_DATA);
    EXPECT_EQ(get_bits(&gb, 8), 0u);
}

TEST(BitReader, SignedFieldsAndAlignment) {
    struct Case {
        uint32_t bits;
        int n;
        // sbits is the field as two's complement. xbits is the value itself if its top bit is 1,
        // otherwise the value minus (2^n - 1): 011 in 3 bits is 3 - 7 = -4.
        int32_t sbits, xbits;
    };
    // get_xbits is the MPEG differential: leading 1 positive, leading 0 negative.
    const Case cases[] = {
        {0b1, 1, -1, 1},       {0b0, 1, 0, -1},       {0b100, 3, -4, 4},
        {0b011, 3, 3, -4},     {0b000, 3, 0, -7},     {0b111, 3, -1, 7},
        {0x7FF, 11, -1, 2047}, {0x000, 11, 0, -2047}, {0xFFFFFFFFu, 32, -1, 0},
    };
    for (const Case& c : cases) {
        uint8_t buf[8] = {};
        BitWriter pb;
        init_put_bits(&pb, buf, 8);
        write_bits(&pb, c.n, c.bits);
        // The field is written twice because get_sbits consumes the first copy and get_xbits then
        // reads the second.
        write_bits(&pb, c.n, c.bits);
        flush_put_bits(&pb);
        BitReader gb;
        init_get_bits8(&gb, buf, 8);
        EXPECT_EQ(get_sbits(&gb, c.n), c.sbits) << c.bits << "/" << c.n;
        // Width 32 is checked for get_sbits alone; the xbits entry of that case is a filler.
        if (c.n < 32) {
            EXPECT_EQ(get_xbits(&gb, c.n), c.xbits) << c.bits << "/" << c.n;
        }
    }
    const uint8_t buf[3] = {0x80, 0x12, 0x34};
    BitReader gb;
    init_get_bits8(&gb, buf, 3);
    get_bits1(&gb);
    // One bit into byte 0, aligning moves on to bit 8 and returns the address of byte 1. A second
    // call there must not move again.
    const uint8_t* p = align_get_bits(&gb);
    EXPECT_EQ(p, buf + 1);
    EXPECT_EQ(get_bits_count(&gb), 8);
    EXPECT_EQ(align_get_bits(&gb), buf + 1);  // aligned already
    skip_bits(&gb, -8);                       // back to the start
    EXPECT_EQ(get_bits(&gb, 8), 0x80u);
}

}  // namespace
