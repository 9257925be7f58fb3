// codec/mpeg12enc_tables.cpp: the encoder's cost tables, derived from the code tables.
#include "codec/mpeg12enc_tables.h"

#include <cstdlib>

#include "codec/mpeg12_tables.h"
#include "util/mem.h"

namespace {

// Bit length of a non-negative value: 0 for 0, else floor(log2(v)) + 1.
int bit_length(unsigned v) {
    int n = 0;
    while (v) {
        n++;
        v >>= 1;
    }
    return n;
}

// Each entry starts at the escape length and is lowered only where the table has a code for the
// run and level, so level 0 keeps the escape price. The sign does not change the length: level and
// -level look up the same code.
void fill_ac_len(uint8_t* len, const RunLevelTable& rl, int mpeg2) {
    for (int run = 0; run < AC_LEN_RUNS; run++) {
        for (int level = -64; level < 64; level++) {
            const int alevel = std::abs(level);
            int bits = tq_mpeg12_escape_len(mpeg2, level);
            if (alevel > 0 && alevel <= rl.max_level[0][run]) {
                // index_run gives the run's code for level 1 and higher levels follow it directly,
                // so level 3 sits two entries further on.
                const int code = rl.index_run[0][run] + alevel - 1;
                if (code < rl.n)
                    bits = rl.table_vlc[code][1] + 1;  // the code and its sign bit
            }
            len[ac_len_index(run, level)] = uint8_t(bits);
        }
    }
}

void fill_mv_tables(Mpeg12EncTables* t) {
    for (int f_code = 1; f_code <= MV_MAX_FCODE; f_code++) {
        const int r = f_code - 1;
        for (int d = -MV_TABLE_RANGE; d < MV_TABLE_RANGE; d++) {
            int bits;
            if (d == 0) {
                bits = 1;  // the code '1'
            } else {
                // Each code covers 1 << r magnitudes, and r extra bits choose among them. With
                // f_code 3 (r = 2), d = -7 gives (6 >> 2) + 1 = code 2, costing that code's length
                // plus a sign bit and 2 more.
                const int code = ((std::abs(d) - 1) >> r) + 1;
                if (code <= 16)
                    bits = tq_mpeg12_mbMotionVectorTable[code][1] + 1 + r;
                else
                    bits = f_code + 11;
            }
            t->mv_cost[f_code][d + MV_TABLE_RANGE] = uint8_t(bits);
        }
    }
    for (int v = -MV_TABLE_RANGE; v < MV_TABLE_RANGE; v++) {
        int f = 0;
        for (int f_code = 1; f_code <= MV_MAX_FCODE; f_code++) {
            // The range is half open: f_code 1 holds -16..15, f_code 2 holds -32..31. Going
            // upwards and stopping at the first match yields the smallest; components outside
            // -1024..1023 fit none and stay 0.
            const int range = 16 << (f_code - 1);
            if (v >= -range && v < range) {
                f = f_code;
                break;
            }
        }
        t->fcode_for_vector[v + MV_TABLE_RANGE] = uint8_t(f);
    }
}

uint32_t dc_entry(int component, int diff) {
    const int size = bit_length(unsigned(std::abs(diff)));
    // A negative difference is sent as the low size bits of diff - 1: -5 has size 3, and -6 & 7
    // gives 2 (binary 010). For 0 the mask is empty, so only the size code remains.
    const uint32_t bits = diff > 0 ? uint32_t(diff) : uint32_t(diff - 1) & ((1u << size) - 1);
    const int size_len = component ? tq_mpeg12_vlc_dc_chroma_bits[size]
                                   : tq_mpeg12_vlc_dc_lum_bits[size];
    const uint32_t size_code = component ? tq_mpeg12_vlc_dc_chroma_code[size]
                                         : tq_mpeg12_vlc_dc_lum_code[size];
    const uint32_t code = (size_code << size) | bits;
    return (code << 8) | uint32_t(size_len + size);
}

const Mpeg12EncTables* build() {
    // This comes before the allocation, so a failure here leaves nothing to free.
    if (tq_mpeg12_init_vlcs() < 0)
        return nullptr;
    auto* t = static_cast<Mpeg12EncTables*>(av_mallocz(sizeof(Mpeg12EncTables)));
    if (!t)
        return nullptr;
    fill_ac_len(t->ac_len[AC_LEN_MPEG1], tq_rl_mpeg1, 0);
    fill_ac_len(t->ac_len[AC_LEN_MPEG2_B14], tq_rl_mpeg1, 1);
    fill_ac_len(t->ac_len[AC_LEN_MPEG2_B15], tq_rl_mpeg2, 1);
    fill_mv_tables(t);
    for (int component = 0; component < 2; component++)
        for (int d = -DC_TABLE_RANGE; d <= DC_TABLE_RANGE; d++)
            t->dc_code[component][d + DC_TABLE_RANGE] = dc_entry(component, d);
    return t;  // lives for the process
}

}  // namespace

const Mpeg12EncTables* tq_mpeg12_enc_tables() noexcept {
    static const Mpeg12EncTables* const tables = build();
    return tables;
}

int tq_mpeg12_dc_len(int component, int difference) noexcept {
    // Computed directly instead of read from dc_code, so differences beyond DC_TABLE_RANGE can be
    // priced too: 300 has size 9. The size must still lie inside the code length arrays.
    const int size = bit_length(unsigned(std::abs(difference)));
    const int size_len = component ? tq_mpeg12_vlc_dc_chroma_bits[size]
                                   : tq_mpeg12_vlc_dc_lum_bits[size];
    return size_len + size;
}
