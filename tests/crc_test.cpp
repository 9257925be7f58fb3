// CRC tables and the running CRC, against zlib and a bitwise reference.
#include "util/crc.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Spelled out as single characters so that no terminating zero becomes a tenth byte.
const uint8_t CHECK[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// One bit at a time, most significant first: the textbook definition.
uint32_t bitwise_msb(int bits, uint32_t poly, uint32_t crc, const uint8_t* data, size_t len) {
    const uint32_t top = 1u << (bits - 1);
    // A shift by 32 is undefined for a 32-bit value, so the full width gets its mask directly.
    const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    for (size_t i = 0; i < len; i++) {
        // Lines the byte up with the top of the register, which needs a width of at least 8. With
        // width 8, poly 0x07 and the single byte 0x01, seven shifts give 0x80, and the eighth
        // carries out and leaves 0x07.
        crc ^= uint32_t{data[i]} << (bits - 8);
        for (int b = 0; b < 8; b++)
            crc = (crc & top) ? ((crc << 1) ^ poly) & mask : (crc << 1) & mask;
    }
    return crc;
}

// No width or mask is needed: bytes enter at the low end and the register only shifts right, so
// nothing can grow past the top.
uint32_t bitwise_lsb(uint32_t poly, uint32_t crc, const uint8_t* data, size_t len) {
    for (size_t i = 0; i < len; i++) {
        crc ^= data[i];
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? (crc >> 1) ^ poly : crc >> 1;
    }
    return crc;
}

// The table form holds an MSB-first CRC byte-swapped, left-aligned in 32 bits.
uint32_t table_msb(const AVCRC* t, int bits, uint32_t init, const uint8_t* data, size_t len) {
    // For 16 bits, init 0x1234 becomes 0x12340000 and, swapped, 0x00003412. The return line undoes
    // both steps in reverse order. init must fit in bits, because the left shift drops anything
    // above.
    const uint32_t held = __builtin_bswap32(init << (32 - bits));
    return __builtin_bswap32(av_crc(t, held, data, len)) >> (32 - bits);
}

TEST(Crc, CheckValues) {
    // 256 byte values plus one entry that tells the table sizes apart: 1 here, 0 in the 1024-entry
    // table. The size passed to av_crc_init selects the form.
    AVCRC t[257];
    ASSERT_EQ(av_crc_init(t, 0, 32, 0x04C11DB7, sizeof(t)), 0);
    EXPECT_EQ(__builtin_bswap32(av_crc(t, 0xFFFFFFFF, CHECK, 9)), 0x0376E6E7u);   // CRC-32/MPEG-2
    ASSERT_EQ(av_crc_init(t, 0, 16, 0x8005, sizeof(t)), 0);
    EXPECT_EQ(table_msb(t, 16, 0, CHECK, 9), 0xFEE8u);
    EXPECT_EQ(table_msb(t, 16, 0, CHECK, 9), bitwise_msb(16, 0x8005, 0, CHECK, 9));
    ASSERT_EQ(av_crc_init(t, 0, 8, 0x07, sizeof(t)), 0);
    EXPECT_EQ(table_msb(t, 8, 0, CHECK, 9), 0xF4u);
    EXPECT_EQ(table_msb(t, 8, 0, CHECK, 9), bitwise_msb(8, 0x07, 0, CHECK, 9));
    ASSERT_EQ(av_crc_init(t, 1, 32, 0xEDB88320, sizeof(t)), 0);
    EXPECT_EQ(av_crc(t, 0xFFFFFFFF, CHECK, 9) ^ 0xFFFFFFFF, 0xCBF43926u);
    EXPECT_EQ(t[256], 1u);
}

// Non-zero le means least significant bit first, with poly written mirrored: 0xA001 is 0x8005
// reversed within 16 bits.
struct Poly {
    int le, bits;
    uint32_t poly;
};
const Poly POLYS[] = {
    {0, 32, 0x04C11DB7}, {0, 16, 0x8005}, {0, 8, 0x07},  {0, 12, 0x80F},
    {0, 24, 0x864CFB},   {1, 32, 0xEDB88320}, {1, 16, 0xA001}, {1, 8, 0x8C},
};

TEST(Crc, RandomDataAgainstReferencesForBothTableSizes) {
    std::mt19937 rng(5);
    std::vector<uint8_t> data(300);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    for (const Poly& p : POLYS) {
        AVCRC small[257], big[1024];
        ASSERT_EQ(av_crc_init(small, p.le, p.bits, p.poly, sizeof(small)), 0);
        ASSERT_EQ(av_crc_init(big, p.le, p.bits, p.poly, sizeof(big)), 0);
        EXPECT_EQ(big[256], 0u);
        EXPECT_EQ(std::memcmp(small, big, 256 * sizeof(AVCRC)), 0);
        // Every length and misalignment exercises the four-byte loop and its tail.
        for (size_t off = 0; off < 4; off++)
            for (size_t len = 0; len + off <= 64; len++) {
                const uint8_t* d = data.data() + off;
                const uint32_t init = static_cast<uint32_t>(rng());
                if (p.le) {
                    // init stays unmasked even for narrow widths, since its higher bits shift down
                    // the same way in the reference and in the table.
                    const uint32_t want = bitwise_lsb(p.poly, init, d, len);
                    ASSERT_EQ(av_crc(small, init, d, len), want) << p.poly << " len " << len;
                    ASSERT_EQ(av_crc(big, init, d, len), want) << p.poly << " len " << len;
                } else {
                    const uint32_t mask = p.bits == 32 ? 0xFFFFFFFFu : (1u << p.bits) - 1;
                    const uint32_t want = bitwise_msb(p.bits, p.poly, init & mask, d, len);
                    ASSERT_EQ(table_msb(small, p.bits, init & mask, d, len), want) << p.poly;
                    ASSERT_EQ(table_msb(big, p.bits, init & mask, d, len), want) << p.poly;
                }
            }
        // Continuing a CRC over two pieces equals one pass.
        const uint32_t whole = av_crc(big, 0x1234, data.data(), data.size());
        // The small table does the first piece and the big one the rest, so the running value must
        // have the same form for both. The odd split at 101 also leaves the second piece
        // misaligned.
        const uint32_t first = av_crc(small, 0x1234, data.data(), 101);
        EXPECT_EQ(av_crc(big, first, data.data() + 101, data.size() - 101), whole);
    }
}

TEST(Crc, ReflectedMatchesZlib) {
    AVCRC t[1024];
    ASSERT_EQ(av_crc_init(t, 1, 32, 0xEDB88320, sizeof(t)), 0);
    std::mt19937 rng(11);
    std::vector<uint8_t> data(5000);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    for (size_t len : {0, 1, 3, 4, 5, 1000, 4999, 5000}) {
        // zlib inverts the value on entry and exit by itself, while av_crc does neither, hence the
        // all-ones start and the final XOR below.
        const uint32_t want = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(len)));
        EXPECT_EQ(av_crc(t, 0xFFFFFFFF, data.data(), len) ^ 0xFFFFFFFF, want) << len;
    }
}

TEST(Crc, BadParametersLeaveTableUntouched) {
    // The accepted sizes are 1028 and 4096 bytes, for 257 or 1024 entries; 1024 bytes would lack
    // the marker entry. Widths must lie between 8 and 32, and poly must fit the width: 0x107 needs
    // nine bits.
    struct Bad {
        int bits;
        uint32_t poly;
        int bytes;
    } const cases[] = {
        {33, 0x07, 1028}, {7, 0x07, 1028}, {8, 0x107, 1028}, {16, 0x18005, 4096},
        {32, 0x04C11DB7, 1000}, {32, 0x04C11DB7, 1024}, {32, 0x04C11DB7, 0},
    };
    for (const Bad& k : cases) {
        // The array has the full size whatever k.bytes claims, so entry 256 can be read in every
        // case.
        AVCRC t[1024];
        std::memset(t, 0x5A, sizeof(t));
        EXPECT_EQ(av_crc_init(t, 0, k.bits, k.poly, k.bytes), -1) << k.bits << " " << k.bytes;
        EXPECT_EQ(t[0], 0x5A5A5A5Au);
        EXPECT_EQ(t[256], 0x5A5A5A5Au);
    }
}

}  // namespace
