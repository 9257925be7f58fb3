// The encoder's cost tables against the standard's code tables: every AC code's
// length, the escapes' real lengths, vector costs decoded back through the
// decoder's motion-code table, f_code ranges and intra DC codes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "codec/bitreader.h"
#include "codec/bitwriter.h"
#include "codec/mpeg12_tables.h"
#include "codec/mpeg12enc_tables.h"

namespace {

const Mpeg12EncTables& tables() {
    const Mpeg12EncTables* t = tq_mpeg12_enc_tables();
    EXPECT_NE(t, nullptr);
    return *t;
}

TEST(Mpeg12EncTables, AcLengthsFollowTheCodeTables) {
    const Mpeg12EncTables& t = tables();
    struct Case {
        AcLenTable table;
        const RunLevelTable* rl;
        // Length in bits of a whole escape, sign included: a 6-bit escape code, a 6-bit run and
        // the level, which takes 8 bits in the short MPEG-1 form (20) and 12 bits in MPEG-2 (24).
        int escape;
    } cases[] = {{AC_LEN_MPEG1, &tq_rl_mpeg1, 20},
                 {AC_LEN_MPEG2_B14, &tq_rl_mpeg1, 24},
                 {AC_LEN_MPEG2_B15, &tq_rl_mpeg2, 24}};
    for (const Case& c : cases) {
        // Every run and level starts out at the escape length, and the loop below overwrites just
        // the pairs that have a code of their own. A pair left out of the code table is thereby
        // checked as well.
        std::vector<int> expected(AC_LEN_RUNS * AC_LEN_LEVELS, c.escape);
        for (int i = 0; i < c.rl->n; i++) {
            const int run = c.rl->table_run[i], level = c.rl->table_level[i];
            // The extra bit is the sign, which the table's length leaves out: '11s' is stored as 2
            // and costs 3. Both signs of a level cost the same.
            expected[ac_len_index(run, level)] = c.rl->table_vlc[i][1] + 1;
            expected[ac_len_index(run, -level)] = c.rl->table_vlc[i][1] + 1;
        }
        for (int run = 0; run < AC_LEN_RUNS; run++)
            for (int level = -64; level < 64; level++)
                ASSERT_EQ(t.ac_len[c.table][ac_len_index(run, level)],
                          expected[ac_len_index(run, level)])
                    << "table " << c.table << " run " << run << " level " << level;
    }
    // Spot values of Table B.14: (0, 1) is '11s', (1, 1) '011s', (0, 2) '0100s'.
    EXPECT_EQ(t.ac_len[AC_LEN_MPEG1][ac_len_index(0, 1)], 3);
    EXPECT_EQ(t.ac_len[AC_LEN_MPEG1][ac_len_index(1, -1)], 4);
    EXPECT_EQ(t.ac_len[AC_LEN_MPEG1][ac_len_index(0, 2)], 5);
    // Table B.15: (0, 1) is '10s'.
    EXPECT_EQ(t.ac_len[AC_LEN_MPEG2_B15][ac_len_index(0, 1)], 3);
    // With 0 as first argument the length depends on the level: 127 fits the 8-bit field, while
    // -128 needs the 16-bit form, 6 + 6 + 16 = 28. With 1 the level field is 12 bits wide, so even
    // 2047 stays at 24.
    EXPECT_EQ(tq_mpeg12_escape_len(0, 127), 20);
    EXPECT_EQ(tq_mpeg12_escape_len(0, -128), 28);
    EXPECT_EQ(tq_mpeg12_escape_len(1, 2047), 24);
}

// Writes a vector difference as the bitstream writer does and reads it back with
// the decoder's motion-code table: the cost must be the number of bits read.
TEST(Mpeg12EncTables, VectorCostsAreTheCodedLengths) {
    const Mpeg12EncTables& t = tables();
    ASSERT_GE(tq_mpeg12_init_vlcs(), 0);
    uint8_t buf[64] = {};
    for (int f_code = 1; f_code <= MV_MAX_FCODE; f_code++) {
        // r is the number of residual bits after the motion code. The range is half-open: f_code 1
        // covers -16 to 15, f_code 2 covers -32 to 31.
        const int r = f_code - 1, range = 16 << r;
        for (int d = -range; d < range; d++) {
            BitWriter pb;
            init_put_bits(&pb, buf, sizeof(buf));
            // Zero has a one-bit code with neither sign nor residual, and the formula below would
            // give it a magnitude of -1.
            if (d == 0) {
                put_bits(&pb, 1, 1);
            } else {
                // For f_code 2 and d = -6, a is 5, so the code is (5 >> 1) + 1 = 3, the sign bit 1
                // and the residual 1. The code stays within 1 to 16 over the whole range.
                const int a = std::abs(d) - 1;
                const int code = (a >> r) + 1;
                put_bits(&pb, tq_mpeg12_mbMotionVectorTable[code][1],
                         tq_mpeg12_mbMotionVectorTable[code][0]);
                put_bits(&pb, 1, d < 0);
                if (r)
                    put_bits(&pb, r, a & ((1 << r) - 1));
            }
            // Counted before the flush, so that padding cannot enter the length.
            const int written = int(put_bits_count(&pb));
            flush_put_bits(&pb);
            BitReader gb;
            init_get_bits(&gb, buf, 8 * int(sizeof(buf)));
            const int code = get_vlc2(&gb, tq_mpeg12_mv_vlc.table, 9, 2);
            ASSERT_GE(code, 0);
            // Only the length matters here, so the sign and residual are skipped, not decoded.
            if (code)
                skip_bits(&gb, 1 + r);
            ASSERT_EQ(get_bits_count(&gb), written) << "f_code " << f_code << " d " << d;
            ASSERT_EQ(t.mv_cost[f_code][d + MV_TABLE_RANGE], written)
                << "f_code " << f_code << " d " << d;
        }
    }
}

TEST(Mpeg12EncTables, FcodeForVectorIsTheSmallestRange) {
    const Mpeg12EncTables& t = tables();
    struct Case {
        // The cases sit on both sides of the limits, which are lopsided: -16 still fits f_code 1
        // but 16 needs 2. A result of 0 means that no f_code covers the vector, as from 1024 up
        // and from -1025 down.
        int v, f;
    } cases[] = {{0, 1},    {15, 1},     {-16, 1},   {16, 2},    {-17, 2},     {31, 2},
                 {-32, 2},  {32, 3},     {1023, 7},  {-1024, 7}, {1024, 0},    {-1025, 0},
                 {2047, 0}, {-2048, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(t.fcode_for_vector[c.v + MV_TABLE_RANGE], c.f) << c.v;
}

TEST(Mpeg12EncTables, DcCodesDecodeBack) {
    const Mpeg12EncTables& t = tables();
    ASSERT_GE(tq_mpeg12_init_vlcs(), 0);
    for (int component = 0; component < 2; component++) {
        const VlcTable& vlc = component ? tq_mpeg12_dc_chroma_vlc : tq_mpeg12_dc_lum_vlc;
        for (int d = -DC_TABLE_RANGE; d <= DC_TABLE_RANGE; d++) {
            // An entry packs the length into the low 8 bits and the code above them; the code
            // holds the size prefix and the difference bits together.
            const uint32_t e = t.dc_code[component][d + DC_TABLE_RANGE];
            const int len = int(e & 0xFF);
            ASSERT_EQ(len, tq_mpeg12_dc_len(component, d));
            uint8_t buf[16] = {};
            BitWriter pb;
            init_put_bits(&pb, buf, sizeof(buf));
            put_bits(&pb, len, e >> 8);
            flush_put_bits(&pb);
            BitReader gb;
            init_get_bits(&gb, buf, 8 * int(sizeof(buf)));
            const int size = get_vlc2(&gb, vlc.table, 9, 2);
            ASSERT_GE(size, 0);
            int value = 0;
            // Size 0 means a difference of 0 with no further bits. For size 2, the bits '11' give
            // 3, while '01' starts with 0 and gives 1 - 3 = -2.
            if (size) {
                value = int(get_bits(&gb, size));
                if (!(value >> (size - 1)))  // a leading 0 marks a negative difference
                    value -= (1 << size) - 1;
            }
            ASSERT_EQ(value, d) << "component " << component;
            ASSERT_EQ(get_bits_count(&gb), len);
        }
    }
    EXPECT_EQ(tq_mpeg12_dc_len(0, 0), 3);     // '100'
    EXPECT_EQ(tq_mpeg12_dc_len(1, 0), 2);     // '00'
    EXPECT_EQ(tq_mpeg12_dc_len(0, 2047), 20); // size 11: '1111 1111 1' + 11 bits
}

TEST(Mpeg12EncTables, BuiltOnceUnderThreads) {
    std::vector<std::thread> threads;
    const Mpeg12EncTables* seen[8] = {};
    // Each thread writes only its own slot, so the array needs no lock, and the joins make the
    // pointers visible before they are compared.
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&seen, i] { seen[i] = tq_mpeg12_enc_tables(); });
    for (auto& th : threads)
        th.join();
    for (const Mpeg12EncTables* p : seen)
        EXPECT_EQ(p, seen[0]);
}

}  // namespace
