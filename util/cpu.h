#pragma once
// The processor's instruction-set extensions, detected once, as one mask that every
// processor-specific choice in the libraries reads. Tests and fuzzers narrow it to
// compare the portable and the faster paths; the environment variable TAVRIN_CPU_MASK
// (a number, "0x" for hexadecimal) narrows it for a whole run, and TAVRIN_CPU_MASK=0
// forces every portable path.
#include <cstddef>

inline constexpr unsigned CPU_FLAG_SSE2 = 1u << 0;
inline constexpr unsigned CPU_FLAG_SSE3 = 1u << 1;
inline constexpr unsigned CPU_FLAG_SSSE3 = 1u << 2;
inline constexpr unsigned CPU_FLAG_SSE4_1 = 1u << 3;
inline constexpr unsigned CPU_FLAG_SSE4_2 = 1u << 4;
inline constexpr unsigned CPU_FLAG_AVX = 1u << 5;    // the OS saves the YMM registers too
inline constexpr unsigned CPU_FLAG_AVX2 = 1u << 6;
inline constexpr unsigned CPU_FLAG_FMA3 = 1u << 7;
inline constexpr unsigned CPU_FLAG_ALL = ~0u;

// The extensions this processor has and the mask allows. Safe from any thread; the
// first call detects them.
unsigned tq_cpu_flags() noexcept;

// Replaces the mask (CPU_FLAG_ALL: everything detected, 0: portable code only), including
// one given by TAVRIN_CPU_MASK. Choices already made, such as a filled DSP table, keep
// their kernels; set the mask before opening what should see it.
void tq_set_cpu_mask(unsigned mask) noexcept;

// The names of the flags in mask ("sse2 ssse3 avx2", or "none") in buf, always
// terminated when size > 0; returns buf.
const char* tq_cpu_flag_names(unsigned mask, char* buf, size_t size) noexcept;
