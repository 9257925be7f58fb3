// The MPEG start-code scanner shared by the video parser and the video decoder: it finds
// 00 00 01 xx, also when the four bytes are split between inputs.
#include <cstdint>
#include <cstring>

#include "codec/mpegvideo.h"
#include "codec/start_code.h"
#include "util/cpu.h"

namespace {

// Looks for the 01 and checks the two bytes in front of it.
const uint8_t* find_prefix_c(const uint8_t* z, const uint8_t* end) {
    if (end - z < 4)
        return nullptr;
    const uint8_t* const last = end - 4;
    for (const uint8_t* p = z + 2; p <= last + 2;) {
        const auto* one = static_cast<const uint8_t*>(std::memchr(p, 1, size_t(last + 3 - p)));
        if (!one)
            break;
        if (one[-1] == 0 && one[-2] == 0)
            return one - 2;
        p = one + 1;
    }
    return nullptr;
}

}  // namespace

// Returns the position just past the next 00 00 01 xx, carrying the last four
// bytes seen in *state across calls; end when there is none.
const uint8_t* tq_find_start_code(const uint8_t* p, const uint8_t* end, uint32_t* state) {
    const uint8_t* const start = p;
    uint32_t st = *state;
    // The first three bytes may complete a code begun in the previous input.
    for (int k = 0; k < 3 && p < end; k++) {
        st = (st << 8) | *p++;
        if ((st & 0xFFFFFF00) == 0x100) {
            *state = st;
            return p;
        }
    }
    // From here both zero bytes of a code lie in this input.
    if (p < end) {
        StartPrefixFn find_prefix = find_prefix_c;
#if defined(__i386__) || defined(__x86_64__)
        if (const StartPrefixFn fast = tq_start_prefix_x86(tq_cpu_flags()))
            find_prefix = fast;
#endif
        if (const uint8_t* z = find_prefix(p - 3, end)) {
            *state = 0x100 | z[3];
            return z + 4;
        }
    }
    const int64_t n = end - start;
    if (n >= 4)
        st = uint32_t(end[-4]) << 24 | uint32_t(end[-3]) << 16 | uint32_t(end[-2]) << 8 | end[-1];
    *state = st;
    return end;
}

