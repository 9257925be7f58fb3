// Detection of the instruction-set extensions with cpuid, and the mask over them.
#include "util/cpu.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

#if defined(__i386__) || defined(__x86_64__)
// The OS's enabled register state (XCR0); only valid when cpuid reports OSXSAVE.
unsigned long long xgetbv0() noexcept
{
    unsigned lo, hi;
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<unsigned long long>(hi) << 32) | lo;
}

unsigned detect() noexcept
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return 0;
    unsigned flags = 0;
    if (d & bit_SSE2)
        flags |= CPU_FLAG_SSE2;
    if (c & bit_SSE3)
        flags |= CPU_FLAG_SSE3;
    if (c & bit_SSSE3)
        flags |= CPU_FLAG_SSSE3;
    if (c & bit_SSE4_1)
        flags |= CPU_FLAG_SSE4_1;
    if (c & bit_SSE4_2)
        flags |= CPU_FLAG_SSE4_2;
    // AVX needs the OS to save the XMM and YMM halves at a context switch (XCR0 bits 1
    // and 2); without that a program using the YMM registers would see them corrupted.
    const bool ymm_saved = (c & bit_OSXSAVE) && (xgetbv0() & 6) == 6;
    if (!ymm_saved)
        return flags;
    if (c & bit_AVX)
        flags |= CPU_FLAG_AVX;
    if (c & bit_FMA)
        flags |= CPU_FLAG_FMA3;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2))
        flags |= CPU_FLAG_AVX2;
    return flags;
}
#else
unsigned detect() noexcept { return 0; }
#endif

unsigned mask_from_environment() noexcept
{
    const char* text = std::getenv("TAVRIN_CPU_MASK");
    if (!text || !*text)
        return CPU_FLAG_ALL;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 0);
    // An unreadable value keeps every portable path: the switch exists to rule SIMD out.
    return *end ? 0u : static_cast<unsigned>(v);
}

struct CpuState {
    unsigned detected;
    std::atomic<unsigned> mask;
};

CpuState& state() noexcept
{
    // A function-local static: initialised once, thread-safely, on first use.
    static CpuState s{detect(), mask_from_environment()};
    return s;
}

}  // namespace

unsigned tq_cpu_flags() noexcept
{
    CpuState& s = state();
    return s.detected & s.mask.load(std::memory_order_relaxed);
}

void tq_set_cpu_mask(unsigned mask) noexcept
{
    state().mask.store(mask, std::memory_order_relaxed);
}

const char* tq_cpu_flag_names(unsigned mask, char* buf, size_t size) noexcept
{
    static constexpr struct {
        unsigned flag;
        const char* name;
    } names[] = {
        {CPU_FLAG_SSE2, "sse2"},     {CPU_FLAG_SSE3, "sse3"},     {CPU_FLAG_SSSE3, "ssse3"},
        {CPU_FLAG_SSE4_1, "sse4.1"}, {CPU_FLAG_SSE4_2, "sse4.2"}, {CPU_FLAG_AVX, "avx"},
        {CPU_FLAG_AVX2, "avx2"},     {CPU_FLAG_FMA3, "fma3"},
    };
    if (size == 0)
        return buf;
    buf[0] = '\0';
    size_t used = 0;
    for (const auto& n : names) {
        if (!(mask & n.flag))
            continue;
        const size_t len = std::strlen(n.name) + (used ? 1 : 0);
        if (used + len + 1 > size)
            break;
        if (used)
            buf[used++] = ' ';
        std::strcpy(buf + used, n.name);
        used += std::strlen(n.name);
    }
    if (used == 0 && size > 4)
        std::strcpy(buf, "none");
    return buf;
}
