#pragma once
// The input chooses the processor features its run may use, so that the portable and the
// SIMD paths are both fuzzed: the low bit of the last byte set runs every extension the
// processor has, clear runs portable code only. The byte still belongs to the input as
// before, so saved corpora keep their meaning.
#include <cstddef>
#include <cstdint>

#include "util/cpu.h"

inline void fuzz_pick_cpu_mask(const uint8_t* data, size_t size)
{
    tq_set_cpu_mask(size && (data[size - 1] & 1) ? CPU_FLAG_ALL : 0u);
}
