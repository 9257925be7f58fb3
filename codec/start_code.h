#pragma once
// The search behind tq_find_start_code, whose processor-specific version lives apart.
#include <cstdint>

// The first z in [z, end - 4] where 00 00 01 begins (so that the code's byte after it is
// in the input too); null when there is none.
using StartPrefixFn = const uint8_t* (*)(const uint8_t* z, const uint8_t* end);

// The processor-specific search for the flags cpu, or null.
StartPrefixFn tq_start_prefix_x86(unsigned cpu) noexcept;
