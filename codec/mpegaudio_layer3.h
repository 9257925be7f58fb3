#pragma once
// What the portable layer III stages and their processor-specific kernels share.
#include <cstdint>

// The requantisation of one quantised value with exponent e4.
using MpaRequantFn = int32_t (*)(int32_t qv, int e4);

struct MpaLayer3Kernels {
    // Values of magnitude up to 15 from one row of the small table (row[x] for
    // -15 <= x <= 15) from index i on, eight at a time, a group with a larger value through
    // requant; with overrun the last group may run past end. Returns where it stopped.
    int (*requant_small)(int32_t* xr, const int32_t* q, int i, int end, bool overrun,
                         const int32_t* row, int e4, MpaRequantFn requant);
    // Middle/side over the first n values of both channels (n a multiple of 8), with the
    // factor k = 1 / sqrt(2) in 30 fractional bits.
    void (*ms_stereo)(int32_t* l, int32_t* r, int n, int32_t k);
    // The integer butterflies of subband boundaries 1 .. n with the coefficients cs, ca.
    void (*antialias_int)(int32_t* xr, int n, const int32_t* cs, const int32_t* ca);
};

// The processor-specific kernels for the flags cpu; null entries where there are none.
MpaLayer3Kernels tq_mpa_layer3_x86(unsigned cpu);
