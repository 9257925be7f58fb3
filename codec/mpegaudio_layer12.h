#pragma once
// What the portable layer I and II dequantisation and its processor-specific kernel share.
#include <cstdint>

// The dequantisation of one row of 32 subband samples, dequant_value by lane, in the form
// the SIMD kernel wants: 64-bit lanes in the order of the even then the odd samples of each
// group of 8 (k = 8g + 4h + l stands for subband 8g + 2l + h), with the arithmetic shift by
// way of a logical one: (v * mult + add) >> shift (logical) - sub, where add = 2^63 +
// 2^(shift - 1) and sub = 2^(63 - shift).
struct RowQuant {
    int64_t mult[32];
    uint64_t add[32];
    uint64_t shift[32];
    uint64_t sub[32];

    static int lane(int sb) { return (sb & ~7) + 4 * (sb & 1) + ((sb & 7) >> 1); }
    void set(int sb, int32_t m, int sh) {
        const int k = lane(sb);
        mult[k] = m;
        add[k] = uint64_t(1) << 63 | uint64_t(1) << (sh - 1);
        shift[k] = uint64_t(sh);
        sub[k] = uint64_t(1) << (63 - sh);
    }
};

// Dequantises rows (rows x 32 codes, in place) that share q.
using DequantRowsFn = void (*)(int32_t (*row)[32], const RowQuant* q, int rows);

// The processor-specific kernel for the flags cpu (the same results as the portable one;
// q 32-byte aligned), or null.
DequantRowsFn tq_mpa_dequant_rows_x86(unsigned cpu);
