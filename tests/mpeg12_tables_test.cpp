// The MPEG-1/2 video code tables: structure of every code set, decoding of
// every code through the built tables, scans, quantiser tables and the
// run-level tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codec/bitreader.h"
#include "codec/bitwriter.h"
#include "codec/mpeg12_tables.h"
#include "codec/vlc.h"
#include "util/mem.h"

namespace {

struct Code {
    uint32_t code;
    int len;
    int sym;
};
using CodeSet = std::vector<Code>;

template <typename C, typename B>
CodeSet from_arrays(const C* codes, const B* bits, int n) {
    CodeSet s;
    for (int i = 0; i < n; i++)
        s.push_back({uint32_t(codes[i]), int(bits[i]), i});
    return s;
}

template <typename T, size_t N>
CodeSet from_pairs(const T (&tab)[N][2]) {
    CodeSet s;
    for (size_t i = 0; i < N; i++)
        s.push_back({uint32_t(tab[i][0]), int(tab[i][1]), int(i)});
    return s;
}

CodeSet from_pairs(const uint16_t (*tab)[2], int n) {
    CodeSet s;
    for (int i = 0; i < n; i++)
        s.push_back({tab[i][0], tab[i][1], i});
    return s;
}

CodeSet from_mb_types(const MbTypeCode* t, int n) {
    CodeSet s;
    for (int i = 0; i < n; i++)
        s.push_back({t[i].code, t[i].len, t[i].flags});
    return s;
}

std::string bit_string(const Code& c) {
    std::string s;
    for (int i = c.len - 1; i >= 0; i--)
        s += char('0' + ((c.code >> i) & 1));
    return s;
}

// Empty when the set is prefix-free and every code fits its length, else the
// first offending pair.
std::string prefix_fault(const CodeSet& set) {
    for (const Code& c : set)
        if (c.len <= 0 || c.len > 24 || (c.code >> c.len) != 0)
            return "bad code " + std::to_string(c.sym);
    for (size_t i = 0; i < set.size(); i++)
        for (size_t j = 0; j < set.size(); j++) {
            if (i == j)
                continue;
            const std::string a = bit_string(set[i]), b = bit_string(set[j]);
            if (a.size() <= b.size() && b.compare(0, a.size(), a) == 0)
                return a + " is a prefix of " + b;
        }
    return {};
}

// Sum of 2^-len in units of 2^-24 (exact).
int64_t kraft(const CodeSet& set) {
    int64_t sum = 0;
    for (const Code& c : set)
        sum += int64_t(1) << (24 - c.len);
    return sum;
}

constexpr int64_t ONE = int64_t(1) << 24;
constexpr int64_t unit(int len) {
    return int64_t(1) << (24 - len);
}

// The motion code set with the sign bit appended: symbol = signed motion code.
CodeSet signed_motion_codes() {
    CodeSet s;
    for (int m = 0; m <= 16; m++) {
        const uint32_t c = tq_mpeg12_mbMotionVectorTable[m][0];
        const int len = tq_mpeg12_mbMotionVectorTable[m][1];
        if (m == 0) {
            s.push_back({c, len, 0});
            continue;
        }
        s.push_back({c << 1, len + 1, m});
        s.push_back({(c << 1) | 1, len + 1, -m});
    }
    return s;
}

// Table B.14 as the first coefficient of a non-intra block sees it: run 0
// level 1 is '1' and there is no end of block.
CodeSet first_coefficient_codes() {
    CodeSet s = from_pairs(tq_rl_mpeg1.table_vlc, tq_rl_mpeg1.n + 1);
    s[0] = {1, 1, 0};
    return s;
}

struct StructureCase {
    const char* name;
    CodeSet set;
    size_t count;
    int64_t kraft;  // units of 2^-24
};

std::vector<StructureCase> structure_cases() {
    return {
        // 0000 0010 and 0000 0001 001..110 are unused.
        {"B.1 address increment", from_pairs(tq_mpeg12_mbAddrIncrTable), 36,
         ONE - unit(8) - 6 * unit(11)},
        {"B.2 I type", from_mb_types(tq_mpeg12_mb_type_i, 2), 2, ONE - unit(2)},
        {"B.3 P type", from_mb_types(tq_mpeg12_mb_type_p, 7), 7, ONE - unit(6)},
        {"B.4 B type", from_mb_types(tq_mpeg12_mb_type_b, 11), 11, ONE - unit(6)},
        // 0000 0000 0 is unused (it would start a start code).
        {"B.9 block pattern", from_pairs(tq_mpeg12_mbPatTable), 64, ONE - unit(9)},
        // 0000 0010 and 0000 000 are unused.
        {"B.10 motion code", from_pairs(tq_mpeg12_mbMotionVectorTable), 17,
         ONE - unit(8) - unit(7)},
        {"B.10 motion code with sign", signed_motion_codes(), 33, ONE - unit(8) - unit(7)},
        {"B.12 DC size luma",
         from_arrays(tq_mpeg12_vlc_dc_lum_code, tq_mpeg12_vlc_dc_lum_bits, 12), 12, ONE},
        {"B.13 DC size chroma",
         from_arrays(tq_mpeg12_vlc_dc_chroma_code, tq_mpeg12_vlc_dc_chroma_bits, 12), 12, ONE},
        // Lengths exclude the sign bit, so each signed code counts once at its
        // length. Only the start-code prefix of twelve zeros is unused.
        {"B.14 coefficients", from_pairs(tq_rl_mpeg1.table_vlc, tq_rl_mpeg1.n + 2), 113,
         ONE - unit(12)},
        {"B.14 first coefficient", first_coefficient_codes(), 112, ONE - unit(12)},
        // B.15 leaves unused the six 12-bit and four 13-bit codes whose B.14
        // coefficients it codes shorter, and the twelve zeros.
        {"B.15 coefficients", from_pairs(tq_rl_mpeg2.table_vlc, tq_rl_mpeg2.n + 2), 113,
         ONE - unit(12) - 6 * unit(12) - 4 * unit(13)},
    };
}

TEST(Mpeg12Tables, CodeSetsArePrefixFreeWithTheStandardsKraftSum) {
    for (const StructureCase& c : structure_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.set.size(), c.count);
        EXPECT_EQ(prefix_fault(c.set), "");
        EXPECT_EQ(kraft(c.set), c.kraft);
    }
}

TEST(Mpeg12Tables, MotionCodesAreSymmetricAndGrowWithMagnitude) {
    EXPECT_EQ(tq_mpeg12_mbMotionVectorTable[0][0], 1);
    EXPECT_EQ(tq_mpeg12_mbMotionVectorTable[0][1], 1);
    for (int m = 1; m < 16; m++)
        EXPECT_LE(tq_mpeg12_mbMotionVectorTable[m][1], tq_mpeg12_mbMotionVectorTable[m + 1][1])
            << m;
    // +m and -m differ only in the final sign bit.
    const CodeSet s = signed_motion_codes();
    for (size_t i = 1; i < s.size(); i += 2) {
        EXPECT_EQ(s[i].sym, -s[i + 1].sym);
        EXPECT_EQ(s[i].len, s[i + 1].len);
        EXPECT_EQ(s[i].code ^ s[i + 1].code, 1u);
    }
}

TEST(Mpeg12Tables, CoefficientTablesListEveryRunLevelPairOnceInOrder) {
    // Runs 0..31 with their largest levels, as both tables define them.
    const int max_level[32] = {40, 18, 5, 4, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                               2,  1,  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    for (const RunLevelTable* rl : {&tq_rl_mpeg1, &tq_rl_mpeg2}) {
        ASSERT_EQ(rl->n, 111);
        EXPECT_EQ(rl->last, rl->n);  // MPEG-1/2 codes carry no "last" flag
        int i = 0;
        for (int run = 0; run < 32; run++)
            for (int level = 1; level <= max_level[run]; level++, i++) {
                ASSERT_LT(i, rl->n);
                EXPECT_EQ(rl->table_run[i], run) << i;
                EXPECT_EQ(rl->table_level[i], level) << i;
            }
        EXPECT_EQ(i, rl->n);
        int longest = 0;
        for (int k = 0; k < rl->n + 2; k++)
            longest = std::max(longest, int(rl->table_vlc[k][1]));
        EXPECT_EQ(longest, 16);
        // Escape is '0000 01' in both.
        EXPECT_EQ(rl->table_vlc[rl->n][0], 1);
        EXPECT_EQ(rl->table_vlc[rl->n][1], 6);
    }
    EXPECT_EQ(bit_string({tq_rl_mpeg1.table_vlc[112][0], tq_rl_mpeg1.table_vlc[112][1], 0}), "10");
    EXPECT_EQ(bit_string({tq_rl_mpeg2.table_vlc[112][0], tq_rl_mpeg2.table_vlc[112][1], 0}),
              "0110");
    // The two tables agree on every code of 14 or more bits.
    for (int k = 0; k < 111; k++)
        if (tq_rl_mpeg1.table_vlc[k][1] >= 14 || tq_rl_mpeg2.table_vlc[k][1] >= 14) {
            EXPECT_EQ(tq_rl_mpeg1.table_vlc[k][0], tq_rl_mpeg2.table_vlc[k][0]) << k;
            EXPECT_EQ(tq_rl_mpeg1.table_vlc[k][1], tq_rl_mpeg2.table_vlc[k][1]) << k;
        }
}

// ---- Decoding through the built tables

class Mpeg12Vlc : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(tq_mpeg12_init_vlcs(), 0); }
};

// Writes every code of set in a shuffled order and decodes them back.
void round_trip(const CodeSet& set, const VlcTable* vlc, int max_depth, uint32_t seed) {
    std::vector<Code> order(set.begin(), set.end());
    std::mt19937 rng(seed);
    for (int pass = 0; pass < 3; pass++) {
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<uint8_t> buf(order.size() * 4 + 16);
        BitWriter pb;
        init_put_bits(&pb, buf.data(), int64_t(buf.size()));
        for (const Code& c : order)
            put_bits(&pb, c.len, c.code);
        flush_put_bits(&pb);
        BitReader gb;
        ASSERT_EQ(init_get_bits8(&gb, buf.data(), int64_t(buf.size())), 0);
        int64_t pos = 0;
        for (const Code& c : order) {
            ASSERT_EQ(get_vlc2(&gb, vlc, max_depth), c.sym) << bit_string(c);
            pos += c.len;
            ASSERT_EQ(get_bits_count(&gb), pos) << bit_string(c);
        }
    }
}

TEST_F(Mpeg12Vlc, EveryCodeDecodesToItsSymbol) {
    struct Case {
        const char* name;
        CodeSet set;
        const VlcTable* vlc;
        int bits;
    };
    const Case cases[] = {
        {"B.1", from_pairs(tq_mpeg12_mbAddrIncrTable), &tq_mpeg12_mbincr_vlc, 9},
        {"B.3", from_mb_types(tq_mpeg12_mb_type_p, 7), &tq_mpeg12_mb_ptype_vlc, 6},
        {"B.4", from_mb_types(tq_mpeg12_mb_type_b, 11), &tq_mpeg12_mb_btype_vlc, 6},
        {"B.9", from_pairs(tq_mpeg12_mbPatTable), &tq_mpeg12_mb_pat_vlc, 9},
        {"B.10", from_pairs(tq_mpeg12_mbMotionVectorTable), &tq_mpeg12_mv_vlc, 9},
        {"B.12", from_arrays(tq_mpeg12_vlc_dc_lum_code, tq_mpeg12_vlc_dc_lum_bits, 12),
         &tq_mpeg12_dc_lum_vlc, 9},
        {"B.13", from_arrays(tq_mpeg12_vlc_dc_chroma_code, tq_mpeg12_vlc_dc_chroma_bits, 12),
         &tq_mpeg12_dc_chroma_vlc, 9},
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.vlc->bits, c.bits);
        round_trip(c.set, c.vlc, 2, seed++);
    }
}

TEST_F(Mpeg12Vlc, UnusedPatternsAreInvalid) {
    struct Case {
        const char* name;
        const VlcTable* vlc;
        uint32_t pattern;  // left-aligned in 16 bits
    };
    const Case cases[] = {
        {"B.1 0000 0010", &tq_mpeg12_mbincr_vlc, 0x0200},
        {"B.1 0000 0001 010", &tq_mpeg12_mbincr_vlc, 0x0140},
        {"B.3 000000", &tq_mpeg12_mb_ptype_vlc, 0x0000},
        {"B.4 000000", &tq_mpeg12_mb_btype_vlc, 0x0000},
        {"B.9 0000 0000 0", &tq_mpeg12_mb_pat_vlc, 0x0000},
        {"B.10 0000 0010", &tq_mpeg12_mv_vlc, 0x0200},
        {"B.10 0000 000", &tq_mpeg12_mv_vlc, 0x0000},
    };
    for (const Case& c : cases) {
        const uint8_t buf[4] = {uint8_t(c.pattern >> 8), uint8_t(c.pattern), 0, 0};
        BitReader gb;
        ASSERT_EQ(init_get_bits8(&gb, buf, 4), 0);
        EXPECT_EQ(get_vlc2(&gb, c.vlc, 2), -1) << c.name;
    }
}

// Decodes one entry of a run-level table the way the decoder does.
RunLevelVlcEntry rl_lookup(BitReader* gb, const RunLevelTable* rl) {
    int bits = 9;
    RunLevelVlcEntry e = rl->rl_vlc[show_bits(gb, bits)];
    for (int depth = 1; e.len < 0; depth++) {
        EXPECT_LT(depth, 3) << "more than two lookups";
        if (depth >= 3)
            break;
        skip_shown_bits(gb, bits);
        bits = -e.len;
        const int idx = e.level + int(show_bits(gb, bits));
        EXPECT_LT(idx, rl->rl_vlc_size);
        if (idx >= rl->rl_vlc_size)
            break;
        e = rl->rl_vlc[idx];
    }
    if (e.len > 0)
        skip_shown_bits(gb, e.len);
    return e;
}

TEST_F(Mpeg12Vlc, RunLevelTablesDecodeEveryCodeEscapeAndEndOfBlock) {
    for (const RunLevelTable* rl : {&tq_rl_mpeg1, &tq_rl_mpeg2}) {
        ASSERT_NE(rl->rl_vlc, nullptr);
        ASSERT_GT(rl->rl_vlc_size, 512);
        // Every entry is a code, a sub-table inside the table, or invalid.
        for (int i = 0; i < rl->rl_vlc_size; i++) {
            const RunLevelVlcEntry& e = rl->rl_vlc[i];
            if (e.len < 0) {
                EXPECT_GE(e.level, 512);
                EXPECT_LE(e.level + (1 << -e.len), rl->rl_vlc_size);
            } else if (e.len == 0) {
                EXPECT_EQ(e.run, 65);
                EXPECT_EQ(e.level, 64);
            }
        }
        // All codes with sign bits, escape and end of block, shuffled.
        std::vector<int> order;
        for (int k = 0; k < rl->n + 2; k++)
            order.push_back(k);
        std::mt19937 rng(7);
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<uint8_t> buf(order.size() * 4 + 16);
        BitWriter pb;
        init_put_bits(&pb, buf.data(), int64_t(buf.size()));
        for (size_t j = 0; j < order.size(); j++) {
            const int k = order[j];
            put_bits(&pb, rl->table_vlc[k][1], rl->table_vlc[k][0]);
            if (k < rl->n)
                put_bits(&pb, 1, j & 1);
        }
        flush_put_bits(&pb);
        BitReader gb;
        ASSERT_EQ(init_get_bits8(&gb, buf.data(), int64_t(buf.size())), 0);
        for (size_t j = 0; j < order.size(); j++) {
            const int k = order[j];
            const int64_t start = get_bits_count(&gb);
            const RunLevelVlcEntry e = rl_lookup(&gb, rl);
            EXPECT_EQ(get_bits_count(&gb) - start, rl->table_vlc[k][1]) << k;
            if (k == rl->n) {
                EXPECT_EQ(e.run, 65) << "escape";
                EXPECT_EQ(e.level, 0) << "escape";
            } else if (k == rl->n + 1) {
                EXPECT_EQ(e.run, 0) << "end of block";
                EXPECT_EQ(e.level, 127) << "end of block";
            } else {
                EXPECT_EQ(e.run, rl->table_run[k] + 1) << k;
                EXPECT_EQ(e.level, rl->table_level[k]) << k;
                EXPECT_EQ(get_bits1(&gb), uint32_t(j & 1)) << "sign of " << k;
            }
        }
        // Twelve zero bits start no code.
        const uint8_t zeros[4] = {0, 0x0f, 0xff, 0xff};
        init_get_bits8(&gb, zeros, 4);
        const RunLevelVlcEntry bad = rl_lookup(&gb, rl);
        EXPECT_EQ(bad.len, 0);
        EXPECT_EQ(bad.run, 65);
        EXPECT_EQ(bad.level, 64);
    }
}

TEST_F(Mpeg12Vlc, B15LeavesTheCodesItMovedUnused) {
    // 0000 0001 1101 is run 0 level 8 in B.14 and no code in B.15.
    const uint8_t buf[4] = {0x01, 0xd0, 0, 0};
    BitReader gb;
    init_get_bits8(&gb, buf, 4);
    const RunLevelVlcEntry b14 = rl_lookup(&gb, &tq_rl_mpeg1);
    EXPECT_EQ(b14.run, 1);
    EXPECT_EQ(b14.level, 8);
    init_get_bits8(&gb, buf, 4);
    EXPECT_EQ(rl_lookup(&gb, &tq_rl_mpeg2).len, 0);
}

// The decoder's wide table against the 9-bit one (whose codes the test above checks one
// by one): every 17-bit pattern, which covers the longest code, resolves to the same
// length, run and level, in at most two lookups, without leaving the table. Every entry
// that is not a coefficient has a run past 64, which the decoder's single index test needs.
TEST_F(Mpeg12Vlc, WideRunLevelTablesAgreeWithTheNarrowOnesOnEveryPattern) {
    struct Layout {
        const RunLevelTable* rl;
        const RunLevelWideEntry* wide;
        int wide_size;
    };
    const Layout layouts[] = {{&tq_rl_mpeg1, tq_rl_mpeg1_wide, tq_rl_mpeg1_wide_size},
                              {&tq_rl_mpeg2, tq_rl_mpeg2_wide, tq_rl_mpeg2_wide_size}};
    for (const Layout& l : layouts) {
        ASSERT_NE(l.wide, nullptr);
        ASSERT_GE(l.wide_size, 1 << RL_WIDE_BITS);
        int one_lookup = 0, codes = 0;
        for (uint32_t pattern = 0; pattern < (1u << 17); pattern++) {
            const uint8_t buf[4] = {uint8_t(pattern >> 9), uint8_t(pattern >> 1),
                                    uint8_t(pattern << 7), 0};
            BitReader gb;
            ASSERT_EQ(init_get_bits8(&gb, buf, 4), 0);
            const RunLevelVlcEntry narrow = rl_lookup(&gb, l.rl);
            const int64_t narrow_bits = get_bits_count(&gb);

            init_get_bits8(&gb, buf, 4);
            RunLevelWideEntry e = l.wide[show_bits(&gb, RL_WIDE_BITS)];
            int consumed = 0;
            if (e.len < 0) {
                skip_shown_bits(&gb, RL_WIDE_BITS);
                consumed = RL_WIDE_BITS;
                const int idx = e.level + int(show_bits(&gb, -e.len));
                ASSERT_LT(idx, l.wide_size) << pattern;
                e = l.wide[idx];
                ASSERT_GE(e.len, 0) << "more than two lookups at " << pattern;
            } else {
                one_lookup += e.len > 0;
            }
            // End of block carries a run past the block in the wide table.
            ASSERT_EQ(e.run, narrow.level == 127 ? RL_WIDE_EOB_RUN : narrow.run) << pattern;
            if (e.level == 0 || e.level >= 64) {
                ASSERT_GE(e.run, 65) << pattern;
            }
            ASSERT_EQ(e.level, narrow.level) << pattern;
            if (e.len == 0) {
                ASSERT_EQ(narrow.len, 0) << pattern;
                continue;
            }
            codes++;
            // A coefficient's length counts its sign bit.
            const bool coefficient = e.level > 0 && e.level < 64;
            ASSERT_EQ(consumed + e.len, narrow_bits + coefficient) << pattern;
        }
        // Codes that fit the first level with their sign take one lookup: at least
        // 15/16 of the valid patterns.
        EXPECT_GE(one_lookup * 16, codes * 15);
    }
}

TEST_F(Mpeg12Vlc, ConcurrentInitBuildsOnce) {
    const VlcEntry* before = tq_mpeg12_mb_pat_vlc.table;
    const RunLevelVlcEntry* rl_before = tq_rl_mpeg1.rl_vlc;
    std::vector<std::thread> threads;
    std::vector<int> results(8, 1);
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&results, i] {
            results[i] = tq_mpeg12_init_vlcs() | init_rl(&tq_rl_mpeg1, nullptr) |
                         tq_init_rl_vlc(&tq_rl_mpeg2);
        });
    for (std::thread& t : threads)
        t.join();
    for (int r : results)
        EXPECT_EQ(r, 0);
    EXPECT_EQ(tq_mpeg12_mb_pat_vlc.table, before);
    EXPECT_EQ(tq_rl_mpeg1.rl_vlc, rl_before);
}

// ---- init_rl

struct SlowRl {
    int index_run[65];
    int max_level[65];
    int max_run[65];
};

SlowRl slow_rl(const RunLevelTable* rl, int last) {
    SlowRl s{};
    for (int r = 0; r <= 64; r++) {
        s.index_run[r] = rl->n;
        for (int i = rl->n - 1; i >= 0; i--)
            if ((i >= rl->last) == (last != 0) && rl->table_run[i] == r)
                s.index_run[r] = i;
    }
    for (int i = 0; i < rl->n; i++) {
        if ((i >= rl->last) != (last != 0))
            continue;
        s.max_level[rl->table_run[i]] = std::max(s.max_level[rl->table_run[i]],
                                                 int(rl->table_level[i]));
        s.max_run[rl->table_level[i]] = std::max(s.max_run[rl->table_level[i]],
                                                 int(rl->table_run[i]));
    }
    return s;
}

void expect_derived_tables(const RunLevelTable* rl) {
    for (int last = 0; last < 2; last++) {
        SCOPED_TRACE(last);
        const SlowRl s = slow_rl(rl, last);
        for (int k = 0; k <= 64; k++) {
            EXPECT_EQ(rl->index_run[last][k], s.index_run[k]) << k;
            EXPECT_EQ(rl->max_level[last][k], s.max_level[k]) << k;
            EXPECT_EQ(rl->max_run[last][k], s.max_run[k]) << k;
        }
    }
    // The encoder finds a code as index_run + level - 1.
    for (int run = 0; run <= 64; run++)
        for (int level = 1; level <= rl->max_level[0][run]; level++) {
            const int i = rl->index_run[0][run] + level - 1;
            EXPECT_EQ(rl->table_run[i], run);
            EXPECT_EQ(rl->table_level[i], level);
        }
}

TEST_F(Mpeg12Vlc, InitRlMatchesASlowRecomputation) {
    for (RunLevelTable* rl : {&tq_rl_mpeg1, &tq_rl_mpeg2}) {
        expect_derived_tables(rl);
        // A second call keeps the filled tables.
        uint8_t* const ir = rl->index_run[0];
        RunLevelStaticStore other;
        EXPECT_EQ(init_rl(rl, &other), 0);
        EXPECT_EQ(rl->index_run[0], ir);
    }
    EXPECT_EQ(tq_rl_mpeg1.max_level[0][0], 40);
    EXPECT_EQ(tq_rl_mpeg1.max_run[0][1], 31);
    EXPECT_EQ(tq_rl_mpeg1.index_run[0][31], 110);
    EXPECT_EQ(tq_rl_mpeg1.index_run[0][32], 111);  // no code for run 32
}

TEST(Mpeg12Tables, InitRlFillsBothHalvesInStaticOrAllocatedStorage) {
    // A table with a last half, to exercise the split the MPEG tables lack.
    static const uint16_t vlc[6][2] = {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {0, 5}};
    static const int8_t run[4] = {0, 2, 0, 5};
    static const int8_t level[4] = {1, 1, 3, 1};
    for (bool use_static : {true, false}) {
        SCOPED_TRACE(use_static);
        RunLevelTable rl = {4, 2, vlc, run, level, {}, {}, {}, nullptr, 0};
        RunLevelStaticStore store;
        ASSERT_EQ(init_rl(&rl, use_static ? &store : nullptr), 0);
        if (use_static) {
            EXPECT_EQ(rl.index_run[1], store.index_run[1]);
        }
        expect_derived_tables(&rl);
        EXPECT_EQ(rl.index_run[1][0], 2);
        EXPECT_EQ(rl.max_level[1][0], 3);
        EXPECT_EQ(rl.max_run[1][1], 5);
        EXPECT_EQ(rl.max_level[0][2], 1);
        if (!use_static)
            av_free(rl.max_level[0]);  // the block that holds all six
    }
}

// ---- Scans and quantiser tables

bool is_permutation64(const uint8_t* p) {
    bool seen[64] = {};
    for (int i = 0; i < 64; i++) {
        if (p[i] >= 64 || seen[p[i]])
            return false;
        seen[p[i]] = true;
    }
    return true;
}

TEST(Mpeg12Tables, ScansArePermutationsOfTheStandardOrders) {
    EXPECT_TRUE(is_permutation64(tq_zigzag_direct));
    EXPECT_TRUE(is_permutation64(tq_alternate_vertical_scan));
    EXPECT_TRUE(is_permutation64(tq_alternate_horizontal_scan));

    // Zigzag: walk the anti-diagonals, alternating direction, starting rightwards.
    int i = 0;
    for (int d = 0; d < 15; d++)
        for (int k = 0; k <= d; k++) {
            const int v = d % 2 ? k : d - k;  // row
            const int u = d - v;              // column
            if (u > 7 || v > 7)
                continue;
            EXPECT_EQ(tq_zigzag_direct[i], v * 8 + u) << i;
            i++;
        }
    EXPECT_EQ(i, 64);

    // Alternate scan as 13818-2 prints it: the scan index at each (row, column).
    const int alternate_index[64] = {
        0,  4,  6,  20, 22, 36, 38, 52,  //
        1,  5,  7,  21, 23, 37, 39, 53,  //
        2,  8,  19, 24, 34, 40, 50, 54,  //
        3,  9,  18, 25, 35, 41, 51, 55,  //
        10, 17, 26, 30, 42, 46, 56, 60,  //
        11, 16, 27, 31, 43, 47, 57, 61,  //
        12, 15, 28, 32, 44, 48, 58, 62,  //
        13, 14, 29, 33, 45, 49, 59, 63,  //
    };
    for (int s = 0; s < 64; s++) {
        EXPECT_EQ(alternate_index[tq_alternate_vertical_scan[s]], s) << s;
        // The horizontal scan is the vertical one transposed.
        const int p = tq_alternate_vertical_scan[s];
        EXPECT_EQ(tq_alternate_horizontal_scan[s], (p % 8) * 8 + p / 8) << s;
    }
}

TEST(Mpeg12Tables, QuantiserDefaultsAndScales) {
    const uint16_t intra[64] = {
        8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
        19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
        22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
        26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83,
    };
    EXPECT_EQ(std::memcmp(tq_mpeg1_default_intra_matrix, intra, sizeof(intra)), 0);
    for (int k = 0; k < 64; k++)
        EXPECT_EQ(tq_mpeg1_default_non_intra_matrix[k], 16);

    EXPECT_EQ(tq_mpeg2_dc_scale_table[0], tq_mpeg1_dc_scale_table);
    for (int p = 0; p < 4; p++)
        for (int q = 0; q < 128; q++)
            ASSERT_EQ(tq_mpeg2_dc_scale_table[p][q], 8 >> p) << p << " " << q;

    // Table 7-6 grows in steps of 1, 2, 4, 8 over groups of eight codes.
    EXPECT_EQ(tq_mpeg2_non_linear_qscale[0], 0);
    for (int c = 1; c < 32; c++) {
        const int expect = c <= 8 ? c : c <= 16 ? 2 * c - 8 : c <= 24 ? 4 * c - 40 : 8 * c - 136;
        EXPECT_EQ(tq_mpeg2_non_linear_qscale[c], expect) << c;
    }
}

TEST(Mpeg12Tables, SequenceConstants) {
    const double fps[15] = {0, 24000 / 1001.0, 24, 25, 30000 / 1001.0, 30, 50, 60000 / 1001.0,
                            60, 15, 5, 10, 12, 15, 0};
    for (int i = 0; i < 15; i++) {
        const AVRatio r = tq_frame_rate_tab[i];
        if (fps[i] == 0) {
            EXPECT_EQ(r.num, 0) << i;
            EXPECT_EQ(r.den, 0) << i;
        } else {
            EXPECT_DOUBLE_EQ(double(r.num) / r.den, fps[i]) << i;
        }
    }
    // Pel aspects: square at 1, rising from 0.6735 to 1.2015 over 2..14.
    EXPECT_EQ(tq_mpeg1_aspect[1], 1.0f);
    for (int i = 2; i < 14; i++)
        EXPECT_LT(tq_mpeg1_aspect[i], tq_mpeg1_aspect[i + 1]) << i;
    EXPECT_FLOAT_EQ(tq_mpeg1_aspect[8], 0.9157f);   // 625-line CCIR 601
    EXPECT_FLOAT_EQ(tq_mpeg1_aspect[12], 1.0950f);  // 525-line CCIR 601
    EXPECT_EQ(tq_mpeg1_aspect[0], 0.0f);
    EXPECT_EQ(tq_mpeg1_aspect[15], 0.0f);
    const AVRatio dar[5] = {{0, 1}, {1, 1}, {4, 3}, {16, 9}, {221, 100}};
    for (int i = 0; i < 16; i++) {
        const AVRatio want = i < 5 ? dar[i] : AVRatio{0, 1};
        EXPECT_EQ(tq_mpeg2_aspect[i].num, want.num) << i;
        EXPECT_EQ(tq_mpeg2_aspect[i].den, want.den) << i;
    }
}

}  // namespace
