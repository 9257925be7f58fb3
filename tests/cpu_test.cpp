// The processor-feature mask: detection agrees with the compiler's own (which also asks the
// OS whether it saves the YMM registers), the mask narrows what every caller sees, and the
// names of a mask read back.
#include <gtest/gtest.h>

#include <string>

#include "util/cpu.h"

namespace {

struct MaskRestore {
    ~MaskRestore() { tq_set_cpu_mask(CPU_FLAG_ALL); }
};

#if defined(__i386__) || defined(__x86_64__)
TEST(CpuFlags, DetectionAgreesWithTheCompilersOwn) {
    __builtin_cpu_init();
    const unsigned f = tq_cpu_flags();
    const struct {
        unsigned flag;
        bool builtin;
        const char* name;
    } cases[] = {
        {CPU_FLAG_SSE2, __builtin_cpu_supports("sse2") != 0, "sse2"},
        {CPU_FLAG_SSE3, __builtin_cpu_supports("sse3") != 0, "sse3"},
        {CPU_FLAG_SSSE3, __builtin_cpu_supports("ssse3") != 0, "ssse3"},
        {CPU_FLAG_SSE4_1, __builtin_cpu_supports("sse4.1") != 0, "sse4.1"},
        {CPU_FLAG_SSE4_2, __builtin_cpu_supports("sse4.2") != 0, "sse4.2"},
        {CPU_FLAG_AVX, __builtin_cpu_supports("avx") != 0, "avx"},
        {CPU_FLAG_AVX2, __builtin_cpu_supports("avx2") != 0, "avx2"},
        {CPU_FLAG_FMA3, __builtin_cpu_supports("fma") != 0, "fma"},
    };
    for (const auto& c : cases)
        EXPECT_EQ((f & c.flag) != 0, c.builtin) << c.name;
    // The YMM extensions only come with the OS's support for the wide registers.
    if (f & (CPU_FLAG_AVX2 | CPU_FLAG_FMA3)) {
        EXPECT_TRUE(f & CPU_FLAG_AVX);
    }
}
#endif

TEST(CpuFlags, MaskNarrowsWhatCallersSee) {
    MaskRestore restore;
    const unsigned all = tq_cpu_flags();
    tq_set_cpu_mask(0);
    EXPECT_EQ(tq_cpu_flags(), 0u);
    tq_set_cpu_mask(CPU_FLAG_SSE2);
    EXPECT_EQ(tq_cpu_flags(), all & CPU_FLAG_SSE2);
    tq_set_cpu_mask(~CPU_FLAG_AVX2);
    EXPECT_EQ(tq_cpu_flags(), all & ~CPU_FLAG_AVX2);
    tq_set_cpu_mask(CPU_FLAG_ALL);
    EXPECT_EQ(tq_cpu_flags(), all);
}

TEST(CpuFlags, NamesOfAMask) {
    char buf[64];
    EXPECT_STREQ(tq_cpu_flag_names(0, buf, sizeof(buf)), "none");
    EXPECT_STREQ(tq_cpu_flag_names(CPU_FLAG_AVX2 | CPU_FLAG_SSE2, buf, sizeof(buf)),
                 "sse2 avx2");
    EXPECT_STREQ(tq_cpu_flag_names(CPU_FLAG_ALL, buf, sizeof(buf)),
                 "sse2 sse3 ssse3 sse4.1 sse4.2 avx avx2 fma3");
    // A short buffer keeps the whole names that fit, terminated.
    char small[12];
    EXPECT_STREQ(tq_cpu_flag_names(CPU_FLAG_ALL, small, sizeof(small)), "sse2 sse3");
}

}  // namespace
