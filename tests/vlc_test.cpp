// The VLC table builder and decoder against random prefix-free code sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "codec/bitreader.h"
#include "codec/bitwriter.h"
#include "codec/vlc.h"
#include "util/log.h"

namespace {

// Collects level-0 messages so that tests can check what the builder said.
std::string g_log;
void capture_log(void*, int level, const char* fmt, va_list vl) {
    if (level > 0)
        return;
    char line[512];
    std::vsnprintf(line, sizeof(line), fmt, vl);
    g_log += line;
}
struct LogCapture {
    LogCapture() {
        g_log.clear();
        av_log_set_callback(capture_log);
    }
    ~LogCapture() { av_log_set_callback(av_log_default_callback); }
};

struct VlcHolder {
    VlcTable vlc{};
    ~VlcHolder() { free_vlc(&vlc); }
};

// Code lengths of a random full binary tree with n leaves and depth <= max_len.
std::vector<int> random_tree_lengths(std::mt19937& rng, int n, int max_len) {
    std::vector<int> leaves = {0};
    while (int(leaves.size()) < n) {
        const size_t i = rng() % leaves.size();
        if (leaves[i] >= max_len) {
            // Pick the shallowest leaf instead, so that the loop ends.
            const size_t j =
                size_t(std::min_element(leaves.begin(), leaves.end()) - leaves.begin());
            if (leaves[j] >= max_len)
                break;
            leaves[j]++;
            leaves.push_back(leaves[j]);
            continue;
        }
        leaves[i]++;
        leaves.push_back(leaves[i]);
    }
    std::shuffle(leaves.begin(), leaves.end(), rng);
    return leaves;
}

// Canonical codes for the lengths (prefix-free when the Kraft sum is <= 1).
std::vector<uint32_t> canonical_codes(const std::vector<int>& lens) {
    std::vector<size_t> order(lens.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return lens[a] < lens[b]; });
    std::vector<uint32_t> codes(lens.size(), 0);
    uint64_t code = 0;
    int prev = 0;
    for (size_t i : order) {
        if (lens[i] == 0)
            continue;
        code <<= (lens[i] - prev);
        prev = lens[i];
        codes[i] = uint32_t(code);
        code++;
    }
    return codes;
}

uint32_t reverse(uint32_t v, int n) {
    uint32_t r = 0;
    for (int i = 0; i < n; i++, v >>= 1)
        r = (r << 1) | (v & 1);
    return r;
}

// Writes a code so that its first bit is first in the stream, MSB or LSB packed.
struct StreamBuilder {
    std::vector<bool> bits;
    void put_code(uint32_t code, int len, bool lsb) {
        // An LSB-first code's first bit is its bit 0.
        for (int i = 0; i < len; i++)
            bits.push_back(lsb ? (code >> i) & 1 : (code >> (len - 1 - i)) & 1);
    }
    std::vector<uint8_t> bytes(bool lsb) const {
        std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits.size(); i++)
            if (bits[i])
                out[i / 8] |= uint8_t(lsb ? 1u << (i % 8) : 0x80u >> (i % 8));
        return out;
    }
};

template <bool Lsb>
void decode_every_code(uint32_t seed) {
    std::mt19937 rng(seed);
    int built = 0;
    for (int round = 0; round < 400; round++) {
        const int n = 1 + int(rng() % 300);
        const int max_len = 1 + int(rng() % 32);
        std::vector<int> lens = random_tree_lengths(rng, n == 1 ? 2 : n, max_len);
        std::vector<uint32_t> codes = canonical_codes(lens);
        if (Lsb)
            for (size_t i = 0; i < codes.size(); i++)
                codes[i] = reverse(codes[i], lens[i]);  // give the codes LSB first
        // Holes of length 0, which a sparse table skips.
        const size_t holes = rng() % 4;
        for (size_t h = 0; h < holes; h++) {
            const size_t at = rng() % (lens.size() + 1);
            lens.insert(lens.begin() + long(at), 0);
            codes.insert(codes.begin() + long(at), 0xDEAD);
        }
        // Lengths as bytes, codes as 32-bit words, symbols (when given) in a
        // strided record, as real tables come.
        struct Sym {
            int16_t value;
            int16_t unused;
        };
        std::vector<uint8_t> len8(lens.begin(), lens.end());
        std::vector<Sym> syms(lens.size());
        const bool with_symbols = rng() & 1;
        for (size_t i = 0; i < syms.size(); i++)
            syms[i] = {int16_t(int(rng() % 60000) - 30000), 0};
        const int nb_bits = 1 + int(rng() % 12);
        VlcHolder h;
        LogCapture log;
        const int ret = init_vlc_sparse(&h.vlc, nb_bits, int(lens.size()), len8.data(), 1, 1,
                                        codes.data(), 4, 4, with_symbols ? &syms[0].value : nullptr,
                                        sizeof(Sym), 2, Lsb ? VLC_FLAG_LSB_FIRST : 0);
        if (ret < 0) {
            // The only acceptable failure for a prefix-free set is the size limit.
            ASSERT_NE(g_log.find("entries"), std::string::npos) << g_log;
            continue;
        }
        built++;
        ASSERT_TRUE(g_log.empty()) << g_log;
        const int longest = *std::max_element(lens.begin(), lens.end());
        const int depth = (longest + nb_bits - 1) / nb_bits;

        // Every code once, then a random sequence.
        std::vector<size_t> sequence;
        for (size_t i = 0; i < lens.size(); i++)
            if (lens[i])
                sequence.push_back(i);
        for (int k = 0; k < 200; k++)
            sequence.push_back(sequence[rng() % sequence.size()]);
        StreamBuilder sb;
        for (size_t i : sequence)
            sb.put_code(codes[i], lens[i], Lsb);
        const std::vector<uint8_t> bytes = sb.bytes(Lsb);
        BasicBitReader<Lsb> gb;
        init_get_bits(&gb, bytes.data(), int64_t(sb.bits.size()));
        int64_t pos = 0;
        for (size_t i : sequence) {
            const int want = with_symbols ? syms[i].value : int(i);
            ASSERT_EQ(get_vlc2(&gb, &h.vlc, depth), want)
                << "round " << round << " nb_bits " << nb_bits << " code " << i;
            pos += lens[i];
            ASSERT_EQ(get_bits_count(&gb), pos);
        }
    }
    EXPECT_GT(built, 300);
}

TEST(Vlc, DecodesEveryCodeMsbFirst) {
    decode_every_code<false>(11);
}
TEST(Vlc, DecodesEveryCodeLsbFirst) {
    decode_every_code<true>(12);
}

TEST(Vlc, RejectsBadCodeSets) {
    struct Case {
        const char* what;
        std::vector<uint8_t> lens;
        std::vector<uint32_t> codes;
        int nb_bits;
        const char* message;
    };
    const Case cases[] = {
        {"a code is a prefix of another", {1, 2}, {0, 1}, 4, "incorrect codes\n"},
        {"the longer one first", {2, 1}, {1, 0}, 4, "incorrect codes\n"},
        {"duplicate code", {3, 3}, {5, 5}, 4, "incorrect codes\n"},
        {"prefix of a code longer than the first level",
         {2, 9},
         {2, 0x140},
         3,
         "incorrect codes\n"},
        {"longer code first, across levels", {9, 2}, {0x140, 2}, 3, "incorrect codes\n"},
        {"clash inside a sub-table", {10, 12}, {0x3FF, 0xFFE}, 4, "incorrect codes\n"},
        {"longer than 32 bits", {1, 33}, {0, 1}, 8, "more than 32"},
        {"value wider than its length", {1, 2}, {0, 4}, 8, "does not fit"},
        {"first level too narrow", {1}, {0}, 0, "parameters"},
        {"first level too wide", {1}, {0}, 16, "parameters"},
    };
    for (const Case& c : cases) {
        VlcHolder h;
        LogCapture log;
        EXPECT_EQ(init_vlc(&h.vlc, c.nb_bits, int(c.lens.size()), c.lens.data(), 1, 1,
                           c.codes.data(), 4, 4, 0),
                  -1)
            << c.what;
        EXPECT_NE(g_log.find(c.message), std::string::npos) << c.what << ": " << g_log;
        EXPECT_EQ(h.vlc.table, nullptr) << c.what;
        EXPECT_EQ(h.vlc.table_size, 0) << c.what;
    }
}

TEST(Vlc, ThirtyTwoBitCodes) {
    // A chain of codes 1, 01, 001, ... up to 32 bits, plus the all-zero 32-bit code.
    std::vector<uint8_t> lens;
    std::vector<uint32_t> codes;
    for (int len = 1; len <= 32; len++) {
        lens.push_back(uint8_t(len));
        codes.push_back(1);
    }
    lens.push_back(32);
    codes.push_back(0);
    VlcHolder h;
    ASSERT_EQ(0, init_vlc(&h.vlc, 5, int(lens.size()), lens.data(), 1, 1, codes.data(), 4, 4, 0));
    const uint8_t stream[] = {0, 0, 0, 1, 0, 0, 0, 0, 0x80};  // 31 zeros + 1, 32 zeros, 1
    BitReader gb;
    init_get_bits8(&gb, stream, sizeof(stream));
    EXPECT_EQ(get_vlc2(&gb, &h.vlc, 7), 31);
    EXPECT_EQ(get_vlc2(&gb, &h.vlc, 7), 32);
    EXPECT_EQ(get_vlc2(&gb, &h.vlc, 7), 0);
    EXPECT_EQ(get_bits_count(&gb), 65);
}

TEST(Vlc, InvalidPatternsAndTruncatedInput) {
    // 0, 10, 110 and 1110xx (four of six bits): 1111... and 11101x... missing.
    const uint8_t lens[] = {1, 2, 3, 6, 6};
    const uint16_t codes[] = {0, 2, 6, 0x38, 0x39};
    VlcHolder h;
    ASSERT_EQ(0, init_vlc(&h.vlc, 2, 5, lens, 1, 1, codes, 2, 2, 0));
    struct Case {
        uint8_t byte;
        int want;
    };
    const Case cases[] = {{0x00, 0}, {0x80, 1},  {0xC0, 2},  {0xE0, 3},
                          {0xE4, 4}, {0xF0, -1}, {0xE8, -1}, {0xFF, -1}};
    for (const Case& c : cases) {
        BitReader gb;
        init_get_bits8(&gb, &c.byte, 1);
        EXPECT_EQ(get_vlc2(&gb, &h.vlc, 3), c.want) << int(c.byte);
    }
    // Too few levels allowed for a long code: an error, not a sub-table offset.
    const uint8_t e4 = 0xE4;
    BitReader gb;
    init_get_bits8(&gb, &e4, 1);
    EXPECT_EQ(get_vlc2(&gb, &h.vlc, 1), -1);

    // Decoding random bytes until the end stays inside the buffer (ASan) and
    // is seen through get_bits_left.
    std::mt19937 rng(7);
    for (int size = 0; size < 20; size++) {
        std::vector<uint8_t> buf(static_cast<size_t>(size));
        for (auto& b : buf)
            b = uint8_t(rng());
        BitReader r;
        init_get_bits8(&r, buf.data(), size);
        int guard = 0;
        while (get_bits_left(&r) > 0 && guard++ < 1000)
            if (get_vlc2(&r, &h.vlc, 3) < 0)
                skip_bits(&r, 1);
        EXPECT_LE(get_bits_left(&r), 0);
        EXPECT_GE(get_bits_left(&r), -6);
    }
}

TEST(Vlc, StaticTableIsBuiltOnce) {
    const uint8_t lens[] = {1, 1};
    const uint8_t codes[] = {0, 1};
    const uint8_t syms[] = {7, 9};
    static VlcTable table;  // as a codec's process-wide table
    ASSERT_EQ(0,
              init_vlc_sparse(&table, 3, 2, lens, 1, 1, codes, 1, 1, syms, 1, 1, VLC_FLAG_STATIC));
    const VlcEntry* first = table.table;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(table.table_size, 8);
    // A second build, even with codes that would fail, keeps the table.
    const uint8_t bad[] = {0, 0};
    EXPECT_EQ(0,
              init_vlc_sparse(&table, 3, 2, lens, 1, 1, bad, 1, 1, nullptr, 0, 0, VLC_FLAG_STATIC));
    EXPECT_EQ(table.table, first);
    const uint8_t byte = 0x40;  // 0 then 1
    BitReader gb;
    init_get_bits8(&gb, &byte, 1);
    EXPECT_EQ(get_vlc2(&gb, &table, 1), 7);
    EXPECT_EQ(get_vlc2(&gb, &table, 1), 9);
    free_vlc(&table);
    EXPECT_EQ(table.table, nullptr);
    free_vlc(&table);  // freeing twice is harmless
}

// MPEG-1 DC luminance sizes (ISO/IEC 11172-2 Table B.5a): known codes of a real table.
TEST(Vlc, MpegDcLuminanceSizes) {
    const uint16_t codes[] = {0x4, 0x0, 0x1, 0x5, 0x6, 0xe, 0x1e, 0x3e, 0x7e, 0xfe, 0x1fe, 0x1ff};
    const uint8_t lens[] = {3, 2, 2, 3, 3, 4, 5, 6, 7, 8, 9, 9};
    VlcHolder h;
    ASSERT_EQ(0, init_vlc(&h.vlc, 9, 12, lens, 1, 1, codes, 2, 2, 0));
    StreamBuilder sb;
    for (int i = 11; i >= 0; i--)
        sb.put_code(codes[i], lens[i], false);
    const auto bytes = sb.bytes(false);
    BitReader gb;
    init_get_bits(&gb, bytes.data(), int64_t(sb.bits.size()));
    for (int i = 11; i >= 0; i--)
        EXPECT_EQ(get_vlc2(&gb, &h.vlc, 1), i);
}

}  // namespace
